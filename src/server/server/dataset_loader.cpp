#include "server/server/dataset_loader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>
#include <zlib.h>

#include "server/server/conversion.h"
#include "server/server/database.h"
#include "types/entropy.h"
#include "types/document.h"

namespace qv::server {

using nlohmann::json;
using types::Error;
using types::ErrorCode;
using types::fail;
using types::Result;

const std::array<ExampleDataset, 10> EXAMPLE_DATASETS = {{
    {"fraud", 7, 8},
    {"flights", 13859, 66770},
    {"trust", 5881, 35592},
    {"epinions", 75879, 508837},
    {"email", 1005, 24929},
    {"social", 4039, 88234},
    {"library", 8, 0},
    {"dblp", 327080, 1794425},
    {"citations", 58572, 352807},
    {"overflow", 24818, 506550},
}};

Result<const ExampleDataset*> find_example_dataset(std::string_view name) {
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& entry : EXAMPLE_DATASETS) {
    if (!key.empty() && entry.name == key) return &entry;
  }
  std::string names;
  for (const auto& entry : EXAMPLE_DATASETS) {
    if (!names.empty()) names += ", ";
    names += entry.name;
  }
  return fail(ErrorCode::InvalidData, "unknown bundled dataset `{}`; choose {}", name, names);
}

// ---------------------------------------------------------------------------
// Data functions

Error data_error(std::string_view message) {
  return Error(ErrorCode::InvalidData, fmt::format("bundled dataset is invalid: {}", message));
}

namespace {

constexpr std::string_view kNotUtf8 = "stream did not contain valid UTF-8";

std::string_view text_of(std::span<const std::uint8_t> b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Decodes the code point starting at s[i] of valid UTF-8; returns its length.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& out) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  if (i + n > s.size()) n = s.size() - i;
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  out = cp;
  return n;
}

bool unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Pieces of valid UTF-8 text between runs of Unicode white space.
std::vector<std::string_view> split_unicode_space(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp;
    std::size_t n = decode_at(s, i, cp);
    if (unicode_space(cp)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += n;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    char32_t cp;
    std::size_t n = decode_at(s, begin, cp);
    if (!unicode_space(cp)) break;
    begin += n;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
    char32_t cp;
    decode_at(s, start, cp);
    if (!unicode_space(cp)) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

// Calls `fn` with every line (line feed and a carriage return before it removed).
template <typename F>
Result<void> for_each_line(std::string_view text, F&& fn) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string_view line = text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? text.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    QV_CHECK(fn(line));
  }
  return {};
}

}  // namespace

Result<std::int64_t> parse(std::string_view text) {
  if (text.empty()) return fail(data_error("cannot parse integer from empty string"));
  bool negative = false;
  std::string_view digits = text;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return fail(data_error("invalid digit found in string"));
  std::uint64_t magnitude = 0;
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return fail(data_error("invalid digit found in string"));
    if (!overflow) {
      if (magnitude > (UINT64_MAX - static_cast<std::uint64_t>(c - '0')) / 10) {
        overflow = true;
      } else {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
      }
    }
  }
  constexpr std::uint64_t kMax = static_cast<std::uint64_t>(INT64_MAX);
  if (negative) {
    if (overflow || magnitude > kMax + 1) return fail(data_error("number too small to fit in target type"));
    return magnitude == kMax + 1 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
  }
  if (overflow || magnitude > kMax) return fail(data_error("number too large to fit in target type"));
  return static_cast<std::int64_t>(magnitude);
}

std::string iso(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rem = seconds % 86400;
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  // Days to civil date (proleptic Gregorian); exact over the whole range of
  // days that 64-bit seconds give.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t year = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  if (month <= 2) ++year;
  const auto h = rem / 3600, m = rem / 60 % 60, s = rem % 60;
  if (year >= 0 && year <= 9999) {
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year, month, day, h, m, s);
  }
  return fmt::format("{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", year < 0 ? '-' : '+',
                     year < 0 ? -static_cast<std::uint64_t>(year) : static_cast<std::uint64_t>(year), month, day, h, m,
                     s);
}

double haversine(double latitude1, double longitude1, double latitude2, double longitude2) {
  constexpr double k = 0.017453292519943295;
  const double dlat = std::sin((latitude2 * k - latitude1 * k) / 2);
  const double dlon = std::sin((longitude2 - longitude1) * k / 2);
  const double a = dlat * dlat + std::cos(latitude1 * k) * std::cos(latitude2 * k) * dlon * dlon;
  const double d = std::asin(std::sqrt(a)) * 12742.0176;
  return std::round(d * 1000) / 1000;
}

Result<std::string> gunzip(std::span<const std::uint8_t> bytes) {
  z_stream z{};
  if (inflateInit2(&z, 15 + 16) != Z_OK) return fail(data_error("cannot start the decompressor"));
  std::string out;
  // The trailer's size field (the length modulo 2^32) sizes the text once;
  // it is only a hint, bounded so that a damaged field cannot ask for much.
  if (bytes.size() >= 18) {
    const std::uint8_t* t = bytes.data() + bytes.size() - 4;
    const std::uint32_t hint = static_cast<std::uint32_t>(t[0]) | static_cast<std::uint32_t>(t[1]) << 8 |
                               static_cast<std::uint32_t>(t[2]) << 16 | static_cast<std::uint32_t>(t[3]) << 24;
    out.reserve(std::min<std::size_t>(hint, std::size_t{256} << 20));
  }
  std::array<char, 65536> buffer;
  std::size_t offset = 0;
  int rc = Z_OK;
  while (rc != Z_STREAM_END) {
    if (z.avail_in == 0 && offset < bytes.size()) {
      // The input is fed through a 32 KiB window.
      const std::size_t chunk = std::min<std::size_t>(32768, bytes.size() - offset);
      z.next_in = const_cast<Bytef*>(bytes.data() + offset);
      z.avail_in = static_cast<uInt>(chunk);
      offset += chunk;
    }
    z.next_out = reinterpret_cast<Bytef*>(buffer.data());
    z.avail_out = static_cast<uInt>(buffer.size());
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buffer.data(), buffer.size() - z.avail_out);
    if (rc == Z_STREAM_END) break;
    if (rc == Z_BUF_ERROR && z.avail_in == 0 && offset >= bytes.size()) {
      inflateEnd(&z);
      return fail(data_error("unexpected end of file"));
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      std::string message = z.msg ? z.msg : "corrupt deflate stream";
      inflateEnd(&z);
      return fail(data_error(message));
    }
  }
  inflateEnd(&z);
  return out;
}

namespace {

// The number lines of a gzip member, each passed to `fn` as a span that is
// valid only during the call (one buffer serves every line).
template <typename F>
Result<void> for_each_number_line(std::span<const std::uint8_t> bytes, F&& fn) {
  const std::string text = QV_TRY(gunzip(bytes));
  std::vector<std::int64_t> values;
  return for_each_line(text, [&](std::string_view line) -> Result<void> {
    if (!types::document::is_valid_utf8(line)) return fail(data_error(kNotUtf8));
    line = trim_unicode(line);
    if (line.empty() || line.front() == '#') return {};
    values.clear();
    std::size_t start = 0;
    for (std::size_t i = 0; i <= line.size(); ++i) {
      const bool cut = i == line.size() || line[i] == ' ' || line[i] == '\t' || line[i] == '\n' || line[i] == '\f' ||
                       line[i] == '\r' || line[i] == ',';
      if (!cut) continue;
      if (i > start) values.push_back(QV_TRY(parse(line.substr(start, i - start))));
      start = i + 1;
    }
    return fn(std::span<const std::int64_t>(values));
  });
}

// Number lines in two flat vectors: large files without one allocation per
// line.
struct FlatNumberLines {
  std::vector<std::int64_t> values;
  std::vector<std::size_t> ends;  // one past each line's last value

  std::size_t size() const noexcept { return ends.size(); }
  std::span<const std::int64_t> operator[](std::size_t i) const noexcept {
    const std::size_t begin = i == 0 ? 0 : ends[i - 1];
    return {values.data() + begin, ends[i] - begin};
  }
};

Result<FlatNumberLines> flat_gzip_numbers(std::span<const std::uint8_t> bytes) {
  FlatNumberLines out;
  QV_CHECK(for_each_number_line(bytes, [&](std::span<const std::int64_t> line) -> Result<void> {
    out.values.insert(out.values.end(), line.begin(), line.end());
    out.ends.push_back(out.values.size());
    return {};
  }));
  return out;
}

}  // namespace

Result<NumberLines> gzip_numbers(std::span<const std::uint8_t> bytes) {
  NumberLines out;
  QV_CHECK(for_each_number_line(bytes, [&](std::span<const std::int64_t> line) -> Result<void> {
    out.emplace_back(line.begin(), line.end());
    return {};
  }));
  return out;
}

Result<std::vector<std::vector<std::string>>> read_csv(std::string_view text) {
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> record;
  std::string field;
  std::size_t line = 1;
  std::size_t i = 0;
  const std::size_t n = text.size();
  auto finish_field = [&]() -> Result<void> {
    if (!types::document::is_valid_utf8(field))
      return fail(data_error(fmt::format("invalid UTF-8 in CSV record at line {}", line)));
    record.push_back(std::move(field));
    field.clear();
    return {};
  };
  auto finish_record = [&]() -> Result<void> {
    if (!records.empty() && record.size() != records.front().size()) {
      return fail(data_error(fmt::format("CSV record at line {} has {} fields, but the first record has {}", line,
                                         record.size(), records.front().size())));
    }
    records.push_back(std::move(record));
    record.clear();
    return {};
  };
  while (i < n) {
    // A blank line holds no record.
    if (record.empty() && field.empty() && (text[i] == '\n' || text[i] == '\r')) {
      if (text[i] == '\n') ++line;
      ++i;
      continue;
    }
    // One field.
    if (text[i] == '"') {
      const std::size_t opened = line;
      ++i;
      for (;;) {
        if (i >= n) return fail(data_error(fmt::format("unterminated quoted CSV field at line {}", opened)));
        if (text[i] == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            field.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        if (text[i] == '\n') ++line;
        field.push_back(text[i++]);
      }
      if (i < n && text[i] != ',' && text[i] != '\n' && text[i] != '\r') {
        return fail(data_error(fmt::format("unexpected text after a quoted CSV field at line {}", line)));
      }
    } else {
      while (i < n && text[i] != ',' && text[i] != '\n' && text[i] != '\r') field.push_back(text[i++]);
    }
    QV_CHECK(finish_field());
    if (i < n && text[i] == ',') {
      ++i;
      if (i == n) {
        QV_CHECK(finish_field());
        QV_CHECK(finish_record());
      }
      continue;
    }
    QV_CHECK(finish_record());
    if (i < n && text[i] == '\r') ++i;
    if (i < n && text[i] == '\n') {
      ++i;
    }
    ++line;
  }
  return records;
}

std::string arxiv_id(std::int64_t paper_id) { return fmt::format("hep-th/{:07}", paper_id); }

Result<std::map<std::int64_t, std::string>> citation_dates(std::span<const std::uint8_t> bytes,
                                                           const std::set<std::int64_t>* wanted) {
  const std::string text = QV_TRY(gunzip(bytes));
  if (!types::document::is_valid_utf8(text)) return fail(data_error(kNotUtf8));
  std::map<std::int64_t, std::string> out;
  QV_CHECK(for_each_line(text, [&](std::string_view line) -> Result<void> {
    auto pieces = split_unicode_space(line);
    if (pieces.size() < 2) return {};
    auto id = parse(pieces[0]);
    if (!id) return {};
    if (wanted && !wanted->contains(*id)) return {};
    out.insert_or_assign(*id, std::string(pieces[1]));
    return {};
  }));
  return out;
}

namespace {

Result<std::uint64_t> tar_number(std::string_view field) {
  if (!field.empty() && (static_cast<unsigned char>(field[0]) & 0x80)) {
    // Base-256 form of large sizes.
    std::uint64_t v = static_cast<unsigned char>(field[0]) & 0x7F;
    for (std::size_t i = 1; i < field.size(); ++i) {
      if (v >> 56) return fail(data_error("tar header number is too large"));
      v = (v << 8) | static_cast<unsigned char>(field[i]);
    }
    return v;
  }
  std::uint64_t v = 0;
  std::size_t i = 0;
  while (i < field.size() && field[i] == ' ') ++i;
  for (; i < field.size() && field[i] >= '0' && field[i] <= '7'; ++i) {
    if (v >> 60) return fail(data_error("tar header number is too large"));
    v = v * 8 + static_cast<std::uint64_t>(field[i] - '0');
  }
  for (; i < field.size(); ++i) {
    if (field[i] != ' ' && field[i] != '\0') return fail(data_error("tar header holds an invalid number"));
  }
  return v;
}

std::string_view c_field(std::string_view block, std::size_t offset, std::size_t size) {
  std::string_view f = block.substr(offset, size);
  auto z = f.find('\0');
  return z == std::string_view::npos ? f : f.substr(0, z);
}

// Reads the header, title, authors, journal reference and abstract of one
// abstract file.
json paper_record(std::string_view text) {
  std::string_view sections[3];
  std::size_t pos = 0;
  for (int s = 0; s < 3; ++s) {
    std::size_t end = text.find("\\\\", pos);
    if (end == std::string_view::npos) {
      sections[s] = pos <= text.size() ? text.substr(pos) : std::string_view{};
      pos = text.size() + 1;
      for (int rest = s + 1; rest < 3; ++rest) sections[rest] = {};
      break;
    }
    sections[s] = text.substr(pos, end - pos);
    pos = end + 2;
  }
  if (pos > text.size() + 1) sections[2] = {};
  json record = json::object();
  static constexpr std::pair<std::string_view, const char*> kFields[] = {
      {"Title:", "title"}, {"Authors:", "authors"}, {"Journal-ref:", "journal_ref"}};
  for (const auto& [prefix, member] : kFields) {
    bool found = false;
    (void)for_each_line(sections[1], [&](std::string_view line) -> Result<void> {
      if (!found && line.starts_with(prefix)) {
        record[member] = std::string(trim_unicode(line.substr(prefix.size())));
        found = true;
      }
      return {};
    });
  }
  std::string abstract;
  std::size_t chars = 0;
  for (auto piece : split_unicode_space(sections[2])) {
    if (chars >= 4000) break;
    if (!abstract.empty()) {
      abstract.push_back(' ');
      ++chars;
      if (chars >= 4000) break;
    }
    for (std::size_t i = 0; i < piece.size() && chars < 4000;) {
      char32_t cp;
      std::size_t k = decode_at(piece, i, cp);
      abstract.append(piece.substr(i, k));
      ++chars;
      i += k;
    }
  }
  // A trailing space can be the 4000th character; it stays, as cut.
  record["abstract"] = std::move(abstract);
  return record;
}

}  // namespace

Result<std::map<std::int64_t, json>> citation_metadata(std::span<const std::uint8_t> archive,
                                                       const std::set<std::int64_t>* wanted) {
  const std::string tar = QV_TRY(gunzip(archive));
  std::map<std::int64_t, json> out;
  std::size_t pos = 0;
  for (;;) {
    if (pos + 512 > tar.size()) {
      if (pos == tar.size()) break;  // an archive without its end blocks
      return fail(data_error("unexpected end of tar archive"));
    }
    std::string_view block(tar.data() + pos, 512);
    if (block.find_first_not_of('\0') == std::string_view::npos) break;
    // The header checksum counts its own field as spaces.
    std::uint64_t sum = 0;
    for (std::size_t i = 0; i < 512; ++i) {
      sum += (i >= 148 && i < 156) ? 0x20u : static_cast<unsigned char>(block[i]);
    }
    const std::uint64_t stored = QV_TRY(tar_number(block.substr(148, 8)));
    if (stored != sum) return fail(data_error("tar header checksum mismatch"));
    const std::uint64_t size = QV_TRY(tar_number(block.substr(124, 12)));
    const char type = block[156];
    std::string name(c_field(block, 0, 100));
    if (block.substr(257, 5) == "ustar") {
      auto prefix = c_field(block, 345, 155);
      if (!prefix.empty()) name = std::string(prefix) + "/" + name;
    }
    pos += 512;
    if (size > tar.size() - pos) return fail(data_error("unexpected end of tar archive"));
    std::string_view content(tar.data() + pos, size);
    pos += (size + 511) / 512 * 512;
    if (pos > tar.size()) pos = tar.size();
    if (type != '0' && type != '\0') continue;
    std::string_view base = name;
    if (auto slash = base.rfind('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    std::string_view stem = base;
    if (auto dot = stem.rfind('.'); dot != std::string_view::npos && dot != 0) stem = stem.substr(0, dot);
    auto id = parse(stem);
    if (!id) continue;
    if (wanted && !wanted->contains(*id)) continue;
    if (!types::document::is_valid_utf8(content)) return fail(data_error(kNotUtf8));
    out.insert_or_assign(*id, paper_record(content));
  }
  return out;
}

// ---------------------------------------------------------------------------
// Flights

namespace {

std::optional<std::int64_t> strict_integer(std::string_view field) {
  auto v = parse(field);
  if (!v) return std::nullopt;
  return *v;
}

std::int64_t lenient_integer(std::string_view field) { return strict_integer(field).value_or(0); }

std::optional<double> float_field(std::string_view field) {
  double v = 0;
  const char* first = field.data();
  const char* last = field.data() + field.size();
  if (first != last && *first == '+') ++first;
  auto [ptr, ec] = std::from_chars(first, last, v);
  if (ec != std::errc() || ptr != last || field.empty()) {
    // Out-of-range magnitudes read as infinity or zero, as strtod gives them.
    if (ec == std::errc::result_out_of_range && ptr == last) return std::strtod(std::string(field).c_str(), nullptr);
    return std::nullopt;
  }
  return v;
}

json float_json(double v) { return std::isfinite(v) ? json(v) : json(nullptr); }

json optional_text(std::string_view field) {
  if (field.empty() || field == "-" || field == "\\N") return nullptr;
  return std::string(field);
}

struct RouteKey {
  std::int64_t source, target;
  std::string airline;
  bool operator==(const RouteKey&) const = default;
};
struct RouteKeyHash {
  std::size_t operator()(const RouteKey& k) const noexcept {
    std::size_t h = std::hash<std::int64_t>{}(k.source);
    h = h * 1000003u ^ std::hash<std::int64_t>{}(k.target);
    return h * 1000003u ^ std::hash<std::string>{}(k.airline);
  }
};

}  // namespace

Result<FlightRows> flight_rows(std::string_view airports_text, std::string_view airlines_text,
                               std::string_view routes_text) {
  FlightRows out;
  std::unordered_map<std::int64_t, std::pair<double, double>> coordinates;
  const auto airports = QV_TRY(read_csv(airports_text));
  for (const auto& r : airports) {
    if (r.size() < 12) continue;
    auto id = strict_integer(r[0]);
    auto latitude = float_field(r[6]);
    auto longitude = float_field(r[7]);
    if (!id || !latitude || !longitude) continue;
    coordinates.insert_or_assign(*id, std::pair{*latitude, *longitude});
    out.airports.push_back(json{{"airport_id", *id},
                                {"name", r[1]},
                                {"city", r[2]},
                                {"country", r[3]},
                                {"iata", optional_text(r[4])},
                                {"icao", optional_text(r[5])},
                                {"latitude", float_json(*latitude)},
                                {"longitude", float_json(*longitude)},
                                {"altitude_ft", lenient_integer(r[8])},
                                {"timezone", optional_text(r[11])}});
  }
  const auto airlines = QV_TRY(read_csv(airlines_text));
  for (const auto& r : airlines) {
    if (r.size() < 8) continue;
    auto id = strict_integer(r[0]);
    if (!id || *id < 0) continue;
    out.airlines.push_back(json{{"airline_id", *id},
                                {"name", r[1]},
                                {"iata", optional_text(r[3])},
                                {"icao", optional_text(r[4])},
                                {"country", optional_text(r[6])},
                                {"active", r[7] == "Y"}});
  }
  const auto routes = QV_TRY(read_csv(routes_text));
  std::unordered_set<RouteKey, RouteKeyHash> seen;
  for (const auto& r : routes) {
    if (r.size() < 9) continue;
    auto source = strict_integer(r[3]);
    auto target = strict_integer(r[5]);
    if (!source || !target) continue;
    auto from = coordinates.find(*source);
    if (from == coordinates.end() || *source == *target) continue;
    auto to = coordinates.find(*target);
    if (to == coordinates.end()) continue;
    if (!seen.insert(RouteKey{*source, *target, r[0]}).second) continue;
    std::string_view equipment = r[8];
    equipment = equipment.substr(0, equipment.find(' '));
    out.routes.push_back(json{
        {"source", *source},
        {"target", *target},
        {"airline", r[0]},
        {"stops", lenient_integer(r[7])},
        {"equipment", std::string(equipment)},
        {"km", float_json(haversine(from->second.first, from->second.second, to->second.first, to->second.second))}});
  }
  return out;
}

// ---------------------------------------------------------------------------
// Runner

Result<void> DatasetRunner::run(std::string_view statement, DatasetParameters parameters) {
  return send(statement, std::move(parameters), nullptr);
}

Result<void> DatasetRunner::send(std::string_view statement, DatasetParameters parameters,
                                 std::shared_ptr<ResolvedParameters> resolved) {
  if (request_.cancellation.is_cancelled()) return fail(ErrorCode::Cancelled, "dataset import was cancelled");
  QueryRequest request = request_;
  request.request_id = QV_TRY(types::random_uuid_v4());
  request.project_id.reset();
  request.query = std::string(statement);
  request.parameters = std::move(parameters);
  request.resolved = std::move(resolved);  // the import's own values, never the caller's
  return execute_(std::move(request), [this](QueryStreamEvent event) -> Result<void> {
    if (auto* summary = event.get_if<SummaryEvent>()) bookmark = summary->bookmark;
    return {};
  });
}

Result<void> DatasetRunner::run_cleanup(std::string_view statement) {
  QueryRequest request = request_;
  request.request_id = QV_TRY(types::random_uuid_v4());
  request.project_id.reset();
  request.query = std::string(statement);
  request.parameters.clear();
  request.resolved.reset();
  request.cancellation = types::CancellationToken();
  request.deadline.reset();
  return execute_(std::move(request), [](QueryStreamEvent) -> Result<void> { return {}; });
}

Result<void> DatasetRunner::rows(std::string_view statement, DatasetRows rows) {
  return this->rows(statement, rows.size(), [&rows](std::size_t i) { return std::move(rows[i]); });
}

Result<void> DatasetRunner::rows(std::string_view statement, std::size_t count,
                                 const std::function<json(std::size_t)>& make_row) {
  json batch = json::array();
  std::uint64_t bytes = 0;
  auto send = [&]() -> Result<void> {
    DatasetParameters parameters;
    parameters.emplace("rows", std::move(batch));
    batch = json::array();
    bytes = 0;
    return run(statement, std::move(parameters));
  };
  for (std::size_t i = 0; i < count; ++i) {
    json row = make_row(i);
    std::uint64_t length = 0;
    try {
      length = dumped_json_size(row);
    } catch (const json::exception& e) {
      return fail(data_error(e.what()));
    }
    if (!batch.empty() && (batch.size() >= kDatasetBatchRows || bytes + length > kDatasetBatchBytes)) {
      QV_CHECK(send());
    }
    if (batch.empty()) batch.get_ref<json::array_t&>().reserve(std::min(count - i, kDatasetBatchRows));
    batch.push_back(std::move(row));
    bytes = bytes > UINT64_MAX - length ? UINT64_MAX : bytes + length;
  }
  if (!batch.empty()) QV_CHECK(send());
  return {};
}

Result<void> DatasetRunner::integer_rows(std::string_view statement, std::span<const std::string_view> keys,
                                         std::size_t count,
                                         const std::function<void(std::size_t, std::span<std::int64_t>)>& make_row) {
  // A row's compact JSON is its braces, a comma between members, and per
  // member its quoted key, the colon and the integer's digits.
  std::uint64_t fixed = 2 + (keys.empty() ? 0 : keys.size() - 1);
  for (std::string_view key : keys) fixed += dumped_json_size(nlohmann::json(key)) + 1;
  std::vector<std::int64_t> values(keys.size());
  execution::ResultValue::List batch;
  std::uint64_t bytes = 0;
  auto send_batch = [&]() -> Result<void> {
    auto resolved = std::make_shared<ResolvedParameters>();
    resolved->values.emplace("rows", execution::ResultValue(std::move(batch)));
    batch = {};
    bytes = 0;
    return send(statement, {}, std::move(resolved));
  };
  for (std::size_t i = 0; i < count; ++i) {
    make_row(i, values);
    std::uint64_t length = fixed;
    std::vector<execution::ResultValue::Map::Entry> entries;
    entries.reserve(keys.size());
    for (std::size_t k = 0; k < keys.size(); ++k) {
      char digits[24];
      length += static_cast<std::uint64_t>(std::to_chars(digits, digits + sizeof digits, values[k]).ptr - digits);
      entries.emplace_back(std::string(keys[k]), execution::ResultValue(types::ScalarValue::integer(values[k])));
    }
    if (!batch.empty() && (batch.size() >= kDatasetBatchRows || bytes + length > kDatasetBatchBytes)) {
      QV_CHECK(send_batch());
    }
    if (batch.empty()) batch.reserve(std::min(count - i, kDatasetBatchRows));
    batch.push_back(execution::ResultValue(execution::ResultValue::Map::from_entries(std::move(entries))));
    bytes += length;
  }
  if (!batch.empty()) QV_CHECK(send_batch());
  return {};
}

namespace {

std::vector<std::int64_t> sorted_unique(std::vector<std::int64_t> ids) {
  if (ids.empty()) return ids;
  // Edge files name their nodes many times over a compact range of ids: one
  // bit per id in that range finds them in order without sorting every
  // mention (a few million for the larger files).
  const auto [lo, hi] = std::minmax_element(ids.begin(), ids.end());
  const std::uint64_t span = static_cast<std::uint64_t>(*hi) - static_cast<std::uint64_t>(*lo);
  if (span / 64 < ids.size()) {
    const std::int64_t base = *lo;
    std::vector<std::uint64_t> seen(span / 64 + 1, 0);
    for (std::int64_t id : ids) {
      const std::uint64_t at = static_cast<std::uint64_t>(id) - static_cast<std::uint64_t>(base);
      seen[at / 64] |= std::uint64_t{1} << (at % 64);
    }
    ids.clear();
    for (std::size_t w = 0; w < seen.size(); ++w) {
      for (std::uint64_t bits = seen[w]; bits != 0; bits &= bits - 1) {
        const std::uint64_t at = w * 64 + static_cast<std::uint64_t>(std::countr_zero(bits));
        ids.push_back(static_cast<std::int64_t>(static_cast<std::uint64_t>(base) + at));
      }
    }
    return ids;
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
  return text;
}

}  // namespace

Result<void> DatasetRunner::load_simple_edges(std::string_view project, std::string_view label, std::string_view key,
                                              std::string_view relationship_type, std::span<const std::uint8_t> data,
                                              bool timestamps) {
  const FlatNumberLines lines = QV_TRY(flat_gzip_numbers(data));
  std::vector<std::int64_t> ids;
  for (std::size_t l = 0; l < lines.size(); ++l) {
    const auto line = lines[l];
    for (std::size_t i = 0; i < line.size() && i < 2; ++i) ids.push_back(line[i]);
  }
  ids = sorted_unique(std::move(ids));
  auto fill = [&](std::string s) {
    s = replace_all(std::move(s), "PROJECT", project);
    s = replace_all(std::move(s), "LABEL", label);
    s = replace_all(std::move(s), "KEY", key);
    return replace_all(std::move(s), "TYPE", relationship_type);
  };
  static constexpr std::string_view kId[] = {"id"};
  QV_CHECK(integer_rows(fill("USE PROJECT UNWIND $rows AS row CREATE (:LABEL {KEY: row.id})"), kId, ids.size(),
                        [&](std::size_t i, std::span<std::int64_t> row) { row[0] = ids[i]; }));
  ids = {};
  QV_CHECK(run(fill("USE PROJECT CREATE INDEX PROJECT_KEY FOR (n:LABEL) ON (n.KEY)")));
  // Lines with fewer than two numbers make no relationship.
  std::vector<std::size_t> edges;
  edges.reserve(lines.size());
  for (std::size_t l = 0; l < lines.size(); ++l) {
    if (lines[l].size() >= 2) edges.push_back(l);
  }
  const std::string statement =
      timestamps ? fill(
                       "USE PROJECT UNWIND $rows AS row MATCH (source:LABEL {KEY: row.source}), (target:LABEL {KEY: "
                       "row.target}) CREATE (source)-[:TYPE {at: datetime(row.at), at_epoch: row.at_epoch}]->(target)")
                 : fill(
                       "USE PROJECT UNWIND $rows AS row MATCH (source:LABEL {KEY: row.source}), (target:LABEL {KEY: "
                       "row.target}) CREATE (source)-[:TYPE]->(target)");
  if (!timestamps) {
    static constexpr std::string_view kEnds[] = {"source", "target"};
    return integer_rows(statement, kEnds, edges.size(), [&](std::size_t i, std::span<std::int64_t> row) {
      const auto line = lines[edges[i]];
      row[0] = line[0];
      row[1] = line[1];
    });
  }
  return rows(statement, edges.size(), [&](std::size_t i) {
    const auto line = lines[edges[i]];
    json row{{"source", line[0]}, {"target", line[1]}};
    if (timestamps && line.size() >= 3) {
      row["at"] = iso(line[2]);
      row["at_epoch"] = line[2];
    }
    return row;
  });
}

Result<void> DatasetRunner::load_dblp(std::span<const std::uint8_t> edges, std::span<const std::uint8_t> communities) {
  QV_CHECK(load_simple_edges("dblp", "Author", "author_id", "COAUTHORED", edges, false));
  const FlatNumberLines lines = QV_TRY(flat_gzip_numbers(communities));
  static constexpr std::string_view kCommunity[] = {"id", "size"};
  QV_CHECK(integer_rows("USE dblp UNWIND $rows AS row CREATE (:Community {community_id: row.id, size: row.size})",
                        kCommunity, lines.size(), [&](std::size_t i, std::span<std::int64_t> row) {
                          row[0] = static_cast<std::int64_t>(i);
                          row[1] = static_cast<std::int64_t>(lines[i].size());
                        }));
  QV_CHECK(run("USE dblp CREATE INDEX community_by_id FOR (c:Community) ON (c.community_id)"));
  // Member rows: every author of community i, communities in line order.
  std::vector<std::size_t> community_of(lines.values.size());
  for (std::size_t i = 0, at = 0; i < lines.size(); ++i) {
    for (; at < lines.ends[i]; ++at) community_of[at] = i;
  }
  static constexpr std::string_view kMember[] = {"author_id", "community_id"};
  return integer_rows(
      "USE dblp UNWIND $rows AS row MATCH (a:Author {author_id: row.author_id}), (c:Community {community_id: "
      "row.community_id}) CREATE (a)-[:MEMBER_OF]->(c)",
      kMember, lines.values.size(), [&](std::size_t at, std::span<std::int64_t> row) {
        row[0] = lines.values[at];
        row[1] = static_cast<std::int64_t>(community_of[at]);
      });
}

Result<void> DatasetRunner::load_email(std::span<const std::uint8_t> departments_file,
                                       std::span<const std::uint8_t> messages_file) {
  const auto departments = QV_TRY(gzip_numbers(departments_file));
  std::unordered_map<std::int64_t, std::int64_t> department;
  std::vector<std::int64_t> ids;
  for (const auto& line : departments) {
    if (line.size() < 2) continue;
    department.insert_or_assign(line[0], line[1]);
    ids.push_back(line[0]);
  }
  const auto messages = QV_TRY(gzip_numbers(messages_file));
  for (const auto& line : messages) ids.insert(ids.end(), line.begin(), line.end());
  ids = sorted_unique(std::move(ids));
  DatasetRows nodes;
  for (auto id : ids) {
    auto d = department.find(id);
    nodes.push_back(json{{"id", id}, {"department", d == department.end() ? std::int64_t{-1} : d->second}});
  }
  QV_CHECK(rows("USE email UNWIND $rows AS row CREATE (:Member {member_id: row.id, department: row.department})",
                std::move(nodes)));
  QV_CHECK(run("USE email CREATE INDEX member_by_id FOR (m:Member) ON (m.member_id)"));
  DatasetRows edges;
  for (const auto& line : messages) {
    if (line.size() < 2 || line[0] == line[1]) continue;
    edges.push_back(json{{"source", line[0]}, {"target", line[1]}});
  }
  return rows(
      "USE email UNWIND $rows AS row MATCH (source:Member {member_id: row.source}), (target:Member {member_id: "
      "row.target}) CREATE (source)-[:EMAILED]->(target)",
      std::move(edges));
}

Result<void> DatasetRunner::load_fraud() {
  struct Account {
    const char* id;
    const char* holder;
    double risk;
  };
  static constexpr Account kAccounts[] = {
      {"acct-100", "Northwind Traders", 0.12},    {"acct-200", "Bluegate Holdings", 0.35},
      {"acct-300", "Kestrel Logistics", 0.08},    {"acct-400", "Orchid Import Export", 0.91},
      {"acct-500", "Harbor Lane Ventures", 0.77}, {"acct-600", "Quillmark Consulting", 0.22},
      {"acct-700", "Silverpine Trading", 0.64},
  };
  struct Transfer {
    const char* source;
    const char* target;
    std::int64_t amount;
    const char* at;
  };
  static constexpr Transfer kTransfers[] = {
      {"acct-100", "acct-200", 2500, "2024-03-01T09:15:00Z"}, {"acct-200", "acct-400", 9800, "2024-03-01T11:02:00Z"},
      {"acct-400", "acct-500", 9700, "2024-03-01T11:40:00Z"}, {"acct-500", "acct-700", 9650, "2024-03-01T12:05:00Z"},
      {"acct-700", "acct-400", 9600, "2024-03-01T13:30:00Z"}, {"acct-300", "acct-600", 1200, "2024-03-02T08:45:00Z"},
      {"acct-600", "acct-100", 450, "2024-03-03T16:20:00Z"},  {"acct-400", "acct-200", 15000, "2024-03-04T10:00:00Z"},
  };
  DatasetRows accounts;
  for (const auto& a : kAccounts) accounts.push_back(json{{"id", a.id}, {"holder", a.holder}, {"risk_score", a.risk}});
  QV_CHECK(rows(
      "USE fraud UNWIND $rows AS row CREATE (:Account {id: row.id, holder: row.holder, risk_score: row.risk_score})",
      std::move(accounts)));
  QV_CHECK(run("USE fraud CREATE INDEX fraud_account_by_id FOR (a:Account) ON (a.id)"));
  DatasetRows transfers;
  for (const auto& t : kTransfers) {
    transfers.push_back(json{{"source", t.source}, {"target", t.target}, {"amount", t.amount}, {"occurred_at", t.at}});
  }
  return rows(
      "USE fraud UNWIND $rows AS row MATCH (source:Account {id: row.source}), (target:Account {id: row.target}) "
      "CREATE (source)-[:TRANSFERRED_TO {amount: row.amount, occurred_at: datetime(row.occurred_at)}]->(target)",
      std::move(transfers));
}

Result<void> DatasetRunner::load_trust(std::span<const std::uint8_t> ratings_file) {
  const std::string text = QV_TRY(gunzip(ratings_file));
  const auto records = QV_TRY(read_csv(text));
  struct Rating {
    std::int64_t source, target, rating, time;
  };
  std::vector<Rating> ratings;
  for (const auto& r : records) {
    if (r.size() < 4) continue;
    const std::int64_t source = QV_TRY(parse(r[0]));
    const std::int64_t target = QV_TRY(parse(r[1]));
    const std::int64_t value = QV_TRY(parse(r[2]));
    Rating rating{source, target, value, 0};
    if (r[3].empty()) return fail(data_error("cannot parse float from empty string"));
    auto t = float_field(r[3]);
    if (!t) return fail(data_error("invalid float literal"));
    if (std::isnan(*t)) {
      rating.time = 0;
    } else if (*t >= 9223372036854775807.0) {
      rating.time = INT64_MAX;
    } else if (*t <= -9223372036854775808.0) {
      rating.time = INT64_MIN;
    } else {
      rating.time = static_cast<std::int64_t>(*t);
    }
    ratings.push_back(rating);
  }
  std::stable_sort(ratings.begin(), ratings.end(), [](const Rating& a, const Rating& b) { return a.time < b.time; });
  std::vector<std::int64_t> ids;
  for (const auto& r : ratings) {
    ids.push_back(r.source);
    ids.push_back(r.target);
  }
  ids = sorted_unique(std::move(ids));
  DatasetRows nodes;
  for (auto id : ids) nodes.push_back(json{{"id", id}});
  QV_CHECK(
      rows("USE trust UNWIND $rows AS row CREATE (:Account {account_id: row.id, reputation: 0.0})", std::move(nodes)));
  QV_CHECK(run("USE trust CREATE INDEX account_by_id FOR (a:Account) ON (a.account_id)"));
  DatasetRows edges;
  for (const auto& r : ratings) {
    edges.push_back(json{
        {"source", r.source}, {"target", r.target}, {"rating", r.rating}, {"at", iso(r.time)}, {"at_epoch", r.time}});
  }
  QV_CHECK(rows(
      "USE trust UNWIND $rows AS row MATCH (source:Account {account_id: row.source}), (target:Account {account_id: "
      "row.target}) CREATE (source)-[:RATED {rating: row.rating, at: datetime(row.at), at_epoch: row.at_epoch}]->"
      "(target)",
      std::move(edges)));
  QV_CHECK(run("USE trust ALTER NODE PROPERTY Account.reputation SET TEMPORAL FLOAT RETENTION duration('P7300D')"));
  std::unordered_map<std::int64_t, std::pair<double, double>> running;
  DatasetRows samples;
  for (const auto& r : ratings) {
    auto& [sum, count] = running[r.target];
    sum += static_cast<double>(r.rating);
    count += 1;
    const double value = std::round(sum / count * 10000) / 10000;
    samples.push_back(json{{"account_id", r.target}, {"value", value}, {"at", iso(r.time)}});
  }
  QV_CHECK(rows(
      "USE trust UNWIND $rows AS row MATCH (a:Account {account_id: row.account_id}) SET a.reputation = row.value AT "
      "TIME datetime(row.at)",
      std::move(samples)));
  return run(
      "USE trust CREATE ROLLUP reputation_monthly FOR (a:Account) ON a.reputation WINDOW TUMBLING duration('P30D') "
      "AGGREGATE avg, min, max, count");
}

namespace {

json member_or_null(const json* record, const char* member) {
  if (!record) return nullptr;
  auto it = record->find(member);
  return it == record->end() ? json(nullptr) : *it;
}

constexpr std::int64_t kLibraryPapers[] = {1008, 1023, 1027, 1090, 1112, 1124, 2209, 3064};

}  // namespace

Result<void> DatasetRunner::load_citations(std::span<const std::uint8_t> citations,
                                           std::span<const std::uint8_t> dates_file,
                                           std::span<const std::uint8_t> archive) {
  const auto lines = QV_TRY(gzip_numbers(citations));
  const auto dates = QV_TRY(citation_dates(dates_file, nullptr));
  const auto metadata = QV_TRY(citation_metadata(archive, nullptr));
  std::vector<std::int64_t> ids;
  for (const auto& line : lines) {
    for (std::size_t i = 0; i < line.size() && i < 2; ++i) ids.push_back(line[i]);
  }
  for (const auto& [id, _] : metadata) ids.push_back(id);
  for (const auto& [id, _] : dates) ids.push_back(id);
  ids = sorted_unique(std::move(ids));
  DatasetRows papers;
  papers.reserve(ids.size());
  for (auto id : ids) {
    auto m = metadata.find(id);
    const json* record = m == metadata.end() ? nullptr : &m->second;
    auto d = dates.find(id);
    papers.push_back(json{{"paper_id", id},
                          {"arxiv_id", arxiv_id(id)},
                          {"title", member_or_null(record, "title")},
                          {"authors", member_or_null(record, "authors")},
                          {"journal_ref", member_or_null(record, "journal_ref")},
                          {"submitted", d == dates.end() ? json(nullptr) : json(d->second)},
                          {"abstract", member_or_null(record, "abstract")}});
  }
  QV_CHECK(
      rows("USE citations UNWIND $rows AS row CREATE (:Paper {paper_id: row.paper_id, arxiv_id: row.arxiv_id, title: "
           "row.title, authors: row.authors, journal_ref: row.journal_ref, submitted: row.submitted, abstract: "
           "row.abstract})",
           std::move(papers)));
  papers.clear();
  QV_CHECK(run("USE citations CREATE INDEX paper_by_id FOR (p:Paper) ON (p.paper_id)"));
  QV_CHECK(run("USE citations CREATE TEXT INDEX paper_title_text FOR (p:Paper) ON (p.title)"));
  QV_CHECK(run("USE citations CREATE TEXT INDEX paper_abstract_text FOR (p:Paper) ON (p.abstract)"));
  DatasetRows edges;
  for (const auto& line : lines) {
    if (line.size() < 2) continue;
    edges.push_back(json{{"source", line[0]}, {"target", line[1]}});
  }
  return rows(
      "USE citations UNWIND $rows AS row MATCH (source:Paper {paper_id: row.source}), (target:Paper {paper_id: "
      "row.target}) CREATE (source)-[:CITES]->(target)",
      std::move(edges));
}

Result<void> DatasetRunner::load_library(std::span<const std::uint8_t> dates_file,
                                         std::span<const std::uint8_t> archive) {
  const std::set<std::int64_t> wanted(std::begin(kLibraryPapers), std::end(kLibraryPapers));
  const auto metadata = QV_TRY(citation_metadata(archive, &wanted));
  const auto dates = QV_TRY(citation_dates(dates_file, &wanted));
  DatasetRows papers;
  for (auto id : kLibraryPapers) {
    auto m = metadata.find(id);
    const json* record = m == metadata.end() ? nullptr : &m->second;
    auto d = dates.find(id);
    papers.push_back(json{{"paper_id", id},
                          {"arxiv_id", arxiv_id(id)},
                          {"title", member_or_null(record, "title")},
                          {"authors", member_or_null(record, "authors")},
                          {"submitted", d == dates.end() ? json(nullptr) : json(d->second)},
                          {"abstract", member_or_null(record, "abstract")},
                          {"embedding", json::array({0.0})}});
  }
  QV_CHECK(
      rows("USE library UNWIND $rows AS row CREATE (:Paper {paper_id: row.paper_id, arxiv_id: row.arxiv_id, title: "
           "row.title, authors: row.authors, submitted: row.submitted, abstract: row.abstract, embedding: "
           "row.embedding})",
           papers));
  QV_CHECK(run("USE library CREATE INDEX library_paper_by_id FOR (p:Paper) ON (p.paper_id)"));
  QV_CHECK(run("USE library CREATE TEXT INDEX library_title_text FOR (p:Paper) ON (p.title)"));
  return run(
      "USE library CREATE EMBEDDING INDEX abstract_semantic FOR (p:Paper) FROM p.abstract INTO p.embedding USING "
      "MODEL default SIMILARITY COSINE");
}

Result<void> DatasetRunner::load_flights(std::span<const std::uint8_t> airports, std::span<const std::uint8_t> airlines,
                                         std::span<const std::uint8_t> routes) {
  auto data = QV_TRY(flight_rows(text_of(airports), text_of(airlines), text_of(routes)));
  QV_CHECK(rows(
      "USE flights UNWIND $rows AS row CREATE (:Airport {airport_id: row.airport_id, name: row.name, city: row.city, "
      "country: row.country, iata: row.iata, icao: row.icao, latitude: row.latitude, longitude: row.longitude, "
      "altitude_ft: row.altitude_ft, timezone: row.timezone})",
      data.airports));
  QV_CHECK(rows(
      "USE flights UNWIND $rows AS row CREATE (:Airline {airline_id: row.airline_id, name: row.name, iata: row.iata, "
      "icao: row.icao, country: row.country, active: row.active})",
      data.airlines));
  QV_CHECK(run("USE flights CREATE INDEX airport_by_id FOR (a:Airport) ON (a.airport_id)"));
  QV_CHECK(run("USE flights CREATE INDEX airport_by_iata FOR (a:Airport) ON (a.iata)"));
  QV_CHECK(run("USE flights CREATE INDEX airline_by_id FOR (a:Airline) ON (a.airline_id)"));
  QV_CHECK(run("USE flights CREATE RANGE INDEX airport_by_latitude FOR (a:Airport) ON (a.latitude)"));
  return rows(
      "USE flights UNWIND $rows AS row MATCH (source:Airport {airport_id: row.source}), (target:Airport {airport_id: "
      "row.target}) CREATE (source)-[:ROUTE {airline: row.airline, stops: row.stops, equipment: row.equipment, km: "
      "row.km}]->(target)",
      std::move(data.routes));
}

Result<void> DatasetRunner::load(std::string_view dataset) {
  const auto& d = bundled_dataset();
  if (dataset == "fraud") return load_fraud();
  if (dataset == "flights") return load_flights(d.airports, d.airlines, d.routes);
  if (dataset == "trust") return load_trust(d.trust);
  if (dataset == "epinions") return load_simple_edges("epinions", "User", "user_id", "TRUSTS", d.epinions, false);
  if (dataset == "email") return load_email(d.email_departments, d.email_messages);
  if (dataset == "social") return load_simple_edges("social", "Person", "person_id", "FRIEND", d.social, false);
  if (dataset == "library") return load_library(d.citation_dates, d.citation_abstracts);
  if (dataset == "dblp") return load_dblp(d.dblp_edges, d.dblp_communities);
  if (dataset == "citations") return load_citations(d.citations, d.citation_dates, d.citation_abstracts);
  if (dataset == "overflow") return load_simple_edges("overflow", "User", "user_id", "INTERACTED", d.overflow, true);
  return fail(ErrorCode::Internal, "dataset `{}` has no loader", dataset);
}

// ---------------------------------------------------------------------------
// Import

Result<void> Database::import_example_dataset(const QueryRequest& request, std::string_view name,
                                              const QueryEventSink& sink) {
  const ExampleDataset* entry = QV_TRY(find_example_dataset(name));
  const std::string dataset(entry->name);
  DatasetRunner runner([this](QueryRequest r, const QueryEventSink& s) { return execute_autocommit(std::move(r), s); },
                       request);
  const bool present = resolve_project(dataset).has_value();
  std::string status = "already_present";
  if (present) {
    QV_CHECK(runner.run("SHOW PROJECTS"));
  } else {
    QV_CHECK(runner.run("CREATE PROJECT " + dataset));
    // The import's statements each leave the project's resident image behind
    // the next; one rebuild after the last catches it up. Meanwhile reads of
    // the project are answered by the host, as while any rebuild is owed.
    const types::ProjectId project = QV_TRY(resolve_project(dataset));
    rebuilds_.defer(project);
    struct Resume {
      ResidentRebuilds& rebuilds;
      const types::ProjectId& project;
      ~Resume() { rebuilds.resume(project); }
    } resume{rebuilds_, project};
    if (auto loaded = runner.load(dataset); !loaded) {
      // A failed or cancelled import leaves nothing behind, so the drop runs
      // even when the import itself was cancelled or out of time.
      (void)runner.run_cleanup("DROP PROJECT " + dataset + " CASCADE");
      return fail(Error(loaded.error().code(),
                        fmt::format("dataset `{}` import stopped: {}", dataset, loaded.error().message())));
    }
    status = "imported";
  }
  std::vector<QueryColumn> columns{{"dataset", "STRING", false},
                                   {"project", "STRING", false},
                                   {"status", "STRING", false},
                                   {"nodes", "INTEGER", false},
                                   {"relationships", "INTEGER", false}};
  QV_CHECK(sink(SchemaEvent{request.request_id, columns}));
  std::vector<BatchColumn> values;
  values.push_back(BatchColumn{"dataset", "STRING", {TypedValue(dataset)}});
  values.push_back(BatchColumn{"project", "STRING", {TypedValue(dataset)}});
  values.push_back(BatchColumn{"status", "STRING", {TypedValue(status)}});
  values.push_back(BatchColumn{"nodes", "INTEGER", {TypedValue::integer(static_cast<std::int64_t>(entry->nodes))}});
  values.push_back(
      BatchColumn{"relationships", "INTEGER", {TypedValue::integer(static_cast<std::int64_t>(entry->relationships))}});
  QV_CHECK(sink(BatchEvent{request.request_id, 0, 1, std::move(values)}));
  SummaryEvent summary;
  summary.request_id = request.request_id;
  summary.bookmark = runner.bookmark;
  summary.statistics.rows = 1;
  summary.statistics.updates = status == "imported" ? 1 : 0;
  return sink(std::move(summary));
}

}  // namespace qv::server

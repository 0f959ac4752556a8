#include "graph/semantic/property_text.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <iterator>

#include <fmt/format.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "graph/semantic/field_rules.h"
#include "types/day_numbers.h"
#include "types/document.h"
#include "types/timezone.h"

namespace qv::graph {

using types::DocumentItem;
using types::ErrorCode;
using types::PropertyId;
using types::Result;
using types::ScalarValue;
using types::ValueKind;
namespace civil = types::civil;

// ---------------------------------------------------------------------------
// SemanticPropertyMap

SemanticPropertyMap SemanticPropertyMap::from_pairs(std::vector<Entry> pairs) {
  std::stable_sort(pairs.begin(), pairs.end(), [](const Entry& a, const Entry& b) { return a.first < b.first; });
  SemanticPropertyMap map;
  map.entries_.reserve(pairs.size());
  for (Entry& e : pairs) {
    if (!map.entries_.empty() && map.entries_.back().first == e.first) {
      map.entries_.back().second = std::move(e.second);
    } else {
      map.entries_.push_back(std::move(e));
    }
  }
  return map;
}

void SemanticPropertyMap::set(PropertyId id, ScalarValue value) {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const Entry& e, PropertyId key) { return e.first < key; });
  if (it != entries_.end() && it->first == id) {
    it->second = std::move(value);
  } else {
    entries_.emplace(it, id, std::move(value));
  }
}

const ScalarValue* SemanticPropertyMap::find(PropertyId id) const noexcept {
  auto it = std::lower_bound(entries_.begin(), entries_.end(), id,
                             [](const Entry& e, PropertyId key) { return e.first < key; });
  return it != entries_.end() && it->first == id ? &it->second : nullptr;
}

// ---------------------------------------------------------------------------
// Scalar rendering

namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// The calendar the texts render as dates; outside it the numeric fallbacks
// apply. Wide enough for every year a user writes, narrow enough that day
// counts times 86,400 stay far inside 64 bits.
constexpr std::int64_t kMinTextYear = -262'143;
constexpr std::int64_t kMaxTextYear = 262'143;
constexpr std::int64_t kMinTextDay = static_cast<std::int64_t>(civil::days_from_civil(kMinTextYear, 1, 1));
constexpr std::int64_t kMaxTextDay = static_cast<std::int64_t>(civil::days_from_civil(kMaxTextYear, 12, 31));

bool day_in_text_range(std::int64_t day) noexcept { return day >= kMinTextDay && day <= kMaxTextDay; }

template <typename... Args>
void append_fmt(std::string& out, fmt::format_string<Args...> f, Args&&... args) {
  fmt::format_to(std::back_inserter(out), f, std::forward<Args>(args)...);
}

void append_two(std::string& out, std::int64_t v) {
  out.push_back(static_cast<char>('0' + v / 10));
  out.push_back(static_cast<char>('0' + v % 10));
}

// Years 0 to 9999 as four digits; others with an explicit sign, so that the
// text never reads as a four-digit year it is not.
void append_year(std::string& out, std::int64_t year) {
  if (year >= 0 && year <= 9999) {
    append_fmt(out, "{:04}", year);
  } else if (year > 9999) {
    append_fmt(out, "+{}", year);
  } else {
    append_fmt(out, "-{:04}", -year);
  }
}

// "%Y-%m-%d" of a day inside the text range.
void append_date(std::string& out, std::int64_t day) {
  const civil::Ymd ymd = civil::civil_from_days(day);
  append_year(out, static_cast<std::int64_t>(ymd.year));
  out.push_back('-');
  append_two(out, static_cast<std::int64_t>(ymd.month));
  out.push_back('-');
  append_two(out, static_cast<std::int64_t>(ymd.day));
}

// "%.f": nothing for a whole second, else 3, 6 or 9 digits.
void append_fraction(std::string& out, std::int64_t nanos) {
  if (nanos == 0) return;
  if (nanos % 1'000'000 == 0) {
    append_fmt(out, ".{:03}", nanos / 1'000'000);
  } else if (nanos % 1'000 == 0) {
    append_fmt(out, ".{:06}", nanos / 1'000);
  } else {
    append_fmt(out, ".{:09}", nanos);
  }
}

// "%H:%M:%S%.f" of a second of the day (0 to 86,399) and nanoseconds below
// 2,000,000,000; 1,000,000,000 or more is a leap second shown as second 60.
void append_time_of_day(std::string& out, std::int64_t second_of_day, std::int64_t nanos) {
  std::int64_t second = second_of_day % 60;
  if (nanos >= kNanosPerSecond) {
    second += 1;
    nanos -= kNanosPerSecond;
  }
  append_two(out, second_of_day / 3600);
  out.push_back(':');
  append_two(out, second_of_day / 60 % 60);
  out.push_back(':');
  append_two(out, second);
  append_fraction(out, nanos);
}

void append_local_time(std::string& out, std::int64_t nanos) {
  const auto second = static_cast<std::int64_t>(civil::floor_div(nanos, kNanosPerSecond));
  if (second >= 0 && second < kSecondsPerDay) {
    append_time_of_day(out, second, nanos - second * kNanosPerSecond);
  } else {
    append_fmt(out, "{} nanoseconds after midnight", nanos);
  }
}

bool valid_date_time(std::int64_t seconds, std::uint32_t nanos) noexcept {
  const auto day = static_cast<std::int64_t>(civil::floor_div(seconds, kSecondsPerDay));
  if (!day_in_text_range(day) || nanos > 1'999'999'999u) return false;
  return nanos < kNanosPerSecond || civil::floor_mod(seconds, 60) == 59;
}

// Date, separator and time of a valid (seconds, nanoseconds) pair.
void append_date_time(std::string& out, std::int64_t seconds, std::uint32_t nanos, char separator) {
  const auto day = static_cast<std::int64_t>(civil::floor_div(seconds, kSecondsPerDay));
  append_date(out, day);
  out.push_back(separator);
  append_time_of_day(out, seconds - day * kSecondsPerDay, nanos);
}

// "+hh:mm" of an offset below one day; seconds of historical offsets are cut.
void append_rfc3339_offset(std::string& out, std::int64_t offset) {
  out.push_back(offset < 0 ? '-' : '+');
  const std::int64_t a = offset < 0 ? -offset : offset;
  append_two(out, a / 3600);
  out.push_back(':');
  append_two(out, a / 60 % 60);
}

void append_rfc3339(std::string& out, std::int64_t utc_seconds, std::uint32_t nanos, std::int64_t offset) {
  append_date_time(out, utc_seconds + offset, nanos, 'T');
  append_rfc3339_offset(out, offset);
}

bool ascii_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// A zone text that begins with a numeric offset: a sign ('+', '-' or U+2212),
// two hour digits, any run of ':' or White_Space, two minute digits 00 to 59.
std::optional<std::int64_t> leading_offset(std::string_view zone) {
  std::size_t i = 0;
  std::int64_t sign = 1;
  if (zone.starts_with("+")) {
    i = 1;
  } else if (zone.starts_with("-")) {
    sign = -1;
    i = 1;
  } else if (zone.starts_with("\xE2\x88\x92")) {
    sign = -1;
    i = 3;
  } else {
    return std::nullopt;
  }
  if (zone.size() < i + 2 || !ascii_digit(zone[i]) || !ascii_digit(zone[i + 1])) return std::nullopt;
  const std::int64_t hours = (zone[i] - '0') * 10 + (zone[i + 1] - '0');
  i += 2;
  const auto n = static_cast<std::int32_t>(zone.size());
  auto pos = static_cast<std::int32_t>(i);
  while (pos < n) {
    std::int32_t next = pos;
    UChar32 c;
    U8_NEXT(reinterpret_cast<const std::uint8_t*>(zone.data()), next, n, c);
    if (c != ':' && !(c >= 0 && u_isUWhiteSpace(c))) break;
    pos = next;
  }
  i = static_cast<std::size_t>(pos);
  if (zone.size() < i + 2 || !ascii_digit(zone[i]) || !ascii_digit(zone[i + 1])) return std::nullopt;
  const std::int64_t minutes = (zone[i] - '0') * 10 + (zone[i + 1] - '0');
  if (minutes > 59) return std::nullopt;
  const std::int64_t value = sign * (hours * 3600 + minutes * 60);
  if (value <= -kSecondsPerDay || value >= kSecondsPerDay) return std::nullopt;
  return value;
}

void append_zoned_date_time(std::string& out, std::int64_t seconds, std::uint32_t nanos, std::string_view zone) {
  if (!valid_date_time(seconds, nanos)) {
    append_fmt(out, "{} seconds and {} nanoseconds since 1970-01-01 UTC [{}]", seconds, nanos, zone);
    return;
  }
  if (auto tz = types::find_time_zone(zone)) {
    append_rfc3339(out, seconds, nanos, tz->offset_at(seconds));
    append_fmt(out, " [{}]", zone);
    return;
  }
  if (auto offset = leading_offset(zone)) {
    append_rfc3339(out, seconds, nanos, *offset);
    return;
  }
  append_rfc3339(out, seconds, nanos, 0);
  append_fmt(out, " [{}]", zone);
}

void append_zoned_time_offset(std::string& out, std::int32_t offset) {
  if (offset <= -kSecondsPerDay || offset >= kSecondsPerDay) {
    append_fmt(out, " UTC offset {} seconds", offset);
    return;
  }
  out.push_back(offset < 0 ? '-' : '+');
  const std::int64_t a = offset < 0 ? -static_cast<std::int64_t>(offset) : offset;
  append_two(out, a / 3600);
  out.push_back(':');
  append_two(out, a / 60 % 60);
  if (a % 60 != 0) {
    out.push_back(':');
    append_two(out, a % 60);
  }
}

// Shortest round-trip digits in positional notation, never an exponent.
void append_float(std::string& out, double d) {
  // The longest fixed form (the smallest subnormal) needs 327 characters.
  char buf[400];
  const auto r = std::to_chars(buf, buf + sizeof(buf), d, std::chars_format::fixed);
  if (r.ec != std::errc()) types::panic("fixed float text does not fit its buffer");
  out.append(buf, r.ptr);
}

}  // namespace

bool append_scalar_text(std::string& out, const ScalarValue& value) {
  switch (value.kind()) {
    case ValueKind::Null:
    case ValueKind::Bytes:
    case ValueKind::List:
    case ValueKind::Map: return false;
    case ValueKind::Boolean: out.append(value.as_boolean() ? "true" : "false"); return true;
    case ValueKind::Integer: append_fmt(out, "{}", value.as_integer()); return true;
    case ValueKind::Float: {
      const double d = value.as_float();
      if (!std::isfinite(d)) return false;
      append_float(out, d);
      return true;
    }
    case ValueKind::String: {
      const std::string_view s = value.as_string().view();
      if (!meaningful_string(s)) return false;
      out.append(trim_white_space(s));
      return true;
    }
    case ValueKind::Date: {
      const std::int64_t day = value.as_date();
      if (day_in_text_range(day)) {
        append_date(out, day);
      } else {
        append_fmt(out, "{} days relative to 1970-01-01", day);
      }
      return true;
    }
    case ValueKind::LocalTime: append_local_time(out, value.as_local_time()); return true;
    case ValueKind::ZonedTime: {
      const types::ZonedTime t = value.as_zoned_time();
      append_local_time(out, t.nanos);
      append_zoned_time_offset(out, t.offset_seconds);
      return true;
    }
    case ValueKind::LocalDateTime: {
      const types::LocalDateTime t = value.as_local_date_time();
      if (valid_date_time(t.seconds, t.nanos)) {
        append_date_time(out, t.seconds, t.nanos, ' ');
      } else {
        append_fmt(out, "{} seconds and {} nanoseconds relative to 1970-01-01", t.seconds, t.nanos);
      }
      return true;
    }
    case ValueKind::ZonedDateTime: {
      const types::ZonedDateTime t = value.as_zoned_date_time();
      append_zoned_date_time(out, t.seconds, t.nanos, t.timezone.view());
      return true;
    }
    case ValueKind::Duration: {
      const types::Duration d = value.as_duration();
      append_fmt(out, "{} months, {} days, {} seconds, {} nanoseconds", d.months, d.days, d.seconds, d.nanos);
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------
// Property lines

namespace {

struct PendingLine {
  std::string path;
  DocumentItem item;
};

// Whether well-versioned document bytes carry a root tag other than `tag`;
// the decoder reports that case generically, the texts name the kind.
bool other_root(std::span<const std::uint8_t> bytes, std::uint8_t tag) noexcept {
  return bytes.size() >= 2 && bytes[0] == types::document::kFormatVersion && bytes[1] != tag;
}

// Decodes a stored list or map value into its document tree.
Result<DocumentItem> unfold_document(const ScalarValue& value) {
  if (value.kind() == ValueKind::List) {
    const auto bytes = value.as_list().bytes().span();
    if (other_root(bytes, types::document::kListTag)) {
      return types::fail(ErrorCode::CorruptStorage, "list document has a non-list root");
    }
    DocumentItem root = QV_TRY(types::document::decode(bytes, types::RootKind::List));
    if (!root.is_list()) return types::fail(ErrorCode::CorruptStorage, "list document has a non-list root");
    return root;
  }
  const auto bytes = value.as_map().bytes().span();
  if (other_root(bytes, types::document::kMapTag)) {
    return types::fail(ErrorCode::CorruptStorage, "map document has a non-map root");
  }
  DocumentItem root = QV_TRY(types::document::decode(bytes, types::RootKind::Map));
  if (!root.is_map()) return types::fail(ErrorCode::CorruptStorage, "map document has a non-map root");
  return root;
}

}  // namespace

Result<void> append_property_lines(const PropertyNameSource& names, std::string& text, SemanticPropertyMap properties) {
  struct Named {
    std::string_view name;
    ScalarValue value;
  };
  std::vector<Named> named;
  named.reserve(properties.size());
  for (auto& [id, value] : std::move(properties).take()) {
    if (auto name = names.property_name(id)) named.push_back({*name, std::move(value)});
  }
  std::stable_sort(named.begin(), named.end(), [](const Named& a, const Named& b) { return a.name < b.name; });

  std::vector<PendingLine> stack;
  for (std::size_t i = 0; i < named.size(); ++i) {
    // Of one name only the last (largest id) is rendered.
    if (i + 1 < named.size() && named[i + 1].name == named[i].name) continue;
    stack.push_back({readable_name(named[i].name), DocumentItem(std::move(named[i].value))});
    while (!stack.empty()) {
      PendingLine line = std::move(stack.back());
      stack.pop_back();
      if (line.item.is_scalar()) {
        const ScalarValue& scalar = line.item.scalar();
        if (scalar.kind() == ValueKind::List || scalar.kind() == ValueKind::Map) {
          DocumentItem root = QV_TRY(unfold_document(scalar));
          line.item = std::move(root);
        } else {
          const std::size_t mark = text.size();
          text.push_back('\n');
          text.append(line.path);
          text.append(": ");
          if (!append_scalar_text(text, scalar)) text.resize(mark);
          continue;
        }
      }
      if (line.item.is_list()) {
        std::vector<DocumentItem>& items = line.item.list();
        for (auto it = items.rbegin(); it != items.rend(); ++it) stack.push_back({line.path, std::move(*it)});
      } else {
        types::DocumentItemMap& entries = line.item.map();
        for (std::size_t k = entries.size(); k-- > 0;) {
          const std::string_view key = entries[k].first.view();
          if (!meaningful_field(key)) continue;
          std::string path = line.path;
          path.push_back('.');
          path.append(readable_name(key));
          stack.push_back({std::move(path), std::move(entries.value_at(k))});
        }
      }
    }
  }
  return {};
}

}  // namespace qv::graph

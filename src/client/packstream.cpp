#include "client/packstream.h"

#include <bit>
#include <cstring>
#include <limits>

#include <fmt/format.h>

namespace qv::client::packstream {

bool operator==(const Structure& a, const Structure& b) { return a.tag == b.tag && a.fields == b.fields; }

std::string_view kind_name(Kind kind) noexcept {
  switch (kind) {
    case Kind::Null: return "Null";
    case Kind::Boolean: return "Boolean";
    case Kind::Integer: return "Integer";
    case Kind::Float: return "Float";
    case Kind::Bytes: return "Bytes";
    case Kind::String: return "String";
    case Kind::List: return "List";
    case Kind::Map: return "Map";
    case Kind::Structure: return "Structure";
  }
  return "Unknown";
}

namespace {

// Markers.
constexpr std::uint8_t kNull = 0xC0;
constexpr std::uint8_t kFloat = 0xC1;
constexpr std::uint8_t kFalse = 0xC2;
constexpr std::uint8_t kTrue = 0xC3;
constexpr std::uint8_t kInt8 = 0xC8;
constexpr std::uint8_t kInt16 = 0xC9;
constexpr std::uint8_t kInt32 = 0xCA;
constexpr std::uint8_t kInt64 = 0xCB;
constexpr std::uint8_t kBytes8 = 0xCC;
constexpr std::uint8_t kString8 = 0xD0;
constexpr std::uint8_t kList8 = 0xD4;
constexpr std::uint8_t kMap8 = 0xD8;

void put_be(std::string& out, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// The tiny form below 16, then 8-, 16- and 32-bit sizes after `base8`.
void write_sized(std::string& out, std::uint8_t tiny, std::uint8_t base8, std::uint32_t size) {
  if (tiny != 0 && size < 16) {
    out.push_back(static_cast<char>(tiny | size));
  } else if (size <= 0xff) {
    out.push_back(static_cast<char>(base8));
    put_be(out, size, 1);
  } else if (size <= 0xffff) {
    out.push_back(static_cast<char>(base8 + 1));
    put_be(out, size, 2);
  } else {
    out.push_back(static_cast<char>(base8 + 2));
    put_be(out, size, 4);
  }
}

std::expected<std::uint32_t, std::string> size32(std::size_t n, std::string_view what) {
  if (n > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(fmt::format("{} of {} entries is too large for PackStream", what, n));
  }
  return static_cast<std::uint32_t>(n);
}

class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::expected<Value, std::string> value(std::size_t depth) {
    const std::size_t at = pos_;
    auto m = take(1);
    if (!m) return std::unexpected(m.error());
    const std::uint8_t marker = (*m)[0];
    const std::uint8_t high = marker & 0xf0;
    if (marker < 0x80) return Value(std::int64_t{marker});
    if (marker >= 0xf0) return Value(std::int64_t{static_cast<std::int8_t>(marker)});
    if (high == 0x80) return string(marker & 0x0f);
    if (high == 0x90) return list(marker & 0x0f, depth);
    if (high == 0xa0) return map(marker & 0x0f, depth);
    if (high == 0xb0) return structure(marker & 0x0f, depth);
    switch (marker) {
      case kNull: return Value();
      case kFalse: return Value(false);
      case kTrue: return Value(true);
      case kFloat: {
        auto b = uint(8);
        if (!b) return std::unexpected(b.error());
        return Value(std::bit_cast<double>(*b));
      }
      case kInt8:
      case kInt16:
      case kInt32:
      case kInt64: {
        const int width = 1 << (marker - kInt8);
        auto b = uint(width);
        if (!b) return std::unexpected(b.error());
        // Sign-extend from the field's width.
        const int shift = 64 - 8 * width;
        return Value(static_cast<std::int64_t>(*b << shift) >> shift);
      }
      case kBytes8:
      case kBytes8 + 1:
      case kBytes8 + 2: {
        auto n = uint(1 << (marker - kBytes8));
        if (!n) return std::unexpected(n.error());
        auto raw = take(*n);
        if (!raw) return std::unexpected(raw.error());
        return Value(Bytes(raw->begin(), raw->end()));
      }
      case kString8:
      case kString8 + 1:
      case kString8 + 2: {
        auto n = uint(1 << (marker - kString8));
        if (!n) return std::unexpected(n.error());
        return string(*n);
      }
      case kList8:
      case kList8 + 1:
      case kList8 + 2: {
        auto n = uint(1 << (marker - kList8));
        if (!n) return std::unexpected(n.error());
        return list(*n, depth);
      }
      case kMap8:
      case kMap8 + 1:
      case kMap8 + 2: {
        auto n = uint(1 << (marker - kMap8));
        if (!n) return std::unexpected(n.error());
        return map(*n, depth);
      }
      default: return std::unexpected(fmt::format("unknown PackStream marker 0x{:02X} at byte {}", marker, at));
    }
  }

  std::size_t position() const noexcept { return pos_; }

 private:
  std::expected<std::span<const std::uint8_t>, std::string> take(std::uint64_t n) {
    if (n > bytes_.size() - pos_) {
      return std::unexpected(
          fmt::format("PackStream value truncated: {} more bytes needed at byte {} of {}", n, pos_, bytes_.size()));
    }
    auto s = bytes_.subspan(pos_, static_cast<std::size_t>(n));
    pos_ += static_cast<std::size_t>(n);
    return s;
  }

  std::expected<std::uint64_t, std::string> uint(int width) {
    auto b = take(static_cast<std::uint64_t>(width));
    if (!b) return std::unexpected(b.error());
    std::uint64_t v = 0;
    for (std::uint8_t c : *b) v = (v << 8) | c;
    return v;
  }

  std::expected<Value, std::string> string(std::uint64_t n) {
    auto raw = take(n);
    if (!raw) return std::unexpected(raw.error());
    return Value(std::string(reinterpret_cast<const char*>(raw->data()), raw->size()));
  }

  std::expected<void, std::string> enter(std::size_t depth) const {
    if (depth >= kMaxDepth) {
      return std::unexpected(fmt::format("PackStream nesting deeper than {} levels at byte {}", kMaxDepth, pos_));
    }
    return {};
  }

  // Every entry takes at least one byte, so the bytes left bound a reserve.
  std::size_t reserve_bound(std::uint64_t n) const noexcept {
    return static_cast<std::size_t>(std::min<std::uint64_t>(n, bytes_.size() - pos_));
  }

  std::expected<Value, std::string> list(std::uint64_t n, std::size_t depth) {
    if (auto e = enter(depth); !e) return std::unexpected(e.error());
    List items;
    items.reserve(reserve_bound(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      auto v = value(depth + 1);
      if (!v) return std::unexpected(v.error());
      items.push_back(std::move(*v));
    }
    return Value(std::move(items));
  }

  std::expected<Value, std::string> map(std::uint64_t n, std::size_t depth) {
    if (auto e = enter(depth); !e) return std::unexpected(e.error());
    Map entries;
    entries.reserve(reserve_bound(n) / 2);
    for (std::uint64_t i = 0; i < n; ++i) {
      const std::size_t at = pos_;
      auto k = value(depth + 1);
      if (!k) return std::unexpected(k.error());
      auto* key = k->get_if<std::string>();
      if (!key) {
        return std::unexpected(
            fmt::format("PackStream map key at byte {} is a {}, not a String", at, kind_name(k->kind())));
      }
      auto v = value(depth + 1);
      if (!v) return std::unexpected(v.error());
      entries.emplace_back(std::move(*key), std::move(*v));
    }
    return Value(std::move(entries));
  }

  std::expected<Value, std::string> structure(std::uint8_t n, std::size_t depth) {
    if (auto e = enter(depth); !e) return std::unexpected(e.error());
    auto tag = take(1);
    if (!tag) return std::unexpected(tag.error());
    Structure s;
    s.tag = (*tag)[0];
    s.fields.reserve(n);
    for (std::uint8_t i = 0; i < n; ++i) {
      auto v = value(depth + 1);
      if (!v) return std::unexpected(v.error());
      s.fields.push_back(std::move(*v));
    }
    return Value(std::move(s));
  }

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

std::expected<void, std::string> encode_at(std::string& out, const Value& value, std::size_t depth) {
  // Our own values are bounded like the peer's, so encoding never runs deep.
  if (depth > kMaxDepth) return std::unexpected(fmt::format("value nests deeper than {} levels", kMaxDepth));
  switch (value.kind()) {
    case Kind::Null: write_null(out); return {};
    case Kind::Boolean: write_bool(out, *value.get_if<bool>()); return {};
    case Kind::Integer: write_int(out, *value.get_if<std::int64_t>()); return {};
    case Kind::Float: write_float(out, *value.get_if<double>()); return {};
    case Kind::Bytes: {
      const auto& b = *value.get_if<Bytes>();
      auto n = size32(b.size(), "byte array");
      if (!n) return std::unexpected(n.error());
      write_sized(out, 0, kBytes8, *n);
      out.append(reinterpret_cast<const char*>(b.data()), b.size());
      return {};
    }
    case Kind::String: {
      const auto& s = *value.get_if<std::string>();
      auto n = size32(s.size(), "string");
      if (!n) return std::unexpected(n.error());
      write_string(out, s);
      return {};
    }
    case Kind::List: {
      const auto& l = *value.get_if<List>();
      auto n = size32(l.size(), "list");
      if (!n) return std::unexpected(n.error());
      write_list_header(out, *n);
      for (const Value& v : l) {
        if (auto r = encode_at(out, v, depth + 1); !r) return r;
      }
      return {};
    }
    case Kind::Map: {
      const auto& m = *value.get_if<Map>();
      auto n = size32(m.size(), "map");
      if (!n) return std::unexpected(n.error());
      write_map_header(out, *n);
      for (const auto& [k, v] : m) {
        auto kn = size32(k.size(), "string");
        if (!kn) return std::unexpected(kn.error());
        write_string(out, k);
        if (auto r = encode_at(out, v, depth + 1); !r) return r;
      }
      return {};
    }
    case Kind::Structure: {
      const auto& s = *value.get_if<Structure>();
      if (s.fields.size() > 15) {
        return std::unexpected(fmt::format("structure of {} fields is too large for PackStream", s.fields.size()));
      }
      write_struct_header(out, s.tag, static_cast<std::uint8_t>(s.fields.size()));
      for (const Value& v : s.fields) {
        if (auto r = encode_at(out, v, depth + 1); !r) return r;
      }
      return {};
    }
  }
  return {};
}

}  // namespace

void write_null(std::string& out) { out.push_back(static_cast<char>(kNull)); }
void write_bool(std::string& out, bool v) { out.push_back(static_cast<char>(v ? kTrue : kFalse)); }

void write_int(std::string& out, std::int64_t v) {
  if (v >= -16 && v <= 127) {
    out.push_back(static_cast<char>(static_cast<std::uint8_t>(v)));
  } else if (v >= std::numeric_limits<std::int8_t>::min() && v <= std::numeric_limits<std::int8_t>::max()) {
    out.push_back(static_cast<char>(kInt8));
    put_be(out, static_cast<std::uint64_t>(v), 1);
  } else if (v >= std::numeric_limits<std::int16_t>::min() && v <= std::numeric_limits<std::int16_t>::max()) {
    out.push_back(static_cast<char>(kInt16));
    put_be(out, static_cast<std::uint64_t>(v), 2);
  } else if (v >= std::numeric_limits<std::int32_t>::min() && v <= std::numeric_limits<std::int32_t>::max()) {
    out.push_back(static_cast<char>(kInt32));
    put_be(out, static_cast<std::uint64_t>(v), 4);
  } else {
    out.push_back(static_cast<char>(kInt64));
    put_be(out, static_cast<std::uint64_t>(v), 8);
  }
}

void write_float(std::string& out, double v) {
  out.push_back(static_cast<char>(kFloat));
  put_be(out, std::bit_cast<std::uint64_t>(v), 8);
}

void write_string(std::string& out, std::string_view v) {
  write_sized(out, 0x80, kString8, static_cast<std::uint32_t>(v.size()));
  out.append(v);
}

void write_list_header(std::string& out, std::uint32_t size) { write_sized(out, 0x90, kList8, size); }
void write_map_header(std::string& out, std::uint32_t size) { write_sized(out, 0xa0, kMap8, size); }

void write_struct_header(std::string& out, std::uint8_t tag, std::uint8_t fields) {
  out.push_back(static_cast<char>(0xb0 | (fields & 0x0f)));
  out.push_back(static_cast<char>(tag));
}

std::expected<void, std::string> encode(std::string& out, const Value& value) { return encode_at(out, value, 0); }

std::expected<Value, std::string> decode(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  auto v = reader.value(0);
  if (!v) return v;
  if (reader.position() != bytes.size()) {
    return std::unexpected(fmt::format("{} bytes after the PackStream value at byte {}",
                                       bytes.size() - reader.position(), reader.position()));
  }
  return v;
}

}  // namespace qv::client::packstream

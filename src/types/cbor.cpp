#include "types/cbor.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

#include <fmt/format.h>

namespace qv::types::cbor {
namespace {

// Room reserved ahead of elements from a declared length, so a corrupt length
// cannot exhaust memory before the input runs out.
constexpr std::size_t kMaxReserveBytes = 1u << 20;
constexpr std::size_t kWindowBytes = 65536;

double half_to_double(std::uint16_t h) {
  std::uint64_t sign = static_cast<std::uint64_t>(h >> 15) << 63;
  unsigned e = (h >> 10) & 0x1F;
  std::uint64_t m = h & 0x3FF;
  std::uint64_t bits;
  if (e == 0) {
    double d = std::ldexp(static_cast<double>(m), -24);  // zero or subnormal, exact
    return sign ? -d : d;
  }
  if (e == 31) {
    bits = sign | (std::uint64_t{0x7FF} << 52) | (m << 42);
  } else {
    bits = sign | (static_cast<std::uint64_t>(e - 15 + 1023) << 52) | (m << 42);
  }
  double d;
  std::memcpy(&d, &bits, 8);
  return d;
}

double single_to_double(std::uint32_t s) {
  if (((s >> 23) & 0xFF) == 0xFF) {
    // By hand so that a signalling NaN keeps its payload bit for bit.
    std::uint64_t bits = (static_cast<std::uint64_t>(s >> 31) << 63) | (std::uint64_t{0x7FF} << 52) |
                         (static_cast<std::uint64_t>(s & 0x7FFFFF) << 29);
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
  }
  float f;
  std::memcpy(&f, &s, 4);
  return static_cast<double>(f);
}

std::string format_float(double f) {
  if (std::isnan(f)) return "NaN";
  if (std::isinf(f)) return f < 0 ? "-inf" : "inf";
  std::string s = fmt::format("{}", f);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

std::string quote_debug(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned>(c));
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

std::string expected_names(std::span<const std::string_view> names, std::string_view none) {
  switch (names.size()) {
    case 0: return std::string(none);
    case 1: return fmt::format("expected `{}`", names[0]);
    case 2: return fmt::format("expected `{}` or `{}`", names[0], names[1]);
    default: {
      std::string out = "expected one of ";
      for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
      }
      return out;
    }
  }
}

// Malformed break codes are syntax errors, anything else a type mismatch.
DecodeError expected_error(const Header& h, std::uint64_t offset, std::string_view expected) {
  if (h.kind == Header::Kind::Break) return DecodeError::syntax(offset, "unexpected break code");
  return invalid_type(h.unexpected(), expected);
}

// Integer from big-endian bignum bytes, leading zeros skipped.
std::optional<u128> bignum_value(std::string_view b) {
  std::size_t i = 0;
  while (i < b.size() && b[i] == 0) ++i;
  if (b.size() - i > 16) return std::nullopt;
  u128 v = 0;
  for (; i < b.size(); ++i) v = (v << 8) | static_cast<std::uint8_t>(b[i]);
  return v;
}

}  // namespace

// ---------------------------------------------------------------------------
// Encoder

Result<void> Encoder::overflow(const std::uint8_t*, std::size_t) { panic("CBOR output exceeds the addressable size"); }

Result<void> Encoder::write_u128(u128 v) {
  if (v <= UINT64_MAX) return write_uint(static_cast<std::uint64_t>(v));
  std::uint8_t buf[16];
  int n = 0;
  for (u128 x = v; x != 0; x >>= 8) ++n;
  for (int i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
  QV_CHECK(write_tag(kTagBigPos));
  return write_bytes({buf, static_cast<std::size_t>(n)});
}

Result<void> Encoder::write_byte_array(std::span<const std::uint8_t> b) {
  QV_CHECK(write_array_head(b.size()));
  // Each byte takes at most two; when the whole array surely fits, write it in
  // one go: the same bytes as the per-element writes, which would all succeed.
  if (out_ == nullptr) {
    if (b.size() <= static_cast<std::size_t>(end_ - cur_) / 2) {
      std::uint8_t* p = cur_;
      for (std::uint8_t x : b) {
        if (x < 24) {
          *p++ = x;
        } else {
          *p++ = 0x18;
          *p++ = x;
        }
      }
      cur_ = p;
      return {};
    }
  } else if (b.size() <= room() / 2) {
    std::size_t old = out_->size();
    out_->resize(old + 2 * b.size());
    std::uint8_t* p = out_->data() + old;
    for (std::uint8_t x : b) {
      if (x < 24) {
        *p++ = x;
      } else {
        *p++ = 0x18;
        *p++ = x;
      }
    }
    out_->resize(static_cast<std::size_t>(p - out_->data()));
    return {};
  }
  for (std::uint8_t x : b) QV_CHECK(write_uint(x));
  return {};
}

std::size_t Encoder::encode_float(std::uint8_t* out, double v) noexcept {
  std::uint64_t bits;
  std::memcpy(&bits, &v, 8);
  const std::uint64_t sign = bits >> 63;
  const int e = static_cast<int>((bits >> 52) & 0x7FF);
  const std::uint64_t m = bits & ((std::uint64_t{1} << 52) - 1);
  auto low_zero = [](std::uint64_t x, int n) { return (x & ((std::uint64_t{1} << n) - 1)) == 0; };
  std::optional<std::uint16_t> half;
  std::optional<std::uint32_t> single;
  if (e == 0x7FF) {  // infinities and NaNs keep their payload when it survives
    if (low_zero(m, 42)) {
      half = static_cast<std::uint16_t>((sign << 15) | 0x7C00 | (m >> 42));
    } else if (low_zero(m, 29)) {
      single = static_cast<std::uint32_t>((sign << 31) | 0x7F800000u | (m >> 29));
    }
  } else if (e == 0) {
    if (m == 0) half = static_cast<std::uint16_t>(sign << 15);
    // Double subnormals are far below the single range.
  } else {
    const int ue = e - 1023;
    const std::uint64_t full = m | (std::uint64_t{1} << 52);
    if (ue >= -14 && ue <= 15) {
      if (low_zero(m, 42))
        half = static_cast<std::uint16_t>((sign << 15) | (static_cast<std::uint64_t>(ue + 15) << 10) | (m >> 42));
    } else if (ue >= -24 && ue < -14) {
      const int shift = 28 - ue;  // half subnormal: k * 2^-24
      if (low_zero(full, shift)) half = static_cast<std::uint16_t>((sign << 15) | (full >> shift));
    }
    if (!half) {
      if (ue >= -126 && ue <= 127) {
        if (low_zero(m, 29))
          single = static_cast<std::uint32_t>((sign << 31) | (static_cast<std::uint64_t>(ue + 127) << 23) | (m >> 29));
      } else if (ue >= -149 && ue < -126) {
        const int shift = -97 - ue;  // single subnormal: k * 2^-149
        if (low_zero(full, shift)) single = static_cast<std::uint32_t>((sign << 31) | (full >> shift));
      }
    }
  }
  if (half) {
    out[0] = 0xF9;
    out[1] = static_cast<std::uint8_t>(*half >> 8);
    out[2] = static_cast<std::uint8_t>(*half);
    return 3;
  }
  if (single) {
    out[0] = 0xFA;
    store_be32(out + 1, *single);
    return 5;
  }
  out[0] = 0xFB;
  store_be64(out + 1, bits);
  return 9;
}

// ---------------------------------------------------------------------------
// StreamEncoder

StreamEncoder::StreamEncoder(WriteFn write) : Encoder(nullptr, kBufferBytes), write_(std::move(write)) {
  buffer_.reserve(kBufferBytes);
  set_output(&buffer_);
}

StreamEncoder::StreamEncoder(int fd)
    : StreamEncoder([fd](std::span<const std::uint8_t> bytes) -> Result<void> {
        const std::uint8_t* p = bytes.data();
        std::size_t left = bytes.size();
        while (left > 0) {
          ssize_t n = ::write(fd, p, left);
          if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::from_errno(errno));
          }
          p += n;
          left -= static_cast<std::size_t>(n);
        }
        return {};
      }) {}

Result<void> StreamEncoder::flush() {
  if (buffer_.empty()) return {};
  Result<void> r = write_(buffer_);
  if (!r) return r;
  flushed_ += buffer_.size();
  buffer_.clear();
  return {};
}

Result<void> StreamEncoder::overflow(const std::uint8_t* data, std::size_t n) {
  QV_CHECK(flush());
  if (n >= kBufferBytes) {
    QV_CHECK(write_({data, n}));
    flushed_ += n;
    return {};
  }
  append(data, n);
  return {};
}

// ---------------------------------------------------------------------------
// Errors and messages

std::string DecodeError::describe() const {
  switch (kind_) {
    case Kind::Io: return fmt::format("input failed: {}", message_);
    case Kind::Semantic: return message_;
    default:
      if (offset_) return fmt::format("{} at offset {}", message_, *offset_);
      return message_;
  }
}

std::string Unexpected::to_string() const {
  switch (kind) {
    case Kind::Bool: return fmt::format("boolean `{}`", b);
    case Kind::Unsigned: return fmt::format("integer `{}`", u);
    case Kind::Signed: return fmt::format("integer `{}`", i);
    case Kind::Float: return fmt::format("floating point `{}`", format_float(f));
    case Kind::Str: return fmt::format("string {}", quote_debug(text));
    case Kind::Bytes: return "byte array";
    case Kind::Seq: return "sequence";
    case Kind::Map: return "map";
    case Kind::Null: return "null";
    case Kind::Undefined: return "undefined";
    case Kind::Unit: return "unit value";
    case Kind::UnitVariant: return "unit variant";
    case Kind::Other: return std::string(text);
  }
  return "value";
}

DecodeError invalid_type(const Unexpected& found, std::string_view expected) {
  return DecodeError::semantic(fmt::format("invalid type: {}, expected {}", found.to_string(), expected));
}
DecodeError invalid_value(const Unexpected& found, std::string_view expected) {
  return DecodeError::semantic(fmt::format("invalid value: {}, expected {}", found.to_string(), expected));
}
DecodeError invalid_length(std::uint64_t len, std::string_view expected) {
  return DecodeError::semantic(fmt::format("invalid length {}, expected {}", len, expected));
}
DecodeError unknown_variant(std::string_view name, std::span<const std::string_view> expected) {
  return DecodeError::semantic(
      fmt::format("unknown variant `{}`, {}", lossy_utf8(name), expected_names(expected, "there are no variants")));
}
DecodeError unknown_field(std::string_view name, std::span<const std::string_view> expected) {
  return DecodeError::semantic(
      fmt::format("unknown field `{}`, {}", lossy_utf8(name), expected_names(expected, "there are no fields")));
}
DecodeError duplicate_field(std::string_view name) {
  return DecodeError::semantic(fmt::format("duplicate field `{}`", name));
}
DecodeError missing_field(std::string_view name) {
  return DecodeError::semantic(fmt::format("missing field `{}`", name));
}
DecodeError custom(std::string message) { return DecodeError::semantic(std::move(message)); }

namespace {
// Length of the valid UTF-8 sequence at s[i], or 0.
std::size_t utf8_seq(const unsigned char* s, std::size_t i, std::size_t n) {
  unsigned char c = s[i];
  if (c < 0x80) return 1;
  auto cont = [&](std::size_t k) { return i + k < n && (s[i + k] & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    unsigned char c1 = s[i + 1];
    if (c == 0xE0 && c1 < 0xA0) return 0;  // overlong
    if (c == 0xED && c1 > 0x9F) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    unsigned char c1 = s[i + 1];
    if (c == 0xF0 && c1 < 0x90) return 0;
    if (c == 0xF4 && c1 > 0x8F) return 0;
    return 4;
  }
  return 0;
}

// Whether the k (1 to 7) bytes at p are all ASCII.
bool ascii_short(const unsigned char* p, std::size_t k) noexcept {
  std::uint32_t a = 0, b = 0;
  if (k >= 4) {
    std::memcpy(&a, p, 4);
    std::memcpy(&b, p + k - 4, 4);
  } else if (k >= 2) {
    std::uint16_t x, y;
    std::memcpy(&x, p, 2);
    std::memcpy(&y, p + k - 2, 2);
    a = x;
    b = y;
  } else {
    a = p[0];
  }
  return ((a | b) & 0x80808080u) == 0;
}
}  // namespace

bool valid_utf8(std::string_view sv) noexcept {
  auto s = reinterpret_cast<const unsigned char*>(sv.data());
  std::size_t n = sv.size();
  std::size_t i = 0;
  while (i < n) {
    // ASCII runs eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t w;
      std::memcpy(&w, s + i, 8);
      if (w & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= n) break;
    // A tail shorter than a word (most of a short text) in two overlapping
    // loads rather than byte by byte.
    if (n - i < 8 && ascii_short(s + i, n - i)) break;
    if (s[i] < 0x80) {
      ++i;
      continue;
    }
    std::size_t k = utf8_seq(s, i, n);
    if (k == 0) return false;
    i += k;
  }
  return true;
}

std::string lossy_utf8(std::string_view sv) {
  if (valid_utf8(sv)) return std::string(sv);
  auto s = reinterpret_cast<const unsigned char*>(sv.data());
  std::string out;
  for (std::size_t i = 0; i < sv.size();) {
    std::size_t k = utf8_seq(s, i, sv.size());
    if (k == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(sv.data() + i, k);
      i += k;
    }
  }
  return out;
}

Unexpected Header::unexpected() const {
  switch (kind) {
    case Kind::Unsigned: return Unexpected::unsigned_(arg);
    case Kind::Negative:
      if (arg <= static_cast<std::uint64_t>(INT64_MAX)) return Unexpected::signed_(-1 - static_cast<std::int64_t>(arg));
      return Unexpected::other("negative integer");
    case Kind::Bytes: return Unexpected::simple(Unexpected::Kind::Bytes);
    case Kind::Text: return Unexpected::other("string");
    case Kind::Array: return Unexpected::simple(Unexpected::Kind::Seq);
    case Kind::Map: return Unexpected::simple(Unexpected::Kind::Map);
    case Kind::Tag: return Unexpected::other("tag");
    case Kind::Simple:
      if (arg == kFalse || arg == kTrue) return Unexpected::boolean(arg == kTrue);
      if (arg == kNull) return Unexpected::simple(Unexpected::Kind::Null);
      if (arg == kUndefined) return Unexpected::simple(Unexpected::Kind::Undefined);
      return Unexpected::other("simple value");
    case Kind::Float: return Unexpected::float_(f);
    case Kind::Break: return Unexpected::other("break");
  }
  return Unexpected::other("item");
}

// ---------------------------------------------------------------------------
// Decoder

Decoder::Decoder(std::span<const std::uint8_t> bytes, std::size_t nesting)
    : begin_(bytes.data()), cur_(bytes.data()), end_(bytes.data() + bytes.size()), budget_(nesting) {}

Decoder::Decoder(ReadFn read, std::uint64_t limit, std::size_t nesting)
    : read_(std::move(read)), unread_(limit), budget_(nesting) {
  scratch_.reserve(kScratchBytes);
}

Decoder::Decoder(Decoder&& o) noexcept
    : base_(o.base_),
      read_(std::move(o.read_)),
      unread_(o.unread_),
      window_(std::move(o.window_)),
      scratch_(std::move(o.scratch_)),
      peeked_(o.peeked_),
      io_error_(std::move(o.io_error_)),
      budget_(o.budget_) {
  // A moved vector keeps its heap buffer, so stream pointers stay valid.
  begin_ = o.begin_;
  cur_ = o.cur_;
  end_ = o.end_;
  o.begin_ = o.cur_ = o.end_ = nullptr;
}

Decoder::~Decoder() = default;

Decoder Decoder::from_fd(int fd, std::uint64_t limit, std::size_t nesting) {
  return Decoder(
      [fd](std::span<std::uint8_t> buf) -> Result<std::size_t> {
        for (;;) {
          ssize_t n = ::read(fd, buf.data(), buf.size());
          if (n >= 0) return static_cast<std::size_t>(n);
          if (errno != EINTR) return fail(Error::from_errno(errno));
        }
      },
      limit, nesting);
}

bool Decoder::refill(std::size_t n) {
  if (!read_ || io_error_) return false;
  std::size_t have = static_cast<std::size_t>(end_ - cur_);
  base_ += static_cast<std::uint64_t>(cur_ - begin_);
  std::size_t want_size = std::max(n, kWindowBytes);
  if (window_.empty()) {
    window_.resize(want_size);
  } else {
    if (have) std::memmove(window_.data(), cur_, have);
    if (window_.size() < want_size) window_.resize(want_size);
  }
  begin_ = cur_ = window_.data();
  end_ = begin_ + have;
  while (have < n && unread_ > 0) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(window_.size() - have, unread_));
    auto r = read_({window_.data() + have, want});
    if (!r) {
      io_error_ = DecodeError::io(r.error().display());
      return false;
    }
    if (*r == 0) {
      unread_ = 0;
      break;
    }
    std::size_t got = std::min(*r, want);
    have += got;
    unread_ -= got;
    end_ = begin_ + have;
  }
  return have >= n;
}

DecodeResult<std::string_view> Decoder::take(std::size_t n) {
  std::size_t have = static_cast<std::size_t>(end_ - cur_);
  if (n <= have) {
    std::string_view v(reinterpret_cast<const char*>(cur_), n);
    cur_ += n;
    return v;
  }
  if (!read_ || n - have > unread_) {
    // Not enough input remains: fail before allocating anything for it.
    return fail_decode(eof());
  }
  if (n <= kWindowBytes) {
    if (!ensure(n)) return fail_decode(eof());
    std::string_view v(reinterpret_cast<const char*>(cur_), n);
    cur_ += n;
    return v;
  }
  scratch_.assign(reinterpret_cast<const char*>(cur_), have);
  cur_ += have;
  std::size_t got = have;
  scratch_.resize(n);
  while (got < n) {
    auto r = read_({reinterpret_cast<std::uint8_t*>(scratch_.data()) + got, n - got});
    if (!r) {
      io_error_ = DecodeError::io(r.error().display());
      return fail_decode(*io_error_);
    }
    if (*r == 0) {
      unread_ = 0;
      base_ += got - have;
      return fail_decode(eof());
    }
    std::size_t k = std::min(*r, n - got);
    got += k;
    unread_ -= k;
  }
  base_ += n - have;  // bytes that bypassed the window
  return std::string_view(scratch_);
}

DecodeResult<Header> Decoder::pull_slow() {
  if (peeked_) {
    Header h = *peeked_;
    peeked_.reset();
    return h;
  }
  if (!ensure(1)) return fail_decode(eof());
  const std::uint64_t start = offset();
  const std::uint8_t b = *cur_++;
  const std::uint8_t major = b >> 5;
  const std::uint8_t info = b & 31;
  Header h{Header::Kind::Unsigned};
  std::uint64_t arg = info;
  if (info >= 24 && info <= 27) {
    const std::size_t len = std::size_t{1} << (info - 24);
    if (!ensure(len)) return fail_decode(eof());
    arg = 0;
    for (std::size_t i = 0; i < len; ++i) arg = (arg << 8) | cur_[i];
    cur_ += len;
  } else if (info >= 28 && info <= 30) {
    return fail_decode(DecodeError::syntax(start, "reserved additional information"));
  }
  const bool indef = info == 31;
  switch (major) {
    case 0:
    case 1:
    case 6:
      if (indef) return fail_decode(DecodeError::syntax(start, "indefinite length on a non-container"));
      h.kind = major == 0 ? Header::Kind::Unsigned : major == 1 ? Header::Kind::Negative : Header::Kind::Tag;
      h.arg = arg;
      return h;
    case 2:
    case 3:
    case 4:
    case 5:
      h.kind = major == 2   ? Header::Kind::Bytes
               : major == 3 ? Header::Kind::Text
               : major == 4 ? Header::Kind::Array
                            : Header::Kind::Map;
      h.indefinite = indef;
      h.arg = indef ? 0 : arg;
      return h;
    default: break;
  }
  if (info < 24) {
    h.kind = Header::Kind::Simple;
    h.arg = info;
    return h;
  }
  switch (info) {
    case 24:
      if (arg < 32) return fail_decode(DecodeError::syntax(start, "invalid simple value"));
      h.kind = Header::Kind::Simple;
      h.arg = arg;
      return h;
    case 25:
      h.kind = Header::Kind::Float;
      h.f = half_to_double(static_cast<std::uint16_t>(arg));
      return h;
    case 26:
      h.kind = Header::Kind::Float;
      h.f = single_to_double(static_cast<std::uint32_t>(arg));
      return h;
    case 27: {
      h.kind = Header::Kind::Float;
      std::memcpy(&h.f, &arg, 8);
      return h;
    }
    default: h.kind = Header::Kind::Break; return h;
  }
}

DecodeResult<Header> Decoder::pull_untagged() {
  for (;;) {
    Header h = QV_TRY(pull());
    if (h.kind != Header::Kind::Tag) return h;
  }
}

void Decoder::push_back(const Header& h) {
  if (peeked_) panic("CBOR decoder holds one head of look-ahead");
  peeked_ = h;
}

DecodeResult<Header> Decoder::peek() {
  Header h = QV_TRY(pull());
  peeked_ = h;
  return h;
}

DecodeResult<std::string_view> Decoder::read_string_body(const Header& h) {
  const bool text = h.kind == Header::Kind::Text;
  if (!text && h.kind != Header::Kind::Bytes) panic("read_string_body needs a string head");
  std::string_view body;
  if (!h.indefinite) {
    if (h.arg > SIZE_MAX) return fail_decode(eof());
    body = QV_TRY(take(static_cast<std::size_t>(h.arg)));
  } else {
    // Chunks are joined in a buffer of their own: take() may use scratch_.
    std::string joined;
    for (;;) {
      Header c = QV_TRY(pull());
      if (c.kind == Header::Kind::Break) break;
      if (c.kind != h.kind || c.indefinite) {
        return fail_decode(DecodeError::syntax(offset(), "invalid chunk in an indefinite-length string"));
      }
      if (c.arg > unread_ + static_cast<std::uint64_t>(end_ - cur_)) return fail_decode(eof());
      std::string_view part = QV_TRY(take(static_cast<std::size_t>(c.arg)));
      joined.append(part);
    }
    scratch_ = std::move(joined);
    body = scratch_;
  }
  if (text && !valid_utf8(body)) return fail_decode(DecodeError::syntax(offset(), "invalid UTF-8 in a text string"));
  return body;
}

DecodeResult<void> Decoder::enter() {
  if (budget_ == 0) return fail_decode(DecodeError::nesting_limit(offset()));
  --budget_;
  return {};
}

DecodeResult<std::pair<bool, u128>> Decoder::integer_from(Header h) {
  for (;;) {
    switch (h.kind) {
      case Header::Kind::Unsigned: return std::pair<bool, u128>(false, h.arg);
      case Header::Kind::Negative: return std::pair<bool, u128>(true, h.arg);
      case Header::Kind::Tag:
        if (h.arg == kTagBigPos || h.arg == kTagBigNeg) {
          Header b = QV_TRY(pull());
          if (b.kind != Header::Kind::Bytes) return fail_decode(expected_error(b, offset(), "bytes"));
          std::string_view s = QV_TRY(read_string_body(b));
          auto v = bignum_value(s);
          if (!v) return fail_decode(custom("bigint too large"));
          return std::pair<bool, u128>(h.arg == kTagBigNeg, *v);
        }
        h = QV_TRY(pull());
        continue;
      default: return fail_decode(expected_error(h, offset(), "integer"));
    }
  }
}

DecodeResult<std::pair<bool, u128>> Decoder::read_integer() { return integer_from(QV_TRY(pull())); }

DecodeResult<std::uint64_t> Decoder::read_unsigned_slow(std::uint64_t max, std::string_view type) {
  auto [neg, raw] = QV_TRY(read_integer());
  if (neg) return fail_decode(custom("unexpected negative integer"));
  if (raw > UINT64_MAX) return fail_decode(custom("integer too large"));
  auto v = static_cast<std::uint64_t>(raw);
  if (v > max) return fail_decode(invalid_value(Unexpected::unsigned_(v), type));
  return v;
}

DecodeResult<std::int64_t> Decoder::read_signed_slow(std::int64_t min, std::int64_t max, std::string_view type) {
  auto [neg, raw] = QV_TRY(read_integer());
  if (raw > static_cast<u128>(INT64_MAX)) return fail_decode(custom("integer too large"));
  std::int64_t v = neg ? -1 - static_cast<std::int64_t>(raw) : static_cast<std::int64_t>(raw);
  if (v < min || v > max) return fail_decode(invalid_value(Unexpected::signed_(v), type));
  return v;
}

DecodeResult<u128> Decoder::read_u128() {
  auto [neg, raw] = QV_TRY(read_integer());
  if (neg) return fail_decode(custom("unexpected negative integer"));
  return raw;
}

DecodeResult<bool> Decoder::read_bool() {
  Header h = QV_TRY(pull_untagged());
  if (h.kind == Header::Kind::Simple && (h.arg == kFalse || h.arg == kTrue)) return h.arg == kTrue;
  if (h.kind == Header::Kind::Break) return fail_decode(expected_error(h, offset(), "bool"));
  return fail_decode(custom("expected bool"));
}

DecodeResult<double> Decoder::read_f64() {
  Header h = QV_TRY(pull_untagged());
  if (h.kind == Header::Kind::Float) return h.f;
  return fail_decode(expected_error(h, offset(), "float"));
}

DecodeResult<void> Decoder::read_null() {
  Header h = QV_TRY(pull_untagged());
  if (h.kind == Header::Kind::Simple && (h.arg == kNull || h.arg == kUndefined)) return {};
  return fail_decode(expected_error(h, offset(), "unit"));
}

DecodeResult<std::string_view> Decoder::read_text_slow() {
  Header h = QV_TRY(pull_untagged());
  if (h.kind == Header::Kind::Text) return read_string_body(h);
  return fail_decode(expected_error(h, offset(), "str"));
}

DecodeResult<std::string_view> Decoder::read_bytes() {
  Header h = QV_TRY(pull_untagged());
  if (h.kind == Header::Kind::Bytes) return read_string_body(h);
  return fail_decode(expected_error(h, offset(), "bytes"));
}

DecodeResult<std::string_view> Decoder::read_str_or_bytes_slow() {
  Header h = QV_TRY(pull_untagged());
  if (h.kind == Header::Kind::Text || h.kind == Header::Kind::Bytes) return read_string_body(h);
  return fail_decode(expected_error(h, offset(), "str or bytes"));
}

DecodeResult<Decoder::Seq> Decoder::begin_container(const Header& h) {
  if (h.kind != Header::Kind::Array && h.kind != Header::Kind::Map) panic("begin_container needs an array or map head");
  QV_CHECK(enter());
  Seq s;
  s.indefinite = h.indefinite;
  s.remaining = h.arg;
  return s;
}

DecodeResult<Decoder::Seq> Decoder::begin_array() {
  Header h = QV_TRY(pull_untagged());
  if (h.kind != Header::Kind::Array) return fail_decode(expected_error(h, offset(), "array"));
  return begin_container(h);
}

DecodeResult<Decoder::Seq> Decoder::begin_map() {
  Header h = QV_TRY(pull_untagged());
  if (h.kind != Header::Kind::Map) return fail_decode(expected_error(h, offset(), "map"));
  return begin_container(h);
}

DecodeResult<bool> Decoder::next_slow(Seq& s) {
  if (s.done) return false;
  if (s.indefinite) {
    bool at_break;
    if (peeked_) {
      at_break = peeked_->kind == Header::Kind::Break;
      if (at_break) peeked_.reset();
    } else {
      if (!ensure(1)) return fail_decode(eof());
      at_break = *cur_ == 0xFF;
      if (at_break) ++cur_;
    }
    if (!at_break) return true;
  } else if (s.remaining > 0) {
    --s.remaining;
    return true;
  }
  s.done = true;
  leave();
  return false;
}

DecodeResult<void> Decoder::skip() {
  struct Level {
    u128 remaining;  // items left; for maps keys and values both count
    bool indefinite;
  };
  std::vector<Level> stack;
  for (;;) {
    Header h = QV_TRY(pull());
    switch (h.kind) {
      case Header::Kind::Tag: continue;  // the tagged item follows
      case Header::Kind::Bytes:
      case Header::Kind::Text:
        if (h.indefinite) {
          for (;;) {
            Header c = QV_TRY(pull());
            if (c.kind == Header::Kind::Break) break;
            if (c.kind != h.kind || c.indefinite) {
              return fail_decode(DecodeError::syntax(offset(), "invalid chunk in an indefinite-length string"));
            }
            for (std::uint64_t left = c.arg; left > 0;) {
              if (cur_ == end_ && !ensure(1)) return fail_decode(eof());
              std::size_t k =
                  static_cast<std::size_t>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(end_ - cur_)));
              cur_ += k;
              left -= k;
            }
          }
        } else {
          for (std::uint64_t left = h.arg; left > 0;) {
            if (cur_ == end_ && !ensure(1)) return fail_decode(eof());
            std::size_t k =
                static_cast<std::size_t>(std::min<std::uint64_t>(left, static_cast<std::uint64_t>(end_ - cur_)));
            cur_ += k;
            left -= k;
          }
        }
        break;
      case Header::Kind::Array:
      case Header::Kind::Map: {
        QV_CHECK(enter());
        u128 count = h.kind == Header::Kind::Map ? u128(h.arg) * 2 : u128(h.arg);
        if (!h.indefinite && count == 0) {
          leave();
          break;
        }
        stack.push_back({count, h.indefinite});
        continue;
      }
      case Header::Kind::Break:
        if (stack.empty() || !stack.back().indefinite) {
          return fail_decode(DecodeError::syntax(offset(), "unexpected break code"));
        }
        stack.pop_back();
        leave();
        break;
      default: break;  // scalars
    }
    // One item is complete: count it against the enclosing definite levels.
    for (;;) {
      if (stack.empty()) return {};
      Level& top = stack.back();
      if (top.indefinite) break;
      if (--top.remaining != 0) break;
      stack.pop_back();
      leave();
    }
  }
}

DecodeResult<void> Decoder::expect_end() {
  if (peeked_ || ensure(1)) return fail_decode(DecodeError::syntax(offset(), "trailing bytes after the item"));
  if (io_error_) return fail_decode(*io_error_);
  return {};
}

namespace detail {
// The blocks of one decoded tree: child nodes, long strings and packed bytes
// bumped off chunks that are only ever freed together. The word in front of
// the root's block holds the chunk list once the tree is complete.
struct ItemArena {
  struct Chunk {
    Chunk* next;
    std::size_t size;  // bytes after this header
  };
  static_assert(sizeof(Chunk) % alignof(Item) == 0 && alignof(Item) == 8);
  // Decoded nodes take about six times their CBOR bytes; a view into a large
  // buffer starts small and doubles.
  static constexpr std::size_t kFirstMin = 512;
  static constexpr std::size_t kFirstMax = 65536;
  static constexpr std::size_t kChunkMax = std::size_t{16} << 20;

  explicit ItemArena(std::size_t input_bytes) noexcept
      : next_size_(std::clamp(input_bytes < kFirstMax ? input_bytes * 6 + 64 : kFirstMax, kFirstMin, kFirstMax)) {}
  ItemArena(const ItemArena&) = delete;
  ItemArena& operator=(const ItemArena&) = delete;
  ~ItemArena() { free_chunks(head_); }

  // At least n free bytes at the bump pointer, not taken until `commit`.
  // The room covers n rounded up, since `commit` takes that much: the bump
  // pointer must never pass the chunk's end.
  std::uint8_t* room(std::size_t n) {
    if (static_cast<std::size_t>(end_ - cur_) < round(n)) [[unlikely]]
      grow(n);
    return cur_;
  }
  void commit(std::size_t n) noexcept { cur_ += round(n); }
  void* alloc(std::size_t n) {
    std::uint8_t* p = room(n);
    commit(n);
    return p;
  }
  Item* items(std::size_t n) { return static_cast<Item*>(alloc(n * sizeof(Item))); }
  // The root's block, with the word for the chunk list in front.
  Item* root_items(std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(alloc(sizeof(Chunk*) + n * sizeof(Item)));
    return reinterpret_cast<Item*>(p + sizeof(Chunk*));
  }
  // Hands the chunks to the root whose block is `block`.
  void give_to(void* block) noexcept {
    std::memcpy(static_cast<std::uint8_t*>(block) - sizeof(Chunk*), &head_, sizeof(Chunk*));
    head_ = nullptr;
    cur_ = end_ = nullptr;
  }
  static void free_root(void* block) noexcept {
    Chunk* c;
    std::memcpy(&c, static_cast<std::uint8_t*>(block) - sizeof(Chunk*), sizeof(Chunk*));
    free_chunks(c);
  }

 private:
  static std::size_t round(std::size_t n) noexcept { return (n + 7) & ~std::size_t{7}; }
  static void free_chunks(Chunk* c) noexcept {
    while (c) {
      Chunk* next = c->next;
      ::operator delete(c);
      c = next;
    }
  }
  void grow(std::size_t n) {
    const std::size_t size = std::max(next_size_, round(n));
    next_size_ = std::min(next_size_ * 2, kChunkMax);
    auto* c = static_cast<Chunk*>(::operator new(sizeof(Chunk) + size));
    c->next = head_;
    c->size = size;
    head_ = c;
    cur_ = reinterpret_cast<std::uint8_t*>(c + 1);
    end_ = cur_ + size;
  }

  Chunk* head_ = nullptr;
  std::uint8_t* cur_ = nullptr;
  std::uint8_t* end_ = nullptr;
  std::size_t next_size_;
};
}  // namespace detail

namespace {
// Eight bytes that are each below 24: single-byte unsigned integer heads.
inline bool all_below_24(std::uint64_t w) noexcept {
  return ((w + 0x6868686868686868ull) | w) & 0x8080808080808080ull ? false : true;
}
}  // namespace

bool Decoder::read_small_uints(std::uint64_t n, Item* out, detail::ItemArena* arena) {
  const std::uint8_t* p = cur_;
  const std::uint8_t* const end = end_;
  // Each element takes one or two bytes; a first element of another kind
  // costs nothing more than this look.
  if (peeked_ || n > static_cast<std::uint64_t>(end - p) || *p > 24) return false;
  const std::size_t count = static_cast<std::size_t>(n);
  std::uint8_t local[Item::kInlineBytes];
  // In an arena the bytes go to its free room, taken only on success.
  std::uint8_t* dst = count <= Item::kInlineBytes ? local
                      : arena                     ? arena->room(count)
                                                  : static_cast<std::uint8_t*>(::operator new(count));
  std::size_t i = 0;
  while (i < count) {
    if (count - i >= 8 && end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (all_below_24(w)) {
        std::memcpy(dst + i, p, 8);
        p += 8;
        i += 8;
        continue;
      }
    }
    if (p == end) break;
    const std::uint8_t b = *p;
    if (b < 24) {
      dst[i++] = b;
      ++p;
    } else if (b == 24 && end - p >= 2) {
      dst[i++] = p[1];
      p += 2;
    } else {
      break;
    }
  }
  if (i < count) {
    if (dst != local && !arena) ::operator delete(dst);
    return false;
  }
  cur_ = p;
  Item* it = new (out) Item(Item::Kind::Array);
  if (dst == local) {
    std::memcpy(it->u_.inl, local, count);
    it->len_ = static_cast<std::uint8_t>(count);
    it->flags_ = Item::kPacked | Item::kInline;
  } else {
    it->u_.ext = {dst, count};
    if (arena) {
      arena->commit(count);
      it->flags_ = Item::kPacked;
    } else {
      it->flags_ = Item::kPacked | Item::kHeap;
    }
  }
  return true;
}

DecodeResult<Item> Decoder::read_item() {
  // A container whose length is known, and whose elements surely fit in the
  // input left, reserves its block in the arena when it opens and its
  // children are built in place; other containers collect their children in
  // `pending` and take their run from the end when they close.
  struct Frame {
    Frame(Item* block, std::uint64_t remaining, std::uint64_t tag_or_start, Item::Kind kind, bool indefinite) noexcept
        : first(block),
          next(block),
          remaining(remaining),
          tag_or_start(tag_or_start),
          kind(kind),
          indefinite(indefinite) {}
    Item* first;                 // in place: the block
    Item* next;                  // in place: the next child's slot; nullptr: children in `pending`
    std::uint64_t remaining;     // definite: items left (a map counts keys and values)
    std::uint64_t tag_or_start;  // Tag: its number; pending: the first child's index
    Item::Kind kind;
    bool indefinite;
  };
  detail::ItemArena arena(static_cast<std::size_t>(end_ - cur_));
  std::vector<Frame> stack;
  std::vector<Item> pending;
  // Slots reserved in place and not yet filled. Each needs a byte of input
  // at least, except for the one being read in each open frame: reserving
  // only within that bound keeps a corrupt length from claiming memory.
  std::uint64_t outstanding = 0;
  // The root, or an item on its way into `pending`.
  Item leaf;
  // Where the next finished item is built: its slot in an in-place block,
  // else `leaf`. Items are built where they end up, never copied through a
  // temporary.
  auto target = [&]() -> Item* { return !stack.empty() && stack.back().next ? stack.back().next : &leaf; };

  // A container's node over its finished block; the root's takes the arena.
  auto container_node = [&arena](Item* dst, Item::Kind kind, Item* block, std::size_t n, bool root) {
    Item* it = new (dst) Item(kind);
    it->u_.ext = {block, n};
    if (root) {
      it->flags_ = Item::kHeap | Item::kArena;
      arena.give_to(block);
    }
  };
  // A complete in-place block (its frame popped) into its node; a tag of a
  // bignum that fits becomes the integer.
  auto close_direct = [&](const Frame& f) {
    const bool root = stack.empty();
    Item* dst = target();
    if (f.kind != Item::Kind::Tag) {
      leave();
      container_node(dst, f.kind, f.first, static_cast<std::size_t>(f.next - f.first), root);
      return;
    }
    const Item& inner = *f.first;
    if ((f.tag_or_start == kTagBigPos || f.tag_or_start == kTagBigNeg) && inner.is(Item::Kind::Bytes)) {
      if (auto v = bignum_value(inner.str())) {
        new (dst) Item(Item::integer(f.tag_or_start == kTagBigNeg, *v));
        return;
      }
    }
    Item* it = new (dst) Item(Item::Kind::Tag);
    it->u_.w = {f.tag_or_start, reinterpret_cast<std::uintptr_t>(f.first)};
    if (root) {
      it->flags_ = Item::kHeap | Item::kArena;
      arena.give_to(f.first);
    }
  };
  auto close_pending = [&](const Frame& f) {
    const bool root = stack.empty();
    Item* dst = target();
    const std::size_t n = pending.size() - f.tag_or_start;
    if (n == 0) {
      new (dst) Item(f.kind);
      return;
    }
    Item* block = root ? arena.root_items(n) : arena.items(n);
    Item* src = pending.data() + f.tag_or_start;
    for (std::size_t i = 0; i < n; ++i) new (block + i) Item(std::move(src[i]));
    pending.resize(f.tag_or_start);
    container_node(dst, f.kind, block, n, root);
  };
  // Runs of scalars into an in-place block, straight from the window.
  // Stops before anything else (containers, long strings, malformed or
  // invalid items), which the general path reads. True when the block is
  // complete.
  auto fill_scalars = [this, &outstanding](Frame& top) {
    while (end_ - cur_ >= 17) {
      const std::uint8_t* const p = cur_;
      const std::uint8_t b = *p;
      const std::uint8_t info = b & 31;
      Item* const slot = top.next;
      switch (b >> 5) {
        case 0:
        case 1: {
          if (info >= 28) return false;
          std::uint64_t arg;
          cur_ += load_arg(p, info, arg);
          new (slot) Item(Item::integer((b >> 5) == 1, arg));
          break;
        }
        case 2:
        case 3: {
          // Strings that live in the node.
          if (info > Item::kInlineBytes) return false;
          std::uint64_t lo, hi;
          std::memcpy(&lo, p + 1, 8);
          std::memcpy(&hi, p + 9, 8);
          if (info < 8) {
            lo &= (std::uint64_t{1} << (8 * info)) - 1;
            hi = 0;
          } else if (info < 16) {
            hi &= (std::uint64_t{1} << (8 * (info - 8))) - 1;
          }
          const bool text = (b >> 5) == 3;
          if (text && ((lo | hi) & 0x8080808080808080ull) &&
              !valid_utf8({reinterpret_cast<const char*>(p + 1), info})) {
            return false;
          }
          Item* it = new (slot) Item(text ? Item::Kind::Text : Item::Kind::Bytes);
          it->u_.w = {lo, hi};
          it->len_ = info;
          it->flags_ = Item::kInline;
          cur_ += 1 + info;
          break;
        }
        case 7:
          if (info < 24) {
            new (slot) Item(info == kFalse || info == kTrue ? Item::boolean(info == kTrue)
                            : info == kNull                 ? Item::null()
                            : info == kUndefined            ? Item::undefined()
                                                            : Item::simple(info));
            cur_ += 1;
          } else if (info == 25) {
            new (slot) Item(Item::float_(half_to_double(static_cast<std::uint16_t>((p[1] << 8) | p[2]))));
            cur_ += 3;
          } else if (info == 26 || info == 27) {
            std::uint64_t arg;
            cur_ += load_arg(p, info, arg);
            double f;
            if (info == 26) {
              f = single_to_double(static_cast<std::uint32_t>(arg));
            } else {
              std::memcpy(&f, &arg, 8);
            }
            new (slot) Item(Item::float_(f));
          } else {
            return false;
          }
          break;
        default: return false;
      }
      top.next = slot + 1;
      --outstanding;
      if (--top.remaining == 0) return true;
    }
    return false;
  };
  // After the item at target() is built: hands it to its container and
  // closes the containers it completes. False when the root is done.
  auto finish_item = [&]() {
    for (;;) {
      if (stack.empty()) return false;
      Frame& top = stack.back();
      if (top.next) {
        ++top.next;
        --outstanding;
        if (--top.remaining != 0) return true;
        const Frame f = top;
        stack.pop_back();
        close_direct(f);
        continue;
      }
      pending.push_back(std::move(leaf));
      if (top.indefinite || --top.remaining != 0) return true;
      const Frame f = top;
      stack.pop_back();
      leave();
      close_pending(f);
    }
  };

  for (;;) {
    if (!stack.empty() && stack.back().next && !peeked_ && fill_scalars(stack.back())) {
      const Frame f = stack.back();
      stack.pop_back();
      close_direct(f);
      if (!finish_item()) return leaf;
      continue;
    }
    Header h;
    if (!peeked_ && end_ - cur_ >= 9 && (*cur_ & 31) < 28 && (*cur_ >> 5) < 7) [[likely]] {
      // A definite head: read here rather than returned through memory.
      h.kind = static_cast<Header::Kind>(*cur_ >> 5);
      cur_ += load_arg(cur_, *cur_ & 31, h.arg);
    } else {
      h = QV_TRY(pull_slow());
    }
    Item* const dst = target();
    switch (h.kind) {
      case Header::Kind::Unsigned:
      case Header::Kind::Negative: new (dst) Item(Item::integer(h.kind == Header::Kind::Negative, h.arg)); break;
      case Header::Kind::Bytes:
      case Header::Kind::Text: {
        const bool text = h.kind == Header::Kind::Text;
        const Item::Kind kind = text ? Item::Kind::Text : Item::Kind::Bytes;
        std::string_view body;
        const bool in_window = !h.indefinite && h.arg <= static_cast<std::uint64_t>(end_ - cur_);
        if (in_window) [[likely]] {
          // Copied straight from the window.
          body = {reinterpret_cast<const char*>(cur_), static_cast<std::size_t>(h.arg)};
          cur_ += h.arg;
        } else {
          body = QV_TRY(read_string_body(h));  // checks UTF-8 itself
        }
        Item* it;
        if (stack.empty() || body.size() <= Item::kInlineBytes) {
          it = new (dst) Item(Item::string_item(kind, body));
        } else {
          void* p = arena.alloc(body.size());
          std::memcpy(p, body.data(), body.size());
          it = new (dst) Item(kind);
          it->u_.ext = {p, body.size()};
        }
        if (in_window && text && !it->ascii_inline() && !valid_utf8(body)) {
          return fail_decode(DecodeError::syntax(offset(), "invalid UTF-8 in a text string"));
        }
        break;
      }
      case Header::Kind::Array:
      case Header::Kind::Map: {
        QV_CHECK(enter());
        const bool is_map = h.kind == Header::Kind::Map;
        const Item::Kind kind = is_map ? Item::Kind::Map : Item::Kind::Array;
        if (h.indefinite) {
          stack.emplace_back(nullptr, 0, pending.size(), kind, true);
          continue;
        }
        if (h.arg == 0) {
          leave();
          new (dst) Item(kind);
          break;
        }
        if (!is_map && read_small_uints(h.arg, dst, stack.empty() ? nullptr : &arena)) {
          leave();
          break;
        }
        const std::uint64_t count = !is_map ? h.arg : h.arg > UINT64_MAX / 2 ? UINT64_MAX : h.arg * 2;
        const auto window = static_cast<std::uint64_t>(end_ - cur_);
        if (count <= window && outstanding + count <= window + stack.size()) {
          Item* block = stack.empty() ? arena.root_items(count) : arena.items(count);
          outstanding += count;
          stack.emplace_back(block, count, 0, kind, false);
        } else {
          stack.emplace_back(nullptr, count, pending.size(), kind, false);
        }
        continue;
      }
      case Header::Kind::Tag: {
        Item* slot = stack.empty() ? arena.root_items(1) : arena.items(1);
        ++outstanding;
        stack.emplace_back(slot, 1, h.arg, Item::Kind::Tag, false);
        continue;
      }
      case Header::Kind::Simple:
        if (h.arg == kFalse || h.arg == kTrue) {
          new (dst) Item(Item::boolean(h.arg == kTrue));
        } else if (h.arg == kNull) {
          new (dst) Item(Item::null());
        } else if (h.arg == kUndefined) {
          new (dst) Item(Item::undefined());
        } else {
          new (dst) Item(Item::simple(static_cast<std::uint8_t>(h.arg)));
        }
        break;
      case Header::Kind::Float: new (dst) Item(Item::float_(h.f)); break;
      case Header::Kind::Break: {
        if (stack.empty() || !stack.back().indefinite) {
          return fail_decode(DecodeError::syntax(offset(), "unexpected break code"));
        }
        const Frame f = stack.back();
        if (f.kind == Item::Kind::Map && (pending.size() - f.tag_or_start) % 2 != 0) {
          return fail_decode(DecodeError::syntax(offset(), "indefinite-length map ends after a key"));
        }
        stack.pop_back();
        leave();
        close_pending(f);
        break;
      }
    }
    if (!finish_item()) return leaf;
  }
}

DecodeResult<void> require_fields(FieldMask seen, Names names, FieldMask required) {
  for (std::size_t i = 0; i < names.size() && i < 64; ++i) {
    FieldMask bit = FieldMask{1} << i;
    if ((required & bit) && !(seen & bit)) return fail_decode(missing_field(names[i]));
  }
  return {};
}

DecodeResult<std::size_t> variant_index(std::string_view name, Names names) {
  std::size_t i = detail::field_of(name, names);
  if (i == SIZE_MAX) return fail_decode(unknown_variant(name, names));
  return i;
}

DecodeResult<std::vector<std::uint8_t>> read_byte_array(Decoder& d) {
  Header h = QV_TRY(d.pull_untagged());
  std::vector<std::uint8_t> out;
  if (h.kind == Header::Kind::Bytes) {
    std::string_view b = QV_TRY(d.read_string_body(h));
    out.assign(b.begin(), b.end());
    return out;
  }
  if (h.kind != Header::Kind::Array) return fail_decode(expected_error(h, d.offset(), "array"));
  auto seq = QV_TRY(d.begin_container(h));
  if (!seq.indefinite) out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(seq.remaining, kMaxReserveBytes)));
  while (QV_TRY(d.next(seq))) out.push_back(QV_TRY(d.read_u8()));
  return out;
}

DecodeResult<std::vector<std::uint8_t>> item_byte_array(const Item& it) {
  auto elems = QV_TRY(item_array(it));
  if (auto packed = elems.packed()) return std::vector<std::uint8_t>(packed->begin(), packed->end());
  std::vector<std::uint8_t> out;
  out.reserve(elems.size());
  for (const Item& e : elems) out.push_back(QV_TRY(item_u8(e)));
  return out;
}

// ---------------------------------------------------------------------------
// Items

namespace {
template <std::size_t... I>
constexpr std::array<Item, 256> small_items(std::index_sequence<I...>) {
  return {{Item::integer(false, I)...}};
}
}  // namespace

constinit const std::array<Item, 256> Item::kSmall = small_items(std::make_index_sequence<256>());

Item Item::string_item(Kind k, std::string_view s) {
  Item it(k);
  if (s.size() <= kInlineBytes) {
    // The node's unused bytes stay zero (see ascii_inline).
    if (!s.empty()) std::memcpy(it.u_.inl, s.data(), s.size());
    it.len_ = static_cast<std::uint8_t>(s.size());
    it.flags_ = kInline;
  } else {
    void* p = ::operator new(s.size());
    std::memcpy(p, s.data(), s.size());
    it.u_.ext = {p, s.size()};
    it.flags_ = kHeap;
  }
  return it;
}

Item Item::container(Kind k, Item* p, std::size_t n) {
  Item it(k);
  if (n == 0) return it;
  auto* block = static_cast<Item*>(::operator new(n * sizeof(Item)));
  for (std::size_t i = 0; i < n; ++i) new (block + i) Item(std::move(p[i]));
  it.u_.ext = {block, n};
  it.flags_ = kHeap;
  return it;
}

Item Item::tag(std::uint64_t number, Item inner) {
  auto* block = static_cast<Item*>(::operator new(sizeof(Item)));
  new (block) Item(std::move(inner));
  Item it(Kind::Tag);
  it.u_.w = {number, reinterpret_cast<std::uintptr_t>(block)};
  it.flags_ = kHeap;
  return it;
}

std::span<Item> Item::children() {
  if (flags_ & kArena) own_tree();
  if (flags_ & kPacked) {
    // Taking apart needs items of their own.
    const std::size_t n = size();
    auto* block = static_cast<Item*>(::operator new(n * sizeof(Item)));
    const std::uint8_t* bytes = data();
    for (std::size_t i = 0; i < n; ++i) new (block + i) Item(Item::integer(false, bytes[i]));
    if (flags_ & kHeap) ::operator delete(u_.ext.p);
    u_.ext = {block, n};
    flags_ = kHeap;
  }
  switch (kind_) {
    case Kind::Array:
    case Kind::Map: return {static_cast<Item*>(u_.ext.p), u_.ext.n};
    case Kind::Tag: return {reinterpret_cast<Item*>(u_.w.hi), 1};
    default: return {};
  }
}

Item& Item::assign_over_tree(Item&& o) noexcept {
  // `o` may live inside this item's own tree: take it out before freeing ours.
  Item tmp(std::move(o));
  release();
  u_ = tmp.u_;
  kind_ = tmp.kind_;
  flags_ = tmp.flags_;
  len_ = tmp.len_;
  tmp.reset();
  return *this;
}

void Item::free_arena(void* block) noexcept { detail::ItemArena::free_root(block); }

void Item::own_tree() {
  void* const arena = arena_block();
  // Every node that points into the arena gets a copy of what it points to.
  // The root first becomes such a node itself.
  flags_ &= static_cast<std::uint8_t>(~(kHeap | kArena));
  auto copy = [](const void* p, std::size_t bytes) {
    void* q = ::operator new(bytes);
    std::memcpy(q, p, bytes);
    return q;
  };
  std::vector<Item*> todo{this};
  while (!todo.empty()) {
    Item& n = *todo.back();
    todo.pop_back();
    std::size_t kids = 0;
    switch (n.kind_) {
      case Kind::Text:
      case Kind::Bytes:
        if (n.flags_ & kInline) break;
        n.u_.ext.p = copy(n.u_.ext.p, n.u_.ext.n);
        n.flags_ |= kHeap;
        break;
      case Kind::Array:
        if (n.flags_ & kPacked) {
          if (n.flags_ & kInline) break;
          n.u_.ext.p = copy(n.u_.ext.p, n.u_.ext.n);
          n.flags_ |= kHeap;
          break;
        }
        [[fallthrough]];
      case Kind::Map:
        kids = n.u_.ext.n;
        if (kids == 0) break;
        n.u_.ext.p = copy(n.u_.ext.p, kids * sizeof(Item));
        n.flags_ |= kHeap;
        break;
      case Kind::Tag:
        kids = 1;
        n.u_.w.hi = reinterpret_cast<std::uintptr_t>(copy(reinterpret_cast<const void*>(n.u_.w.hi), sizeof(Item)));
        n.flags_ |= kHeap;
        break;
      default: break;
    }
    Item* k = n.kind_ == Kind::Tag ? reinterpret_cast<Item*>(n.u_.w.hi) : static_cast<Item*>(n.u_.ext.p);
    for (std::size_t i = 0; i < kids; ++i) todo.push_back(k + i);
  }
  free_arena(arena);
}

void Item::release() noexcept {
  if (flags_ & kArena) {
    // A decoded tree: its nodes own nothing of their own.
    free_arena(arena_block());
    reset();
    return;
  }
  // Blocks of children met but not yet freed: depth costs heap, not stack.
  // Each node's own string or block is freed or queued as it is met; the
  // nodes in a block are freed with it.
  std::vector<std::pair<Item*, std::size_t>> blocks;
  auto free_node = [&blocks](Item& n) {
    if (n.flags_ & kArena) {
      free_arena(n.arena_block());
      n.reset();
      return;
    }
    switch (n.kind_) {
      case Kind::Map: blocks.emplace_back(static_cast<Item*>(n.u_.ext.p), n.u_.ext.n); break;
      case Kind::Array:
        if (n.flags_ & kPacked) {
          ::operator delete(n.u_.ext.p);
        } else {
          blocks.emplace_back(static_cast<Item*>(n.u_.ext.p), n.u_.ext.n);
        }
        break;
      case Kind::Tag: blocks.emplace_back(reinterpret_cast<Item*>(n.u_.w.hi), 1); break;
      default: ::operator delete(n.u_.ext.p); break;  // a long string
    }
    n.reset();
  };
  free_node(*this);
  while (!blocks.empty()) {
    auto [p, n] = blocks.back();
    blocks.pop_back();
    for (std::size_t i = 0; i < n; ++i) {
      if (p[i].flags_ & kHeap) free_node(p[i]);
    }
    ::operator delete(p);
  }
}

Unexpected Item::unexpected() const {
  switch (kind_) {
    case Kind::Integer: {
      const u128 v = raw();
      if (!negative() && v <= UINT64_MAX) return Unexpected::unsigned_(static_cast<std::uint64_t>(v));
      if (negative() && v <= static_cast<u128>(INT64_MAX))
        return Unexpected::signed_(-1 - static_cast<std::int64_t>(v));
      return Unexpected::other("integer");
    }
    case Kind::Bytes: return Unexpected::simple(Unexpected::Kind::Bytes);
    case Kind::Text: return Unexpected::str(str());
    case Kind::Array: return Unexpected::simple(Unexpected::Kind::Seq);
    case Kind::Map: return Unexpected::simple(Unexpected::Kind::Map);
    case Kind::Tag: return Unexpected::other("tag");
    case Kind::Bool: return Unexpected::boolean(boolean_value());
    case Kind::Null: return Unexpected::simple(Unexpected::Kind::Null);
    case Kind::Undefined: return Unexpected::simple(Unexpected::Kind::Undefined);
    case Kind::Simple: return Unexpected::other("simple value");
    case Kind::Float: return Unexpected::float_(float_value());
  }
  return Unexpected::other("item");
}

Result<void> Item::encode(Encoder& enc) const {
  struct Pos {
    const Item* items;
    std::size_t n;
    std::size_t next;
  };
  std::vector<Pos> stack;
  const Item* cur = this;
  for (;;) {
    Pos kids{nullptr, 0, 0};
    switch (cur->kind_) {
      case Kind::Integer: {
        const u128 v = cur->raw();
        if (v <= UINT64_MAX) {
          QV_CHECK(enc.write_head(cur->negative() ? Major::Negative : Major::Unsigned, static_cast<std::uint64_t>(v)));
        } else if (!cur->negative()) {
          QV_CHECK(enc.write_u128(v));
        } else {
          std::uint8_t buf[16];
          int n = 0;
          for (u128 x = v; x != 0; x >>= 8) ++n;
          for (int i = 0; i < n; ++i) buf[i] = static_cast<std::uint8_t>(v >> (8 * (n - 1 - i)));
          QV_CHECK(enc.write_tag(kTagBigNeg));
          QV_CHECK(enc.write_bytes({buf, static_cast<std::size_t>(n)}));
        }
        break;
      }
      case Kind::Bytes: QV_CHECK(enc.write_bytes(cur->byte_span())); break;
      case Kind::Text: QV_CHECK(enc.write_text(cur->str())); break;
      case Kind::Array:
        if (cur->flags_ & kPacked) {
          QV_CHECK(enc.write_byte_array(cur->byte_span()));
        } else {
          QV_CHECK(enc.write_array_head(cur->u_.ext.n));
          kids = {cur->kids(), cur->u_.ext.n, 0};
        }
        break;
      case Kind::Map:
        QV_CHECK(enc.write_map_head(cur->u_.ext.n / 2));
        kids = {cur->kids(), cur->u_.ext.n, 0};
        break;
      case Kind::Tag:
        QV_CHECK(enc.write_tag(cur->tag_number()));
        kids = {&cur->tagged(), 1, 0};
        break;
      case Kind::Bool: QV_CHECK(enc.write_bool(cur->boolean_value())); break;
      case Kind::Null: QV_CHECK(enc.write_null()); break;
      case Kind::Undefined: QV_CHECK(enc.write_simple(kUndefined)); break;
      case Kind::Simple: QV_CHECK(enc.write_simple(cur->simple_value())); break;
      case Kind::Float: QV_CHECK(enc.write_float(cur->float_value())); break;
    }
    if (kids.n != 0) stack.push_back(kids);
    cur = nullptr;
    while (!stack.empty()) {
      Pos& top = stack.back();
      if (top.next < top.n) {
        cur = &top.items[top.next++];
        break;
      }
      stack.pop_back();
    }
    if (!cur) return {};
  }
}

DecodeResult<Item> decode_item(std::span<const std::uint8_t> bytes, std::size_t nesting) {
  Decoder d(bytes, nesting);
  Item it = QV_TRY(d.read_item());
  QV_CHECK(d.expect_end());
  return it;
}

namespace {
// The integer of an item, tags 2/3 over longer byte strings refused as too large.
DecodeResult<std::pair<bool, u128>> item_integer(const Item& it) {
  if (it.is(Item::Kind::Integer)) return std::pair<bool, u128>(it.negative(), it.raw());
  if (it.is(Item::Kind::Tag) && (it.tag_number() == kTagBigPos || it.tag_number() == kTagBigNeg) &&
      it.tagged().is(Item::Kind::Bytes)) {
    return fail_decode(custom("bigint too large"));
  }
  return fail_decode(invalid_type(it.unexpected(), "integer"));
}
}  // namespace

DecodeResult<std::uint64_t> item_unsigned(const Item& it, std::uint64_t max, std::string_view type) {
  auto [neg, raw] = QV_TRY(item_integer(it));
  if (neg) return fail_decode(custom("unexpected negative integer"));
  if (raw > UINT64_MAX) return fail_decode(custom("integer too large"));
  auto v = static_cast<std::uint64_t>(raw);
  if (v > max) return fail_decode(invalid_value(Unexpected::unsigned_(v), type));
  return v;
}

DecodeResult<std::int64_t> item_signed(const Item& it, std::int64_t min, std::int64_t max, std::string_view type) {
  auto [neg, raw] = QV_TRY(item_integer(it));
  if (raw > static_cast<u128>(INT64_MAX)) return fail_decode(custom("integer too large"));
  std::int64_t v = neg ? -1 - static_cast<std::int64_t>(raw) : static_cast<std::int64_t>(raw);
  if (v < min || v > max) return fail_decode(invalid_value(Unexpected::signed_(v), type));
  return v;
}

DecodeResult<std::uint32_t> item_u32(const Item& it) {
  return static_cast<std::uint32_t>(QV_TRY(item_unsigned(it, UINT32_MAX, "u32")));
}
DecodeResult<std::uint16_t> item_u16(const Item& it) {
  return static_cast<std::uint16_t>(QV_TRY(item_unsigned(it, UINT16_MAX, "u16")));
}
DecodeResult<std::uint8_t> item_u8(const Item& it) {
  return static_cast<std::uint8_t>(QV_TRY(item_unsigned(it, UINT8_MAX, "u8")));
}
DecodeResult<std::int32_t> item_i32(const Item& it) {
  return static_cast<std::int32_t>(QV_TRY(item_signed(it, INT32_MIN, INT32_MAX, "i32")));
}

DecodeResult<u128> item_u128(const Item& it) {
  auto [neg, raw] = QV_TRY(item_integer(it));
  if (neg) return fail_decode(custom("unexpected negative integer"));
  return raw;
}

DecodeResult<bool> item_bool(const Item& it) {
  if (it.is(Item::Kind::Bool)) return it.boolean_value();
  return fail_decode(invalid_type(it.unexpected(), "a boolean"));
}

DecodeResult<double> item_f64(const Item& it) {
  if (it.is(Item::Kind::Float)) return it.float_value();
  if (it.is(Item::Kind::Integer)) {
    if (!it.negative()) return static_cast<double>(it.raw());
    // -1 - raw, rounded once.
    if (it.raw() == ~u128{0}) return -static_cast<double>(it.raw());
    return -static_cast<double>(it.raw() + 1);
  }
  return fail_decode(invalid_type(it.unexpected(), "f64"));
}

DecodeResult<void> item_null(const Item& it) {
  if (it.is(Item::Kind::Null) || it.is(Item::Kind::Undefined)) return {};
  return fail_decode(invalid_type(it.unexpected(), "unit"));
}

DecodeResult<std::string_view> item_text(const Item& it) {
  if (it.is(Item::Kind::Text)) return it.str();
  if (it.is(Item::Kind::Bytes)) {
    if (valid_utf8(it.str())) return it.str();
    return fail_decode(invalid_value(Unexpected::simple(Unexpected::Kind::Bytes), "a string"));
  }
  return fail_decode(invalid_type(it.unexpected(), "a string"));
}

DecodeResult<std::string_view> item_str_or_bytes(const Item& it) {
  if (it.is(Item::Kind::Text) || it.is(Item::Kind::Bytes)) return it.str();
  return fail_decode(invalid_type(it.unexpected(), "str or bytes"));
}

DecodeResult<Item::Elements> item_array(const Item& it, std::string_view expected) {
  if (it.is(Item::Kind::Array)) return it.elements();
  return fail_decode(invalid_type(it.unexpected(), expected));
}

DecodeResult<Item::Elements> item_tuple(const Item& it, std::size_t n, std::string_view expected) {
  auto elems = QV_TRY(item_array(it, expected));
  if (elems.size() != n) return fail_decode(invalid_length(elems.size(), expected));
  return elems;
}

DecodeResult<std::size_t> item_variant_identifier(const Item& it, Names names, bool allow_index) {
  if (it.is(Item::Kind::Text) || it.is(Item::Kind::Bytes)) return variant_index(it.str(), names);
  if (allow_index && it.is(Item::Kind::Integer) && !it.negative()) {
    if (it.raw() < names.size()) return static_cast<std::size_t>(it.raw());
    return fail_decode(invalid_value(it.unexpected(), fmt::format("variant index 0 <= i < {}", names.size())));
  }
  return fail_decode(invalid_type(it.unexpected(), "variant identifier"));
}

DecodeResult<ItemVariant> item_enum(const Item& it, Names names) {
  if (it.is(Item::Kind::Text) || it.is(Item::Kind::Bytes) || (it.is(Item::Kind::Integer) && !it.negative())) {
    auto index = QV_TRY(item_variant_identifier(it, names));
    return ItemVariant{index, nullptr};
  }
  if (it.is(Item::Kind::Map)) {
    if (it.map_size() != 1) {
      return fail_decode(invalid_value(Unexpected::simple(Unexpected::Kind::Map), "map with a single key"));
    }
    auto index = QV_TRY(item_variant_identifier(it.key(0), names));
    return ItemVariant{index, &it.value(0)};
  }
  return fail_decode(invalid_type(it.unexpected(), "string or map"));
}

}  // namespace qv::types::cbor

auto fmt::formatter<qv::types::cbor::DecodeError>::format(const qv::types::cbor::DecodeError& e,
                                                          format_context& ctx) const -> format_context::iterator {
  return fmt::formatter<std::string_view>::format(e.describe(), ctx);
}

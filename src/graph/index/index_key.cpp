#include "graph/index/index_key.h"
#include "types/float_bits.h"
#include "types/hash_mix.h"
#include "types/saturating.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace qv::graph {

using types::sat_add;

using types::ErrorCode;
using types::ScalarValue;
using types::ValueKind;

namespace {

constexpr std::string_view kKeyKindNames[kIndexKeyKindCount] = {
    "Boolean",   "Integer",   "Float",         "String",        "Bytes",    "Date",
    "LocalTime", "ZonedTime", "LocalDateTime", "ZonedDateTime", "Duration", "Composite"};

int cmp_float(double x, double y) noexcept {
  const bool xn = std::isnan(x), yn = std::isnan(y);
  if (xn || yn) return xn == yn ? 0 : (xn ? 1 : -1);
  return x < y ? -1 : (x > y ? 1 : 0);
}

template <typename T>
int cmp3(T x, T y) noexcept {
  return x < y ? -1 : (x > y ? 1 : 0);
}

int cmp_bytes(std::string_view x, std::string_view y) noexcept {
  const std::size_t n = std::min(x.size(), y.size());
  if (n != 0) {
    if (int c = std::memcmp(x.data(), y.data(), n); c != 0) return c < 0 ? -1 : 1;
  }
  return cmp3(x.size(), y.size());
}

int cmp_keys(const IndexKey& a, const IndexKey& b) noexcept {
  if (a.kind() != b.kind()) return cmp3(static_cast<int>(a.kind()), static_cast<int>(b.kind()));
  switch (a.kind()) {
    case IndexKeyKind::Boolean:
    case IndexKeyKind::Integer:
    case IndexKeyKind::Date:
    case IndexKeyKind::LocalTime: return cmp3(a.word_a(), b.word_a());
    case IndexKeyKind::Float: return cmp_float(a.as_float(), b.as_float());
    case IndexKeyKind::String:
    case IndexKeyKind::Bytes: return cmp_bytes(a.text(), b.text());
    case IndexKeyKind::ZonedTime:
      if (int c = cmp3(a.word_a(), b.word_a())) return c;
      return cmp3(a.small(), b.small());
    case IndexKeyKind::LocalDateTime:
      if (int c = cmp3(a.word_a(), b.word_a())) return c;
      return cmp3(static_cast<std::uint32_t>(a.small()), static_cast<std::uint32_t>(b.small()));
    case IndexKeyKind::ZonedDateTime:
      if (int c = cmp3(a.word_a(), b.word_a())) return c;
      if (int c = cmp3(static_cast<std::uint32_t>(a.small()), static_cast<std::uint32_t>(b.small()))) return c;
      return cmp_bytes(a.text(), b.text());
    case IndexKeyKind::Duration:
      if (int c = cmp3(a.word_a(), b.word_a())) return c;
      if (int c = cmp3(a.word_b(), b.word_b())) return c;
      if (int c = cmp3(a.word_c(), b.word_c())) return c;
      return cmp3(a.small(), b.small());
    case IndexKeyKind::Composite: {
      const auto& x = a.elements();
      const auto& y = b.elements();
      const std::size_t n = std::min(x.size(), y.size());
      for (std::size_t i = 0; i < n; ++i) {
        if (int c = cmp_keys(x[i], y[i])) return c;
      }
      return cmp3(x.size(), y.size());
    }
  }
  return 0;
}

void feed(types::Blake3& h, const void* p, std::size_t n) noexcept { h.update(p, n); }
void feed_u8(types::Blake3& h, std::uint8_t v) noexcept { feed(h, &v, 1); }
void feed_64(types::Blake3& h, std::int64_t v) noexcept {
  std::uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
  feed(h, b, 8);
}
void feed_32(types::Blake3& h, std::int64_t v) noexcept {
  std::uint8_t b[4];
  for (int i = 0; i < 4; ++i) b[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(v) >> (8 * i));
  feed(h, b, 4);
}

void put_varint(std::vector<std::uint8_t>& out, std::uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(v));
}
void put_zigzag64(std::vector<std::uint8_t>& out, std::int64_t v) {
  put_varint(out, (static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
}
void put_zigzag32(std::vector<std::uint8_t>& out, std::int32_t v) {
  put_varint(out,
             static_cast<std::uint32_t>((static_cast<std::uint32_t>(v) << 1) ^ static_cast<std::uint32_t>(v >> 31)));
}

// Reads the body of one key after its variant name.
cbor::DecodeResult<IndexKey> read_key_payload(cbor::Decoder& d, IndexKeyKind kind);

cbor::DecodeResult<IndexKeyKind> read_key_variant(cbor::Decoder& d) {
  const std::string_view name = QV_TRY(d.read_str_or_bytes());
  for (std::size_t i = 0; i < kIndexKeyKindCount; ++i) {
    if (kKeyKindNames[i] == name) return static_cast<IndexKeyKind>(i);
  }
  return cbor::fail_decode(cbor::unknown_variant(cbor::lossy_utf8(name), kKeyKindNames));
}

struct TupleShape {
  std::string_view expected;
  std::string_view expected_len;
};

TupleShape tuple_shape(IndexKeyKind kind) noexcept {
  switch (kind) {
    case IndexKeyKind::ZonedTime:
      return {"tuple variant IndexKey::ZonedTime", "tuple variant IndexKey::ZonedTime with 2 elements"};
    case IndexKeyKind::LocalDateTime:
      return {"tuple variant IndexKey::LocalDateTime", "tuple variant IndexKey::LocalDateTime with 2 elements"};
    case IndexKeyKind::ZonedDateTime:
      return {"tuple variant IndexKey::ZonedDateTime", "tuple variant IndexKey::ZonedDateTime with 3 elements"};
    default: return {"tuple variant IndexKey::Duration", "tuple variant IndexKey::Duration with 4 elements"};
  }
}

cbor::DecodeResult<IndexKey> read_tuple(cbor::Decoder& d, IndexKeyKind kind) {
  const TupleShape shape = tuple_shape(kind);
  // Tags are not skipped before a tuple payload: a tagged one is refused.
  const cbor::Header h = QV_TRY(d.pull());
  if (h.kind != cbor::Header::Kind::Array) {
    const cbor::Unexpected found = h.kind == cbor::Header::Kind::Tag ? cbor::Unexpected::other("enum") : h.unexpected();
    return cbor::fail_decode(cbor::invalid_type(found, shape.expected));
  }
  cbor::Decoder::Seq seq = QV_TRY(d.begin_container(h));
  std::uint64_t read = 0;
  auto element = [&]() -> cbor::DecodeResult<void> {
    if (!QV_TRY(d.next(seq))) return cbor::fail_decode(cbor::invalid_length(read, shape.expected_len));
    ++read;
    return {};
  };
  IndexKey key;
  switch (kind) {
    case IndexKeyKind::ZonedTime: {
      QV_CHECK(element());
      const std::int64_t nanos = QV_TRY(d.read_i64());
      QV_CHECK(element());
      const std::int32_t offset = QV_TRY(d.read_i32());
      key = IndexKey::zoned_time(nanos, offset);
      break;
    }
    case IndexKeyKind::LocalDateTime: {
      QV_CHECK(element());
      const std::int64_t seconds = QV_TRY(d.read_i64());
      QV_CHECK(element());
      const std::uint32_t nanos = QV_TRY(d.read_u32());
      key = IndexKey::local_date_time(seconds, nanos);
      break;
    }
    case IndexKeyKind::ZonedDateTime: {
      QV_CHECK(element());
      const std::int64_t seconds = QV_TRY(d.read_i64());
      QV_CHECK(element());
      const std::uint32_t nanos = QV_TRY(d.read_u32());
      QV_CHECK(element());
      const std::string_view zone = QV_TRY(d.read_text());
      key = IndexKey::zoned_date_time(seconds, nanos, zone);
      break;
    }
    default: {
      std::int64_t f[3];
      for (auto& v : f) {
        QV_CHECK(element());
        v = QV_TRY(d.read_i64());
      }
      QV_CHECK(element());
      const std::int32_t nanos = QV_TRY(d.read_i32());
      key = IndexKey::duration(f[0], f[1], f[2], nanos);
      break;
    }
  }
  // The writer never adds elements; surplus ones are skipped.
  while (QV_TRY(d.next(seq))) QV_CHECK(d.skip());
  return key;
}

cbor::DecodeResult<IndexKey> read_composite(cbor::Decoder& d) {
  const cbor::Header h = QV_TRY(d.pull_untagged());
  if (h.kind == cbor::Header::Kind::Bytes) {
    const std::string_view body = QV_TRY(d.read_string_body(h));
    if (body.empty()) return IndexKey::composite({});
    return cbor::fail_decode(
        cbor::invalid_type(cbor::Unexpected::unsigned_(static_cast<std::uint8_t>(body[0])), "enum IndexKey"));
  }
  if (h.kind != cbor::Header::Kind::Array) return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "array"));
  cbor::Decoder::Seq seq = QV_TRY(d.begin_container(h));
  std::vector<IndexKey> elements;
  while (QV_TRY(d.next(seq))) elements.push_back(QV_TRY(IndexKey::deserialize(d)));
  return IndexKey::composite(std::move(elements));
}

cbor::DecodeResult<IndexKey> read_key_payload(cbor::Decoder& d, IndexKeyKind kind) {
  switch (kind) {
    case IndexKeyKind::Boolean: return IndexKey::boolean(QV_TRY(d.read_bool()));
    case IndexKeyKind::Integer: return IndexKey::integer(QV_TRY(d.read_i64()));
    case IndexKeyKind::Date: return IndexKey::date(QV_TRY(d.read_i64()));
    case IndexKeyKind::LocalTime: return IndexKey::local_time(QV_TRY(d.read_i64()));
    case IndexKeyKind::Float: return IndexKey::float_(QV_TRY(d.read_f64()));
    case IndexKeyKind::String: return IndexKey::string(QV_TRY(d.read_text()));
    case IndexKeyKind::Bytes: {
      const std::vector<std::uint8_t> bytes = QV_TRY(cbor::read_byte_array(d));
      return IndexKey::bytes(bytes);
    }
    case IndexKeyKind::ZonedTime:
    case IndexKeyKind::LocalDateTime:
    case IndexKeyKind::ZonedDateTime:
    case IndexKeyKind::Duration: return read_tuple(d, kind);
    case IndexKeyKind::Composite: return read_composite(d);
  }
  types::panic("index key variant out of range");
}

}  // namespace

std::string_view index_key_kind_name(IndexKeyKind kind) noexcept {
  return kKeyKindNames[static_cast<std::size_t>(kind)];
}

double canonical_key_float(double v) noexcept {
  if (std::isnan(v)) return types::canonical_nan();
  if (v == 0.0) return 0.0;
  return v;
}

IndexKey IndexKey::boolean(bool b) noexcept { return word(IndexKeyKind::Boolean, b ? 1 : 0); }

IndexKey IndexKey::float_(double v) noexcept {
  return word(IndexKeyKind::Float, std::bit_cast<std::int64_t>(canonical_key_float(v)));
}

IndexKey IndexKey::zoned_time(std::int64_t nanos, std::int32_t offset_seconds) noexcept {
  IndexKey k = word(IndexKeyKind::ZonedTime, nanos);
  k.n_ = offset_seconds;
  return k;
}

IndexKey IndexKey::local_date_time(std::int64_t seconds, std::uint32_t nanos) noexcept {
  IndexKey k = word(IndexKeyKind::LocalDateTime, seconds);
  k.n_ = static_cast<std::int32_t>(nanos);
  return k;
}

IndexKey IndexKey::zoned_date_time(std::int64_t seconds, std::uint32_t nanos, std::string_view zone) {
  IndexKey k = text_key(IndexKeyKind::ZonedDateTime, zone);
  k.a_ = seconds;
  k.n_ = static_cast<std::int32_t>(nanos);
  return k;
}

IndexKey IndexKey::duration(std::int64_t months, std::int64_t days, std::int64_t seconds, std::int32_t nanos) noexcept {
  IndexKey k = word(IndexKeyKind::Duration, months);
  k.b_ = days;
  k.c_ = seconds;
  k.n_ = nanos;
  return k;
}

IndexKey IndexKey::composite(std::vector<IndexKey> elements) {
  IndexKey k;
  k.kind_ = IndexKeyKind::Composite;
  k.elems_ = std::move(elements);
  return k;
}

bool IndexKey::is_nan() const noexcept { return kind_ == IndexKeyKind::Float && std::isnan(as_float()); }

double IndexKey::as_float() const noexcept { return std::bit_cast<double>(a_); }

types::Result<IndexKey> IndexKey::try_from(const ScalarValue& v) {
  switch (v.kind()) {
    case ValueKind::Null: return types::fail(ErrorCode::QueryType, "NULL is not indexed");
    case ValueKind::Boolean: return boolean(v.as_boolean());
    case ValueKind::Integer: return integer(v.as_integer());
    case ValueKind::Float: return float_(v.as_float());
    case ValueKind::String: return string(v.as_string().view());
    case ValueKind::Bytes: return bytes(v.as_bytes().span());
    case ValueKind::Date: return date(v.as_date());
    case ValueKind::LocalTime: return local_time(v.as_local_time());
    case ValueKind::ZonedTime: {
      const auto t = v.as_zoned_time();
      return zoned_time(t.nanos, t.offset_seconds);
    }
    case ValueKind::LocalDateTime: {
      const auto t = v.as_local_date_time();
      return local_date_time(t.seconds, t.nanos);
    }
    case ValueKind::ZonedDateTime: {
      const auto t = v.as_zoned_date_time();
      return zoned_date_time(t.seconds, t.nanos, t.timezone.view());
    }
    case ValueKind::Duration: {
      const auto t = v.as_duration();
      return duration(t.months, t.days, t.seconds, t.nanos);
    }
    case ValueKind::List:
    case ValueKind::Map:
      return types::fail(ErrorCode::QueryType,
                         "document properties require an explicitly declared document-path index");
  }
  types::panic("value kind out of range");
}

std::strong_ordering operator<=>(const IndexKey& a, const IndexKey& b) noexcept {
  const int c = cmp_keys(a, b);
  return c < 0 ? std::strong_ordering::less : (c > 0 ? std::strong_ordering::greater : std::strong_ordering::equal);
}

bool operator==(const IndexKey& a, const IndexKey& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  if (a.text_.size() != b.text_.size() || a.elems_.size() != b.elems_.size()) return false;
  return cmp_keys(a, b) == 0;
}

types::Result<void> IndexKey::serialize(cbor::Encoder& enc) const {
  QV_CHECK(enc.write_map_head(1));
  QV_CHECK(enc.write_text(index_key_kind_name(kind_)));
  switch (kind_) {
    case IndexKeyKind::Boolean: return enc.write_bool(a_ != 0);
    case IndexKeyKind::Integer:
    case IndexKeyKind::Date:
    case IndexKeyKind::LocalTime: return enc.write_int(a_);
    case IndexKeyKind::Float: return enc.write_float(as_float());
    case IndexKeyKind::String: return enc.write_text(text_);
    case IndexKeyKind::Bytes:
      return enc.write_byte_array({reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()});
    case IndexKeyKind::ZonedTime:
      QV_CHECK(enc.write_array_head(2));
      QV_CHECK(enc.write_int(a_));
      return enc.write_int(n_);
    case IndexKeyKind::LocalDateTime:
      QV_CHECK(enc.write_array_head(2));
      QV_CHECK(enc.write_int(a_));
      return enc.write_uint(static_cast<std::uint32_t>(n_));
    case IndexKeyKind::ZonedDateTime:
      QV_CHECK(enc.write_array_head(3));
      QV_CHECK(enc.write_int(a_));
      QV_CHECK(enc.write_uint(static_cast<std::uint32_t>(n_)));
      return enc.write_text(text_);
    case IndexKeyKind::Duration:
      QV_CHECK(enc.write_array_head(4));
      QV_CHECK(enc.write_int(a_));
      QV_CHECK(enc.write_int(b_));
      QV_CHECK(enc.write_int(c_));
      return enc.write_int(n_);
    case IndexKeyKind::Composite:
      QV_CHECK(enc.write_array_head(elems_.size()));
      for (const IndexKey& e : elems_) QV_CHECK(e.serialize(enc));
      return {};
  }
  return {};
}

cbor::DecodeResult<IndexKey> IndexKey::deserialize(cbor::Decoder& d) {
  const cbor::Header h = QV_TRY(d.pull_untagged());
  if (h.kind == cbor::Header::Kind::Text) {
    // A bare variant name: the payload is the item that follows.
    d.push_back(h);
    const IndexKeyKind kind = QV_TRY(read_key_variant(d));
    return read_key_payload(d, kind);
  }
  if (h.kind != cbor::Header::Kind::Map || h.indefinite || h.arg != 1)
    return cbor::fail_decode(cbor::invalid_type(h.unexpected(), "enum"));
  cbor::Decoder::Seq seq = QV_TRY(d.begin_container(h));
  (void)QV_TRY(d.next(seq));
  const IndexKeyKind kind = QV_TRY(read_key_variant(d));
  IndexKey key = QV_TRY(read_key_payload(d, kind));
  if (QV_TRY(d.next(seq))) types::panic("one-entry map reported a second entry");
  return key;
}

void write_key(types::Blake3& h, const IndexKey& key) noexcept {
  feed_u8(h, static_cast<std::uint8_t>(key.kind()));
  switch (key.kind()) {
    case IndexKeyKind::Boolean: feed_u8(h, key.as_boolean() ? 1 : 0); return;
    case IndexKeyKind::Integer:
    case IndexKeyKind::Float:
    case IndexKeyKind::Date:
    case IndexKeyKind::LocalTime: feed_64(h, key.word_a()); return;
    case IndexKeyKind::String:
    case IndexKeyKind::Bytes: feed(h, key.text().data(), key.text().size()); return;
    case IndexKeyKind::ZonedTime:
    case IndexKeyKind::LocalDateTime:
      feed_64(h, key.word_a());
      feed_32(h, key.small());
      return;
    case IndexKeyKind::ZonedDateTime:
      feed_64(h, key.word_a());
      feed_32(h, key.small());
      feed(h, key.text().data(), key.text().size());
      return;
    case IndexKeyKind::Duration:
      feed_64(h, key.word_a());
      feed_64(h, key.word_b());
      feed_64(h, key.word_c());
      feed_32(h, key.small());
      return;
    case IndexKeyKind::Composite:
      for (const IndexKey& e : key.elements()) write_key(h, e);
      return;
  }
}

std::array<std::uint8_t, 32> index_key_hash(const IndexKey& key) noexcept {
  types::Blake3 h;
  write_key(h, key);
  std::array<std::uint8_t, 32> out;
  h.finalize(out);
  return out;
}

u128 digest_bucket(const std::uint8_t* d) noexcept {
  std::uint64_t lo = 0, hi = 0;
  for (int i = 7; i >= 0; --i) {
    lo = (lo << 8) | d[i];
    hi = (hi << 8) | d[8 + i];
  }
  return (static_cast<u128>(hi) << 64) | lo;
}

u128 index_key_bucket(const IndexKey& key) noexcept {
  types::Blake3 h;
  write_key(h, key);
  std::uint8_t out[16];
  h.finalize(out);
  return digest_bucket(out);
}

std::uint64_t index_key_estimated_bytes(const IndexKey& key) noexcept {
  switch (key.kind()) {
    case IndexKeyKind::Boolean: return 2;
    case IndexKeyKind::Integer:
    case IndexKeyKind::Float:
    case IndexKeyKind::Date:
    case IndexKeyKind::LocalTime: return 9;
    case IndexKeyKind::ZonedTime:
    case IndexKeyKind::LocalDateTime: return 13;
    case IndexKeyKind::String:
    case IndexKeyKind::Bytes: return sat_add(9, key.text().size());
    case IndexKeyKind::ZonedDateTime: return sat_add(13, key.text().size());
    case IndexKeyKind::Duration: return 29;
    case IndexKeyKind::Composite: {
      std::uint64_t total = 9;
      for (const IndexKey& e : key.elements()) total = sat_add(total, index_key_estimated_bytes(e));
      return total;
    }
  }
  return 0;
}

void encode_compact_key(std::vector<std::uint8_t>& out, const IndexKey& key) {
  put_varint(out, static_cast<std::uint8_t>(key.kind()));
  switch (key.kind()) {
    case IndexKeyKind::Boolean: out.push_back(key.as_boolean() ? 1 : 0); return;
    case IndexKeyKind::Integer:
    case IndexKeyKind::Date:
    case IndexKeyKind::LocalTime: put_zigzag64(out, key.word_a()); return;
    case IndexKeyKind::Float:
      for (int i = 0; i < 8; ++i)
        out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(key.word_a()) >> (8 * i)));
      return;
    case IndexKeyKind::String:
    case IndexKeyKind::Bytes:
      put_varint(out, key.text().size());
      out.insert(out.end(), key.text().begin(), key.text().end());
      return;
    case IndexKeyKind::ZonedTime:
      put_zigzag64(out, key.word_a());
      put_zigzag32(out, static_cast<std::int32_t>(key.small()));
      return;
    case IndexKeyKind::LocalDateTime:
      put_zigzag64(out, key.word_a());
      put_varint(out, static_cast<std::uint32_t>(key.small()));
      return;
    case IndexKeyKind::ZonedDateTime:
      put_zigzag64(out, key.word_a());
      put_varint(out, static_cast<std::uint32_t>(key.small()));
      put_varint(out, key.text().size());
      out.insert(out.end(), key.text().begin(), key.text().end());
      return;
    case IndexKeyKind::Duration:
      put_zigzag64(out, key.word_a());
      put_zigzag64(out, key.word_b());
      put_zigzag64(out, key.word_c());
      put_zigzag32(out, static_cast<std::int32_t>(key.small()));
      return;
    case IndexKeyKind::Composite:
      put_varint(out, key.elements().size());
      for (const IndexKey& e : key.elements()) encode_compact_key(out, e);
      return;
  }
}

std::strong_ordering compare_int_double(std::int64_t i, double d) noexcept {
  // 2^63 as a double; every double at or above it exceeds every int64.
  constexpr double kTwo63 = 9223372036854775808.0;
  if (d >= kTwo63) return std::strong_ordering::less;
  if (d < -kTwo63) return std::strong_ordering::greater;
  const double t = std::trunc(d);
  const auto ti = static_cast<std::int64_t>(t);  // exact: |t| < 2^63
  if (i != ti) return i < ti ? std::strong_ordering::less : std::strong_ordering::greater;
  if (d > t) return std::strong_ordering::less;
  if (d < t) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

std::optional<IndexKey> numeric_twin(const IndexKey& key) {
  if (key.kind() == IndexKeyKind::Integer) {
    const double d = static_cast<double>(key.word_a());
    if (compare_int_double(key.word_a(), d) == std::strong_ordering::equal) return IndexKey::float_(d);
    return std::nullopt;
  }
  if (key.kind() == IndexKeyKind::Float) {
    const double d = key.as_float();
    if (std::isnan(d) || std::isinf(d) || std::trunc(d) != d) return std::nullopt;
    if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return IndexKey::integer(static_cast<std::int64_t>(d));
  }
  return std::nullopt;
}

std::vector<IndexKey> numeric_equal_keys(const IndexKey& key) {
  if (key.is_nan()) return {};
  if (key.kind() != IndexKeyKind::Composite) {
    std::vector<IndexKey> out{key};
    if (auto twin = numeric_twin(key)) out.push_back(std::move(*twin));
    return out;
  }
  // Cartesian product of each element's alternatives.
  std::vector<std::vector<IndexKey>> combos{{}};
  for (const IndexKey& e : key.elements()) {
    std::vector<IndexKey> alts = numeric_equal_keys(e);
    if (alts.empty()) return {};
    std::vector<std::vector<IndexKey>> next;
    next.reserve(combos.size() * alts.size());
    for (const auto& prefix : combos) {
      for (const IndexKey& a : alts) {
        next.push_back(prefix);
        next.back().push_back(a);
      }
    }
    combos = std::move(next);
  }
  std::vector<IndexKey> out;
  out.reserve(combos.size());
  for (auto& c : combos) out.push_back(IndexKey::composite(std::move(c)));
  return out;
}

using types::mix64;

// Hashes exactly the fields that cmp_keys compares, so equal keys hash equal.
std::uint64_t index_key_table_hash(const IndexKey& key) noexcept {
  std::uint64_t h = mix64(static_cast<std::uint64_t>(key.kind()) + 0x9e3779b97f4a7c15ULL);
  auto add = [&h](std::uint64_t v) noexcept { h = mix64(h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2))); };
  auto add_text = [&add](std::string_view t) noexcept { add(std::hash<std::string_view>{}(t)); };
  switch (key.kind()) {
    case IndexKeyKind::Boolean:
    case IndexKeyKind::Integer:
    case IndexKeyKind::Date:
    case IndexKeyKind::LocalTime: add(static_cast<std::uint64_t>(key.word_a())); break;
    case IndexKeyKind::Float: add(std::bit_cast<std::uint64_t>(canonical_key_float(key.as_float()))); break;
    case IndexKeyKind::String:
    case IndexKeyKind::Bytes: add_text(key.text()); break;
    case IndexKeyKind::ZonedTime:
      add(static_cast<std::uint64_t>(key.word_a()));
      add(static_cast<std::uint64_t>(static_cast<std::int64_t>(key.small())));
      break;
    case IndexKeyKind::LocalDateTime:
      add(static_cast<std::uint64_t>(key.word_a()));
      add(static_cast<std::uint32_t>(key.small()));
      break;
    case IndexKeyKind::ZonedDateTime:
      add(static_cast<std::uint64_t>(key.word_a()));
      add(static_cast<std::uint32_t>(key.small()));
      add_text(key.text());
      break;
    case IndexKeyKind::Duration:
      add(static_cast<std::uint64_t>(key.word_a()));
      add(static_cast<std::uint64_t>(key.word_b()));
      add(static_cast<std::uint64_t>(key.word_c()));
      add(static_cast<std::uint64_t>(static_cast<std::int64_t>(key.small())));
      break;
    case IndexKeyKind::Composite:
      for (const IndexKey& e : key.elements()) add(index_key_table_hash(e));
      add(key.elements().size());
      break;
  }
  return h;
}

}  // namespace qv::graph

#pragma once
// IndexKey: the totally ordered value under which equality and range indexes
// file node rows, with its hash stream, its CBOR form and its compact device
// encoding.
//
// Floats are canonicalised when a key is built (−0.0 becomes 0.0, every NaN the
// quiet NaN 0x7ff8000000000000): equal keys then have equal hash streams, so a
// posting delta, a lookup and a uniqueness check always meet in one bucket.

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "types/blake3_hash.h"
#include "types/cbor.h"
#include "types/error.h"
#include "types/float_bits.h"
#include "types/value.h"

namespace qv::graph {

namespace cbor = types::cbor;
using u128 = unsigned __int128;

// Variant order is the key order across variants and the hash stream's tag.
enum class IndexKeyKind : std::uint8_t {
  Boolean,
  Integer,
  Float,
  String,
  Bytes,
  Date,
  LocalTime,
  ZonedTime,
  LocalDateTime,
  ZonedDateTime,
  Duration,
  Composite,
};
inline constexpr std::size_t kIndexKeyKindCount = 12;
static_assert(static_cast<std::size_t>(IndexKeyKind::Composite) + 1 == kIndexKeyKindCount);
// The scalar key kinds follow the value kinds of their names in order (Null
// is not indexed; lists and maps are keyed as composites).
#define QV_INDEX_KEY_KIND_STEP(K)                                                                                 \
  static_assert(static_cast<std::uint8_t>(IndexKeyKind::K) + 1 == static_cast<std::uint8_t>(types::ValueKind::K), \
                "index key kind " #K " must sit one place after the value kind of its name");
QV_INDEX_KEY_KIND_STEP(Boolean)
QV_INDEX_KEY_KIND_STEP(Integer)
QV_INDEX_KEY_KIND_STEP(Float)
QV_INDEX_KEY_KIND_STEP(String)
QV_INDEX_KEY_KIND_STEP(Bytes)
QV_INDEX_KEY_KIND_STEP(Date)
QV_INDEX_KEY_KIND_STEP(LocalTime)
QV_INDEX_KEY_KIND_STEP(ZonedTime)
QV_INDEX_KEY_KIND_STEP(LocalDateTime)
QV_INDEX_KEY_KIND_STEP(ZonedDateTime)
QV_INDEX_KEY_KIND_STEP(Duration)
#undef QV_INDEX_KEY_KIND_STEP
std::string_view index_key_kind_name(IndexKeyKind kind) noexcept;

using types::kCanonicalNanBits;
// −0.0 → 0.0 and every NaN → the canonical quiet NaN.
double canonical_key_float(double v) noexcept;

class IndexKey {
 public:
  IndexKey() noexcept = default;  // Boolean false

  // Fails (QueryType) with "NULL is not indexed" and, for lists and maps, with
  // "document properties require an explicitly declared document-path index".
  static types::Result<IndexKey> try_from(const types::ScalarValue& value);

  static IndexKey boolean(bool b) noexcept;
  static IndexKey integer(std::int64_t v) noexcept { return word(IndexKeyKind::Integer, v); }
  static IndexKey float_(double v) noexcept;
  static IndexKey string(std::string_view s) { return text_key(IndexKeyKind::String, s); }
  static IndexKey bytes(std::span<const std::uint8_t> b) {
    return text_key(IndexKeyKind::Bytes, {reinterpret_cast<const char*>(b.data()), b.size()});
  }
  static IndexKey date(std::int64_t v) noexcept { return word(IndexKeyKind::Date, v); }
  static IndexKey local_time(std::int64_t v) noexcept { return word(IndexKeyKind::LocalTime, v); }
  static IndexKey zoned_time(std::int64_t nanos, std::int32_t offset_seconds) noexcept;
  static IndexKey local_date_time(std::int64_t seconds, std::uint32_t nanos) noexcept;
  static IndexKey zoned_date_time(std::int64_t seconds, std::uint32_t nanos, std::string_view zone);
  static IndexKey duration(std::int64_t months, std::int64_t days, std::int64_t seconds, std::int32_t nanos) noexcept;
  static IndexKey composite(std::vector<IndexKey> elements);

  IndexKeyKind kind() const noexcept { return kind_; }
  bool is_numeric() const noexcept { return kind_ == IndexKeyKind::Integer || kind_ == IndexKeyKind::Float; }
  bool is_nan() const noexcept;

  bool as_boolean() const noexcept { return a_ != 0; }
  // Integer, Date, LocalTime, and the first field of the multi-field variants.
  std::int64_t word_a() const noexcept { return a_; }
  std::int64_t word_b() const noexcept { return b_; }
  std::int64_t word_c() const noexcept { return c_; }
  std::int64_t small() const noexcept { return n_; }
  double as_float() const noexcept;
  // String text, Bytes bytes or the ZonedDateTime zone name.
  std::string_view text() const noexcept { return text_; }
  const std::vector<IndexKey>& elements() const noexcept { return elems_; }

  // Total order: by variant, then payload (floats numerically, NaN last).
  friend std::strong_ordering operator<=>(const IndexKey& a, const IndexKey& b) noexcept;
  friend bool operator==(const IndexKey& a, const IndexKey& b) noexcept;

  // CBOR: a map of one entry, the variant name → payload.
  types::Result<void> serialize(cbor::Encoder& enc) const;
  types::Result<void> encode(cbor::Encoder& enc) const { return serialize(enc); }
  static cbor::DecodeResult<IndexKey> deserialize(cbor::Decoder& d);
  static cbor::DecodeResult<IndexKey> decode(cbor::Decoder& d) { return deserialize(d); }

 private:
  static IndexKey word(IndexKeyKind k, std::int64_t v) noexcept {
    IndexKey key;
    key.kind_ = k;
    key.a_ = v;
    return key;
  }
  static IndexKey text_key(IndexKeyKind k, std::string_view s) {
    IndexKey key;
    key.kind_ = k;
    key.text_.assign(s);
    return key;
  }

  IndexKeyKind kind_ = IndexKeyKind::Boolean;
  std::int32_t n_ = 0;  // offset_seconds, nanos
  std::int64_t a_ = 0;  // bool, value, nanos, seconds, months; float bits
  std::int64_t b_ = 0;  // days
  std::int64_t c_ = 0;  // seconds of a duration
  std::string text_;
  std::vector<IndexKey> elems_;
};

// Feeds the key's hash stream: tag byte, then fixed-width little-endian
// fields, text and bytes raw, composite elements in turn.
void write_key(types::Blake3& hasher, const IndexKey& key) noexcept;
// BLAKE3 of the hash stream.
std::array<std::uint8_t, 32> index_key_hash(const IndexKey& key) noexcept;
// The first 16 digest bytes, little-endian: the posting-delta bucket.
u128 index_key_bucket(const IndexKey& key) noexcept;
u128 digest_bucket(const std::uint8_t* digest) noexcept;

// Planner byte estimate of one key (saturating).
std::uint64_t index_key_estimated_bytes(const IndexKey& key) noexcept;

// The compact device encoding (LEB128 varints, zigzag for signed fields).
void encode_compact_key(std::vector<std::uint8_t>& out, const IndexKey& key);

// The keys a value-equality lookup of `key` must visit so that Integer n and
// Float n.0 match each other (Cypher equality), also inside composites. Empty
// when the key can equal nothing (it holds NaN).
std::vector<IndexKey> numeric_equal_keys(const IndexKey& key);
// The key of the other numeric kind that equals this non-composite key
// (Integer n ↔ Float n.0), if there is one.
std::optional<IndexKey> numeric_twin(const IndexKey& key);

// A cheap hash consistent with ==, for in-memory tables only (never stored;
// the stored buckets use index_key_bucket).
std::uint64_t index_key_table_hash(const IndexKey& key) noexcept;

// Exact comparison of an integer with a non-NaN double.
std::strong_ordering compare_int_double(std::int64_t i, double d) noexcept;

}  // namespace qv::graph

#pragma once
// The column of one property key: the values of exactly one kind, one element
// per row in persistent pages, with NULL rows marked in a presence bitmap.
// Strings and zone names are ids into the table's dictionary; byte strings
// live in a ByteValues store; list and map documents in packed byte lists.

#include <cstdint>
#include <optional>
#include <variant>

#include "graph/columns/byte_values.h"
#include "graph/columns/dictionary.h"
#include "graph/columns/packed_lists.h"
#include "graph/columns/validity.h"
#include "graph/persistent/paged_vec.h"
#include "graph/persistent/pool_allocator.h"
#include "graph/persistent/run_vec.h"
#include "types/cbor.h"
#include "types/error.h"
#include "types/rc.h"
#include "types/value.h"
#include "types/variant_index.h"

namespace qv::graph {

// The variant number is the position; a value of kind k lives in variant k - 1.
enum class ColumnKind : std::uint8_t {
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
  List,
  Map,
};
inline constexpr std::size_t kColumnKindCount = 13;
static_assert(static_cast<std::size_t>(ColumnKind::Map) + 1 == kColumnKindCount);

// ValueKind has Null in front of the column kinds, which follow it in order.
inline constexpr std::uint8_t kColumnKindValueKindOffset = 1;
#define QV_COLUMN_KIND_STEP(K)                                                           \
  static_assert(static_cast<std::uint8_t>(ColumnKind::K) + kColumnKindValueKindOffset == \
                    static_cast<std::uint8_t>(types::ValueKind::K),                      \
                "column kind " #K " must sit one place after the value kind of its name");
QV_COLUMN_KIND_STEP(Boolean)
QV_COLUMN_KIND_STEP(Integer)
QV_COLUMN_KIND_STEP(Float)
QV_COLUMN_KIND_STEP(String)
QV_COLUMN_KIND_STEP(Bytes)
QV_COLUMN_KIND_STEP(Date)
QV_COLUMN_KIND_STEP(LocalTime)
QV_COLUMN_KIND_STEP(ZonedTime)
QV_COLUMN_KIND_STEP(LocalDateTime)
QV_COLUMN_KIND_STEP(ZonedDateTime)
QV_COLUMN_KIND_STEP(Duration)
QV_COLUMN_KIND_STEP(List)
QV_COLUMN_KIND_STEP(Map)
#undef QV_COLUMN_KIND_STEP
static_assert(kColumnKindCount + kColumnKindValueKindOffset == types::kValueKindCount);

// The kind's name as the serialised form spells it ("Boolean", "ZonedTime", ...).
std::string_view column_kind_name(ColumnKind kind) noexcept;
inline types::ValueKind value_kind_of(ColumnKind kind) noexcept {
  return static_cast<types::ValueKind>(static_cast<std::uint8_t>(kind) + kColumnKindValueKindOffset);
}

// The text a value keeps in the string dictionary: a String's text or a
// ZonedDateTime's zone name; none for other kinds.
std::optional<std::string_view> interned_text(const types::ScalarValue& value);

struct BooleanColumn {
  PagedVec<bool> values;
  Validity validity;
};
// Integer, Date and LocalTime share one layout.
template <ColumnKind K>
struct I64Column {
  PagedVec<std::int64_t> values;
  Validity validity;
};
struct FloatColumn {
  PagedVec<double> values;  // all 64 bits kept
  Validity validity;
};
struct StringColumn {
  PagedVec<std::uint32_t> values;  // dictionary ids
  Validity validity;
};
struct BytesColumn {
  ByteValues values;
  Validity validity;
};
struct ZonedTimeColumn {
  PagedVec<std::int64_t> nanos;
  PagedVec<std::int32_t> offsets;
  Validity validity;
};
struct LocalDateTimeColumn {
  PagedVec<std::int64_t> seconds;
  PagedVec<std::uint32_t> nanos;
  Validity validity;
};
// Held as runs while rows repeat: every entity a statement creates carries
// the statement's one creation stamp.
struct ZonedDateTimeColumn {
  RunVec<std::int64_t> seconds;
  RunVec<std::uint32_t> nanos;
  RunVec<std::uint32_t> timezones;  // dictionary ids
  Validity validity;
};
struct DurationColumn {
  PagedVec<std::int64_t> months;
  PagedVec<std::int64_t> days;
  PagedVec<std::int64_t> seconds;
  PagedVec<std::int32_t> nanos;
  Validity validity;
};
template <ColumnKind K>
struct DocumentColumn {
  PackedLists<std::uint8_t> values;  // canonical document bytes
  Validity validity;
};

using IntegerColumn = I64Column<ColumnKind::Integer>;
using DateColumn = I64Column<ColumnKind::Date>;
using LocalTimeColumn = I64Column<ColumnKind::LocalTime>;
using ListColumn = DocumentColumn<ColumnKind::List>;
using MapColumn = DocumentColumn<ColumnKind::Map>;

class TypedColumn final : public types::RefCounted, public PoolAllocated<TypedColumn> {
 public:
  using Storage =
      std::variant<BooleanColumn, IntegerColumn, FloatColumn, StringColumn, BytesColumn, DateColumn, LocalTimeColumn,
                   ZonedTimeColumn, LocalDateTimeColumn, ZonedDateTimeColumn, DurationColumn, ListColumn, MapColumn>;
  static_assert(std::variant_size_v<Storage> == kColumnKindCount);

  TypedColumn() = default;
  explicit TypedColumn(Storage storage) : storage_(std::move(storage)) {}
  TypedColumn(const TypedColumn&) = default;
  TypedColumn(TypedColumn&&) = default;
  TypedColumn& operator=(const TypedColumn&) = default;
  TypedColumn& operator=(TypedColumn&&) = default;

  // A column of the value kind's variant with `rows` NULL rows; no pages.
  static types::Result<TypedColumn> with_nulls(types::ValueKind kind, std::uint64_t rows);

  ColumnKind kind() const noexcept { return static_cast<ColumnKind>(storage_.index()); }
  bool matches(types::ValueKind kind) const noexcept { return kind == value_kind_of(this->kind()); }
  const Storage& storage() const noexcept { return storage_; }
  Storage& storage_mut() noexcept { return storage_; }
  const Validity& validity() const noexcept;
  Validity& validity_mut() noexcept;
  std::uint64_t rows() const noexcept { return validity().len(); }

  types::Result<void> push(const types::ScalarValue& value, Dictionary& dictionary);
  // `push` with the value's text (see `interned_text`) already interned
  // under `text_id`; other kinds ignore the id.
  types::Result<void> push_interned(const types::ScalarValue& value, std::uint32_t text_id);
  types::Result<void> push_null();
  types::Result<void> set(std::uint64_t row, const types::ScalarValue& value, Dictionary& dictionary);
  // The row's value, a Null value, or nothing when the column is broken there.
  std::optional<types::ScalarValue> get(std::uint64_t row, const Dictionary& dictionary) const;
  std::uint64_t estimated_bytes() const noexcept;

  // Mixed columns (a Bytes column of tagged payloads).
  static TypedColumn into_mixed(const TypedColumn& column, const Dictionary& dictionary, std::uint64_t byte_count);
  types::Result<void> mixed_push(const types::ScalarValue& value);
  types::Result<void> mixed_set(std::uint64_t row, const types::ScalarValue& value);

  // The snapshot form: a one-entry map from the kind's name to its record.
  types::Result<void> serialize(types::cbor::Encoder& enc) const;
  static types::cbor::DecodeResult<TypedColumn> deserialize(types::cbor::Decoder& dec);

  const BytesColumn* bytes() const noexcept { return std::get_if<BytesColumn>(&storage_); }

 private:
  Storage storage_;
};

// kind() reads the variant's index: each kind's column sits at its kind's place.
#define QV_COLUMN_STORAGE_STEP(K)                                                                                 \
  static_assert(types::variant_index<K##Column, TypedColumn::Storage> == static_cast<std::size_t>(ColumnKind::K), \
                "the column of kind " #K " must sit at the kind's place in TypedColumn::Storage");
QV_COLUMN_STORAGE_STEP(Boolean)
QV_COLUMN_STORAGE_STEP(Integer)
QV_COLUMN_STORAGE_STEP(Float)
QV_COLUMN_STORAGE_STEP(String)
QV_COLUMN_STORAGE_STEP(Bytes)
QV_COLUMN_STORAGE_STEP(Date)
QV_COLUMN_STORAGE_STEP(LocalTime)
QV_COLUMN_STORAGE_STEP(ZonedTime)
QV_COLUMN_STORAGE_STEP(LocalDateTime)
QV_COLUMN_STORAGE_STEP(ZonedDateTime)
QV_COLUMN_STORAGE_STEP(Duration)
QV_COLUMN_STORAGE_STEP(List)
QV_COLUMN_STORAGE_STEP(Map)
#undef QV_COLUMN_STORAGE_STEP

// The typed source of a mixed column made by conversion; never changed.
struct MixedTypedBase final : types::RefCounted {
  MixedTypedBase(TypedColumn c, Dictionary d) : column(std::move(c)), dictionary(std::move(d)) {}
  TypedColumn column;
  Dictionary dictionary;
};

// Overwrites one element copy-on-write, materialising a fill-served page.
template <typename T>
types::Result<void> replace_paged(PagedVec<T>& vec, std::uint64_t row, T value) {
  T* slot = vec.get_mut(row);
  if (slot == nullptr) {
    return types::fail(types::ErrorCode::CorruptStorage, "paged vector index is out of bounds");
  }
  *slot = value;
  return {};
}
template <typename T>
types::Result<void> replace_paged(RunVec<T>& vec, std::uint64_t row, T value) {
  if (auto done = vec.replace(row, value); !done)
    return std::unexpected(done.error().to_error(types::ErrorCode::CorruptStorage));
  return {};
}

}  // namespace qv::graph

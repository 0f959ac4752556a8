#include "graph/columns/typed_column.h"

#include <bit>

#include "graph/columns/mixed.h"
#include "types/saturating.h"

namespace qv::graph {

using types::ErrorCode;
using types::ScalarValue;
using types::ValueKind;

namespace {

std::unexpected<types::Error> column_kind_mismatch() {
  return types::fail(ErrorCode::QueryType, "property value does not match column type");
}
std::unexpected<types::Error> column_index_error() {
  return types::fail(ErrorCode::CorruptStorage, "paged vector index is out of bounds");
}

template <typename Vec, typename T>
types::Result<void> column_replace(Vec& vec, std::uint64_t row, T value) {
  return replace_paged(vec, row, value);
}

template <typename T>
PagedVec<T> zero_column(std::uint64_t n) {
  return PagedVec<T>::repeat(n, T{});
}
template <typename T>
RunVec<T> zero_runs(std::uint64_t n) {
  return RunVec<T>::repeat(n, T{});
}

template <typename Vec>
const auto* column_elem(const Vec& vec, std::uint64_t row) {
  return vec.get(row);
}

}  // namespace

std::string_view column_kind_name(ColumnKind kind) noexcept {
  static constexpr std::string_view kNames[kColumnKindCount] = {
      "Boolean",   "Integer",       "Float",         "String",   "Bytes", "Date", "LocalTime",
      "ZonedTime", "LocalDateTime", "ZonedDateTime", "Duration", "List",  "Map"};
  return kNames[static_cast<std::size_t>(kind)];
}

const Validity& TypedColumn::validity() const noexcept {
  return std::visit([](const auto& c) -> const Validity& { return c.validity; }, storage_);
}
Validity& TypedColumn::validity_mut() noexcept {
  return std::visit([](auto& c) -> Validity& { return c.validity; }, storage_);
}

types::Result<TypedColumn> TypedColumn::with_nulls(ValueKind kind, std::uint64_t rows) {
  Validity v = Validity::nulls(rows);
  switch (kind) {
    case ValueKind::Null:
      return types::fail(ErrorCode::QueryType, "a property column type cannot be inferred from NULL");
    case ValueKind::Boolean: return TypedColumn(BooleanColumn{zero_column<bool>(rows), v});
    case ValueKind::Integer: return TypedColumn(IntegerColumn{zero_column<std::int64_t>(rows), v});
    case ValueKind::Float: return TypedColumn(FloatColumn{zero_column<double>(rows), v});
    case ValueKind::String: return TypedColumn(StringColumn{zero_column<std::uint32_t>(rows), v});
    case ValueKind::Bytes: return TypedColumn(BytesColumn{ByteValues::empty_rows(rows), v});
    case ValueKind::Date: return TypedColumn(DateColumn{zero_column<std::int64_t>(rows), v});
    case ValueKind::LocalTime: return TypedColumn(LocalTimeColumn{zero_column<std::int64_t>(rows), v});
    case ValueKind::ZonedTime:
      return TypedColumn(ZonedTimeColumn{zero_column<std::int64_t>(rows), zero_column<std::int32_t>(rows), v});
    case ValueKind::LocalDateTime:
      return TypedColumn(LocalDateTimeColumn{zero_column<std::int64_t>(rows), zero_column<std::uint32_t>(rows), v});
    case ValueKind::ZonedDateTime:
      return TypedColumn(ZonedDateTimeColumn{zero_runs<std::int64_t>(rows), zero_runs<std::uint32_t>(rows),
                                             zero_runs<std::uint32_t>(rows), v});
    case ValueKind::Duration:
      return TypedColumn(DurationColumn{zero_column<std::int64_t>(rows), zero_column<std::int64_t>(rows),
                                        zero_column<std::int64_t>(rows), zero_column<std::int32_t>(rows), v});
    case ValueKind::List: return TypedColumn(ListColumn{PackedLists<std::uint8_t>::empty_rows(rows), v});
    case ValueKind::Map: return TypedColumn(MapColumn{PackedLists<std::uint8_t>::empty_rows(rows), v});
  }
  return types::fail(ErrorCode::QueryType, "a property column type cannot be inferred from NULL");
}

std::optional<std::string_view> interned_text(const ScalarValue& value) {
  if (value.kind() == ValueKind::String) return value.as_string().view();
  if (value.kind() == ValueKind::ZonedDateTime) return value.zone_name().view();
  return std::nullopt;
}

types::Result<void> TypedColumn::push(const ScalarValue& value, Dictionary& dictionary) {
  if (value.is_null()) return push_null();
  if (!matches(value.kind())) return column_kind_mismatch();
  // Interned first: a refused text leaves the column untouched.
  std::uint32_t text_id = 0;
  if (const auto text = interned_text(value)) text_id = QV_TRY(dictionary.intern(*text));
  return push_interned(value, text_id);
}

types::Result<void> TypedColumn::push_interned(const ScalarValue& value, std::uint32_t text_id) {
  if (value.is_null()) return push_null();
  if (!matches(value.kind())) return column_kind_mismatch();
  switch (kind()) {
    case ColumnKind::Boolean: std::get<BooleanColumn>(storage_).values.push(value.as_boolean()); break;
    case ColumnKind::Integer: std::get<IntegerColumn>(storage_).values.push(value.as_integer()); break;
    case ColumnKind::Float: std::get<FloatColumn>(storage_).values.push(value.as_float()); break;
    case ColumnKind::String: std::get<StringColumn>(storage_).values.push(text_id); break;
    case ColumnKind::Bytes: QV_CHECK(std::get<BytesColumn>(storage_).values.push(value.as_bytes().span())); break;
    case ColumnKind::Date: std::get<DateColumn>(storage_).values.push(value.as_date()); break;
    case ColumnKind::LocalTime: std::get<LocalTimeColumn>(storage_).values.push(value.as_local_time()); break;
    case ColumnKind::ZonedTime: {
      auto& c = std::get<ZonedTimeColumn>(storage_);
      const auto t = value.as_zoned_time();
      c.nanos.push(t.nanos);
      c.offsets.push(t.offset_seconds);
      break;
    }
    case ColumnKind::LocalDateTime: {
      auto& c = std::get<LocalDateTimeColumn>(storage_);
      const auto t = value.as_local_date_time();
      c.seconds.push(t.seconds);
      c.nanos.push(t.nanos);
      break;
    }
    case ColumnKind::ZonedDateTime: {
      auto& c = std::get<ZonedDateTimeColumn>(storage_);
      // One copy of the value: each takes and drops a reference to its zone
      // name (two atomic operations a copy, on every created entity's stamp).
      const types::ZonedDateTime t = value.as_zoned_date_time();
      c.seconds.push(t.seconds);
      c.nanos.push(t.nanos);
      c.timezones.push(text_id);
      break;
    }
    case ColumnKind::Duration: {
      auto& c = std::get<DurationColumn>(storage_);
      const auto d = value.as_duration();
      c.months.push(d.months);
      c.days.push(d.days);
      c.seconds.push(d.seconds);
      c.nanos.push(d.nanos);
      break;
    }
    case ColumnKind::List: QV_CHECK(std::get<ListColumn>(storage_).values.push(value.as_list().bytes().span())); break;
    case ColumnKind::Map: QV_CHECK(std::get<MapColumn>(storage_).values.push(value.as_map().bytes().span())); break;
  }
  return validity_mut().push(true);
}

types::Result<void> TypedColumn::push_null() {
  switch (kind()) {
    case ColumnKind::Boolean: std::get<BooleanColumn>(storage_).values.push(false); break;
    case ColumnKind::Integer: std::get<IntegerColumn>(storage_).values.push(0); break;
    case ColumnKind::Float: std::get<FloatColumn>(storage_).values.push(0.0); break;
    case ColumnKind::String: std::get<StringColumn>(storage_).values.push(0); break;
    case ColumnKind::Bytes: QV_CHECK(std::get<BytesColumn>(storage_).values.push({})); break;
    case ColumnKind::Date: std::get<DateColumn>(storage_).values.push(0); break;
    case ColumnKind::LocalTime: std::get<LocalTimeColumn>(storage_).values.push(0); break;
    case ColumnKind::ZonedTime: {
      auto& c = std::get<ZonedTimeColumn>(storage_);
      c.nanos.push(0);
      c.offsets.push(0);
      break;
    }
    case ColumnKind::LocalDateTime: {
      auto& c = std::get<LocalDateTimeColumn>(storage_);
      c.seconds.push(0);
      c.nanos.push(0);
      break;
    }
    case ColumnKind::ZonedDateTime: {
      auto& c = std::get<ZonedDateTimeColumn>(storage_);
      c.seconds.push(0);
      c.nanos.push(0);
      c.timezones.push(0);
      break;
    }
    case ColumnKind::Duration: {
      auto& c = std::get<DurationColumn>(storage_);
      c.months.push(0);
      c.days.push(0);
      c.seconds.push(0);
      c.nanos.push(0);
      break;
    }
    case ColumnKind::List: QV_CHECK(std::get<ListColumn>(storage_).values.push({})); break;
    case ColumnKind::Map: QV_CHECK(std::get<MapColumn>(storage_).values.push({})); break;
  }
  return validity_mut().push(false);
}

types::Result<void> TypedColumn::set(std::uint64_t row, const ScalarValue& value, Dictionary& dictionary) {
  if (row >= rows()) return types::fail(ErrorCode::InvalidData, "column row is out of bounds");
  if (value.is_null()) {
    switch (kind()) {
      case ColumnKind::Bytes: QV_CHECK(std::get<BytesColumn>(storage_).values.replace(row, {})); break;
      case ColumnKind::List: QV_CHECK(std::get<ListColumn>(storage_).values.replace(row, {})); break;
      case ColumnKind::Map: QV_CHECK(std::get<MapColumn>(storage_).values.replace(row, {})); break;
      default: break;
    }
    return validity_mut().set(row, false);
  }
  if (!matches(value.kind())) return column_kind_mismatch();
  switch (kind()) {
    case ColumnKind::Boolean: {
      bool* slot = std::get<BooleanColumn>(storage_).values.get_mut(row);
      if (slot == nullptr) return column_index_error();
      *slot = value.as_boolean();
      break;
    }
    case ColumnKind::Integer:
      QV_CHECK(column_replace(std::get<IntegerColumn>(storage_).values, row, value.as_integer()));
      break;
    case ColumnKind::Float:
      QV_CHECK(column_replace(std::get<FloatColumn>(storage_).values, row, value.as_float()));
      break;
    case ColumnKind::String: {
      const std::uint32_t id = QV_TRY(dictionary.intern(value.as_string().view()));
      QV_CHECK(column_replace(std::get<StringColumn>(storage_).values, row, id));
      break;
    }
    case ColumnKind::Bytes:
      QV_CHECK(std::get<BytesColumn>(storage_).values.replace(row, value.as_bytes().span()));
      break;
    case ColumnKind::Date: QV_CHECK(column_replace(std::get<DateColumn>(storage_).values, row, value.as_date())); break;
    case ColumnKind::LocalTime:
      QV_CHECK(column_replace(std::get<LocalTimeColumn>(storage_).values, row, value.as_local_time()));
      break;
    case ColumnKind::ZonedTime: {
      auto& c = std::get<ZonedTimeColumn>(storage_);
      const auto t = value.as_zoned_time();
      QV_CHECK(column_replace(c.nanos, row, t.nanos));
      QV_CHECK(column_replace(c.offsets, row, t.offset_seconds));
      break;
    }
    case ColumnKind::LocalDateTime: {
      auto& c = std::get<LocalDateTimeColumn>(storage_);
      const auto t = value.as_local_date_time();
      QV_CHECK(column_replace(c.seconds, row, t.seconds));
      QV_CHECK(column_replace(c.nanos, row, t.nanos));
      break;
    }
    case ColumnKind::ZonedDateTime: {
      auto& c = std::get<ZonedDateTimeColumn>(storage_);
      const std::uint32_t id = QV_TRY(dictionary.intern(value.zone_name().view()));
      const auto t = value.as_zoned_date_time();
      QV_CHECK(column_replace(c.seconds, row, t.seconds));
      QV_CHECK(column_replace(c.nanos, row, t.nanos));
      QV_CHECK(column_replace(c.timezones, row, id));
      break;
    }
    case ColumnKind::Duration: {
      auto& c = std::get<DurationColumn>(storage_);
      const auto d = value.as_duration();
      QV_CHECK(column_replace(c.months, row, d.months));
      QV_CHECK(column_replace(c.days, row, d.days));
      QV_CHECK(column_replace(c.seconds, row, d.seconds));
      QV_CHECK(column_replace(c.nanos, row, d.nanos));
      break;
    }
    case ColumnKind::List:
      QV_CHECK(std::get<ListColumn>(storage_).values.replace(row, value.as_list().bytes().span()));
      break;
    case ColumnKind::Map:
      QV_CHECK(std::get<MapColumn>(storage_).values.replace(row, value.as_map().bytes().span()));
      break;
  }
  return validity_mut().set(row, true);
}

std::optional<ScalarValue> TypedColumn::get(std::uint64_t row, const Dictionary& dictionary) const {
  const Validity& v = validity();
  if (!v.is_set(row)) return ScalarValue::null();
  switch (kind()) {
    case ColumnKind::Boolean: {
      const bool* b = column_elem(std::get<BooleanColumn>(storage_).values, row);
      if (b == nullptr) return std::nullopt;
      return ScalarValue::boolean(*b);
    }
    case ColumnKind::Integer: {
      const auto* x = column_elem(std::get<IntegerColumn>(storage_).values, row);
      if (x == nullptr) return std::nullopt;
      return ScalarValue::integer(*x);
    }
    case ColumnKind::Float: {
      const auto* x = column_elem(std::get<FloatColumn>(storage_).values, row);
      if (x == nullptr) return std::nullopt;
      return ScalarValue::float_(*x);
    }
    case ColumnKind::String: {
      const auto* id = column_elem(std::get<StringColumn>(storage_).values, row);
      if (id == nullptr) return std::nullopt;
      auto text = dictionary.resolve(*id);
      if (!text) return std::nullopt;
      return ScalarValue::string(*text);
    }
    case ColumnKind::Bytes: {
      auto bytes = std::get<BytesColumn>(storage_).values.get(row);
      if (!bytes) return std::nullopt;
      return ScalarValue::bytes(bytes->bytes());
    }
    case ColumnKind::Date: {
      const auto* x = column_elem(std::get<DateColumn>(storage_).values, row);
      if (x == nullptr) return std::nullopt;
      return ScalarValue::date(*x);
    }
    case ColumnKind::LocalTime: {
      const auto* x = column_elem(std::get<LocalTimeColumn>(storage_).values, row);
      if (x == nullptr) return std::nullopt;
      return ScalarValue::local_time(*x);
    }
    case ColumnKind::ZonedTime: {
      const auto& c = std::get<ZonedTimeColumn>(storage_);
      const auto* nanos = column_elem(c.nanos, row);
      const auto* offset = column_elem(c.offsets, row);
      if (nanos == nullptr || offset == nullptr) return std::nullopt;
      return ScalarValue::zoned_time({*nanos, *offset});
    }
    case ColumnKind::LocalDateTime: {
      const auto& c = std::get<LocalDateTimeColumn>(storage_);
      const auto* seconds = column_elem(c.seconds, row);
      const auto* nanos = column_elem(c.nanos, row);
      if (seconds == nullptr || nanos == nullptr) return std::nullopt;
      return ScalarValue::local_date_time({*seconds, *nanos});
    }
    case ColumnKind::ZonedDateTime: {
      const auto& c = std::get<ZonedDateTimeColumn>(storage_);
      const auto* seconds = column_elem(c.seconds, row);
      const auto* nanos = column_elem(c.nanos, row);
      const auto* zone = column_elem(c.timezones, row);
      if (seconds == nullptr || nanos == nullptr || zone == nullptr) return std::nullopt;
      auto name = dictionary.resolve(*zone);
      if (!name) return std::nullopt;
      return ScalarValue::zoned_date_time({*seconds, *nanos, types::SharedText::copy_of(*name)});
    }
    case ColumnKind::Duration: {
      const auto& c = std::get<DurationColumn>(storage_);
      const auto* months = column_elem(c.months, row);
      const auto* days = column_elem(c.days, row);
      const auto* seconds = column_elem(c.seconds, row);
      const auto* nanos = column_elem(c.nanos, row);
      if (months == nullptr || days == nullptr || seconds == nullptr || nanos == nullptr) return std::nullopt;
      return ScalarValue::duration({*months, *days, *seconds, *nanos});
    }
    case ColumnKind::List: {
      auto bytes = std::get<ListColumn>(storage_).values.get(row);
      if (!bytes) return std::nullopt;
      return ScalarValue::list(types::DocumentList::from_trusted(types::SharedBytes::copy_of(*bytes)));
    }
    case ColumnKind::Map: {
      auto bytes = std::get<MapColumn>(storage_).values.get(row);
      if (!bytes) return std::nullopt;
      return ScalarValue::map(types::DocumentMap::from_trusted(types::SharedBytes::copy_of(*bytes)));
    }
  }
  return std::nullopt;
}

std::uint64_t TypedColumn::estimated_bytes() const noexcept {
  const std::uint64_t rows = validity().len();
  const std::uint64_t bitmap = rows / 8 + (rows % 8 != 0 ? 1 : 0);
  std::uint64_t share = 0;
  switch (kind()) {
    case ColumnKind::Boolean: share = std::get<BooleanColumn>(storage_).values.len(); break;
    case ColumnKind::Integer: share = types::sat_mul(8, std::get<IntegerColumn>(storage_).values.len()); break;
    case ColumnKind::Float: share = types::sat_mul(8, std::get<FloatColumn>(storage_).values.len()); break;
    case ColumnKind::Date: share = types::sat_mul(8, std::get<DateColumn>(storage_).values.len()); break;
    case ColumnKind::LocalTime: share = types::sat_mul(8, std::get<LocalTimeColumn>(storage_).values.len()); break;
    case ColumnKind::String: share = types::sat_mul(4, std::get<StringColumn>(storage_).values.len()); break;
    case ColumnKind::ZonedTime: {
      const auto& c = std::get<ZonedTimeColumn>(storage_);
      share = types::sat_add(types::sat_mul(8, c.nanos.len()), types::sat_mul(4, c.offsets.len()));
      break;
    }
    case ColumnKind::LocalDateTime: {
      const auto& c = std::get<LocalDateTimeColumn>(storage_);
      share = types::sat_add(types::sat_mul(8, c.seconds.len()), types::sat_mul(4, c.nanos.len()));
      break;
    }
    case ColumnKind::ZonedDateTime: {
      const auto& c = std::get<ZonedDateTimeColumn>(storage_);
      share = types::sat_add(types::sat_add(types::sat_mul(8, c.seconds.len()), types::sat_mul(4, c.nanos.len())),
                             types::sat_mul(4, c.timezones.len()));
      break;
    }
    case ColumnKind::Duration: {
      const auto& c = std::get<DurationColumn>(storage_);
      share = types::sat_add(types::sat_add(types::sat_mul(8, c.months.len()), types::sat_mul(8, c.days.len())),
                             types::sat_add(types::sat_mul(8, c.seconds.len()), types::sat_mul(4, c.nanos.len())));
      break;
    }
    case ColumnKind::List: share = std::get<ListColumn>(storage_).values.packed_bytes(); break;
    case ColumnKind::Map: share = std::get<MapColumn>(storage_).values.packed_bytes(); break;
    case ColumnKind::Bytes: share = std::get<BytesColumn>(storage_).values.estimated_bytes(); break;
  }
  return types::sat_add(bitmap, share);
}

TypedColumn TypedColumn::into_mixed(const TypedColumn& column, const Dictionary& dictionary, std::uint64_t byte_count) {
  const std::uint64_t n = column.rows();
  auto base = types::Rc<MixedTypedBase>::make(column, dictionary);
  return TypedColumn(BytesColumn{ByteValues::with_typed_base(std::move(base), n, byte_count), column.validity()});
}

types::Result<void> TypedColumn::mixed_push(const ScalarValue& value) {
  auto payload = QV_TRY(mixed_payload(value));
  auto* c = std::get_if<BytesColumn>(&storage_);
  if (c == nullptr) {
    return types::fail(ErrorCode::CorruptStorage, "mixed property is not backed by a tagged byte column");
  }
  const std::uint64_t m = payload ? payload->size() : 0;
  const std::uint64_t count = c->values.byte_count();
  if (count > kMaxByteCount || m > kMaxByteCount - count) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "byte column exhausted");
  }
  if (payload) {
    QV_CHECK(c->values.push(*payload));
  } else {
    QV_CHECK(c->values.push({}));
  }
  return c->validity.push(payload.has_value());
}

types::Result<void> TypedColumn::mixed_set(std::uint64_t row, const ScalarValue& value) {
  auto payload = QV_TRY(mixed_payload(value));
  auto* c = std::get_if<BytesColumn>(&storage_);
  if (c == nullptr) {
    return types::fail(ErrorCode::CorruptStorage, "mixed property is not backed by a tagged byte column");
  }
  if (row >= c->validity.len() || row >= c->values.row_count()) {
    return types::fail(ErrorCode::InvalidData, "mixed property row is out of bounds");
  }
  if (payload) {
    QV_CHECK(c->values.replace(row, *payload));
  } else {
    QV_CHECK(c->values.replace(row, {}));
  }
  return c->validity.set(row, payload.has_value());
}

}  // namespace qv::graph

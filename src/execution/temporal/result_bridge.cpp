#include "execution/temporal/result_bridge.h"

#include <boost/container/small_vector.hpp>

#include "execution/temporal/internal.h"

namespace qv::execution {

using types::ScalarValue;
using types::ValueKind;

namespace {

// Constructor and function calls take at most three arguments; they convert
// without touching the heap beyond what their strings need.
using ArgBuffer = boost::container::small_vector<TemporalArg, 3>;

ArgBuffer args_of(std::span<const ResultValue> args) {
  ArgBuffer out;
  out.reserve(args.size());
  for (const auto& a : args) out.push_back(temporal_arg_of(a));
  return out;
}

std::span<const TemporalArg> span_of(const ArgBuffer& b) { return {b.data(), b.size()}; }

// The entries of a map argument: scalars convert, nested values stay opaque.
TemporalArgMap arg_map_of(const ResultValue::Map& map) {
  TemporalArgMap out;
  out.reserve(map.size());
  for (const auto& [key, v] : map) {
    const ScalarValue* s = v.as_scalar();
    // SortedMap already holds its keys in ascending byte order, as a map
    // argument must.
    out.emplace_back(key, s ? TemporalArg(temporal_scalar_of(*s)) : TemporalArg(NonScalarArg{}));
  }
  return out;
}

// A map argument holding only `key`, for the typed readers: they look at one
// field, so only that field is converted.
TemporalArgMap single_entry_of(const ResultValue::Map& map, std::string_view key) {
  TemporalArgMap out;
  if (const ResultValue* v = map.find(key)) {
    const ScalarValue* s = v->as_scalar();
    out.emplace_back(std::string(key), s ? TemporalArg(temporal_scalar_of(*s)) : TemporalArg(NonScalarArg{}));
  }
  return out;
}

Result<ResultValue> lift(Result<TemporalScalar> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return result_value_of(*r);
}

Result<ScalarValue> lift_scalar(Result<TemporalScalar> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return scalar_value_of(*r);
}

Result<std::optional<ResultValue>> lift_optional(Result<std::optional<TemporalScalar>> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  if (!*r) return std::optional<ResultValue>();
  return std::optional<ResultValue>(QV_TRY(result_value_of(**r)));
}

bool is_duration(const ResultValue& v) {
  const ScalarValue* s = v.as_scalar();
  return s && s->kind() == ValueKind::Duration;
}

}  // namespace

// ---- Conversion

TemporalScalar temporal_scalar_of(const ScalarValue& value) {
  switch (value.kind()) {
    case ValueKind::Null: return NullValue{};
    case ValueKind::Boolean: return BoolValue{value.as_boolean()};
    case ValueKind::Integer: return IntValue{value.as_integer()};
    case ValueKind::Float: return FloatValue{value.as_float()};
    case ValueKind::String: return StringValue{std::string(value.as_string().view())};
    case ValueKind::Bytes: return OpaqueValue{ScalarKind::Bytes};
    case ValueKind::Date: return DateValue{value.as_date()};
    case ValueKind::LocalTime: return LocalTimeValue{value.as_local_time()};
    case ValueKind::ZonedTime: {
      auto t = value.as_zoned_time();
      return ZonedTimeValue{t.nanos, t.offset_seconds};
    }
    case ValueKind::LocalDateTime: {
      auto t = value.as_local_date_time();
      return LocalDateTimeValue{t.seconds, t.nanos};
    }
    case ValueKind::ZonedDateTime: {
      auto t = value.as_zoned_date_time();
      return ZonedDateTimeValue{t.seconds, t.nanos, ZoneText(t.timezone.view())};
    }
    case ValueKind::Duration: {
      auto d = value.as_duration();
      return DurationValue{d.months, d.days, d.seconds, d.nanos};
    }
    case ValueKind::List: return OpaqueValue{ScalarKind::List};
    case ValueKind::Map: return OpaqueValue{ScalarKind::Map};
  }
  types::panic("scalar value has an unknown kind");
}

TemporalArg temporal_arg_of(const ResultValue& value) {
  if (const ScalarValue* s = value.as_scalar()) return TemporalArg(temporal_scalar_of(*s));
  if (const ResultValue::Map* m = value.as_map()) return TemporalArg(arg_map_of(*m));
  return TemporalArg(NonScalarArg{});
}

Result<ScalarValue> scalar_value_of(const TemporalScalar& value) {
  struct Visitor {
    Result<ScalarValue> operator()(const NullValue&) const { return ScalarValue::null(); }
    Result<ScalarValue> operator()(const BoolValue& v) const { return ScalarValue::boolean(v.value); }
    Result<ScalarValue> operator()(const IntValue& v) const { return ScalarValue::integer(v.value); }
    Result<ScalarValue> operator()(const FloatValue& v) const { return ScalarValue::float_(v.value); }
    Result<ScalarValue> operator()(const StringValue& v) const {
      return ScalarValue::string(std::string_view(v.value));
    }
    Result<ScalarValue> operator()(const OpaqueValue&) const {
      return temporal_internal::internal_error("temporal result has no stored form");
    }
    Result<ScalarValue> operator()(const DateValue& v) const { return ScalarValue::date(v.days); }
    Result<ScalarValue> operator()(const LocalTimeValue& v) const { return ScalarValue::local_time(v.nanos); }
    Result<ScalarValue> operator()(const ZonedTimeValue& v) const {
      return ScalarValue::zoned_time({v.nanos, v.offset_seconds});
    }
    Result<ScalarValue> operator()(const LocalDateTimeValue& v) const {
      return ScalarValue::local_date_time({v.seconds, v.nanos});
    }
    Result<ScalarValue> operator()(const ZonedDateTimeValue& v) const {
      return ScalarValue::zoned_date_time({v.seconds, v.nanos, types::SharedText::copy_of(v.timezone.view())});
    }
    Result<ScalarValue> operator()(const DurationValue& v) const {
      return ScalarValue::duration({v.months, v.days, v.seconds, v.nanos});
    }
  };
  return std::visit(Visitor{}, value);
}

Result<ResultValue> result_value_of(const TemporalScalar& value) { return ResultValue(QV_TRY(scalar_value_of(value))); }

// ---- Constructors, projection, sources and map readers

Result<ResultValue> temporal_constructor(std::string_view name, std::span<const ResultValue> args,
                                         std::int64_t statement_clock) {
  ArgBuffer converted = args_of(args);
  return lift(temporal_constructor(name, span_of(converted), statement_clock));
}

Result<ResultValue> evaluate_explicit_temporal_constructor(std::string_view name, const ResultValue& arg) {
  return lift(evaluate_explicit_temporal_constructor(name, temporal_arg_of(arg)));
}

Result<TemporalParts> temporal_projection_parts(const ResultValue& value) {
  return temporal_projection_parts(temporal_arg_of(value));
}

Result<std::int64_t> temporal_source_date(const ResultValue& value) {
  return temporal_source_date(temporal_arg_of(value));
}
Result<SourceClock> temporal_source_clock(const ResultValue& value) {
  return temporal_source_clock(temporal_arg_of(value));
}
Result<LocalDateTimeValue> temporal_source_datetime(const ResultValue& value, bool date_allowed) {
  return temporal_source_datetime(temporal_arg_of(value), date_allowed);
}
Result<std::string> temporal_source_timezone(const ResultValue& value) {
  return temporal_source_timezone(temporal_arg_of(value));
}

Result<std::optional<std::int64_t>> temporal_map_i64(const ResultValue::Map& map, std::string_view key) {
  return temporal_map_i64(single_entry_of(map, key), key);
}
Result<std::optional<std::int32_t>> temporal_map_i32(const ResultValue::Map& map, std::string_view key) {
  return temporal_map_i32(single_entry_of(map, key), key);
}
Result<std::optional<std::uint32_t>> temporal_map_u32(const ResultValue::Map& map, std::string_view key) {
  return temporal_map_u32(single_entry_of(map, key), key);
}
Result<std::optional<std::string>> temporal_map_string(const ResultValue::Map& map, std::string_view key) {
  return temporal_map_string(single_entry_of(map, key), key);
}

Result<ResultValue> temporal_map_constructor(std::string_view name, const ResultValue::Map& map) {
  return lift(temporal_map_constructor(name, arg_map_of(map)));
}

// ---- Accessors

Result<ResultValue> temporal_property(const ScalarValue& value, std::string_view name) {
  return lift(temporal_property(temporal_scalar_of(value), name));
}

Result<ScalarValue> executor::evaluate_temporal_accessor(const ScalarValue& value, ResidentTemporalAccessor a) {
  return lift_scalar(executor::evaluate_temporal_accessor(temporal_scalar_of(value), a));
}

// ---- Shared definitions

Result<ScalarValue> evaluate_temporal_accessor(const ScalarValue& value, ResidentTemporalAccessor a) {
  return lift_scalar(evaluate_temporal_accessor(temporal_scalar_of(value), a));
}

Result<std::optional<std::string>> format_temporal_scalar(const ScalarValue& value) {
  return format_temporal_scalar(temporal_scalar_of(value));
}

Result<std::optional<bool>> compare_temporal_scalars(const ScalarValue& left, const ScalarValue& right, CompareOp op) {
  return compare_temporal_scalars(temporal_scalar_of(left), temporal_scalar_of(right), op);
}

Result<ScalarValue> apply_duration_to_temporal_scalar(const ScalarValue& value, std::int64_t months, std::int64_t days,
                                                      std::int64_t seconds, std::int32_t nanos) {
  return lift_scalar(apply_duration_to_temporal_scalar(temporal_scalar_of(value), months, days, seconds, nanos));
}

// ---- Durations

Result<ResultValue> duration_constructor(const ResultValue& value) {
  return lift(duration_constructor(temporal_arg_of(value)));
}

Result<std::variant<std::int64_t, double>> duration_map_number(const ResultValue::Map& map, std::string_view key) {
  return duration_map_number(single_entry_of(map, key), key);
}

Result<ResultValue> evaluate_explicit_duration_constructor(std::span<const ResultValue> args) {
  ArgBuffer converted = args_of(args);
  return lift(evaluate_explicit_duration_constructor(span_of(converted)));
}

Result<std::optional<ResultValue>> evaluate_duration_addition(const ResultValue& l, const ResultValue& r) {
  if (!is_duration(l) && !is_duration(r)) return std::optional<ResultValue>();
  if (!l.as_scalar() || !r.as_scalar()) return std::optional<ResultValue>();
  return lift_optional(
      evaluate_duration_addition(temporal_scalar_of(*l.as_scalar()), temporal_scalar_of(*r.as_scalar())));
}

Result<std::optional<ResultValue>> evaluate_duration_subtraction(const ResultValue& l, const ResultValue& r) {
  if (!is_duration(r)) return std::optional<ResultValue>();
  if (!l.as_scalar()) return std::optional<ResultValue>();
  return lift_optional(
      evaluate_duration_subtraction(temporal_scalar_of(*l.as_scalar()), temporal_scalar_of(*r.as_scalar())));
}

Result<std::optional<ResultValue>> evaluate_duration_multiplication(const ResultValue& l, const ResultValue& r) {
  if (!is_duration(l) && !is_duration(r)) return std::optional<ResultValue>();
  if (!l.as_scalar() || !r.as_scalar()) return std::optional<ResultValue>();
  return lift_optional(
      evaluate_duration_multiplication(temporal_scalar_of(*l.as_scalar()), temporal_scalar_of(*r.as_scalar())));
}

Result<std::optional<ResultValue>> evaluate_duration_division(const ResultValue& l, const ResultValue& r) {
  if (!is_duration(l) || !r.as_scalar()) return std::optional<ResultValue>();
  return lift_optional(
      evaluate_duration_division(temporal_scalar_of(*l.as_scalar()), temporal_scalar_of(*r.as_scalar())));
}

Result<DurationValue> scale_duration(const DurationValue& d, const ScalarValue& number) {
  return scale_duration(d, temporal_scalar_of(number));
}

Result<DurationValue> divide_duration(const DurationValue& d, const ScalarValue& number) {
  return divide_duration(d, temporal_scalar_of(number));
}

Result<ScalarValue> apply_duration_to_temporal(const ScalarValue& value, const DurationValue& d, int sign) {
  return lift_scalar(apply_duration_to_temporal(temporal_scalar_of(value), d, sign));
}

// ---- duration.between and its kin, truncation

Result<ResultValue> temporal_duration_function(std::string_view name, std::span<const ResultValue> args) {
  ArgBuffer converted = args_of(args);
  return lift(temporal_duration_function(name, span_of(converted)));
}

Result<IntervalTemporal> interval_temporal_of(const ResultValue& value) {
  return IntervalTemporal::from_value(temporal_arg_of(value));
}

Result<ResultValue> temporal_truncate(std::string_view name, std::span<const ResultValue> args) {
  ArgBuffer converted = args_of(args);
  return lift(temporal_truncate(name, span_of(converted)));
}

Result<LocalDateTimeValue> truncate_local_datetime(const LocalDateTimeValue& value, TruncationUnit unit,
                                                   const ResultValue::Map* overrides) {
  if (!overrides) return truncate_local_datetime(value, unit, static_cast<const TemporalArgMap*>(nullptr));
  TemporalArgMap converted = arg_map_of(*overrides);
  return truncate_local_datetime(value, unit, &converted);
}

Result<std::int64_t> apply_truncated_date_fields(std::int64_t epoch_day, const ResultValue::Map* overrides) {
  if (!overrides) return apply_truncated_date_fields(epoch_day, static_cast<const TemporalArgMap*>(nullptr));
  TemporalArgMap converted = arg_map_of(*overrides);
  return apply_truncated_date_fields(epoch_day, &converted);
}

Result<std::int64_t> apply_truncated_clock_fields(std::int64_t nanos_of_day, TruncationUnit unit,
                                                  const ResultValue::Map* overrides) {
  if (!overrides) return apply_truncated_clock_fields(nanos_of_day, unit, static_cast<const TemporalArgMap*>(nullptr));
  TemporalArgMap converted = arg_map_of(*overrides);
  return apply_truncated_clock_fields(nanos_of_day, unit, &converted);
}

}  // namespace qv::execution

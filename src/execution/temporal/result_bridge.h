#pragma once
// The temporal functions at the level of query values. The temporal module
// computes on its own compact shapes (TemporalScalar, TemporalArg); callers
// hold ScalarValues and ResultValues. This header is the one conversion
// between the two and the entry points that callers use: each converts its
// operands, runs the temporal function and converts the result back.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "execution/result/value.h"
#include "execution/temporal/accessors.h"
#include "execution/temporal/between.h"
#include "execution/temporal/constructors.h"
#include "execution/temporal/duration.h"
#include "execution/temporal/shared.h"
#include "execution/temporal/truncate.h"
#include "execution/temporal/values.h"
#include "types/error.h"
#include "types/value.h"

namespace qv::execution {

// ---- Conversion

// A stored value as the temporal functions see it. Bytes and list and map
// documents keep only their kind: no temporal function reads their payload.
TemporalScalar temporal_scalar_of(const types::ScalarValue& value);
// A result value as an argument: scalars convert, a Map becomes a map argument
// whose entries are its scalars (a nested list or map is only ever a wrong
// field type, so it stays opaque), anything else is a non-scalar argument.
TemporalArg temporal_arg_of(const ResultValue& value);
// A temporal result as a stored value. Every temporal function returns null,
// booleans, numbers, strings or temporal values; an opaque value has no
// stored form and is reported as an internal error.
types::Result<types::ScalarValue> scalar_value_of(const TemporalScalar& value);
types::Result<ResultValue> result_value_of(const TemporalScalar& value);

// ---- Constructors, projection, sources and map readers

types::Result<ResultValue> temporal_constructor(std::string_view name, std::span<const ResultValue> args,
                                                std::int64_t statement_clock);
types::Result<ResultValue> evaluate_explicit_temporal_constructor(std::string_view name, const ResultValue& arg);
types::Result<TemporalParts> temporal_projection_parts(const ResultValue& value);

types::Result<std::int64_t> temporal_source_date(const ResultValue& value);
types::Result<SourceClock> temporal_source_clock(const ResultValue& value);
types::Result<LocalDateTimeValue> temporal_source_datetime(const ResultValue& value, bool date_allowed);
types::Result<std::string> temporal_source_timezone(const ResultValue& value);

types::Result<std::optional<std::int64_t>> temporal_map_i64(const ResultValue::Map& map, std::string_view key);
types::Result<std::optional<std::int32_t>> temporal_map_i32(const ResultValue::Map& map, std::string_view key);
types::Result<std::optional<std::uint32_t>> temporal_map_u32(const ResultValue::Map& map, std::string_view key);
types::Result<std::optional<std::string>> temporal_map_string(const ResultValue::Map& map, std::string_view key);

types::Result<ResultValue> temporal_map_constructor(std::string_view name, const ResultValue::Map& map);

// ---- Accessors

// `d.year`, `t.offsetMinutes`: the name as written; the result is a scalar.
types::Result<ResultValue> temporal_property(const types::ScalarValue& value, std::string_view name);
namespace executor {
types::Result<types::ScalarValue> evaluate_temporal_accessor(const types::ScalarValue& value,
                                                             ResidentTemporalAccessor a);
}  // namespace executor

// ---- The definitions shared with the resident backends

types::Result<types::ScalarValue> evaluate_temporal_accessor(const types::ScalarValue& value,
                                                             ResidentTemporalAccessor a);
types::Result<std::optional<std::string>> format_temporal_scalar(const types::ScalarValue& value);
types::Result<std::optional<bool>> compare_temporal_scalars(const types::ScalarValue& left,
                                                            const types::ScalarValue& right, CompareOp op);
types::Result<types::ScalarValue> apply_duration_to_temporal_scalar(const types::ScalarValue& value,
                                                                    std::int64_t months, std::int64_t days,
                                                                    std::int64_t seconds, std::int32_t nanos);

// ---- Durations

types::Result<ResultValue> duration_constructor(const ResultValue& value);
types::Result<std::variant<std::int64_t, double>> duration_map_number(const ResultValue::Map& map,
                                                                      std::string_view key);
types::Result<ResultValue> evaluate_explicit_duration_constructor(std::span<const ResultValue> args);

// Operator entry points: none means "not a duration combination". Every
// applicable combination has a duration operand, so other operands (string
// concatenation, numbers, lists) are turned away without being converted.
types::Result<std::optional<ResultValue>> evaluate_duration_addition(const ResultValue& l, const ResultValue& r);
types::Result<std::optional<ResultValue>> evaluate_duration_subtraction(const ResultValue& l, const ResultValue& r);
types::Result<std::optional<ResultValue>> evaluate_duration_multiplication(const ResultValue& l, const ResultValue& r);
types::Result<std::optional<ResultValue>> evaluate_duration_division(const ResultValue& l, const ResultValue& r);

types::Result<DurationValue> scale_duration(const DurationValue& d, const types::ScalarValue& number);
types::Result<DurationValue> divide_duration(const DurationValue& d, const types::ScalarValue& number);
types::Result<types::ScalarValue> apply_duration_to_temporal(const types::ScalarValue& value, const DurationValue& d,
                                                             int sign);

// ---- duration.between and its kin, truncation

// `name` lower-cased: duration.between, duration.inmonths, duration.indays, duration.inseconds.
types::Result<ResultValue> temporal_duration_function(std::string_view name, std::span<const ResultValue> args);
types::Result<IntervalTemporal> interval_temporal_of(const ResultValue& value);

types::Result<ResultValue> temporal_truncate(std::string_view name, std::span<const ResultValue> args);
types::Result<LocalDateTimeValue> truncate_local_datetime(const LocalDateTimeValue& value, TruncationUnit unit,
                                                          const ResultValue::Map* overrides);
types::Result<std::int64_t> apply_truncated_date_fields(std::int64_t epoch_day, const ResultValue::Map* overrides);
types::Result<std::int64_t> apply_truncated_clock_fields(std::int64_t nanos_of_day, TruncationUnit unit,
                                                         const ResultValue::Map* overrides);

}  // namespace qv::execution

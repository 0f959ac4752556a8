#pragma once
// Durations: the two normalising builders every duration ends in, the
// ISO-8601 duration reader, the duration() constructor, and the arithmetic of
// the +, -, * and / operators on durations and temporal values.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <variant>

#include "execution/temporal/calendar.h"
#include "execution/temporal/shared.h"
#include "execution/temporal/values.h"

namespace qv::execution {

// Exact amounts; nanoseconds carry into seconds, nothing folds upwards.
Result<DurationValue> normalized_duration_value(i128 months, i128 days, i128 seconds, i128 nanos);
// Possibly fractional amounts; fractions carry downwards (a month is 2,629,746 s).
Result<DurationValue> approximate_duration_value(double months, double days, double seconds, double nanos);
Result<DurationValue> parse_duration(std::string_view text);
// Null for a null argument; a duration from a string or a map of components.
Result<TemporalScalar> duration_constructor(const TemporalArg& value);
// One component of a constructor map: absent gives the integer 0; otherwise an
// integer or a finite float, else the field's type or finiteness error.
Result<std::variant<std::int64_t, double>> duration_map_number(const TemporalArgMap& map, std::string_view key);
Result<TemporalScalar> evaluate_explicit_duration_constructor(std::span<const TemporalArg> args);

// The arity message the evaluator uses: "<name> requires <expected> arguments but received <n>".
Error arity_error(std::string_view name, std::string_view expected, std::size_t received);

Result<DurationValue> add_durations(const DurationValue& a, const DurationValue& b);
Result<DurationValue> subtract_durations(const DurationValue& a, const DurationValue& b);
// Multiplies by an integer (exactly) or a float; other scalars are a type error.
Result<DurationValue> scale_duration(const DurationValue& d, const TemporalScalar& number);
Result<DurationValue> divide_duration(const DurationValue& d, const TemporalScalar& number);

// Operator entry points: none means "not a duration combination", so the
// evaluator's other rules for the operator apply.
Result<std::optional<TemporalScalar>> evaluate_duration_addition(const TemporalScalar& l, const TemporalScalar& r);
Result<std::optional<TemporalScalar>> evaluate_duration_subtraction(const TemporalScalar& l, const TemporalScalar& r);
Result<std::optional<TemporalScalar>> evaluate_duration_multiplication(const TemporalScalar& l,
                                                                       const TemporalScalar& r);
Result<std::optional<TemporalScalar>> evaluate_duration_division(const TemporalScalar& l, const TemporalScalar& r);

// Moves a temporal value forwards (sign +1) or backwards (-1): months, then
// days, then elapsed clock time.
Result<TemporalScalar> apply_duration_to_temporal(const TemporalScalar& value, const DurationValue& d, int sign);
Result<CalendarDateTime> checked_add_calendar_to_local_datetime(const CalendarDateTime& value, std::int64_t months,
                                                                std::int64_t days, int sign);

}  // namespace qv::execution

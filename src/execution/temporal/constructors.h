#pragma once
// The temporal constructors date, time, localtime, datetime and localdatetime:
// from the statement clock, from ISO text, from a map of fields and by
// projecting another temporal value; plus the pieces that map construction
// and truncation share with them.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "execution/temporal/values.h"
#include "types/error.h"

namespace qv::execution {

using types::Result;

// The decomposition of one temporal value.
struct TemporalParts {
  std::optional<std::int64_t> clock;                              // local time of day, nanoseconds
  std::optional<std::pair<std::int64_t, std::uint32_t>> instant;  // UTC seconds and nanoseconds
  std::optional<ZoneText> zone;      // offset text of a zoned time, zone text of a zoned date-time
  std::optional<std::int64_t> date;  // local date as an epoch day
};

// `name` is one of the five constructor names; `statement_clock` is the
// statement's resolved time in nanoseconds since 1970-01-01T00:00:00Z.
Result<TemporalScalar> temporal_constructor(std::string_view name, std::span<const TemporalArg> args,
                                            std::int64_t statement_clock);
// Constant folding for resident programs: null gives null.
Result<TemporalScalar> evaluate_explicit_temporal_constructor(std::string_view name, const TemporalArg& arg);

Result<TemporalParts> temporal_projection_parts(const TemporalArg& value);

// Inputs of truncation.
Result<std::int64_t> temporal_source_date(const TemporalArg& value);
struct SourceClock {
  std::int64_t clock;
  std::optional<std::int32_t> offset;
};
Result<SourceClock> temporal_source_clock(const TemporalArg& value);
Result<LocalDateTimeValue> temporal_source_datetime(const TemporalArg& value, bool date_allowed);
Result<std::string> temporal_source_timezone(const TemporalArg& value);

// Typed field readers over a map argument; none when the key is absent.
const TemporalArg* temporal_map_find(const TemporalArgMap& map, std::string_view key);
Result<std::optional<std::int64_t>> temporal_map_i64(const TemporalArgMap& map, std::string_view key);
Result<std::optional<std::int32_t>> temporal_map_i32(const TemporalArgMap& map, std::string_view key);
Result<std::optional<std::uint32_t>> temporal_map_u32(const TemporalArgMap& map, std::string_view key);
Result<std::optional<std::string>> temporal_map_string(const TemporalArgMap& map, std::string_view key);

DateValue date_scalar(std::int64_t epoch_day);
LocalDateTimeValue local_datetime_scalar(std::int64_t epoch_day, std::int64_t second_of_day, std::uint32_t nanos);
// Epoch day, second of the day and nanoseconds of a valid stored local date-time.
struct LocalDateTimeParts {
  std::int64_t day;
  std::int64_t second_of_day;
  std::uint32_t nanos;
};
Result<LocalDateTimeParts> local_datetime_from_stored(std::int64_t seconds, std::uint32_t nanos);

// Zone text for the UTC offset a resident program returns ("UTC" for 0).
Result<std::string> resident_fixed_offset_timezone(std::int64_t offset_seconds);

// Map construction (the map path of temporal_constructor).
Result<TemporalScalar> temporal_map_constructor(std::string_view name, const TemporalArgMap& map);
Result<std::int64_t> temporal_constructor_date(const TemporalArgMap& map,
                                               const std::optional<TemporalParts>& date_source);
Result<std::int64_t> temporal_constructor_clock(const TemporalArgMap& map,
                                                const std::optional<TemporalParts>& time_source);
Result<ZonedTimeValue> temporal_constructor_time(const TemporalArgMap& map,
                                                 const std::optional<TemporalParts>& time_source);
Result<ZonedDateTimeValue> temporal_constructor_datetime(const TemporalArgMap& map,
                                                         const std::optional<TemporalParts>& date_source,
                                                         const std::optional<TemporalParts>& time_source,
                                                         const std::optional<TemporalParts>& datetime_source);

}  // namespace qv::execution

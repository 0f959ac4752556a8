#pragma once
// The temporal definitions that the resident compiler, the CPU reference
// programs and the device share bit for bit: numbered accessors, text forms,
// comparison and moving a value by a duration. They work on the zone-aware
// calendar range (years -262,143 to 262,142).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "execution/temporal/values.h"
#include "types/error.h"

namespace qv::execution {

using types::Result;

// One-byte accessor ids carried in resident programs; 0 means none.
enum class ResidentTemporalAccessor : std::uint8_t {
  None = 0,
  Year,
  Quarter,
  Month,
  Week,
  WeekYear,
  Day,
  OrdinalDay,
  Weekday,
  DayOfQuarter,
  Hour,
  Minute,
  Second,
  Millisecond,
  Microsecond,
  Nanosecond,
  Timezone,
  Offset,
  OffsetMinutes,
  OffsetSeconds,
  EpochSeconds,
  EpochMillis,
  Years,
  Quarters,
  Months,
  Weeks,
  Days,
  Hours,
  Minutes,
  Seconds,
  Milliseconds,
  Microseconds,
  Nanoseconds,
  QuartersOfYear,
  MonthsOfQuarter,
  MonthsOfYear,
  DaysOfWeek,
  MinutesOfHour,
  SecondsOfMinute,
  MillisecondsOfSecond,
  MicrosecondsOfSecond,
  NanosecondsOfSecond,
};
inline constexpr std::uint8_t kMaxTemporalAccessor = 41;

// Canonical lower-case name ("weekday" for id 8); empty for None.
std::string_view accessor_name(ResidentTemporalAccessor a) noexcept;
// Name compared after ASCII lower-casing; "dayofweek" is id 8.
std::optional<ResidentTemporalAccessor> accessor_from_property_name(std::string_view name);
// Kind codes of the row-program compiler: 5 date, 6 local time, 7 zoned time,
// 8 local date-time, 9 zoned date-time.
bool accessor_supports(ResidentTemporalAccessor a, std::uint8_t kind_code) noexcept;

enum class CompareOp : std::uint8_t { Eq, NotEq, Less, LessOrEqual, Greater, GreaterOrEqual };

Result<TemporalScalar> evaluate_temporal_accessor(const TemporalScalar& value, ResidentTemporalAccessor a);
// Text of a temporal or duration value; none for null.
Result<std::optional<std::string>> format_temporal_scalar(const TemporalScalar& value);
// True, false, or none (a null result).
Result<std::optional<bool>> compare_temporal_scalars(const TemporalScalar& left, const TemporalScalar& right,
                                                     CompareOp op);

// ISO-8601 text of a duration (never fails).
std::string format_duration(const DurationValue& d);

struct ZonedLocal {
  LocalDateTimeValue local;
  std::int32_t offset_seconds;
};
// Wall clock of a UTC instant under a zone text (an IANA name, else a fixed offset).
Result<ZonedLocal> zoned_local(std::int64_t utc_seconds, std::uint32_t nanos, std::string_view zone);
// Offset text with the range check ("time offset is invalid").
Result<std::string> checked_offset_text(std::int64_t offset_seconds);

// A local date-time split for calendar moves.
struct CalendarDateTime {
  std::int64_t day;            // epoch day
  std::int64_t second_of_day;  // 0..86,399
  std::uint32_t nanos;         // may hold a leap second (>= 1e9 at second 59)
};
Result<CalendarDateTime> add_calendar(const CalendarDateTime& value, std::int64_t months, std::int64_t days);
Result<TemporalScalar> apply_duration_to_temporal_scalar(const TemporalScalar& value, std::int64_t months,
                                                         std::int64_t days, std::int64_t seconds, std::int32_t nanos);

}  // namespace qv::execution

#pragma once
// The one grammar of temporal constructor texts, shared by the host
// interpreter, the CPU resident programs and (through the device's decline
// check) the device: strict ISO 8601 over ASCII bytes, no trimming, no
// rounding. A refused text is no value here; the host then names the reason
// with its own error text.

#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "execution/temporal/values.h"

namespace qv::execution {

// Days since `base` (the stored dates' origin is 1970-01-01).
std::optional<std::int64_t> parse_resident_iso_date(std::string_view text, DateValue base = DateValue{0});
// Nanoseconds since local midnight.
std::optional<std::int64_t> parse_resident_iso_local_time(std::string_view text);

struct ResidentIsoOffsetTime {
  std::int64_t nanos_of_day = 0;
  std::int32_t offset_seconds = 0;
  bool zulu = false;  // written as "Z" or "z"
};
std::optional<ResidentIsoOffsetTime> parse_resident_iso_offset_time(std::string_view text);
// A time of day with an offset, or without one at offset 0: the text of `time`.
std::optional<ResidentIsoOffsetTime> parse_resident_iso_time(std::string_view text);

std::optional<LocalDateTimeValue> parse_resident_iso_local_datetime(std::string_view text,
                                                                    DateValue base = DateValue{0});

struct ResidentIsoFixedDateTime {
  std::int64_t seconds = 0;  // UTC
  std::uint32_t nanos = 0;
  std::int32_t offset_seconds = 0;
  bool zulu = false;
};
// A named zone's result carries the zone's database name in its zone text.
using ResidentIsoDateTime = std::variant<ResidentIsoFixedDateTime, ZonedDateTimeValue>;
std::optional<ResidentIsoDateTime> parse_resident_iso_datetime(std::string_view text, DateValue base = DateValue{0});

// Duration texts. A number of a component: an optional sign, whole digits
// that fit 128 bits, and an optional fraction of one to nine digits (the
// sign applies to both parts).
struct ResidentDurationDecimal {
  __int128 whole = 0;
  __int128 fraction = 0;
  unsigned digits = 0;  // of the fraction
};
std::optional<ResidentDurationDecimal> parse_resident_duration_decimal(std::string_view text);
// The same number without a fraction.
std::optional<__int128> parse_resident_duration_whole(std::string_view text);
// The exact sums a duration text is read into.
struct ResidentDurationSums {
  __int128 months = 0, days = 0, seconds = 0, nanos = 0;
};
// Adds fraction / 10^digits of a unit `unit_seconds` long: whole days of it
// into days when the unit is a day or longer, the rest into seconds and
// nanoseconds (normalised into 0 to 999,999,999). False on an overflow.
bool resident_duration_add_fraction(ResidentDurationSums& sums, std::int64_t unit_seconds, __int128 fraction,
                                    unsigned digits);
// "P1Y2M3W4DT5H6M7.5S" (a sign before the P or before any number) or
// "P0001-02-03T04:05:06.5".
std::optional<DurationValue> parse_resident_iso_duration(std::string_view text);

// A zone argument as a fixed offset in seconds: "utc" and "z" in any letter
// case, or whatever makes "00" followed by it a time with an offset.
std::optional<std::int32_t> resident_temporal_fixed_timezone_offset(std::string_view text);

}  // namespace qv::execution

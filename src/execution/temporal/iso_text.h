#pragma once
// ISO-8601 temporal text, UTC offsets and zone texts: reading what the
// constructors accept, and relating a zone text to instants and wall clocks.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "execution/temporal/calendar.h"
#include "execution/temporal/values.h"

namespace qv::execution {

// Reads a whole text as a fixed UTC offset: a sign ("+", "-" or U+2212), two
// hour digits, separators (":" or blanks), two minute digits and, optionally,
// separators and two second digits. Nothing may follow. No range check.
std::optional<std::int64_t> scan_offset(std::string_view text);
// The canonical text of an offset: +05:30, -01:01:01 (seconds only when not zero).
// The offset must lie within -86,399..86,399.
std::string offset_text(std::int32_t offset_seconds);

struct CivilYmd {
  std::int64_t year;
  std::uint32_t month;
  std::uint32_t day;
};
Result<CivilYmd> parse_iso_civil_date(std::string_view text);

struct ClockParts {
  std::uint32_t seconds;  // of the day
  std::uint32_t nanos;    // up to 1,999,999,999 for the leap-second form
};
Result<ClockParts> parse_local_time(std::string_view text);

Result<LocalDateTimeValue> parse_iso_local_datetime(std::string_view text);

struct TimeWithOffset {
  ClockParts clock;
  std::int32_t offset_seconds;
};
Result<TimeWithOffset> parse_time_with_offset(std::string_view text);

Result<ZonedDateTimeValue> parse_datetime_text(std::string_view text);

Result<std::int32_t> parse_compact_or_colon_offset(std::string_view text);
Result<std::int32_t> parse_fixed_timezone_seconds(std::string_view zone);

Result<std::int32_t> timezone_offset_at(std::int64_t utc_seconds, std::uint32_t nanos, std::string_view zone);
// The wall clock of an instant in a zone (seconds of the local date-time and the
// same nanoseconds).
Result<LocalDateTimeValue> zoned_datetime_local(std::int64_t utc_seconds, std::uint32_t nanos, std::string_view zone);
// A wall clock placed in a zone; skipped and repeated local times are errors.
Result<ZonedDateTimeValue> zoned_datetime_scalar(const LocalDateTimeValue& local, std::string_view zone);
// An instant shown in a zone whose text becomes canonical.
Result<ZonedDateTimeValue> zoned_datetime_at_instant(std::int64_t utc_seconds, std::uint32_t nanos,
                                                     std::string_view zone);

// Canonical zone text for the constructors: "UTC", an offset text or the IANA
// name; none for text that is no zone.
std::optional<std::string> canonical_zone_text(std::string_view zone);

}  // namespace qv::execution

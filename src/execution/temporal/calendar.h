#pragma once
// The executor's proleptic Gregorian calendar over years -999,999,999 to
// 999,999,999, exact for every 64-bit day count. Day counts are days since
// 1970-01-01 (the epoch day a stored date holds).

#include <cstdint>

#include "types/day_numbers.h"
#include "types/error.h"

namespace qv::execution {

using types::Error;
using types::ErrorCode;
using types::Result;
using i128 = __int128;

inline constexpr std::int64_t kCivilMinYear = -999'999'999;
inline constexpr std::int64_t kCivilMaxYear = 999'999'999;
inline constexpr std::int64_t kCivilMinEpochDay = -365'243'219'162;
inline constexpr std::int64_t kCivilMaxEpochDay = 365'241'780'471;

// The narrower date range of the zone-aware paths: years -262,143 to 262,142.
inline constexpr std::int64_t kLibMinYear = -262'143;
inline constexpr std::int64_t kLibMaxYear = 262'142;
inline constexpr std::int64_t kLibMinEpochDay = -96'465'292;  // -262143-01-01
inline constexpr std::int64_t kLibMaxEpochDay = 95'026'236;   // 262142-12-31

inline constexpr bool lib_day_in_range(std::int64_t day) { return day >= kLibMinEpochDay && day <= kLibMaxEpochDay; }
inline constexpr bool lib_year_in_range(std::int64_t year) { return year >= kLibMinYear && year <= kLibMaxYear; }

using types::civil::is_leap_year;
using types::civil::month_length;

struct CivilDate {
  std::int64_t year = 1970;
  std::uint32_t month = 1;
  std::uint32_t day = 1;

  // Checked construction: year range, then month, then day.
  static Result<CivilDate> make(std::int64_t year, std::int64_t month, std::int64_t day);
  // Days since 1970-01-01 of a valid date.
  Result<std::int64_t> epoch_day() const;
  // Any 64-bit day count; days outside the supported years are an error.
  static Result<CivilDate> from_epoch_day(std::int64_t days);
  // Calendar months later (earlier when negative), day clamped to the month's end.
  Result<CivilDate> add_months(std::int64_t months) const;

  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};

// Infallible day count of a valid date (no checks; 128-bit arithmetic inside).
std::int64_t civil_days_unchecked(std::int64_t year, std::uint32_t month, std::uint32_t day);
// Infallible inverse for any day count whose year fits 64 bits.
CivilDate civil_from_days_unchecked(std::int64_t days);

struct IsoWeek {
  std::int64_t week_year;
  std::int64_t week;
};
Result<IsoWeek> civil_iso_week(std::int64_t days);
Result<std::int64_t> civil_ordinal_day(const CivilDate& date);

// ISO day of the week of a day count: 1 = Monday .. 7 = Sunday.
constexpr std::int64_t iso_weekday(std::int64_t days) {
  std::int64_t w = ((days % 7) + 7) % 7;  // 0 = Thursday
  return w < 4 ? w + 4 : w - 3;
}
// Day count of the Monday that starts ISO week 1 of a week-based year.
std::int64_t iso_week1_monday(std::int64_t week_year);
// Number of ISO weeks (52 or 53) in a week-based year.
std::int64_t iso_weeks_in_year(std::int64_t week_year);

}  // namespace qv::execution

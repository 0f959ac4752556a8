#pragma once
// Day-number arithmetic of the proleptic Gregorian calendar, shared by every
// layer that turns day counts into dates or back (the query layer's calendar,
// zone rules, calendar windows). Day counts are days since 1970-01-01.
//
// The functions work on 128-bit intermediates, so every 64-bit day count and
// every year whose day count fits 64 bits is exact; range checks belong to the
// callers, which have their own limits and messages.

#include <cstdint>

namespace qv::types::civil {

using i128 = __int128;

constexpr i128 floor_div(i128 a, i128 b) {
  i128 q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

constexpr i128 floor_mod(i128 a, i128 b) { return a - floor_div(a, b) * b; }

constexpr bool is_leap_year(std::int64_t y) {
  auto r4 = ((y % 4) + 4) % 4, r100 = ((y % 100) + 100) % 100, r400 = ((y % 400) + 400) % 400;
  return r4 == 0 && (r100 != 0 || r400 == 0);
}

// Days in a month (1..12) of a year; 0 for a month outside 1..12.
constexpr std::uint32_t month_length(std::int64_t year, std::uint32_t month) {
  constexpr std::uint32_t kLen[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12) return 0;
  return month == 2 && is_leap_year(year) ? 29 : kLen[month - 1];
}

// Days since 1970-01-01 of a date (month 1..12, day 1..31; not validated).
constexpr i128 days_from_civil(i128 year, i128 month, i128 day) {
  i128 y = month <= 2 ? year - 1 : year;
  i128 era = floor_div(y, 400);
  i128 yoe = y - 400 * era;
  i128 mp = month > 2 ? month - 3 : month + 9;
  i128 doy = (153 * mp + 2) / 5 + day - 1;
  i128 doe = 365 * yoe + yoe / 4 - yoe / 100 + doy;
  return 146097 * era + doe - 719468;
}

struct Ymd {
  i128 year;
  i128 month;  // 1..12
  i128 day;    // 1..31
};

constexpr Ymd civil_from_days(i128 days) {
  i128 z = days + 719468;
  i128 era = floor_div(z, 146097);
  i128 doe = z - 146097 * era;
  i128 yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  i128 doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  i128 mp = (5 * doy + 2) / 153;
  i128 day = doy - (153 * mp + 2) / 5 + 1;
  i128 month = mp < 10 ? mp + 3 : mp - 9;
  i128 year = yoe + 400 * era + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Day of the week of a day count: 0 = Sunday .. 6 = Saturday.
constexpr int weekday_from_sunday(i128 days) { return static_cast<int>(floor_mod(days + 4, 7)); }

// The date `months` calendar months away (either sign), the day of month
// clamped to the target month's last day.
constexpr Ymd add_months(const Ymd& date, i128 months) {
  i128 total = 12 * date.year + (date.month - 1) + months;
  i128 year = floor_div(total, 12);
  i128 month = total - 12 * year + 1;
  i128 last = month_length(static_cast<std::int64_t>(year % 400 + 400), static_cast<std::uint32_t>(month));
  return {year, month, date.day < last ? date.day : last};
}

}  // namespace qv::types::civil

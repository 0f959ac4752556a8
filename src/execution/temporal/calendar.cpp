#include "execution/temporal/calendar.h"

namespace qv::execution {

namespace {

namespace civil = types::civil;

Result<CivilDate> check(i128 year, i128 month, i128 day) {
  if (year < kCivilMinYear || year > kCivilMaxYear)
    return types::fail(ErrorCode::TemporalRange, "calendar year is outside the supported range");
  if (month < 1 || month > 12)
    return types::fail(ErrorCode::QueryType, "InvalidArgumentValue: calendar month must be between 1 and 12");
  auto y = static_cast<std::int64_t>(year);
  auto m = static_cast<std::uint32_t>(month);
  if (day < 1 || day > month_length(y, m))
    return types::fail(ErrorCode::QueryType, "InvalidArgumentValue: calendar day is invalid for the month");
  return CivilDate{y, m, static_cast<std::uint32_t>(day)};
}

}  // namespace

Result<CivilDate> CivilDate::make(std::int64_t year, std::int64_t month, std::int64_t day) {
  return check(year, month, day);
}

std::int64_t civil_days_unchecked(std::int64_t year, std::uint32_t month, std::uint32_t day) {
  return static_cast<std::int64_t>(civil::days_from_civil(year, month, day));
}

CivilDate civil_from_days_unchecked(std::int64_t days) {
  auto r = civil::civil_from_days(days);
  return CivilDate{static_cast<std::int64_t>(r.year), static_cast<std::uint32_t>(r.month),
                   static_cast<std::uint32_t>(r.day)};
}

Result<std::int64_t> CivilDate::epoch_day() const {
  i128 d = civil::days_from_civil(year, month, day);
  if (d < INT64_MIN || d > INT64_MAX) return types::fail(ErrorCode::TemporalRange, "calendar day overflow");
  return static_cast<std::int64_t>(d);
}

Result<CivilDate> CivilDate::from_epoch_day(std::int64_t days) {
  auto r = civil::civil_from_days(days);
  return check(r.year, r.month, r.day);
}

Result<CivilDate> CivilDate::add_months(std::int64_t months) const {
  i128 total = i128(12) * year + (i128(month) - 1) + months;
  i128 ny = civil::floor_div(total, 12);
  if (ny < INT64_MIN || ny > INT64_MAX) return types::fail(ErrorCode::TemporalRange, "calendar year overflow");
  i128 nm = total - 12 * ny + 1;
  if (ny < kCivilMinYear || ny > kCivilMaxYear)
    return types::fail(ErrorCode::TemporalRange, "calendar year is outside the supported range");
  auto y = static_cast<std::int64_t>(ny);
  auto m = static_cast<std::uint32_t>(nm);
  std::uint32_t d = std::min(day, month_length(y, m));
  if (d < 1) return types::fail(ErrorCode::QueryType, "InvalidArgumentValue: calendar day is invalid for the month");
  return CivilDate{y, m, d};
}

Result<IsoWeek> civil_iso_week(std::int64_t days) {
  std::int64_t w = ((days % 7) + 7) % 7;
  std::int64_t t;
  bool overflow = w < 4 ? __builtin_sub_overflow(days, w, &t) : __builtin_add_overflow(days, 7 - w, &t);
  if (overflow) return types::fail(ErrorCode::TemporalRange, "ISO week date overflow");
  auto thursday = QV_TRY(CivilDate::from_epoch_day(t));
  std::int64_t monday = iso_week1_monday(thursday.year);
  return IsoWeek{thursday.year, static_cast<std::int64_t>(civil::floor_div(i128(days) - monday, 7)) + 1};
}

std::int64_t iso_week1_monday(std::int64_t week_year) {
  std::int64_t j = civil_days_unchecked(week_year, 1, 1);
  std::int64_t m = ((j + 3) % 7 + 7) % 7;  // 0 = Monday
  return m <= 3 ? j - m : j + 7 - m;
}

std::int64_t iso_weeks_in_year(std::int64_t week_year) {
  return (iso_week1_monday(week_year + 1) - iso_week1_monday(week_year)) / 7;
}

Result<std::int64_t> civil_ordinal_day(const CivilDate& date) {
  constexpr std::int64_t kCum[12] = {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334};
  if (date.month < 1 || date.month > 12) return types::fail(ErrorCode::TemporalRange, "calendar month is invalid");
  std::int64_t before = kCum[date.month - 1] + (date.month > 2 && is_leap_year(date.year) ? 1 : 0);
  return before + date.day;
}

}  // namespace qv::execution

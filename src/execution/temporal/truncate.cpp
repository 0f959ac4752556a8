#include "execution/temporal/truncate.h"

#include <array>

#include <fmt/format.h>

#include "execution/temporal/calendar.h"
#include "execution/temporal/constructors.h"
#include "execution/temporal/duration.h"
#include "execution/temporal/internal.h"
#include "execution/temporal/iso_text.h"

namespace qv::execution {

using namespace temporal_internal;
using Unit = TruncationUnit;

namespace truncate_detail {

struct UnitInfo {
  std::string_view name;
  Unit unit;
  int rank;
};
constexpr std::array<UnitInfo, 14> kUnits = {{
    {"millennium", Unit::Millennium, 0},
    {"century", Unit::Century, 1},
    {"decade", Unit::Decade, 2},
    {"year", Unit::Year, 3},
    {"weekyear", Unit::WeekYear, 3},
    {"quarter", Unit::Quarter, 4},
    {"month", Unit::Month, 5},
    {"week", Unit::Week, 5},
    {"day", Unit::Day, 6},
    {"hour", Unit::Hour, 7},
    {"minute", Unit::Minute, 8},
    {"second", Unit::Second, 9},
    {"millisecond", Unit::Millisecond, 10},
    {"microsecond", Unit::Microsecond, 11},
}};
int unit_rank(Unit u) { return kUnits[static_cast<std::size_t>(u)].rank; }
bool is_date_unit(Unit u) { return u <= Unit::Day; }
bool is_clock_unit(Unit u) { return u >= Unit::Hour; }

enum class FieldKind { Date, Clock, Zone };
struct FieldInfo {
  std::string_view key;
  int rank;
  FieldKind kind;
};
constexpr std::array<FieldInfo, 16> kFields = {{
    {"year", 3, FieldKind::Date},
    {"weekYear", 3, FieldKind::Date},
    {"quarter", 4, FieldKind::Date},
    {"month", 5, FieldKind::Date},
    {"week", 5, FieldKind::Date},
    {"day", 6, FieldKind::Date},
    {"dayOfWeek", 6, FieldKind::Date},
    {"ordinalDay", 6, FieldKind::Date},
    {"dayOfQuarter", 6, FieldKind::Date},
    {"hour", 7, FieldKind::Clock},
    {"minute", 8, FieldKind::Clock},
    {"second", 9, FieldKind::Clock},
    {"millisecond", 10, FieldKind::Clock},
    {"microsecond", 11, FieldKind::Clock},
    {"nanosecond", 12, FieldKind::Clock},
    {"timezone", -1, FieldKind::Zone},
}};
const FieldInfo* find_field(std::string_view key) {
  for (const auto& f : kFields)
    if (f.key == key) return &f;
  return nullptr;
}

bool has(const TemporalArgMap* m, std::string_view key) { return m && temporal_map_find(*m, key) != nullptr; }

std::unexpected<Error> invalid(std::string_view what) {
  return type_error(fmt::format("InvalidArgumentValue: {}", what));
}

// Day count of a date the zone-aware calendar can hold, else none.
std::optional<std::int64_t> lib_date(std::int64_t year, std::int64_t month, std::int64_t day) {
  if (!lib_year_in_range(year) || month < 1 || month > 12 || day < 1 ||
      day > month_length(year, static_cast<std::uint32_t>(month)))
    return std::nullopt;
  return civil_days_unchecked(year, static_cast<std::uint32_t>(month), static_cast<std::uint32_t>(day));
}

std::int64_t quarter_start_month(std::uint32_t month) { return (month - 1) / 3 * 3 + 1; }

}  // namespace truncate_detail

using namespace truncate_detail;

Result<std::int64_t> truncate_date(std::int64_t day, Unit unit) {
  auto out_of_range = [] { return range_error("temporal date truncation is outside the supported range"); };
  if (!lib_day_in_range(day)) return out_of_range();
  CivilDate d = civil_from_days_unchecked(day);
  std::optional<std::int64_t> r;
  switch (unit) {
    case Unit::Millennium: r = lib_date(floor_div<std::int64_t>(d.year, 1000) * 1000, 1, 1); break;
    case Unit::Century: r = lib_date(floor_div<std::int64_t>(d.year, 100) * 100, 1, 1); break;
    case Unit::Decade: r = lib_date(floor_div<std::int64_t>(d.year, 10) * 10, 1, 1); break;
    case Unit::Year: r = lib_date(d.year, 1, 1); break;
    case Unit::WeekYear: {
      auto w = QV_TRY(civil_iso_week(day));
      std::int64_t monday = iso_week1_monday(w.week_year);
      if (lib_day_in_range(monday)) r = monday;
      break;
    }
    case Unit::Quarter: r = lib_date(d.year, quarter_start_month(d.month), 1); break;
    case Unit::Month: r = lib_date(d.year, d.month, 1); break;
    case Unit::Week: {
      std::int64_t monday = day - (iso_weekday(day) - 1);
      if (lib_day_in_range(monday)) r = monday;
      break;
    }
    case Unit::Day: r = day; break;
    default: return invalid("time unit cannot truncate a date");
  }
  if (!r) return out_of_range();
  return *r;
}

Result<std::int64_t> truncate_clock(std::int64_t n, Unit unit) {
  if (n < 0 || n > kNanosPerDay - 1) return range_error("time value is outside one day");
  std::int64_t s;
  switch (unit) {
    case Unit::Day: return 0;
    case Unit::Hour: s = 3'600'000'000'000; break;
    case Unit::Minute: s = 60'000'000'000; break;
    case Unit::Second: s = 1'000'000'000; break;
    case Unit::Millisecond: s = 1'000'000; break;
    case Unit::Microsecond: s = 1'000; break;
    default: return invalid("date unit cannot truncate a time");
  }
  return n - n % s;
}

Result<std::int64_t> apply_truncated_date_fields(std::int64_t t, const TemporalArgMap* m) {
  if (!m) return t;
  bool week_form = has(m, "weekYear") || has(m, "week") || has(m, "dayOfWeek");
  bool ordinal_form = has(m, "ordinalDay");
  bool quarter_form = has(m, "quarter") || has(m, "dayOfQuarter");
  if (int(week_form) + int(ordinal_form) + int(quarter_form) > 1 ||
      ((week_form || ordinal_form) && (has(m, "month") || has(m, "day"))) || (quarter_form && has(m, "month")))
    return invalid("conflicting temporal date fields");
  auto year = QV_TRY(temporal_map_i32(*m, "year"));
  auto week_year = QV_TRY(temporal_map_i64(*m, "weekYear"));
  auto quarter = QV_TRY(temporal_map_u32(*m, "quarter"));
  auto month = QV_TRY(temporal_map_u32(*m, "month"));
  auto week = QV_TRY(temporal_map_u32(*m, "week"));
  auto day = QV_TRY(temporal_map_u32(*m, "day"));
  auto day_of_week = QV_TRY(temporal_map_u32(*m, "dayOfWeek"));
  auto ordinal = QV_TRY(temporal_map_u32(*m, "ordinalDay"));
  auto day_of_quarter = QV_TRY(temporal_map_u32(*m, "dayOfQuarter"));

  CivilDate base = civil_from_days_unchecked(t);
  std::int64_t y = year ? *year : base.year;
  if (ordinal_form) {
    std::int64_t od = *ordinal;
    auto jan1 = lib_date(y, 1, 1);
    if (!jan1 || od < 1 || od > (is_leap_year(y) ? 366 : 365) || !lib_day_in_range(*jan1 + od - 1))
      return invalid("invalid ordinal date");
    return *jan1 + od - 1;
  }
  if (quarter_form) {
    std::int64_t q = quarter ? std::int64_t(*quarter) : (base.month - 1) / 3 + 1;
    if (q < 1 || q > 4) return invalid("quarter must be between 1 and 4");
    auto first = lib_date(y, (q - 1) * 3 + 1, 1);
    if (!first) return invalid("invalid quarter");
    std::int64_t dq;
    if (day_of_quarter) {
      dq = *day_of_quarter;
    } else {
      auto base_first = lib_date(base.year, quarter_start_month(base.month), 1);
      if (!base_first) return range_error("base quarter is invalid");
      dq = t - *base_first + 1;
      if (dq < 1) return range_error("quarter day is outside its range");
    }
    if (dq == 0) return invalid("dayOfQuarter starts at 1");
    std::int64_t result = *first + dq - 1;
    if (!lib_day_in_range(result)) return range_error("quarter date overflows");
    CivilDate r = civil_from_days_unchecked(result);
    if (r.year != y || (r.month - 1) / 3 + 1 != q) return invalid("dayOfQuarter exceeds the quarter");
    return result;
  }
  if (week_form) {
    auto iso = QV_TRY(civil_iso_week(t));
    if (week_year && (*week_year < INT32_MIN || *week_year > INT32_MAX))
      return range_error("temporal field `weekYear` is outside its range");
    std::int64_t dow = day_of_week ? std::int64_t(*day_of_week) : iso_weekday(t);
    if (dow < 1 || dow > 7) return invalid("dayOfWeek must be between 1 and 7");
    std::int64_t wy = week_year ? *week_year : (year ? std::int64_t(*year) : iso.week_year);
    std::int64_t wk = week ? std::int64_t(*week) : iso.week;
    if (!lib_year_in_range(wy) || wk < 1 || wk > iso_weeks_in_year(wy)) return invalid("invalid ISO week date");
    std::int64_t result = iso_week1_monday(wy) + (wk - 1) * 7 + (dow - 1);
    if (!lib_day_in_range(result)) return invalid("invalid ISO week date");
    return result;
  }
  auto r = lib_date(y, month ? std::int64_t(*month) : base.month, day ? std::int64_t(*day) : base.day);
  if (!r) return invalid("temporal map produces an invalid calendar date");
  return *r;
}

Result<std::int64_t> apply_truncated_clock_fields(std::int64_t n, Unit unit, const TemporalArgMap* m) {
  if (!m) return n;
  // Negative values read as huge unsigned ones, so they fail the range checks.
  auto field = [&](std::string_view key) -> Result<std::optional<std::uint64_t>> {
    auto v = QV_TRY(temporal_map_i64(*m, key));
    if (!v) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(static_cast<std::uint64_t>(*v));
  };
  auto hour = QV_TRY(field("hour"));
  auto minute = QV_TRY(field("minute"));
  auto second = QV_TRY(field("second"));
  auto ms = QV_TRY(field("millisecond"));
  auto us = QV_TRY(field("microsecond"));
  auto ns = QV_TRY(field("nanosecond"));
  std::uint64_t h = hour ? *hour : std::uint64_t(n / 3'600'000'000'000);
  std::uint64_t mi = minute ? *minute : std::uint64_t(n / 60'000'000'000 % 60);
  std::uint64_t s = second ? *second : std::uint64_t(n / kNanosPerSecond % 60);
  if (h > 23 || mi > 59 || s > 59) return invalid("invalid clock fields");
  std::uint64_t frac = std::uint64_t(n % kNanosPerSecond);
  std::uint64_t f;
  if (ms) {
    std::uint64_t u = us.value_or(0), x = ns.value_or(0);
    if (*ms > 999 || u > 999 || x > 999) return invalid("invalid subsecond fields");
    f = *ms * 1'000'000 + u * 1'000 + x;
  } else if (us) {
    std::uint64_t x = ns.value_or(0);
    if (unit == Unit::Millisecond) {
      if (*us > 999 || x > 999) return invalid("invalid sub-millisecond fields");
      f = frac - frac % 1'000'000 + *us * 1'000 + x;
    } else {
      if (*us > 999'999 || x > 999) return invalid("invalid microsecond fields");
      f = *us * 1'000 + x;
    }
  } else if (ns) {
    if (unit == Unit::Millisecond || unit == Unit::Microsecond) {
      if (*ns > 999) return invalid("nanosecond remainder must be between 0 and 999");
      f = frac - frac % 1'000 + *ns;
    } else {
      if (*ns > 999'999'999) return invalid("nanosecond must be between 0 and 999999999");
      f = *ns;
    }
  } else {
    f = frac;
  }
  return static_cast<std::int64_t>((h * 3600 + mi * 60 + s) * kNanosPerSecond + f);
}

Result<LocalDateTimeValue> truncate_local_datetime(const LocalDateTimeValue& v, Unit unit, const TemporalArgMap* m) {
  std::int64_t day = floor_div<std::int64_t>(v.seconds, kSecondsPerDay);
  std::int64_t n = floor_mod<std::int64_t>(v.seconds, kSecondsPerDay) * kNanosPerSecond + v.nanos;
  if (is_clock_unit(unit)) {
    if (n > kNanosPerDay - 1) return range_error("time value is outside one day");
    n = QV_TRY(truncate_clock(n, unit));
  } else {
    day = QV_TRY(truncate_date(day, unit));
    n = 0;
  }
  day = QV_TRY(apply_truncated_date_fields(day, m));
  n = QV_TRY(apply_truncated_clock_fields(n, unit, m));
  if (n < 0 || n > kNanosPerDay - 1) return range_error("time is outside one day");
  if (!lib_day_in_range(day)) return range_error("local datetime overflows");
  return local_datetime_scalar(day, n / kNanosPerSecond, static_cast<std::uint32_t>(n % kNanosPerSecond));
}

Result<TemporalScalar> temporal_truncate(std::string_view name, std::span<const TemporalArg> args) {
  if (args.size() != 2 && args.size() != 3) return std::unexpected(arity_error(name, "two or three", args.size()));
  enum class Target { Date, LocalTime, Time, LocalDateTime, DateTime } target;
  if (name == "date.truncate") target = Target::Date;
  else if (name == "localtime.truncate") target = Target::LocalTime;
  else if (name == "time.truncate") target = Target::Time;
  else if (name == "localdatetime.truncate") target = Target::LocalDateTime;
  else if (name == "datetime.truncate") target = Target::DateTime;
  else return internal_error("temporal truncation function dispatch is inconsistent");

  const auto* unit_scalar = args[0].scalar();
  const auto* unit_str = unit_scalar ? std::get_if<StringValue>(unit_scalar) : nullptr;
  if (!unit_str) return type_error("STRING argument required");
  const std::string& written = unit_str->value;
  const UnitInfo* info = nullptr;
  for (const auto& u : kUnits)
    if (ascii_iequals(u.name, written)) info = &u;
  if (!info) return invalid(fmt::format("unsupported temporal truncation unit `{}`", written));
  Unit unit = info->unit;
  bool unit_ok = target == Target::Date                                    ? is_date_unit(unit)
                 : (target == Target::LocalTime || target == Target::Time) ? (unit == Unit::Day || is_clock_unit(unit))
                                                                           : true;
  if (!unit_ok) return invalid(fmt::format("`{}` is not a valid unit for {}", written, name));

  const TemporalArgMap* overrides = nullptr;
  if (args.size() == 3) {
    overrides = args[2].map();
    if (!overrides) return type_error(fmt::format("InvalidArgumentType: {} third argument must be a MAP", name));
    for (const auto& [key, value] : *overrides) {
      const FieldInfo* f = find_field(key);
      if (!f) return invalid(fmt::format("`{}` is not a temporal truncation field", key));
      if (f->kind == FieldKind::Zone) {
        if (target != Target::Time && target != Target::DateTime)
          return invalid("timezone is valid only for zoned truncation");
        continue;
      }
      bool wrong_kind = (f->kind == FieldKind::Date && (target == Target::LocalTime || target == Target::Time)) ||
                        (f->kind == FieldKind::Clock && target == Target::Date);
      if (wrong_kind || f->rank <= info->rank)
        return invalid(fmt::format("`{}` is not smaller than the requested truncation unit", key));
    }
  }

  const TemporalArg& value = args[1];
  switch (target) {
    case Target::Date: {
      auto day = QV_TRY(temporal_source_date(value));
      day = QV_TRY(truncate_date(day, unit));
      day = QV_TRY(apply_truncated_date_fields(day, overrides));
      return TemporalScalar(date_scalar(day));
    }
    case Target::LocalTime:
    case Target::Time: {
      auto src = QV_TRY(temporal_source_clock(value));
      auto n = QV_TRY(truncate_clock(src.clock, unit));
      n = QV_TRY(apply_truncated_clock_fields(n, unit, overrides));
      if (target == Target::LocalTime) return TemporalScalar(LocalTimeValue{n});
      std::int32_t offset = src.offset.value_or(0);
      if (overrides) {
        if (auto tz = QV_TRY(temporal_map_string(*overrides, "timezone")))
          offset = QV_TRY(parse_fixed_timezone_seconds(*tz));
      }
      return TemporalScalar(ZonedTimeValue{n, offset});
    }
    case Target::LocalDateTime:
    case Target::DateTime: {
      auto src = QV_TRY(temporal_source_datetime(value, is_date_unit(unit)));
      auto local = QV_TRY(truncate_local_datetime(src, unit, overrides));
      if (target == Target::LocalDateTime) return TemporalScalar(local);
      std::optional<std::string> zone;
      if (overrides) zone = QV_TRY(temporal_map_string(*overrides, "timezone"));
      if (!zone) zone = QV_TRY(temporal_source_timezone(value));
      return TemporalScalar(QV_TRY(zoned_datetime_scalar(local, *zone)));
    }
  }
  return internal_error("temporal truncation function dispatch is inconsistent");
}

}  // namespace qv::execution

#include "execution/temporal/shared.h"

#include <array>
#include <tuple>

#include <fmt/format.h>

#include "execution/temporal/calendar.h"
#include "execution/temporal/internal.h"
#include "execution/temporal/iso_text.h"
#include "types/timezone.h"

namespace qv::execution {

using namespace temporal_internal;
using Acc = ResidentTemporalAccessor;

namespace shared_detail {

constexpr std::array<std::string_view, 42> kNames = {
    "",
    "year",
    "quarter",
    "month",
    "week",
    "weekyear",
    "day",
    "ordinalday",
    "weekday",
    "dayofquarter",
    "hour",
    "minute",
    "second",
    "millisecond",
    "microsecond",
    "nanosecond",
    "timezone",
    "offset",
    "offsetminutes",
    "offsetseconds",
    "epochseconds",
    "epochmillis",
    "years",
    "quarters",
    "months",
    "weeks",
    "days",
    "hours",
    "minutes",
    "seconds",
    "milliseconds",
    "microseconds",
    "nanoseconds",
    "quartersofyear",
    "monthsofquarter",
    "monthsofyear",
    "daysofweek",
    "minutesofhour",
    "secondsofminute",
    "millisecondsofsecond",
    "microsecondsofsecond",
    "nanosecondsofsecond",
};

std::unexpected<Error> unsupported(Acc a) {
  return type_error(fmt::format("unsupported temporal field `{}`", accessor_name(a)));
}

TemporalScalar int_value(std::int64_t v) { return IntValue{v}; }

Result<TemporalScalar> date_accessor(std::int64_t days, Acc a) {
  if (!lib_day_in_range(days)) return range_error("date is outside the supported range");
  CivilDate d = civil_from_days_unchecked(days);
  switch (a) {
    case Acc::Year: return int_value(d.year);
    case Acc::Quarter: return int_value((d.month - 1) / 3 + 1);
    case Acc::Month: return int_value(d.month);
    case Acc::Week: return int_value(QV_TRY(civil_iso_week(days)).week);
    case Acc::WeekYear: return int_value(QV_TRY(civil_iso_week(days)).week_year);
    case Acc::Day: return int_value(d.day);
    case Acc::OrdinalDay: return int_value(QV_TRY(civil_ordinal_day(d)));
    case Acc::Weekday: return int_value(iso_weekday(days));
    case Acc::DayOfQuarter: {
      std::int64_t first = civil_days_unchecked(d.year, (d.month - 1) / 3 * 3 + 1, 1);
      if (!lib_day_in_range(first)) return range_error("invalid quarter");
      return int_value(days - first + 1);
    }
    default: return unsupported(a);
  }
}

bool is_date_acc(Acc a) { return a >= Acc::Year && a <= Acc::DayOfQuarter; }
bool is_clock_acc(Acc a) { return a >= Acc::Hour && a <= Acc::Nanosecond; }

Result<TemporalScalar> clock_accessor(std::int64_t n, Acc a) {
  if (n < 0 || n > kNanosPerDay - 1) return range_error("time is outside one day");
  std::int64_t f = n % kNanosPerSecond;
  switch (a) {
    case Acc::Hour: return int_value(n / 3'600'000'000'000);
    case Acc::Minute: return int_value(n / 60'000'000'000 % 60);
    case Acc::Second: return int_value(n / kNanosPerSecond % 60);
    case Acc::Millisecond: return int_value(f / 1'000'000);
    case Acc::Microsecond: return int_value(f / 1'000);
    case Acc::Nanosecond: return int_value(f);
    default: return unsupported(a);
  }
}

Result<TemporalScalar> local_datetime_accessor(std::int64_t seconds, std::int64_t nanos, Acc a) {
  if (!lib_datetime_valid(seconds, nanos)) return range_error("datetime is outside the supported range");
  if (is_date_acc(a)) return date_accessor(floor_div<std::int64_t>(seconds, kSecondsPerDay), a);
  if (is_clock_acc(a))
    return clock_accessor(floor_mod<std::int64_t>(seconds, kSecondsPerDay) * kNanosPerSecond + nanos, a);
  return unsupported(a);
}

Result<TemporalScalar> duration_accessor(const DurationValue& d, Acc a) {
  const std::int64_t m = d.months, dd = d.days, s = d.seconds, n = d.nanos;
  auto total = [&](i128 scale, i128 div, const char* what) -> Result<TemporalScalar> {
    i128 v = i128(s) * scale + i128(n) / div;
    if (!fits_i64(v)) return range_error(fmt::format("duration {} overflow", what));
    return int_value(static_cast<std::int64_t>(v));
  };
  switch (a) {
    case Acc::Years: return int_value(m / 12);
    case Acc::Quarters: return int_value(m / 3);
    case Acc::Months: return int_value(m);
    case Acc::Weeks: return int_value(dd / 7);
    case Acc::Days: return int_value(dd);
    case Acc::Hours: return int_value(s / 3600);
    case Acc::Minutes: return int_value(s / 60);
    case Acc::Seconds: return int_value(s);
    case Acc::Milliseconds: return total(1'000, 1'000'000, "milliseconds");
    case Acc::Microseconds: return total(1'000'000, 1'000, "microseconds");
    case Acc::Nanoseconds: return total(1'000'000'000, 1, "nanoseconds");
    case Acc::QuartersOfYear: return int_value(m / 3 % 4);
    case Acc::MonthsOfQuarter: return int_value(m % 3);
    case Acc::MonthsOfYear: return int_value(m % 12);
    case Acc::DaysOfWeek: return int_value(dd % 7);
    case Acc::MinutesOfHour: return int_value(s / 60 % 60);
    case Acc::SecondsOfMinute: return int_value(s % 60);
    case Acc::MillisecondsOfSecond: return int_value(n / 1'000'000);
    case Acc::MicrosecondsOfSecond: return int_value(n / 1'000);
    case Acc::NanosecondsOfSecond: return int_value(n);
    default: return unsupported(a);
  }
}

// Zone text as the backends read it: an exact IANA name, else a fixed offset.
struct BackendZone {
  std::optional<types::TimeZone> named;
  std::int32_t fixed = 0;
};
std::optional<BackendZone> resolve_backend_zone(std::string_view zone) {
  if (auto tz = types::find_time_zone(zone)) return BackendZone{tz, 0};
  auto off = scan_offset(zone);
  if (off && *off >= -kMaxOffset && *off <= kMaxOffset)
    return BackendZone{std::nullopt, static_cast<std::int32_t>(*off)};
  return std::nullopt;
}

std::string year_text(std::int64_t y) {
  if (y >= 0 && y <= 9999) return fmt::format("{:04}", y);
  return fmt::format("{}{:04}", y < 0 ? '-' : '+', y < 0 ? -y : y);
}
std::string fraction_text(std::int64_t nanos) {
  if (nanos == 0) return {};
  if (nanos % 1'000'000 == 0) return fmt::format(".{:03}", nanos / 1'000'000);
  if (nanos % 1'000 == 0) return fmt::format(".{:06}", nanos / 1'000);
  return fmt::format(".{:09}", nanos);
}
std::string date_text(std::int64_t days) {
  CivilDate d = civil_from_days_unchecked(days);
  return fmt::format("{}-{:02}-{:02}", year_text(d.year), d.month, d.day);
}
// "HH:MM:SS" and fraction; a leap-second value shows second 60.
std::string clock_text(std::int64_t second_of_day, std::int64_t nanos) {
  std::int64_t sec = second_of_day % 60;
  if (nanos >= kNanosPerSecond) {
    sec += 1;
    nanos -= kNanosPerSecond;
  }
  return fmt::format("{:02}:{:02}:{:02}{}", second_of_day / 3600, second_of_day / 60 % 60, sec, fraction_text(nanos));
}
std::string local_datetime_text(std::int64_t seconds, std::int64_t nanos) {
  return date_text(floor_div<std::int64_t>(seconds, kSecondsPerDay)) + "T" +
         clock_text(floor_mod<std::int64_t>(seconds, kSecondsPerDay), nanos);
}

struct OrderKey {
  std::uint8_t rank;
  i128 primary;
  i128 secondary;
  std::string_view text;
  auto tie() const { return std::tie(rank, primary, secondary, text); }
};
std::optional<OrderKey> temporal_key(const TemporalScalar& v) {
  return std::visit(
      [](const auto& x) -> std::optional<OrderKey> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, DateValue>) return OrderKey{0, x.days, 0, {}};
        else if constexpr (std::is_same_v<T, LocalTimeValue>) return OrderKey{1, x.nanos, 0, {}};
        else if constexpr (std::is_same_v<T, ZonedTimeValue>)
          return OrderKey{2, i128(x.nanos) - i128(x.offset_seconds) * kNanosPerSecond, x.offset_seconds, {}};
        else if constexpr (std::is_same_v<T, LocalDateTimeValue>) return OrderKey{3, x.seconds, x.nanos, {}};
        else if constexpr (std::is_same_v<T, ZonedDateTimeValue>)
          return OrderKey{4, x.seconds, x.nanos, x.timezone.view()};
        else return std::nullopt;
      },
      v);
}

}  // namespace shared_detail

using namespace shared_detail;

std::string_view accessor_name(Acc a) noexcept {
  auto i = static_cast<std::uint8_t>(a);
  return i < kNames.size() ? kNames[i] : std::string_view{};
}

std::optional<Acc> accessor_from_property_name(std::string_view name) {
  if (name.empty() || name.size() > 24) return std::nullopt;
  char buf[24];
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    buf[i] = (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c;
  }
  std::string_view lower(buf, name.size());
  if (lower == "dayofweek") return Acc::Weekday;
  for (std::uint8_t i = 1; i < kNames.size(); ++i)
    if (kNames[i] == lower) return static_cast<Acc>(i);
  return std::nullopt;
}

bool accessor_supports(Acc a, std::uint8_t kind) noexcept {
  auto id = static_cast<std::uint8_t>(a);
  if (id >= 1 && id <= 9) return kind == 5 || kind == 8 || kind == 9;
  if (id >= 10 && id <= 15) return kind >= 6 && kind <= 9;
  if (id >= 16 && id <= 19) return kind == 7 || kind == 9;
  if (id == 20 || id == 21) return kind == 9;
  return false;
}

Result<std::string> checked_offset_text(std::int64_t offset) {
  if (offset < -kMaxOffset || offset > kMaxOffset) return range_error("time offset is invalid");
  return offset_text(static_cast<std::int32_t>(offset));
}

Result<ZonedLocal> zoned_local(std::int64_t utc_seconds, std::uint32_t nanos, std::string_view zone) {
  if (!lib_datetime_valid(utc_seconds, nanos)) return range_error("datetime is outside the supported range");
  auto z = resolve_backend_zone(zone);
  if (!z) return range_error("datetime timezone is invalid");
  std::int32_t off = z->named ? z->named->offset_at(utc_seconds) : z->fixed;
  std::int64_t local = utc_seconds + off;
  if (!lib_day_in_range(floor_div<std::int64_t>(local, kSecondsPerDay)))
    return range_error("datetime is outside the supported range");
  return ZonedLocal{{local, nanos}, off};
}

Result<TemporalScalar> evaluate_temporal_accessor(const TemporalScalar& value, Acc a) {
  switch (scalar_kind(value)) {
    case ScalarKind::Date: {
      if (!is_date_acc(a)) return unsupported(a);
      return date_accessor(std::get<DateValue>(value).days, a);
    }
    case ScalarKind::LocalTime:
      if (!is_clock_acc(a)) return unsupported(a);
      return clock_accessor(std::get<LocalTimeValue>(value).nanos, a);
    case ScalarKind::ZonedTime: {
      const auto& t = std::get<ZonedTimeValue>(value);
      if (is_clock_acc(a)) return clock_accessor(t.nanos, a);
      switch (a) {
        case Acc::Timezone:
        case Acc::Offset: {
          auto text = QV_TRY(checked_offset_text(t.offset_seconds));
          return TemporalScalar(StringValue{std::move(text)});
        }
        case Acc::OffsetMinutes: return int_value(t.offset_seconds / 60);
        case Acc::OffsetSeconds: return int_value(t.offset_seconds);
        default: return unsupported(a);
      }
    }
    case ScalarKind::LocalDateTime: {
      const auto& t = std::get<LocalDateTimeValue>(value);
      if (!is_date_acc(a) && !is_clock_acc(a)) return unsupported(a);
      return local_datetime_accessor(t.seconds, t.nanos, a);
    }
    case ScalarKind::ZonedDateTime: {
      const auto& t = std::get<ZonedDateTimeValue>(value);
      switch (a) {
        case Acc::Timezone: return TemporalScalar(StringValue{t.timezone.str()});
        case Acc::EpochSeconds: return int_value(t.seconds);
        case Acc::EpochMillis: {
          i128 v = i128(t.seconds) * 1000 + t.nanos / 1'000'000;
          if (!fits_i64(v)) return range_error("datetime epochMillis overflow");
          return int_value(static_cast<std::int64_t>(v));
        }
        default: break;
      }
      if (!is_date_acc(a) && !is_clock_acc(a) && a != Acc::Offset && a != Acc::OffsetMinutes && a != Acc::OffsetSeconds)
        return unsupported(a);
      auto zl = QV_TRY(zoned_local(t.seconds, t.nanos, t.timezone.view()));
      if (a == Acc::Offset) {
        auto text = QV_TRY(checked_offset_text(zl.offset_seconds));
        return TemporalScalar(StringValue{std::move(text)});
      }
      if (a == Acc::OffsetMinutes) return int_value(zl.offset_seconds / 60);
      if (a == Acc::OffsetSeconds) return int_value(zl.offset_seconds);
      return local_datetime_accessor(zl.local.seconds, zl.local.nanos, a);
    }
    case ScalarKind::Duration: return duration_accessor(std::get<DurationValue>(value), a);
    default: return type_error("temporal accessor requires a temporal or duration value");
  }
}

std::string format_duration(const DurationValue& d) {
  std::string out = "P";
  if (d.months / 12 != 0) out += fmt::format("{}Y", d.months / 12);
  if (d.months % 12 != 0) out += fmt::format("{}M", d.months % 12);
  if (d.days != 0) out += fmt::format("{}D", d.days);
  i128 t = i128(d.seconds) * kNanosPerSecond + d.nanos;
  if (t != 0) {
    out += "T";
    i128 hours = t / (i128(3600) * kNanosPerSecond);
    i128 minutes = (t / kNanosPerSecond) % 3600 / 60;
    if (hours != 0) out += fmt::format("{}H", static_cast<std::int64_t>(hours));
    if (minutes != 0) out += fmt::format("{}M", static_cast<std::int64_t>(minutes));
    i128 r = t - hours * 3600 * kNanosPerSecond - minutes * 60 * kNanosPerSecond;
    if (r != 0) {
      if (r < 0) {
        out += "-";
        r = -r;
      }
      out += fmt::format("{}", static_cast<std::int64_t>(r / kNanosPerSecond));
      auto frac = static_cast<std::int64_t>(r % kNanosPerSecond);
      if (frac != 0) {
        std::string digits = fmt::format("{:09}", frac);
        while (digits.back() == '0') digits.pop_back();
        out += "." + digits;
      }
      out += "S";
    }
  }
  if (out == "P") out = "PT0S";
  return out;
}

Result<std::optional<std::string>> format_temporal_scalar(const TemporalScalar& value) {
  switch (scalar_kind(value)) {
    case ScalarKind::Null: return std::optional<std::string>();
    case ScalarKind::Date: {
      auto days = std::get<DateValue>(value).days;
      if (!lib_day_in_range(days)) return range_error("date is outside the supported range");
      return std::optional<std::string>(date_text(days));
    }
    case ScalarKind::LocalTime: {
      auto n = std::get<LocalTimeValue>(value).nanos;
      if (n < 0 || n > kNanosPerDay - 1) return range_error("local time is outside one day");
      return std::optional<std::string>(clock_text(n / kNanosPerSecond, n % kNanosPerSecond));
    }
    case ScalarKind::ZonedTime: {
      const auto& t = std::get<ZonedTimeValue>(value);
      if (t.nanos < 0 || t.nanos > kNanosPerDay - 1) return range_error("local time is outside one day");
      auto off = QV_TRY(checked_offset_text(t.offset_seconds));
      return std::optional<std::string>(clock_text(t.nanos / kNanosPerSecond, t.nanos % kNanosPerSecond) + off);
    }
    case ScalarKind::LocalDateTime: {
      const auto& t = std::get<LocalDateTimeValue>(value);
      if (!lib_datetime_valid(t.seconds, t.nanos)) return range_error("datetime is outside the supported range");
      return std::optional<std::string>(local_datetime_text(t.seconds, t.nanos));
    }
    case ScalarKind::ZonedDateTime: {
      const auto& t = std::get<ZonedDateTimeValue>(value);
      if (!lib_datetime_valid(t.seconds, t.nanos)) return range_error("datetime is outside the format range");
      if (t.timezone.view() == "UTC")
        return std::optional<std::string>(local_datetime_text(t.seconds, t.nanos) + "+00:00");
      auto zone = resolve_backend_zone(t.timezone.view());
      if (!zone) return range_error("datetime timezone is invalid");
      auto zl = QV_TRY(zoned_local(t.seconds, t.nanos, t.timezone.view()));
      // The offset keeps its seconds so that the text reads back to the same value.
      std::string text = local_datetime_text(zl.local.seconds, zl.local.nanos) + offset_text(zl.offset_seconds);
      if (zone->named) text += "[" + t.timezone.str() + "]";
      return std::optional<std::string>(std::move(text));
    }
    case ScalarKind::Duration: return std::optional<std::string>(format_duration(std::get<DurationValue>(value)));
    default: return type_error("temporal serialization requires a temporal value");
  }
}

Result<std::optional<bool>> compare_temporal_scalars(const TemporalScalar& l, const TemporalScalar& r, CompareOp op) {
  auto lk = scalar_kind(l), rk = scalar_kind(r);
  if (lk == ScalarKind::Null || rk == ScalarKind::Null) return std::optional<bool>();
  auto temporal = [](ScalarKind k) { return is_temporal_kind(k) || k == ScalarKind::Duration; };
  if (!temporal(lk) || !temporal(rk)) return type_error("temporal comparison requires temporal values");
  if (op == CompareOp::Eq || op == CompareOp::NotEq) {
    bool eq = lk == rk && l == r;
    return std::optional<bool>(op == CompareOp::Eq ? eq : !eq);
  }
  if (lk != rk || lk == ScalarKind::Duration) return std::optional<bool>();
  auto a = *temporal_key(l), b = *temporal_key(r);
  auto lt = a.tie() < b.tie(), gt = b.tie() < a.tie();
  switch (op) {
    case CompareOp::Less: return std::optional<bool>(lt);
    case CompareOp::LessOrEqual: return std::optional<bool>(!gt);
    case CompareOp::Greater: return std::optional<bool>(gt);
    default: return std::optional<bool>(!lt);
  }
}

Result<CalendarDateTime> add_calendar(const CalendarDateTime& v, std::int64_t months, std::int64_t days) {
  CivilDate d = civil_from_days_unchecked(v.day);
  std::int64_t count;
  if (__builtin_mul_overflow(d.year, std::int64_t(12), &count) ||
      __builtin_add_overflow(count, std::int64_t(d.month - 1), &count) || __builtin_add_overflow(count, months, &count))
    return range_error("calendar month overflow");
  std::int64_t ny = floor_div<std::int64_t>(count, 12);
  if (ny < INT32_MIN || ny > INT32_MAX) return range_error("calendar year overflow");
  auto nm = static_cast<std::uint32_t>(floor_mod<std::int64_t>(count, 12) + 1);
  if (!lib_year_in_range(ny)) return range_error("calendar date overflow");
  std::uint32_t nd = std::min(d.day, month_length(ny, nm));
  std::int64_t day = civil_days_unchecked(ny, nm, nd), moved, secs;
  if (__builtin_mul_overflow(days, kSecondsPerDay, &secs) || __builtin_add_overflow(day, days, &moved) ||
      !lib_day_in_range(moved))
    return range_error("calendar day overflow");
  return CalendarDateTime{moved, v.second_of_day, v.nanos};
}

namespace shared_detail {
// The clock part of a move: exact nanosecond sum, then the validity check.
Result<std::pair<std::int64_t, std::uint32_t>> add_clock(std::int64_t seconds, std::int64_t nanos, std::int64_t ds,
                                                         std::int32_t dn) {
  i128 t = i128(seconds) * kNanosPerSecond + nanos + i128(ds) * kNanosPerSecond + dn;
  i128 s = floor_div<i128>(t, kNanosPerSecond);
  if (!fits_i64(s)) return range_error("datetime duration overflow");
  return std::pair{static_cast<std::int64_t>(s), static_cast<std::uint32_t>(t - s * kNanosPerSecond)};
}
}  // namespace shared_detail

Result<TemporalScalar> apply_duration_to_temporal_scalar(const TemporalScalar& value, std::int64_t months,
                                                         std::int64_t days, std::int64_t seconds, std::int32_t nanos) {
  auto wrap_clock = [&](std::int64_t n) {
    i128 t = i128(n) + i128(seconds) * kNanosPerSecond + nanos;
    return static_cast<std::int64_t>(floor_mod<i128>(t, kNanosPerDay));
  };
  switch (scalar_kind(value)) {
    case ScalarKind::Date: {
      auto d = std::get<DateValue>(value).days;
      if (!lib_day_in_range(d)) return range_error("date is outside the supported range");
      auto moved = QV_TRY(add_calendar({d, 0, 0}, months, 0));
      i128 nd = i128(moved.day) + days + seconds / kSecondsPerDay;
      if (!fits_i64(nd) || !lib_day_in_range(static_cast<std::int64_t>(nd)))
        return range_error("date duration overflow");
      return TemporalScalar(DateValue{static_cast<std::int64_t>(nd)});
    }
    case ScalarKind::LocalTime:
      return TemporalScalar(LocalTimeValue{wrap_clock(std::get<LocalTimeValue>(value).nanos)});
    case ScalarKind::ZonedTime: {
      auto t = std::get<ZonedTimeValue>(value);
      return TemporalScalar(ZonedTimeValue{wrap_clock(t.nanos), t.offset_seconds});
    }
    case ScalarKind::LocalDateTime: {
      const auto& t = std::get<LocalDateTimeValue>(value);
      if (!lib_datetime_valid(t.seconds, t.nanos)) return range_error("datetime is outside the supported range");
      CalendarDateTime c{floor_div<std::int64_t>(t.seconds, kSecondsPerDay),
                         floor_mod<std::int64_t>(t.seconds, kSecondsPerDay), t.nanos};
      auto moved = QV_TRY(add_calendar(c, months, days));
      auto [s, n] = QV_TRY(add_clock(moved.day * kSecondsPerDay + moved.second_of_day, moved.nanos, seconds, nanos));
      if (!lib_datetime_valid(s, n)) return range_error("datetime is outside the supported range");
      return TemporalScalar(LocalDateTimeValue{s, n});
    }
    case ScalarKind::ZonedDateTime: {
      const auto& t = std::get<ZonedDateTimeValue>(value);
      std::int64_t base_s = t.seconds;
      std::uint32_t base_n = t.nanos;
      if (months != 0 || days != 0) {
        auto zl = QV_TRY(zoned_local(t.seconds, t.nanos, t.timezone.view()));
        CalendarDateTime c{floor_div<std::int64_t>(zl.local.seconds, kSecondsPerDay),
                           floor_mod<std::int64_t>(zl.local.seconds, kSecondsPerDay), zl.local.nanos};
        auto moved = QV_TRY(add_calendar(c, months, days));
        std::int64_t local = moved.day * kSecondsPerDay + moved.second_of_day;
        auto zone = resolve_backend_zone(t.timezone.view());
        if (!zone) return range_error("datetime timezone is invalid");
        if (zone->named) {
          auto offs = zone->named->offsets_for_local(local);
          if (offs.kind != types::LocalOffsets::Kind::Unique)
            return range_error("local datetime is ambiguous or nonexistent");
          base_s = local - offs.first;
        } else {
          base_s = local - zone->fixed;
          if (!lib_datetime_valid(base_s, moved.nanos)) return range_error("local datetime is invalid");
        }
        base_n = moved.nanos;
      }
      auto [s, n] = QV_TRY(add_clock(base_s, base_n, seconds, nanos));
      QV_CHECK(zoned_local(s, n, t.timezone.view()));
      return TemporalScalar(ZonedDateTimeValue{s, n, t.timezone});
    }
    default: return type_error("duration arithmetic requires a temporal value");
  }
}

}  // namespace qv::execution

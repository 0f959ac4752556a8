#include "execution/temporal/accessors.h"

#include <fmt/format.h>

#include "execution/temporal/calendar.h"
#include "execution/temporal/internal.h"
#include "execution/temporal/iso_text.h"

namespace qv::execution {

using namespace temporal_internal;
using Acc = ResidentTemporalAccessor;

namespace accessor_detail {
using Answer = Result<std::optional<TemporalScalar>>;
Answer int_answer(std::int64_t v) { return std::optional<TemporalScalar>(IntValue{v}); }
Answer no_answer() { return std::optional<TemporalScalar>(); }
std::unexpected<Error> no_such(ScalarKind kind, std::string_view name) {
  return type_error(fmt::format("UnsupportedTemporalUnit: no such {} field `{}`", scalar_kind_name(kind), name));
}
}  // namespace accessor_detail

using namespace accessor_detail;

Result<std::optional<TemporalScalar>> temporal_date_property(std::int64_t day, Acc a) {
  if (a < Acc::Year || a > Acc::DayOfQuarter) return no_answer();
  auto d = QV_TRY(CivilDate::from_epoch_day(day));
  switch (a) {
    case Acc::Year: return int_answer(d.year);
    case Acc::Quarter: return int_answer((d.month - 1) / 3 + 1);
    case Acc::Month: return int_answer(d.month);
    case Acc::Week: return int_answer(QV_TRY(civil_iso_week(day)).week);
    case Acc::WeekYear: return int_answer(QV_TRY(civil_iso_week(day)).week_year);
    case Acc::Day: return int_answer(d.day);
    case Acc::OrdinalDay: return int_answer(QV_TRY(civil_ordinal_day(d)));
    case Acc::Weekday: return int_answer(iso_weekday(day));
    default: {
      std::int64_t v = d.day;
      for (std::uint32_t m = (d.month - 1) / 3 * 3 + 1; m < d.month; ++m) v += month_length(d.year, m);
      return int_answer(v);
    }
  }
}

Result<std::optional<TemporalScalar>> temporal_clock_property(std::int64_t t, Acc a) {
  if (a < Acc::Hour || a > Acc::Nanosecond) return no_answer();
  if (t < 0 || t > kNanosPerDay - 1) return range_error("temporal clock is outside one day");
  std::int64_t f = t % kNanosPerSecond;
  switch (a) {
    case Acc::Hour: return int_answer(t / 3'600'000'000'000);
    case Acc::Minute: return int_answer(t / 60'000'000'000 % 60);
    case Acc::Second: return int_answer(t / kNanosPerSecond % 60);
    case Acc::Millisecond: return int_answer(f / 1'000'000);
    case Acc::Microsecond: return int_answer(f / 1'000);
    default: return int_answer(f);
  }
}

Result<std::optional<TemporalScalar>> temporal_zone_property(
    const ZoneText& zone, std::int64_t o, std::optional<std::pair<std::int64_t, std::uint32_t>> instant, Acc a) {
  switch (a) {
    case Acc::Timezone: return std::optional<TemporalScalar>(StringValue{zone.str()});
    case Acc::Offset:
      if (o < -kMaxOffset || o > kMaxOffset) return range_error("temporal UTC offset is invalid");
      return std::optional<TemporalScalar>(StringValue{offset_text(static_cast<std::int32_t>(o))});
    case Acc::OffsetMinutes: return int_answer(o / 60);
    case Acc::OffsetSeconds: return int_answer(o);
    case Acc::EpochSeconds:
      if (!instant) return no_answer();
      return int_answer(instant->first);
    case Acc::EpochMillis: {
      if (!instant) return no_answer();
      i128 v = i128(instant->first) * 1000 + instant->second / 1'000'000;
      if (!fits_i64(v)) return range_error("datetime epochMillis overflow");
      return int_answer(static_cast<std::int64_t>(v));
    }
    default: return no_answer();
  }
}

namespace accessor_detail {
// Date readers first, then clock readers, on a local date-time.
Answer local_datetime_property(std::int64_t seconds, std::int64_t nanos, Acc a) {
  if (nanos >= kNanosPerSecond) return range_error("local datetime nanoseconds are invalid");
  std::int64_t day = floor_div<std::int64_t>(seconds, kSecondsPerDay);
  QV_CHECK(CivilDate::from_epoch_day(day));
  auto d = QV_TRY(temporal_date_property(day, a));
  if (d) return d;
  return temporal_clock_property(floor_mod<std::int64_t>(seconds, kSecondsPerDay) * kNanosPerSecond + nanos, a);
}

Result<TemporalScalar> duration_property(const DurationValue& d, Acc a) {
  // The shared table gives the same values; only its message for a field that
  // does not apply differs.
  if (a < Acc::Years) return no_such(ScalarKind::Duration, accessor_name(a));
  return evaluate_temporal_accessor(TemporalScalar(d), a);
}
}  // namespace accessor_detail

Result<TemporalScalar> executor::evaluate_temporal_accessor(const TemporalScalar& value, Acc a) {
  ScalarKind kind = scalar_kind(value);
  std::string_view n = accessor_name(a);
  Answer answer = no_answer();
  switch (kind) {
    case ScalarKind::Date: answer = temporal_date_property(std::get<DateValue>(value).days, a); break;
    case ScalarKind::LocalTime: answer = temporal_clock_property(std::get<LocalTimeValue>(value).nanos, a); break;
    case ScalarKind::ZonedTime: {
      const auto& t = std::get<ZonedTimeValue>(value);
      answer = temporal_clock_property(t.nanos, a);
      if (answer && !*answer) {
        if (t.offset_seconds < -kMaxOffset || t.offset_seconds > kMaxOffset)
          return range_error("temporal UTC offset is invalid");
        answer = temporal_zone_property(ZoneText(offset_text(t.offset_seconds)), t.offset_seconds, std::nullopt, a);
      }
      break;
    }
    case ScalarKind::LocalDateTime: {
      const auto& t = std::get<LocalDateTimeValue>(value);
      answer = local_datetime_property(t.seconds, t.nanos, a);
      break;
    }
    case ScalarKind::ZonedDateTime: {
      const auto& t = std::get<ZonedDateTimeValue>(value);
      if (a == Acc::EpochSeconds || a == Acc::EpochMillis || a == Acc::Timezone) {
        answer = temporal_zone_property(t.timezone, 0, std::pair{t.seconds, t.nanos}, a);
        break;
      }
      auto o = QV_TRY(timezone_offset_at(t.seconds, t.nanos, t.timezone.view()));
      answer = temporal_zone_property(t.timezone, o, std::pair{t.seconds, t.nanos}, a);
      if (answer && !*answer) {
        std::int64_t local;
        if (__builtin_add_overflow(t.seconds, std::int64_t(o), &local))
          return range_error("datetime local clock overflow");
        answer = local_datetime_property(local, t.nanos, a);
      }
      break;
    }
    case ScalarKind::Duration: return duration_property(std::get<DurationValue>(value), a);
    default: return no_such(kind, n);
  }
  if (!answer) return std::unexpected(std::move(answer).error());
  if (!*answer) return no_such(kind, n);
  return std::move(**answer);
}

Result<TemporalScalar> temporal_property(const TemporalScalar& value, std::string_view name) {
  auto a = accessor_from_property_name(name);
  if (!a) return no_such(scalar_kind(value), name);
  return executor::evaluate_temporal_accessor(value, *a);
}

}  // namespace qv::execution

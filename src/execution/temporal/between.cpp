#include "execution/temporal/between.h"

#include <fmt/format.h>

#include "execution/temporal/duration.h"
#include "execution/temporal/internal.h"
#include "execution/temporal/iso_text.h"

namespace qv::execution {

using namespace temporal_internal;
using IT = IntervalTemporal;

namespace between_detail {

struct Wall {
  std::int64_t day;
  std::int64_t nanos;
};

Result<std::int32_t> zone_offset_at(const IntervalZone& zone, std::int64_t seconds, std::uint32_t nanos) {
  if (const auto* f = std::get_if<IntervalZone::Fixed>(&zone.zone)) return f->offset;
  return timezone_offset_at(seconds, nanos, std::get<IntervalZone::Named>(zone.zone).name.view());
}

// Wall clock of an instant under a zone.
Result<Wall> wall_clock(std::int64_t seconds, std::uint32_t nanos, const IntervalZone& zone) {
  auto off = QV_TRY(zone_offset_at(zone, seconds, nanos));
  std::int64_t local;
  if (__builtin_add_overflow(seconds, std::int64_t(off), &local)) return range_error("zoned datetime overflow");
  if (nanos >= kNanosPerSecond) return range_error("local datetime nanoseconds are invalid");
  std::int64_t day = floor_div<std::int64_t>(local, kSecondsPerDay);
  QV_CHECK(CivilDate::from_epoch_day(day));
  return Wall{day, floor_mod<std::int64_t>(local, kSecondsPerDay) * kNanosPerSecond + nanos};
}

bool is_timelike(const IT& t) {
  return std::holds_alternative<IT::LocalTime>(t.v) || std::holds_alternative<IT::Time>(t.v);
}
bool is_zoned(const IT& t) {
  return std::holds_alternative<IT::Time>(t.v) || std::holds_alternative<IT::DateTime>(t.v);
}
IntervalZone zone_of(const IT& t) {
  if (const auto* tm = std::get_if<IT::Time>(&t.v)) return IntervalZone{IntervalZone::Fixed{tm->offset}};
  return std::get<IT::DateTime>(t.v).zone;
}

// The right date adjusted so that only complete days (or months) count.
std::int64_t adjusted_right_day(const Wall& l, const Wall& r) {
  if (r.day > l.day && r.nanos < l.nanos) return r.day - 1;
  if (r.day < l.day && r.nanos > l.nanos) return r.day + 1;
  return r.day;
}

// Both operands as wall clocks, for pairs with dates: two local date-times, or
// two date-times read in the left operand's zone.
Result<std::optional<std::pair<Wall, Wall>>> wall_pair(const IT& l, const IT& r) {
  using Out = std::optional<std::pair<Wall, Wall>>;
  if (const auto* a = std::get_if<IT::LocalDateTime>(&l.v)) {
    if (const auto* b = std::get_if<IT::LocalDateTime>(&r.v))
      return Out(std::pair{Wall{a->value.day, a->value.nanos}, Wall{b->value.day, b->value.nanos}});
  }
  if (const auto* a = std::get_if<IT::DateTime>(&l.v)) {
    if (const auto* b = std::get_if<IT::DateTime>(&r.v)) {
      auto lw = QV_TRY(wall_clock(a->seconds, a->nanos, a->zone));
      auto rw = QV_TRY(wall_clock(b->seconds, b->nanos, a->zone));
      return Out(std::pair{lw, rw});
    }
  }
  return Out();
}

}  // namespace between_detail

using namespace between_detail;

Result<IT> IT::from_value(const TemporalArg& value) {
  const auto* s = value.scalar();
  auto err = [] { return type_error("InvalidArgumentType: duration between functions require temporal values"); };
  if (!s) return err();
  switch (scalar_kind(*s)) {
    case ScalarKind::Date: {
      auto d = std::get<DateValue>(*s).days;
      QV_CHECK(CivilDate::from_epoch_day(d));
      return IT{Date{d}};
    }
    case ScalarKind::LocalTime: {
      auto n = std::get<LocalTimeValue>(*s).nanos;
      if (n < 0 || n > kNanosPerDay - 1) return range_error("temporal clock is outside one day");
      return IT{LocalTime{n}};
    }
    case ScalarKind::ZonedTime: {
      const auto& t = std::get<ZonedTimeValue>(*s);
      if (t.nanos < 0 || t.nanos > kNanosPerDay - 1) return range_error("temporal clock is outside one day");
      return IT{Time{t.offset_seconds, t.nanos}};
    }
    case ScalarKind::LocalDateTime: {
      const auto& t = std::get<LocalDateTimeValue>(*s);
      if (t.nanos >= kNanosPerSecond) return range_error("local datetime nanoseconds are invalid");
      std::int64_t day = floor_div<std::int64_t>(t.seconds, kSecondsPerDay);
      QV_CHECK(CivilDate::from_epoch_day(day));
      return IT{LocalDateTime{{day, floor_mod<std::int64_t>(t.seconds, kSecondsPerDay) * kNanosPerSecond + t.nanos}}};
    }
    case ScalarKind::ZonedDateTime: {
      const auto& t = std::get<ZonedDateTimeValue>(*s);
      std::string_view z = t.timezone.view();
      IntervalZone zone;
      if (is_utc_or_z(z)) {
        zone.zone = IntervalZone::Fixed{0};
      } else if (auto off = scan_offset(z); off && *off > -86'400 && *off < 86'400) {
        zone.zone = IntervalZone::Fixed{static_cast<std::int32_t>(*off)};
      } else if (canonical_zone_text(z)) {
        zone.zone = IntervalZone::Named{t.timezone};
      } else {
        return type_error(fmt::format("InvalidArgumentValue: unknown timezone `{}`", z));
      }
      return IT{DateTime{t.nanos, t.seconds, std::move(zone)}};
    }
    default: return err();
  }
}

Result<IT> interval_zoned_from_local(std::int64_t day, std::int64_t n, const IntervalZone& zone) {
  if (n < 0 || n > kNanosPerDay - 1) return range_error("local datetime clock is outside one day");
  std::int64_t local;
  if (__builtin_mul_overflow(day, kSecondsPerDay, &local) || __builtin_add_overflow(local, n / kNanosPerSecond, &local))
    return range_error("local datetime overflow");
  auto nanos = static_cast<std::uint32_t>(n % kNanosPerSecond);
  if (const auto* f = std::get_if<IntervalZone::Fixed>(&zone.zone)) {
    std::int64_t utc;
    if (__builtin_sub_overflow(local, std::int64_t(f->offset), &utc)) return range_error("zoned datetime overflow");
    return IT{IT::DateTime{nanos, utc, zone}};
  }
  auto civil = QV_TRY(CivilDate::from_epoch_day(day));
  if (!lib_year_in_range(civil.year)) return range_error("named-zone datetime is outside the supported calendar range");
  auto placed = QV_TRY(
      zoned_datetime_scalar(LocalDateTimeValue{local, nanos}, std::get<IntervalZone::Named>(zone.zone).name.view()));
  return IT{IT::DateTime{nanos, placed.seconds, zone}};
}

Result<IT> IT::attach_zone(const IT& operand, const IntervalZone& zone) {
  if (const auto* lt = std::get_if<LocalTime>(&operand.v)) {
    if (const auto* f = std::get_if<IntervalZone::Fixed>(&zone.zone)) return IT{Time{f->offset, lt->nanos}};
    return type_error("named timezones cannot be attached to a local time without a date");
  }
  if (const auto* ldt = std::get_if<LocalDateTime>(&operand.v))
    return interval_zoned_from_local(ldt->value.day, ldt->value.nanos, zone);
  return operand;
}

Result<std::int64_t> IT::date_epoch_day(const IT& operand) {
  if (const auto* d = std::get_if<Date>(&operand.v)) return d->day;
  if (const auto* l = std::get_if<LocalDateTime>(&operand.v)) return l->value.day;
  if (const auto* z = std::get_if<DateTime>(&operand.v)) return QV_TRY(wall_clock(z->seconds, z->nanos, z->zone)).day;
  return type_error("temporal value has no date component");
}

// A move by no days (or months) keeps the value: an instant in an overlap
// hour is valid, and placing its wall clock in the zone again would not be.
Result<IT> IT::add_days(const IT& operand, std::int64_t days) {
  if (days == 0 && !is_timelike(operand)) return operand;
  std::int64_t out;
  if (const auto* d = std::get_if<Date>(&operand.v)) {
    if (__builtin_add_overflow(d->day, days, &out)) return range_error("calendar day overflow");
    return IT{Date{out}};
  }
  if (const auto* l = std::get_if<LocalDateTime>(&operand.v)) {
    if (__builtin_add_overflow(l->value.day, days, &out)) return range_error("calendar day overflow");
    return IT{LocalDateTime{{out, l->value.nanos}}};
  }
  if (const auto* z = std::get_if<DateTime>(&operand.v)) {
    auto w = QV_TRY(wall_clock(z->seconds, z->nanos, z->zone));
    if (__builtin_add_overflow(w.day, days, &out)) return range_error("calendar day overflow");
    return interval_zoned_from_local(out, w.nanos, z->zone);
  }
  return type_error("days cannot be added to a temporal value without a date");
}

namespace between_detail {
Result<std::int64_t> move_day_by_months(std::int64_t day, std::int64_t months) {
  auto civil = QV_TRY(CivilDate::from_epoch_day(day));
  auto moved = QV_TRY(civil.add_months(months));
  return moved.epoch_day();
}
}  // namespace between_detail

Result<IT> IT::add_months(const IT& operand, std::int64_t months) {
  if (months == 0 && !is_timelike(operand)) return operand;
  if (const auto* d = std::get_if<Date>(&operand.v)) {
    auto day = QV_TRY(move_day_by_months(d->day, months));
    return IT{Date{day}};
  }
  if (const auto* l = std::get_if<LocalDateTime>(&operand.v)) {
    auto day = QV_TRY(move_day_by_months(l->value.day, months));
    return IT{LocalDateTime{{day, l->value.nanos}}};
  }
  if (const auto* z = std::get_if<DateTime>(&operand.v)) {
    auto w = QV_TRY(wall_clock(z->seconds, z->nanos, z->zone));
    return interval_zoned_from_local(QV_TRY(move_day_by_months(w.day, months)), w.nanos, z->zone);
  }
  return type_error("months cannot be added to a temporal value without a date");
}

Result<std::pair<IT, IT>> normalize_interval_pair(const IT& left, const IT& right, int mode) {
  IT l = left, r = right;
  bool ld = std::holds_alternative<IT::Date>(l.v), rd = std::holds_alternative<IT::Date>(r.v);
  auto to_ldt = [](IT& t) {
    if (const auto* d = std::get_if<IT::Date>(&t.v)) t = IT{IT::LocalDateTime{{d->day, 0}}};
  };
  if (mode == 2 || !(ld && rd)) {
    to_ldt(l);
    to_ldt(r);
  }
  auto take_date = [](IT& time, const IT& other) -> Result<void> {
    std::int64_t d = QV_TRY(IT::date_epoch_day(other));
    if (const auto* lt = std::get_if<IT::LocalTime>(&time.v)) {
      time = IT{IT::LocalDateTime{{d, lt->nanos}}};
    } else {
      const auto& tm = std::get<IT::Time>(time.v);
      time = QV_TRY(interval_zoned_from_local(d, tm.nanos, IntervalZone{IntervalZone::Fixed{tm.offset}}));
    }
    return {};
  };
  if (is_timelike(l) && !is_timelike(r)) QV_CHECK(take_date(l, r));
  else if (is_timelike(r) && !is_timelike(l)) QV_CHECK(take_date(r, l));
  if (is_zoned(l) && !is_zoned(r)) r = QV_TRY(IT::attach_zone(r, zone_of(l)));
  else if (is_zoned(r) && !is_zoned(l)) l = QV_TRY(IT::attach_zone(l, zone_of(r)));
  return std::pair{std::move(l), std::move(r)};
}

Result<std::int64_t> complete_months_between_dates(const CivilDate& a, const CivilDate& b) {
  i128 m = i128(12) * (i128(b.year) - a.year) + (i128(b.month) - a.month);
  i128 k = 32 * m + (i128(b.day) - a.day);
  i128 out = k / 32;
  if (!fits_i64(out)) return range_error("duration months overflow");
  return static_cast<std::int64_t>(out);
}

Result<std::int64_t> interval_until_days(const IT& left, const IT& right) {
  auto [l, r] = QV_TRY(normalize_interval_pair(left, right, 1));
  i128 diff;
  if (std::holds_alternative<IT::Date>(l.v) && std::holds_alternative<IT::Date>(r.v)) {
    diff = i128(std::get<IT::Date>(r.v).day) - std::get<IT::Date>(l.v).day;
  } else {
    auto walls = QV_TRY(wall_pair(l, r));
    if (!walls) return type_error("UnsupportedTemporalUnit: days require temporal values with a date");
    diff = i128(adjusted_right_day(walls->first, walls->second)) - walls->first.day;
  }
  if (!fits_i64(diff)) return range_error("duration days overflow");
  return static_cast<std::int64_t>(diff);
}

Result<std::int64_t> interval_until_months(const IT& left, const IT& right) {
  auto [l, r] = QV_TRY(normalize_interval_pair(left, right, 0));
  if (std::holds_alternative<IT::Date>(l.v) && std::holds_alternative<IT::Date>(r.v)) {
    auto a = QV_TRY(CivilDate::from_epoch_day(std::get<IT::Date>(l.v).day));
    auto b = QV_TRY(CivilDate::from_epoch_day(std::get<IT::Date>(r.v).day));
    return complete_months_between_dates(a, b);
  }
  auto walls = QV_TRY(wall_pair(l, r));
  if (!walls) return type_error("UnsupportedTemporalUnit: months require temporal values with a date");
  auto a = QV_TRY(CivilDate::from_epoch_day(walls->first.day));
  auto b = QV_TRY(CivilDate::from_epoch_day(adjusted_right_day(walls->first, walls->second)));
  return complete_months_between_dates(a, b);
}

Result<i128> interval_until_nanos(const IT& left, const IT& right) {
  auto [l, r] = QV_TRY(normalize_interval_pair(left, right, 2));
  if (const auto* a = std::get_if<IT::LocalTime>(&l.v))
    if (const auto* b = std::get_if<IT::LocalTime>(&r.v)) return i128(b->nanos) - a->nanos;
  if (const auto* a = std::get_if<IT::Time>(&l.v))
    if (const auto* b = std::get_if<IT::Time>(&r.v))
      return (i128(b->nanos) - i128(b->offset) * kNanosPerSecond) -
             (i128(a->nanos) - i128(a->offset) * kNanosPerSecond);
  if (const auto* a = std::get_if<IT::LocalDateTime>(&l.v))
    if (const auto* b = std::get_if<IT::LocalDateTime>(&r.v))
      return (i128(b->value.day) * kNanosPerDay + b->value.nanos) -
             (i128(a->value.day) * kNanosPerDay + a->value.nanos);
  if (const auto* a = std::get_if<IT::DateTime>(&l.v))
    if (const auto* b = std::get_if<IT::DateTime>(&r.v))
      return (i128(b->seconds) * kNanosPerSecond + b->nanos) - (i128(a->seconds) * kNanosPerSecond + a->nanos);
  return type_error("temporal values cannot be normalized to a common clock");
}

Result<TemporalScalar> temporal_duration_function(std::string_view name, std::span<const TemporalArg> args) {
  if (args.size() != 2) return std::unexpected(arity_error(name, "2", args.size()));
  if (args[0].is_null() || args[1].is_null()) return TemporalScalar(NullValue{});
  auto left = QV_TRY(IT::from_value(args[0]));
  auto right = QV_TRY(IT::from_value(args[1]));
  if (name == "duration.between") {
    std::int64_t months = 0, days = 0;
    IT mid = left;
    if (!is_timelike(left) && !is_timelike(right)) {
      months = QV_TRY(interval_until_months(left, right));
      mid = QV_TRY(IT::add_months(left, months));
      days = QV_TRY(interval_until_days(mid, right));
      mid = QV_TRY(IT::add_days(mid, days));
    }
    i128 n = QV_TRY(interval_until_nanos(mid, right));
    return TemporalScalar(QV_TRY(normalized_duration_value(months, days, 0, n)));
  }
  if (name == "duration.inmonths")
    return TemporalScalar(QV_TRY(normalized_duration_value(QV_TRY(interval_until_months(left, right)), 0, 0, 0)));
  if (name == "duration.indays")
    return TemporalScalar(QV_TRY(normalized_duration_value(0, QV_TRY(interval_until_days(left, right)), 0, 0)));
  if (name == "duration.inseconds")
    return TemporalScalar(QV_TRY(normalized_duration_value(0, 0, 0, QV_TRY(interval_until_nanos(left, right)))));
  return internal_error("temporal duration function dispatch is inconsistent");
}

}  // namespace qv::execution

#include "execution/temporal/duration.h"

#include <algorithm>
#include <cmath>
#include <string>

#include <fmt/format.h>

#include "execution/temporal/constructors.h"
#include "execution/temporal/internal.h"
#include "execution/temporal/iso_grammar.h"
#include "execution/temporal/iso_text.h"

namespace qv::execution {

using namespace temporal_internal;

Error arity_error(std::string_view name, std::string_view expected, std::size_t received) {
  return Error(ErrorCode::QueryType, fmt::format("{} requires {} arguments but received {}", name, expected, received));
}

Result<DurationValue> normalized_duration_value(i128 months, i128 days, i128 seconds, i128 nanos) {
  i128 q = floor_div<i128>(nanos, kNanosPerSecond);
  i128 n = nanos - q * kNanosPerSecond;
  i128 s;
  if (__builtin_add_overflow(seconds, q, &s)) return range_error("duration seconds overflow");
  if (!fits_i64(months)) return range_error("duration months overflow");
  if (!fits_i64(days)) return range_error("duration days overflow");
  if (!fits_i64(s)) return range_error("duration seconds overflow");
  return DurationValue{static_cast<std::int64_t>(months), static_cast<std::int64_t>(days), static_cast<std::int64_t>(s),
                       static_cast<std::int32_t>(n)};
}

namespace duration_detail {
constexpr double kTwo63 = 9223372036854775808.0;
bool in_i64_range(double v) { return std::isfinite(v) && v >= -kTwo63 && v < kTwo63; }
std::unexpected<Error> component_range(const char* name) {
  return range_error(fmt::format("duration {} component is outside the supported range", name));
}
}  // namespace duration_detail

Result<DurationValue> approximate_duration_value(double months, double days, double seconds, double nanos) {
  using namespace duration_detail;
  if (!in_i64_range(months)) return component_range("months");
  double m = std::trunc(months);
  days = days + (months - m) * 2629746.0 / 86400.0;
  if (!in_i64_range(days)) return component_range("days");
  double d = std::trunc(days);
  seconds = seconds + (days - d) * 86400.0;
  if (!in_i64_range(seconds)) return component_range("seconds");
  double s = std::trunc(seconds);
  nanos = nanos + (seconds - s) * 1e9;
  if (!in_i64_range(nanos)) return component_range("nanoseconds");
  auto n = static_cast<std::int64_t>(std::trunc(nanos));
  std::int64_t carry = floor_div<std::int64_t>(n, kNanosPerSecond), secs;
  if (__builtin_add_overflow(static_cast<std::int64_t>(s), carry, &secs))
    return range_error("duration seconds overflow");
  return DurationValue{static_cast<std::int64_t>(m), static_cast<std::int64_t>(d), secs,
                       static_cast<std::int32_t>(n - carry * kNanosPerSecond)};
}

namespace {

// The error of a text the grammar refuses: the first fault a reading from
// the left meets, or the sum that leaves its range. Only its errors are
// used; the grammar gives the values.
Result<DurationValue> duration_refusal(std::string_view text) {
  int sign = 1;
  std::string_view rest;
  if (text.starts_with("P")) rest = text.substr(1);
  else if (text.starts_with("-P")) rest = text.substr(2), sign = -1;
  else if (text.starts_with("+P")) rest = text.substr(2);
  else return type_error("duration must use ISO-8601 P notation");
  if (rest.empty()) return type_error("duration must contain at least one component");

  constexpr i128 kScale = 1'000'000'000;
  std::string buffer;
  bool time_part = false, time_designator_seen = false;
  // Designators already used, one bit per (part, letter). Only the seven valid
  // pairs need tracking: any other designator fails as unsupported the first time.
  unsigned seen = 0;
  bool any_designator = false;
  i128 months = 0, days = 0, seconds = 0;
  auto invalid_component = [] { return type_error("invalid duration component"); };

  std::size_t i = 0;
  while (i < rest.size()) {
    // One Unicode character (a UTF-8 lead byte and its continuation bytes).
    std::size_t len = 1;
    auto lead = static_cast<unsigned char>(rest[i]);
    if (lead >= 0xC0) {
      while (i + len < rest.size() && (static_cast<unsigned char>(rest[i + len]) & 0xC0) == 0x80) ++len;
    }
    std::string_view ch = rest.substr(i, len);
    i += len;
    char c = ch[0];
    if (ch == "T") {
      if (!buffer.empty() || time_part) return type_error("invalid duration");
      time_part = true;
      continue;
    }
    if ((c >= '0' && c <= '9') || c == '.') {
      buffer += c;
      continue;
    }
    if ((c == '+' || c == '-') && buffer.empty()) {
      buffer += c;
      continue;
    }
    if (buffer.empty()) return invalid_component();
    if (auto pos = std::string_view("YMWDHMS").find(c); ch.size() == 1 && pos != std::string_view::npos) {
      unsigned bit = 1u << ((time_part ? 7 : 0) + pos);
      if (seen & bit) return type_error("duration repeats a component");
      seen |= bit;
    }
    any_designator = true;
    // The number: sign, integer digits, optional fraction of 1 to 9 digits.
    std::string_view num = buffer;
    bool neg = false;
    if (num[0] == '+' || num[0] == '-') {
      neg = num[0] == '-';
      num.remove_prefix(1);
    }
    auto dot = num.find('.');
    std::string_view ip = num.substr(0, dot);
    std::string_view fp = dot == std::string_view::npos ? std::string_view{} : num.substr(dot + 1);
    auto digits_only = [](std::string_view s) {
      for (char d : s)
        if (d < '0' || d > '9') return false;
      return true;
    };
    if (ip.empty() || !digits_only(ip)) return invalid_component();
    if (dot != std::string_view::npos && (fp.empty() || fp.size() > 9 || !digits_only(fp))) return invalid_component();
    i128 v = 0;
    for (char d : ip) {
      if (__builtin_mul_overflow(v, i128(10), &v) || __builtin_add_overflow(v, i128(d - '0'), &v))
        return range_error("duration component is out of range");
    }
    if (__builtin_mul_overflow(v, kScale, &v)) return range_error("duration component is out of range");
    i128 frac = 0;
    for (std::size_t k = 0; k < 9; ++k) frac = frac * 10 + (k < fp.size() ? fp[k] - '0' : 0);
    if (__builtin_add_overflow(v, frac, &v)) return range_error("duration component is out of range");
    if (neg) v = -v;

    auto add_to = [&](i128& acc, i128 factor, const char* product_msg, const char* sum_msg) -> Result<void> {
      i128 p;
      if (__builtin_mul_overflow(v, factor, &p)) return range_error(product_msg);
      if (__builtin_add_overflow(acc, p, &acc)) return range_error(sum_msg);
      return {};
    };
    if (!time_part && ch == "Y") QV_CHECK(add_to(months, 12, "duration years overflow", "duration months overflow"));
    else if (!time_part && ch == "M")
      QV_CHECK(add_to(months, 1, "duration months overflow", "duration months overflow"));
    else if (!time_part && ch == "W") QV_CHECK(add_to(days, 7, "duration weeks overflow", "duration days overflow"));
    else if (!time_part && ch == "D") QV_CHECK(add_to(days, 1, "duration days overflow", "duration days overflow"));
    else if (time_part && ch == "H")
      QV_CHECK(add_to(seconds, 3600, "duration seconds overflow", "duration seconds overflow"));
    else if (time_part && ch == "M")
      QV_CHECK(add_to(seconds, 60, "duration seconds overflow", "duration seconds overflow"));
    else if (time_part && ch == "S")
      QV_CHECK(add_to(seconds, 1, "duration seconds overflow", "duration seconds overflow"));
    else return type_error("unsupported duration component");
    if (time_part) time_designator_seen = true;
    buffer.clear();
  }
  if (!buffer.empty() || !any_designator || (time_part && !time_designator_seen))
    return type_error("duration component is missing a unit or time component");

  if (__builtin_mul_overflow(months, i128(sign), &months)) return range_error("duration months overflow");
  if (__builtin_mul_overflow(days, i128(sign), &days)) return range_error("duration days overflow");
  if (__builtin_mul_overflow(seconds, i128(sign), &seconds)) return range_error("duration seconds overflow");
  i128 m = months / kScale, r = months - m * kScale, x, p1, p2;
  if (__builtin_mul_overflow(r, i128(2'629'746), &p1) || __builtin_mul_overflow(days, i128(86'400), &p2) ||
      __builtin_add_overflow(p1, p2, &x))
    return range_error("duration days overflow");
  constexpr i128 kDayNanos = i128(86'400) * kScale;
  i128 d = x / kDayNanos, t;
  if (__builtin_add_overflow(x - d * kDayNanos, seconds, &t)) return range_error("duration seconds overflow");
  i128 s = floor_div<i128>(t, kScale);
  i128 n = t - s * kScale;
  if (!fits_i64(m)) return range_error("duration months overflow");
  if (!fits_i64(d)) return range_error("duration days overflow");
  if (!fits_i64(s)) return range_error("duration seconds overflow");
  return DurationValue{static_cast<std::int64_t>(m), static_cast<std::int64_t>(d), static_cast<std::int64_t>(s),
                       static_cast<std::int32_t>(n)};
}

}  // namespace

Result<DurationValue> parse_duration(std::string_view text) {
  if (auto read = parse_resident_iso_duration(text)) return *read;
  QV_TRY(duration_refusal(text));
  return type_error("invalid duration");
}

Result<std::variant<std::int64_t, double>> duration_map_number(const TemporalArgMap& map, std::string_view key) {
  using Number = std::variant<std::int64_t, double>;
  const TemporalArg* v = temporal_map_find(map, key);
  if (!v) return Number(std::int64_t{0});
  const auto* s = v->scalar();
  if (s)
    if (const auto* i = std::get_if<IntValue>(s)) return Number(i->value);
  if (s)
    if (const auto* f = std::get_if<FloatValue>(s)) {
      if (!std::isfinite(f->value))
        return type_error(fmt::format("InvalidArgumentValue: duration field `{}` must be finite", key));
      return Number(f->value);
    }
  return type_error(fmt::format("InvalidArgumentType: duration field `{}` must be numeric", key));
}

Result<TemporalScalar> duration_constructor(const TemporalArg& value) {
  if (const auto* s = value.scalar()) {
    if (std::holds_alternative<NullValue>(*s)) return TemporalScalar(NullValue{});
    if (const auto* str = std::get_if<StringValue>(s)) return TemporalScalar(QV_TRY(parse_duration(str->value)));
  }
  const auto* map = value.map();
  if (!map) return type_error("InvalidArgumentType: duration requires a STRING or MAP");
  static constexpr std::string_view kKeys[10] = {"years",   "months",  "weeks",        "days",         "hours",
                                                 "minutes", "seconds", "milliseconds", "microseconds", "nanoseconds"};
  for (const auto& [key, v] : *map) {
    bool known = false;
    for (auto k : kKeys) known |= k == key;
    if (!known) return type_error(fmt::format("InvalidArgumentValue: `{}` is not a duration field", key));
  }
  std::int64_t ints[10] = {};
  double floats[10] = {};
  bool any_float = false;
  for (int i = 0; i < 10; ++i) {
    auto n = QV_TRY(duration_map_number(*map, kKeys[i]));
    if (const auto* k = std::get_if<std::int64_t>(&n)) {
      ints[i] = *k;
      floats[i] = static_cast<double>(*k);
    } else {
      floats[i] = std::get<double>(n);
      any_float = true;
    }
  }
  if (!any_float) {
    return TemporalScalar(QV_TRY(normalized_duration_value(
        i128(12) * ints[0] + ints[1], i128(7) * ints[2] + ints[3], i128(3600) * ints[4] + i128(60) * ints[5] + ints[6],
        i128(1'000'000) * ints[7] + i128(1'000) * ints[8] + ints[9])));
  }
  const double* f = floats;
  return TemporalScalar(QV_TRY(approximate_duration_value(
      f[0] * 12 + f[1], f[2] * 7 + f[3], f[4] * 3600 + f[5] * 60 + f[6], f[7] * 1e6 + f[8] * 1e3 + f[9])));
}

Result<TemporalScalar> evaluate_explicit_duration_constructor(std::span<const TemporalArg> args) {
  if (args.size() != 1) return std::unexpected(arity_error("duration", "1", args.size()));
  for (const auto& a : args)
    if (a.is_null()) return TemporalScalar(NullValue{});
  return duration_constructor(args[0]);
}

namespace duration_detail {
Result<DurationValue> combine(const DurationValue& a, const DurationValue& b, int sign) {
  std::int64_t months, days;
  bool mo = sign > 0 ? __builtin_add_overflow(a.months, b.months, &months)
                     : __builtin_sub_overflow(a.months, b.months, &months);
  if (mo) return range_error("duration months overflow");
  bool dov = sign > 0 ? __builtin_add_overflow(a.days, b.days, &days) : __builtin_sub_overflow(a.days, b.days, &days);
  if (dov) return range_error("duration days overflow");
  i128 n = i128(a.nanos) + sign * i128(b.nanos);
  i128 carry = floor_div<i128>(n, kNanosPerSecond);
  i128 s = i128(a.seconds) + sign * i128(b.seconds) + carry;
  if (!fits_i64(s)) return range_error("duration seconds overflow");
  return DurationValue{months, days, static_cast<std::int64_t>(s),
                       static_cast<std::int32_t>(n - carry * kNanosPerSecond)};
}
std::optional<double> as_number(const TemporalScalar& v) {
  if (const auto* i = std::get_if<IntValue>(&v)) return static_cast<double>(i->value);
  if (const auto* f = std::get_if<FloatValue>(&v)) return f->value;
  return std::nullopt;
}
bool is_number(const TemporalScalar& v) {
  return std::holds_alternative<IntValue>(v) || std::holds_alternative<FloatValue>(v);
}
}  // namespace duration_detail

Result<DurationValue> add_durations(const DurationValue& a, const DurationValue& b) {
  return duration_detail::combine(a, b, 1);
}
Result<DurationValue> subtract_durations(const DurationValue& a, const DurationValue& b) {
  return duration_detail::combine(a, b, -1);
}

Result<DurationValue> scale_duration(const DurationValue& d, const TemporalScalar& number) {
  if (const auto* k = std::get_if<IntValue>(&number)) {
    i128 m = i128(d.months) * k->value;
    if (!fits_i64(m)) return range_error("duration months overflow");
    i128 dd = i128(d.days) * k->value;
    if (!fits_i64(dd)) return range_error("duration days overflow");
    i128 p = i128(d.nanos) * k->value;
    i128 carry = floor_div<i128>(p, kNanosPerSecond);
    i128 s = i128(d.seconds) * k->value + carry;
    if (!fits_i64(s)) return range_error("duration seconds overflow");
    return DurationValue{static_cast<std::int64_t>(m), static_cast<std::int64_t>(dd), static_cast<std::int64_t>(s),
                         static_cast<std::int32_t>(p - carry * kNanosPerSecond)};
  }
  if (const auto* f = std::get_if<FloatValue>(&number)) {
    double x = f->value;
    return approximate_duration_value(x * static_cast<double>(d.months), x * static_cast<double>(d.days),
                                      x * static_cast<double>(d.seconds), x * static_cast<double>(d.nanos));
  }
  return type_error("duration can only be multiplied by a number");
}

Result<DurationValue> divide_duration(const DurationValue& d, const TemporalScalar& number) {
  auto x = duration_detail::as_number(number);
  if (!x) return type_error("duration can only be divided by a number");
  if (*x == 0.0) return type_error("cannot divide a duration by zero");
  return approximate_duration_value(static_cast<double>(d.months) / *x, static_cast<double>(d.days) / *x,
                                    static_cast<double>(d.seconds) / *x, static_cast<double>(d.nanos) / *x);
}

Result<std::optional<TemporalScalar>> evaluate_duration_addition(const TemporalScalar& l, const TemporalScalar& r) {
  const auto* ld = std::get_if<DurationValue>(&l);
  const auto* rd = std::get_if<DurationValue>(&r);
  if (ld && rd) return std::optional<TemporalScalar>(QV_TRY(add_durations(*ld, *rd)));
  if (rd && is_temporal_kind(scalar_kind(l)))
    return std::optional<TemporalScalar>(QV_TRY(apply_duration_to_temporal(l, *rd, 1)));
  if (ld && is_temporal_kind(scalar_kind(r)))
    return std::optional<TemporalScalar>(QV_TRY(apply_duration_to_temporal(r, *ld, 1)));
  return std::optional<TemporalScalar>();
}

Result<std::optional<TemporalScalar>> evaluate_duration_subtraction(const TemporalScalar& l, const TemporalScalar& r) {
  const auto* ld = std::get_if<DurationValue>(&l);
  const auto* rd = std::get_if<DurationValue>(&r);
  if (ld && rd) return std::optional<TemporalScalar>(QV_TRY(subtract_durations(*ld, *rd)));
  if (rd && is_temporal_kind(scalar_kind(l)))
    return std::optional<TemporalScalar>(QV_TRY(apply_duration_to_temporal(l, *rd, -1)));
  return std::optional<TemporalScalar>();
}

Result<std::optional<TemporalScalar>> evaluate_duration_multiplication(const TemporalScalar& l,
                                                                       const TemporalScalar& r) {
  const auto* ld = std::get_if<DurationValue>(&l);
  const auto* rd = std::get_if<DurationValue>(&r);
  if (ld && duration_detail::is_number(r)) return std::optional<TemporalScalar>(QV_TRY(scale_duration(*ld, r)));
  if (rd && duration_detail::is_number(l)) return std::optional<TemporalScalar>(QV_TRY(scale_duration(*rd, l)));
  return std::optional<TemporalScalar>();
}

Result<std::optional<TemporalScalar>> evaluate_duration_division(const TemporalScalar& l, const TemporalScalar& r) {
  const auto* ld = std::get_if<DurationValue>(&l);
  if (ld && duration_detail::is_number(r)) return std::optional<TemporalScalar>(QV_TRY(divide_duration(*ld, r)));
  return std::optional<TemporalScalar>();
}

Result<CalendarDateTime> checked_add_calendar_to_local_datetime(const CalendarDateTime& v, std::int64_t months,
                                                                std::int64_t days, int sign) {
  CivilDate d = civil_from_days_unchecked(v.day);
  i128 total = i128(sign) * months + i128(12) * d.year + (d.month - 1);
  i128 ny = floor_div<i128>(total, 12);
  if (ny < INT32_MIN || ny > INT32_MAX) return range_error("calendar year overflow");
  auto y = static_cast<std::int64_t>(ny);
  auto m = static_cast<std::uint32_t>(total - ny * 12 + 1);
  if (!lib_year_in_range(y)) return range_error("calendar date is outside the supported range");
  std::uint32_t day = std::min(d.day, month_length(y, m));
  i128 moved = i128(civil_days_unchecked(y, m, day)) + i128(sign) * days;
  i128 from_year_one = moved + 719'162;
  if (from_year_one < INT32_MIN || from_year_one > INT32_MAX) return range_error("calendar day overflow");
  if (!lib_day_in_range(static_cast<std::int64_t>(moved)))
    return range_error("calendar date is outside the supported range");
  return CalendarDateTime{static_cast<std::int64_t>(moved), v.second_of_day, v.nanos};
}

namespace duration_detail {
Result<std::pair<std::int64_t, std::uint32_t>> add_clock_exact(std::int64_t seconds, std::int64_t nanos,
                                                               const DurationValue& d, int sign) {
  i128 t = i128(seconds) * kNanosPerSecond + nanos + sign * (i128(d.seconds) * kNanosPerSecond + d.nanos);
  i128 s = floor_div<i128>(t, kNanosPerSecond);
  if (!fits_i64(s)) return range_error("datetime duration overflow");
  auto out = std::pair{static_cast<std::int64_t>(s), static_cast<std::uint32_t>(t - s * kNanosPerSecond)};
  if (!lib_datetime_valid(out.first, out.second)) return range_error("datetime is outside the supported range");
  return out;
}
}  // namespace duration_detail

Result<TemporalScalar> apply_duration_to_temporal(const TemporalScalar& value, const DurationValue& d, int sign) {
  auto clock_move = [&](std::int64_t n) {
    i128 t = i128(n) + sign * (i128(d.seconds) * kNanosPerSecond + d.nanos);
    return static_cast<std::int64_t>(floor_mod<i128>(t, kNanosPerDay));
  };
  switch (scalar_kind(value)) {
    case ScalarKind::Date: {
      if (sign < 0 && d.months == INT64_MIN) return range_error("date duration overflow");
      auto civil = QV_TRY(CivilDate::from_epoch_day(std::get<DateValue>(value).days));
      auto moved = QV_TRY(civil.add_months(sign * d.months));
      i128 day = QV_TRY(moved.epoch_day());
      i128 shifted = day + sign * (i128(d.days) + d.seconds / kSecondsPerDay);
      if (!fits_i64(shifted)) return range_error("date duration overflow");
      QV_CHECK(CivilDate::from_epoch_day(static_cast<std::int64_t>(shifted)));
      return TemporalScalar(DateValue{static_cast<std::int64_t>(shifted)});
    }
    case ScalarKind::LocalTime:
      return TemporalScalar(LocalTimeValue{clock_move(std::get<LocalTimeValue>(value).nanos)});
    case ScalarKind::ZonedTime: {
      const auto& t = std::get<ZonedTimeValue>(value);
      return TemporalScalar(ZonedTimeValue{clock_move(t.nanos), t.offset_seconds});
    }
    case ScalarKind::LocalDateTime: {
      const auto& t = std::get<LocalDateTimeValue>(value);
      if (!lib_datetime_valid(t.seconds, t.nanos)) return range_error("local datetime is outside the supported range");
      CalendarDateTime c{floor_div<std::int64_t>(t.seconds, kSecondsPerDay),
                         floor_mod<std::int64_t>(t.seconds, kSecondsPerDay), t.nanos};
      auto moved = QV_TRY(checked_add_calendar_to_local_datetime(c, d.months, d.days, sign));
      auto [s, n] = QV_TRY(
          duration_detail::add_clock_exact(moved.day * kSecondsPerDay + moved.second_of_day, moved.nanos, d, sign));
      return TemporalScalar(LocalDateTimeValue{s, n});
    }
    case ScalarKind::ZonedDateTime: {
      const auto& t = std::get<ZonedDateTimeValue>(value);
      std::int64_t base_s = t.seconds;
      std::uint32_t base_n = t.nanos;
      if (d.months != 0 || d.days != 0) {
        auto local = QV_TRY(zoned_datetime_local(t.seconds, t.nanos, t.timezone.view()));
        CalendarDateTime c{floor_div<std::int64_t>(local.seconds, kSecondsPerDay),
                           floor_mod<std::int64_t>(local.seconds, kSecondsPerDay), local.nanos};
        auto moved = QV_TRY(checked_add_calendar_to_local_datetime(c, d.months, d.days, sign));
        auto placed = QV_TRY(zoned_datetime_scalar(
            LocalDateTimeValue{moved.day * kSecondsPerDay + moved.second_of_day, moved.nanos}, t.timezone.view()));
        base_s = placed.seconds;
        base_n = placed.nanos;
      }
      auto [s, n] = QV_TRY(duration_detail::add_clock_exact(base_s, base_n, d, sign));
      auto out = QV_TRY(zoned_datetime_at_instant(s, n, t.timezone.view()));
      if (out.timezone == t.timezone) out.timezone = t.timezone;  // share the operand's text
      return TemporalScalar(std::move(out));
    }
    default: return type_error("duration arithmetic requires a temporal value");
  }
}

}  // namespace qv::execution

#include "execution/temporal/iso_grammar.h"

#include <array>

#include "execution/temporal/calendar.h"
#include "execution/temporal/internal.h"
#include "execution/temporal/named_zones.h"

namespace qv::execution {

using namespace temporal_internal;

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
bool digits(std::string_view s) {
  for (char c : s)
    if (!digit(c)) return false;
  return true;
}
// The number of an all-digit text short enough not to overflow.
std::int64_t number(std::string_view s) {
  std::int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// The extended calendar form: [+|-]YYYY…-MM-DD with 4 to 9 year digits. Its
// value, when the text has that shape; an invalid date of that shape is
// refused outright (`refused`), not read by the other shapes.
std::optional<std::int64_t> extended_date(std::string_view text, bool& refused) {
  auto last = text.rfind('-');
  if (last == std::string_view::npos || last == 0) return std::nullopt;
  auto before = text.rfind('-', last - 1);
  if (before == std::string_view::npos) return std::nullopt;
  std::string_view year = text.substr(0, before), month = text.substr(before + 1, last - before - 1),
                   day = text.substr(last + 1);
  if (month.size() != 2 || day.size() != 2 || !digits(month) || !digits(day)) return std::nullopt;
  bool negative = false;
  if (!year.empty() && (year[0] == '+' || year[0] == '-')) {
    negative = year[0] == '-';
    year.remove_prefix(1);
  }
  if (year.size() < 4 || year.size() > 9 || !digits(year)) return std::nullopt;
  refused = true;
  const std::int64_t y = negative ? -number(year) : number(year);
  const std::int64_t m = number(month), d = number(day);
  if (m < 1 || m > 12 || d < 1 || d > month_length(y, static_cast<std::uint32_t>(m))) return std::nullopt;
  refused = false;
  return civil_days_unchecked(y, static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(d));
}

std::optional<std::int64_t> calendar_day(std::int64_t y, std::int64_t m, std::int64_t d) {
  if (m < 1 || m > 12 || d < 1 || d > month_length(y, static_cast<std::uint32_t>(m))) return std::nullopt;
  return civil_days_unchecked(y, static_cast<std::uint32_t>(m), static_cast<std::uint32_t>(d));
}
std::optional<std::int64_t> week_day(std::int64_t y, std::int64_t w, std::int64_t d) {
  if (d < 1 || d > 7 || w < 1 || w > iso_weeks_in_year(y)) return std::nullopt;
  return iso_week1_monday(y) + (w - 1) * 7 + (d - 1);
}
std::optional<std::int64_t> ordinal_day(std::int64_t y, std::int64_t o) {
  if (o < 1 || o > (is_leap_year(y) ? 366 : 365)) return std::nullopt;
  return civil_days_unchecked(y, 1, 1) + (o - 1);
}

// The fixed shapes with a four-digit year: YYYY, YYYYMM, YYYYWww, YYYY-MM,
// YYYYDDD, YYYY-Www, YYYY-DDD, YYYYWwwD, YYYYMMDD, YYYY-MM-DD, YYYY-Www-D.
std::optional<std::int64_t> short_date(std::string_view t) {
  if (t.size() < 4 || !digits(t.substr(0, 4))) return std::nullopt;
  const std::int64_t y = number(t.substr(0, 4));
  auto at = [&](std::size_t i, std::size_t n) -> std::optional<std::int64_t> {
    auto s = t.substr(i, n);
    if (s.size() != n || !digits(s)) return std::nullopt;
    return number(s);
  };
  auto is = [&](std::size_t i, char c) { return t.size() > i && t[i] == c; };
  std::optional<std::int64_t> a, b, c;
  switch (t.size()) {
    case 4: return calendar_day(y, 1, 1);
    case 6:
      if ((a = at(4, 2))) return calendar_day(y, *a, 1);
      return std::nullopt;
    case 7:
      if (is(4, 'W') && (a = at(5, 2))) return week_day(y, *a, 1);
      if (is(4, '-') && (a = at(5, 2))) return calendar_day(y, *a, 1);
      if ((a = at(4, 3))) return ordinal_day(y, *a);
      return std::nullopt;
    case 8:
      if (is(4, '-') && is(5, 'W') && (a = at(6, 2))) return week_day(y, *a, 1);
      if (is(4, '-') && (a = at(5, 3))) return ordinal_day(y, *a);
      if (is(4, 'W') && (a = at(5, 2)) && (b = at(7, 1))) return week_day(y, *a, *b);
      if ((a = at(4, 2)) && (b = at(6, 2))) return calendar_day(y, *a, *b);
      return std::nullopt;
    case 10:
      if (is(4, '-') && is(7, '-') && (a = at(5, 2)) && (b = at(8, 2))) return calendar_day(y, *a, *b);
      if (is(4, '-') && is(5, 'W') && is(8, '-') && (a = at(6, 2)) && (c = at(9, 1))) return week_day(y, *a, *c);
      return std::nullopt;
    default: return std::nullopt;
  }
}

// hh, hhmm, hh:mm, hhmmss or hh:mm:ss as (hours, minutes, seconds, has seconds).
struct Clock {
  std::int64_t h = 0, m = 0, s = 0;
  bool seconds = false;
};
std::optional<Clock> clock_fields(std::string_view t) {
  auto two = [&](std::size_t i) -> std::optional<std::int64_t> {
    auto s = t.substr(i, 2);
    if (s.size() != 2 || !digits(s)) return std::nullopt;
    return number(s);
  };
  std::optional<std::int64_t> h = two(0), m, s;
  if (!h) return std::nullopt;
  switch (t.size()) {
    case 2: return Clock{*h, 0, 0, false};
    case 4:
      if ((m = two(2))) return Clock{*h, *m, 0, false};
      return std::nullopt;
    case 5:
      if (t[2] == ':' && (m = two(3))) return Clock{*h, *m, 0, false};
      return std::nullopt;
    case 6:
      if ((m = two(2)) && (s = two(4))) return Clock{*h, *m, *s, true};
      return std::nullopt;
    case 8:
      if (t[2] == ':' && t[5] == ':' && (m = two(3)) && (s = two(6))) return Clock{*h, *m, *s, true};
      return std::nullopt;
    default: return std::nullopt;
  }
}

// Where a time's offset starts: the first "+", "-", "Z" or "z".
std::size_t offset_start(std::string_view t) { return t.find_first_of("+-Zz"); }

// The only "T" or "t" of a text, neither first nor last; none otherwise.
std::optional<std::size_t> only_t(std::string_view t) {
  auto at = t.find_first_of("Tt");
  if (at == std::string_view::npos || at == 0 || at + 1 == t.size()) return std::nullopt;
  if (t.find_first_of("Tt", at + 1) != std::string_view::npos) return std::nullopt;
  return at;
}

}  // namespace

std::optional<std::int64_t> parse_resident_iso_date(std::string_view text, DateValue base) {
  bool refused = false;
  std::optional<std::int64_t> day = extended_date(text, refused);
  if (!day && !refused) {
    day = short_date(text);
    if (day && !lib_day_in_range(*day)) day.reset();
  }
  if (!day) return std::nullopt;
  return *day - base.days;
}

std::optional<std::int64_t> parse_resident_iso_local_time(std::string_view text) {
  auto dot = text.find('.');
  std::string_view clock = text.substr(0, dot);
  auto c = clock_fields(clock);
  if (!c || c->h > 23 || c->m > 59 || c->s > 59) return std::nullopt;
  std::int64_t fraction = 0;
  if (dot != std::string_view::npos) {
    std::string_view f = text.substr(dot + 1);
    if (!c->seconds || f.empty() || f.size() > 9 || !digits(f)) return std::nullopt;
    fraction = number(f);
    for (std::size_t i = f.size(); i < 9; ++i) fraction *= 10;
  }
  return (c->h * 3600 + c->m * 60 + c->s) * kNanosPerSecond + fraction;
}

std::optional<ResidentIsoOffsetTime> parse_resident_iso_offset_time(std::string_view text) {
  auto at = offset_start(text);
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  auto clock = parse_resident_iso_local_time(text.substr(0, at));
  if (!clock) return std::nullopt;
  const char sign = text[at];
  if (sign == 'Z' || sign == 'z') {
    if (at + 1 != text.size()) return std::nullopt;
    return ResidentIsoOffsetTime{*clock, 0, true};
  }
  auto o = clock_fields(text.substr(at + 1));
  if (!o || o->h > 18 || o->m > 59 || o->s > 59 || (o->h == 18 && (o->m != 0 || o->s != 0))) return std::nullopt;
  const auto magnitude = static_cast<std::int32_t>(o->h * 3600 + o->m * 60 + o->s);
  return ResidentIsoOffsetTime{*clock, sign == '-' ? -magnitude : magnitude, false};
}

std::optional<ResidentIsoOffsetTime> parse_resident_iso_time(std::string_view text) {
  if (auto t = parse_resident_iso_offset_time(text)) return t;
  if (auto clock = parse_resident_iso_local_time(text)) return ResidentIsoOffsetTime{*clock, 0, false};
  return std::nullopt;
}

std::optional<LocalDateTimeValue> parse_resident_iso_local_datetime(std::string_view text, DateValue base) {
  if (text.find_first_of("Tt") == std::string_view::npos) {
    auto day = parse_resident_iso_date(text, base);
    if (!day) return std::nullopt;
    std::int64_t seconds;
    if (__builtin_mul_overflow(*day, kSecondsPerDay, &seconds)) return std::nullopt;
    return LocalDateTimeValue{seconds, 0};
  }
  auto t = only_t(text);
  if (!t) return std::nullopt;
  auto day = parse_resident_iso_date(text.substr(0, *t), base);
  auto clock = parse_resident_iso_local_time(text.substr(*t + 1));
  if (!day || !clock) return std::nullopt;
  std::int64_t seconds;
  if (__builtin_mul_overflow(*day, kSecondsPerDay, &seconds) ||
      __builtin_add_overflow(seconds, *clock / kNanosPerSecond, &seconds))
    return std::nullopt;
  return LocalDateTimeValue{seconds, static_cast<std::uint32_t>(*clock % kNanosPerSecond)};
}

std::optional<ResidentIsoDateTime> parse_resident_iso_datetime(std::string_view text, DateValue base) {
  if (auto suffix = resident_named_zone_suffix(text)) {
    if (suffix->zone.empty() || suffix->before.empty() || suffix->before.find('[') != std::string_view::npos)
      return std::nullopt;
    auto t = only_t(suffix->before);
    if (!t) return std::nullopt;
    auto day = parse_resident_iso_date(suffix->before.substr(0, *t), base);
    if (!day || !lib_day_in_range(*day + base.days)) return std::nullopt;
    std::string_view time = suffix->before.substr(*t + 1);
    std::optional<std::int64_t> clock;
    std::optional<std::int32_t> preferred;
    if (offset_start(time) != std::string_view::npos) {
      auto with_offset = parse_resident_iso_offset_time(time);
      if (!with_offset) return std::nullopt;
      clock = with_offset->nanos_of_day;
      preferred = with_offset->offset_seconds;
    } else {
      clock = parse_resident_iso_local_time(time);
      if (!clock) return std::nullopt;
    }
    auto zoned = resident_named_datetime_from_local(DateValue{*day + base.days}, *clock, suffix->zone, preferred);
    if (!zoned) return std::nullopt;
    return ResidentIsoDateTime(std::move(*zoned));
  }
  auto t = only_t(text);
  if (!t) return std::nullopt;
  auto day = parse_resident_iso_date(text.substr(0, *t), base);
  auto time = parse_resident_iso_offset_time(text.substr(*t + 1));
  if (!day || !time) return std::nullopt;
  i128 seconds = i128(*day + base.days) * kSecondsPerDay + time->nanos_of_day / kNanosPerSecond - time->offset_seconds;
  if (!fits_i64(seconds)) return std::nullopt;
  return ResidentIsoDateTime(ResidentIsoFixedDateTime{static_cast<std::int64_t>(seconds),
                                                      static_cast<std::uint32_t>(time->nanos_of_day % kNanosPerSecond),
                                                      time->offset_seconds, time->zulu});
}

std::optional<ResidentDurationDecimal> parse_resident_duration_decimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const auto dot = text.find('.');
  const std::string_view whole = text.substr(0, dot);
  if (whole.empty() || !digits(whole)) return std::nullopt;
  i128 w = 0;
  for (char c : whole)
    if (__builtin_mul_overflow(w, i128(10), &w) || __builtin_add_overflow(w, i128(c - '0'), &w)) return std::nullopt;
  ResidentDurationDecimal out{negative ? -w : w, 0, 0};
  if (dot == std::string_view::npos) return out;
  const std::string_view fraction = text.substr(dot + 1);
  if (fraction.empty() || fraction.size() > 9 || !digits(fraction)) return std::nullopt;
  out.fraction = negative ? -number(fraction) : number(fraction);
  out.digits = static_cast<unsigned>(fraction.size());
  return out;
}

std::optional<i128> parse_resident_duration_whole(std::string_view text) {
  if (text.find('.') != std::string_view::npos) return std::nullopt;
  auto d = parse_resident_duration_decimal(text);
  if (!d) return std::nullopt;
  return d->whole;
}

bool resident_duration_add_fraction(ResidentDurationSums& sums, std::int64_t unit_seconds, i128 fraction,
                                    unsigned digits) {
  if (fraction == 0) return true;
  if (digits >= 64) return false;
  i128 scale = 1;
  for (unsigned k = 0; k < digits; ++k)
    if (__builtin_mul_overflow(scale, i128(10), &scale)) return false;
  i128 t;
  if (__builtin_mul_overflow(i128(unit_seconds), fraction, &t) || __builtin_mul_overflow(t, i128(kNanosPerSecond), &t))
    return false;
  t /= scale;
  if (unit_seconds >= kSecondsPerDay) {
    const i128 day = i128(kSecondsPerDay) * kNanosPerSecond;
    if (__builtin_add_overflow(sums.days, t / day, &sums.days)) return false;
    t %= day;
  }
  if (__builtin_add_overflow(sums.seconds, t / kNanosPerSecond, &sums.seconds) ||
      __builtin_add_overflow(sums.nanos, t % kNanosPerSecond, &sums.nanos))
    return false;
  const i128 carry = floor_div<i128>(sums.nanos, kNanosPerSecond);
  sums.nanos -= carry * kNanosPerSecond;
  return !__builtin_add_overflow(sums.seconds, carry, &sums.seconds);
}

namespace {

// acc += v × factor, exactly.
bool add_whole(i128& acc, i128 v, i128 factor) {
  i128 p;
  return !__builtin_mul_overflow(v, factor, &p) && !__builtin_add_overflow(acc, p, &acc);
}

// The form with designators: components of a sign, a number and a unit,
// "T" before the time units.
bool designated_duration(std::string_view rest, ResidentDurationSums& sums) {
  struct Unit {
    char letter;
    bool time;
    int field;  // 0 months, 1 days, 2 seconds
    std::int64_t factor, seconds;
  };
  static constexpr Unit kUnits[] = {{'Y', false, 0, 12, 31'556'952},
                                    {'M', false, 0, 1, 2'629'746},
                                    {'W', false, 1, 7, 604'800},
                                    {'D', false, 1, 1, 86'400},
                                    {'H', true, 2, 3600, 3600},
                                    {'M', true, 2, 60, 60},
                                    {'S', true, 2, 1, 1}};
  bool time = false, time_component = false;
  unsigned seen = 0;
  std::size_t i = 0;
  while (i < rest.size()) {
    if (rest[i] == 'T') {
      if (time) return false;
      time = true;
      ++i;
      continue;
    }
    std::size_t end = i;
    if (rest[end] == '+' || rest[end] == '-') ++end;
    while (end < rest.size() && (digit(rest[end]) || rest[end] == '.')) ++end;
    if (end == rest.size()) return false;  // a number without its unit
    auto number = parse_resident_duration_decimal(rest.substr(i, end - i));
    if (!number) return false;
    const Unit* unit = nullptr;
    for (const auto& u : kUnits)
      if (u.letter == rest[end] && u.time == time) unit = &u;
    if (!unit) return false;
    const unsigned bit = 1u << (unit - kUnits);
    if (seen & bit) return false;
    seen |= bit;
    i128& field = unit->field == 0 ? sums.months : unit->field == 1 ? sums.days : sums.seconds;
    if (!add_whole(field, number->whole, unit->factor) ||
        !resident_duration_add_fraction(sums, unit->seconds, number->fraction, number->digits))
      return false;
    time_component = time_component || time;
    i = end + 1;
  }
  return !time || time_component;
}

// Exactly `n` parts of `text` separated by `separator`.
template <std::size_t n>
std::optional<std::array<std::string_view, n>> split_exactly(std::string_view text, char separator) {
  std::array<std::string_view, n> parts;
  for (std::size_t k = 0; k < n; ++k) {
    const auto at = text.find(separator);
    if ((at == std::string_view::npos) != (k + 1 == n)) return std::nullopt;
    parts[k] = text.substr(0, at);
    if (at != std::string_view::npos) text.remove_prefix(at + 1);
  }
  return parts;
}

// The alternative form: years-months-days "T" hours:minutes:seconds.
bool alternative_duration(std::string_view rest, ResidentDurationSums& sums) {
  const auto t = rest.find('T');
  if (t == std::string_view::npos || rest.find('T', t + 1) != std::string_view::npos) return false;
  auto date = split_exactly<3>(rest.substr(0, t), '-');
  auto time = split_exactly<3>(rest.substr(t + 1), ':');
  if (!date || !time) return false;
  auto years = parse_resident_duration_whole((*date)[0]), months = parse_resident_duration_whole((*date)[1]),
       days = parse_resident_duration_whole((*date)[2]), hours = parse_resident_duration_whole((*time)[0]),
       minutes = parse_resident_duration_whole((*time)[1]);
  auto seconds = parse_resident_duration_decimal((*time)[2]);
  if (!years || !months || !days || !hours || !minutes || !seconds) return false;
  return add_whole(sums.months, *years, 12) && add_whole(sums.months, *months, 1) && add_whole(sums.days, *days, 1) &&
         add_whole(sums.seconds, *hours, 3600) && add_whole(sums.seconds, *minutes, 60) &&
         add_whole(sums.seconds, seconds->whole, 1) &&
         resident_duration_add_fraction(sums, 1, seconds->fraction, seconds->digits);
}

constexpr i128 kI128Min = static_cast<i128>(static_cast<unsigned __int128>(1) << 127);

}  // namespace

std::optional<DurationValue> parse_resident_iso_duration(std::string_view text) {
  bool negative = false;
  if (text.starts_with("P")) {
    text.remove_prefix(1);
  } else if (text.starts_with("-P") || text.starts_with("+P")) {
    negative = text[0] == '-';
    text.remove_prefix(2);
  } else {
    return std::nullopt;
  }
  if (text.empty()) return std::nullopt;
  ResidentDurationSums sums;
  const bool read =
      text.find(':') != std::string_view::npos ? alternative_duration(text, sums) : designated_duration(text, sums);
  if (!read) return std::nullopt;
  if (negative) {
    for (i128* v : {&sums.months, &sums.days, &sums.seconds, &sums.nanos}) {
      if (*v == kI128Min) return std::nullopt;
      *v = -*v;
    }
  }
  const i128 carry = floor_div<i128>(sums.nanos, kNanosPerSecond);
  sums.nanos -= carry * kNanosPerSecond;
  if (__builtin_add_overflow(sums.seconds, carry, &sums.seconds)) return std::nullopt;
  if (!fits_i64(sums.months) || !fits_i64(sums.days) || !fits_i64(sums.seconds)) return std::nullopt;
  return DurationValue{static_cast<std::int64_t>(sums.months), static_cast<std::int64_t>(sums.days),
                       static_cast<std::int64_t>(sums.seconds), static_cast<std::int32_t>(sums.nanos)};
}

std::optional<std::int32_t> resident_temporal_fixed_timezone_offset(std::string_view text) {
  if (is_utc_or_z(text)) return 0;
  std::string padded = "00";
  padded += text;
  auto t = parse_resident_iso_offset_time(padded);
  if (!t) return std::nullopt;
  return t->offset_seconds;
}

}  // namespace qv::execution

#include "execution/temporal/iso_grammar.h"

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

std::optional<std::int32_t> resident_temporal_fixed_timezone_offset(std::string_view text) {
  if (is_utc_or_z(text)) return 0;
  std::string padded = "00";
  padded += text;
  auto t = parse_resident_iso_offset_time(padded);
  if (!t) return std::nullopt;
  return t->offset_seconds;
}

}  // namespace qv::execution

#include "execution/temporal/iso_text.h"

#include <fmt/format.h>

#include "execution/temporal/internal.h"
#include "types/timezone.h"

namespace qv::execution {

using namespace temporal_internal;

namespace iso_detail {

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_sep(char c) { return c == ':' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(c)) return false;
  return true;
}

std::unexpected<Error> unknown_timezone(std::string_view zone) {
  return type_error(fmt::format("InvalidArgumentValue: unknown timezone `{}`", zone));
}
std::unexpected<Error> not_fixed_offset() {
  return type_error("InvalidArgumentValue: time timezone must be a fixed UTC offset");
}

// One or two ASCII digits as a number, consuming from `s`.
std::optional<std::uint32_t> take_1or2(std::string_view& s) {
  if (s.empty() || !is_digit(s[0])) return std::nullopt;
  std::uint32_t v = s[0] - '0';
  std::size_t n = 1;
  if (s.size() > 1 && is_digit(s[1])) {
    v = v * 10 + (s[1] - '0');
    n = 2;
  }
  s.remove_prefix(n);
  return v;
}

// The first nine fraction digits scaled to nanoseconds; further digits ignored.
std::uint32_t fraction_nanos(std::string_view digits) {
  std::uint32_t v = 0;
  std::size_t i = 0;
  for (; i < digits.size() && i < 9; ++i) v = v * 10 + (digits[i] - '0');
  for (; i < 9; ++i) v *= 10;
  return v;
}

std::optional<ClockParts> make_clock(std::uint32_t h, std::uint32_t m, std::uint32_t s, std::uint32_t ns,
                                     bool allow_leap) {
  if (h > 23 || m > 59 || s > (allow_leap ? 60u : 59u)) return std::nullopt;
  if (s == 60) return ClockParts{h * 3600 + m * 60 + 59, ns + 1'000'000'000u};
  return ClockParts{h * 3600 + m * 60 + s, ns};
}

std::optional<ClockParts> colon_time(std::string_view s) {
  auto h = take_1or2(s);
  if (!h || s.empty() || s[0] != ':') return std::nullopt;
  s.remove_prefix(1);
  auto m = take_1or2(s);
  if (!m) return std::nullopt;
  if (s.empty()) return make_clock(*h, *m, 0, 0, false);
  if (s[0] != ':') return std::nullopt;
  s.remove_prefix(1);
  auto sec = take_1or2(s);
  if (!sec) return std::nullopt;
  std::uint32_t ns = 0;
  if (!s.empty()) {
    if (s[0] != '.') return std::nullopt;
    s.remove_prefix(1);
    if (s.empty() || !all_digits(s)) return std::nullopt;
    ns = fraction_nanos(s);
  }
  return make_clock(*h, *m, *sec, ns, true);
}

std::optional<ClockParts> basic_time(std::string_view s) {
  auto dot = s.find('.');
  std::string_view ip = s.substr(0, dot);
  if (!all_digits(ip) || (ip.size() != 6 && ip.size() != 4 && ip.size() != 2)) return std::nullopt;
  std::uint32_t ns = 0;
  if (dot != std::string_view::npos) {
    std::string_view frac = s.substr(dot + 1);
    if (ip.size() != 6 || frac.empty() || frac.size() > 9 || !all_digits(frac)) return std::nullopt;
    ns = fraction_nanos(frac);
  }
  auto two = [&](std::size_t i) { return std::uint32_t((ip[i] - '0') * 10 + (ip[i + 1] - '0')); };
  std::uint32_t h = two(0), m = ip.size() >= 4 ? two(2) : 0, sec = ip.size() == 6 ? two(4) : 0;
  return make_clock(h, m, sec, ns, false);
}

}  // namespace iso_detail

using namespace iso_detail;

std::optional<std::int64_t> scan_offset(std::string_view s) {
  int sign;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    sign = s[0] == '-' ? -1 : 1;
    s.remove_prefix(1);
  } else if (s.starts_with("\xE2\x88\x92")) {  // U+2212 MINUS SIGN
    sign = -1;
    s.remove_prefix(3);
  } else {
    return std::nullopt;
  }
  if (s.size() < 2 || !is_digit(s[0]) || !is_digit(s[1])) return std::nullopt;
  std::int64_t hours = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  while (!s.empty() && is_sep(s[0])) s.remove_prefix(1);
  if (s.size() < 2 || s[0] < '0' || s[0] > '5' || !is_digit(s[1])) return std::nullopt;
  std::int64_t minutes = (s[0] - '0') * 10 + (s[1] - '0');
  s.remove_prefix(2);
  std::int64_t seconds = 0;
  if (!s.empty()) {
    // The whole offset is read: seconds are kept and trailing text is rejected.
    while (!s.empty() && is_sep(s[0])) s.remove_prefix(1);
    if (s.size() != 2 || s[0] < '0' || s[0] > '5' || !is_digit(s[1])) return std::nullopt;
    seconds = (s[0] - '0') * 10 + (s[1] - '0');
  }
  return sign * (hours * 3600 + minutes * 60 + seconds);
}

std::string offset_text(std::int32_t offset) {
  char sign = offset < 0 ? '-' : '+';
  std::int64_t a = offset < 0 ? -std::int64_t(offset) : offset;
  if (a % 60 != 0) return fmt::format("{}{:02}:{:02}:{:02}", sign, a / 3600, a / 60 % 60, a % 60);
  return fmt::format("{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
}

Result<CivilYmd> parse_iso_civil_date(std::string_view text) {
  auto shape = [] { return type_error("InvalidArgumentValue: date requires an ISO calendar date"); };
  auto second = text.rfind('-');
  if (second == std::string_view::npos || second == 0) return shape();
  auto first = text.rfind('-', second - 1);
  if (first == std::string_view::npos) return shape();
  std::string_view ys = text.substr(0, first), ms = text.substr(first + 1, second - first - 1),
                   ds = text.substr(second + 1);
  if (ys.empty() || ms.size() != 2 || ds.size() != 2) return shape();
  // Year: optional sign then digits, 64-bit.
  bool neg = false;
  std::string_view yd = ys;
  if (yd[0] == '+' || yd[0] == '-') {
    neg = yd[0] == '-';
    yd.remove_prefix(1);
  }
  if (yd.empty() || !all_digits(yd)) return type_error("InvalidArgumentValue: date year is invalid");
  i128 y = 0;
  for (char c : yd) {
    y = y * 10 + (c - '0');
    if (y > i128(INT64_MAX) + 1) return type_error("InvalidArgumentValue: date year is invalid");
  }
  if (neg) y = -y;
  if (!fits_i64(y)) return type_error("InvalidArgumentValue: date year is invalid");
  auto two = [](std::string_view p) -> std::optional<std::uint32_t> {
    if (p[0] == '+' && is_digit(p[1])) return p[1] - '0';
    if (is_digit(p[0]) && is_digit(p[1])) return (p[0] - '0') * 10 + (p[1] - '0');
    return std::nullopt;
  };
  auto m = two(ms);
  if (!m) return type_error("InvalidArgumentValue: date month is invalid");
  auto d = two(ds);
  if (!d) return type_error("InvalidArgumentValue: date day is invalid");
  auto date = QV_TRY(CivilDate::make(static_cast<std::int64_t>(y), *m, *d));
  return CivilYmd{date.year, date.month, date.day};
}

Result<ClockParts> parse_local_time(std::string_view text) {
  if (auto c = colon_time(text)) return *c;
  if (auto c = basic_time(text)) return *c;
  return type_error("local time is invalid");
}

Result<LocalDateTimeValue> parse_iso_local_datetime(std::string_view text) {
  auto t = text.find('T');
  std::string_view date_part = text.substr(0, t);
  auto ymd = QV_TRY(parse_iso_civil_date(date_part));
  ClockParts clock{0, 0};
  if (t != std::string_view::npos) clock = QV_TRY(parse_local_time(text.substr(t + 1)));
  auto day = QV_TRY((CivilDate{ymd.year, ymd.month, ymd.day}.epoch_day()));
  std::int64_t n = std::int64_t(clock.seconds) * kNanosPerSecond + clock.nanos;
  if (n > kNanosPerDay - 1) return range_error("local datetime clock is outside one day");
  i128 secs = i128(day) * kSecondsPerDay + n / kNanosPerSecond;
  if (!fits_i64(secs)) return range_error("local datetime overflow");
  return LocalDateTimeValue{static_cast<std::int64_t>(secs), static_cast<std::uint32_t>(n % kNanosPerSecond)};
}

Result<std::int32_t> parse_compact_or_colon_offset(std::string_view text) {
  if (text.size() == 5 && (text[0] == '+' || text[0] == '-') && all_digits(text.substr(1))) {
    std::int64_t v = ((text[1] - '0') * 10 + (text[2] - '0')) * 3600 + ((text[3] - '0') * 10 + (text[4] - '0')) * 60;
    if (text[3] > '5') return not_fixed_offset();
    v = text[0] == '-' ? -v : v;
    if (v < -kMaxOffset || v > kMaxOffset) return not_fixed_offset();
    return static_cast<std::int32_t>(v);
  }
  return parse_fixed_timezone_seconds(text);
}

Result<TimeWithOffset> parse_time_with_offset(std::string_view text) {
  if (auto c = parse_local_time(text)) return TimeWithOffset{*c, 0};
  if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) {
    auto c = QV_TRY(parse_local_time(text.substr(0, text.size() - 1)));
    return TimeWithOffset{c, 0};
  }
  auto sign = text.find_last_of("+-");
  if (sign == std::string_view::npos) return type_error("time requires an ISO time with an optional offset");
  auto c = QV_TRY(parse_local_time(text.substr(0, sign)));
  auto off = QV_TRY(parse_compact_or_colon_offset(text.substr(sign)));
  return TimeWithOffset{c, off};
}

Result<ZonedDateTimeValue> parse_datetime_text(std::string_view text) {
  std::string_view main = text;
  std::optional<std::string_view> zone_name;
  if (!text.empty() && text.back() == ']') {
    auto open = text.rfind('[');
    if (open == std::string_view::npos) return type_error("InvalidArgumentValue: datetime timezone suffix is invalid");
    zone_name = text.substr(open + 1, text.size() - open - 2);
    if (zone_name->empty()) return type_error("InvalidArgumentValue: datetime timezone suffix is empty");
    main = text.substr(0, open);
  } else if (text.find_first_of("[]") != std::string_view::npos) {
    return type_error("InvalidArgumentValue: datetime timezone suffix is invalid");
  }
  auto t = main.find('T');
  if (t == std::string_view::npos)
    return type_error("InvalidArgumentValue: datetime requires an ISO local date-time and offset");
  std::string_view local_part;
  std::int32_t offset = 0;
  bool zulu = false;
  if (!main.empty() && (main.back() == 'Z' || main.back() == 'z')) {
    local_part = main.substr(0, main.size() - 1);
    zulu = true;
  } else {
    auto sign = main.find_last_of("+-");
    if (sign == std::string_view::npos || sign < t)
      return type_error("InvalidArgumentValue: datetime requires an ISO-8601 offset");
    offset = QV_TRY(parse_compact_or_colon_offset(main.substr(sign)));
    local_part = main.substr(0, sign);
  }
  auto local = QV_TRY(parse_iso_local_datetime(local_part));
  std::int64_t utc;
  if (__builtin_sub_overflow(local.seconds, std::int64_t(offset), &utc))
    return range_error("datetime instant overflow");
  if (zone_name) {
    auto tz = types::find_time_zone(*zone_name);
    if (!tz) return unknown_timezone(*zone_name);
    auto at = QV_TRY(timezone_offset_at(utc, local.nanos, *zone_name));
    if (at != offset) return type_error("InvalidArgumentValue: datetime offset does not match the named timezone");
    return ZonedDateTimeValue{utc, local.nanos, ZoneText(tz->name())};
  }
  if (zulu) return ZonedDateTimeValue{utc, local.nanos, ZoneText("UTC")};
  if (offset < -kMaxOffset || offset > kMaxOffset)
    return type_error("InvalidArgumentValue: datetime offset is outside its range");
  return ZonedDateTimeValue{utc, local.nanos, ZoneText(offset_text(offset))};
}

namespace iso_detail {
// "UTC"/"Z" and fixed offsets; none for anything else.
std::optional<std::int32_t> fixed_zone_offset(std::string_view zone) {
  if (is_utc_or_z(zone)) return 0;
  auto v = scan_offset(zone);
  if (v && *v >= -kMaxOffset && *v <= kMaxOffset) return static_cast<std::int32_t>(*v);
  return std::nullopt;
}
}  // namespace iso_detail

Result<std::int32_t> parse_fixed_timezone_seconds(std::string_view zone) {
  if (auto f = fixed_zone_offset(zone)) return *f;
  return not_fixed_offset();
}

Result<std::int32_t> timezone_offset_at(std::int64_t utc_seconds, std::uint32_t nanos, std::string_view zone) {
  if (auto f = fixed_zone_offset(zone)) return *f;
  if (!lib_datetime_valid(utc_seconds, nanos)) return range_error("datetime is outside the supported range");
  auto tz = types::find_time_zone(zone);
  if (!tz) return unknown_timezone(zone);
  return tz->offset_at(utc_seconds);
}

Result<LocalDateTimeValue> zoned_datetime_local(std::int64_t utc_seconds, std::uint32_t nanos, std::string_view zone) {
  if (!lib_datetime_valid(utc_seconds, nanos)) return range_error("datetime is outside the supported range");
  auto off = QV_TRY(timezone_offset_at(utc_seconds, nanos, zone));
  std::int64_t local = utc_seconds + off;  // both bounded: cannot overflow
  if (!lib_day_in_range(floor_div<std::int64_t>(local, kSecondsPerDay)))
    return range_error("datetime is outside the supported range");
  return LocalDateTimeValue{local, nanos};
}

Result<ZonedDateTimeValue> zoned_datetime_scalar(const LocalDateTimeValue& local, std::string_view zone) {
  if (is_utc_or_z(zone)) {
    if (!lib_datetime_valid(local.seconds, local.nanos))
      return type_error("InvalidArgumentValue: local datetime is invalid in the fixed timezone");
    return ZonedDateTimeValue{local.seconds, local.nanos, ZoneText("UTC")};
  }
  if (auto off = fixed_zone_offset(zone)) {
    std::int64_t utc;
    if (__builtin_sub_overflow(local.seconds, std::int64_t(*off), &utc) || !lib_datetime_valid(utc, local.nanos))
      return type_error("InvalidArgumentValue: local datetime is invalid in the fixed timezone");
    return ZonedDateTimeValue{utc, local.nanos, ZoneText(offset_text(*off))};
  }
  auto tz = types::find_time_zone(zone);
  if (!tz) return unknown_timezone(zone);
  auto nonexistent = [] { return type_error("InvalidArgumentValue: local datetime does not exist in the timezone"); };
  if (!lib_datetime_valid(local.seconds, local.nanos)) return nonexistent();
  auto offs = tz->offsets_for_local(local.seconds);
  if (offs.kind == types::LocalOffsets::Kind::Ambiguous)
    return type_error("InvalidArgumentValue: local datetime is ambiguous in the timezone");
  if (offs.kind == types::LocalOffsets::Kind::Nonexistent) return nonexistent();
  std::int64_t utc = local.seconds - offs.first;
  if (!lib_datetime_valid(utc, local.nanos)) return nonexistent();
  return ZonedDateTimeValue{utc, local.nanos, ZoneText(tz->name())};
}

std::optional<std::string> canonical_zone_text(std::string_view zone) {
  if (is_utc_or_z(zone)) return std::string("UTC");
  if (auto off = fixed_zone_offset(zone)) return offset_text(*off);
  if (auto tz = types::find_time_zone(zone)) return std::string(tz->name());
  return std::nullopt;
}

Result<ZonedDateTimeValue> zoned_datetime_at_instant(std::int64_t utc_seconds, std::uint32_t nanos,
                                                     std::string_view zone) {
  if (!lib_datetime_valid(utc_seconds, nanos)) return range_error("datetime is outside the supported range");
  auto text = canonical_zone_text(zone);
  if (!text) return unknown_timezone(zone);
  return ZonedDateTimeValue{utc_seconds, nanos, ZoneText(std::move(*text))};
}

}  // namespace qv::execution

#include "execution/temporal/constructors.h"

#include <algorithm>

#include <fmt/format.h>

#include "execution/temporal/calendar.h"
#include "execution/temporal/duration.h"
#include "execution/temporal/internal.h"
#include "execution/temporal/iso_grammar.h"
#include "execution/temporal/iso_text.h"
#include "execution/temporal/named_zones.h"
#include "execution/temporal/truncate.h"

namespace qv::execution {

using namespace temporal_internal;

namespace ctor_detail {

enum class Fn { Date, LocalTime, Time, LocalDateTime, DateTime };
std::optional<Fn> function_of(std::string_view name) {
  if (name == "date") return Fn::Date;
  if (name == "localtime") return Fn::LocalTime;
  if (name == "time") return Fn::Time;
  if (name == "localdatetime") return Fn::LocalDateTime;
  if (name == "datetime") return Fn::DateTime;
  return std::nullopt;
}

std::unexpected<Error> invalid_type(std::string_view what) {
  return type_error(fmt::format("InvalidArgumentType: {}", what));
}
std::unexpected<Error> invalid_value(std::string_view what) {
  return type_error(fmt::format("InvalidArgumentValue: {}", what));
}

const TemporalScalar* temporal_scalar(const TemporalArg& v) {
  const auto* s = v.scalar();
  return s && is_temporal_kind(scalar_kind(*s)) ? s : nullptr;
}

// A clock read from text may hold the leap-second form at 23:59:60, which no
// time of day can represent.
Result<std::int64_t> clock_of(const ClockParts& c) {
  std::int64_t n = std::int64_t(c.seconds) * kNanosPerSecond + c.nanos;
  if (n > kNanosPerDay - 1) return range_error("time is outside one day");
  return n;
}

// Texts are read by the one grammar every road shares. A text it refuses
// fails with the reason the host's diagnostic reading gives, or, where that
// reading would have taken it, with the family's own shape error.
Result<TemporalScalar> string_form(Fn fn, std::string_view text) {
  switch (fn) {
    case Fn::Date: {
      if (auto day = parse_resident_iso_date(text)) return TemporalScalar(DateValue{*day});
      QV_TRY(parse_iso_civil_date(text));
      return invalid_value("date requires an ISO calendar date");
    }
    case Fn::LocalTime: {
      if (auto clock = parse_resident_iso_local_time(text)) return TemporalScalar(LocalTimeValue{*clock});
      QV_TRY(clock_of(QV_TRY(parse_local_time(text))));
      return type_error("local time is invalid");
    }
    case Fn::Time: {
      if (auto t = parse_resident_iso_time(text))
        return TemporalScalar(ZonedTimeValue{t->nanos_of_day, t->offset_seconds});
      auto t = QV_TRY(parse_time_with_offset(text));
      QV_TRY(clock_of(t.clock));
      return type_error("time requires an ISO time with an optional offset");
    }
    case Fn::LocalDateTime: {
      if (auto local = parse_resident_iso_local_datetime(text)) return TemporalScalar(*local);
      QV_TRY(parse_iso_local_datetime(text));
      if (!parse_resident_iso_date(text.substr(0, text.find_first_of("Tt"))))
        return invalid_value("date requires an ISO calendar date");
      return type_error("local time is invalid");
    }
    case Fn::DateTime: {
      if (auto parsed = parse_resident_iso_datetime(text)) {
        if (auto* named = std::get_if<ZonedDateTimeValue>(&*parsed)) return TemporalScalar(std::move(*named));
        const auto& fixed = std::get<ResidentIsoFixedDateTime>(*parsed);
        return TemporalScalar(ZonedDateTimeValue{
            fixed.seconds, fixed.nanos, ZoneText(fixed.zulu ? std::string("UTC") : offset_text(fixed.offset_seconds))});
      }
      // A bracketed zone needs no offset: name why its wall clock has no
      // instant there (a skipped or repeated hour, years the zone rules
      // do not cover).
      if (auto suffix = resident_named_zone_suffix(text)) {
        auto t = suffix->before.find_first_of("Tt");
        if (t != std::string_view::npos && suffix->before.find_first_of("+-Zz", t) == std::string_view::npos) {
          std::string local_text(suffix->before);
          local_text[t] = 'T';
          auto local = QV_TRY(parse_iso_local_datetime(local_text));
          QV_TRY(zoned_datetime_scalar(local, suffix->zone));
          return range_error("datetime is outside the supported range");
        }
      }
      QV_TRY(parse_datetime_text(text));
      return invalid_value("datetime value is invalid");
    }
  }
  return internal_error("temporal function dispatch is inconsistent");
}

Result<TemporalScalar> projection(Fn fn, const TemporalArg& arg) {
  auto p = QV_TRY(temporal_projection_parts(arg));
  switch (fn) {
    case Fn::Date:
      if (!p.date) return invalid_type("date projection requires a value with a date");
      return TemporalScalar(date_scalar(*p.date));
    case Fn::LocalTime:
      if (!p.clock) return invalid_type("localtime projection requires a value with a time");
      return TemporalScalar(LocalTimeValue{*p.clock});
    case Fn::Time: {
      if (!p.clock) return invalid_type("time projection requires a value with a time");
      std::int32_t offset = 0;
      if (p.zone && p.instant) offset = QV_TRY(timezone_offset_at(p.instant->first, p.instant->second, p.zone->view()));
      else if (p.zone) offset = QV_TRY(parse_fixed_timezone_seconds(p.zone->view()));
      return TemporalScalar(ZonedTimeValue{*p.clock, offset});
    }
    case Fn::LocalDateTime:
      if (!p.date || !p.clock) return invalid_type("localdatetime projection requires a date and time");
      if (*p.clock > kNanosPerDay - 1) return range_error("time is outside one day");
      return TemporalScalar(local_datetime_scalar(*p.date, *p.clock / kNanosPerSecond,
                                                  static_cast<std::uint32_t>(*p.clock % kNanosPerSecond)));
    case Fn::DateTime: {
      if (!p.date || !p.clock) return invalid_type("datetime projection requires a date and time");
      if (p.zone && p.instant)
        return TemporalScalar(QV_TRY(zoned_datetime_at_instant(p.instant->first, p.instant->second, p.zone->view())));
      if (*p.clock > kNanosPerDay - 1) return range_error("time is outside one day");
      auto local = local_datetime_scalar(*p.date, *p.clock / kNanosPerSecond,
                                         static_cast<std::uint32_t>(*p.clock % kNanosPerSecond));
      return TemporalScalar(QV_TRY(zoned_datetime_scalar(local, "UTC")));
    }
  }
  return internal_error("temporal projection dispatch is inconsistent");
}

}  // namespace ctor_detail

using namespace ctor_detail;

DateValue date_scalar(std::int64_t epoch_day) { return DateValue{epoch_day}; }

LocalDateTimeValue local_datetime_scalar(std::int64_t epoch_day, std::int64_t second_of_day, std::uint32_t nanos) {
  return LocalDateTimeValue{epoch_day * kSecondsPerDay + second_of_day, nanos};
}

Result<LocalDateTimeParts> local_datetime_from_stored(std::int64_t seconds, std::uint32_t nanos) {
  if (!lib_datetime_valid(seconds, nanos)) return range_error("local datetime is outside the supported range");
  return LocalDateTimeParts{floor_div<std::int64_t>(seconds, kSecondsPerDay),
                            floor_mod<std::int64_t>(seconds, kSecondsPerDay), nanos};
}

Result<std::string> resident_fixed_offset_timezone(std::int64_t offset) {
  if (offset == 0) return std::string("UTC");
  if (offset < -kMaxOffset || offset > kMaxOffset)
    return types::fail(ErrorCode::CorruptStorage, "resident temporal value program returned an invalid UTC offset");
  return offset_text(static_cast<std::int32_t>(offset));
}

Result<TemporalParts> temporal_projection_parts(const TemporalArg& arg) {
  const TemporalScalar* s = temporal_scalar(arg);
  if (!s) return invalid_type("temporal projection requires a temporal value");
  TemporalParts p;
  switch (scalar_kind(*s)) {
    case ScalarKind::Date: {
      auto d = std::get<DateValue>(*s).days;
      if (!lib_day_in_range(d)) return range_error("date is outside the supported range");
      p.date = d;
      break;
    }
    // A stored clock outside one day would carry into the fields a map sets
    // on top of it.
    case ScalarKind::LocalTime: {
      auto n = std::get<LocalTimeValue>(*s).nanos;
      if (n < 0 || n > kNanosPerDay - 1) return range_error("time is outside one day");
      p.clock = n;
      break;
    }
    case ScalarKind::ZonedTime: {
      const auto& t = std::get<ZonedTimeValue>(*s);
      if (t.nanos < 0 || t.nanos > kNanosPerDay - 1) return range_error("time is outside one day");
      if (t.offset_seconds < -kMaxOffset || t.offset_seconds > kMaxOffset)
        return range_error("zoned time contains an invalid UTC offset");
      p.clock = t.nanos;
      p.zone = ZoneText(offset_text(t.offset_seconds));
      break;
    }
    case ScalarKind::LocalDateTime: {
      const auto& t = std::get<LocalDateTimeValue>(*s);
      auto parts = QV_TRY(local_datetime_from_stored(t.seconds, t.nanos));
      p.date = parts.day;
      p.clock = parts.second_of_day * kNanosPerSecond + parts.nanos;
      break;
    }
    default: {
      const auto& t = std::get<ZonedDateTimeValue>(*s);
      auto local = QV_TRY(zoned_datetime_local(t.seconds, t.nanos, t.timezone.view()));
      p.date = floor_div<std::int64_t>(local.seconds, kSecondsPerDay);
      p.clock = floor_mod<std::int64_t>(local.seconds, kSecondsPerDay) * kNanosPerSecond + local.nanos;
      p.instant = std::pair{t.seconds, t.nanos};
      p.zone = t.timezone;
      break;
    }
  }
  return p;
}

Result<TemporalScalar> temporal_constructor(std::string_view name, std::span<const TemporalArg> args,
                                            std::int64_t statement_clock) {
  if (args.size() > 1) return std::unexpected(arity_error(name, "zero or one", args.size()));
  std::int64_t secs = floor_div<std::int64_t>(statement_clock, kNanosPerSecond);
  auto nanos = static_cast<std::uint32_t>(statement_clock - secs * kNanosPerSecond);
  std::int64_t day = floor_div<std::int64_t>(secs, kSecondsPerDay);
  std::int64_t sod = secs - day * kSecondsPerDay;
  if (!lib_day_in_range(day)) return range_error("resolved query time is outside the temporal range");
  auto fn = function_of(name);
  if (args.empty()) {
    if (!fn) return internal_error("temporal function dispatch is inconsistent");
    switch (*fn) {
      case Fn::Date: return TemporalScalar(DateValue{day});
      case Fn::LocalTime: return TemporalScalar(LocalTimeValue{sod * kNanosPerSecond + nanos});
      case Fn::Time: return TemporalScalar(ZonedTimeValue{sod * kNanosPerSecond + nanos, 0});
      case Fn::LocalDateTime: return TemporalScalar(LocalDateTimeValue{day * kSecondsPerDay + sod, nanos});
      case Fn::DateTime: return TemporalScalar(ZonedDateTimeValue{secs, nanos, ZoneText("UTC")});
    }
  }
  const TemporalArg& arg = args[0];
  if (const auto* s = arg.scalar(); s && std::holds_alternative<StringValue>(*s)) {
    if (!fn) return internal_error("temporal function dispatch is inconsistent");
    return string_form(*fn, std::get<StringValue>(*s).value);
  }
  if (const auto* m = arg.map()) return temporal_map_constructor(name, *m);
  if (!fn) return internal_error("temporal projection dispatch is inconsistent");
  return projection(*fn, arg);
}

Result<TemporalScalar> evaluate_explicit_temporal_constructor(std::string_view name, const TemporalArg& arg) {
  if (arg.is_null()) return TemporalScalar(NullValue{});
  return temporal_constructor(name, std::span<const TemporalArg>(&arg, 1), 0);
}

// ---- Typed map readers ----

const TemporalArg* temporal_map_find(const TemporalArgMap& map, std::string_view key) {
  auto it = std::lower_bound(map.begin(), map.end(), key,
                             [](const auto& entry, std::string_view k) { return entry.first < k; });
  if (it == map.end() || it->first != key) return nullptr;
  return &it->second;
}

Result<std::optional<std::int64_t>> temporal_map_i64(const TemporalArgMap& map, std::string_view key) {
  const TemporalArg* v = temporal_map_find(map, key);
  if (!v) return std::optional<std::int64_t>();
  const auto* s = v->scalar();
  if (s)
    if (const auto* i = std::get_if<IntValue>(s)) return std::optional<std::int64_t>(i->value);
  return invalid_type(fmt::format("temporal field `{}` must be an INTEGER", key));
}

Result<std::optional<std::int32_t>> temporal_map_i32(const TemporalArgMap& map, std::string_view key) {
  auto v = QV_TRY(temporal_map_i64(map, key));
  if (!v) return std::optional<std::int32_t>();
  if (*v < INT32_MIN || *v > INT32_MAX)
    return range_error(fmt::format("temporal field `{}` is outside its range", key));
  return std::optional<std::int32_t>(static_cast<std::int32_t>(*v));
}

Result<std::optional<std::uint32_t>> temporal_map_u32(const TemporalArgMap& map, std::string_view key) {
  auto v = QV_TRY(temporal_map_i64(map, key));
  if (!v) return std::optional<std::uint32_t>();
  if (*v < 0 || *v > UINT32_MAX) return invalid_value(fmt::format("temporal field `{}` must be non-negative", key));
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v));
}

Result<std::optional<std::string>> temporal_map_string(const TemporalArgMap& map, std::string_view key) {
  const TemporalArg* v = temporal_map_find(map, key);
  if (!v) return std::optional<std::string>();
  const auto* s = v->scalar();
  if (s)
    if (const auto* str = std::get_if<StringValue>(s)) return std::optional<std::string>(str->value);
  return invalid_type(fmt::format("temporal field `{}` must be a STRING", key));
}

// ---- Temporal sources of truncation ----

Result<std::int64_t> temporal_source_date(const TemporalArg& value) {
  const TemporalScalar* s = temporal_scalar(value);
  auto err = [] { return invalid_type("truncating to a date requires DATE, LOCAL DATETIME, or DATETIME"); };
  if (!s) return err();
  switch (scalar_kind(*s)) {
    case ScalarKind::Date: {
      auto d = std::get<DateValue>(*s).days;
      if (!lib_day_in_range(d)) return range_error("date is outside the supported range");
      return d;
    }
    case ScalarKind::LocalDateTime: {
      const auto& t = std::get<LocalDateTimeValue>(*s);
      return QV_TRY(local_datetime_from_stored(t.seconds, t.nanos)).day;
    }
    case ScalarKind::ZonedDateTime: {
      const auto& t = std::get<ZonedDateTimeValue>(*s);
      auto local = QV_TRY(zoned_datetime_local(t.seconds, t.nanos, t.timezone.view()));
      return floor_div<std::int64_t>(local.seconds, kSecondsPerDay);
    }
    default: return err();
  }
}

Result<SourceClock> temporal_source_clock(const TemporalArg& value) {
  const TemporalScalar* s = temporal_scalar(value);
  auto err = [] { return invalid_type("time truncation input has no time fields"); };
  if (!s) return err();
  switch (scalar_kind(*s)) {
    case ScalarKind::LocalTime: return SourceClock{std::get<LocalTimeValue>(*s).nanos, std::nullopt};
    case ScalarKind::ZonedTime: {
      const auto& t = std::get<ZonedTimeValue>(*s);
      return SourceClock{t.nanos, t.offset_seconds};
    }
    case ScalarKind::LocalDateTime: {
      const auto& t = std::get<LocalDateTimeValue>(*s);
      auto p = QV_TRY(local_datetime_from_stored(t.seconds, t.nanos));
      return SourceClock{p.second_of_day * kNanosPerSecond + p.nanos, std::nullopt};
    }
    case ScalarKind::ZonedDateTime: {
      const auto& t = std::get<ZonedDateTimeValue>(*s);
      auto local = QV_TRY(zoned_datetime_local(t.seconds, t.nanos, t.timezone.view()));
      auto off = QV_TRY(timezone_offset_at(t.seconds, t.nanos, t.timezone.view()));
      return SourceClock{floor_mod<std::int64_t>(local.seconds, kSecondsPerDay) * kNanosPerSecond + local.nanos, off};
    }
    default: return err();
  }
}

Result<LocalDateTimeValue> temporal_source_datetime(const TemporalArg& value, bool date_allowed) {
  const TemporalScalar* s = temporal_scalar(value);
  auto err = [] { return invalid_type("datetime truncation input does not contain the required fields"); };
  if (!s) return err();
  switch (scalar_kind(*s)) {
    case ScalarKind::LocalDateTime: {
      const auto& t = std::get<LocalDateTimeValue>(*s);
      QV_CHECK(local_datetime_from_stored(t.seconds, t.nanos));
      return t;
    }
    case ScalarKind::ZonedDateTime: {
      const auto& t = std::get<ZonedDateTimeValue>(*s);
      return zoned_datetime_local(t.seconds, t.nanos, t.timezone.view());
    }
    case ScalarKind::Date: {
      if (!date_allowed) return err();
      auto d = std::get<DateValue>(*s).days;
      if (!lib_day_in_range(d)) return range_error("date is outside the supported range");
      return local_datetime_scalar(d, 0, 0);
    }
    default: return err();
  }
}

Result<std::string> temporal_source_timezone(const TemporalArg& value) {
  const TemporalScalar* s = temporal_scalar(value);
  if (s) {
    switch (scalar_kind(*s)) {
      case ScalarKind::Date:
      case ScalarKind::LocalDateTime: return std::string("UTC");
      case ScalarKind::ZonedDateTime: return std::get<ZonedDateTimeValue>(*s).timezone.str();
      default: break;
    }
  }
  return invalid_type("datetime truncation input has no date-time fields");
}

// ---- Map construction ----

namespace ctor_detail {

enum KeyClass : std::uint8_t { kDateField, kClockField, kDateSrc, kTimeSrc, kDateTimeSrc, kZone, kEpoch };
struct KeyInfo {
  std::string_view key;
  KeyClass cls;
};
constexpr KeyInfo kMapKeys[] = {
    {"year", kDateField},         {"month", kDateField},        {"day", kDateField},
    {"week", kDateField},         {"weekYear", kDateField},     {"dayOfWeek", kDateField},
    {"quarter", kDateField},      {"dayOfQuarter", kDateField}, {"ordinalDay", kDateField},
    {"hour", kClockField},        {"minute", kClockField},      {"second", kClockField},
    {"millisecond", kClockField}, {"microsecond", kClockField}, {"nanosecond", kClockField},
    {"date", kDateSrc},           {"time", kTimeSrc},           {"datetime", kDateTimeSrc},
    {"timezone", kZone},          {"epochSeconds", kEpoch},     {"epochMillis", kEpoch},
};
bool accepts(Fn fn, KeyClass cls) {
  switch (cls) {
    case kDateField:
    case kDateSrc: return fn == Fn::Date || fn == Fn::LocalDateTime || fn == Fn::DateTime;
    case kClockField:
    case kTimeSrc: return fn != Fn::Date;
    case kDateTimeSrc: return fn == Fn::LocalDateTime || fn == Fn::DateTime;
    case kZone: return fn == Fn::Time || fn == Fn::DateTime;
    case kEpoch: return fn == Fn::DateTime;
  }
  return false;
}
std::optional<KeyClass> key_class(std::string_view key) {
  for (const auto& k : kMapKeys)
    if (k.key == key) return k.cls;
  return std::nullopt;
}

Result<TemporalScalar> epoch_form(const TemporalArgMap& map) {
  auto zone = QV_TRY(temporal_map_string(map, "timezone"));
  std::int64_t seconds;
  std::uint32_t nanos;
  if (auto ms = QV_TRY(temporal_map_i64(map, "epochMillis"))) {
    seconds = floor_div<std::int64_t>(*ms, 1000);
    nanos = static_cast<std::uint32_t>(floor_mod<std::int64_t>(*ms, 1000) * 1'000'000);
  } else if (auto s = QV_TRY(temporal_map_i64(map, "epochSeconds"))) {
    seconds = *s;
    auto ns = QV_TRY(temporal_map_i64(map, "nanosecond")).value_or(0);
    if (ns < 0 || ns > 999'999'999) return invalid_value("epoch nanosecond must be between 0 and 999999999");
    nanos = static_cast<std::uint32_t>(ns);
  } else {
    return invalid_value("datetime epoch map requires epochSeconds or epochMillis");
  }
  return TemporalScalar(QV_TRY(zoned_datetime_at_instant(seconds, nanos, zone ? *zone : std::string("UTC"))));
}

bool has_any(const TemporalArgMap& map, std::initializer_list<std::string_view> keys) {
  for (auto k : keys)
    if (temporal_map_find(map, k)) return true;
  return false;
}

}  // namespace ctor_detail

Result<std::int64_t> temporal_constructor_date(const TemporalArgMap& map, const std::optional<TemporalParts>& src) {
  std::int64_t base;
  if (src) {
    if (!src->date) return invalid_type("temporal date source has no date component");
    base = *src->date;
  } else {
    auto y = QV_TRY(temporal_map_i32(map, "year"));
    auto w = QV_TRY(temporal_map_i32(map, "weekYear"));
    if (!y && !w) return invalid_value("temporal date map requires a year or date source");
    std::int64_t year = y ? *y : *w;
    if (!lib_year_in_range(year)) return invalid_value("temporal map year is outside the supported range");
    base = has_any(map, {"week", "weekYear", "dayOfWeek"}) ? iso_week1_monday(year) : civil_days_unchecked(year, 1, 1);
    if (!lib_day_in_range(base)) return invalid_value("temporal map year is outside the supported range");
  }
  return apply_truncated_date_fields(base, &map);
}

Result<std::int64_t> temporal_constructor_clock(const TemporalArgMap& map, const std::optional<TemporalParts>& src) {
  std::int64_t base = 0;
  if (src) {
    if (!src->clock) return invalid_type("temporal time source has no time component");
    base = *src->clock;
  }
  return apply_truncated_clock_fields(base, TruncationUnit::Day, &map);
}

Result<ZonedTimeValue> temporal_constructor_time(const TemporalArgMap& map, const std::optional<TemporalParts>& src) {
  std::int64_t clock = QV_TRY(temporal_constructor_clock(map, src));
  std::optional<std::int32_t> target;
  if (auto tz = QV_TRY(temporal_map_string(map, "timezone"))) target = QV_TRY(parse_fixed_timezone_seconds(*tz));
  if (src && src->zone) {
    std::int32_t source_offset;
    if (src->date) {
      if (clock > kNanosPerDay - 1) return range_error("time is outside one day");
      auto placed =
          QV_TRY(zoned_datetime_scalar(local_datetime_scalar(*src->date, clock / kNanosPerSecond,
                                                             static_cast<std::uint32_t>(clock % kNanosPerSecond)),
                                       src->zone->view()));
      source_offset = QV_TRY(timezone_offset_at(placed.seconds, placed.nanos, placed.timezone.view()));
    } else {
      source_offset = QV_TRY(parse_fixed_timezone_seconds(src->zone->view()));
    }
    if (!target) return ZonedTimeValue{clock, source_offset};
    i128 converted = i128(clock) - i128(source_offset) * kNanosPerSecond + i128(*target) * kNanosPerSecond;
    return ZonedTimeValue{static_cast<std::int64_t>(floor_mod<i128>(converted, kNanosPerDay)), *target};
  }
  return ZonedTimeValue{clock, target.value_or(0)};
}

Result<ZonedDateTimeValue> temporal_constructor_datetime(const TemporalArgMap& map,
                                                         const std::optional<TemporalParts>& date_src,
                                                         const std::optional<TemporalParts>& time_src,
                                                         const std::optional<TemporalParts>& datetime_src) {
  std::int64_t date = QV_TRY(temporal_constructor_date(map, date_src));
  if (time_src && !time_src->clock) return invalid_type("temporal time source has no time component");
  std::int64_t clock = QV_TRY(apply_truncated_clock_fields(time_src ? *time_src->clock : 0, TruncationUnit::Day, &map));
  if (clock > kNanosPerDay - 1) return range_error("time is outside one day");
  auto target = QV_TRY(temporal_map_string(map, "timezone"));
  bool has_fields = false;
  for (const auto& [key, v] : map) {
    auto cls = key_class(key);
    has_fields |= cls == kDateField || cls == kClockField;
  }
  if (!has_fields && datetime_src && datetime_src->instant) {
    const auto& [s, n] = *datetime_src->instant;
    return zoned_datetime_at_instant(s, n, target ? std::string_view(*target) : datetime_src->zone->view());
  }
  auto local =
      local_datetime_scalar(date, clock / kNanosPerSecond, static_cast<std::uint32_t>(clock % kNanosPerSecond));
  if (time_src && time_src->zone) {
    auto placed = QV_TRY(zoned_datetime_scalar(local, time_src->zone->view()));
    if (!target) return placed;
    return zoned_datetime_at_instant(placed.seconds, placed.nanos, *target);
  }
  return zoned_datetime_scalar(local, target ? std::string_view(*target) : std::string_view("UTC"));
}

Result<TemporalScalar> temporal_map_constructor(std::string_view name, const TemporalArgMap& map) {
  auto fn = function_of(name);
  if (!fn) return internal_error("temporal map constructor dispatch is inconsistent");
  for (const auto& [key, v] : map) {
    auto cls = key_class(key);
    if (!cls || !accepts(*fn, *cls))
      return invalid_value(fmt::format("`{}` is not valid in {} map construction", key, name));
  }
  bool has_datetime = temporal_map_find(map, "datetime") != nullptr;
  if (has_datetime && (temporal_map_find(map, "date") || temporal_map_find(map, "time")))
    return invalid_value("datetime source cannot be combined with date or time sources");
  bool has_secs = temporal_map_find(map, "epochSeconds") != nullptr;
  bool has_millis = temporal_map_find(map, "epochMillis") != nullptr;
  if (has_secs && has_millis) return invalid_value("epochSeconds and epochMillis are mutually exclusive");
  if (has_secs || has_millis) {
    for (const auto& [key, v] : map) {
      bool ok =
          key == "epochSeconds" || key == "epochMillis" || key == "timezone" || (key == "nanosecond" && !has_millis);
      if (!ok) return invalid_value("epoch datetime construction cannot mix calendar fields");
    }
    return epoch_form(map);
  }
  auto parts_of = [&](std::string_view key) -> Result<std::optional<TemporalParts>> {
    const TemporalArg* v = temporal_map_find(map, key);
    if (!v) return std::optional<TemporalParts>();
    return std::optional<TemporalParts>(QV_TRY(temporal_projection_parts(*v)));
  };
  auto date_parts = QV_TRY(parts_of("date"));
  auto time_parts = QV_TRY(parts_of("time"));
  auto datetime_parts = QV_TRY(parts_of("datetime"));
  const auto& date_src = date_parts ? date_parts : datetime_parts;
  const auto& time_src = time_parts ? time_parts : datetime_parts;
  switch (*fn) {
    case Fn::Date: return TemporalScalar(date_scalar(QV_TRY(temporal_constructor_date(map, date_src))));
    case Fn::LocalTime: {
      auto clock = QV_TRY(temporal_constructor_clock(map, time_src));
      return TemporalScalar(LocalTimeValue{clock});
    }
    case Fn::Time: return TemporalScalar(QV_TRY(temporal_constructor_time(map, time_src)));
    case Fn::LocalDateTime: {
      auto date = QV_TRY(temporal_constructor_date(map, date_src));
      auto clock = QV_TRY(temporal_constructor_clock(map, time_src));
      if (clock > kNanosPerDay - 1) return range_error("time is outside one day");
      return TemporalScalar(
          local_datetime_scalar(date, clock / kNanosPerSecond, static_cast<std::uint32_t>(clock % kNanosPerSecond)));
    }
    case Fn::DateTime:
      return TemporalScalar(QV_TRY(temporal_constructor_datetime(map, date_src, time_src, datetime_parts)));
  }
  return internal_error("temporal map constructor dispatch is inconsistent");
}

}  // namespace qv::execution

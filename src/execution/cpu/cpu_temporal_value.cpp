#include "execution/cpu/cpu_temporal_value.h"

#include <bit>
#include <cmath>
#include <string>
#include <string_view>

#include "execution/temporal/between.h"
#include "execution/temporal/constructors.h"
#include "execution/temporal/duration.h"
#include "execution/temporal/internal.h"
#include "execution/temporal/iso_grammar.h"
#include "execution/temporal/iso_text.h"
#include "execution/temporal/named_zones.h"
#include "execution/temporal/result_bridge.h"
#include "execution/temporal/shared.h"
#include "execution/temporal/truncate.h"

namespace qv::execution {

namespace {

using types::ErrorCode;
using types::Result;
using Family = ResidentTemporalValueFunction;
namespace in = temporal_input;
namespace out = temporal_value;

constexpr std::int64_t kSecondsPerDay = 86'400;
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

const ResidentTemporalValue kInvalid = out::InvalidArgument{};

std::string_view constructor_name(Family f) {
  switch (f) {
    case Family::Date: return "date";
    case Family::LocalTime: return "localtime";
    case Family::Time: return "time";
    case Family::LocalDateTime: return "localdatetime";
    case Family::DateTime: return "datetime";
    case Family::Duration: return "duration";
  }
  return "date";
}

std::string_view duration_function_name(ResidentTemporalDurationMode m) {
  switch (m) {
    case ResidentTemporalDurationMode::Between: return "duration.between";
    case ResidentTemporalDurationMode::InMonths: return "duration.inmonths";
    case ResidentTemporalDurationMode::InDays: return "duration.indays";
    case ResidentTemporalDurationMode::InSeconds: return "duration.inseconds";
  }
  return "duration.between";
}

// The host's value of a register, for the host's functions to work on.
std::optional<TemporalScalar> to_scalar(const ResidentTemporalValue& v) {
  return std::visit(
      [](const auto& x) -> std::optional<TemporalScalar> {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, out::Null>) return TemporalScalar(NullValue{});
        else if constexpr (std::is_same_v<T, out::Boolean>) return TemporalScalar(BoolValue{x.value});
        else if constexpr (std::is_same_v<T, out::String>) return TemporalScalar(StringValue{x.text});
        else if constexpr (std::is_same_v<T, out::Integer>) return TemporalScalar(IntValue{x.value});
        else if constexpr (std::is_same_v<T, out::InvalidArgument>) return std::nullopt;
        else if constexpr (std::is_same_v<T, out::NamedDateTime>)
          return TemporalScalar(ZonedDateTimeValue{x.seconds, x.nanos, ZoneText(x.timezone)});
        else if constexpr (std::is_same_v<T, out::FixedOffsetDateTime>) {
          auto zone = resident_fixed_offset_timezone(x.offset_seconds);
          if (!zone) return std::nullopt;
          return TemporalScalar(ZonedDateTimeValue{x.seconds, x.nanos, ZoneText(std::move(*zone))});
        } else {
          return TemporalScalar(x);  // the date, time and duration shapes are the host's own
        }
      },
      v);
}

// A host result as a register value; values no register holds (floats,
// bytes, lists) make the argument invalid.
ResidentTemporalValue from_scalar(const TemporalScalar& s) {
  return std::visit(
      [](const auto& x) -> ResidentTemporalValue {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, NullValue>) return out::Null{};
        else if constexpr (std::is_same_v<T, BoolValue>) return out::Boolean{x.value};
        else if constexpr (std::is_same_v<T, IntValue>) return out::Integer{x.value};
        else if constexpr (std::is_same_v<T, StringValue>) return out::String{x.value};
        else if constexpr (std::is_same_v<T, FloatValue> || std::is_same_v<T, OpaqueValue>) return kInvalid;
        else if constexpr (std::is_same_v<T, ZonedDateTimeValue>) {
          if (auto fixed = parse_fixed_timezone_seconds(x.timezone.view())) {
            // A fixed offset is published as the text its offset renders
            // ("UTC", "+01:00"): another spelling of it ("+00:00") would
            // come back as a different value, so the host answers it.
            auto text = resident_fixed_offset_timezone(*fixed);
            if (!text || *text != x.timezone.view()) return kInvalid;
            return out::FixedOffsetDateTime{x.seconds, x.nanos, *fixed};
          }
          return out::NamedDateTime{x.seconds, x.nanos, x.timezone.str()};
        } else {
          return x;
        }
      },
      s);
}

// The host's constructor of a family applied to one argument.
ResidentTemporalValue construct(Family f, const TemporalArg& arg) {
  auto made = f == Family::Duration ? duration_constructor(arg)
                                    : temporal_constructor(constructor_name(f), std::span(&arg, 1), 0);
  if (!made) return kInvalid;
  return from_scalar(*made);
}

}  // namespace

ResidentTemporalValue parse_resident_temporal_string(Family family, std::string_view text) {
  return construct(family, TemporalArg(StringValue{std::string(text)}));
}

namespace {

constexpr std::uint8_t kTruncateText = 1;
constexpr std::uint8_t kTruncateMap = 3;

struct TruncatePacket {
  std::string_view unit;
  std::uint8_t source_family = 0;
  std::uint8_t source_kind = 0;
  std::string_view source;
  std::optional<std::string_view> overrides;
};

// The fields of a well-formed truncate packet; none for a malformed one.
std::optional<TruncatePacket> parse_truncate_packet(std::span<const std::uint8_t> p) {
  std::size_t at = 0;
  auto byte = [&]() -> std::optional<std::uint8_t> {
    if (at >= p.size()) return std::nullopt;
    return p[at++];
  };
  auto run = [&]() -> std::optional<std::string_view> {
    if (p.size() - at < 4) return std::nullopt;
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n |= static_cast<std::uint32_t>(p[at + i]) << (8 * i);
    at += 4;
    if (p.size() - at < n) return std::nullopt;
    std::string_view s(reinterpret_cast<const char*>(p.data()) + at, n);
    at += n;
    return s;
  };
  TruncatePacket out;
  if (byte() != std::optional<std::uint8_t>(1) || byte() != std::optional<std::uint8_t>(kTruncateText))
    return std::nullopt;
  auto unit = run();
  auto family = byte();
  if (!unit || !family || *family > 4) return std::nullopt;
  auto kind = byte();
  if (kind != std::optional<std::uint8_t>(kTruncateText) && kind != std::optional<std::uint8_t>(kTruncateMap))
    return std::nullopt;
  auto source = run();
  auto override_kind = byte();
  if (!source || !override_kind) return std::nullopt;
  auto overrides = run();
  if (!overrides) return std::nullopt;
  if (*override_kind == 0) {
    if (!overrides->empty()) return std::nullopt;
  } else if (*override_kind == kTruncateMap) {
    out.overrides = *overrides;
  } else {
    return std::nullopt;
  }
  if (at != p.size()) return std::nullopt;
  out.unit = *unit;
  out.source_family = *family;
  out.source_kind = *kind;
  out.source = *source;
  return out;
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool is_invalid(const ResidentTemporalValue& v) { return std::holds_alternative<out::InvalidArgument>(v); }

using i128 = __int128;
constexpr i128 kWideNanosPerDay = i128(kSecondsPerDay) * kNanosPerSecond;
constexpr std::uint8_t kTimezoneKey = 15;
constexpr std::uint8_t kEpochSecondsKey = 19;
constexpr std::uint8_t kEpochMillisKey = 20;
constexpr std::uint8_t kFirstDurationKey = 21;

// trunc(f * unit) for the fractional part f (|f| < 1) of a binary64, exact:
// |f| is a 53-bit integer over a power of two, and unit is below 2^55.
i128 fraction_nanos(double f, std::int64_t unit) {
  if (f == 0) return 0;
  int exponent = 0;
  const double mantissa = std::frexp(std::fabs(f), &exponent);
  const auto digits = static_cast<std::int64_t>(std::ldexp(mantissa, 53));
  const int shift = 53 - exponent;
  const i128 product = i128(digits) * unit;
  const i128 q = shift >= 127 ? i128(0) : product >> shift;
  return f < 0 ? -q : q;
}

// A duration map, each unit's whole part exact and its fraction as exact
// nanoseconds (a calendar unit's fraction first spills into whole days).
ResidentTemporalValue duration_from_entries(const std::vector<TemporalMapEntry>& entries) {
  struct Unit {
    std::int64_t months, days, seconds, nanos, fraction;
    bool calendar;
  };
  static constexpr Unit kUnits[10] = {{12, 0, 0, 0, 31'556'952'000'000'000, true},
                                      {1, 0, 0, 0, 2'629'746'000'000'000, true},
                                      {0, 7, 0, 0, 604'800'000'000'000, true},
                                      {0, 1, 0, 0, 86'400'000'000'000, true},
                                      {0, 0, 3600, 0, 3'600'000'000'000, false},
                                      {0, 0, 60, 0, 60'000'000'000, false},
                                      {0, 0, 1, 0, 1'000'000'000, false},
                                      {0, 0, 0, 1'000'000, 1'000'000, false},
                                      {0, 0, 0, 1'000, 1'000, false},
                                      {0, 0, 0, 1, 1, false}};
  const TemporalMapEntry* by_unit[10] = {};
  for (const TemporalMapEntry& e : entries) {
    if (e.key < kFirstDurationKey) return kInvalid;  // a constructor key beside the duration keys
    by_unit[e.key - kFirstDurationKey] = &e;
  }
  constexpr double kTwo63 = 9223372036854775808.0;
  i128 months = 0, days = 0, seconds = 0, nanos = 0;
  for (int k = 0; k < 10; ++k) {
    const TemporalMapEntry* e = by_unit[k];
    if (!e) continue;
    const Unit& u = kUnits[k];
    i128 whole = 0, fraction = 0;
    if (e->tag == TemporalMapTag::Integer) {
      whole = e->integer;
    } else if (e->tag == TemporalMapTag::Float) {
      const double x = std::bit_cast<double>(e->float_bits);
      if (!std::isfinite(x)) return kInvalid;
      const double t = std::trunc(x);
      if (!(t >= -kTwo63 && t < kTwo63)) return kInvalid;
      whole = static_cast<std::int64_t>(t);
      fraction = fraction_nanos(x - t, u.fraction);
    } else {
      return kInvalid;
    }
    months += whole * u.months;
    days += whole * u.days;
    seconds += whole * u.seconds;
    nanos += whole * u.nanos;
    if (u.calendar) {
      days += fraction / kWideNanosPerDay;
      fraction %= kWideNanosPerDay;
    }
    seconds += fraction / kNanosPerSecond;
    nanos += fraction % kNanosPerSecond;
    if (nanos >= kNanosPerSecond || nanos <= -kNanosPerSecond) {
      seconds += nanos / kNanosPerSecond;
      nanos %= kNanosPerSecond;
    }
    if (!temporal_internal::fits_i64(months) || !temporal_internal::fits_i64(days) ||
        !temporal_internal::fits_i64(seconds))
      return kInvalid;
  }
  const i128 carry = nanos < 0 ? -1 : 0;
  seconds += carry;
  nanos -= carry * kNanosPerSecond;
  if (!temporal_internal::fits_i64(seconds)) return kInvalid;
  return DurationValue{static_cast<std::int64_t>(months), static_cast<std::int64_t>(days),
                       static_cast<std::int64_t>(seconds), static_cast<std::int32_t>(nanos)};
}
bool is_null(const ResidentTemporalValue& v) { return std::holds_alternative<out::Null>(v); }

class Evaluator {
 public:
  Evaluator(std::span<const ResidentTemporalValue> registers, std::size_t computed)
      : registers_(registers.first(std::min(computed, registers.size()))) {}

  const ResidentTemporalValue* prior(std::uint16_t r) const { return r < registers_.size() ? &registers_[r] : nullptr; }

  // A map packet as the host's map argument; none when a part of it has no
  // host form.
  std::optional<TemporalArgMap> decode_map(std::span<const std::uint8_t> packet, int depth, std::uint8_t drop_key = 0,
                                           const std::string* zone = nullptr) const {
    constexpr int kMaxDepth = 16;
    if (depth > kMaxDepth) return std::nullopt;
    auto entries = parse_temporal_map_packet(packet);
    if (!entries) return std::nullopt;
    static constexpr std::string_view kKeys[] = {"",
                                                 "year",
                                                 "month",
                                                 "day",
                                                 "week",
                                                 "dayOfWeek",
                                                 "ordinalDay",
                                                 "quarter",
                                                 "dayOfQuarter",
                                                 "hour",
                                                 "minute",
                                                 "second",
                                                 "millisecond",
                                                 "microsecond",
                                                 "nanosecond",
                                                 "timezone",
                                                 "date",
                                                 "time",
                                                 "datetime",
                                                 "epochSeconds",
                                                 "epochMillis",
                                                 "years",
                                                 "months",
                                                 "weeks",
                                                 "days",
                                                 "hours",
                                                 "minutes",
                                                 "seconds",
                                                 "milliseconds",
                                                 "microseconds",
                                                 "nanoseconds"};
    std::vector<std::pair<std::string, TemporalArg>> map;
    map.reserve(entries->size());
    for (const TemporalMapEntry& e : *entries) {
      if (e.key == drop_key) continue;
      if (zone && e.key == kTimezoneKey) {
        map.emplace_back(std::string(kKeys[e.key]), TemporalArg(StringValue{*zone}));
        continue;
      }
      TemporalArg arg;
      switch (e.tag) {
        case TemporalMapTag::Null: break;
        case TemporalMapTag::Integer: arg = IntValue{e.integer}; break;
        case TemporalMapTag::Float: arg = FloatValue{std::bit_cast<double>(e.float_bits)}; break;
        case TemporalMapTag::String: arg = StringValue{std::string(e.text)}; break;
        case TemporalMapTag::Unrepresentable: arg = NonScalarArg{}; break;
        case TemporalMapTag::Register: {
          auto* v = prior(e.register_id);
          if (!v) return std::nullopt;
          auto s = to_scalar(*v);
          if (!s) return std::nullopt;
          arg = std::move(*s);
          break;
        }
        case TemporalMapTag::Nested: {
          auto nested = evaluate_nested(static_cast<Family>(e.nested_family), e, depth);
          if (!nested) return std::nullopt;
          auto s = to_scalar(*nested);
          if (!s) return std::nullopt;
          arg = std::move(*s);
          break;
        }
      }
      map.emplace_back(std::string(kKeys[e.key]), std::move(arg));
    }
    return make_arg_map(std::move(map));
  }

  // A nested temporal value of a map packet; none when it cannot be formed.
  std::optional<ResidentTemporalValue> evaluate_nested(Family f, const TemporalMapEntry& e, int depth) const {
    ResidentTemporalValue v = kInvalid;
    switch (e.nested_argument) {
      case TemporalNestedArgument::None: return std::nullopt;  // the statement clock has no nested form
      case TemporalNestedArgument::Text: v = from_text(f, e.text); break;
      case TemporalNestedArgument::Register: {
        auto* source = prior(e.register_id);
        if (!source) return std::nullopt;
        v = convert(f, *source);
        break;
      }
      case TemporalNestedArgument::Map: {
        auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(e.text.data()), e.text.size());
        auto map = decode_map(bytes, depth + 1);
        if (!map) return std::nullopt;
        v = construct(f, TemporalArg(std::move(*map)));
        break;
      }
    }
    if (is_invalid(v)) return std::nullopt;
    return v;
  }

  ResidentTemporalValue from_text(Family f, std::string_view text) const {
    return parse_resident_temporal_string(f, text);
  }

  // A register's value taken as a value of family f.
  ResidentTemporalValue convert(Family f, const ResidentTemporalValue& source) const {
    if (is_null(source) || is_invalid(source)) return source;
    if (auto* s = std::get_if<out::String>(&source)) return from_text(f, s->text);
    auto scalar = to_scalar(source);
    if (!scalar) return kInvalid;
    return construct(f, TemporalArg(std::move(*scalar)));
  }

  Result<ResidentTemporalValue> operator()(Family, const in::Null&) const { return out::Null{}; }
  Result<ResidentTemporalValue> operator()(Family, const in::Other&) const { return kInvalid; }
  Result<ResidentTemporalValue> operator()(Family f, const in::String& s) const { return from_text(f, s.text); }
  Result<ResidentTemporalValue> operator()(Family f, const in::Map& m) const {
    if (auto v = map_form(f, m.bytes)) return std::move(*v);
    return host_map(f, m.bytes);
  }

  // The host's constructor over the whole map.
  ResidentTemporalValue host_map(Family f, std::span<const std::uint8_t> packet) const {
    auto map = decode_map(packet, 0);
    if (!map) return kInvalid;
    return construct(f, TemporalArg(std::move(*map)));
  }

  // The programs' own reading of a map without register references: the
  // exact duration fractions, zone texts read as fixed offsets by the text
  // grammar, and local times placed in named zones by the zone table. None
  // for a map that reads registers or nested temporal values, which the
  // host's constructor answers.
  std::optional<ResidentTemporalValue> map_form(Family f, std::span<const std::uint8_t> packet) const {
    auto entries = parse_temporal_map_packet(packet);
    if (!entries) return kInvalid;
    const TemporalMapEntry* zone = nullptr;
    bool epoch = false;
    for (const TemporalMapEntry& e : *entries) {
      if (e.tag == TemporalMapTag::Register || e.tag == TemporalMapTag::Nested) return std::nullopt;
      if (e.key == kTimezoneKey) zone = &e;
      epoch |= e.key == kEpochSecondsKey || e.key == kEpochMillisKey;
    }
    if (f == Family::Duration) return duration_from_entries(*entries);
    if (!zone || (f != Family::Time && f != Family::DateTime)) return host_map(f, packet);
    if (zone->tag != TemporalMapTag::String) return kInvalid;
    if (auto fixed = resident_temporal_fixed_timezone_offset(zone->text)) {
      auto text = resident_fixed_offset_timezone(*fixed);
      if (!text) return kInvalid;
      auto map = decode_map(packet, 0, 0, &*text);
      if (!map) return kInvalid;
      return construct(f, TemporalArg(std::move(*map)));
    }
    // Not an offset, so it must be a zone name; an offset only the host's
    // looser reading takes names no zone.
    if (f == Family::Time || parse_fixed_timezone_seconds(zone->text)) return kInvalid;
    if (epoch) return host_map(f, packet);
    auto map = decode_map(packet, 0, kTimezoneKey);
    if (!map) return kInvalid;
    auto local = construct(Family::LocalDateTime, TemporalArg(std::move(*map)));
    const auto* l = std::get_if<LocalDateTimeValue>(&local);
    if (!l) return kInvalid;
    const std::int64_t day = temporal_internal::floor_div<std::int64_t>(l->seconds, kSecondsPerDay);
    const std::int64_t clock = (l->seconds - day * kSecondsPerDay) * kNanosPerSecond + l->nanos;
    auto placed = resident_named_datetime_from_local(DateValue{day}, clock, zone->text, std::nullopt);
    if (!placed) return kInvalid;
    return from_scalar(TemporalScalar(std::move(*placed)));
  }
  // A truncate packet: the host's truncation of the source it names, with
  // the overrides it carries.
  Result<ResidentTemporalValue> operator()(Family f, const in::Truncate& t) const {
    if (f == Family::Duration) return kInvalid;
    auto packet = parse_truncate_packet(t.bytes);
    if (!packet) return kInvalid;
    const Family source_family = static_cast<Family>(packet->source_family);
    ResidentTemporalValue source = kInvalid;
    if (packet->source_kind == kTruncateText) {
      source = from_text(source_family, packet->source);
    } else {
      auto map = decode_map(bytes_of(packet->source), 0);
      if (!map) return kInvalid;
      source = construct(source_family, TemporalArg(std::move(*map)));
    }
    if (is_invalid(source)) return kInvalid;
    auto scalar = to_scalar(source);
    if (!scalar) return kInvalid;
    std::vector<TemporalArg> args;
    args.emplace_back(StringValue{std::string(packet->unit)});
    args.emplace_back(std::move(*scalar));
    if (packet->overrides) {
      auto map = decode_map(bytes_of(*packet->overrides), 0);
      if (!map) return kInvalid;
      args.emplace_back(std::move(*map));
    }
    auto truncated = temporal_truncate(std::string(constructor_name(f)) + ".truncate", args);
    if (!truncated) return kInvalid;
    return from_scalar(*truncated);
  }
  Result<ResidentTemporalValue> operator()(Family f, const in::Register& r) const {
    auto* source = prior(r.source);
    if (!source) return kInvalid;
    return convert(f, *source);
  }
  Result<ResidentTemporalValue> operator()(Family f, const in::DurationBetween& d) const {
    if (f != Family::Duration) return kInvalid;
    auto *left = prior(d.left), *right = prior(d.right);
    if (!left || !right) return kInvalid;
    if (is_null(*left) || is_null(*right)) return out::Null{};
    auto l = to_scalar(*left), r = to_scalar(*right);
    if (!l || !r) return kInvalid;
    TemporalArg args[] = {std::move(*l), std::move(*r)};
    auto between = temporal_duration_function(duration_function_name(d.mode), args);
    if (!between) return kInvalid;
    return from_scalar(*between);
  }
  Result<ResidentTemporalValue> operator()(Family f, const in::DurationProperty& p) const {
    if (f != Family::Duration) return kInvalid;
    auto* source = prior(p.source);
    if (!source) return kInvalid;
    if (is_null(*source)) return out::Null{};
    auto* d = std::get_if<DurationValue>(source);
    if (!d) return kInvalid;
    switch (p.property) {
      case ResidentTemporalDurationProperty::Months: return out::Integer{d->months};
      case ResidentTemporalDurationProperty::Days: return out::Integer{d->days};
      case ResidentTemporalDurationProperty::Seconds: return out::Integer{d->seconds};
      case ResidentTemporalDurationProperty::NanosecondsOfSecond: return out::Integer{d->nanos};
    }
    return kInvalid;
  }
  Result<ResidentTemporalValue> operator()(Family, const in::Comparison& c) const {
    auto *left = prior(c.left), *right = prior(c.right);
    if (!left || !right || is_invalid(*left) || is_invalid(*right)) return kInvalid;
    auto l = to_scalar(*left), r = to_scalar(*right);
    if (!l || !r) return kInvalid;
    auto compared = compare_temporal_scalars(*l, *r, c.operation);
    if (!compared) return std::unexpected(std::move(compared.error()));
    if (!*compared) return out::Null{};
    return out::Boolean{**compared};
  }
  Result<ResidentTemporalValue> operator()(Family f, const in::Current& now) const {
    if (f == Family::Duration || now.nanos >= kNanosPerSecond) return kInvalid;
    std::int64_t day = now.seconds / kSecondsPerDay - (now.seconds % kSecondsPerDay < 0 ? 1 : 0);
    std::int64_t of_day = now.seconds - day * kSecondsPerDay;
    std::int64_t clock = of_day * kNanosPerSecond + now.nanos;
    switch (f) {
      case Family::Date: return DateValue{day};
      case Family::LocalTime: return LocalTimeValue{clock};
      case Family::Time: return ZonedTimeValue{clock, 0};
      case Family::LocalDateTime: return LocalDateTimeValue{now.seconds, now.nanos};
      case Family::DateTime: return out::FixedOffsetDateTime{now.seconds, now.nanos, 0};
      case Family::Duration: break;
    }
    return kInvalid;
  }
  Result<ResidentTemporalValue> operator()(Family, const in::ToString& t) const {
    auto* source = prior(t.source);
    if (!source) return kInvalid;
    if (is_null(*source)) return out::Null{};
    auto scalar = to_scalar(*source);
    if (!scalar) return kInvalid;
    auto text = format_temporal_scalar(*scalar);
    if (!text) return kInvalid;
    if (!*text) return out::Null{};
    return out::String{std::move(**text)};
  }

 private:
  std::span<const ResidentTemporalValue> registers_;
};

types::Error cancelled() { return types::Error(ErrorCode::Cancelled, "GPU operation cancelled"); }

}  // namespace

bool resident_temporal_map_reads_as_host(Family family, std::span<const std::uint8_t> packet) {
  auto entries = parse_temporal_map_packet(packet);
  if (!entries) return true;
  if (family == Family::Time || family == Family::DateTime) {
    for (const TemporalMapEntry& e : *entries) {
      if (e.key != kTimezoneKey || e.tag != TemporalMapTag::String) continue;
      auto host = parse_fixed_timezone_seconds(e.text);
      auto own = resident_temporal_fixed_timezone_offset(e.text);
      if (host.has_value() != own.has_value() || (own && *host != *own)) return false;
    }
  }
  const Evaluator alone({}, 0);
  auto own = alone.map_form(family, packet);
  if (!own) return true;  // the host's constructor answers it
  return *own == alone.host_map(family, packet);
}

Result<ResidentTemporalValue> evaluate_resident_temporal_invocation(const ResidentTemporalValueInvocation& invocation,
                                                                    std::span<const ResidentTemporalValue> registers,
                                                                    std::size_t computed, DateValue base) {
  (void)base;  // days count from 1970-01-01, as the host's dates do
  Evaluator evaluate(registers, computed);
  return std::visit([&](const auto& input) { return evaluate(invocation.function, input); }, invocation.input);
}

Result<std::vector<ResidentTemporalValue>> execute_cpu_temporal_value_program(
    const ResidentTemporalValueProgramRequest& request, const types::CancellationToken& cancel) {
  if (auto ok = validate(request); !ok) return std::unexpected(std::move(ok.error()));
  return execute_validated_cpu_temporal_value_program(request, cancel);
}

Result<std::vector<ResidentTemporalValue>> execute_validated_cpu_temporal_value_program(
    const ResidentTemporalValueProgramRequest& request, const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return std::unexpected(cancelled());
  std::vector<ResidentTemporalValue> registers;
  registers.reserve(request.invocations.size());
  for (std::size_t i = 0; i < request.invocations.size(); ++i) {
    if (i % 4096 == 0 && cancel.is_cancelled()) return std::unexpected(cancelled());
    auto value = evaluate_resident_temporal_invocation(request.invocations[i], registers, i);
    if (!value) return std::unexpected(std::move(value.error()));
    registers.push_back(std::move(*value));
  }
  std::vector<ResidentTemporalValue> outputs;
  if (request.output_registers.empty()) {
    outputs = std::move(registers);
  } else {
    outputs.reserve(request.output_registers.size());
    for (std::uint16_t r : request.output_registers) outputs.push_back(registers[r]);
  }
  if (cancel.is_cancelled()) return std::unexpected(cancelled());
  return outputs;
}

std::optional<types::ScalarValue> resident_temporal_value_scalar(const ResidentTemporalValue& value) {
  auto scalar = to_scalar(value);
  if (!scalar) return std::nullopt;
  auto stored = scalar_value_of(*scalar);
  if (!stored) return std::nullopt;
  return std::move(*stored);
}

}  // namespace qv::execution

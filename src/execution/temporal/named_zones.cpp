#include "execution/temporal/named_zones.h"

#include <bit>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>

#include "execution/temporal/calendar.h"
#include "execution/temporal/internal.h"
#include "types/mutex.h"
#include "types/timezone.h"

namespace qv::execution {

using namespace temporal_internal;

ResidentNamedZoneRules compute_named_zone_rules(const types::TimeZone& zone) {
  return named_zone_rules_of(std::string(zone.name()), zone);
}

namespace {

struct RulesCache {
  types::Mutex mutex;
  // Keyed by the requested name and by the database's name for the zone.
  std::map<std::string, std::shared_ptr<const ResidentNamedZoneRules>, std::less<>> by_name QV_GUARDED_BY(mutex);
};

RulesCache& rules_cache() {
  static RulesCache cache;
  return cache;
}

template <typename T>
void put_le(std::uint8_t*& out, T v) {
  static_assert(std::endian::native == std::endian::little);
  std::memcpy(out, &v, sizeof v);
  out += sizeof v;
}

constexpr std::size_t kIntervalBytes = 20;

}  // namespace

std::shared_ptr<const ResidentNamedZoneRules> cached_named_zone_rules(std::string_view name) {
  auto& cache = rules_cache();
  // Held while a missing zone is computed, so concurrent first requests for
  // one zone compute it once.
  types::LockGuard lock(cache.mutex);
  if (auto it = cache.by_name.find(name); it != cache.by_name.end()) return it->second;
  auto zone = types::find_time_zone(name);
  if (!zone) return nullptr;
  if (auto it = cache.by_name.find(zone->name()); it != cache.by_name.end()) {
    cache.by_name.emplace(std::string(name), it->second);
    return it->second;
  }
  auto rules = std::make_shared<const ResidentNamedZoneRules>(compute_named_zone_rules(*zone));
  cache.by_name.emplace(rules->name, rules);
  if (name != rules->name) cache.by_name.emplace(std::string(name), rules);
  return rules;
}

Result<std::vector<std::uint8_t>> resident_named_zone_table_bytes(std::span<const std::string> names) {
  struct Kept {
    const std::string* requested;
    std::shared_ptr<const ResidentNamedZoneRules> rules;
  };
  std::vector<Kept> kept;
  kept.reserve(names.size());
  std::uint64_t total = 4;
  for (const std::string& name : names) {
    auto rules = cached_named_zone_rules(name);
    if (!rules) continue;
    if (name.size() > std::numeric_limits<std::uint16_t>::max())
      return internal_error("resident IANA zone name exceeds u16");
    if (rules->intervals.size() > std::numeric_limits<std::uint32_t>::max())
      return internal_error("resident IANA transition count exceeds u32");
    total += 2 + name.size() + 4 + kIntervalBytes * rules->intervals.size();
    kept.push_back({&name, std::move(rules)});
  }
  if (kept.size() > std::numeric_limits<std::uint32_t>::max())
    return internal_error("resident IANA zone count exceeds u32");
  if (total >= (std::uint64_t{1} << 32)) return internal_error("resident IANA zone table exceeds u32");
  std::vector<std::uint8_t> bytes(static_cast<std::size_t>(total));
  std::uint8_t* out = bytes.data();
  put_le(out, static_cast<std::uint32_t>(kept.size()));
  for (const Kept& k : kept) {
    put_le(out, static_cast<std::uint16_t>(k.requested->size()));
    std::memcpy(out, k.requested->data(), k.requested->size());
    out += k.requested->size();
    put_le(out, static_cast<std::uint32_t>(k.rules->intervals.size()));
    for (const ResidentNamedZoneInterval& iv : k.rules->intervals) {
      put_le(out, iv.start);
      put_le(out, iv.end);
      put_le(out, iv.offset);
    }
  }
  return bytes;
}

std::size_t resident_temporal_named_suffix_bytes(std::optional<std::string_view> text) {
  if (!text) return 65535;
  auto suffix = resident_named_zone_suffix(*text);
  return suffix ? suffix->zone.size() : 0;
}

std::optional<NamedZoneSuffix> resident_named_zone_suffix(std::string_view text) {
  if (text.empty() || text.back() != ']') return std::nullopt;
  auto open = text.rfind('[');
  if (open == std::string_view::npos) return std::nullopt;
  return NamedZoneSuffix{text.substr(0, open), text.substr(open + 1, text.size() - open - 2)};
}

std::optional<NamedLocalTime> resident_temporal_named_local(std::int64_t utc_seconds, std::uint32_t nanos,
                                                            std::string_view zone) {
  auto offset = resident_temporal_named_offset_at(utc_seconds, nanos, zone);
  if (!offset) return std::nullopt;
  std::int64_t local = utc_seconds + *offset;  // both bounded: cannot overflow
  if (!lib_day_in_range(floor_div<std::int64_t>(local, kSecondsPerDay))) return std::nullopt;
  return NamedLocalTime{LocalDateTimeValue{local, nanos}, *offset};
}

std::optional<std::int32_t> resident_temporal_named_offset_at(std::int64_t utc_seconds, std::uint32_t nanos,
                                                              std::string_view zone) {
  auto tz = types::find_time_zone(zone);
  if (!tz || !lib_datetime_valid(utc_seconds, nanos)) return std::nullopt;
  return tz->offset_at(utc_seconds);
}

std::optional<ZonedDateTimeValue> resident_named_datetime_from_local(const DateValue& date, std::int64_t nanos_of_day,
                                                                     std::string_view zone,
                                                                     std::optional<std::int32_t> preferred_offset) {
  if (nanos_of_day < 0 || nanos_of_day >= kNanosPerDay) return std::nullopt;
  if (date.days < civil_days_unchecked(1800, 1, 1) || date.days > civil_days_unchecked(2200, 12, 31))
    return std::nullopt;
  auto tz = types::find_time_zone(zone);
  if (!tz) return std::nullopt;
  std::int64_t local = date.days * kSecondsPerDay + nanos_of_day / kNanosPerSecond;
  auto nanos = static_cast<std::uint32_t>(nanos_of_day % kNanosPerSecond);
  auto offsets = tz->offsets_for_local(local);
  std::int32_t chosen = offsets.first;
  switch (offsets.kind) {
    case types::LocalOffsets::Kind::Nonexistent: return std::nullopt;
    case types::LocalOffsets::Kind::Unique:
      if (preferred_offset && *preferred_offset != offsets.first) return std::nullopt;
      break;
    case types::LocalOffsets::Kind::Ambiguous:
      if (!preferred_offset) return std::nullopt;
      if (*preferred_offset == offsets.first) chosen = offsets.first;
      else if (*preferred_offset == offsets.second) chosen = offsets.second;
      else return std::nullopt;
      break;
  }
  return ZonedDateTimeValue{local - chosen, nanos, ZoneText(tz->name())};
}

}  // namespace qv::execution

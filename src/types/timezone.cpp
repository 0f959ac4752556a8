#include "types/timezone.h"

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <date/tz.h>

namespace qv::types {

namespace {

const date::time_zone* as_zone(const void* p) { return static_cast<const date::time_zone*>(p); }

// Binary search in the database's sorted list of zone names; links appear
// there as zones of their own under the system database.
// A database that cannot be read (tzdata missing, a damaged zone file) makes
// the zone unknown instead of failing later inside an offset lookup.
const date::time_zone* lookup_in_database(std::string_view name) {
  try {
    const auto& zones = date::get_tzdb().zones;
    auto it = std::lower_bound(zones.begin(), zones.end(), name,
                               [](const date::time_zone& z, std::string_view n) { return z.name() < n; });
    if (it == zones.end() || it->name() != name) return nullptr;
    (void)it->get_info(date::sys_seconds(std::chrono::seconds(0)));  // loads the zone's rules now
    return &*it;
  } catch (const std::exception&) {
    return nullptr;
  }
}

struct ZoneCache {
  std::shared_mutex mutex;
  // Unknown names are remembered too (as null) so repeated misses stay cheap;
  // the cache is bounded so a stream of distinct bad names cannot grow it.
  std::map<std::string, const date::time_zone*, std::less<>> entries;
};

constexpr std::size_t kMaxCachedMisses = 4096;

ZoneCache& cache() {
  static ZoneCache c;
  return c;
}

}  // namespace

std::string_view TimeZone::name() const noexcept { return as_zone(zone_)->name(); }

std::int32_t TimeZone::offset_at(std::int64_t utc_seconds) const {
  auto info = as_zone(zone_)->get_info(date::sys_seconds(std::chrono::seconds(utc_seconds)));
  return static_cast<std::int32_t>(info.offset.count());
}

LocalOffsets TimeZone::offsets_for_local(std::int64_t local_seconds) const {
  auto info = as_zone(zone_)->get_info(date::local_seconds(std::chrono::seconds(local_seconds)));
  LocalOffsets out;
  out.first = static_cast<std::int32_t>(info.first.offset.count());
  out.second = static_cast<std::int32_t>(info.second.offset.count());
  switch (info.result) {
    case date::local_info::unique: out.kind = LocalOffsets::Kind::Unique; break;
    case date::local_info::nonexistent: out.kind = LocalOffsets::Kind::Nonexistent; break;
    default: out.kind = LocalOffsets::Kind::Ambiguous; break;
  }
  return out;
}

std::optional<TimeZone> find_time_zone(std::string_view name) {
  if (name.empty()) return std::nullopt;
  auto& c = cache();
  {
    std::shared_lock lock(c.mutex);
    auto it = c.entries.find(name);
    if (it != c.entries.end()) {
      if (!it->second) return std::nullopt;
      return TimeZone(it->second);
    }
  }
  const date::time_zone* zone = lookup_in_database(name);
  std::unique_lock lock(c.mutex);
  if (zone || c.entries.size() < kMaxCachedMisses) c.entries.emplace(std::string(name), zone);
  if (!zone) return std::nullopt;
  return TimeZone(zone);
}

}  // namespace qv::types

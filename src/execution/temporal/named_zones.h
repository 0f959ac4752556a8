#pragma once
// Named IANA zones for resident temporal programs: the flat table of UTC-offset
// intervals that device programs search, and the CPU reference's resolution of
// named zones. Both read the same zone database as the host's temporal values
// (types/timezone.h), so the two routes see one set of offsets.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "execution/temporal/values.h"
#include "types/error.h"
#include "types/timezone.h"

namespace qv::execution {

// The table covers UTC instants from 1799-12-31T00:00:00Z up to, not including,
// 2201-01-01T00:00:00Z.
inline constexpr std::int64_t kNamedZoneTableStart = -5'364'748'800;
inline constexpr std::int64_t kNamedZoneTableEnd = 7'289'654'400;

struct ResidentNamedZoneInterval {
  std::int64_t start = 0;   // UTC seconds, inclusive
  std::int64_t end = 0;     // UTC seconds, exclusive
  std::int32_t offset = 0;  // total UTC offset, seconds east
  friend bool operator==(const ResidentNamedZoneInterval&, const ResidentNamedZoneInterval&) = default;
};

// One zone's offsets over the table's range: contiguous, increasing, and two
// neighbours never share an offset.
struct ResidentNamedZoneRules {
  std::string name;  // as the zone database spells it
  std::vector<ResidentNamedZoneInterval> intervals;
};

// The rules of a zone from its own changes: `zone.offset_at(utc)` and
// `zone.next_change_after(utc)` as `types::TimeZone` answers them. Every
// change is walked, not sampled once a day, so two changes within one day
// that restore the earlier offset are kept, and the table answers as the
// zone does at every instant it covers.
template <class Zone>
ResidentNamedZoneRules named_zone_rules_of(std::string name, const Zone& zone) {
  ResidentNamedZoneRules rules;
  rules.name = std::move(name);
  std::int64_t start = kNamedZoneTableStart;
  std::int32_t offset = zone.offset_at(start);
  for (std::int64_t at = start;;) {
    at = zone.next_change_after(at);
    if (at >= kNamedZoneTableEnd) break;
    const std::int32_t next = zone.offset_at(at);
    if (next == offset) continue;
    rules.intervals.push_back({start, at, offset});
    start = at;
    offset = next;
  }
  rules.intervals.push_back({start, kNamedZoneTableEnd, offset});
  return rules;
}

// The rules computed afresh, without the cache.
ResidentNamedZoneRules compute_named_zone_rules(const types::TimeZone& zone);

// The rules of a zone known to the database, computed once per process and
// shared; none for a name the database does not know.
std::shared_ptr<const ResidentNamedZoneRules> cached_named_zone_rules(std::string_view name);

// The little-endian table for a set of names (ascending byte order, no
// duplicates): u32 zone count, then per known zone u16 name length, the
// requested name, u32 interval count and 20-byte intervals (i64 start, i64 end,
// i32 offset). Unknown names are left out.
types::Result<std::vector<std::uint8_t>> resident_named_zone_table_bytes(std::span<const std::string> names);

// Bytes between the last "[" and a final "]" of a text, 0 without such a
// suffix, 65535 for an absent text.
std::size_t resident_temporal_named_suffix_bytes(std::optional<std::string_view> text);

struct NamedZoneSuffix {
  std::string_view before;  // the text before the last "["
  std::string_view zone;    // between it and the final "]"
};
std::optional<NamedZoneSuffix> resident_named_zone_suffix(std::string_view text);

struct NamedLocalTime {
  LocalDateTimeValue local;
  std::int32_t offset = 0;
};
// The wall clock of a UTC instant in a named zone, with the offset in force.
std::optional<NamedLocalTime> resident_temporal_named_local(std::int64_t utc_seconds, std::uint32_t nanos,
                                                            std::string_view zone);
std::optional<std::int32_t> resident_temporal_named_offset_at(std::int64_t utc_seconds, std::uint32_t nanos,
                                                              std::string_view zone);
// A local date and time of day placed in a named zone (years 1800 to 2200). A
// skipped time has no instant; a repeated one needs `preferred_offset` to pick
// between its two instants, and a single one must carry that offset if given.
std::optional<ZonedDateTimeValue> resident_named_datetime_from_local(const DateValue& date, std::int64_t nanos_of_day,
                                                                     std::string_view zone,
                                                                     std::optional<std::int32_t> preferred_offset);

}  // namespace qv::execution

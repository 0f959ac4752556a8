#pragma once
// Named time zones of the IANA database installed on the system
// (/usr/share/zoneinfo), shared by every part of the system that turns
// instants into wall clocks or back.
//
// A zone name is only ever matched, exactly and case-sensitively, against the
// database's own list of names; it never becomes part of a file path.

#include <cstdint>
#include <optional>
#include <string_view>

namespace qv::types {

// How a wall-clock time maps to instants in one zone.
struct LocalOffsets {
  enum class Kind : std::uint8_t {
    Unique,       // one instant; `first` is its offset
    Nonexistent,  // skipped when the zone springs forward; no offset applies
    Ambiguous,    // repeated when the zone falls back; `first` (earlier instant) and `second`
  };
  Kind kind = Kind::Unique;
  std::int32_t first = 0;
  std::int32_t second = 0;
};

// A resolved zone. Cheap to copy; valid for the life of the process.
class TimeZone {
 public:
  // The name as the database spells it (the same bytes that were looked up).
  std::string_view name() const noexcept;
  // Total UTC offset (standard plus daylight saving) in seconds at a UTC instant
  // given in seconds since 1970-01-01T00:00:00Z.
  std::int32_t offset_at(std::int64_t utc_seconds) const;
  // The offsets under which a wall-clock time (seconds since 1970-01-01T00:00:00
  // without zone) names an instant.
  LocalOffsets offsets_for_local(std::int64_t local_seconds) const;
  // The first instant after `utc_seconds` at which `offset_at` may answer
  // differently (INT64_MAX when it never does). Walking these visits every
  // change of offset, however close two changes lie.
  std::int64_t next_change_after(std::int64_t utc_seconds) const;

  friend bool operator==(const TimeZone& a, const TimeZone& b) noexcept { return a.zone_ == b.zone_; }

 private:
  friend std::optional<TimeZone> find_time_zone(std::string_view name);
  explicit TimeZone(const void* zone) noexcept : zone_(zone) {}
  const void* zone_;
};

// The zone of that exact name, or none. Results are cached behind a lock.
std::optional<TimeZone> find_time_zone(std::string_view name);

}  // namespace qv::types

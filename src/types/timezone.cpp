#include "types/timezone.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <string>

#include <date/tz.h>

#include "types/day_numbers.h"
#include "types/mutex.h"

namespace qv::types {

namespace {

// The system database's directory; zone names from its own list are the only
// paths ever formed below it.
constexpr const char* kZoneDir = "/usr/share/zoneinfo/";
constexpr std::int64_t kDay = 86'400;

// The POSIX TZ rule in a TZif footer ("CET-1CEST,M3.5.0,M10.5.0/3"): the
// zone's rules after its last listed transition. Offsets are east of UTC.
struct PosixDate {
  enum class Kind : std::uint8_t { Julian1, Julian0, MonthWeekDay } kind = Kind::Julian0;
  int n = 0;  // Julian day (1..365 or 0..365), or the month
  int week = 0;
  int weekday = 0;
  std::int32_t time = 7200;  // seconds after local midnight
};

struct PosixRule {
  std::int32_t std_offset = 0;
  bool has_dst = false;
  std::int32_t dst_offset = 0;
  PosixDate start, end;
};

struct RuleParser {
  std::string_view s;
  std::size_t i = 0;

  bool eof() const { return i >= s.size(); }
  char peek() const { return eof() ? '\0' : s[i]; }
  bool name() {
    if (peek() == '<') {
      auto close = s.find('>', i);
      if (close == std::string_view::npos || close == i + 1) return false;
      i = close + 1;
      return true;
    }
    std::size_t b = i;
    while (!eof() && ((s[i] >= 'A' && s[i] <= 'Z') || (s[i] >= 'a' && s[i] <= 'z'))) ++i;
    return i - b >= 3;
  }
  bool number(int max, int& out) {
    if (eof() || peek() < '0' || peek() > '9') return false;
    long v = 0;
    while (!eof() && peek() >= '0' && peek() <= '9') {
      v = v * 10 + (s[i++] - '0');
      if (v > max) return false;
    }
    out = static_cast<int>(v);
    return true;
  }
  // [+-]hh[:mm[:ss]], hours up to 167 (the TZif extension of POSIX).
  bool hms(std::int32_t& out) {
    int sign = 1;
    if (peek() == '+' || peek() == '-') sign = s[i++] == '-' ? -1 : 1;
    int h = 0, m = 0, sec = 0;
    if (!number(167, h)) return false;
    if (peek() == ':') {
      ++i;
      if (!number(59, m)) return false;
      if (peek() == ':') {
        ++i;
        if (!number(59, sec)) return false;
      }
    }
    out = sign * (h * 3600 + m * 60 + sec);
    return true;
  }
  bool date(PosixDate& d) {
    if (peek() == 'J') {
      ++i;
      d.kind = PosixDate::Kind::Julian1;
      if (!number(365, d.n) || d.n < 1) return false;
    } else if (peek() == 'M') {
      ++i;
      d.kind = PosixDate::Kind::MonthWeekDay;
      if (!number(12, d.n) || d.n < 1 || peek() != '.') return false;
      ++i;
      if (!number(5, d.week) || d.week < 1 || peek() != '.') return false;
      ++i;
      if (!number(6, d.weekday)) return false;
    } else {
      d.kind = PosixDate::Kind::Julian0;
      if (!number(365, d.n)) return false;
    }
    d.time = 7200;
    if (peek() == '/') {
      ++i;
      if (!hms(d.time)) return false;
    }
    return true;
  }
};

std::optional<PosixRule> parse_posix_rule(std::string_view text) {
  RuleParser p{text};
  PosixRule r;
  std::int32_t off = 0;
  if (!p.name() || !p.hms(off)) return std::nullopt;
  r.std_offset = -off;  // POSIX offsets count west of UTC
  if (p.eof()) return r;
  if (!p.name()) return std::nullopt;
  r.has_dst = true;
  r.dst_offset = r.std_offset + 3600;
  if (p.peek() != ',') {
    if (!p.hms(off)) return std::nullopt;
    r.dst_offset = -off;
  }
  // A zone with daylight saving but no rule dates has no usable rule.
  if (p.peek() != ',') return std::nullopt;
  ++p.i;
  if (!p.date(r.start) || p.peek() != ',') return std::nullopt;
  ++p.i;
  if (!p.date(r.end) || !p.eof()) return std::nullopt;
  return r;
}

// Epoch day on which a rule date falls in a year.
civil::i128 rule_day(const PosixDate& d, civil::i128 year) {
  civil::i128 jan1 = civil::days_from_civil(year, 1, 1);
  bool leap = civil::is_leap_year(static_cast<std::int64_t>(civil::floor_mod(year, 400) + 400));
  switch (d.kind) {
    case PosixDate::Kind::Julian1: return jan1 + d.n - 1 + (leap && d.n >= 60 ? 1 : 0);
    case PosixDate::Kind::Julian0: return jan1 + d.n;
    case PosixDate::Kind::MonthWeekDay: {
      civil::i128 first = civil::days_from_civil(year, d.n, 1);
      civil::i128 day = first + (d.weekday - civil::weekday_from_sunday(first) + 7) % 7 + 7 * (d.week - 1);
      civil::i128 len = civil::month_length(leap ? 2000 : 2001, static_cast<std::uint32_t>(d.n));
      while (day >= first + len) day -= 7;
      return day;
    }
  }
  return jan1;
}

// The instant is wide because callers subtract an offset (a zone file allows
// up to a week) from wall-clock times near the ends of the 64-bit range.
std::int32_t rule_offset_at(const PosixRule& r, civil::i128 t) {
  if (!r.has_dst) return r.std_offset;
  civil::i128 year = civil::civil_from_days(civil::floor_div(t + r.std_offset, kDay)).year;
  // The start time is given in standard time, the end time in daylight time.
  civil::i128 start = rule_day(r.start, year) * kDay + r.start.time - r.std_offset;
  civil::i128 end = rule_day(r.end, year) * kDay + r.end.time - r.dst_offset;
  bool dst = start < end ? (start <= t && t < end) : !(end <= t && t < start);
  return dst ? r.dst_offset : r.std_offset;
}

// A resolved zone: the database's entry, plus what its TZif file says about
// the time after its last listed transition, which the database ignores.
struct ZoneEntry {
  const date::time_zone* zone = nullptr;
  std::int64_t last_transition = INT64_MIN;
  std::optional<PosixRule> rule;
};

const ZoneEntry* as_entry(const void* p) { return static_cast<const ZoneEntry*>(p); }

std::uint32_t be32(const unsigned char* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// Reads the version 2+ data block's last transition and the footer rule of a
// TZif file. Anything unexpected leaves the entry without a rule, so the
// database's own answer stands.
void read_footer(ZoneEntry& entry) {
  std::string_view name = entry.zone->name();
  if (name.empty() || name.front() == '/' || name.find("..") != std::string_view::npos) return;
  std::ifstream in(std::string(kZoneDir).append(name), std::ios::binary);
  if (!in) return;
  std::string data;
  constexpr std::size_t kMaxBytes = 1 << 20;
  data.resize(kMaxBytes + 1);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<std::size_t>(in.gcount()));
  if (data.size() > kMaxBytes) return;
  auto* b = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  constexpr std::size_t kHeader = 44;
  if (n < kHeader || std::memcmp(b, "TZif", 4) != 0 || b[4] < '2') return;
  auto block_size = [&](std::size_t at, std::size_t time_bytes, std::size_t& timecnt) -> std::optional<std::size_t> {
    if (at + kHeader > n || std::memcmp(b + at, "TZif", 4) != 0) return std::nullopt;
    std::uint64_t isut = be32(b + at + 20), isstd = be32(b + at + 24), leap = be32(b + at + 28),
                  times = be32(b + at + 32), types = be32(b + at + 36), chars = be32(b + at + 40);
    timecnt = static_cast<std::size_t>(times);
    return static_cast<std::size_t>(times * time_bytes + times + types * 6 + chars + leap * (time_bytes + 4) + isstd +
                                    isut);
  };
  std::size_t v1_times = 0, v2_times = 0;
  auto v1 = block_size(0, 4, v1_times);
  if (!v1) return;
  std::size_t v2_at = kHeader + *v1;
  auto v2 = block_size(v2_at, 8, v2_times);
  if (!v2) return;
  std::size_t footer = v2_at + kHeader + *v2;
  if (footer >= n || b[footer] != '\n') return;
  std::size_t close = data.find('\n', footer + 1);
  if (close == std::string::npos) return;
  std::int64_t last = INT64_MIN;
  if (v2_times > 0) {
    const unsigned char* p = b + v2_at + kHeader + (v2_times - 1) * 8;
    std::uint64_t v = (std::uint64_t{be32(p)} << 32) | be32(p + 4);
    last = static_cast<std::int64_t>(v);
  }
  auto rule = parse_posix_rule(std::string_view(data).substr(footer + 1, close - footer - 1));
  if (!rule) return;
  entry.last_transition = last;
  entry.rule = rule;
}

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
  types::SharedMutex mutex;
  // Unknown names are remembered too (as null) so repeated misses stay cheap;
  // the cache is bounded so a stream of distinct bad names cannot grow it.
  std::map<std::string, const ZoneEntry*, std::less<>> entries QV_GUARDED_BY(mutex);
  // One entry per database zone, kept for the life of the process.
  std::deque<ZoneEntry> zones QV_GUARDED_BY(mutex);
  std::map<const date::time_zone*, const ZoneEntry*> by_zone QV_GUARDED_BY(mutex);
};

constexpr std::size_t kMaxCachedMisses = 4096;

ZoneCache& cache() {
  static ZoneCache c;
  return c;
}

// Local times this far past the last transition are resolved from the rule
// alone; the database's answer is exact up to there.
constexpr std::int64_t kLocalMargin = 2 * kDay;

std::int32_t entry_offset_at(const ZoneEntry& e, std::int64_t utc_seconds) {
  if (e.rule && utc_seconds > e.last_transition) return rule_offset_at(*e.rule, utc_seconds);
  auto info = e.zone->get_info(date::sys_seconds(std::chrono::seconds(utc_seconds)));
  return static_cast<std::int32_t>(info.offset.count());
}

}  // namespace

std::string_view TimeZone::name() const noexcept { return as_entry(zone_)->zone->name(); }

std::int32_t TimeZone::offset_at(std::int64_t utc_seconds) const {
  return entry_offset_at(*as_entry(zone_), utc_seconds);
}

LocalOffsets TimeZone::offsets_for_local(std::int64_t local_seconds) const {
  const ZoneEntry& e = *as_entry(zone_);
  LocalOffsets out;
  if (e.rule && e.last_transition < INT64_MAX - kLocalMargin && local_seconds > e.last_transition + kLocalMargin &&
      local_seconds < INT64_MAX - kLocalMargin) {
    // Rule transitions lie months apart: the offsets a day before and a day
    // after are the only candidates for this wall-clock time.
    std::int32_t before = rule_offset_at(*e.rule, local_seconds - kDay);
    std::int32_t after = rule_offset_at(*e.rule, local_seconds + kDay);
    civil::i128 local = local_seconds;
    bool before_ok = rule_offset_at(*e.rule, local - before) == before;
    bool after_ok = rule_offset_at(*e.rule, local - after) == after;
    if (before_ok && after_ok && before != after) {
      out.kind = LocalOffsets::Kind::Ambiguous;
      out.first = before;
      out.second = after;
    } else if (before_ok || after_ok) {
      out.kind = LocalOffsets::Kind::Unique;
      out.first = before_ok ? before : after;
    } else {
      out.kind = LocalOffsets::Kind::Nonexistent;
      out.first = before;
      out.second = after;
    }
    return out;
  }
  auto info = e.zone->get_info(date::local_seconds(std::chrono::seconds(local_seconds)));
  out.first = static_cast<std::int32_t>(info.first.offset.count());
  out.second = static_cast<std::int32_t>(info.second.offset.count());
  switch (info.result) {
    case date::local_info::unique: out.kind = LocalOffsets::Kind::Unique; break;
    case date::local_info::nonexistent: out.kind = LocalOffsets::Kind::Nonexistent; break;
    default: out.kind = LocalOffsets::Kind::Ambiguous; break;
  }
  return out;
}

std::int64_t TimeZone::next_change_after(std::int64_t utc_seconds) const {
  const ZoneEntry& e = *as_entry(zone_);
  if (utc_seconds == INT64_MAX) return INT64_MAX;
  if (e.rule && utc_seconds > e.last_transition) {
    const PosixRule& r = *e.rule;
    if (!r.has_dst) return INT64_MAX;
    // The rule's offset can change only at a start or an end of daylight time,
    // or where its year (taken in standard time) turns.
    civil::i128 t = utc_seconds;
    civil::i128 year = civil::civil_from_days(civil::floor_div(t + r.std_offset, kDay)).year;
    civil::i128 best = INT64_MAX;
    for (civil::i128 y = year - 1; y <= year + 1; ++y) {
      civil::i128 candidates[] = {rule_day(r.start, y) * kDay + r.start.time - r.std_offset,
                                  rule_day(r.end, y) * kDay + r.end.time - r.dst_offset,
                                  civil::days_from_civil(y + 1, 1, 1) * kDay - r.std_offset};
      for (civil::i128 c : candidates)
        if (c > t && c < best) best = c;
    }
    return static_cast<std::int64_t>(best);
  }
  auto info = e.zone->get_info(date::sys_seconds(std::chrono::seconds(utc_seconds)));
  std::int64_t end = std::chrono::duration_cast<std::chrono::seconds>(info.end.time_since_epoch()).count();
  // Past the last listed transition the footer rule answers instead.
  if (e.rule && e.last_transition < end) end = e.last_transition + 1;
  return end > utc_seconds ? end : INT64_MAX;
}

std::optional<TimeZone> find_time_zone(std::string_view name) {
  if (name.empty()) return std::nullopt;
  auto& c = cache();
  {
    types::SharedLock lock(c.mutex);
    auto it = c.entries.find(name);
    if (it != c.entries.end()) {
      if (!it->second) return std::nullopt;
      return TimeZone(it->second);
    }
  }
  const date::time_zone* zone = lookup_in_database(name);
  ZoneEntry fresh;
  if (zone) {
    fresh.zone = zone;
    read_footer(fresh);
  }
  types::UniqueLock lock(c.mutex);
  if (!zone) {
    if (c.entries.size() < kMaxCachedMisses) c.entries.emplace(std::string(name), nullptr);
    return std::nullopt;
  }
  // Links and racing lookups of one zone share one entry.
  auto [it, inserted] = c.by_zone.emplace(zone, nullptr);
  if (inserted) it->second = &c.zones.emplace_back(std::move(fresh));
  c.entries.emplace(std::string(name), it->second);
  return TimeZone(it->second);
}

}  // namespace qv::types

#include "execution/temporal/named_zones.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <iostream>
#include <future>
#include <string>
#include <vector>

#include <date/tz.h>

#include "execution/temporal/calendar.h"
#include "types/timezone.h"

namespace qv::execution::named_zones_test {
namespace {

std::vector<std::uint8_t> table(std::vector<std::string> names) {
  auto bytes = resident_named_zone_table_bytes(names);
  EXPECT_TRUE(bytes.has_value()) << bytes.error().display();
  return bytes ? *bytes : std::vector<std::uint8_t>{};
}

template <typename T>
T read_le(const std::vector<std::uint8_t>& b, std::size_t at) {
  T v;
  std::memcpy(&v, b.data() + at, sizeof v);
  return v;
}

std::int64_t utc(std::int64_t y, unsigned m, unsigned d, std::int64_t seconds_of_day = 0) {
  return civil_days_unchecked(y, m, d) * 86'400 + seconds_of_day;
}

// Every interval agrees with the host's zone at its two ends and just before
// its end, and the intervals tile the table's range.
void expect_matches_host(const ResidentNamedZoneRules& rules) {
  auto zone = types::find_time_zone(rules.name);
  ASSERT_TRUE(zone);
  ASSERT_FALSE(rules.intervals.empty());
  EXPECT_EQ(rules.intervals.front().start, kNamedZoneTableStart);
  EXPECT_EQ(rules.intervals.back().end, kNamedZoneTableEnd);
  for (std::size_t i = 0; i < rules.intervals.size(); ++i) {
    const auto& iv = rules.intervals[i];
    ASSERT_LT(iv.start, iv.end) << rules.name;
    EXPECT_EQ(zone->offset_at(iv.start), iv.offset) << rules.name << " at " << iv.start;
    EXPECT_EQ(zone->offset_at(iv.end - 1), iv.offset) << rules.name << " before " << iv.end;
    EXPECT_EQ(zone->offset_at(iv.start + (iv.end - iv.start) / 2), iv.offset) << rules.name;
    if (i > 0) {
      EXPECT_EQ(rules.intervals[i - 1].end, iv.start);
      EXPECT_NE(rules.intervals[i - 1].offset, iv.offset);
    }
  }
}

TEST(NamedZoneTable, Layout) {
  EXPECT_EQ(table({}), (std::vector<std::uint8_t>{0, 0, 0, 0}));

  auto utc_table = table({"UTC"});
  ASSERT_EQ(utc_table.size(), 33u);
  EXPECT_EQ(read_le<std::uint32_t>(utc_table, 0), 1u);
  EXPECT_EQ(read_le<std::uint16_t>(utc_table, 4), 3u);
  EXPECT_EQ(std::string(utc_table.begin() + 6, utc_table.begin() + 9), "UTC");
  EXPECT_EQ(read_le<std::uint32_t>(utc_table, 9), 1u);
  EXPECT_EQ(read_le<std::int64_t>(utc_table, 13), kNamedZoneTableStart);
  EXPECT_EQ(read_le<std::int64_t>(utc_table, 21), kNamedZoneTableEnd);
  EXPECT_EQ(read_le<std::int32_t>(utc_table, 29), 0);

  // Unknown names are left out; zones follow the requested order.
  auto mixed = table({"Europe/Paris", "No/Such_Zone", "UTC"});
  EXPECT_EQ(read_le<std::uint32_t>(mixed, 0), 2u);
  EXPECT_EQ(std::string(mixed.begin() + 6, mixed.begin() + 18), "Europe/Paris");
  auto paris_count = read_le<std::uint32_t>(mixed, 18);
  std::size_t utc_at = 22 + 20 * std::size_t{paris_count};
  EXPECT_EQ(read_le<std::uint16_t>(mixed, utc_at), 3u);
  EXPECT_EQ(mixed.size(), utc_at + 29);
  EXPECT_EQ(read_le<std::uint32_t>(table({"No/Such_Zone", "UTC"}), 0), 1u);
}

TEST(NamedZoneTable, ParisFollowsTheHostToTheSecond) {
  auto paris = cached_named_zone_rules("Europe/Paris");
  ASSERT_TRUE(paris);
  expect_matches_host(*paris);
  auto zone = types::find_time_zone("Europe/Paris");
  EXPECT_EQ(paris->intervals.front().offset, zone->offset_at(utc(1800, 1, 1)));
  // Two changes a year once summer time is kept: 2024 has them on 31 March
  // 01:00Z and 27 October 01:00Z.
  std::vector<std::int64_t> in_2024;
  for (const auto& iv : paris->intervals)
    if (iv.start >= utc(2024, 1, 1) && iv.start < utc(2025, 1, 1)) in_2024.push_back(iv.start);
  EXPECT_EQ(in_2024, (std::vector<std::int64_t>{utc(2024, 3, 31, 3600), utc(2024, 10, 27, 3600)}));
  // Rules that repeat past the zone file's listed transitions are followed too.
  std::size_t in_2150 = 0;
  for (const auto& iv : paris->intervals) in_2150 += iv.start >= utc(2150, 1, 1) && iv.start < utc(2151, 1, 1);
  EXPECT_EQ(in_2150, 2u);
}

// Every zone of the database, including any day with two changes that restore
// the earlier offset, answers as the host does.
TEST(NamedZoneTable, EveryZoneMatchesTheHost) {
  std::size_t zones = 0;
  for (const auto& z : date::get_tzdb().zones) {
    auto rules = cached_named_zone_rules(z.name());
    if (!rules) continue;
    ++zones;
    expect_matches_host(*rules);
    if (HasFailure()) break;
  }
  EXPECT_GT(zones, 300u);
}

// The offsets a table gives a wall clock: those of the intervals that hold
// the instant the wall clock names under their own offset.
std::vector<std::int32_t> table_offsets_for_local(const ResidentNamedZoneRules& rules, std::int64_t local) {
  std::vector<std::int32_t> offsets;
  for (const auto& iv : rules.intervals)
    if (iv.start <= local - iv.offset && local - iv.offset < iv.end) offsets.push_back(iv.offset);
  return offsets;
}

std::vector<std::int32_t> host_offsets_for_local(const types::TimeZone& zone, std::int64_t local) {
  const auto o = zone.offsets_for_local(local);
  switch (o.kind) {
    case types::LocalOffsets::Kind::Nonexistent: return {};
    case types::LocalOffsets::Kind::Unique: return {o.first};
    case types::LocalOffsets::Kind::Ambiguous: return {o.first, o.second};
  }
  return {};
}

// Around every change of every zone from 1900 to 2100, as instants (a second
// before, at, a second after) and as wall clocks (both sides' edges, inside
// any gap or overlap): the table, the CPU reference's resolution and the
// host's zone give one offset, one set of instants. Days on which a zone
// changes twice are counted from the host's own changes, not the table's, so
// a table that merged them would fail here.
TEST(NamedZoneTable, EveryChangeFrom1900To2100AnswersAlikeOnTableReferenceAndHost) {
  const std::int64_t from = utc(1900, 1, 1);
  const std::int64_t to = utc(2100, 1, 1);
  std::size_t changes = 0;
  std::size_t same_day = 0;
  for (const auto& z : date::get_tzdb().zones) {
    auto zone = types::find_time_zone(z.name());
    auto rules = cached_named_zone_rules(z.name());
    if (!zone || !rules) continue;
    SCOPED_TRACE(z.name());
    std::int64_t previous = INT64_MIN;
    for (std::int64_t at = zone->next_change_after(from - 1); at < to; at = zone->next_change_after(at)) {
      if (zone->offset_at(at) == zone->offset_at(at - 1)) continue;
      ++changes;
      if (previous != INT64_MIN && at - previous < 86'400) {
        ++same_day;
        // Both changes are intervals of the table.
        const bool kept = std::any_of(rules->intervals.begin(), rules->intervals.end(),
                                      [&](const auto& iv) { return iv.start == previous && iv.end == at; });
        EXPECT_TRUE(kept) << previous << " " << at;
      }
      previous = at;
      const auto it = std::find_if(rules->intervals.begin(), rules->intervals.end(),
                                   [&](const auto& iv) { return iv.start == at; });
      ASSERT_NE(it, rules->intervals.end()) << "no interval starts at " << at;
      ASSERT_NE(it, rules->intervals.begin());
      const std::int32_t before = std::prev(it)->offset;
      for (std::int64_t t : {at - 1, at, at + 1}) {
        const std::int32_t want = zone->offset_at(t);
        EXPECT_EQ(t < at ? before : it->offset, want) << t;
        EXPECT_EQ(resident_temporal_named_offset_at(t, 0, z.name()), want) << t;
      }
      const std::int32_t lo = std::min(before, it->offset);
      const std::int32_t hi = std::max(before, it->offset);
      for (std::int64_t local : {at + lo - 1, at + lo, at + (lo + hi) / 2, at + hi - 1, at + hi}) {
        const auto want = host_offsets_for_local(*zone, local);
        EXPECT_EQ(table_offsets_for_local(*rules, local), want) << local;
        const DateValue date{(local >= 0 ? local : local - 86'399) / 86'400};
        const std::int64_t of_day = (local - date.days * 86'400) * 1'000'000'000;
        EXPECT_EQ(resident_named_datetime_from_local(date, of_day, z.name(), std::nullopt).has_value(),
                  want.size() == 1)
            << local;
        for (std::int32_t offset : want) {
          const auto got = resident_named_datetime_from_local(date, of_day, z.name(), offset);
          ASSERT_TRUE(got) << local << " " << offset;
          EXPECT_EQ(got->seconds, local - offset);
        }
      }
      if (HasFailure()) return;
    }
  }
  EXPECT_GT(changes, 10'000u);
  // This release has no zone changing twice within a day over these years;
  // the count is printed so a release that brings one shows it was compared.
  std::cout << changes << " changes, " << same_day << " within a day of the one before\n";
}

TEST(NamedZoneTable, CachedRulesAreComputedOnce) {
  auto first = table({"America/New_York", "Asia/Kolkata"});
  EXPECT_EQ(table({"America/New_York", "Asia/Kolkata"}), first);
  EXPECT_EQ(cached_named_zone_rules("America/New_York"), cached_named_zone_rules("America/New_York"));
  // Racing first requests for one zone share one computation.
  auto a = std::async(std::launch::async, [] { return cached_named_zone_rules("Pacific/Chatham"); });
  auto b = std::async(std::launch::async, [] { return cached_named_zone_rules("Pacific/Chatham"); });
  auto ra = a.get();
  EXPECT_TRUE(ra);
  EXPECT_EQ(ra, b.get());
  EXPECT_FALSE(cached_named_zone_rules("No/Such_Zone"));
}

// A name that is a link of the database (an alias) is answered from the
// cache the second time: the same rules, and table bytes identical, the
// name written as requested; its offsets are its target zone's.
TEST(NamedZoneTable, AnAliasIsACacheHitTheSecondTime) {
  for (const auto& [alias, target] : {std::pair{"US/Eastern", "America/New_York"}, {"Japan", "Asia/Tokyo"}}) {
    SCOPED_TRACE(alias);
    ASSERT_TRUE(types::find_time_zone(alias));
    const auto first = cached_named_zone_rules(alias);
    ASSERT_TRUE(first);
    EXPECT_EQ(cached_named_zone_rules(alias), first);
    const auto own = cached_named_zone_rules(target);
    ASSERT_TRUE(own);
    EXPECT_EQ(first->intervals, own->intervals);
    const auto bytes = table({alias});
    EXPECT_EQ(table({alias}), bytes);
    const std::string name(alias);
    ASSERT_GT(bytes.size(), 6 + name.size());
    EXPECT_EQ(read_le<std::uint16_t>(bytes, 4), name.size());
    EXPECT_EQ(std::string(bytes.begin() + 6, bytes.begin() + 6 + static_cast<std::ptrdiff_t>(name.size())), name);
  }
}

// A zone whose offset changes at the listed instants (UTC seconds), starting
// at `initial`: the shape of the database's zones, for changes the database
// does not hold today.
struct ListedZone {
  std::int32_t initial = 0;
  std::vector<std::pair<std::int64_t, std::int32_t>> changes;  // increasing
  std::int32_t offset_at(std::int64_t utc) const {
    std::int32_t offset = initial;
    for (const auto& [at, next] : changes)
      if (at <= utc) offset = next;
    return offset;
  }
  std::int64_t next_change_after(std::int64_t utc) const {
    for (const auto& [at, next] : changes)
      if (at > utc) return at;
    return INT64_MAX;
  }
};

// Two changes within one day that restore the earlier offset keep both
// changes, so the offsets at both ends of the day agree but the hours
// between them are the other offset's; a change that keeps the offset adds
// no interval; changes outside the table's range are not in it.
TEST(NamedZoneTable, ChangesCloserThanADayAreKept) {
  const std::int64_t day = utc(2030, 6, 15);
  struct Case {
    const char* name;
    ListedZone zone;
    std::vector<ResidentNamedZoneInterval> intervals;
  };
  const std::vector<Case> cases = {
      {"two hours ahead and back within a day",
       {3600, {{day + 36000, 7200}, {day + 43200, 3600}}},
       {{kNamedZoneTableStart, day + 36000, 3600},
        {day + 36000, day + 43200, 7200},
        {day + 43200, kNamedZoneTableEnd, 3600}}},
      {"one second of another offset",
       {0, {{day, 60}, {day + 1, 0}}},
       {{kNamedZoneTableStart, day, 0}, {day, day + 1, 60}, {day + 1, kNamedZoneTableEnd, 0}}},
      {"a change that keeps the offset",
       {0, {{day, 0}, {day + 3600, 1800}}},
       {{kNamedZoneTableStart, day + 3600, 0}, {day + 3600, kNamedZoneTableEnd, 1800}}},
      {"changes outside the range",
       {0, {{kNamedZoneTableStart - 10, 600}, {kNamedZoneTableEnd, 0}}},
       {{kNamedZoneTableStart, kNamedZoneTableEnd, 600}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rules = named_zone_rules_of("Test/Zone", c.zone);
    EXPECT_EQ(rules.intervals, c.intervals);
    for (const auto& iv : rules.intervals) {
      EXPECT_EQ(c.zone.offset_at(iv.start), iv.offset);
      EXPECT_EQ(c.zone.offset_at(iv.end - 1), iv.offset);
    }
  }
}

TEST(NamedZoneText, Suffixes) {
  EXPECT_EQ(resident_temporal_named_suffix_bytes("2024-03-31T02:30+01:00[Europe/Paris]"), 12u);
  EXPECT_EQ(resident_temporal_named_suffix_bytes("2024-03-31T02:30+01:00"), 0u);
  EXPECT_EQ(resident_temporal_named_suffix_bytes("2024-03-31T02:30[]"), 0u);
  EXPECT_EQ(resident_temporal_named_suffix_bytes(std::nullopt), 65535u);
  auto s = resident_named_zone_suffix("a[b][Europe/Paris]");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->before, "a[b]");
  EXPECT_EQ(s->zone, "Europe/Paris");
  EXPECT_FALSE(resident_named_zone_suffix("Europe/Paris]"));
  EXPECT_FALSE(resident_named_zone_suffix("[Europe/Paris"));
}

TEST(NamedZoneResolution, InstantsToLocalTimes) {
  std::int64_t summer = utc(2024, 7, 1, 12 * 3600);
  auto local = resident_temporal_named_local(summer, 5, "Europe/Paris");
  ASSERT_TRUE(local);
  EXPECT_EQ(local->offset, 7200);
  EXPECT_EQ(local->local.seconds, summer + 7200);
  EXPECT_EQ(local->local.nanos, 5u);
  EXPECT_EQ(resident_temporal_named_offset_at(utc(2024, 1, 1), 0, "Europe/Paris"), 3600);
  // A leap-second reading is allowed at second 59 only.
  EXPECT_TRUE(resident_temporal_named_offset_at(utc(2016, 12, 31, 86'399), 1'500'000'000, "UTC"));
  EXPECT_FALSE(resident_temporal_named_offset_at(utc(2016, 12, 31, 86'398), 1'500'000'000, "UTC"));
  EXPECT_FALSE(resident_temporal_named_offset_at(summer, 0, "No/Such_Zone"));
  EXPECT_FALSE(resident_temporal_named_local(summer, 0, "No/Such_Zone"));
}

TEST(NamedZoneResolution, LocalTimesToInstants) {
  constexpr std::int64_t kHour = 3'600'000'000'000;
  DateValue spring{civil_days_unchecked(2024, 3, 31)};
  DateValue autumn{civil_days_unchecked(2024, 10, 27)};
  struct Case {
    DateValue date;
    std::int64_t nanos_of_day;
    std::optional<std::int32_t> preferred;
    std::optional<std::int64_t> instant;  // none: no value
  };
  std::int64_t autumn_230 = autumn.days * 86'400 + 2 * 3600 + 1800;
  std::int64_t spring_1 = spring.days * 86'400 + 3600;
  const Case cases[] = {
      {spring, 2 * kHour + kHour / 2, std::nullopt, std::nullopt},  // skipped
      {autumn, 2 * kHour + kHour / 2, std::nullopt, std::nullopt},  // repeated, no offset to choose by
      {autumn, 2 * kHour + kHour / 2, 7200, autumn_230 - 7200},
      {autumn, 2 * kHour + kHour / 2, 3600, autumn_230 - 3600},
      {autumn, 2 * kHour + kHour / 2, 0, std::nullopt},
      {spring, kHour, std::nullopt, spring_1 - 3600},
      {spring, kHour, 3600, spring_1 - 3600},
      {spring, kHour, 7200, std::nullopt},
      {spring, 24 * kHour, std::nullopt, std::nullopt},
      {spring, -1, std::nullopt, std::nullopt},
      {DateValue{civil_days_unchecked(1799, 12, 31)}, 0, std::nullopt, std::nullopt},
      {DateValue{civil_days_unchecked(2201, 1, 1)}, 0, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = resident_named_datetime_from_local(c.date, c.nanos_of_day, "Europe/Paris", c.preferred);
    ASSERT_EQ(got.has_value(), c.instant.has_value()) << c.date.days << " " << c.nanos_of_day;
    if (!got) continue;
    EXPECT_EQ(got->seconds, *c.instant);
    EXPECT_EQ(got->timezone.view(), "Europe/Paris");
  }
  auto half = resident_named_datetime_from_local(spring, kHour + 7, "Europe/Paris", std::nullopt);
  ASSERT_TRUE(half);
  EXPECT_EQ(half->nanos, 7u);
  EXPECT_FALSE(resident_named_datetime_from_local(spring, kHour, "No/Such_Zone", std::nullopt));
}

}  // namespace
}  // namespace qv::execution::named_zones_test

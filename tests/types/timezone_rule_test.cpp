#include <gtest/gtest.h>

#include <cstdint>

#include "types/timezone.h"

namespace qv::types {
namespace {

// 2100-07-01T12:00:00Z and 2100-01-01T12:00:00Z: beyond every transition the
// zone files list, so only the files' closing rules can answer.
constexpr std::int64_t kSummer2100 = 4'118'126'400;
constexpr std::int64_t kWinter2100 = 4'102'488'000;
// 2036-07-01T12:00:00Z and 2036-01-01T12:00:00Z, still listed.
constexpr std::int64_t kSummer2036 = 2'098'526'400;
constexpr std::int64_t kWinter2036 = 2'082'801'600;

TEST(TimeZoneRule, OffsetsAfterTheLastListedTransitionFollowTheRule) {
  struct Case {
    const char* zone;
    std::int32_t summer;  // offset at 1 July
    std::int32_t winter;  // offset at 1 January
  } cases[] = {
      {"Europe/Berlin", 7200, 3600},        {"America/New_York", -14400, -18000}, {"Australia/Sydney", 36000, 39600},
      {"America/Santiago", -14400, -10800}, {"Asia/Tokyo", 32400, 32400},         {"UTC", 0, 0},
  };
  for (const auto& c : cases) {
    auto zone = find_time_zone(c.zone);
    ASSERT_TRUE(zone) << c.zone;
    EXPECT_EQ(zone->offset_at(kSummer2100), c.summer) << c.zone;
    EXPECT_EQ(zone->offset_at(kWinter2100), c.winter) << c.zone;
    // The rule continues the listed years without a seam.
    EXPECT_EQ(zone->offset_at(kSummer2036), c.summer) << c.zone;
    EXPECT_EQ(zone->offset_at(kWinter2036), c.winter) << c.zone;
  }
}

TEST(TimeZoneRule, TransitionInstantsOfARuleYear) {
  auto berlin = *find_time_zone("Europe/Berlin");
  // Clocks go forward at 2100-03-28T01:00Z and back at 2100-10-31T01:00Z.
  constexpr std::int64_t kSpring = 4'109'878'800, kAutumn = 4'128'627'600;
  EXPECT_EQ(berlin.offset_at(kSpring - 1), 3600);
  EXPECT_EQ(berlin.offset_at(kSpring), 7200);
  EXPECT_EQ(berlin.offset_at(kAutumn - 1), 7200);
  EXPECT_EQ(berlin.offset_at(kAutumn), 3600);
}

TEST(TimeZoneRule, LocalTimesInRuleGapsAndOverlaps) {
  auto berlin = *find_time_zone("Europe/Berlin");
  // Wall clocks 2100-03-28T02:30 (skipped), 2100-10-31T02:30 (repeated),
  // 2100-07-01T12:00 and 2100-12-01T12:00 (once each).
  constexpr std::int64_t kGap = 4'109'884'200, kOverlap = 4'128'633'000;
  constexpr std::int64_t kJuly = 4'118'126'400, kDecember = 4'131'345'600;
  auto gap = berlin.offsets_for_local(kGap);
  EXPECT_EQ(gap.kind, LocalOffsets::Kind::Nonexistent);
  EXPECT_EQ(gap.first, 3600);
  EXPECT_EQ(gap.second, 7200);
  auto overlap = berlin.offsets_for_local(kOverlap);
  EXPECT_EQ(overlap.kind, LocalOffsets::Kind::Ambiguous);
  EXPECT_EQ(overlap.first, 7200);
  EXPECT_EQ(overlap.second, 3600);
  auto july = berlin.offsets_for_local(kJuly);
  EXPECT_EQ(july.kind, LocalOffsets::Kind::Unique);
  EXPECT_EQ(july.first, 7200);
  auto december = berlin.offsets_for_local(kDecember);
  EXPECT_EQ(december.kind, LocalOffsets::Kind::Unique);
  EXPECT_EQ(december.first, 3600);

  // Southern hemisphere: Sydney's daylight time spans the turn of the year.
  auto sydney = *find_time_zone("Australia/Sydney");
  EXPECT_EQ(sydney.offsets_for_local(kWinter2100).first, 39600);
  EXPECT_EQ(sydney.offsets_for_local(kSummer2100).first, 36000);
}

TEST(TimeZoneRule, FarFutureYearsStillFollowTheRule) {
  auto berlin = *find_time_zone("Europe/Berlin");
  // 200000-07-01T00:00:00Z
  constexpr std::int64_t kFarJuly = 6'249'238'905'600;
  EXPECT_EQ(berlin.offset_at(kFarJuly), 7200);
  EXPECT_EQ(berlin.offsets_for_local(kFarJuly).first, 7200);
  (void)berlin.offset_at(INT64_MAX);
  (void)berlin.offsets_for_local(INT64_MAX);
  (void)berlin.offsets_for_local(INT64_MIN);
}

}  // namespace
}  // namespace qv::types

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "types/timezone.h"

namespace qv::types {
namespace {

// 2024-07-01T12:00:00Z and 2024-01-01T12:00:00Z.
constexpr std::int64_t kSummer = 1'719'835'200;
constexpr std::int64_t kWinter = 1'704'110'400;

TEST(TimeZone, FindsNamesExactlyAndCaseSensitively) {
  EXPECT_TRUE(find_time_zone("Europe/Berlin"));
  EXPECT_TRUE(find_time_zone("UTC"));
  EXPECT_TRUE(find_time_zone("Etc/GMT+5"));
  EXPECT_EQ(find_time_zone("Europe/Berlin")->name(), "Europe/Berlin");
  for (const char* bad : {"europe/berlin", "", "Europe/Berlin ", "../../etc/passwd", "/etc/localtime",
                          "Europe/../Europe/Berlin", "posix/Europe/Berlin", "Nowhere/City"})
    EXPECT_FALSE(find_time_zone(bad)) << bad;
}

TEST(TimeZone, OffsetsAtInstants) {
  auto berlin = *find_time_zone("Europe/Berlin");
  EXPECT_EQ(berlin.offset_at(kSummer), 7200);
  EXPECT_EQ(berlin.offset_at(kWinter), 3600);
  EXPECT_EQ(find_time_zone("Asia/Kolkata")->offset_at(kSummer), 19800);
  EXPECT_EQ(find_time_zone("Etc/GMT+5")->offset_at(kSummer), -18000);
}

TEST(TimeZone, LocalTimesInGapsAndOverlaps) {
  auto berlin = *find_time_zone("Europe/Berlin");
  // 2021-03-28T02:30 was skipped, 2021-10-31T02:30 happened twice.
  constexpr std::int64_t kGap = 1'616'898'600, kOverlap = 1'635'647'400, kAfter = 1'635'651'000;
  EXPECT_EQ(berlin.offsets_for_local(kGap).kind, LocalOffsets::Kind::Nonexistent);
  auto overlap = berlin.offsets_for_local(kOverlap);
  EXPECT_EQ(overlap.kind, LocalOffsets::Kind::Ambiguous);
  EXPECT_EQ(overlap.first, 7200);
  EXPECT_EQ(overlap.second, 3600);
  auto after = berlin.offsets_for_local(kAfter);
  EXPECT_EQ(after.kind, LocalOffsets::Kind::Unique);
  EXPECT_EQ(after.first, 3600);
}

TEST(TimeZone, FarInstantsDoNotFail) {
  auto berlin = *find_time_zone("Europe/Berlin");
  constexpr std::int64_t kYear262142 = 95'026'236LL * 86'400;
  constexpr std::int64_t kYearMinus262143 = -96'465'292LL * 86'400;
  EXPECT_EQ(berlin.offset_at(kYear262142), 3600);
  (void)berlin.offset_at(kYearMinus262143);
  (void)berlin.offsets_for_local(kYearMinus262143);
}

TEST(TimeZone, ConcurrentLookupsAgree) {
  std::vector<std::thread> threads;
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([t, &ok] {
      for (int i = 0; i < 500; ++i) {
        auto z = find_time_zone(i % 2 ? "America/New_York" : "Australia/Sydney");
        auto miss = find_time_zone("Bad/Zone" + std::to_string(i));
        ok[t] += z && !miss;
      }
    });
  for (auto& th : threads) th.join();
  for (int v : ok) EXPECT_EQ(v, 500);
}

}  // namespace
}  // namespace qv::types

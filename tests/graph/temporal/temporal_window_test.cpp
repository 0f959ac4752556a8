#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "graph/temporal/window.h"

namespace qv::graph::temporal_window_test {
namespace {

using types::ErrorCode;
using B = WindowBucket;

WindowSpec fixed(std::int64_t width, std::int64_t every, std::int64_t align = 0) {
  WindowSpec w;
  w.kind = FixedWindow{width, every};
  w.align_nanos = align;
  return w;
}

WindowSpec calendar(std::uint32_t months, std::uint32_t days, std::int64_t anchor, const char* zone) {
  WindowSpec w;
  w.kind = CalendarWindow{months, days};
  w.align_nanos = anchor;
  if (zone) w.timezone = zone;
  return w;
}

void expect_error(const Result<std::vector<B>>& r, ErrorCode code, const char* message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), code);
  EXPECT_EQ(r.error().message(), message);
}

TEST(TemporalWindow, FixedBuckets) {
  struct Case {
    std::int64_t from, to, width, every, align;
    std::vector<B> want;
  } cases[] = {
      {15, 35, 10, 10, 0, {{10, 20}, {20, 30}, {30, 40}}},
      {12, 13, 10, 5, 0, {{5, 15}, {10, 20}}},
      {0, 1, 10, 10, 3, {{-7, 3}}},
      {0, 1, 10, 10, 3 + 10 * 1'000'000'000LL, {{-7, 3}}},  // alignment is modular
      {-1, 0, 10, 10, 0, {{-10, 0}}},
      {INT64_MIN, INT64_MIN + 1, 10, 10, 0, {{INT64_MIN, INT64_MIN + 10}}},
  };
  for (const auto& c : cases) {
    auto got = window_boundaries(c.from, c.to, fixed(c.width, c.every, c.align));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want) << c.from << " " << c.width << "/" << c.every;
  }
}

TEST(TemporalWindow, Refusals) {
  expect_error(window_boundaries(5, 5, fixed(10, 10)), ErrorCode::TemporalRange, "window range must be non-empty");
  expect_error(window_boundaries(6, 5, fixed(10, 10)), ErrorCode::TemporalRange, "window range must be non-empty");
  const char* kFixed = "window width and EVERY must be positive and EVERY cannot exceed width";
  expect_error(window_boundaries(0, 1, fixed(10, 11)), ErrorCode::TemporalRange, kFixed);
  expect_error(window_boundaries(0, 1, fixed(10, 0)), ErrorCode::TemporalRange, kFixed);
  auto zoned = fixed(10, 10);
  zoned.timezone = "Mars/Olympus";
  expect_error(window_boundaries(0, 1, zoned), ErrorCode::TemporalRange, "invalid IANA time zone");
  zoned.timezone = "Europe/Berlin";
  EXPECT_TRUE(window_boundaries(0, 1, zoned).has_value());
  const char* kOne = "calendar window requires exactly one positive month or day component";
  // Checked before the zone, which is missing here.
  expect_error(window_boundaries(0, 1, calendar(1, 1, 0, nullptr)), ErrorCode::TemporalRange, kOne);
  expect_error(window_boundaries(0, 1, calendar(0, 0, 0, "Nowhere")), ErrorCode::TemporalRange, kOne);
  expect_error(window_boundaries(0, 1, calendar(1, 0, 0, nullptr)), ErrorCode::TemporalRange,
               "calendar windows require an explicit IANA time zone");
  expect_error(window_boundaries(0, 1, calendar(1, 0, 0, "europe/berlin")), ErrorCode::TemporalRange,
               "invalid IANA time zone");
}

TEST(TemporalWindow, BucketLimitAndOverflow) {
  auto exact = window_boundaries(0, 1'000'000, fixed(1, 1));
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), 1'000'000u);
  expect_error(window_boundaries(0, 1'000'001, fixed(1, 1)), ErrorCode::ResultBudgetExceeded,
               "window produced too many buckets");
  // The next start is computed before it is compared with the range's end.
  expect_error(window_boundaries(INT64_MAX - 5, INT64_MAX, fixed(3, 3, INT64_MAX - 5)), ErrorCode::TemporalRange,
               "window boundary overflow");
  expect_error(window_boundaries(INT64_MAX - 1, INT64_MAX, fixed(10, 10, INT64_MAX - 1)), ErrorCode::TemporalRange,
               "window boundary overflow");
}

// Instants (nanoseconds) of the calendar cases.
constexpr std::int64_t kNy0309 = 1'709'969'400'000'000'000;  // 2024-03-09T07:30Z = 02:30 EST
constexpr std::int64_t kNy0310 = 1'710'054'000'000'000'000;  // 2024-03-10T07:00Z = 03:00 EDT
constexpr std::int64_t kNy0311 = 1'710'138'600'000'000'000;  // 2024-03-11T06:30Z = 02:30 EDT
constexpr std::int64_t kNy1102 = 1'730'525'400'000'000'000;  // 2024-11-02T05:30Z = 01:30 EDT
constexpr std::int64_t kNy1103 = 1'730'611'800'000'000'000;  // 2024-11-03T05:30Z = 01:30 EDT
constexpr std::int64_t kNy1104 = 1'730'701'800'000'000'000;  // 2024-11-04T06:30Z = 01:30 EST
constexpr std::int64_t kJan31 = 1'706'659'200'000'000'000;
constexpr std::int64_t kFeb29 = 1'709'164'800'000'000'000;
constexpr std::int64_t kMar05 = 1'709'596'800'000'000'000;
constexpr std::int64_t kMar31 = 1'711'843'200'000'000'000;
constexpr std::int64_t kApr30 = 1'714'435'200'000'000'000;
constexpr std::int64_t kMay31 = 1'717'113'600'000'000'000;

TEST(TemporalWindow, CalendarDaysAcrossDaylightSaving) {
  // The skipped 02:30 becomes 03:00; the next day is back at 02:30.
  auto spring = window_boundaries(kNy0309, kNy0310 + 1, calendar(0, 1, kNy0309, "America/New_York"));
  ASSERT_TRUE(spring.has_value());
  EXPECT_EQ(*spring, (std::vector<B>{{kNy0309, kNy0310}, {kNy0310, kNy0311}}));
  // The repeated 01:30 takes the earlier instant: a 24-hour, then a 25-hour day.
  auto autumn = window_boundaries(kNy1102, kNy1103 + 1, calendar(0, 1, kNy1102, "America/New_York"));
  ASSERT_TRUE(autumn.has_value());
  EXPECT_EQ(*autumn, (std::vector<B>{{kNy1102, kNy1103}, {kNy1103, kNy1104}}));
  EXPECT_EQ(kNy1104 - kNy1103, 25 * 3'600'000'000'000LL);
}

TEST(TemporalWindow, CalendarMonthsKeepTheAnchorDay) {
  // Anchored on the 31st: short months end their bucket on their last day,
  // and the following boundary returns to the 31st.
  auto utc = calendar(1, 0, kJan31, "UTC");
  auto all = window_boundaries(kJan31, kMay31, utc);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(*all, (std::vector<B>{{kJan31, kFeb29}, {kFeb29, kMar31}, {kMar31, kApr30}, {kApr30, kMay31}}));
  // The same buckets whatever the range asked for, anchor after it included.
  auto later_anchor = calendar(1, 0, kMar31, "UTC");
  for (auto spec : {utc, later_anchor}) {
    auto one = window_boundaries(kMar05, kMar05 + 1, spec);
    ASSERT_TRUE(one.has_value());
    EXPECT_EQ(*one, (std::vector<B>{{kFeb29, kMar31}}));
    auto end = window_boundaries(kMar31, kMar31 + 1, spec);
    ASSERT_TRUE(end.has_value());
    EXPECT_EQ(*end, (std::vector<B>{{kMar31, kApr30}}));
  }
}

// For random windows and instants, the bucket computed for an instant is the
// one every covering range reports, and a range's buckets abut.
TEST(TemporalWindow, RollupBucketsMatchQueryBuckets) {
  std::mt19937_64 rng(7);
  const char* zones[] = {"UTC", "Europe/Berlin", "America/New_York", "Australia/Lord_Howe", "Asia/Kolkata"};
  constexpr std::int64_t kDayNs = 86'400'000'000'000;
  constexpr std::int64_t kBase = 1'700'000'000'000'000'000;
  for (int iter = 0; iter < 400; ++iter) {
    WindowSpec spec;
    auto pick = rng() % 3;
    std::int64_t anchor = kBase + static_cast<std::int64_t>(rng() % (3000 * kDayNs)) - 1500 * kDayNs;
    if (pick == 0) {
      spec = calendar(1 + static_cast<std::uint32_t>(rng() % 14), 0, anchor, zones[rng() % 5]);
    } else if (pick == 1) {
      spec = calendar(0, 1 + static_cast<std::uint32_t>(rng() % 40), anchor, zones[rng() % 5]);
    } else {
      std::int64_t width = 1 + static_cast<std::int64_t>(rng() % (40 * kDayNs));
      spec = fixed(width, width, anchor);
    }
    auto window = ResolvedWindow::resolve(spec);
    ASSERT_TRUE(window.has_value());
    std::int64_t t = kBase + static_cast<std::int64_t>(rng() % (2000 * kDayNs)) - 1000 * kDayNs;
    std::vector<B> own;
    ASSERT_TRUE(window->for_each_containing(t, [&](B b) { own.push_back(b); }).has_value());
    ASSERT_EQ(own.size(), 1u);
    EXPECT_LE(own[0].start_nanos, t);
    EXPECT_GT(own[0].end_nanos, t);
    std::int64_t from = t - static_cast<std::int64_t>(rng() % (400 * kDayNs));
    auto range = window->boundaries(from, t + 1);
    ASSERT_TRUE(range.has_value()) << range.error().message();
    ASSERT_FALSE(range->empty());
    EXPECT_EQ(range->back(), own[0]);
    EXPECT_LE(range->front().start_nanos, from);
    for (std::size_t i = 1; i < range->size(); ++i) EXPECT_EQ((*range)[i - 1].end_nanos, (*range)[i].start_nanos);
  }
}

TEST(TemporalWindow, CalendarLimits) {
  // A boundary past the nanosecond range fails instead of wrapping.
  auto far = window_boundaries(INT64_MAX - 10, INT64_MAX, calendar(1, 0, 0, "UTC"));
  ASSERT_FALSE(far.has_value());
  EXPECT_EQ(far.error().message(), "timestamp nanoseconds overflow");
  auto huge = window_boundaries(0, 1, calendar(4'000'000'000u, 0, 0, "UTC"));
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().message(), "calendar month is out of range");
  auto many_days = window_boundaries(0, 1, calendar(0, 4'000'000'000u, 0, "UTC"));
  ASSERT_FALSE(many_days.has_value());
  EXPECT_EQ(many_days.error().message(), "calendar date overflow");
}

}  // namespace
}  // namespace qv::graph::temporal_window_test

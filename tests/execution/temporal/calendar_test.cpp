#include <gtest/gtest.h>

#include "execution/temporal/calendar.h"
#include "execution/temporal/internal.h"
#include "support/result_check.h"

namespace qv::execution::calendar_test {
namespace {

TEST(CivilCalendar, EpochDaysRoundTrip) {
  struct Case {
    std::int64_t days, year;
    std::uint32_t month, day;
  };
  const Case cases[] = {
      {0, 1970, 1, 1},
      {-1, 1969, 12, 31},
      {11017, 2000, 3, 1},
      {-719162, 1, 1, 1},
      {kCivilMinEpochDay, -999'999'999, 1, 1},
      {kCivilMaxEpochDay, 999'999'999, 12, 31},
      {kLibMinEpochDay, -262143, 1, 1},
      {kLibMaxEpochDay, 262142, 12, 31},
  };
  for (const auto& c : cases) {
    auto d = CivilDate::from_epoch_day(c.days);
    ASSERT_TRUE(d) << c.days;
    EXPECT_EQ(*d, (CivilDate{c.year, c.month, c.day})) << c.days;
    EXPECT_EQ(*d->epoch_day(), c.days);
  }
}

TEST(CivilCalendar, OutOfRangeIsARangeErrorNotAnOverflow) {
  for (std::int64_t days : {kCivilMinEpochDay - 1, kCivilMaxEpochDay + 1, INT64_MIN, INT64_MAX}) {
    auto d = CivilDate::from_epoch_day(days);
    ASSERT_FALSE(d) << days;
    EXPECT_EQ(d.error().code(), ErrorCode::TemporalRange);
    EXPECT_EQ(d.error().message(), "calendar year is outside the supported range");
  }
}

TEST(CivilCalendar, LeapYearsThroughYearZero) {
  EXPECT_TRUE(CivilDate::make(0, 2, 29));
  EXPECT_TRUE(CivilDate::make(-400, 2, 29));
  EXPECT_TRUE(CivilDate::make(-4, 2, 29));
  EXPECT_FALSE(CivilDate::make(-100, 2, 29));
  EXPECT_FALSE(CivilDate::make(1900, 2, 29));
  auto bad_month = CivilDate::make(2020, 13, 1);
  EXPECT_EQ(test_support::error_of(bad_month).message(),
            "InvalidArgumentValue: calendar month must be between 1 and 12");
  EXPECT_EQ(test_support::error_of(bad_month).code(), ErrorCode::QueryType);
}

TEST(CivilCalendar, AddMonthsClampsToTheMonthEnd) {
  struct Case {
    CivilDate from;
    std::int64_t months;
    CivilDate to;
  };
  const Case cases[] = {
      {{2024, 1, 31}, 1, {2024, 2, 29}},  {{2023, 1, 31}, 1, {2023, 2, 28}},  {{2024, 3, 31}, -1, {2024, 2, 29}},
      {{2024, 2, 29}, 12, {2025, 2, 28}}, {{2023, 12, 15}, 1, {2024, 1, 15}}, {{2024, 1, 15}, -1, {2023, 12, 15}},
  };
  for (const auto& c : cases) EXPECT_EQ(*c.from.add_months(c.months), c.to);
  EXPECT_EQ((test_support::error_of(CivilDate{999'999'999, 12, 1}.add_months(1)).message()),
            "calendar year is outside the supported range");
  for (std::int64_t m : {INT64_MIN, INT64_MAX}) {
    auto r = CivilDate{2020, 6, 15}.add_months(m);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::TemporalRange);
  }
}

TEST(CivilCalendar, IsoWeeksAndOrdinalDays) {
  struct Case {
    CivilDate date;
    std::int64_t week_year, week;
  };
  const Case weeks[] = {
      {{2021, 1, 3}, 2020, 53}, {{2019, 12, 30}, 2020, 1},  {{2008, 12, 29}, 2009, 1},
      {{2010, 1, 3}, 2009, 53}, {{2015, 12, 31}, 2015, 53},
  };
  for (const auto& c : weeks) {
    auto w = civil_iso_week(*c.date.epoch_day());
    ASSERT_TRUE(w);
    EXPECT_EQ(w->week_year, c.week_year);
    EXPECT_EQ(w->week, c.week);
  }
  EXPECT_EQ(*civil_ordinal_day({2023, 3, 1}), 60);
  EXPECT_EQ(*civil_ordinal_day({2024, 3, 1}), 61);
  EXPECT_EQ(*civil_ordinal_day({2024, 12, 31}), 366);
  EXPECT_EQ(*civil_ordinal_day({2023, 12, 31}), 365);
  EXPECT_EQ(iso_weekday(0), 4);
  EXPECT_EQ(test_support::error_of(civil_iso_week(INT64_MAX)).code(), ErrorCode::TemporalRange);
}

}  // namespace
}  // namespace qv::execution::calendar_test

// Floored division and remainder over the whole signed range: at the
// lowest values the floored quotient times the divisor would overflow.
TEST(CivilCalendar, FlooredRemainderHoldsAtTheEndsOfTheRange) {
  using qv::execution::temporal_internal::floor_div;
  using qv::execution::temporal_internal::floor_mod;
  const struct {
    std::int64_t a, b, div, mod;
  } cases[] = {
      {7, 3, 2, 1},
      {-7, 3, -3, 2},
      {7, -3, -3, -2},
      {-7, -3, 2, -1},
      {-6, 3, -2, 0},
      {INT64_MIN, 1000, -9223372036854776, 192},
      {INT64_MAX, 1000, 9223372036854775, 807},
      {INT64_MIN, 86400, -106751991167301, 30592},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(floor_div(c.a, c.b), c.div);
    EXPECT_EQ(floor_mod(c.a, c.b), c.mod);
  }
}

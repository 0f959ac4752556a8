#include <gtest/gtest.h>

#include "execution/temporal/between.h"
#include "execution/temporal_test_util.h"

namespace qv::execution {
namespace {

using namespace testing;

std::string between(const char* fn, TemporalArg a, TemporalArg b) {
  std::vector<TemporalArg> args{std::move(a), std::move(b)};
  return text(temporal_duration_function(fn, args));
}
TemporalArg V(const char* fn, const char* t) { return value(fn, t); }

TEST(DurationBetween, Table) {
  struct Case {
    const char* fn;
    TemporalArg a, b;
    const char* expected;
  };
  const Case cases[] = {
      {"duration.between", V("date", "2020-01-31"), V("date", "2020-03-01"), "P1M1D"},
      {"duration.between", V("date", "2020-03-01"), V("date", "2020-01-31"), "P-1M-1D"},
      {"duration.inmonths", V("date", "2020-01-31"), V("date", "2020-03-01"), "P1M"},
      {"duration.indays", V("date", "2020-01-31"), V("date", "2020-03-01"), "P30D"},
      {"duration.inseconds", V("date", "2020-01-31"), V("date", "2020-03-01"), "PT720H"},
      {"duration.between", V("date", "2020-01-31"), V("date", "2020-02-29"), "P29D"},
      {"duration.between", V("localdatetime", "2020-01-01T12:00"), V("localdatetime", "2020-01-02T11:00"), "PT23H"},
      {"duration.indays", V("localdatetime", "2020-01-01T12:00"), V("localdatetime", "2020-01-02T11:00"), "PT0S"},
      {"duration.between", V("localdatetime", "2020-01-02T11:00"), V("localdatetime", "2020-01-01T12:00"), "PT-23H"},
      {"duration.between", V("localtime", "10:00"), V("localtime", "12:30"), "PT2H30M"},
      {"duration.indays", V("localtime", "10:00"), V("localtime", "12:30"),
       "!QueryType: UnsupportedTemporalUnit: days require temporal values with a date"},
      {"duration.inmonths", V("localtime", "10:00"), V("localtime", "12:30"),
       "!QueryType: UnsupportedTemporalUnit: months require temporal values with a date"},
      {"duration.between", V("time", "10:00+01:00"), V("time", "10:00Z"), "PT1H"},
      {"duration.between", V("localtime", "10:00"), V("time", "12:00+02:00"), "PT2H"},
      {"duration.between", V("date", "2020-01-01"), V("localtime", "12:00"), "PT12H"},
      {"duration.between", V("date", "2020-01-01"), V("localdatetime", "2020-02-02T01:00"), "P1M1DT1H"},
      {"duration.between", Null(), V("date", "2020-01-01"), "null"},
      {"duration.between", S("2020-01-01"), V("date", "2020-01-01"),
       "!QueryType: InvalidArgumentType: duration between functions require temporal values"},
      {"duration.between", TemporalScalar(ZonedDateTimeValue{0, 0, ZoneText("utc")}),
       TemporalScalar(ZonedDateTimeValue{3600, 0, ZoneText("Z")}), "PT1H"},
      {"duration.between", TemporalScalar(ZonedDateTimeValue{0, 0, ZoneText("Mars/Base")}), V("date", "2020-01-01"),
       "!QueryType: InvalidArgumentValue: unknown timezone `Mars/Base`"},
      // Months and days count on wall clocks in the first operand's zone; seconds are elapsed time.
      {"duration.between", V("datetime", "2024-03-30T12:00+01:00[Europe/Berlin]"),
       V("datetime", "2024-03-31T12:00+02:00[Europe/Berlin]"), "P1D"},
      {"duration.inseconds", V("datetime", "2024-03-30T12:00+01:00[Europe/Berlin]"),
       V("datetime", "2024-03-31T12:00+02:00[Europe/Berlin]"), "PT23H"},
      {"duration.between", V("datetime", "2024-07-01T00:00+02:00[Europe/Berlin]"),
       V("datetime", "2024-07-01T09:00+09:00[Asia/Tokyo]"), "PT2H"},
      {"duration.indays", V("datetime", "2024-01-01T23:00+01:00[Europe/Berlin]"), V("datetime", "2024-01-02T23:30Z"),
       "P1D"},
      {"duration.between", V("localdatetime", "2024-03-31T02:30"),
       V("datetime", "2024-04-01T00:00+02:00[Europe/Berlin]"),
       "!QueryType: InvalidArgumentValue: local datetime does not exist in the timezone"},
      {"duration.between", V("localtime", "10:00"), V("datetime", "2024-07-01T00:00+02:00[Europe/Berlin]"),
       "PT-10H"},  // the local time takes the other's date first, then its zone
  };
  for (const auto& c : cases) EXPECT_EQ(between(c.fn, c.a, c.b), c.expected) << c.fn << " #" << (&c - cases);
  std::vector<TemporalArg> three{V("date", "2020-01-01"), V("date", "2020-01-01"), V("date", "2020-01-01")};
  EXPECT_EQ(text(temporal_duration_function("duration.inmonths", three)),
            "!QueryType: duration.inmonths requires 2 arguments but received 3");
  EXPECT_EQ(between("duration.inyears", V("date", "2020-01-01"), V("date", "2020-01-01")),
            "!Internal: temporal duration function dispatch is inconsistent");
}

TEST(DurationBetween, CompleteMonthsAndRangeLimits) {
  EXPECT_EQ(*complete_months_between_dates({2020, 1, 31}, {2020, 2, 29}), 0);
  EXPECT_EQ(*complete_months_between_dates({2020, 1, 31}, {2020, 3, 1}), 1);
  EXPECT_EQ(*complete_months_between_dates({2020, 3, 1}, {2020, 1, 31}), -1);
  // The civil calendar spans both ends of the year range without overflow.
  auto lo = TemporalScalar(DateValue{kCivilMinEpochDay}), hi = TemporalScalar(DateValue{kCivilMaxEpochDay});
  EXPECT_EQ(between("duration.inmonths", lo, hi), "P1999999998Y11M");
  EXPECT_EQ(between("duration.indays", lo, hi), "P730484999633D");
  EXPECT_EQ(between("duration.inseconds", lo, hi), "PT17531639991192H");
}

}  // namespace
}  // namespace qv::execution

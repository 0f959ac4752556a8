#include <gtest/gtest.h>

#include "execution/temporal/truncate.h"
#include "execution/temporal_test_util.h"
#include "execution/temporal/temporal_cases.h"

namespace qv::execution::temporal_truncate_test {
namespace {

using namespace testing;

std::string trunc(const char* fn, std::vector<TemporalArg> args) { return text(temporal_truncate(fn, args)); }

TEST(TemporalTruncate, DateUnits) {
  const TemporalArg d = temporal_cases::host_arg(temporal_cases::date_truncation_subject());
  for (const auto& [unit, expected] : temporal_cases::date_truncation_unit_cases())
    EXPECT_EQ(trunc("date.truncate", {S(unit), d}), expected) << unit;
  auto minus5 = value("date", "-0005-06-01");
  EXPECT_EQ(trunc("date.truncate", {S("decade"), minus5}), "-0010-01-01");
  EXPECT_EQ(trunc("date.truncate", {S("millennium"), minus5}), "-1000-01-01");
  EXPECT_EQ(trunc("date.truncate", {S("millennium"), TemporalScalar(DateValue{kLibMinEpochDay})}),
            "!TemporalRange: temporal date truncation is outside the supported range");
}

TEST(TemporalTruncate, ArgumentChecks) {
  auto d = value("date", "2017-11-11");
  auto t = value("localtime", "12:34:56.789123456");
  struct Case {
    const char* fn;
    std::vector<TemporalArg> args;
    const char* expected;
  };
  const Case cases[] = {
      {"date.truncate", {S("day")}, "!QueryType: date.truncate requires two or three arguments but received 1"},
      {"date.truncate",
       {S("nanosecond"), d},
       "!QueryType: InvalidArgumentValue: unsupported temporal truncation unit `nanosecond`"},
      {"date.truncate",
       {S("days"), d},
       "!QueryType: InvalidArgumentValue: unsupported temporal truncation unit `days`"},
      {"date.truncate",
       {S("hour"), d},
       "!QueryType: InvalidArgumentValue: `hour` is not a valid unit for date.truncate"},
      {"localtime.truncate",
       {S("month"), t},
       "!QueryType: InvalidArgumentValue: `month` is not a valid unit for localtime.truncate"},
      {"date.truncate", {Null(), d}, "!QueryType: STRING argument required"},
      {"date.truncate",
       {S("day"), Null()},
       "!QueryType: InvalidArgumentType: truncating to a date requires DATE, LOCAL DATETIME, or DATETIME"},
      {"date.truncate",
       {S("day"), d, Null()},
       "!QueryType: InvalidArgumentType: date.truncate third argument must be a MAP"},
      {"date.truncate",
       {S("month"), d, M({{"month", I(2)}})},
       "!QueryType: InvalidArgumentValue: `month` is not smaller than the requested truncation unit"},
      {"date.truncate",
       {S("month"), d, M({{"hour", I(1)}})},
       "!QueryType: InvalidArgumentValue: `hour` is not smaller than the requested truncation unit"},
      {"date.truncate",
       {S("month"), d, M({{"days", I(1)}})},
       "!QueryType: InvalidArgumentValue: `days` is not a temporal truncation field"},
      {"localtime.truncate",
       {S("hour"), t, M({{"timezone", S("UTC")}})},
       "!QueryType: InvalidArgumentValue: timezone is valid only for zoned truncation"},
      {"century.truncate", {S("day"), d}, "!Internal: temporal truncation function dispatch is inconsistent"},
  };
  for (const auto& c : cases) EXPECT_EQ(trunc(c.fn, c.args), c.expected) << c.fn << " #" << (&c - cases);
}

TEST(TemporalTruncate, DateOverrides) {
  auto d = value("date", "2017-11-11");
  const std::pair<TemporalArg, const char*> year_cases[] = {
      {M({{"month", I(2)}, {"day", I(30)}}),
       "!QueryType: InvalidArgumentValue: temporal map produces an invalid calendar date"},
      {M({{"ordinalDay", I(60)}}), "2017-03-01"},
      {M({{"ordinalDay", I(366)}}), "!QueryType: InvalidArgumentValue: invalid ordinal date"},
      {M({{"quarter", I(2)}}), "2017-04-01"},
      {M({{"quarter", I(2)}, {"day", I(5)}}), "2017-04-01"},
      {M({{"quarter", I(2)}, {"dayOfQuarter", I(91)}}), "2017-06-30"},
      {M({{"quarter", I(5)}}), "!QueryType: InvalidArgumentValue: quarter must be between 1 and 4"},
      {M({{"dayOfQuarter", I(0)}}), "!QueryType: InvalidArgumentValue: dayOfQuarter starts at 1"},
      {M({{"dayOfQuarter", I(100)}}), "!QueryType: InvalidArgumentValue: dayOfQuarter exceeds the quarter"},
      {M({{"quarter", I(2)}, {"month", I(5)}}), "!QueryType: InvalidArgumentValue: conflicting temporal date fields"},
      {M({{"week", I(1)}, {"ordinalDay", I(1)}}), "!QueryType: InvalidArgumentValue: conflicting temporal date fields"},
      {M({{"week", I(10)}}), "2016-03-13"},
      {M({{"week", I(53)}}), "!QueryType: InvalidArgumentValue: invalid ISO week date"},
      {M({{"month", I(-1)}}), "!QueryType: InvalidArgumentValue: temporal field `month` must be non-negative"},
  };
  for (const auto& [map, expected] : year_cases)
    EXPECT_EQ(trunc("date.truncate", {S("year"), d, map}), expected) << (&expected - &year_cases[0].second);
  EXPECT_EQ(trunc("date.truncate", {S("month"), d, M({{"day", I(15)}})}), "2017-11-15");
  EXPECT_EQ(trunc("date.truncate", {S("decade"), d, M({{"weekYear", I(1LL << 40)}})}),
            "!TemporalRange: temporal field `weekYear` is outside its range");
  EXPECT_EQ(trunc("date.truncate", {S("weekYear"), d, M({{"dayOfWeek", I(3)}})}), "2017-01-04");
  EXPECT_EQ(trunc("date.truncate", {S("weekYear"), d, M({{"dayOfWeek", I(0)}})}),
            "!QueryType: InvalidArgumentValue: dayOfWeek must be between 1 and 7");
}

TEST(TemporalTruncate, ClockUnitsAndOverrides) {
  const TemporalArg t = temporal_cases::host_arg(temporal_cases::clock_truncation_subject());
  for (const auto& [unit, expected] : temporal_cases::clock_truncation_unit_cases())
    EXPECT_EQ(trunc("localtime.truncate", {S(unit), t}), expected) << unit;
  struct Case {
    const char* unit;
    TemporalArg map;
    const char* expected;
  };
  const Case cases[] = {
      {"second", M({{"millisecond", I(5)}}), "12:34:56.005"},
      {"millisecond", M({{"microsecond", I(7)}}), "12:34:56.789007"},
      {"millisecond", M({{"nanosecond", I(5)}}), "12:34:56.789000005"},
      {"microsecond", M({{"nanosecond", I(5)}}), "12:34:56.789123005"},
      {"hour", M({{"minute", I(60)}}), "!QueryType: InvalidArgumentValue: invalid clock fields"},
      {"day", M({{"hour", I(-1)}}), "!QueryType: InvalidArgumentValue: invalid clock fields"},
      {"second", M({{"millisecond", I(1000)}}), "!QueryType: InvalidArgumentValue: invalid subsecond fields"},
      {"millisecond", M({{"microsecond", I(1000)}}),
       "!QueryType: InvalidArgumentValue: invalid sub-millisecond fields"},
      {"second", M({{"microsecond", I(1'000'000)}}), "!QueryType: InvalidArgumentValue: invalid microsecond fields"},
      {"microsecond", M({{"nanosecond", I(1000)}}),
       "!QueryType: InvalidArgumentValue: nanosecond remainder must be between 0 and 999"},
      {"second", M({{"nanosecond", I(1'000'000'000)}}),
       "!QueryType: InvalidArgumentValue: nanosecond must be between 0 and 999999999"},
  };
  for (const auto& c : cases) EXPECT_EQ(trunc("localtime.truncate", {S(c.unit), t, c.map}), c.expected) << c.unit;
}

TEST(TemporalTruncate, ZonedAndDateTimeTargets) {
  auto z = value("datetime", "2024-07-01T14:35+02:00[Europe/Berlin]");
  EXPECT_EQ(trunc("time.truncate", {S("hour"), value("time", "12:34+02:00")}), "12:00:00+02:00");
  EXPECT_EQ(trunc("time.truncate", {S("hour"), value("time", "12:34+02:00"), M({{"timezone", S("+05:00")}})}),
            "12:00:00+05:00");
  EXPECT_EQ(trunc("time.truncate", {S("hour"), z}), "14:00:00+02:00");
  EXPECT_EQ(trunc("time.truncate", {S("hour"), value("localtime", "12:34")}), "12:00:00+00:00");
  EXPECT_EQ(trunc("datetime.truncate", {S("day"), value("date", "2017-11-11")}), "2017-11-11T00:00:00+00:00");
  EXPECT_EQ(trunc("datetime.truncate", {S("hour"), value("date", "2017-11-11")}),
            "!QueryType: InvalidArgumentType: datetime truncation input does not contain the required fields");
  EXPECT_EQ(trunc("localdatetime.truncate",
                  {S("week"), value("localdatetime", "2017-11-11T12:31"), M({{"dayOfWeek", I(2)}})}),
            "2017-11-07T00:00:00");
  EXPECT_EQ(trunc("datetime.truncate", {S("day"), z, M({{"hour", I(5)}})}), "2024-07-01T05:00:00+02:00[Europe/Berlin]");
  EXPECT_EQ(trunc("datetime.truncate", {S("day"), z, M({{"hour", I(5)}, {"timezone", S("UTC")}})}),
            "2024-07-01T05:00:00+00:00");
  EXPECT_EQ(trunc("datetime.truncate", {S("minute"), z}), "2024-07-01T14:35:00+02:00[Europe/Berlin]");
  // Truncating into a skipped hour is reported, not shifted silently.
  auto spring = value("datetime", "2021-03-28T03:30+02:00[Europe/Berlin]");
  EXPECT_EQ(trunc("datetime.truncate", {S("day"), spring, M({{"hour", I(2)}})}),
            "!QueryType: InvalidArgumentValue: local datetime does not exist in the timezone");
}

}  // namespace
}  // namespace qv::execution::temporal_truncate_test

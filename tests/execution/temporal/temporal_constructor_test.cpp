#include <gtest/gtest.h>

#include "execution/temporal_test_util.h"
#include "support/result_check.h"

namespace qv::execution {
namespace {

using namespace testing;

TemporalArg V(const char* fn, const char* text) { return value(fn, text); }

TEST(TemporalConstructor, StatementClockForms) {
  EXPECT_EQ(ctor("date", {}, -1), "1969-12-31");
  EXPECT_EQ(ctor("localtime", {}, 86'399'999'999'999), "23:59:59.999999999");
  EXPECT_EQ(ctor("time", {}, 3'600'000'000'000), "01:00:00+00:00");
  EXPECT_EQ(ctor("localdatetime", {}, -1), "1969-12-31T23:59:59.999999999");
  EXPECT_EQ(ctor("datetime", {}, 1'719'835'200'000'000'000), "2024-07-01T12:00:00+00:00");
  std::vector<TemporalArg> none;
  EXPECT_EQ(std::get<ZonedDateTimeValue>(*temporal_constructor("datetime", none, 0)).timezone.view(), "UTC");
  EXPECT_EQ(ctor("date", {S("2020-01-01"), S("x")}), "!QueryType: date requires zero or one arguments but received 2");
  EXPECT_EQ(ctor("century", {}), "!Internal: temporal function dispatch is inconsistent");
}

TEST(TemporalConstructor, Projections) {
  struct Case {
    const char* fn;
    TemporalArg arg;
    const char* expected;
  };
  const Case cases[] = {
      {"date", Null(), "!QueryType: InvalidArgumentType: temporal projection requires a temporal value"},
      {"date", TemporalArg(NonScalarArg{}),
       "!QueryType: InvalidArgumentType: temporal projection requires a temporal value"},
      {"date", V("localtime", "12:00"),
       "!QueryType: InvalidArgumentType: date projection requires a value with a date"},
      {"time", V("date", "2020-01-01"),
       "!QueryType: InvalidArgumentType: time projection requires a value with a time"},
      {"localtime", V("date", "2020-01-01"),
       "!QueryType: InvalidArgumentType: localtime projection requires a value with a time"},
      {"localdatetime", V("localtime", "12:00"),
       "!QueryType: InvalidArgumentType: localdatetime projection requires a date and time"},
      {"datetime", V("date", "2020-01-01"),
       "!QueryType: InvalidArgumentType: datetime projection requires a date and time"},
      {"date", TemporalScalar(DurationValue{0, 1, 0, 0}),
       "!QueryType: InvalidArgumentType: temporal projection requires a temporal value"},
      {"localtime", V("time", "12:00+01:00"), "12:00:00"},
      {"time", V("localtime", "12:00"), "12:00:00+00:00"},
      // The offset's seconds are kept.
      {"time", TemporalScalar(ZonedTimeValue{0, -3661}), "00:00:00-01:01:01"},
      {"time", V("datetime", "2024-07-01T14:00+02:00[Europe/Berlin]"), "14:00:00+02:00"},
      {"time", V("datetime", "2024-01-01T14:00+01:00[Europe/Berlin]"), "14:00:00+01:00"},
      {"datetime", V("localdatetime", "2020-06-01T10:00"), "2020-06-01T10:00:00+00:00"},
      {"datetime", V("datetime", "2024-07-01T14:00+02:00[Europe/Berlin]"), "2024-07-01T14:00:00+02:00[Europe/Berlin]"},
      {"localdatetime", V("datetime", "2024-07-01T14:00+02:00[Europe/Berlin]"), "2024-07-01T14:00:00"},
      {"date", V("datetime", "2024-07-01T23:30-02:00"), "2024-07-01"},
      {"date", TemporalScalar(DateValue{kLibMaxEpochDay + 1}), "!TemporalRange: date is outside the supported range"},
      {"time", TemporalScalar(ZonedTimeValue{0, 86'400}), "!TemporalRange: zoned time contains an invalid UTC offset"},
      {"date", TemporalScalar(LocalDateTimeValue{0, 1'000'000'000}),
       "!TemporalRange: local datetime is outside the supported range"},
  };
  for (const auto& c : cases) EXPECT_EQ(ctor(c.fn, {c.arg}), c.expected) << c.fn << " of " << text(*c.arg.scalar());
}

// A stored clock outside one day is rejected, not carried into the fields a
// map sets on top of it (it used to read back as 00:59:59.999999999).
TEST(TemporalConstructor, ClockSourcesOutsideOneDay) {
  const TemporalArg sources[] = {TemporalScalar(LocalTimeValue{-1}), TemporalScalar(LocalTimeValue{86'400'000'000'000}),
                                 TemporalScalar(ZonedTimeValue{-1, 0})};
  for (const auto& src : sources) {
    EXPECT_EQ(ctor("localtime", {M({{"time", src}, {"hour", I(1)}, {"minute", I(0)}, {"second", I(0)}})}),
              "!TemporalRange: time is outside one day");
    EXPECT_EQ(ctor("time", {src}), "!TemporalRange: time is outside one day");
  }
}

TEST(TemporalConstructor, ConstantFoldingAndHelpers) {
  EXPECT_EQ(text(evaluate_explicit_temporal_constructor("date", Null())), "null");
  EXPECT_EQ(text(evaluate_explicit_temporal_constructor("date", S("2020-01-02"))), "2020-01-02");
  EXPECT_EQ(*resident_fixed_offset_timezone(0), "UTC");
  EXPECT_EQ(*resident_fixed_offset_timezone(3600), "+01:00");
  EXPECT_EQ(*resident_fixed_offset_timezone(-3661), "-01:01:01");
  EXPECT_EQ(test_support::error_of(resident_fixed_offset_timezone(86'400)).code(), ErrorCode::CorruptStorage);
  auto m =
      std::get<TemporalArgMap>(M({{"a", I(4'294'967'296)}, {"b", I(-1)}, {"c", S("x")}, {"y", I(1LL << 40)}}).value);
  EXPECT_EQ(test_support::error_of(temporal_map_u32(m, "a")).message(),
            "InvalidArgumentValue: temporal field `a` must be non-negative");
  EXPECT_EQ(test_support::error_of(temporal_map_u32(m, "b")).message(),
            "InvalidArgumentValue: temporal field `b` must be non-negative");
  EXPECT_EQ(test_support::error_of(temporal_map_i64(m, "c")).message(),
            "InvalidArgumentType: temporal field `c` must be an INTEGER");
  EXPECT_EQ(test_support::error_of(temporal_map_string(m, "a")).message(),
            "InvalidArgumentType: temporal field `a` must be a STRING");
  EXPECT_EQ(test_support::error_of(temporal_map_i32(m, "y")).code(), ErrorCode::TemporalRange);
  EXPECT_FALSE(*temporal_map_i64(m, "missing"));
}

TEST(TemporalConstructor, MapConstruction) {
  auto berlin = V("datetime", "2024-07-01T14:00+02:00[Europe/Berlin]");
  struct Case {
    const char* fn;
    TemporalArg map;
    const char* expected;
  };
  const Case cases[] = {
      {"date", M({}), "!QueryType: InvalidArgumentValue: temporal date map requires a year or date source"},
      {"datetime", M({}), "!QueryType: InvalidArgumentValue: temporal date map requires a year or date source"},
      {"time", M({}), "00:00:00+00:00"},
      {"localtime", M({}), "00:00:00"},
      {"date", M({{"Year", I(2020)}}),
       "!QueryType: InvalidArgumentValue: `Year` is not valid in date map construction"},
      {"date", M({{"year", I(2020)}, {"hour", I(1)}}),
       "!QueryType: InvalidArgumentValue: `hour` is not valid in date map construction"},
      {"localdatetime", M({{"timezone", S("UTC")}}),
       "!QueryType: InvalidArgumentValue: `timezone` is not valid in localdatetime map construction"},
      {"localdatetime", M({{"epochSeconds", I(0)}}),
       "!QueryType: InvalidArgumentValue: `epochSeconds` is not valid in localdatetime map construction"},
      {"date", M({{"year", I(2020)}, {"month", I(3)}}), "2020-03-01"},
      {"date", M({{"year", I(2024)}, {"month", I(2)}, {"day", I(29)}}), "2024-02-29"},
      {"date", M({{"year", I(2023)}, {"month", I(2)}, {"day", I(29)}}),
       "!QueryType: InvalidArgumentValue: temporal map produces an invalid calendar date"},
      {"date", M({{"weekYear", I(2020)}, {"week", I(53)}, {"dayOfWeek", I(7)}}), "2021-01-03"},
      {"date", M({{"weekYear", I(2020)}, {"week", I(10)}}), "2020-03-02"},
      {"date", M({{"year", I(2020)}, {"dayOfWeek", I(3)}}), "2020-01-01"},
      {"date", M({{"year", I(3'000'000'000)}}), "!TemporalRange: temporal field `year` is outside its range"},
      {"date", M({{"year", I(300'000)}}),
       "!QueryType: InvalidArgumentValue: temporal map year is outside the supported range"},
      {"date", M({{"date", berlin}, {"day", I(1)}}), "2024-07-01"},
      {"date", M({{"date", V("localtime", "12:00")}}),
       "!QueryType: InvalidArgumentType: temporal date source has no date component"},
      {"time", M({{"hour", I(12)}, {"timezone", S("Europe/Paris")}}),
       "!QueryType: InvalidArgumentValue: time timezone must be a fixed UTC offset"},
      {"time", M({{"hour", I(12)}, {"timezone", S("z")}}), "12:00:00+00:00"},
      {"time", M({{"time", V("time", "12:00+02:00")}, {"timezone", S("+01:00")}}), "11:00:00+01:00"},
      {"time", M({{"time", V("localtime", "12:00")}, {"timezone", S("+01:00")}}), "12:00:00+01:00"},
      {"time", M({{"time", V("time", "00:30+01:00")}, {"timezone", S("Z")}}), "23:30:00+00:00"},
      {"time", M({{"time", berlin}, {"minute", I(5)}}), "14:05:00+02:00"},
      {"localtime", M({{"time", V("localtime", "12:34:56.789")}, {"second", I(1)}}), "12:34:01.789"},
      {"localtime", M({{"hour", I(24)}}), "!QueryType: InvalidArgumentValue: invalid clock fields"},
      {"datetime", M({{"epochMillis", I(-1)}}), "1969-12-31T23:59:59.999+00:00"},
      {"datetime", M({{"epochSeconds", I(0)}, {"nanosecond", I(1'000'000'000)}}),
       "!QueryType: InvalidArgumentValue: epoch nanosecond must be between 0 and 999999999"},
      {"datetime", M({{"epochSeconds", I(0)}, {"year", I(2020)}}),
       "!QueryType: InvalidArgumentValue: epoch datetime construction cannot mix calendar fields"},
      {"datetime", M({{"epochMillis", I(0)}, {"nanosecond", I(1)}}),
       "!QueryType: InvalidArgumentValue: epoch datetime construction cannot mix calendar fields"},
      {"datetime", M({{"epochSeconds", I(0)}, {"epochMillis", I(0)}}),
       "!QueryType: InvalidArgumentValue: epochSeconds and epochMillis are mutually exclusive"},
      {"datetime", M({{"epochSeconds", I(1'719'835'200)}, {"timezone", S("Europe/Berlin")}}),
       "2024-07-01T14:00:00+02:00[Europe/Berlin]"},
      {"datetime", M({{"datetime", I(1)}, {"date", I(2)}}),
       "!QueryType: InvalidArgumentValue: datetime source cannot be combined with date or time sources"},
      {"datetime", M({{"year", I(2020)}, {"timezone", S("+05:30")}}), "2020-01-01T00:00:00+05:30"},
      {"datetime", M({{"year", I(2020)}}), "2020-01-01T00:00:00+00:00"},
      {"datetime",
       M({{"year", I(2021)},
          {"month", I(3)},
          {"day", I(28)},
          {"hour", I(2)},
          {"minute", I(30)},
          {"timezone", S("Europe/Berlin")}}),
       "!QueryType: InvalidArgumentValue: local datetime does not exist in the timezone"},
      {"datetime",
       M({{"year", I(2021)},
          {"month", I(10)},
          {"day", I(31)},
          {"hour", I(2)},
          {"minute", I(30)},
          {"timezone", S("Europe/Berlin")}}),
       "!QueryType: InvalidArgumentValue: local datetime is ambiguous in the timezone"},
      {"datetime", M({{"datetime", berlin}, {"timezone", S("Asia/Tokyo")}}), "2024-07-01T21:00:00+09:00[Asia/Tokyo]"},
      {"datetime", M({{"datetime", berlin}, {"hour", I(5)}, {"timezone", S("Asia/Tokyo")}}),
       "2024-07-01T12:00:00+09:00[Asia/Tokyo]"},
      {"datetime", M({{"date", V("date", "2024-03-31")}, {"time", V("time", "10:00+01:00")}}),
       "2024-03-31T10:00:00+01:00"},
      {"localdatetime", M({{"datetime", berlin}}), "2024-07-01T14:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(ctor(c.fn, {c.map}), c.expected) << c.fn << " map #" << (&c - cases);
}

}  // namespace
}  // namespace qv::execution

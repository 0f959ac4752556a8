#pragma once
// The host's temporal case tables: each case's function, arguments and the
// host's answer (the value's text, or "!Code: message"). The host's own
// temporal tests check the answers; the resident route's table test runs
// the same cases as statements and compares them with the host's route.
// Arguments are described, not built, so that both can make them: a value
// of a constructor's text, a text, a number, null, a map, another value, or
// something that is not a scalar.

#include <cstdint>
#include <initializer_list>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "execution/temporal/shared.h"
#include "execution/temporal/values.h"
#include "execution/temporal_test_util.h"

namespace qv::execution::temporal_cases {

struct Arg {
  enum class Kind : std::uint8_t { Value, Text, Integer, Float, Null, Map, Scalar, NonScalar };
  Kind kind = Kind::Null;
  std::string fn;    // Value: the constructor
  std::string text;  // Value: its argument; Text: the text
  std::int64_t integer = 0;
  double real = 0;
  std::vector<std::pair<std::string, Arg>> entries;  // Map, in the order written
  TemporalScalar scalar;                             // Scalar
  Arg() = default;
  Arg(TemporalScalar s) : kind(Kind::Scalar), scalar(std::move(s)) {}  // NOLINT: a value no text spells
};

inline Arg V(std::string fn, std::string text) {
  Arg a;
  a.kind = Arg::Kind::Value;
  a.fn = std::move(fn);
  a.text = std::move(text);
  return a;
}
inline Arg S(std::string text) {
  Arg a;
  a.kind = Arg::Kind::Text;
  a.text = std::move(text);
  return a;
}
inline Arg I(std::int64_t v) {
  Arg a;
  a.kind = Arg::Kind::Integer;
  a.integer = v;
  return a;
}
inline Arg Fl(double v) {
  Arg a;
  a.kind = Arg::Kind::Float;
  a.real = v;
  return a;
}
inline Arg Null() { return Arg(); }
inline Arg M(std::initializer_list<std::pair<std::string, Arg>> entries) {
  Arg a;
  a.kind = Arg::Kind::Map;
  a.entries.assign(entries.begin(), entries.end());
  return a;
}
inline Arg NonScalar() {
  Arg a;
  a.kind = Arg::Kind::NonScalar;
  return a;
}

// The argument as the host's temporal functions take it.
inline TemporalArg host_arg(const Arg& a) {
  switch (a.kind) {
    case Arg::Kind::Value: return testing::value(a.fn, a.text);
    case Arg::Kind::Text: return testing::S(a.text);
    case Arg::Kind::Integer: return testing::I(a.integer);
    case Arg::Kind::Float: return testing::Fl(a.real);
    case Arg::Kind::Null: return testing::Null();
    case Arg::Kind::Scalar: return a.scalar;
    case Arg::Kind::NonScalar: return TemporalArg(NonScalarArg{});
    case Arg::Kind::Map: {
      std::vector<std::pair<std::string, TemporalArg>> entries;
      for (const auto& [key, value] : a.entries) entries.emplace_back(key, host_arg(value));
      return make_arg_map(std::move(entries));
    }
  }
  return testing::Null();
}

// A constructor of one text: `date('2024-02-29')`.
struct TextCase {
  const char* fn;
  const char* arg;
  const char* expected;
};
inline const std::vector<TextCase>& text_constructor_cases() {
  static const std::vector<TextCase> cases = {
      {"date", "2024-02-29", "2024-02-29"},
      {"date", "2023-02-29", "!QueryType: InvalidArgumentValue: calendar day is invalid for the month"},
      {"date", "2024-2-29", "!QueryType: InvalidArgumentValue: date requires an ISO calendar date"},
      {"date", "20240229", "2024-02-29"},
      {"date", "2024-W09-4", "2024-02-29"},
      {"date", "2020W011", "2019-12-30"},
      {"date", "2024-060", "2024-02-29"},
      {"date", "-0044-03-15", "-0044-03-15"},
      {"date", "+2024-+2-+9", "!QueryType: InvalidArgumentValue: date requires an ISO calendar date"},
      {"date", "1000000000-01-01", "!TemporalRange: calendar year is outside the supported range"},
      {"date", "x-01-01", "!QueryType: InvalidArgumentValue: date year is invalid"},
      {"date", "99999999999999999999-01-01", "!QueryType: InvalidArgumentValue: date year is invalid"},
      {"date", "2024-1x-01", "!QueryType: InvalidArgumentValue: date month is invalid"},
      {"date", "2024-01-x1", "!QueryType: InvalidArgumentValue: date day is invalid"},
      {"date", "2024-13-01", "!QueryType: InvalidArgumentValue: calendar month must be between 1 and 12"},
      {"localtime", "1:2:3", "!QueryType: local time is invalid"},
      {"localtime", "1:02", "!QueryType: local time is invalid"},
      {"localtime", "12:30:00.123456789123", "!QueryType: local time is invalid"},
      {"localtime", "12:30:00.123456789", "12:30:00.123456789"},
      {"localtime", "12:30:00.5", "12:30:00.500"},
      {"localtime", "123000", "12:30:00"},
      {"localtime", "1230", "12:30:00"},
      {"localtime", "12", "12:00:00"},
      {"localtime", "123000.000001", "12:30:00.000001"},
      {"localtime", "1230.5", "!QueryType: local time is invalid"},
      {"localtime", "12.5", "!QueryType: local time is invalid"},
      {"localtime", "24:00", "!QueryType: local time is invalid"},
      {"localtime", "12:00Z", "!QueryType: local time is invalid"},
      {"localtime", "12:30:60", "!QueryType: local time is invalid"},
      {"localtime", "23:59:60", "!TemporalRange: time is outside one day"},
      {"localdatetime", "2024-02-29", "2024-02-29T00:00:00"},
      {"localdatetime", "2024-02-29T", "!QueryType: local time is invalid"},
      {"localdatetime", "2024-02-29t12:00", "2024-02-29T12:00:00"},
      {"localdatetime", "2024-+2-29T12:00", "!QueryType: InvalidArgumentValue: date requires an ISO calendar date"},
      {"localdatetime", "2024-02-29T12:00:00.1234567891", "!QueryType: local time is invalid"},
      {"localdatetime", "2024-02-29T23:59:60", "!TemporalRange: local datetime clock is outside one day"},
      {"localdatetime", "2024-02-29T12:30:15.25", "2024-02-29T12:30:15.250"},
      {"time", "12:00", "12:00:00+00:00"},
      {"time", "12:00Z", "12:00:00+00:00"},
      {"time", "12:00-0530", "12:00:00-05:30"},
      {"time", "12:00+05 30", "!QueryType: time requires an ISO time with an optional offset"},
      {"time", "12:00:00.1234567891", "!QueryType: time requires an ISO time with an optional offset"},
      {"time", "12:00+19:00", "!QueryType: time requires an ISO time with an optional offset"},
      {"time", "12:00+05", "12:00:00+05:00"},
      {"time", "12:00+2400", "!QueryType: InvalidArgumentValue: time timezone must be a fixed UTC offset"},
      {"time", "12:00[Europe/Paris]", "!QueryType: time requires an ISO time with an optional offset"},
      // Offsets are read whole: seconds are kept, trailing text is rejected.
      {"time", "12:00+05:30:15", "12:00:00+05:30:15"},
      {"time", "12:00+05:30x", "!QueryType: InvalidArgumentValue: time timezone must be a fixed UTC offset"},
      {"datetime", "2024-07-01T14:00Z", "2024-07-01T14:00:00+00:00"},
      {"datetime", "2024-07-01T14:00+00:00", "2024-07-01T14:00:00+00:00"},
      {"datetime", "2024-07-01T14:00+02:00[Europe/Berlin]", "2024-07-01T14:00:00+02:00[Europe/Berlin]"},
      {"datetime", "2024-07-01T14:00+01:00[Europe/Berlin]",
       "!QueryType: InvalidArgumentValue: datetime offset does not match the named timezone"},
      {"datetime", "2024-07-01T14:00Z[Europe/London]",
       "!QueryType: InvalidArgumentValue: datetime offset does not match the named timezone"},
      {"datetime", "2024-01-01T14:00Z[Europe/London]", "2024-01-01T14:00:00+00:00[Europe/London]"},
      {"datetime", "2024-07-01T14:00[Europe/Berlin]", "2024-07-01T14:00:00+02:00[Europe/Berlin]"},
      {"datetime", "2021-03-28T02:30[Europe/Berlin]",
       "!QueryType: InvalidArgumentValue: local datetime does not exist in the timezone"},
      {"datetime", "2021-10-31T02:30[Europe/Berlin]",
       "!QueryType: InvalidArgumentValue: local datetime is ambiguous in the timezone"},
      {"datetime", "1799-12-31T12:00[Europe/London]", "!TemporalRange: datetime is outside the supported range"},
      {"datetime", "2024-07-01T14:00", "!QueryType: InvalidArgumentValue: datetime requires an ISO-8601 offset"},
      {"datetime", "2024-07-01T14:00+02:00[europe/berlin]",
       "!QueryType: InvalidArgumentValue: unknown timezone `europe/berlin`"},
      {"datetime", "2024-07-01T14:00+02:00[]", "!QueryType: InvalidArgumentValue: datetime timezone suffix is empty"},
      {"datetime", "2024-07-01T14:00+02:00]", "!QueryType: InvalidArgumentValue: datetime timezone suffix is invalid"},
      {"datetime", "2024-07-01T14:00+02:00[x", "!QueryType: InvalidArgumentValue: datetime timezone suffix is invalid"},
      {"datetime", "2024-07-01 14:00+02:00",
       "!QueryType: InvalidArgumentValue: datetime requires an ISO local date-time and offset"},
      {"datetime",
       "2024-07-01T14:00\xE2\x88\x92"
       "05:00",
       "!QueryType: InvalidArgumentValue: datetime requires an ISO-8601 offset"},
      // An offset with seconds round-trips, e.g. the local mean time of a zone.
      {"datetime", "1850-01-01T00:00+00:53:28[Europe/Berlin]", "1850-01-01T00:00:00+00:53:28[Europe/Berlin]"},
      {"datetime", "2024-07-01T14:00:00.5+05:30:15", "2024-07-01T14:00:00.500+05:30:15"},
  };
  return cases;
}

// A constructor of one value or map: `date(localtime('12:00'))`,
// `date({year: 2020, month: 3})`.
struct ArgCase {
  const char* fn;
  Arg arg;
  const char* expected;
};
inline const std::vector<ArgCase>& projection_cases() {
  static const std::vector<ArgCase> cases = {
      {"date", Null(), "!QueryType: InvalidArgumentType: temporal projection requires a temporal value"},
      {"date", NonScalar(), "!QueryType: InvalidArgumentType: temporal projection requires a temporal value"},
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
  return cases;
}
inline const std::vector<ArgCase>& map_constructor_cases() {
  const Arg berlin = V("datetime", "2024-07-01T14:00+02:00[Europe/Berlin]");
  static const std::vector<ArgCase> cases = {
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
  return cases;
}

// Truncation of one value to each unit: a date and a local time.
struct UnitCase {
  const char* unit;
  const char* expected;
};
inline const Arg& date_truncation_subject() {
  static const Arg subject = V("date", "2017-11-11");
  return subject;
}
inline const std::vector<UnitCase>& date_truncation_unit_cases() {
  static const std::vector<UnitCase> cases = {
      {"millennium", "2000-01-01"}, {"century", "2000-01-01"}, {"decade", "2010-01-01"},   {"year", "2017-01-01"},
      {"weekYear", "2017-01-02"},   {"quarter", "2017-10-01"}, {"month", "2017-11-01"},    {"week", "2017-11-06"},
      {"day", "2017-11-11"},        {"DAY", "2017-11-11"},     {"WEEKYEAR", "2017-01-02"},
  };
  return cases;
}
inline const Arg& clock_truncation_subject() {
  static const Arg subject = V("localtime", "12:34:56.789123456");
  return subject;
}
inline const std::vector<UnitCase>& clock_truncation_unit_cases() {
  static const std::vector<UnitCase> cases = {
      {"hour", "12:00:00"},
      {"minute", "12:34:00"},
      {"second", "12:34:56"},
      {"millisecond", "12:34:56.789"},
      {"microsecond", "12:34:56.789123"},
      {"day", "00:00:00"},
  };
  return cases;
}

// A duration between two values: `duration.between(a, b)`.
struct BetweenCase {
  const char* fn;
  Arg a, b;
  const char* expected;
};
inline const std::vector<BetweenCase>& between_cases() {
  static const std::vector<BetweenCase> cases = {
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
      // Instants in the overlap hour are values: a move by no months or days
      // keeps the instant; a move by a day onto the repeated wall clock has
      // no single instant.
      {"duration.between", V("datetime", "2024-10-27T02:30+02:00[Europe/Berlin]"),
       V("datetime", "2024-10-27T02:30+01:00[Europe/Berlin]"), "PT1H"},
      {"duration.between", V("datetime", "2024-10-27T02:30+01:00[Europe/Berlin]"),
       V("datetime", "2024-10-27T02:30+02:00[Europe/Berlin]"), "PT-1H"},
      {"duration.between", V("datetime", "2024-10-27T02:30+01:00[Europe/Berlin]"),
       V("datetime", "2024-10-28T02:30+01:00[Europe/Berlin]"), "P1D"},
      {"duration.between", V("datetime", "2024-10-27T02:30+02:00[Europe/Berlin]"),
       V("datetime", "2024-11-27T02:30+01:00[Europe/Berlin]"), "P1M"},
      {"duration.between", V("datetime", "2024-10-27T02:30+01:00[Europe/Berlin]"),
       V("localdatetime", "2024-10-27T04:00"), "PT1H30M"},
      {"duration.between", V("datetime", "2024-10-26T02:30+02:00[Europe/Berlin]"),
       V("datetime", "2024-10-27T02:30+01:00[Europe/Berlin]"),
       "!QueryType: InvalidArgumentValue: local datetime is ambiguous in the timezone"},
  };
  return cases;
}

// A duration's text read (the expected answer as its fields).
struct DurationTextCase {
  const char* text;
  const char* expected;
};
inline const std::vector<DurationTextCase>& duration_text_cases() {
  static const std::vector<DurationTextCase> cases = {
      {"P1Y2M3DT4H5M6.5S", "14mo 3d 14706s 500000000ns"},
      {"PT36H", "0mo 0d 129600s 0ns"},
      {"P1W", "0mo 7d 0s 0ns"},
      {"P1M", "1mo 0d 0s 0ns"},
      {"PT1M", "0mo 0d 60s 0ns"},
      {"P1MT1M", "1mo 0d 60s 0ns"},
      {"PT-0.5S", "0mo 0d -1s 500000000ns"},
      {"-P1.5D", "0mo -1d -43200s 0ns"},
      {"-P-1D", "0mo 1d 0s 0ns"},
      {"P1Y-2M", "10mo 0d 0s 0ns"},
      {"P0.5M", "0mo 15d 18873s 0ns"},
      // A fraction of a unit is that much of the unit's length in seconds
      // (a year's is 31,556,952), whole days of it into days, the rest into
      // seconds; each component's apart.
      {"P0.1Y", "0mo 36d 45295s 200000000ns"},
      {"P1.5Y", "12mo 182d 53676s 0ns"},
      {"P0.9M0.9D", "0mo 27d 111731s 400000000ns"},
      {"P0.5W", "0mo 3d 43200s 0ns"},
      {"PT1.5H", "0mo 0d 5400s 0ns"},
      {"P1Y2M3W4DT5H6M7.5S", "14mo 25d 18367s 500000000ns"},
      {"-PT0.5S", "0mo 0d -1s 500000000ns"},
      // Six numbers around "T": whole years, months, days, hours and
      // minutes, seconds with a fraction.
      {"P0001-02-03T04:05:06.5", "14mo 3d 14706s 500000000ns"},
      {"-P0001-02-03T04:05:06.5", "-14mo -3d -14707s 500000000ns"},
      {"P+1-+2-+3T-4:-5:-6.25", "14mo 3d -14707s 750000000ns"},
      {"P1-2-3T4:5", "!QueryType: unsupported duration component"},
      {"P1-2-3T4:5:6:7", "!QueryType: unsupported duration component"},
      {"P1-2.5-3T4:5:6", "!QueryType: unsupported duration component"},
      {"P1-2-3t4:5:6", "!QueryType: unsupported duration component"},
      {"P1-2-3T4:5:6.1234567891", "!QueryType: unsupported duration component"},
      {"PT0.000000001S", "0mo 0d 0s 1ns"},
      {"P2D1Y", "12mo 2d 0s 0ns"},
      {"+P1D", "0mo 1d 0s 0ns"},
      {"P1D1D", "!QueryType: duration repeats a component"},
      {"PT1H1H", "!QueryType: duration repeats a component"},
      {"P", "!QueryType: duration must contain at least one component"},
      {"-P", "!QueryType: duration must contain at least one component"},
      {"PT", "!QueryType: duration component is missing a unit or time component"},
      {"P1DT", "!QueryType: duration component is missing a unit or time component"},
      {"PT1H2", "!QueryType: duration component is missing a unit or time component"},
      {"1D", "!QueryType: duration must use ISO-8601 P notation"},
      {"p1D", "!QueryType: duration must use ISO-8601 P notation"},
      {" P1D", "!QueryType: duration must use ISO-8601 P notation"},
      {"P1T1H", "!QueryType: invalid duration"},
      {"PT1HT1M", "!QueryType: invalid duration"},
      {"P.5D", "!QueryType: invalid duration component"},
      {"P1.D", "!QueryType: invalid duration component"},
      {"PT0.1234567891S", "!QueryType: invalid duration component"},
      {"PD", "!QueryType: invalid duration component"},
      {"P1,5D", "!QueryType: unsupported duration component"},
      {"P1d", "!QueryType: unsupported duration component"},
      {"P1H", "!QueryType: unsupported duration component"},
      {"PT1D", "!QueryType: unsupported duration component"},
      {"P1\xC3\xA9", "!QueryType: unsupported duration component"},
      {"P1234567890123456789012345678901234567890D", "!TemporalRange: duration component is out of range"},
      {"P9223372036854775808M", "!TemporalRange: duration months overflow"},
      {"P9223372036854775807M", "9223372036854775807mo 0d 0s 0ns"},
      {"-P9223372036854775808M", "-9223372036854775808mo 0d 0s 0ns"},
      {"P99999999999999999999999999Y", "!TemporalRange: duration months overflow"},
      {"P20000000000000000000000000000Y", "!TemporalRange: duration years overflow"},
  };
  return cases;
}

// `duration(x)` of a map, a text or another value (the answer as fields).
struct DurationCase {
  Arg arg;
  const char* expected;
};
inline const std::vector<DurationCase>& duration_constructor_cases() {
  const double inf = std::numeric_limits<double>::infinity();
  static const std::vector<DurationCase> cases = {
      {M({{"days", Fl(1.5)}}), "0mo 1d 43200s 0ns"},
      {M({{"months", Fl(0.5)}}), "0mo 15d 18873s 0ns"},
      {M({{"seconds", Fl(-0.5)}}), "0mo 0d -1s 500000000ns"},
      {M({{"milliseconds", I(1500)}}), "0mo 0d 1s 500000000ns"},
      {M({{"hours", I(1)}, {"minutes", I(90)}}), "0mo 0d 9000s 0ns"},
      {M({{"years", I(1)}, {"months", Fl(2.5)}}), "14mo 15d 18873s 0ns"},
      {M({{"Days", I(1)}}), "!QueryType: InvalidArgumentValue: `Days` is not a duration field"},
      {M({{"days", Null()}}), "!QueryType: InvalidArgumentType: duration field `days` must be numeric"},
      {M({{"days", S("1")}}), "!QueryType: InvalidArgumentType: duration field `days` must be numeric"},
      {M({{"days", Fl(inf)}}), "!QueryType: InvalidArgumentValue: duration field `days` must be finite"},
      {M({{"months", I(INT64_MAX)}, {"years", I(1)}}), "!TemporalRange: duration months overflow"},
      {M({{"days", Fl(1e300)}}), "!TemporalRange: duration days component is outside the supported range"},
      // Negative nanoseconds borrow a whole second (floor division).
      {M({{"nanoseconds", I(-1)}}), "0mo 0d -1s 999999999ns"},
      {M({{"seconds", I(1)}, {"nanoseconds", I(-1000000001)}}), "0mo 0d -1s 999999999ns"},
      // 2^63 is one past the largest i64: a range error, never a wrapping cast.
      {M({{"days", Fl(9223372036854775808.0)}}),
       "!TemporalRange: duration days component is outside the supported range"},
      {M({{"seconds", Fl(9223372036854775808.0)}}),
       "!TemporalRange: duration seconds component is outside the supported range"},
      {M({{"months", Fl(9223372036854775808.0)}}),
       "!TemporalRange: duration months component is outside the supported range"},
      {M({{"nanoseconds", Fl(9223372036854775808.0)}}),
       "!TemporalRange: duration nanoseconds component is outside the supported range"},
      {M({{"days", Fl(-9223372036854775808.0)}}), "0mo -9223372036854775808d 0s 0ns"},
      {Null(), "null"},
      {I(1), "!QueryType: InvalidArgumentType: duration requires a STRING or MAP"},
      {S("P1D"), "0mo 1d 0s 0ns"},
  };
  return cases;
}

// A value moved by a duration: `value + duration` (sign 1) or `-` (sign -1).
struct MoveCase {
  const char* fn;
  const char* value;
  const char* duration;
  int sign;
  const char* expected;
};
inline const std::vector<MoveCase>& duration_move_cases() {
  static const std::vector<MoveCase> cases = {
      {"date", "2024-01-31", "P1M", 1, "2024-02-29"},
      {"date", "2023-01-31", "P1M", 1, "2023-02-28"},
      {"date", "2024-03-31", "P1M", -1, "2024-02-29"},
      {"date", "2024-02-29", "P1Y", 1, "2025-02-28"},
      {"date", "2024-01-01", "PT36H", 1, "2024-01-02"},
      {"date", "2024-01-01", "PT23H59M59.999S", 1, "2024-01-01"},
      {"date", "2024-01-01", "PT36H", -1, "2023-12-31"},
      {"date", "2024-01-01", "PT-1S", 1, "2024-01-01"},
      {"date", "999999999-12-31", "P1D", 1, "!TemporalRange: calendar year is outside the supported range"},
      {"localtime", "23:00", "PT2H", 1, "01:00:00"},
      {"localtime", "01:00", "PT2H", -1, "23:00:00"},
      {"localtime", "12:00", "P1D", 1, "12:00:00"},
      {"time", "23:30+01:00", "PT1H", 1, "00:30:00+01:00"},
      {"localdatetime", "2024-01-31T10:00", "P1MT24H", 1, "2024-03-01T10:00:00"},
      {"localdatetime", "2024-02-28T12:00", "P1M1D", 1, "2024-03-29T12:00:00"},
      {"localdatetime", "262142-12-31T00:00", "P1D", 1, "!TemporalRange: calendar date is outside the supported range"},
      {"localdatetime", "262142-12-31T23:00", "PT1H", 1, "!TemporalRange: datetime is outside the supported range"},
      {"localdatetime", "2024-01-01T00:00", "P1000000000000D", 1, "!TemporalRange: calendar day overflow"},
      {"datetime", "2024-03-30T12:00+01:00[Europe/Berlin]", "P1D", 1, "2024-03-31T12:00:00+02:00[Europe/Berlin]"},
      {"datetime", "2024-03-30T12:00+01:00[Europe/Berlin]", "PT24H", 1, "2024-03-31T13:00:00+02:00[Europe/Berlin]"},
      {"datetime", "2024-03-30T02:30+01:00[Europe/Berlin]", "P1D", 1,
       "!QueryType: InvalidArgumentValue: local datetime does not exist in the timezone"},
      {"datetime", "2024-10-26T02:30+02:00[Europe/Berlin]", "P1D", 1,
       "!QueryType: InvalidArgumentValue: local datetime is ambiguous in the timezone"},
      // From an instant in the overlap hour: no months or days keep it.
      {"datetime", "2024-10-27T02:30+01:00[Europe/Berlin]", "PT0S", 1, "2024-10-27T02:30:00+01:00[Europe/Berlin]"},
      {"datetime", "2024-10-27T02:30+02:00[Europe/Berlin]", "PT30M", -1, "2024-10-27T02:00:00+02:00[Europe/Berlin]"},
      {"datetime", "2024-10-27T02:30+01:00[Europe/Berlin]", "P1D", 1, "2024-10-28T02:30:00+01:00[Europe/Berlin]"},
      {"datetime", "2024-07-01T12:00+05:30", "P1M", -1, "2024-06-01T12:00:00+05:30"},
  };
  return cases;
}

}  // namespace qv::execution::temporal_cases

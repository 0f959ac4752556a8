#include <gtest/gtest.h>

#include <cmath>

#include "execution/temporal/duration.h"
#include "execution/temporal_test_util.h"

namespace qv::execution {
namespace {

using namespace testing;

std::string fields(const DurationValue& d) {
  return fmt::format("{}mo {}d {}s {}ns", d.months, d.days, d.seconds, d.nanos);
}
std::string fields(const types::Result<DurationValue>& r) { return r ? fields(*r) : error_text(r.error()); }
std::string fields(const types::Result<TemporalScalar>& r) {
  if (!r) return error_text(r.error());
  if (auto* d = std::get_if<DurationValue>(&*r)) return fields(*d);
  return text(*r);
}
DurationValue dur(const char* iso) { return *parse_duration(iso); }

TEST(Duration, ParsesIsoText) {
  const std::pair<const char*, const char*> cases[] = {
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
      {"P0.1Y", "1mo 6d 7549s 200000000ns"},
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
  for (const auto& [textv, expected] : cases) EXPECT_EQ(fields(parse_duration(textv)), expected) << textv;
}

TEST(Duration, Constructor) {
  struct Case {
    TemporalArg arg;
    const char* expected;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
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
  for (const auto& c : cases) EXPECT_EQ(fields(duration_constructor(c.arg)), c.expected) << (&c - cases);
  std::vector<TemporalArg> two{S("P1D"), I(2)}, none;
  EXPECT_EQ(fields(evaluate_explicit_duration_constructor(two)),
            "!QueryType: duration requires 1 arguments but received 2");
  EXPECT_EQ(fields(evaluate_explicit_duration_constructor(none)),
            "!QueryType: duration requires 1 arguments but received 0");
}

TEST(Duration, TextForm) {
  EXPECT_EQ(format_duration({14, 3, 3723, 500'000'000}), "P1Y2M3DT1H2M3.5S");
  EXPECT_EQ(format_duration({0, 0, -91, 500'000'000}), "PT-1M-30.5S");
  EXPECT_EQ(format_duration({0, 0, -1, 750'000'000}), "PT-0.25S");
  EXPECT_EQ(format_duration({}), "PT0S");
  EXPECT_EQ(format_duration({1, -1, 0, 0}), "P1M-1D");
  EXPECT_EQ(format_duration({0, 0, 129600, 0}), "PT36H");
  EXPECT_EQ(format_duration({INT64_MIN, INT64_MIN, INT64_MIN, 0}),
            "P-768614336404564650Y-8M-9223372036854775808DT-2562047788015215H-30M-8S");
  // Text and reader agree.
  for (const char* iso : {"P1Y2M3DT1H2M3.5S", "PT-1M-30.5S", "PT-0.25S", "P1M-1D", "PT0.000000001S"})
    EXPECT_EQ(format_duration(dur(iso)), iso);
}

TEST(Duration, Arithmetic) {
  auto d = [](const char* iso) { return TemporalScalar(dur(iso)); };
  EXPECT_EQ(fields(subtract_durations(dur("PT0.5S"), dur("PT1S"))), "0mo 0d -1s 500000000ns");
  EXPECT_EQ(fields(add_durations(dur("P1M"), dur("P-1M"))), "0mo 0d 0s 0ns");
  EXPECT_EQ(fields(subtract_durations(dur("P1M"), dur("P1D"))), "1mo -1d 0s 0ns");
  EXPECT_EQ(fields(std::get<DurationValue>(**evaluate_duration_multiplication(d("P1M"), TemporalScalar(IntValue{2})))),
            "2mo 0d 0s 0ns");
  EXPECT_EQ(fields(std::get<DurationValue>(**evaluate_duration_multiplication(TemporalScalar(IntValue{2}), d("P1M")))),
            "2mo 0d 0s 0ns");
  EXPECT_EQ(fields(scale_duration(dur("P1M"), FloatValue{0.5})), "0mo 15d 18873s 0ns");
  EXPECT_EQ(fields(scale_duration(dur("PT1S"), FloatValue{-1.5})), "0mo 0d -2s 500000000ns");
  EXPECT_EQ(fields(scale_duration(dur("P1D"), IntValue{3})), "0mo 3d 0s 0ns");
  EXPECT_EQ(fields(scale_duration(dur("PT0.5S"), IntValue{-3})), "0mo 0d -2s 500000000ns");
  EXPECT_EQ(fields(divide_duration(dur("P1Y"), IntValue{3})), "4mo 0d 0s 0ns");
  EXPECT_EQ(fields(divide_duration(dur("P1D"), IntValue{2})), "0mo 0d 43200s 0ns");
  EXPECT_EQ(fields(divide_duration(dur("PT1S"), IntValue{3})), "0mo 0d 0s 333333333ns");
  EXPECT_EQ(fields(divide_duration(dur("P1M"), IntValue{3})), "0mo 10d 12582s 0ns");
  EXPECT_EQ(fields(divide_duration(dur("P1M"), IntValue{0})), "!QueryType: cannot divide a duration by zero");
  EXPECT_EQ(fields(divide_duration(dur("P1M"), FloatValue{0.0})), "!QueryType: cannot divide a duration by zero");
  EXPECT_EQ(fields(divide_duration(dur("P1M"), FloatValue{1e-300})),
            "!TemporalRange: duration months component is outside the supported range");
  // Overflow is an error naming the component, never a wrap.
  DurationValue max{INT64_MAX, INT64_MAX, INT64_MAX, 999'999'999};
  EXPECT_EQ(fields(add_durations(max, dur("P1M"))), "!TemporalRange: duration months overflow");
  EXPECT_EQ(fields(add_durations(max, dur("P1D"))), "!TemporalRange: duration days overflow");
  EXPECT_EQ(fields(add_durations(max, dur("PT0.000000001S"))), "!TemporalRange: duration seconds overflow");
  EXPECT_EQ(fields(scale_duration(max, IntValue{-2})), "!TemporalRange: duration months overflow");
  EXPECT_EQ(fields(scale_duration({0, 0, INT64_MIN, 0}, IntValue{-1})), "!TemporalRange: duration seconds overflow");
  // Operand combinations that are not about durations are left to the evaluator.
  EXPECT_FALSE(*evaluate_duration_division(TemporalScalar(IntValue{2}), d("P1D")));
  EXPECT_FALSE(*evaluate_duration_subtraction(d("P1D"), value("date", "2020-01-01")));
  EXPECT_FALSE(*evaluate_duration_subtraction(TemporalScalar(StringValue{"x"}), d("P1D")));
  EXPECT_FALSE(*evaluate_duration_subtraction(TemporalScalar(NullValue{}), d("P1D")));
  EXPECT_FALSE(*evaluate_duration_addition(value("date", "2020-01-01"), value("date", "2020-01-01")));
}

TEST(Duration, MovesTemporalValues) {
  struct Case {
    const char* fn;
    const char* value;
    const char* duration;
    int sign;
    const char* expected;
  };
  const Case cases[] = {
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
      {"datetime", "2024-07-01T12:00+05:30", "P1M", -1, "2024-06-01T12:00:00+05:30"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(text(apply_duration_to_temporal(value(c.fn, c.value), dur(c.duration), c.sign)), c.expected)
        << c.fn << " " << c.value << (c.sign > 0 ? " + " : " - ") << c.duration;
  EXPECT_EQ(text(apply_duration_to_temporal(TemporalScalar(NullValue{}), dur("P1D"), 1)),
            "!QueryType: duration arithmetic requires a temporal value");
  EXPECT_EQ(text(apply_duration_to_temporal(value("date", "2024-01-01"), {INT64_MIN, 0, 0, 0}, -1)),
            "!TemporalRange: date duration overflow");
  EXPECT_EQ(text(apply_duration_to_temporal(value("date", "2024-01-01"), {0, INT64_MAX, INT64_MAX, 0}, 1)),
            "!TemporalRange: date duration overflow");
  EXPECT_EQ(text(apply_duration_to_temporal(value("datetime", "2024-01-01T00:00Z"), {0, 0, INT64_MAX, 0}, 1)),
            "!TemporalRange: datetime duration overflow");
}

}  // namespace
}  // namespace qv::execution

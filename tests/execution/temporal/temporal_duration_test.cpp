#include <gtest/gtest.h>

#include <cmath>

#include "execution/temporal/duration.h"
#include "execution/temporal_test_util.h"
#include "execution/temporal/temporal_cases.h"

namespace qv::execution::temporal_duration_test {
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
  for (const auto& [textv, expected] : temporal_cases::duration_text_cases())
    EXPECT_EQ(fields(parse_duration(textv)), expected) << textv;
}

TEST(Duration, Constructor) {
  const auto& cases = temporal_cases::duration_constructor_cases();
  for (const auto& c : cases)
    EXPECT_EQ(fields(duration_constructor(temporal_cases::host_arg(c.arg))), c.expected) << (&c - cases.data());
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
  for (const auto& c : temporal_cases::duration_move_cases())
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
}  // namespace qv::execution::temporal_duration_test

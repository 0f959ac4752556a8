#include <gtest/gtest.h>

#include "execution/temporal_test_util.h"
#include "execution/temporal/temporal_cases.h"
#include "support/result_check.h"

namespace qv::execution::temporal_constructor_test {
namespace {

using namespace testing;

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
  for (const auto& c : temporal_cases::projection_cases()) {
    const TemporalArg arg = temporal_cases::host_arg(c.arg);
    EXPECT_EQ(ctor(c.fn, {arg}), c.expected) << c.fn << " of " << (arg.scalar() ? text(*arg.scalar()) : "a non-scalar");
  }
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
  const auto& cases = temporal_cases::map_constructor_cases();
  for (const auto& c : cases)
    EXPECT_EQ(ctor(c.fn, {temporal_cases::host_arg(c.arg)}), c.expected) << c.fn << " map #" << (&c - cases.data());
}

}  // namespace
}  // namespace qv::execution::temporal_constructor_test

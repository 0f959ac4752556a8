#include <gtest/gtest.h>

#include "execution/temporal/between.h"
#include "execution/temporal_test_util.h"
#include "execution/temporal/temporal_cases.h"

namespace qv::execution::temporal_between_test {
namespace {

using namespace testing;

std::string between(const char* fn, TemporalArg a, TemporalArg b) {
  std::vector<TemporalArg> args{std::move(a), std::move(b)};
  return text(temporal_duration_function(fn, args));
}
TemporalArg V(const char* fn, const char* t) { return value(fn, t); }

TEST(DurationBetween, Table) {
  const auto& cases = temporal_cases::between_cases();
  for (const auto& c : cases)
    EXPECT_EQ(between(c.fn, temporal_cases::host_arg(c.a), temporal_cases::host_arg(c.b)), c.expected)
        << c.fn << " #" << (&c - cases.data());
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
}  // namespace qv::execution::temporal_between_test

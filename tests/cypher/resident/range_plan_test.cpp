// The range compiler on planned statements, and the values and errors of
// the CPU reference.
#include <gtest/gtest.h>

#include "cypher/resident/planned_statement.h"
#include "cypher/resident/range_plan.h"
#include "execution/cpu/cpu_range_backend.h"

namespace qv::cypher::resident::range_plan_test {
namespace {

using execution::ResultValue;
using types::ErrorCode;

class RangePlanTest : public ::testing::Test {
 protected:
  RangePlanTest() {
    parameters.emplace("min", ResultValue(types::ScalarValue::integer(INT64_MIN)));
    parameters.emplace("max", ResultValue(types::ScalarValue::integer(INT64_MAX)));
    parameters.emplace("s", ResultValue(types::ScalarValue::string("x")));
    parameters.emplace("none", ResultValue());
  }
  std::optional<CompiledResidentRangePlan> compiled(std::string_view text, std::uint64_t budget = 1000) {
    auto p = test::planned(text);
    if (!p) return std::nullopt;
    return compile_range(*p, parameters, budget);
  }
  Parameters parameters;
};

TEST_F(RangePlanTest, ValuesAndTheHostsErrors) {
  struct Case {
    const char* text;
    std::uint64_t budget;
    std::vector<std::int64_t> values;
    ErrorCode code;  // Internal: no error
    const char* message;
  };
  const ErrorCode ok = ErrorCode::Internal;
  const std::vector<Case> cases = {
      {"RETURN range(1, 10, 3) AS r", 1000, {1, 4, 7, 10}, ok, ""},
      {"RETURN range(10, 1, -3) AS r", 1000, {10, 7, 4, 1}, ok, ""},
      {"RETURN range(1, 1) AS r", 1000, {1}, ok, ""},
      {"RETURN range(5, 1) AS r", 1000, {}, ok, ""},
      {"RETURN range(5, 1) AS r", 0, {}, ok, ""},
      {"RETURN range(-2, +1) AS r", 1000, {-2, -1, 0, 1}, ok, ""},
      {"RETURN range($min, $max, $max) AS r", 1000, {INT64_MIN, -1, INT64_MAX - 1}, ok, ""},
      {"RETURN range(1, 10) AS r", 10, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10}, ok, ""},
      {"RETURN range(1, 11) AS r", 10, {}, ErrorCode::ResultBudgetExceeded, "range exceeds the query row budget"},
      {"RETURN range(0, 10, 0) AS r", 1000, {}, ErrorCode::QueryType, "NumberOutOfRange: range step must not be zero"},
      {"RETURN range(0, 1.5) AS r",
       1000,
       {},
       ErrorCode::QueryType,
       "InvalidArgumentType: range requires INTEGER arguments"},
      {"RETURN range(0, $s, 0) AS r",
       1000,
       {},
       ErrorCode::QueryType,
       "InvalidArgumentType: range requires INTEGER arguments"},
  };
  for (const auto& c : cases) {
    auto out = compiled(c.text, c.budget);
    ASSERT_TRUE(out) << c.text;
    EXPECT_EQ(out->column, "r");
    auto values = execution::execute_cpu_range_program(out->request, types::CancellationToken());
    if (c.code != ok) {
      ASSERT_FALSE(values) << c.text;
      EXPECT_EQ(values.error().code(), c.code) << c.text;
      EXPECT_EQ(values.error().message(), c.message) << c.text;
      continue;
    }
    ASSERT_TRUE(values) << c.text << ": " << values.error().message();
    EXPECT_EQ(*values, c.values) << c.text;
  }
  types::CancellationToken cancelled;
  cancelled.cancel();
  auto out = compiled("RETURN range(1, 3) AS r");
  ASSERT_TRUE(out);
  EXPECT_EQ(execution::execute_cpu_range_program(out->request, cancelled).error().code(), ErrorCode::Cancelled);
}

TEST_F(RangePlanTest, DeclinesOtherShapes) {
  for (const char* text :
       {"RETURN range(0, $missing) AS r", "MATCH (n) RETURN range(0, n.x) AS r",
        "RETURN range(1, 3) AS a, range(1, 3) AS b", "WITH 1 AS x RETURN range(1, 3)",
        "RETURN DISTINCT range(1, 3) AS r", "UNWIND range(1, 3) AS x RETURN x", "RETURN range(1, 3) + [4] AS r",
        // A null operand makes the host's range() null, not a type error.
        "RETURN range(null, 3) AS r", "RETURN range(1, 3, null) AS r", "RETURN range($none, 3) AS r",
        "RETURN range(1, -null) AS r", "RETURN range(null, 'x') AS r"}) {
    EXPECT_FALSE(compiled(text)) << text;
  }
}

}  // namespace
}  // namespace qv::cypher::resident::range_plan_test

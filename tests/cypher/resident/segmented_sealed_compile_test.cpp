// The range-SUM compiler on planned statements: the shapes it takes, the
// program it builds, and the statements it leaves to the host.
#include <gtest/gtest.h>

#include "cypher/bind/binder.h"
#include "cypher/plan/planner.h"
#include "cypher/resident/segmented_sealed_compile.h"
#include "cypher/syntax/parser.h"
#include "graph/store/graph_store.h"

namespace qv::cypher::resident {
namespace {

using execution::ResultValue;
namespace sop = execution::segmented_operation;

class SegmentedSealedCompileTest : public ::testing::Test {
 protected:
  SegmentedSealedCompileTest() {
    parameters.emplace("n", ResultValue(types::ScalarValue::integer(4)));
    parameters.emplace("negative", ResultValue(types::ScalarValue::integer(-1)));
    parameters.emplace("big", ResultValue(types::ScalarValue::integer(std::int64_t{1} << 32)));
  }
  std::optional<CompiledSealedSegmentedPlan> compiled(std::string_view text, std::uint64_t budget = 1000) {
    auto q = parser::parse(text);
    EXPECT_TRUE(q) << text;
    auto bound = bind_internal(std::move(*q), nullptr, nullptr, QueryCapabilities::all(), false);
    EXPECT_TRUE(bound) << text;
    auto p = plan(std::move(*bound));
    EXPECT_TRUE(p) << text;
    ResidentInputs in;
    in.graph = &store;
    in.names = &store.catalog();
    in.parameters = &parameters;
    in.row_budget = budget;
    auto out = compile_segmented_range_aggregation(*p, in);
    EXPECT_TRUE(out) << out.error().message();
    return out ? std::move(*out) : std::nullopt;
  }
  graph::GraphStore store;
  Parameters parameters;
};

TEST_F(SegmentedSealedCompileTest, RangeSumShapes) {
  struct Case {
    const char* text;
    std::uint64_t budget;
    std::vector<std::uint32_t> limits;  // empty: declined
    std::array<bool, 3> integers{true, true, true};
  };
  const Case cases[] = {
      {"UNWIND range(1, 10) AS x WITH x LIMIT 3 RETURN sum(x) AS s", 1000, {3}},
      {"UNWIND RANGE(1, 10, 2) AS x WITH x LIMIT 0 RETURN sum(x)", 1000, {0}},
      {"UNWIND range(1, 10) AS x WITH x AS y LIMIT $n WITH y AS z LIMIT 2 RETURN sum(z)", 1000, {4, 2}},
      {"UNWIND range(1, 10.5) AS x WITH x LIMIT 3 RETURN sum(x)", 1000, {3}, {true, false, true}},
      {"UNWIND range(1, 10) AS x RETURN sum(x)", 1000, {}},
      {"UNWIND range(1, 10) AS x WITH x LIMIT 3 RETURN sum(DISTINCT x)", 1000, {}},
      {"UNWIND range(1, 10) AS x WITH x LIMIT 3 RETURN count(x)", 1000, {}},
      {"UNWIND range(1, 10) AS x WITH x LIMIT 3 RETURN sum(x), count(x)", 1000, {}},
      {"UNWIND range(1, 10) AS x WITH x LIMIT 3 RETURN DISTINCT sum(x)", 1000, {}},
      {"UNWIND range(1, 10) AS x WITH x AS y, x AS z LIMIT 3 RETURN sum(z)", 1000, {}},
      {"UNWIND range(1, 10) AS x WITH x LIMIT 3 RETURN sum(x) AS s LIMIT 1", 1000, {}},
      {"UNWIND range(1) AS x WITH x LIMIT 3 RETURN sum(x)", 1000, {}},
      {"UNWIND range(1, $missing) AS x WITH x LIMIT 3 RETURN sum(x)", 1000, {}},
      {"UNWIND range(1, 10) AS x WITH x LIMIT $negative RETURN sum(x)", 1000, {}},
      {"UNWIND range(1, 10) AS x WITH x LIMIT $big RETURN sum(x)", 1000, {}},
      {"UNWIND range(1, 10) AS x WITH x LIMIT 3 RETURN sum(x)", 0, {}},
      // The host checks the range cut by its first LIMIT against the budget.
      {"UNWIND range(1, 100) AS x WITH x LIMIT 50 WITH x LIMIT 2 RETURN sum(x)", 10, {}},
      {"UNWIND range(1, 100) AS x WITH x LIMIT 10 WITH x LIMIT 2 RETURN sum(x)", 10, {10, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto out = compiled(c.text, c.budget);
    ASSERT_EQ(out.has_value(), !c.limits.empty());
    if (!out) continue;
    const auto& p = *out->request.program;
    const auto sealed = execution::ResidentSegmentedAggregationProgram::range_limit_sum(p);
    ASSERT_TRUE(sealed) << sealed.error().message();
    EXPECT_EQ(sealed->range->integer_operands, c.integers);
    std::vector<std::uint32_t> limits;
    for (const auto& stage : sealed->limits) limits.push_back(std::get<sop::Limit>(stage.operation).rows);
    EXPECT_EQ(limits, c.limits);
    EXPECT_EQ(p.maximum_intermediate_rows, c.budget);
    ASSERT_EQ(out->columns.size(), 1u);
    EXPECT_EQ(p.outputs[0].name, out->columns[0]);
  }
}

}  // namespace
}  // namespace qv::cypher::resident

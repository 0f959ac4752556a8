// The sealed segmented compilers on planned statements: the shapes they
// take, the programs they build, and the statements they leave to the host.
#include <gtest/gtest.h>

#include "cypher/resident/planned_statement.h"
#include "cypher/resident/quantifier_compile.h"
#include "cypher/resident/segmented_sealed_compile.h"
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
    auto p = test::planned(text);
    if (!p) return std::nullopt;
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

// The source and the stages of a program, one word each; "-" declined.
std::string shape_of(const std::optional<CompiledSegmentedUnitPlan>& out) {
  if (!out) return "-";
  static constexpr const char* kNames[] = {"Project",   "PropertyKeys", "PropertyValue", "Unwind", "Filter",
                                           "Aggregate", "Order",        "Skip",          "Limit"};
  std::string text =
      std::holds_alternative<execution::segmented_source::Range>(out->program.source) ? "Range:" : "Unit:";
  for (const auto& stage : out->program.stages) text += fmt::format(" {}", kNames[stage.operation.index()]);
  return text;
}

TEST_F(SegmentedSealedCompileTest, UnitAggregationShapes) {
  struct Case {
    const char* text;
    const char* shape;
  };
  const Case cases[] = {
      {"UNWIND [1, 2, 3] AS x RETURN x % 2 AS k, sum(x) AS s ORDER BY k", "Unit: Unwind Aggregate Order"},
      {"UNWIND range(1, 10) AS x WITH x WHERE x > 3 RETURN count(*) AS n", "Range: Project Filter Project Aggregate"},
      {"WITH [1, 2] AS xs UNWIND xs AS x WITH count(*) AS n RETURN n + 1 AS m",
       "Unit: Project Unwind Aggregate Project"},
      {"UNWIND [1, 2] AS x RETURN collect(DISTINCT x) AS xs SKIP 1 LIMIT $n", "Unit: Unwind Aggregate Skip Limit"},
      // No aggregate, or one the programs do not compute: the host's.
      {"UNWIND [1, 2] AS x RETURN x SKIP 1", "-"},
      {"UNWIND [1, 2] AS x RETURN DISTINCT x", "-"},
      {"UNWIND [1, 2] AS x RETURN count(*) + 1 AS n", "-"},
      {"UNWIND [1, 2] AS x RETURN percentileCont(x, 0.5) AS p", "-"},
      {"UNWIND [1, 2] AS x RETURN count(*) AS n LIMIT $big", "-"},
      {"MATCH (n) RETURN count(*) AS n", "-"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto p = test::planned(c.text);
    ASSERT_TRUE(p);
    const auto out = compile_segmented_unit_aggregation(*p, parameters, 1000);
    EXPECT_EQ(shape_of(out), c.shape);
    if (!out) continue;
    const auto valid = execution::ResidentSegmentedAggregationProgram::validate(out->program);
    EXPECT_TRUE(valid) << valid.error().message();
    ASSERT_EQ(out->columns.size(), out->program.outputs.size());
    for (std::size_t i = 0; i < out->columns.size(); ++i) EXPECT_EQ(out->program.outputs[i].name, out->columns[i]);
  }
  // A descending key puts nulls first, as the host's reversed order does.
  const auto p = test::planned("UNWIND [1, null] AS x RETURN x, count(*) AS n ORDER BY x DESC");
  ASSERT_TRUE(p);
  const auto out = compile_segmented_unit_aggregation(*p, parameters, 1000);
  ASSERT_TRUE(out);
  const auto& order = std::get<sop::Order>(out->program.stages.back().operation);
  EXPECT_TRUE(order.keys[0].descending);
  EXPECT_TRUE(order.keys[0].nulls_first);
}

}  // namespace
}  // namespace qv::cypher::resident

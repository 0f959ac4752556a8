// The sealed segmented compilers on planned statements: the shapes they
// take, the programs they build, and the statements they leave to the host.
#include <gtest/gtest.h>

#include <algorithm>

#include "cypher/resident/planned_statement.h"
#include "cypher/resident/quantifier_compile.h"
#include "cypher/resident/segmented_sealed_compile.h"
#include "cypher/resident_write_run.h"
#include "execution/backend/resident_image.h"
#include "execution/backend/resident_reference.h"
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

// The key-value program compiled over relationships (of one type) with these
// properties, the property names declared first; none when declined.
std::optional<CompiledSealedSegmentedPlan> key_value_program(const std::vector<std::string>& names,
                                                             const std::vector<std::vector<graph::PropertyPair>>& edges,
                                                             std::uint64_t budget) {
  test_support::WriteGraph g;
  g.declare({"P"}, names, {"R"});
  g.node(1, {}, {});
  g.node(2, {}, {});
  std::uint64_t id = 10;
  for (const auto& properties : edges) g.edge(id++, 1, 2, properties);
  auto snapshot = g.store.snapshot();
  EXPECT_TRUE(snapshot);
  if (!snapshot) return std::nullopt;
  const auto image = execution::ResidentReference::from_image(
      execution::ResidentProjectImage::graph_only(types::Rc<graph::GraphSnapshot>::make(std::move(*snapshot))));
  const auto plan = test::planned("MATCH ()-[r:R]->() RETURN [k IN keys(r) | k + '->' + r[k]] AS pairs");
  EXPECT_TRUE(plan);
  if (!plan) return std::nullopt;
  types::ExecutionContext execution;
  Parameters parameters;
  ResidentInputs in;
  in.execution = &execution;
  in.graph = &g.store;
  in.names = &g.store.catalog();
  in.parameters = &parameters;
  in.row_budget = budget;
  in.expected_bookmark = image.bookmark;
  auto out = compile_segmented_relationship_key_value_list(*plan, in, image);
  EXPECT_TRUE(out) << out.error().message();
  return out ? std::move(*out) : std::nullopt;
}

// The key-value texts of every relationship of one type: one descriptor per
// relationship key in name order, sized by its widest text; a key with any
// other value on any relationship leaves the statement to the host.
TEST(SegmentedKeyValueCompile, DescriptorsSizeTheProgram) {
  using types::PropertyId;
  using types::ScalarValue;
  struct Case {
    std::vector<std::vector<graph::PropertyPair>> edges;
    std::uint64_t budget;
    std::optional<std::uint16_t> slots;  // none: declined
    std::uint32_t groups = 0, cells = 0, arena = 0;
  };
  const auto text = [](const char* t) { return ScalarValue::string(t); };
  const Case cases[] = {
      // No properties: an empty list per relationship.
      {{{}, {}}, 1000, 5, 2, 4, 0},
      // since (up to 10 bytes) and name (up to 5): (4 + 2 + 5) + (5 + 2 + 10) bytes a row.
      {{{{PropertyId(2), text("2020-01-01")}, {PropertyId(1), text("abcde")}}, {{PropertyId(1), text("x")}}},
       1000,
       9,
       2,
       8,
       56},
      // The budget bounds the rows; never below one.
      {{{{PropertyId(1), text("ab")}}, {{PropertyId(1), text("a")}}, {}}, 2, 7, 2, 6, 16},
      {{{{PropertyId(3), ScalarValue::integer(1)}}}, 1000, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.edges.size());
    const auto out = key_value_program({"name", "since", "w"}, c.edges, c.budget);
    ASSERT_EQ(out.has_value(), c.slots.has_value());
    if (!out) continue;
    const auto& q = out->request;
    EXPECT_EQ(q.program->slot_count, *c.slots);
    ASSERT_EQ(q.program->stages.size(), 2u);
    EXPECT_EQ(q.maximum_output_groups, c.groups);
    EXPECT_EQ(q.maximum_output_cells, c.cells);
    EXPECT_EQ(q.maximum_output_arena_bytes, c.arena);
    EXPECT_EQ(out->columns, std::vector<std::string>{"pairs"});
  }
}

// At most 31 keys, whichever relationships hold them.
TEST(SegmentedKeyValueCompile, ThirtyTwoKeysAreTheHosts) {
  for (const std::size_t keys : {31u, 32u}) {
    SCOPED_TRACE(keys);
    std::vector<std::string> names;
    std::vector<std::vector<graph::PropertyPair>> edges(2);
    for (std::size_t i = 0; i < keys; ++i) {
      names.push_back("k" + std::to_string(i));
      edges[i % 2].emplace_back(types::PropertyId(static_cast<std::uint32_t>(i + 1)), types::ScalarValue::string("v"));
    }
    for (auto& properties : edges)
      std::sort(properties.begin(), properties.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    EXPECT_EQ(key_value_program(names, edges, 1000).has_value(), keys == 31);
  }
}

}  // namespace
}  // namespace qv::cypher::resident

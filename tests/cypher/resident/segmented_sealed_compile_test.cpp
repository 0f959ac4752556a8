// The sealed segmented compilers on planned statements: the shapes they
// take, the programs they build, and the statements they leave to the host.
#include <gtest/gtest.h>

#include <algorithm>

#include "cypher/resident/planned_statement.h"
#include "cypher/resident/quantifier_compile.h"
#include "cypher/resident/segmented_compile.h"
#include "cypher/resident/segmented_sealed_compile.h"
#include "cypher/resident_write_run.h"
#include "execution/backend/resident_image.h"
#include "execution/backend/resident_reference.h"
#include "graph/store/graph_store.h"

namespace qv::cypher::resident::segmented_sealed_compile_test {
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

// The program's record over the keys name and since: the relationship and
// both values as grouping keys with a row count, then the list of the texts
// of the keys the relationship holds, in key order.
TEST(SegmentedKeyValueCompile, ProgramRecordOfTwoKeys) {
  using types::PropertyId;
  using types::ScalarValue;
  using X = execution::ResidentQuantifierExpression;
  using V = execution::ResidentQuantifierValue;
  using Kind = execution::ResidentObligationKind;
  using Scope = execution::ResidentObligationScope;
  namespace src = execution::segmented_source;
  // "since" is declared first: the descriptors follow the names' byte order.
  const auto out =
      key_value_program({"since", "name"},
                        {{{PropertyId(1), ScalarValue::string("2020")}, {PropertyId(2), ScalarValue::string("ab")}},
                         {{PropertyId(2), ScalarValue::string("x")}}},
                        1000);
  ASSERT_TRUE(out);
  const auto& q = out->request;
  const auto& p = *q.program;
  EXPECT_EQ(p.slot_count, 9);
  EXPECT_EQ(p.maximum_list_items, 2u);
  EXPECT_EQ(p.random_seed, 0u);
  const auto* source = std::get_if<src::GraphRelation>(&p.source);
  ASSERT_TRUE(source);
  ASSERT_EQ(source->bindings.size(), 3u);
  for (std::uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(source->bindings[i].relation_output, i);
    EXPECT_EQ(source->bindings[i].output, i);
  }
  EXPECT_EQ(source->obligation.id, 0x5345474300000001u);
  EXPECT_EQ(source->obligation.scope, Scope::of(Scope::Kind::Expression, 65533));
  EXPECT_EQ(source->obligation.kind, Kind::Expression);

  ASSERT_EQ(p.stages.size(), 2u);
  const auto* groups = std::get_if<sop::Aggregate>(&p.stages[0].operation);
  ASSERT_TRUE(groups);
  EXPECT_EQ(p.stages[0].obligation, (execution::ResidentExecutionObligation{0x5345474300000002u, Kind::Aggregate,
                                                                            Scope::of(Scope::Kind::PatternFinal)}));
  ASSERT_EQ(groups->groups.size(), 3u);
  for (std::uint16_t i = 0; i < 3; ++i) {
    EXPECT_EQ(groups->groups[i].output, 3 + i);
    EXPECT_EQ(groups->groups[i].expression, X::of_slot(i));
  }
  ASSERT_EQ(groups->reductions.size(), 1u);
  EXPECT_EQ(groups->reductions[0].output, 6);
  EXPECT_EQ(groups->reductions[0].kind, execution::ResidentSegmentedAggregateKind::CountAll);
  EXPECT_FALSE(groups->reductions[0].input || groups->reductions[0].distinct || groups->reductions[0].percentile);
  EXPECT_EQ(groups->reductions[0].obligation,
            (execution::ResidentExecutionObligation{0x5345474300000003u, Kind::Aggregate,
                                                    Scope::of(Scope::Kind::Expression, 0)}));

  const auto* pairs = std::get_if<sop::Project>(&p.stages[1].operation);
  ASSERT_TRUE(pairs);
  EXPECT_FALSE(pairs->keep_scope);
  EXPECT_EQ(p.stages[1].obligation, (execution::ResidentExecutionObligation{0x5345474300000200u, Kind::Expression,
                                                                            Scope::of(Scope::Kind::Expression, 1)}));
  ASSERT_EQ(pairs->bindings.size(), 1u);
  EXPECT_EQ(pairs->bindings[0].output, 8);
  X has, value;
  has.kind = value.kind = X::Kind::Case;
  has.operand = std::make_unique<X>(X::of_slot(7));
  value.operand = std::make_unique<X>(X::of_slot(7));
  for (const auto& [name, slot] : {std::pair{"name", 4}, std::pair{"since", 5}}) {
    X present;
    present.kind = X::Kind::IsNull;
    present.negated = true;
    present.children.push_back(X::of_slot(static_cast<execution::ResidentQuantifierSlot>(slot)));
    has.children.push_back(X::of_literal(V::of_string(name)));
    has.children.push_back(std::move(present));
    value.children.push_back(X::of_literal(V::of_string(name)));
    value.children.push_back(X::of_slot(static_cast<execution::ResidentQuantifierSlot>(slot)));
  }
  has.default_ = std::make_unique<X>(X::of_literal(V::of_boolean(false)));
  value.default_ = std::make_unique<X>(X::of_literal(V::null()));
  X listed;
  listed.kind = X::Kind::ListComprehension;
  listed.slot = 7;
  listed.children.push_back(X::of_literal(V::of_list({V::of_string("name"), V::of_string("since")})));
  listed.predicate = std::make_unique<X>(std::move(has));
  listed.projection = std::make_unique<X>(X::of_binary(
      X::of_binary(X::of_slot(7), execution::ResidentQuantifierBinary::Add, X::of_literal(V::of_string("->"))),
      execution::ResidentQuantifierBinary::Add, std::move(value)));
  EXPECT_EQ(pairs->bindings[0].expression, listed);
  ASSERT_EQ(p.outputs.size(), 1u);
  EXPECT_EQ(p.outputs[0].name, "pairs");
  EXPECT_EQ(p.outputs[0].source, 8);

  EXPECT_EQ(q.segmentation_obligation.id, 0x5345474300000002u);
  ASSERT_EQ(q.aggregate_obligations.size(), 1u);
  EXPECT_EQ(q.aggregate_obligations[0].id, 0x5345474300000003u);
  EXPECT_EQ(q.grouping_columns, (std::vector<std::uint16_t>{0, 1, 2}));
  ASSERT_EQ(q.aggregates.size(), 1u);
  EXPECT_EQ(q.aggregates[0].kind, execution::ResidentSegmentedAggregateKind::CountAll);
  EXPECT_FALSE(q.aggregates[0].input_column || q.aggregates[0].distinct || q.aggregates[0].percentile);
  EXPECT_EQ(q.input.row_count, 0u);
  EXPECT_TRUE(q.input.cells.empty());
  // Two rows; (4 + 2 + 2) + (5 + 2 + 4) bytes a row; four cells a row.
  EXPECT_EQ(q.maximum_output_groups, 2u);
  EXPECT_EQ(q.maximum_output_cells, 8u);
  EXPECT_EQ(q.maximum_output_arena_bytes, 38u);
}

// The output bounds and the limits past which the form is an error.
TEST(SegmentedKeyValueCompile, SizesAndTheirLimits) {
  using Texts = std::vector<std::pair<std::uint64_t, std::uint32_t>>;
  struct Case {
    std::uint64_t budget, relation_rows;
    Texts texts;
    std::uint32_t rows = 0, cells = 0, arena = 0;
    const char* error = nullptr;
  };
  const Case cases[] = {
      {1000, 0, {}, 1, 2, 0},  // no relationships still sizes one row
      {1000, 7, {}, 7, 14, 0},
      {3, 7, {{4, 5}, {5, 10}}, 3, 12, 84},  // the budget bounds the rows; 28 bytes a row
      {1000, 2, {{1, UINT32_MAX}}, 2, 6, 0, "relationship key/value output byte capacity exceeds u32"},
      {1000, 1, {{1, UINT32_MAX - 3}}, 1, 3, UINT32_MAX},
      {UINT64_MAX, UINT64_MAX, {{1, 1}}, 0, 0, 0, "relationship key/value output arena capacity overflow"},
      {UINT64_MAX, std::uint64_t{1} << 31, {}, 0, 0, 0, "relationship key/value output cell capacity exceeds u32"},
      {1000, 1, {{UINT64_MAX - 1, 1}}, 0, 0, 0, "relationship key/value output byte capacity overflow"},
      {1000,
       1,
       {{UINT64_MAX / 2, 0}, {UINT64_MAX / 2, 0}},
       0,
       0,
       0,
       "relationship key/value output byte capacity overflow"},
      {1000, 1, Texts(32766, {1, 0}), 0, 0, 0, "relationship key/value grouped property slot exceeds u16"},
      {1000, 1, Texts(65536, {1, 0}), 0, 0, 0, "relationship key/value source property slot exceeds u16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.budget << " " << c.relation_rows << " " << c.texts.size());
    const auto sizes = relationship_key_value_sizes(c.budget, c.relation_rows, c.texts);
    if (c.error) {
      ASSERT_FALSE(sizes);
      EXPECT_EQ(sizes.error().message(), c.error);
      EXPECT_EQ(sizes.error().code(), types::ErrorCode::ResultBudgetExceeded);
      continue;
    }
    ASSERT_TRUE(sizes) << sizes.error().message();
    EXPECT_EQ(sizes->rows, c.rows);
    EXPECT_EQ(sizes->cells, c.cells);
    EXPECT_EQ(sizes->arena_bytes, c.arena);
  }
}

// The host-built relation's request: one group without keys, else one per
// row; cells for every group's columns and every collected value; bounds
// past the cell format are errors the runner leaves to the host.
TEST(SegmentedHostBuiltRequest, CapacitiesAndTheirLimits) {
  struct Case {
    const char* statement;
    std::uint32_t rows;
    std::uint32_t groups = 0, cells = 0;
    const char* error = nullptr;
  };
  const Case cases[] = {
      {"MATCH (n) RETURN count(n.v) AS c", 0, 1, 1},
      {"MATCH (n) RETURN count(n.v) AS c", 1000, 1, 1},
      {"MATCH (n) RETURN n.k AS k, count(*) AS c, collect(n.v) AS vs", 0, 1, 3},
      {"MATCH (n) RETURN n.k AS k, count(*) AS c, collect(n.v) AS vs", 10, 10, 40},
      {"MATCH (n) RETURN n.k AS k, sum(n.v) AS s", 9000000, 0, 0,
       "resident segmented aggregation output exceeds its bounded arenas"},
      {"MATCH (n) RETURN n.k AS k, sum(n.v) AS s", UINT32_MAX, 0, 0, "resident segmented cell capacity exceeds u32"},
      {"MATCH (n) RETURN collect(n.v) AS vs, collect(n.w) AS ws", UINT32_MAX, 0, 0,
       "resident segmented cell capacity exceeds u32"},
  };
  graph::GraphStore store;
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.statement << " " << c.rows);
    const auto plan = test::planned(c.statement);
    ASSERT_TRUE(plan);
    const auto shape = segmented_aggregation_shape(*plan);
    ASSERT_TRUE(shape);
    execution::ResidentSegmentedRelation input;
    input.row_count = c.rows;
    input.column_count = static_cast<std::uint16_t>(shape->keys + 1);
    // Null cells where the request reads them; the larger relations fail on
    // their cell bounds first.
    if (c.rows <= 1000) input.cells.resize(std::uint64_t{c.rows} * input.column_count);
    const auto q = segmented_aggregation_request(*shape, std::move(input), types::ProjectId{}, store, {},
                                                 execution::ResidentExecutionId::random());
    if (c.error) {
      ASSERT_FALSE(q);
      EXPECT_EQ(q.error().message(), c.error);
      EXPECT_EQ(q.error().code(), types::ErrorCode::ResultBudgetExceeded);
      continue;
    }
    ASSERT_TRUE(q) << q.error().message();
    EXPECT_EQ(q->maximum_output_groups, c.groups);
    EXPECT_EQ(q->maximum_output_cells, c.cells);
    EXPECT_EQ(q->segmentation_obligation.id, 0x5345474100000001u);
    ASSERT_EQ(q->aggregate_obligations.size(), q->aggregates.size());
    for (std::size_t j = 0; j < q->aggregate_obligations.size(); ++j) {
      EXPECT_EQ(q->aggregate_obligations[j].id, 0x5345474100000002u + j);
    }
  }
}

// The output arena's bytes: the strings, byte strings and maps of the
// grouping columns and of MIN, MAX and collect inputs, list elements
// included, each listed column as often as it is listed; nothing of other
// aggregates' inputs; the walk's bounds and missing cells.
TEST(SegmentedHostBuiltRequest, OutputArenaCapacity) {
  using Tag = execution::ResidentSegmentedValueTag;
  using Kind = execution::ResidentSegmentedAggregateKind;
  using Cell = execution::ResidentSegmentedCell;
  const auto text = [](std::uint64_t bytes) { return Cell{Tag::String, 0, bytes}; };
  // Two rows of (text, bytes or a list of two texts, integer); the list's
  // elements follow the top-level cells.
  execution::ResidentSegmentedRelation r;
  r.row_count = 2;
  r.column_count = 3;
  r.cells = {text(3),
             Cell{Tag::Bytes, 0, 4},
             Cell{Tag::Integer, 7, 0},
             text(5),
             Cell{Tag::List, 6, 2},
             Cell{Tag::Integer, 8, 0},
             text(10),
             text(20)};
  const auto agg = [](Kind kind, std::optional<std::uint16_t> column) {
    execution::ResidentSegmentedAggregate a;
    a.kind = kind;
    a.input_column = column;
    return a;
  };
  struct Case {
    const char* what;
    std::vector<std::uint16_t> keys;
    std::vector<execution::ResidentSegmentedAggregate> aggregates;
    std::uint64_t bytes;
  };
  const Case cases[] = {
      {"count(*) alone", {}, {agg(Kind::CountAll, std::nullopt)}, 0},
      {"a key of texts", {0}, {agg(Kind::CountAll, std::nullopt)}, 8},
      {"sum and count read no text", {}, {agg(Kind::Sum, 0), agg(Kind::CountValue, 1), agg(Kind::Average, 0)}, 0},
      {"collect of bytes and a list", {}, {agg(Kind::Collect, 1)}, 34},
      {"min and max of one column", {}, {agg(Kind::Minimum, 0), agg(Kind::Maximum, 0)}, 16},
      {"a key collected too", {0}, {agg(Kind::Collect, 0)}, 16},
      {"integers", {2}, {agg(Kind::Maximum, 2)}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = segmented_output_arena_capacity(r, c.keys, c.aggregates);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.bytes);
  }
  struct Failure {
    const char* what;
    execution::ResidentSegmentedRelation relation;
    std::uint16_t key;
    types::ErrorCode code;
    const char* message;
  };
  const auto changed = [&](std::size_t at, Cell cell) {
    auto copy = r;
    copy.cells[at] = cell;
    return copy;
  };
  auto short_relation = r;
  short_relation.cells.resize(3);
  const Failure failures[] = {
      {"a key column past the relation", r, 3, types::ErrorCode::CorruptStorage,
       "resident segmented input column disappeared during capacity accounting"},
      {"a row without its cells", short_relation, 0, types::ErrorCode::CorruptStorage,
       "resident segmented input column disappeared during capacity accounting"},
      {"a list past the cells", changed(4, Cell{Tag::List, 7, 2}), 1, types::ErrorCode::CorruptStorage,
       "resident segmented list suffix disappeared during capacity accounting"},
      {"a list range past 64 bits", changed(4, Cell{Tag::List, UINT64_MAX, 2}), 1,
       types::ErrorCode::ResultBudgetExceeded, "resident segmented list cell range overflow"},
      {"texts past 64 bits", changed(3, text(UINT64_MAX)), 0, types::ErrorCode::ResultBudgetExceeded,
       "resident segmented output byte capacity overflow"},
      {"texts past the output arena", changed(3, text(execution::kSegmentedMaxArenaBytes)), 0,
       types::ErrorCode::ResultBudgetExceeded, "resident segmented output exceeds its bounded byte arena"},
  };
  for (const Failure& f : failures) {
    SCOPED_TRACE(f.what);
    const auto got = segmented_output_arena_capacity(f.relation, {f.key}, {agg(Kind::CountAll, std::nullopt)});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().code(), f.code);
    EXPECT_EQ(got.error().message(), f.message);
  }
  // The request carries the capacity.
  const auto plan = test::planned("MATCH (n) RETURN n.k AS k, collect(n.v) AS vs");
  ASSERT_TRUE(plan);
  const auto shape = segmented_aggregation_shape(*plan);
  ASSERT_TRUE(shape);
  execution::ResidentSegmentedRelation two;
  two.row_count = 2;
  two.column_count = 2;
  two.cells = {text(3), text(4), text(5), Cell{Tag::Integer, 1, 0}};
  graph::GraphStore store;
  const auto q = segmented_aggregation_request(*shape, std::move(two), types::ProjectId{}, store, {},
                                               execution::ResidentExecutionId::random());
  ASSERT_TRUE(q) << q.error().message();
  EXPECT_EQ(q->maximum_output_arena_bytes, 12u);
}

}  // namespace
}  // namespace qv::cypher::resident::segmented_sealed_compile_test

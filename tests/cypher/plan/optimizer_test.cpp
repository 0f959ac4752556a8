#include <gtest/gtest.h>

#include <cmath>

#include "cypher/bind/binder.h"
#include "cypher/plan/expression_analysis.h"
#include "cypher/plan/optimizer.h"
#include "cypher/plan/planner.h"
#include "cypher/syntax/parser.h"
#include "execution/backend/sort_scratch.h"
#include "graph/catalog/name_catalog.h"
#include "graph/index/statistics.h"

namespace qv::cypher::optimizer_test {
namespace {

using execution::ResultValue;
using types::ScalarValue;

struct Env {
  graph::NameCatalog catalog;
  graph::StatisticsSnapshot statistics;
  Parameters parameters;
  OptimizerContext context(std::uint8_t backend = 0) const {
    OptimizerContext c;
    c.statistics = &statistics;
    c.catalog = &catalog;
    c.parameters = &parameters;
    c.row_budget = 1'000'000'000;
    c.backend_kind = backend;
    return c;
  }
  Env() { statistics.node_counts = {1000, 0, 0}; }
};

PhysicalPlan plan_text(std::string_view text) {
  auto q = parser::parse(text);
  EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error().message());
  auto bound = bind_internal(std::move(*q), nullptr, nullptr, QueryCapabilities::all(), false);
  EXPECT_TRUE(bound) << text << ": " << (bound ? "" : bound.error().message());
  auto p = plan(std::move(*bound));
  EXPECT_TRUE(p) << text;
  return std::move(*p);
}

std::string kinds(const OperatorSequence& ops) {
  std::string out;
  for (const auto& o : ops) {
    if (!out.empty()) out += ' ';
    out += physical_operator_kind_name(o.kind());
  }
  return out;
}

Expression expr_of(std::string_view text) {
  auto q = parser::parse(std::string("RETURN ") + std::string(text));
  EXPECT_TRUE(q) << text;
  return std::get<clause::Return>(std::get<stmt::Query>(q->statement).body.clauses[0]).projection.items[0].expression;
}

TEST(ExpressionAnalysis, FoldingLogicAndSigns) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"NOT null", "null"},
      {"true OR null", "true"},
      {"false AND null", "false"},
      {"null XOR true", "null"},
      {"null IS NOT NULL", "false"},
      {"(true AND true) IS NULL", "false"},
      {"-x", "-x"},
      {"1 + 2", "1 + 2"},
      {"[true AND true, x]", "[true, x]"},
      {"+10", "10"},
      {"-(-5)", "5"},
      {"1 = 1.0", "true"},
      {"null = null", "null"},
      {"1 <> 2", "true"},
      {"1 <> null", "null"},
      {"2 <= 2", "true"},
      {"3 > 2.5", "true"},
      {"'a' < 1", "null"},
      {"'a' < 'b'", "true"},
      {"1 < 0.0 / 0.0", "1 < 0.0 / 0.0"},
      {"(1 = 1) IS NULL", "false"},
      {"[1 = 1, x]", "[true, x]"},
      {"x = 1", "x = 1"},
  };
  for (const auto& c : cases) EXPECT_EQ(fold_expression(expr_of(c.in)), expr_of(c.out)) << c.in;
  Expression neg_zero = fold_expression(expr_of("-(0.0)"));
  ASSERT_NE(neg_zero.get<expr::Literal>(), nullptr);
  EXPECT_TRUE(std::signbit(neg_zero.get<expr::Literal>()->value.as_float()));
  // A NaN literal takes part unordered: the comparison is false.
  Expression nan = expr_of("1 < x");
  *nan.get<expr::Binary>()->right = Expression::literal(LiteralValue::real(std::nan("")));
  EXPECT_EQ(fold_expression(std::move(nan)), Expression::boolean(false));
}

TEST(ExpressionAnalysis, VariablesScopesAndRecognisers) {
  auto vars = [](const char* e) {
    auto s = expression_variables(expr_of(e));
    return std::vector<std::string>(s.begin(), s.end());
  };
  using V = std::vector<std::string>;
  EXPECT_EQ(vars("[x IN list WHERE x > y | x + z]"), (V{"list", "y", "z"}));
  EXPECT_EQ(vars("reduce(acc = 0, e IN l | acc + e + k)"), (V{"k", "l"}));
  EXPECT_EQ(vars("EXISTS { MATCH (n)-->(m) }"), V{});
  EXPECT_TRUE(is_pushdown_safe(expr_of("n.age > 3")));
  EXPECT_FALSE(is_pushdown_safe(expr_of("size(n.tags) > 3")));
  EXPECT_TRUE(is_pushdown_safe(expr_of("n.a[0..$k]")));
  EXPECT_EQ(split_conjunction(expr_of("a AND (b AND c) OR d")).size(), 1u);
  EXPECT_EQ(split_conjunction(expr_of("(a AND b) AND c")).size(), 3u);
  EXPECT_TRUE(expression_contains_aggregate(expr_of("COUNT(x) + 1")));
  EXPECT_FALSE(expression_contains_aggregate(expr_of("toUpper(Collect(x)[0])")));
  EXPECT_TRUE(expression_contains_function(expr_of("Collect(x)")));
  EXPECT_FALSE(expression_contains_function(expr_of("collect.x(y)")));
  EXPECT_TRUE(expression_calls_collect_anywhere(expr_of("collect(n.name)[0]")));
  EXPECT_TRUE(expression_calls_collect_anywhere(expr_of("CASE WHEN true THEN collect(x) END")));

  Parameters params{{"k", ResultValue(ScalarValue::string("a"))}, {"n", ResultValue(ScalarValue::integer(5))}};
  Parameters used;
  EXPECT_EQ(immutable_dynamic_property_key(expr_of("'na' + 'me'"), params, used), "name");
  EXPECT_TRUE(used.empty());
  EXPECT_EQ(immutable_dynamic_property_key(expr_of("$k + 'x'"), params, used), "ax");
  EXPECT_TRUE(used.contains("k"));
  Parameters none;
  EXPECT_EQ(immutable_dynamic_property_key(expr_of("$n + 'x'"), params, none), std::nullopt);
  EXPECT_TRUE(none.empty());

  VariableSet scope{"q"};
  Projection proj;
  proj.items.push_back(ProjectionItem{Expression::variable("a"), std::nullopt, nullptr});
  proj.items.push_back(ProjectionItem{expr_of("b + 1"), std::nullopt, nullptr});
  update_scope(PhysicalOperator(op::Project{proj, false}), scope);
  EXPECT_EQ(scope, (VariableSet{"a", "expression_1"}));
}

TEST(SequenceRewriter, ClauseRewrites) {
  Env env;
  env.parameters.emplace("k", ResultValue(ScalarValue::string("name")));
  env.parameters.emplace("seven", ResultValue(ScalarValue::integer(7)));
  auto ctx = env.context();

  auto r = optimize_sequence(plan_text("MATCH (n) RETURN n[$k]").operators, LayerMask::authority(), ctx, false);
  auto* item = &r.operators[1].get<op::Project>()->projection.items[0];
  EXPECT_EQ(item->expression, expr_of("n.name"));
  EXPECT_EQ(item->column_name(), "n[$k]");
  EXPECT_TRUE(r.parameter_values.contains("k"));

  r = optimize_sequence(plan_text("MATCH (n) RETURN n[$seven]").operators, LayerMask::authority(), ctx, false);
  EXPECT_EQ(r.operators[1].get<op::Project>()->projection.items[0].expression.kind(), ExpressionKind::Index);
  EXPECT_TRUE(r.parameter_values.empty());
  r = optimize_sequence(plan_text("MATCH (n) WHERE n.x = 1 RETURN n[$k]").operators, LayerMask::authority(), ctx,
                        false);
  EXPECT_TRUE(r.parameter_values.empty());

  struct Case {
    const char* text;
    const char* kinds;
  } cases[] = {
      {"MATCH (n) WITH n, n.age AS age ORDER BY age WITH count(n) AS c RETURN c", "Match Project Project Project"},
      {"MATCH (n) WITH n, n.age AS age ORDER BY age WITH collect(n.name) AS c RETURN c",
       "Match Project OrderBy Project Project"},
      // collect anywhere in the aggregating projection keeps the order.
      {"MATCH (n) WITH n, n.age AS age ORDER BY age WITH count(*) AS c, collect(n.name)[0] AS youngest RETURN c, "
       "youngest",
       "Match Project OrderBy Project Project"},
      {"MATCH (n) WITH n, n.age AS age ORDER BY age WITH count(*) AS c, CASE WHEN true THEN collect(n.name) END AS l "
       "RETURN c, l",
       "Match Project OrderBy Project Project"},
      // A sort by a value the WITH does not carry ends in a re-reading
      // projection, so the aggregation never directly follows the sort.
      {"MATCH (n) WITH n ORDER BY n.age WITH count(*) AS c, collect(n.name)[0] AS youngest RETURN c, youngest",
       "Match Project OrderBy Project Project Project"},
      {"MATCH (n) WITH n, n.age AS age ORDER BY age WITH n.name AS x RETURN x",
       "Match Project OrderBy Project Project"},
      {"MATCH (n) RETURN n.x AS x ORDER BY x LIMIT 10", "Match Project TopK"},
      {"MATCH (n) RETURN n.x AS x ORDER BY x LIMIT +10", "Match Project TopK"},
      {"MATCH (n) RETURN n.x AS x ORDER BY x LIMIT $seven", "Match Project OrderBy Limit"},
      {"MATCH (n) RETURN n.x AS x ORDER BY x LIMIT 2 + 3", "Match Project OrderBy Limit"},
      {"MATCH (n) RETURN n.x AS x ORDER BY x SKIP 1 LIMIT 10", "Match Project OrderBy Skip Limit"},
      {"MATCH (n) RETURN n ORDER BY n.x LIMIT 10", "Match Project OrderBy Project Limit"},
      {"LET x = 1 RETURN 2 AS y", "Project"},
      {"LET x = 1 RETURN x", "Project Project"},
      {"LET x = abs(1) RETURN 2 AS y", "Project Project"},
      {"MATCH (a) WITH a, 1 AS one WHERE a.x > 0 RETURN a", "Match Project Filter Project Project"},
      // A value that only a later write reads is live.
      {"LET x = 1 CREATE (:N {v: x})", "Project Create Finish"},
      {"MATCH (n) LET x = 1 SET n.v = x", "Match Project Set Finish"},
  };
  for (const auto& c : cases) {
    auto out = optimize_sequence(plan_text(c.text).operators, LayerMask::authority(), ctx, false);
    EXPECT_EQ(kinds(out.operators), c.kinds) << c.text;
  }
  auto top = optimize_sequence(plan_text("MATCH (n) RETURN n.x AS x ORDER BY x LIMIT 10").operators,
                               LayerMask::authority(), ctx, false);
  EXPECT_EQ(top.operators[2].get<op::TopK>()->limit, 10u);
}

TEST(SequenceRewriter, CostSummary) {
  Env env;
  auto cpu =
      optimize_sequence(plan_text("MATCH (n) RETURN n").operators, LayerMask::authority(), env.context(0), false);
  EXPECT_DOUBLE_EQ(cpu.pattern_input_rows, 2.0);
  EXPECT_DOUBLE_EQ(cpu.estimated_rows, 1000.0);
  EXPECT_DOUBLE_EQ(cpu.weighted_work, 3000.0);
  EXPECT_EQ(cpu.dispatch_count, 2u);
  EXPECT_EQ(cpu.barrier_count, 0u);
  EXPECT_EQ(cpu.device_row_bytes, 0u);
  EXPECT_EQ(cpu.device_backend, 0u);

  auto metal =
      optimize_sequence(plan_text("MATCH (n) RETURN n").operators, LayerMask::authority(), env.context(1), false);
  EXPECT_DOUBLE_EQ(metal.weighted_work, 0.2 * 2000 + 0.2 * 1000);
  EXPECT_EQ(metal.device_row_bytes, 4u * 1000 + 1000 * 80);
  EXPECT_EQ(metal.device_backend, 1u);

  auto empty = optimize_sequence({}, LayerMask::authority(), env.context(1), false);
  EXPECT_DOUBLE_EQ(empty.estimated_rows, 1.0);
  EXPECT_EQ(empty.materialized_bytes, 80u);
  EXPECT_EQ(empty.device_row_bytes, 80u);
  EXPECT_EQ(empty.peak_scratch_bytes, 0u);

  env.statistics.node_counts = {1'000'000, 0, 0};
  auto sorted = optimize_sequence(plan_text("MATCH (n) RETURN n.x AS x ORDER BY x LIMIT 10").operators,
                                  LayerMask::authority(), env.context(1), false);
  // Match, Project, three TopK rounds.
  EXPECT_EQ(sorted.dispatch_count, 1u + 1 + 3);
  EXPECT_DOUBLE_EQ(sorted.estimated_rows, 10.0);

  auto limited = optimize_sequence(plan_text("MATCH (n) RETURN n LIMIT $n").operators, LayerMask::authority(),
                                   env.context(0), false);
  EXPECT_DOUBLE_EQ(limited.estimated_rows, 1'000'000.0);
}

// A count the executor takes as it walks holds no path as a row, so its
// estimate needs no scratch for them; shapes that hold their rows still do.
TEST(SequenceRewriter, StreamedCountsHoldNoRows) {
  Env env;
  env.statistics.node_counts = {1'000'000, 0, 0};
  env.statistics.relationship_counts = {5'000'000, 0, 0};
  struct Case {
    const char* text;
    bool streamed;
  } cases[] = {
      {"MATCH (a)-[*1..6]->(b) RETURN count(*) AS c", true},
      {"MATCH (a:N)-[r*1..4]->(b:N) RETURN count(r) AS c, COUNT(*) AS d", true},
      {"MATCH p = (a)-[]->(b)-[]->(c) RETURN count(p) AS c", true},
      {"MATCH (a)-[*1..6]->(b) RETURN count(DISTINCT b) AS c", false},
      {"MATCH (a)-[*1..6]->(b) RETURN b.i % 3 AS k, count(*) AS c", false},
      {"MATCH (a)-[*1..6]->(b) RETURN rand() < 0.5 AS k, count(*) AS c", false},
      {"MATCH (a)-[*1..6]->(b) RETURN sum(a.i) AS s, AVG(a.i) AS m, min(a.i) AS lo, max(a.i) AS hi", true},
      {"MATCH (a:N)-[*1..4]->() RETURN count(a.i) AS c, count(*) AS d, sum(1) AS e", true},
      {"MATCH (n)-[]->(m) RETURN max(n.i) AS c", true},
      {"MATCH (a)-[*1..6]->(b) RETURN sum(b.i) AS c", false},
      {"MATCH (a)-[*1..6]->(b) RETURN sum(DISTINCT a.i) AS c, count(DISTINCT a) AS d", true},
      {"MATCH (a:N)-[*1..4]->(b) RETURN count(DISTINCT a.i) AS c, avg(a.i) AS m, max(DISTINCT a.i) AS hi", true},
      {"MATCH (a)-[*1..6]->(b) RETURN collect(a.i) AS c", false},
      {"MATCH (a)-[*1..6]->(b) RETURN sum(a.i) AS c, count(b) AS d", false},
      {"MATCH (a)-[*1..6]->(b) RETURN sum(a.i) + 1 AS c", false},
      {"MATCH (a)-[*]->(b) RETURN count(*) AS c", false},
      {"MATCH (a)-[*1..40]->(b) RETURN count(*) AS c", false},
      {"MATCH (a)-[*1..6]->(b) WHERE b.i > 0 RETURN count(*) AS c", false},
      {"OPTIONAL MATCH (a)-[*1..6]->(b) RETURN count(*) AS c", false},
      {"UNWIND range(1, 3) AS x MATCH (a)-[*1..6]->(b) RETURN count(x) AS c", false},
  };
  for (const auto& c : cases) {
    auto out = optimize_sequence(plan_text(c.text).operators, LayerMask::authority(), env.context(0), false);
    if (c.streamed) {
      EXPECT_LT(out.peak_scratch_bytes, 4096u) << c.text;
      EXPECT_DOUBLE_EQ(out.estimated_rows, 1.0) << c.text;
    } else {
      EXPECT_GT(out.peak_scratch_bytes, 1u << 20) << c.text;
    }
  }
  // Grouped by the start, the groups are held (at most one per start), the
  // paths are not.
  const char* held = "MATCH (a)-[*1..6]->(b) WITH a, b RETURN a.i % 3 AS k, sum(a.i) AS s";
  const auto by_paths = optimize_sequence(plan_text(held).operators, LayerMask::authority(), env.context(0), false);
  for (const char* grouped : {"MATCH (a)-[*1..6]->(b) RETURN a.i % 3 AS k, count(*) AS c",
                              "MATCH (a:N)-[*1..4]-(b) RETURN a AS k, max(a.i) AS m"}) {
    auto out = optimize_sequence(plan_text(grouped).operators, LayerMask::authority(), env.context(0), false);
    EXPECT_LE(out.estimated_rows, 1'000'000.0) << grouped;
    EXPECT_GE(out.estimated_rows, 1.0) << grouped;
    EXPECT_LT(out.peak_scratch_bytes * 4, by_paths.peak_scratch_bytes) << grouped;
  }
}

// A product the executor walks into a LIMIT (or the heap of ORDER BY ...
// LIMIT) holds no more rows than the LIMIT's count and a SKIP before it;
// shapes whose rows are all held before the LIMIT are charged for them.
TEST(SequenceRewriter, StreamedLimitsHoldTheirCount) {
  Env env;
  env.statistics.node_counts = {1'000'000, 0, 0};
  env.statistics.relationship_counts = {5'000'000, 0, 0};
  env.parameters.emplace("n", ResultValue(ScalarValue::integer(4)));
  env.parameters.emplace("huge", ResultValue(ScalarValue::integer(INT64_MAX)));
  env.parameters.emplace("text", ResultValue(ScalarValue::string("4")));
  struct Case {
    const char* text;
    bool streamed;
  } cases[] = {
      {"MATCH (a), (b) RETURN a.v, b.v LIMIT 2", true},
      {"MATCH (a)-->(b), (c) RETURN a.v AS x, c.v AS y LIMIT 2", true},
      {"MATCH (a), (b) RETURN a.v, b.v SKIP 3 LIMIT 2", true},
      {"MATCH (a), (b) WITH a, b RETURN a.v, b.v LIMIT 2", true},
      {"MATCH (a), (b) RETURN a.v AS x, b.v AS y LIMIT $n", true},
      {"MATCH (a), (b) WITH a, b RETURN a.v AS x, b.v AS y LIMIT $n", true},
      {"MATCH (a), (b) RETURN a.v AS x, b.v AS y ORDER BY x DESC, y LIMIT 2", true},
      {"MATCH (a), (b) WHERE a.v < b.v RETURN a.v AS x ORDER BY x SKIP 1 LIMIT 2", true},
      {"MATCH (a), (b) RETURN a.v AS x, b.v AS y LIMIT $huge", false},
      {"MATCH (a), (b) RETURN a.v AS x, b.v AS y LIMIT $text", false},
      {"MATCH (a), (b) RETURN a.v AS x, b.v AS y LIMIT $missing", false},
      {"MATCH (a), (b) WHERE a.v < b.v RETURN a.v, b.v LIMIT 2", false},
      {"MATCH (a), (b) RETURN DISTINCT a.v AS x LIMIT 2", false},
      {"MATCH (a), (b) RETURN count(*) AS c, a.v AS x LIMIT 2", false},
      {"MATCH (a), (b) RETURN * LIMIT 2", false},
      {"MATCH (a)-[*1..3]->(b), (c) RETURN a.v, c.v LIMIT 2", false},
      {"MATCH (a) OPTIONAL MATCH (b) RETURN a.v, b.v LIMIT 2", false},
      {"MATCH (a), (b) RETURN a.v AS x, b.v AS y", false},
  };
  for (const auto& c : cases) {
    auto out = optimize_sequence(plan_text(c.text).operators, LayerMask::authority(), env.context(0), false);
    if (c.streamed) {
      EXPECT_LT(out.peak_scratch_bytes, 4096u) << c.text;
    } else {
      EXPECT_GT(out.peak_scratch_bytes, 1u << 20) << c.text;
    }
  }
}

TEST(SortScratch, IntegerSortFormula) {
  // Every buffer the device sort holds at once (pinned in the backend's tests).
  EXPECT_EQ(*execution::metal_i64_sort_scratch_bytes(1, 1), 61'440u);
  EXPECT_EQ(*execution::metal_i64_sort_scratch_bytes(100'000, 10), 1'306'624u);
  EXPECT_EQ(*execution::metal_i64_sort_scratch_bytes(0, 5), 0u);
  auto r = execution::metal_i64_sort_scratch_bytes(std::uint64_t{1} << 62, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Metal sort row shape overflow");
}

TEST(Optimizer, EntryMergesBranchesAndStamps) {
  Env env;
  env.statistics.schema_generation[0] = 7;
  env.statistics.count_revision = 42;
  auto ctx = env.context(0);
  auto single = optimize(plan_text("MATCH (n) RETURN n.x AS x"), ctx);
  auto unioned = optimize(
      plan_text("MATCH (n) RETURN n.x AS x UNION MATCH (n) RETURN n.y AS x UNION MATCH (n) RETURN n.z AS x"), ctx);
  EXPECT_DOUBLE_EQ(unioned.estimated_rows, 3 * single.estimated_rows);
  EXPECT_EQ(unioned.peak_scratch_bytes, single.peak_scratch_bytes);
  EXPECT_EQ(single.backend_features, 0x6FFu);
  EXPECT_EQ(single.schema_generation[0], 7);
  EXPECT_EQ(single.statistics_revision, 42u);
  EXPECT_TRUE(single.fits_scratch_budget);
  ctx.scratch_byte_budget = 0;
  EXPECT_FALSE(optimize(plan_text("MATCH (n) RETURN n"), ctx).fits_scratch_budget);
  EXPECT_EQ(optimize(plan_text("MATCH (n) RETURN n"), env.context(1)).backend_features, 0x7FFu);

  env.parameters.emplace("k", ResultValue(ScalarValue::string("name")));
  auto keyed = optimize(plan_text("MATCH (n) RETURN n[$k]"), env.context(0));
  EXPECT_EQ(keyed.parameter_values.size(), 1u);
}

}  // namespace
}  // namespace qv::cypher::optimizer_test

#include <gtest/gtest.h>

#include "cypher/bind/binder.h"
#include "cypher/plan/optimizer.h"
#include "cypher/plan/plan_rewrites.h"
#include "cypher/plan/planner.h"
#include "cypher/syntax/parser.h"
#include "graph/catalog/name_catalog.h"
#include "graph/index/statistics.h"

namespace qv::cypher::plan_rewrites_test {
namespace {

PhysicalPlan lowered(std::string_view text) {
  auto q = parser::parse(text);
  EXPECT_TRUE(q) << text;
  auto bound = bind_internal(std::move(*q), nullptr, nullptr, QueryCapabilities::all(), false);
  EXPECT_TRUE(bound) << text << ": " << (bound ? "" : bound.error().message());
  return std::move(*plan(std::move(*bound)));
}

std::string kinds(const OperatorSequence& ops) {
  std::string out;
  for (const auto& o : ops) {
    if (!out.empty()) out += ' ';
    out += physical_operator_kind_name(o.kind());
  }
  return out;
}

bool first_distinct(const OperatorSequence& ops) {
  for (const auto& o : ops)
    if (auto* p = o.get<op::Project>()) return p->projection.distinct;
  return false;
}

TEST(PlanRewrites, UniqueEntityDistinct) {
  struct Case {
    const char* text;
    bool distinct_after;
  } cases[] = {
      {"MATCH (n:Person) WHERE n.age > 3 RETURN DISTINCT n, n.name", false},
      {"MATCH (n)-[r]->(m) RETURN DISTINCT n", true},
      {"OPTIONAL MATCH (n) RETURN DISTINCT n", true},
      {"MATCH (n) RETURN DISTINCT n.name", true},
  };
  for (const auto& c : cases) {
    auto p = lowered(c.text);
    remove_unique_entity_distinct(p.operators);
    EXPECT_EQ(first_distinct(p.operators), c.distinct_after) << c.text;
  }
}

TEST(PlanRewrites, RelationshipTypeFolding) {
  auto p = lowered("MATCH (a)-[r]->(b) WHERE type(r) = 'KNOWS' OR 'LIKES' = TYPE(r) OR type(r) = 'KNOWS' RETURN a");
  fold_relationship_type_predicate(p.operators);
  EXPECT_EQ(kinds(p.operators), "Match Project");
  EXPECT_EQ(p.operators[0].get<op::Match>()->pattern.steps[0].relationship.types,
            (std::vector<std::string>{"KNOWS", "LIKES"}));
  for (const char* text : {"MATCH (a)-[r]->(b) WHERE type(r) = 'KNOWS' AND a.x = 1 RETURN a",
                           "MATCH (a)-[r:X]->(b) WHERE type(r) = 'KNOWS' RETURN a",
                           "MATCH (a)-[r*1..2]->(b) WHERE size(r) = 2 RETURN a"}) {
    auto q = lowered(text);
    fold_relationship_type_predicate(q.operators);
    EXPECT_EQ(kinds(q.operators), "Match Filter Project") << text;
  }
}

TEST(PlanRewrites, IdentityProjection) {
  struct Case {
    const char* text;
    std::size_t projections;
  } cases[] = {
      {"MATCH (a), (b) WITH a, b RETURN a, b", 1},
      {"MATCH (a), (b) WITH a, b RETURN b, a", 2},
      {"MATCH (a) WITH a RETURN *", 1},
      {"MATCH (a) WITH a, a.x + 1 AS a2 RETURN a, a2", 1},
      {"MATCH (a) WITH DISTINCT a RETURN a", 1},
      {"MATCH (a) WITH a RETURN DISTINCT a", 2},
  };
  for (const auto& c : cases) {
    auto p = lowered(c.text);
    auto ops = collapse_complete_identity_projection(std::move(p.operators));
    std::size_t n = 0;
    for (const auto& o : ops) n += o.kind() == PhysicalOperatorKind::Project;
    EXPECT_EQ(n, c.projections) << c.text;
  }
}

TEST(PlanRewrites, StaticEntityListProperty) {
  auto p = lowered("MATCH (n) WITH [123, n] AS pair RETURN pair[1].name AS name");
  collapse_static_entity_list_property(p.operators);
  ASSERT_EQ(kinds(p.operators), "Match Project");
  const auto& item = p.operators[1].get<op::Project>()->projection.items[0];
  EXPECT_EQ(item.column_name(), "name");
  EXPECT_EQ(item.expression, Expression(expr::Property{box(Expression::variable("n")), "name"}));
  for (const char* text : {"MATCH (n) WITH [124, n] AS pair RETURN pair[1].name AS name",
                           "MATCH (n) WITH [123, n] AS pair RETURN pair[0].name AS name"}) {
    auto q = lowered(text);
    collapse_static_entity_list_property(q.operators);
    EXPECT_EQ(kinds(q.operators), "Match Project Project") << text;
  }
}

std::vector<types::ScalarValue> unwound_values(const PhysicalPlan& p) {
  std::vector<types::ScalarValue> out;
  auto* u = p.operators[0].get<op::Unwind>();
  if (!u) return out;
  for (const auto& e : u->expression.get<expr::List>()->items) {
    const auto& v = e.get<expr::Literal>()->value;
    out.push_back(v.is_null() ? types::ScalarValue() : types::ScalarValue::integer(v.as_int()));
  }
  return out;
}

TEST(PlanRewrites, StaticUnionValues) {
  using V = std::vector<types::ScalarValue>;
  auto i = [](std::int64_t x) { return types::ScalarValue::integer(x); };
  auto p = lowered("RETURN 1 AS v UNION RETURN 1 AS v UNION RETURN 2 AS v");
  rewrite_static_union_values(p, 1000);
  EXPECT_EQ(kinds(p.operators), "Unwind Project OrderBy");
  EXPECT_TRUE(p.union_branches.empty());
  EXPECT_EQ(unwound_values(p), (V{i(1), i(2)}));
  EXPECT_EQ(p.operators[1].get<op::Project>()->projection.items[0].column_name(), "v");

  p = lowered("RETURN 1 AS v UNION ALL RETURN 1 AS v");
  rewrite_static_union_values(p, 1000);
  EXPECT_EQ(unwound_values(p), (V{i(1), i(1)}));

  p = lowered("UNWIND [1, null] AS x RETURN x AS v UNION RETURN null AS v");
  rewrite_static_union_values(p, 1000);
  EXPECT_EQ(unwound_values(p), (V{i(1), types::ScalarValue()}));

  for (const char* text : {"RETURN 1 AS v UNION RETURN 'a' AS v", "RETURN 1.5 AS v UNION RETURN 2.5 AS v",
                           "RETURN 1 + 1 AS v UNION RETURN 3 AS v"}) {
    auto q = lowered(text);
    rewrite_static_union_values(q, 1000);
    EXPECT_EQ(q.union_branches.size(), 1u) << text;
  }
  auto over = lowered("RETURN 1 AS v UNION ALL RETURN 2 AS v");
  rewrite_static_union_values(over, 1);
  EXPECT_EQ(over.union_branches.size(), 1u);
}

TEST(PlanRewrites, DistinctTopOne) {
  auto p = lowered("UNWIND [3, 1, 3] AS x WITH DISTINCT x ORDER BY x LIMIT 1 RETURN x");
  ASSERT_EQ(kinds(p.operators), "Unwind Project OrderBy Limit Project");
  canonicalize_metal_static_distinct_top_one(p, 1000);
  EXPECT_EQ(p.operators[0].get<op::Unwind>()->expression,
            Expression::list({Expression::integer(3), Expression::integer(1)}));
  EXPECT_FALSE(p.operators[1].get<op::Project>()->projection.distinct);
  auto q = lowered("UNWIND [3, 1, 3] AS x WITH DISTINCT x ORDER BY x LIMIT 2 RETURN x");
  canonicalize_metal_static_distinct_top_one(q, 1000);
  EXPECT_TRUE(q.operators[1].get<op::Project>()->projection.distinct);
}

TEST(PlanRewrites, OnlyForMetalAndGatedByWrites) {
  graph::NameCatalog catalog;
  graph::StatisticsSnapshot statistics;
  OptimizerContext ctx;
  ctx.catalog = &catalog;
  ctx.statistics = &statistics;
  ctx.row_budget = 1000;
  const char* text = "MATCH (n) RETURN DISTINCT n";
  EXPECT_TRUE(first_distinct(optimize(lowered(text), ctx).plan.operators));
  ctx.backend_kind = 1;
  EXPECT_FALSE(first_distinct(optimize(lowered(text), ctx).plan.operators));
  // A write keeps everything but the identity collapse.
  auto w = optimize(lowered("MATCH (n) SET n.x = 1 WITH DISTINCT n RETURN n"), ctx);
  EXPECT_TRUE(first_distinct(w.plan.operators));
}

}  // namespace
}  // namespace qv::cypher::plan_rewrites_test

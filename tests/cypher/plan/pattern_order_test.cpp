#include <gtest/gtest.h>

#include <chrono>

#include "cypher/bind/binder.h"
#include "cypher/plan/pattern_order.h"
#include "cypher/plan/planner.h"
#include "cypher/plan/sequence_rewriter.h"
#include "cypher/syntax/parser.h"
#include "graph/catalog/name_catalog.h"
#include "graph/index/statistics.h"
#include "graph/persistent/map_key.h"

namespace qv::cypher::pattern_order_test {
namespace {

struct Env {
  graph::NameCatalog catalog;
  graph::StatisticsSnapshot statistics;
  Env() {
    statistics.node_counts = {1000, 0, 0};
    statistics.relationship_counts = {2000, 0, 0};
    label("A", 1, 10);
    label("B", 2, 3);
    label("Person", 3, 500);
  }
  void label(const char* name, std::uint64_t id, std::uint64_t count) {
    (void)catalog.declare_label(name, types::LabelId{id});
    statistics.label_counts.insert(graph::map_key(0, id), graph::LayerTriple{count, 0, 0});
  }
  OptimizerContext context(bool checkpoints = false) const {
    OptimizerContext c;
    c.statistics = &statistics;
    c.catalog = &catalog;
    c.row_budget = 1'000'000;
    c.checkpoints = checkpoints;
    return c;
  }
};

Pattern pattern_of(std::string_view text) {
  auto q = parser::parse("MATCH " + std::string(text) + " RETURN 1");
  EXPECT_TRUE(q) << text;
  return std::get<clause::Match>(std::get<stmt::Query>(q->statement).body.clauses[0]).patterns[0];
}

Expression expr_of(std::string_view text) {
  auto q = parser::parse("RETURN " + std::string(text));
  EXPECT_TRUE(q) << text;
  return std::get<clause::Return>(std::get<stmt::Query>(q->statement).body.clauses[0]).projection.items[0].expression;
}

OperatorSequence optimized(std::string_view text, const Env& env, bool checkpoints = false) {
  auto q = parser::parse(text);
  EXPECT_TRUE(q) << text;
  auto bound = bind_internal(std::move(*q), nullptr, nullptr, QueryCapabilities::all(), false);
  EXPECT_TRUE(bound) << text << (bound ? "" : bound.error().message());
  auto p = plan(std::move(*bound));
  return optimize_sequence(std::move(p->operators), LayerMask::authority(), env.context(checkpoints), checkpoints)
      .operators;
}

std::string describe(const OperatorSequence& ops) {
  std::string out;
  for (const auto& o : ops) {
    if (!out.empty()) out += " | ";
    if (auto* m = o.get<op::Match>()) {
      out += "Match " + m->pattern.start.variable.value_or("_");
      switch (m->access_path.kind()) {
        case ScanAccessKind::BoundStart: out += " bound"; break;
        case ScanAccessKind::AllNodes: out += " all"; break;
        case ScanAccessKind::LabelScan: out += " label:" + m->access_path.get<access::LabelScan>()->label; break;
        case ScanAccessKind::StableIdSeek: out += " id"; break;
        case ScanAccessKind::PropertyComparisonScan:
          out += " cmp:" + m->access_path.get<access::PropertyComparisonScan>()->property;
          break;
        default: out += " ?"; break;
      }
    } else if (auto* f = o.get<op::Filter>()) {
      out += "Filter";
      std::string sep = " ";
      for (const auto& v : expression_variables(f->predicate)) {
        out += sep + v;
        sep = ",";
      }
    } else {
      out += physical_operator_kind_name(o.kind());
    }
  }
  return out;
}

TEST(PatternOrder, RecognisersAndReversal) {
  auto c = simple_property_comparison(expr_of("5 < n.age"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->variable, "n");
  EXPECT_EQ(c->property, "age");
  EXPECT_EQ(c->operator_, BinaryOperator::Greater);
  EXPECT_FALSE(simple_property_comparison(expr_of("n.age < m.age")));
  EXPECT_FALSE(simple_property_comparison(expr_of("n.age <> 5")));
  EXPECT_EQ(stable_id_lookup(expr_of("ID(n) = $x"), "n"), expr_of("$x"));
  EXPECT_EQ(stable_id_lookup(expr_of("$x = id(n)"), "n"), expr_of("$x"));
  EXPECT_FALSE(stable_id_lookup(expr_of("id(n) = m.x"), "n"));
  EXPECT_EQ(reverse_pattern(pattern_of("(a)-[r:R*1..3]->(b)<-[:S]-(c)")), pattern_of("(c)-[:S]->(b)<-[r:R*1..3]-(a)"));

  Env env;
  NodePattern node = pattern_of("(n:A:B:C)").start;
  reorder_node_constraints(node, LayerMask::authority(), env.statistics, env.catalog);
  EXPECT_EQ(node.labels, (std::vector<std::string>{"C", "B", "A"}));
}

TEST(PatternOrder, JoinOrder) {
  Env env;
  auto ctx = env.context();
  // The cheaper start first, whatever the written order.
  auto a = order_patterns({pattern_of("(a)-->(b)"), pattern_of("(a:B)")}, {}, LayerMask::authority(), ctx);
  EXPECT_EQ(a[0], pattern_of("(a:B)"));
  auto b = order_patterns({pattern_of("(a:B)"), pattern_of("(a)-->(b)")}, {}, LayerMask::authority(), ctx);
  EXPECT_EQ(a, b);
  // A pattern that reads b waits for the pattern that binds it.
  auto c = order_patterns({pattern_of("(a {x: b.y})"), pattern_of("(b)")}, {}, LayerMask::authority(), ctx);
  EXPECT_EQ(c[0], pattern_of("(b)"));
  // An unsatisfiable requirement falls back to the greedy order.
  auto d = order_patterns({pattern_of("(a {x: z.y})"), pattern_of("(b:B)")}, {}, LayerMask::authority(), ctx);
  EXPECT_EQ(d[0], pattern_of("(b:B)"));
  // Identical patterns keep their written order.
  auto e = order_patterns({pattern_of("(a:A)"), pattern_of("(a:A)")}, {}, LayerMask::authority(), ctx);
  EXPECT_EQ(e.size(), 2u);
}

TEST(PatternOrder, TenPatternSearchIsFast) {
  Env env;
  auto ctx = env.context();
  std::vector<Pattern> patterns;
  for (int i = 0; i < 10; ++i)
    patterns.push_back(pattern_of("(v" + std::to_string(i) + ")-->(v" + std::to_string(i + 1) + ")"));
  auto ordered = order_patterns(patterns, {}, LayerMask::authority(), ctx);
  EXPECT_EQ(ordered.size(), 10u);
}

TEST(MatchRuns, PredicatePlacementAndAccessPaths) {
  Env env;
  struct Case {
    const char* text;
    const char* plan;
  } cases[] = {
      {"MATCH (a:B), (b:A) WHERE a.x = 1 AND b.y = 2 AND a.z = b.z RETURN a",
       "Match a cmp:x | Filter a | Match b cmp:y | Filter b | Filter a,b | Project"},
      {"MATCH (a:B) WHERE size(a.tags) > 3 RETURN a", "Match a label:B | Filter"},
      {"MATCH (a:A), (c:B)-->(a) RETURN a", "Match c label:B | Match a bound | Project"},
      // Turned around to start at b; the function call itself is never pushed.
      {"MATCH (a)-->(b) WHERE id(b) = 42 RETURN a", "Match b all | Filter b | Project"},
      {"MATCH (n) RETURN n", "Match n all | Project"},
      {"MATCH (n:A:B) RETURN n", "Match n label:B | Project"},
  };
  for (const auto& c : cases) {
    auto got = describe(optimized(c.text, env));
    EXPECT_EQ(got.substr(0, std::string(c.plan).size()), c.plan) << c.text << "\n" << got;
  }
  // A conjunct without variables goes right after the first pattern.
  auto ops = optimized("MATCH (a:B), (b:A) WHERE $p = 3 RETURN a", env);
  ASSERT_GE(ops.size(), 2u);
  EXPECT_EQ(ops[1].kind(), PhysicalOperatorKind::Filter);
}

TEST(MatchRuns, OneCheckpointForAPlainRead) {
  Env env;
  auto ops = optimized("MATCH (n:Person) RETURN n", env, true);
  EXPECT_EQ(describe(ops), "Match n label:Person | CardinalityCheckpoint | Project");
  EXPECT_EQ(ops[1].get<op::CardinalityCheckpoint>()->estimated_rows, 500u);
  EXPECT_EQ(ops[1].get<op::CardinalityCheckpoint>()->pattern_digest, pattern_digest(ops[0].get<op::Match>()->pattern));
  EXPECT_EQ(describe(optimized("MATCH (n:Person), (m:A) RETURN n", env, true)),
            "Match m label:A | CardinalityCheckpoint | Match n label:Person | Project");
  EXPECT_EQ(describe(optimized("WITH 1 AS x MATCH (n:Person) RETURN n", env, true)),
            "Project | Match n label:Person | Project");
  // Re-optimising drops the old checkpoint and places one again.
  auto again = optimize_sequence(ops, LayerMask::authority(), env.context(true), true).operators;
  EXPECT_EQ(describe(again), "Match n label:Person | CardinalityCheckpoint | Project");
}

TEST(CyclicJoins, Recognition) {
  Env env;
  struct Case {
    const char* text;
    bool joined;
  } cases[] = {
      {"MATCH (a)-[:R]->(b), (b)-[:R]->(c), (c)-[:R]->(a) RETURN a", true},
      {"MATCH (a)-[:R]->(b), (c)-[:R]->(b), (c)-[:R]->(a) RETURN a", true},
      {"MATCH (a)-->(b), (b)-->(c), (c)-->(d) RETURN a", false},
      {"MATCH (a)-->(b), (b)-->(a) RETURN a", false},
      {"MATCH (a)-->(b), (b)-[*1..2]->(c), (c)-->(a) RETURN a", false},
      {"MATCH (a)-->(b), (b)-->(c), (c)-->(a), (a)-->(d) RETURN a", false},
      {"MATCH (a)-->(b), (b)-->(c), (c)-->(a), (x)-->(y), (y)-->(z), (z)-->(x) RETURN a", false},
      {"MATCH (a)-->(a), (a)-->(b), (b)-->(a) RETURN a", false},
  };
  for (const auto& c : cases) {
    auto ops = optimized(c.text, env, true);
    bool joined = false;
    for (const auto& o : ops) joined = joined || o.kind() == PhysicalOperatorKind::CyclicJoin;
    EXPECT_EQ(joined, c.joined) << c.text << "\n" << describe(ops);
    if (joined) {
      for (const auto& o : ops) EXPECT_NE(o.kind(), PhysicalOperatorKind::CardinalityCheckpoint) << c.text;
    }
  }
}

}  // namespace
}  // namespace qv::cypher::pattern_order_test

namespace qv::cypher::pattern_order_test {
namespace {

TEST(VectorSearchPlans, ExactScanWithoutIndexStatistics) {
  Env env;
  env.statistics.node_rows = 1000;
  auto ops = optimized("SEARCH d IN (EMBEDDING INDEX docs FOR TEXT 'x' LIMIT 10) SCORE AS s RETURN d, s", env);
  auto* s = ops[0].get<op::Search>();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->search_plan.strategy, SearchPlan::kExactScan);
  EXPECT_EQ(s->search_plan.query_count, 1u);
  EXPECT_EQ(s->search_plan.candidate_rows, 1u);
  EXPECT_EQ(s->search_plan.scratch_bytes, 512u * 1000 + 32 * 10);

  // A search input that reads a row variable runs once per group of rows.
  ops = optimized("MATCH (m:Person) SEARCH d IN (EMBEDDING INDEX docs FOR TEXT m.name LIMIT $k) SCORE AS s RETURN d",
                  env);
  const op::Search* search = nullptr;
  for (const auto& o : ops)
    if (auto* x = o.get<op::Search>()) search = x;
  ASSERT_NE(search, nullptr);
  EXPECT_EQ(search->search_plan.strategy, SearchPlan::kExactScan);
  EXPECT_EQ(search->search_plan.candidate_rows, 500u);
  EXPECT_EQ(search->search_plan.query_count, 1u);
}

}  // namespace
}  // namespace qv::cypher::pattern_order_test

// MATCH streamed into aggregation must give what the operators give one by
// one. Each statement runs as written (streamed) and with a row-wise
// projection between the MATCH and the aggregation (not streamed), over a
// graph whose node and relationship ids do not follow their rows, with
// self-loops, parallel relationships and two types; before and after
// compaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

#include "cypher/exec/query_engine.h"
#include "graph/store_test_util.h"

namespace qv::cypher::exec {
namespace {

namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;

graph::GraphStore shuffled_graph() {
  graph::GraphStore g = st::declared_store();
  std::mt19937_64 rng(7);
  constexpr std::uint64_t kNodes = 40;
  constexpr std::uint64_t kEdges = 160;
  std::vector<std::uint64_t> ids(kNodes);
  std::iota(ids.begin(), ids.end(), 1);
  std::shuffle(ids.begin(), ids.end(), rng);
  for (std::uint64_t id : ids) {
    std::vector<graph::StoreLabelId> labels;
    if (rng() % 2) labels.push_back(st::L(1));
    if (rng() % 3 == 0) labels.push_back(st::L(2));
    EXPECT_TRUE(g.apply(mu::InsertNode{st::node(
        id, labels,
        {{st::P(1), st::I(static_cast<std::int64_t>(rng() % 7))},
         {st::P(2), types::ScalarValue::float_(static_cast<double>(rng() % 100) / 7.0)}})}));
  }
  std::vector<std::uint64_t> edge_ids(kEdges);
  std::iota(edge_ids.begin(), edge_ids.end(), 1);
  std::shuffle(edge_ids.begin(), edge_ids.end(), rng);
  for (std::size_t i = 0; i < kEdges; ++i) {
    std::uint64_t source = rng() % kNodes + 1;
    std::uint64_t target = rng() % kNodes + 1;
    if (i % 20 == 0) target = source;                  // self-loops
    if (i % 20 == 1) source = 3, target = 5;           // parallel relationships
    EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(edge_ids[i], source, target, 1 + rng() % 2)}));
  }
  return g;
}

struct Answer {
  std::string error;
  std::vector<std::vector<execution::ResultValue>> rows;
  friend bool operator==(const Answer&, const Answer&) = default;
};

Answer answer(const types::Result<ExecutionOutput>& out) {
  Answer a;
  if (!out) {
    a.error = out.error().message();
    return a;
  }
  for (const auto& batch : out->result.batches) {
    for (std::size_t r = 0; r < batch.row_count; ++r) {
      std::vector<execution::ResultValue> row;
      for (const auto& column : batch.columns) row.push_back(column.values.at(r));
      a.rows.push_back(std::move(row));
    }
  }
  return a;
}

TEST(MatchStream, AggregationsEqualTheOperatorsOneByOne) {
  graph::GraphStore g = shuffled_graph();
  struct Case {
    const char* match;  // MATCH ... [WHERE ...]
    const char* aggregation;
  };
  const Case cases[] = {
      {"MATCH (a)-->(b)", "count(*) AS c"},
      {"MATCH (a:L1)-[r:T1]->(b:L2)", "count(r) AS c, count(*) AS d"},
      {"MATCH (a)-[r]-(b)", "count(*) AS c"},
      {"MATCH (a)<-[r:T2]-(b)", "count(b) AS c"},
      {"MATCH (a)-[:T1|T2]->(b)<-[:T2]-(c)", "count(*) AS c"},
      {"MATCH p = (a)-->(b)-->(c)", "count(p) AS c"},
      {"MATCH ACYCLIC (a)-->(b)-->(c)-->(d)", "count(*) AS c"},
      {"MATCH REPEATABLE ELEMENTS (a)-[r1]-(b)-[r2]-(c)", "count(*) AS c"},
      {"MATCH (a)-[r1]-(b)-[r2]-(c)", "count(*) AS c"},
      {"MATCH (a)-[:T9]->(b)", "count(*) AS c"},
      {"MATCH (a:L5)-->(b)", "count(*) AS c"},
      {"MATCH (a)-->(b)-->(c) WHERE a.p1 > 3", "count(*) AS c"},
      {"MATCH (a)-->(b)-->(c) WHERE c.p1 < a.p1", "a.p1 AS k, count(*) AS c, sum(b.p2) AS s"},
      {"MATCH (a:L1)", "a.p1 % 3 AS k, count(*) AS c, avg(a.p2) AS m, collect(id(a)) AS ids"},
      {"MATCH (a)-[r]->(b)", "id(a) AS k, collect(id(r)) AS rs, sum(b.p2) AS s"},
      {"MATCH (a)-[r]-(b)", "a.p1 AS k, collect([id(r), id(b)]) AS l, stdev(b.p2) AS d"},
      {"MATCH (a)-->(b)-->(c)", "a.p1 AS k, collect([id(b), id(c)]) AS l"},
      {"MATCH p = (a:L2)-->(b)", "collect(length(p)) AS l, collect(id(b)) AS ends"},
      {"MATCH (a {p1: 2})-->(b)", "count(DISTINCT b) AS c, min(b.p2) AS lo, max(id(b)) AS hi"},
      {"MATCH (a)-->(b) WHERE b.p2", "count(*) AS c"},
  };
  ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      const std::string streamed = fmt::format("{} RETURN {}", c.match, c.aggregation);
      const std::string stepwise = fmt::format("{} WITH *, 0 AS zero RETURN {}", c.match, c.aggregation);
      const Answer want = answer(QueryEngine::execute(stepwise, context));
      EXPECT_EQ(answer(QueryEngine::execute(streamed, context)), want) << streamed << " (round " << round << ")";
      // The last case fails alike both ways: a predicate that is not boolean.
      EXPECT_EQ(want.error.empty(), &c != &cases[std::size(cases) - 1]) << stepwise << ": " << want.error;
    }
    ASSERT_TRUE(g.compact());
  }
}

// A variable the input row binds already takes the general walk, and an
// unwound input row feeds its own paths.
TEST(MatchStream, BoundVariablesAndSeveralInputRows) {
  graph::GraphStore g = shuffled_graph();
  ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  const char* pairs[][2] = {
      {"MATCH (a) WITH a LIMIT 5 MATCH (a)-->(b) RETURN count(*) AS c",
       "MATCH (a) WITH a LIMIT 5 MATCH (a)-->(b) WITH *, 0 AS z RETURN count(*) AS c"},
      {"MATCH (b) WITH b LIMIT 5 MATCH (a)-->(b) RETURN id(b) AS k, collect(id(a)) AS l",
       "MATCH (b) WITH b LIMIT 5 MATCH (a)-->(b) WITH *, 0 AS z RETURN id(b) AS k, collect(id(a)) AS l"},
      {"UNWIND [1, 2, 3] AS x MATCH (a {p1: x})-->(b) RETURN x, count(*) AS c",
       "UNWIND [1, 2, 3] AS x MATCH (a {p1: x})-->(b) WITH *, 0 AS z RETURN x, count(*) AS c"},
  };
  for (const auto& [streamed, stepwise] : pairs) {
    EXPECT_EQ(answer(QueryEngine::execute(streamed, context)), answer(QueryEngine::execute(stepwise, context)))
        << streamed;
  }
}

}  // namespace
}  // namespace qv::cypher::exec

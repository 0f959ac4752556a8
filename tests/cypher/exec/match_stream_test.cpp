// MATCH streamed into aggregation must give what the operators give one by
// one. Each statement runs as written (streamed) and with a row-wise
// projection between the MATCH and the aggregation (not streamed), over a
// graph whose node and relationship ids do not follow their rows, with
// self-loops, parallel relationships and two types; before and after
// compaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <random>
#include <span>
#include <string>

#include "cypher/exec/match_stream.h"
#include "cypher/exec/query_engine.h"
#include "graph/store_test_util.h"
#include "support/result_check.h"

namespace qv::cypher::exec::match_stream_test {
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
    EXPECT_TRUE(g.apply(
        mu::InsertNode{st::node(id, labels,
                                {{st::P(1), st::I(static_cast<std::int64_t>(rng() % 7))},
                                 {st::P(2), types::ScalarValue::float_(static_cast<double>(rng() % 100) / 7.0)}})}));
  }
  std::vector<std::uint64_t> edge_ids(kEdges);
  std::iota(edge_ids.begin(), edge_ids.end(), 1);
  std::shuffle(edge_ids.begin(), edge_ids.end(), rng);
  for (std::size_t i = 0; i < kEdges; ++i) {
    std::uint64_t source = rng() % kNodes + 1;
    std::uint64_t target = rng() % kNodes + 1;
    if (i % 20 == 0) target = source;         // self-loops
    if (i % 20 == 1) source = 3, target = 5;  // parallel relationships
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
    a.error = qv::test_support::error_of(out).message();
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

// A clause and the aggregation it feeds, answered streamed and through the
// row operators (a WITH between them keeps the stream from reaching it).
struct AggregationCase {
  const char* match;  // MATCH ... [WHERE ...]
  const char* aggregation;
};

// Each case answers alike both ways; the last one fails alike both ways (a
// predicate that is not boolean), every other succeeds.
void expect_streamed_as_stepwise(std::span<const AggregationCase> cases, ExecutionContext& context, int round) {
  for (const auto& c : cases) {
    const std::string streamed = fmt::format("{} RETURN {}", c.match, c.aggregation);
    const std::string stepwise = fmt::format("{} WITH *, 0 AS zero RETURN {}", c.match, c.aggregation);
    const Answer want = answer(QueryEngine::execute(stepwise, context));
    EXPECT_EQ(answer(QueryEngine::execute(streamed, context)), want) << streamed << " (round " << round << ")";
    EXPECT_EQ(want.error.empty(), &c != &cases.back()) << stepwise << ": " << want.error;
  }
}

TEST(MatchStream, AggregationsEqualTheOperatorsOneByOne) {
  graph::GraphStore g = shuffled_graph();
  const AggregationCase cases[] = {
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
    expect_streamed_as_stepwise(cases, context, round);
    ASSERT_TRUE(g.compact());
  }
}

// Counts over variable-length steps stream (no path is held): zero-length
// paths, end labels, types, self-loops and parallel relationships met
// either way, each path mode, steps before and after, hops nobody can take,
// and shapes left to the general walk.
TEST(MatchStream, CountsOverVariableLengthStepsEqualTheOperatorsOneByOne) {
  graph::GraphStore g = shuffled_graph();
  const AggregationCase cases[] = {
      {"MATCH (a)-[*1..3]->(b)", "count(*) AS c"},
      {"MATCH (a:L1)-[r:T1*0..3]-(b:L2)", "count(r) AS c, count(*) AS d"},
      {"MATCH p = (a)-[*2..3]-(b)", "count(p) AS c, count(b) AS d"},
      {"MATCH (a)-[:T1|T2*1..2]->(b)<-[:T2]-(c)", "count(*) AS c"},
      {"MATCH (a)<-[:T2]-(b)-[*1..3]->(c:L1)", "count(c) AS c"},
      {"MATCH (a)-[*1..2]->(b)-[r*0..2]-(c)", "count(r) AS c"},
      {"MATCH ACYCLIC (a)-[*1..4]->(b)", "count(*) AS c"},
      {"MATCH REPEATABLE ELEMENTS (a)-[*1..3]-(b)", "count(*) AS c"},
      {"MATCH (a)-[:T9*0..2]->(b)", "count(*) AS c"},
      {"MATCH (a)-[:T9*1..2]->(b)", "count(*) AS c"},
      {"MATCH (a)-[*3..2]->(b)", "count(*) AS c"},
      {"MATCH (a:L2)-[*0..0]-(b:L1)", "count(*) AS c"},
      {"MATCH (a:L5)-[*1..3]->(b)", "count(*) AS c"},
      {"MATCH (a:L1)-[*..3]->(b)", "count(DISTINCT b) AS c"},
      {"UNWIND [1, 2] AS k MATCH (a:L2)-[*1..2]->(b)", "count(*) AS c"},
      {"MATCH (a:L1) WITH a MATCH (a)-[*1..3]-(b)", "count(*) AS c"},
      {"MATCH (a)-[*1..2]->(b) WHERE b.p2", "count(*) AS c"},
  };
  ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  for (int round = 0; round < 2; ++round) {
    expect_streamed_as_stepwise(cases, context, round);
    ASSERT_TRUE(g.compact());
  }
}

// Aggregates of a walk's start alone, grouped by keys of the start alone,
// stream with the paths only counted: floats, nulls, path modes, starts
// bound before, several input rows, steps before and after, and shapes left
// to the general walk (DISTINCT, a key or value of another variable).
TEST(MatchStream, StartAggregatesOverVariableLengthStepsEqualTheOperatorsOneByOne) {
  graph::GraphStore g = shuffled_graph();
  const AggregationCase cases[] = {
      {"MATCH (a)-[*1..3]->(b)", "sum(a.p2) AS s, avg(a.p2) AS m, min(a.p2) AS lo, max(a.p1) AS hi, count(a) AS c"},
      {"MATCH (a:L1)-[r:T1*0..3]-(b:L2)", "sum(a.p1) AS s, count(*) AS c, avg(a.p1) AS m"},
      {"MATCH p = (a)-[*2..3]-(b)", "avg(a.p2 * 3.1) AS m, sum(1.0 / 3) AS t"},
      {"MATCH (a)-[*1..2]->(b)-[r*0..2]-(c)", "sum(a.p2) AS s, max(a.p2) AS hi"},
      {"MATCH (a)<-[:T2]-(b)-[*1..3]->(c:L1)", "sum(a.p2) AS s"},
      {"MATCH ACYCLIC (a)-[*1..4]->(b)", "sum(a.p2 + a.p1) AS s"},
      {"MATCH REPEATABLE ELEMENTS (a)-[*1..3]-(b)", "sum(a.p2) AS s, min(a.p1) AS lo"},
      {"MATCH (a)-[*1..3]->(b)", "sum(a.p5) AS s, avg(a.p5) AS m, min(a.p5) AS lo, count(a.p5) AS c"},
      {"MATCH (a)-[:T9*1..2]->(b)", "sum(a.p2) AS s, min(a.p1) AS lo, count(*) AS c"},
      {"MATCH (a)-[*3..2]->(b)", "sum(a.p2) AS s"},
      {"MATCH (a:L1) WITH a MATCH (a)-[*1..3]-(b)", "sum(a.p2) AS s"},
      {"UNWIND [1, 2] AS k MATCH (a:L2)-[*1..2]->(b)", "sum(a.p2) AS s, max(a.p2) AS hi"},
      {"MATCH (a)-[*1..3]->(b)", "sum(DISTINCT a.p2) AS s, count(DISTINCT a) AS c"},
      {"MATCH (a)-[*1..3]->(b)", "a.p1 AS k, sum(a.p2) AS s, count(*) AS c"},
      {"MATCH (a:L1)-[*0..3]-(b)", "a AS k, a.p1 % 2 AS j, avg(a.p2) AS m, max(a.p2) AS hi"},
      {"MATCH (a)-[*1..3]->(b)", "a.p2 > 5 AS k, 1 AS one, min(a.p1) AS lo"},
      {"MATCH (a)-[*1..3]->(b)", "b.p1 AS k, sum(a.p2) AS s"},
      {"MATCH p = (a)-[*1..3]->(b)", "sum(a.p2) AS s, count(p) AS c"},
      {"MATCH p = (a:L2)-[*1..3]-(b)", "a.p1 AS k, sum(length(p)) AS s, max(a.p2) AS hi"},
      {"MATCH (a)-[*1..2]->(b)", "rand() < 2.0 AS k, sum(a.p2) AS s"},
      {"MATCH (a)-[*1..3]->(b) WHERE a.p1 > 2", "sum(a.p2) AS s, a.p1 AS k"},
      {"MATCH (a)-[*1..3]->(b) WHERE b.p1 > 2", "sum(a.p2) AS s"},
      {"OPTIONAL MATCH (a:L5)-[*1..2]->(b)", "sum(a.p2) AS s, count(*) AS c"},
      {"MATCH (a:L1) OPTIONAL MATCH (a)-[*1..2]->(b:L2)", "a.p1 AS k, sum(a.p2) AS s, count(*) AS c"},
      {"MATCH (a)-[r*1..3]->(b)", "sum(a.p2) AS s, count(r) AS c, max(b.p2) AS hi"},
      {"MATCH (a)-[*1..2]->(b)", "sum(a.p2) AS s, sum(toString(a.p1)) AS t"},
  };
  ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  for (int round = 0; round < 2; ++round) {
    expect_streamed_as_stepwise(cases, context, round);
    ASSERT_TRUE(g.compact());
  }
}

// The paths of a walk come shortest first, then by start: a start whose
// paths are all long meets the aggregates after the short paths of a later
// start. Here the integer sum turns to a float at the later start's one
// short path before the earlier start's long ones could overflow it.
TEST(MatchStream, StartAggregatesMeetThePathsInPathOrder) {
  graph::GraphStore g = st::declared_store();
  const std::int64_t big = 5'000'000'000'000'000'000;
  ASSERT_TRUE(g.apply(mu::InsertNode{st::node(1, {st::L(1)}, {{st::P(1), st::I(big)}})}));
  ASSERT_TRUE(g.apply(mu::InsertNode{st::node(5, {st::L(1)}, {{st::P(1), types::ScalarValue::float_(0.5)}})}));
  for (std::uint64_t id : {2, 3, 4, 6, 7}) ASSERT_TRUE(g.apply(mu::InsertNode{st::node(id)}));
  // 1 -> 2 -> 3 and 2 -> 4 (1 has a path of one hop and two of two), 5 -> 6,
  // and 7 -> 1, a start without the label or the value.
  const std::uint64_t edges[][2] = {{1, 2}, {2, 3}, {2, 4}, {5, 6}, {7, 1}};
  for (std::uint64_t i = 0; i < std::size(edges); ++i) {
    ASSERT_TRUE(g.apply(mu::InsertEdge{st::edge(i + 1, edges[i][0], edges[i][1], 1)}));
  }
  ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  const AggregationCase cases[] = {
      {"MATCH (a:L1)-[*1..2]->(b)", "sum(a.p1) AS s, min(a.p1) AS lo, max(a.p1) AS hi, count(*) AS c"},
      {"MATCH (a)-[*1..3]->(b)", "sum(a.p1) AS s, count(a.p1) AS c"},
      {"MATCH (a:L1)-[*0..2]->(b)", "sum(a.p1) AS s, avg(a.p1) AS m"},
      {"MATCH (a)-[*1..2]->(b)", "a.p1 IS NULL AS k, sum(a.p1) AS s"},
      {"MATCH (a)-[*1..3]->(b)", "count(DISTINCT a.p1) AS d, sum(DISTINCT a.p1) AS s, avg(DISTINCT a.p1) AS m"},
      {"MATCH (a)-[*0..2]->(b)", "a.p1 IS NULL AS k, min(DISTINCT a.p1) AS lo, count(DISTINCT a) AS c"},
      {"MATCH (a:L1)-[*1..2]->(b)", "sum(a.p1 + 1) AS s, sum(a.p1 * 2) AS t"},
  };
  expect_streamed_as_stepwise(cases, context, 0);
  const Answer got = answer(QueryEngine::execute("MATCH (a:L1)-[*1..2]->(b) RETURN sum(a.p1) AS s", context));
  ASSERT_EQ(got.error, "");
  ASSERT_EQ(got.rows.size(), 1U);
  ASSERT_TRUE(got.rows[0][0].as_scalar());
  EXPECT_EQ(got.rows[0][0].as_scalar()->kind(), types::ValueKind::Float);
  EXPECT_DOUBLE_EQ(got.rows[0][0].as_scalar()->as_float(), 3.0 * static_cast<double>(big));
}

// A start's paths of one length reach an integer sum at once: the sum must
// still be the adds one path at a time, overflowing exactly where they do,
// also where the start's value times its paths passes 64 bits but the
// running total does not (it comes back from an earlier negative start).
TEST(MatchStream, RepeatedStartsSumAsTheirPathsOneByOne) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kThird = kMax / 3;  // three of them are kMax - 1
  struct Case {
    std::int64_t first;               // one path
    std::int64_t repeated;            // three paths, after the first start's
    std::optional<std::int64_t> sum;  // none: the sum overflows
  };
  const Case cases[] = {
      {kMin + 1, std::int64_t{1} << 62, (std::int64_t{1} << 62) + 1},
      {1, kThird, kMax},
      {2, kThird, std::nullopt},
      {-1, -kThird, kMin + 1},
      {-2, -kThird, kMin},
      {-3, -kThird, std::nullopt},
      {kMax, 0, kMax},
      {kMax, 1, std::nullopt},
      {7, -5, -8},
  };
  for (const Case& c : cases) {
    graph::GraphStore g = st::declared_store();
    ASSERT_TRUE(g.apply(mu::InsertNode{st::node(1, {st::L(1)}, {{st::P(1), st::I(c.first)}})}));
    ASSERT_TRUE(g.apply(mu::InsertNode{st::node(3, {st::L(1)}, {{st::P(1), st::I(c.repeated)}})}));
    for (std::uint64_t id : {2, 4, 5, 6}) ASSERT_TRUE(g.apply(mu::InsertNode{st::node(id)}));
    const std::uint64_t edges[][2] = {{1, 2}, {3, 4}, {3, 5}, {3, 6}};
    for (std::uint64_t i = 0; i < std::size(edges); ++i) {
      ASSERT_TRUE(g.apply(mu::InsertEdge{st::edge(i + 1, edges[i][0], edges[i][1], 1)}));
    }
    ExecutionContext context;
    context.graph = &g;
    context.names = &g.catalog();
    const std::string label = fmt::format("{} then 3 x {}", c.first, c.repeated);
    const char* streamed = "MATCH (a:L1)-[*1..2]->(b) RETURN sum(a.p1) AS s, count(*) AS c, count(a.p1) AS n";
    const Answer got = answer(QueryEngine::execute(streamed, context));
    EXPECT_EQ(got, answer(QueryEngine::execute(
                       "MATCH (a:L1)-[*1..2]->(b) WITH *, 0 AS zero RETURN sum(a.p1) AS s, count(*) AS c, "
                       "count(a.p1) AS n",
                       context)))
        << label;
    if (!c.sum) {
      EXPECT_NE(got.error.find("overflow"), std::string::npos) << label << ": " << got.error;
      continue;
    }
    ASSERT_EQ(got.error, "") << label;
    ASSERT_EQ(got.rows.size(), 1U) << label;
    const std::vector<execution::ResultValue> want = {execution::ResultValue(types::ScalarValue::integer(*c.sum)),
                                                      execution::ResultValue(types::ScalarValue::integer(4)),
                                                      execution::ResultValue(types::ScalarValue::integer(4))};
    EXPECT_EQ(got.rows[0], want) << label;
  }
}

// Averages, minima and maxima take a start's repeated paths at once too:
// an average of integers only while its running sums stay integers a double
// holds exactly, so the sum is the adds one path at a time on both sides of
// 2^53, after a float or a fraction, and past it.
TEST(MatchStream, RepeatedStartsAverageAsTheirPathsOneByOne) {
  constexpr std::int64_t kExact = std::int64_t{1} << 53;
  const auto I = [](std::int64_t v) { return types::ScalarValue::integer(v); };
  const auto F = [](double v) { return types::ScalarValue::float_(v); };
  struct Case {
    types::ScalarValue first;     // one path
    types::ScalarValue repeated;  // three paths, after the first start's
  };
  const Case cases[] = {
      {I(kExact - 4), I(1)},
      {I(kExact - 2), I(1)},
      {I(kExact - 1), I(3)},
      {I(-kExact + 1), I(-1)},
      {I(kExact + 2), I(1)},
      {I(std::numeric_limits<std::int64_t>::max()), I(-7)},
      {I(5), I(kExact / 2)},
      {F(0.1), I(7)},
      {F(0.5), I(kExact - 1)},
      {F(1.0), I(1)},
      {I(1), F(1.0)},
      {F(std::nan("")), I(-3)},
      {I(-3), F(std::nan(""))},
      {types::ScalarValue::string("b"), I(2)},
      {I(0), I(0)},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    graph::GraphStore g = st::declared_store();
    ASSERT_TRUE(g.apply(mu::InsertNode{st::node(1, {st::L(1)}, {{st::P(1), c.first}})}));
    ASSERT_TRUE(g.apply(mu::InsertNode{st::node(3, {st::L(1)}, {{st::P(1), c.repeated}})}));
    for (std::uint64_t id : {2, 4, 5, 6}) ASSERT_TRUE(g.apply(mu::InsertNode{st::node(id)}));
    const std::uint64_t edges[][2] = {{1, 2}, {3, 4}, {3, 5}, {3, 6}};
    for (std::uint64_t e = 0; e < std::size(edges); ++e) {
      ASSERT_TRUE(g.apply(mu::InsertEdge{st::edge(e + 1, edges[e][0], edges[e][1], 1)}));
    }
    ExecutionContext context;
    context.graph = &g;
    context.names = &g.catalog();
    const std::string label = fmt::format("case {}", i);
    for (const char* aggregates : {"avg(a.p1) AS m, count(*) AS c", "min(a.p1) AS lo, max(a.p1) AS hi"}) {
      const Answer got =
          answer(QueryEngine::execute(fmt::format("MATCH (a:L1)-[*1..2]->(b) RETURN {}", aggregates), context));
      const Answer held = answer(QueryEngine::execute(
          fmt::format("MATCH (a:L1)-[*1..2]->(b) WITH *, 0 AS zero RETURN {}", aggregates), context));
      EXPECT_EQ(got, held) << label << ": " << aggregates;
      if (got.error.empty() && held.error.empty() && got.rows.size() == 1 && held.rows.size() == 1) {
        // Bit for bit, NaN and the sign of zero included.
        const types::ScalarValue* x = got.rows[0][0].as_scalar();
        const types::ScalarValue* y = held.rows[0][0].as_scalar();
        if (x && y && x->kind() == types::ValueKind::Float && y->kind() == types::ValueKind::Float) {
          EXPECT_EQ(std::bit_cast<std::uint64_t>(x->as_float()), std::bit_cast<std::uint64_t>(y->as_float()))
              << label << ": " << aggregates;
        }
      }
    }
  }
}

// The patterns of one clause stream together, each path of one feeding the
// next: no relationship twice in a row (anonymous ones too), starts bound by
// an earlier pattern, patterns the planner splits with a filter, and a named
// relationship repeated across patterns (the general walk's agreement).
TEST(MatchStream, PatternsOfOneClauseGiveWhatTheOperatorsGive) {
  graph::GraphStore g = shuffled_graph();
  const AggregationCase cases[] = {
      {"MATCH (a:L1), (b:L2)", "count(*) AS c"},
      {"MATCH (a:L1), (b:L2)", "id(a) % 3 AS k, count(*) AS c, collect(id(b)) AS l"},
      {"MATCH (a), (b)-->(c)", "count(*) AS c, count(b) AS d"},
      {"MATCH (a)-->(b), (c)-->(d)", "count(*) AS c"},
      {"MATCH (a)-[r]-(b), (c)-[s]-(d)", "collect([id(r), id(s)]) AS l"},
      {"MATCH (a)-[r]->(b), (b)-[s]->(c)", "count(*) AS c, sum(c.p2) AS s"},
      {"MATCH (a)-->(b), (b)-->(c), (c)-->(a)", "count(*) AS c"},
      {"MATCH (a:L1), (b:L1), (c:L2)", "count(*) AS c"},
      {"MATCH (a:L1), (b:L1) WHERE a.p1 = b.p1", "a.p1 AS k, count(*) AS c"},
      {"MATCH (a:L1), (b)-[r:T1]->(c) WHERE a.p1 > 3", "count(*) AS c, min(id(r)) AS lo"},
      {"MATCH p = (a)-->(b), q = (c)-[:T2]->(d)", "count(*) AS c, collect(length(p) + length(q)) AS l"},
      {"MATCH (a)-[r*1..2]->(b), (c)-[s]->(d)", "count(*) AS c"},
      {"MATCH (a)-[r]->(b), (c)-[r]->(d)", "count(*) AS c"},
      {"MATCH ACYCLIC (a)-->(b)-->(c), (d)-->(a)", "count(*) AS c"},
      {"MATCH (a:L5), (b)", "count(*) AS c"},
      {"MATCH (a), (b)-->(c) WHERE c.p2", "count(*) AS c"},
  };
  ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  for (int round = 0; round < 2; ++round) {
    expect_streamed_as_stepwise(cases, context, round);
    // Rows in path order through every pattern, into ORDER BY ... LIMIT.
    const char* ordered[] = {
        "MATCH (a:L1), (b)-[r]->(c) RETURN id(a) AS x, id(r) AS y ORDER BY a.p1 LIMIT 40",
        "MATCH (a)-[r]-(b), (c)-[s]-(d) RETURN id(r) AS x, id(s) AS y ORDER BY b.p1 DESC LIMIT 30",
    };
    for (const char* streamed : ordered) {
      std::string stepwise(streamed);
      stepwise.insert(stepwise.find(" RETURN "), " WITH *, 0 AS zero");
      EXPECT_EQ(answer(QueryEngine::execute(streamed, context)), answer(QueryEngine::execute(stepwise, context)))
          << streamed << " (round " << round << ")";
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

// Enough nodes for several blocks of the grouping and top-k sinks, in an
// order that their ids do not follow, with values that fail at known nodes:
// p2 is a string on node 1500 (sum fails), p3 a string on node 2600 (the key
// fails), p4 an integer on node 2100 (a predicate that is not boolean), p5
// near the integer limit on a few nodes (sums overflow in one order only).
graph::GraphStore block_graph() {
  graph::GraphStore g = st::declared_store();
  constexpr std::uint64_t kNodes = 3000;
  std::vector<std::uint64_t> ids(kNodes);
  std::iota(ids.begin(), ids.end(), 1);
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(11));
  for (std::uint64_t id : ids) {
    const auto n = static_cast<std::int64_t>(id);
    std::vector<graph::StoreLabelId> labels{st::L(1)};
    if (id % 3 == 0) labels.push_back(st::L(2));
    std::vector<graph::PropertyPair> props{
        {st::P(1), st::I(n * 7919 % 1000)},
        {st::P(2), id == 1500 ? st::S("x") : types::ScalarValue::float_(static_cast<double>(n % 97) / 7.0)},
        {st::P(3), id == 2600 ? st::S("y") : st::I(n % 13)},
        {st::P(4), id == 2100 ? st::I(1) : types::ScalarValue::boolean(id % 5 != 1)},
        {st::P(5), st::I(id % 1000 == 7 ? INT64_MAX - 10 : (id % 1000 == 8 ? -20 : 1))}};
    if (id % 11 == 0) props.pop_back();  // p5 missing: null for the aggregates
    EXPECT_TRUE(g.apply(mu::InsertNode{st::node(id, labels, props)}));
  }
  for (std::uint64_t i = 0; i < kNodes; ++i) {
    EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(kNodes - i, i + 1, (i * 31) % kNodes + 1, 1)}));
  }
  return g;
}

// The streamed MATCH gathers rows into blocks for a sink that evaluates a
// block at a time: values, row order and the first error are those of the
// rows materialised first.
TEST(MatchStream, BlocksGiveWhatRowsGive) {
  graph::GraphStore g = block_graph();
  const char* cases[] = {
      "MATCH (a:L1) RETURN a.p1 % 1000 AS k, count(*) AS c, sum(a.p3) AS s, avg(a.p2) AS m",
      "MATCH (a:L1) WHERE id(a) <> 1500 RETURN a.p1 % 10 AS k, count(*) AS c, sum(a.p2) AS s, avg(a.p2) AS m",
      "MATCH (a:L1) WHERE id(a) < 2600 RETURN a.p3 % 5 AS k, collect(id(a)) AS ids, stdev(a.p2) AS d",
      "MATCH (a) WHERE id(a) < 1500 OR id(a) > 1500 RETURN a.p1 % 2 AS k, sum(a.p5) AS s, count(a.p5) AS c",
      "MATCH (a:L2) RETURN id(a) % 7 AS k, collect(a.p1) AS l, min(a.p2) AS lo, max(a.p2) AS hi",
      "MATCH (a)-[r]->(b) RETURN b.p1 % 100 AS k, count(*) AS c, collect(id(r)) AS rs",
      "MATCH p = (a)-->(b:L2) WHERE id(a) <> 1500 RETURN a.p1 % 3 AS k, collect(length(p)) AS l, sum(a.p2) AS s",
      // A sum and a key that fail at different nodes.
      "MATCH (a:L1) RETURN a.p3 % 1000 AS k, sum(a.p2) AS s",
      // Only the key fails.
      "MATCH (a:L1) RETURN a.p3 % 1000 AS k, count(*) AS c",
      // A predicate that fails (node 2100) after a key in the sink does
      // (node 1500): see below; and one that fails first.
      "MATCH (a:L1) WHERE id(a) <> 1500 AND a.p4 RETURN a.p1 % 10 AS k, sum(a.p2) AS s",
      // Sums that overflow in path order.
      "MATCH (a) RETURN a.p1 % 1 AS k, sum(a.p5) AS s",
      // Top-k keys computed a block at a time.
      "MATCH (a:L1) RETURN id(a) AS i, a.p2 AS v ORDER BY a.p1 % 17 DESC, a.p2 LIMIT 25",
      "MATCH (a:L1) WHERE id(a) <> 1500 RETURN id(a) AS i ORDER BY a.p2 + a.p1 LIMIT 7",
      "MATCH (a:L1) RETURN id(a) AS i ORDER BY a.p2 * 2 LIMIT 3",
      "MATCH (a)-[r]->(b) RETURN id(r) AS i ORDER BY b.p1 % 31, id(r) DESC LIMIT 12",
  };
  ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  std::size_t failed = 0;
  for (int round = 0; round < 2; ++round) {
    for (const char* streamed : cases) {
      std::string stepwise(streamed);
      const auto at = stepwise.find(" RETURN ");
      stepwise.insert(at, " WITH *, 0 AS zero");
      const Answer want = answer(QueryEngine::execute(stepwise, context));
      EXPECT_EQ(answer(QueryEngine::execute(streamed, context)), want) << streamed << " (round " << round << ")";
      EXPECT_TRUE(!want.error.empty() || !want.rows.empty()) << stepwise;
      failed += want.error.empty() ? 0 : 1;
    }
    // Rows materialised first meet every predicate before the sink; streamed,
    // the key of node 1500 fails first, as without the failing predicate.
    const Answer interleaved = answer(QueryEngine::execute(
        "MATCH (a:L1)-[r]->(b) WHERE a.p4 OR id(r) < 0 RETURN a.p2 % 10 AS k, count(*) AS c", context));
    const Answer sink_first =
        answer(QueryEngine::execute("MATCH (a:L1)-[r]->(b) WHERE id(a) <> 2100 AND (a.p4 OR id(r) < 0) WITH *, 0 AS z "
                                    "RETURN a.p2 % 10 AS k, count(*) AS c",
                                    context));
    const Answer predicate_first = answer(QueryEngine::execute(
        "MATCH (a:L1)-[r]->(b) WHERE a.p4 OR id(r) < 0 WITH *, 0 AS z RETURN a.p2 % 10 AS k, count(*) AS c", context));
    EXPECT_NE(sink_first, predicate_first);
    EXPECT_FALSE(sink_first.error.empty());
    EXPECT_EQ(interleaved, sink_first);
    ASSERT_TRUE(g.compact());
  }
  EXPECT_GE(failed, 2u * 6);
}

// The grouping's unboxed paths (node rows without rows, blocks of rows,
// count(*) and count(v) without a row, sums and means of lane values) give
// what its general row-at-a-time path gives: the same statement with the
// key wrapped in a function call (which no block evaluates). Keys mix
// integers with equal floats, strings and nulls; arguments mix integers,
// floats, nulls, a string and values near the integer limit.
TEST(MatchStream, GroupingFastPathsGiveWhatTheRowPathGives) {
  graph::GraphStore g = st::declared_store();
  constexpr std::uint64_t kNodes = 1300;  // several blocks of node rows
  for (std::uint64_t id = 1; id <= kNodes; ++id) {
    const auto n = static_cast<std::int64_t>(id);
    std::vector<graph::PropertyPair> props;
    // p1: an integer key, its float twin on every fourth node.
    props.push_back({st::P(1), id % 4 == 0 ? types::ScalarValue::float_(static_cast<double>(n % 10)) : st::I(n % 10)});
    // p2: integers only (a column read directly), missing on every seventh
    // node past 3000 (blocks before that have keys of known groups only).
    if (id <= 3000 || id % 7 != 0) props.push_back({st::P(2), st::I(n * 37 % 1000)});
    // p3: a sum that overflows at node 701 and meets a boolean at node 711,
    // both in the group of p2 % 10 = 7 and in one block of rows.
    const bool big = id == 601 || id == 651 || id == 701;
    const types::ScalarValue p3 = id == 711 ? types::ScalarValue::boolean(true) : st::I(big ? INT64_MAX / 3 : n % 17);
    props.push_back({st::P(3), p3});
    props.push_back({st::P(4), id == 1100 ? st::S("y") : st::I(n % 6)});
    // p5: integers and floats of far apart magnitudes, so that float sums
    // and means depend on the order they are taken in.
    const double f = static_cast<double>(n) / 7.0 * (id % 9 == 0 ? 1e12 : 1.0);
    props.push_back({st::P(5), id % 3 == 0 ? types::ScalarValue::float_(f) : st::I(n)});
    std::vector<graph::StoreLabelId> labels{st::L(1)};
    if (id % 3 == 0) labels.push_back(st::L(2));
    if (id % 400 == 0) labels.push_back(st::L(3));
    EXPECT_TRUE(g.apply(mu::InsertNode{st::node(id, labels, props)}));
  }
  struct Case {
    const char* label;
    const char* key;
    const char* aggregates;
  };
  const Case cases[] = {
      {"L1", "a.p1", "count(*) AS c, count(a) AS n, count(a.p2) AS m, sum(a.p5) AS s, avg(a.p5) AS v"},
      {"L1", "a.p2 % 10", "count(*) AS c, count(a.p2) AS m, sum(a.p2) AS s, avg(a.p2) AS v, sum(a.p5) AS f"},
      {"L2", "a.p2 % 10", "count(*) AS c, count(a.p2) AS m, sum(a.p2) AS s, avg(a.p5) AS v"},
      {"L3", "a.p2 % 2", "count(*) AS c, sum(a.p2) AS s, collect(a.p2) AS l"},
      {"L1", "a.p1 % 3", "sum(a.p1) AS s, avg(a.p1) AS v, min(a.p5) AS lo, max(a.p5) AS hi, stdev(a.p5) AS d"},
      {"L1", "a.p4 % 4", "count(*) AS c, sum(a.p1) AS s"},
      {"L1", "a.p5 % 5", "count(*) AS c, avg(a.p2) AS v"},
      {"L1", "a.p2 + 1", "count(DISTINCT a.p5) AS c, sum(DISTINCT a.p2) AS s, percentileDisc(a.p5, 0.5) AS p"},
      {"L1", "a.p2 * 2", "count(a.p3) AS c, sum(a.p3) AS s, sum(a.p2) + count(*) AS t"},
      {"L1", "a.p2 % 10", "sum(a.p3) AS s, count(*) AS c"},
  };
  ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  std::size_t answered = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      const std::string streamed = fmt::format("MATCH (a:{}) RETURN {} AS k, {}", c.label, c.key, c.aggregates);
      const std::string blocks = fmt::format("MATCH (a:{}) WITH a RETURN {} AS k, {}", c.label, c.key, c.aggregates);
      const std::string general =
          fmt::format("MATCH (a:{}) WITH a RETURN head([{}]) AS k, {}", c.label, c.key, c.aggregates);
      const Answer want = answer(QueryEngine::execute(general, context));
      EXPECT_EQ(answer(QueryEngine::execute(streamed, context)), want) << streamed << " (round " << round << ")";
      EXPECT_EQ(answer(QueryEngine::execute(blocks, context)), want) << blocks << " (round " << round << ")";
      answered += want.error.empty() ? 1 : 0;
    }
    ASSERT_TRUE(g.compact());
  }
  // The key over p4 fails (node 1100), and the sums of p3.
  EXPECT_EQ(answered, 2u * 7);
}

// ORDER BY ... LIMIT over single nodes: the streamed node rows (keys read
// from columns, compared before any row is built), blocks of built rows, and
// the general row-at-a-time path (every key wrapped in a function call,
// which no block evaluates) keep the same rows in the same order. Keys tie
// a lot, mix integers with equal floats, nulls, strings and booleans; one
// fails at a known node.
TEST(MatchStream, TopKFastPathsGiveWhatTheRowPathGives) {
  graph::GraphStore g = st::declared_store();
  EXPECT_TRUE(g.apply(mu::DeclareProperty{"p6", st::P(6)}));
  constexpr std::uint64_t kNodes = 1300;  // several blocks of node rows
  std::vector<std::uint64_t> ids(kNodes);
  std::iota(ids.begin(), ids.end(), 1);
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(5));
  for (std::uint64_t id : ids) {
    const auto n = static_cast<std::int64_t>(id);
    std::vector<graph::PropertyPair> props;
    // p1: few distinct integers, their float twins on every fourth node.
    props.push_back({st::P(1), id % 4 == 0 ? types::ScalarValue::float_(static_cast<double>(n % 10)) : st::I(n % 10)});
    // p2: an integer column with ties, missing on every seventh node.
    if (id % 7 != 0) props.push_back({st::P(2), st::I(n * 37 % 200)});
    // p3: integers with strings among them.
    props.push_back({st::P(3), id % 5 == 0 ? st::S(id % 2 ? "b" : "a") : st::I(n % 13)});
    // p4: a key over it fails at node 1100.
    props.push_back({st::P(4), id == 1100 ? st::S("y") : st::I(n % 6)});
    // p5: floats, signed zeros among them; p6: booleans.
    props.push_back({st::P(5), types::ScalarValue::float_(id % 9 == 0 ? (id % 2 ? -0.0 : 0.0)
                                                                      : static_cast<double>(n % 23) / 3.0)});
    props.push_back({st::P(6), types::ScalarValue::boolean(id % 3 == 0)});
    std::vector<graph::StoreLabelId> labels{st::L(1)};
    if (id % 400 == 0) labels.push_back(st::L(3));
    EXPECT_TRUE(g.apply(mu::InsertNode{st::node(id, labels, props)}));
  }
  struct Case {
    const char* label;
    std::vector<const char*> keys;
    const char* rest;  // [SKIP n] LIMIT m
  };
  const Case cases[] = {
      {"L1", {"a.p1 DESC", "a.p2"}, "LIMIT 10"},
      {"L1", {"a.p2"}, "SKIP 5 LIMIT 25"},
      {"L1", {"a.p2 DESC"}, "LIMIT 30"},
      {"L1", {"a.p1 % 3", "a.p5 DESC"}, "LIMIT 40"},
      {"L1", {"a.p5", "a.p1 DESC"}, "LIMIT 60"},
      {"L1", {"a.p3"}, "LIMIT 20"},
      {"L1", {"a.p3 DESC", "a.p1"}, "LIMIT 20"},
      {"L1", {"a.p6", "a.p2 DESC"}, "LIMIT 8"},
      {"L1", {"a.p2 + a.p1"}, "LIMIT 7"},
      {"L1", {"1", "a.p2 DESC"}, "LIMIT 5"},
      {"L1", {"a.p2"}, "LIMIT 2000"},
      {"L1", {"a.p1"}, "SKIP 1290 LIMIT 1300"},
      {"L1", {"a.p2"}, "LIMIT 0"},
      {"L1", {"a.p4 % 4"}, "LIMIT 0"},
      {"L3", {"a.p2 DESC"}, "LIMIT 2"},
      {"L3", {"a.p1"}, "LIMIT 10"},
      // The key fails at node 1100, in every form.
      {"L1", {"a.p4 % 4", "a.p2"}, "LIMIT 5"},
      {"L1", {"a.p2", "a.p4 % 4 DESC"}, "LIMIT 5"},
  };
  ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  std::size_t failed = 0;
  for (int round = 0; round < 2; ++round) {
    for (const auto& c : cases) {
      std::string keys, wrapped;
      for (const char* k : c.keys) {
        std::string key(k);
        std::string order;
        if (auto at = key.find(' '); at != std::string::npos) {
          order = key.substr(at);
          key.resize(at);
        }
        keys += fmt::format("{}{}{}", keys.empty() ? "" : ", ", key, order);
        wrapped += fmt::format("{}head([{}]){}", wrapped.empty() ? "" : ", ", key, order);
      }
      const std::string items = "id(a) AS i, a.p1 AS x, a.p2 AS y";
      const std::string streamed = fmt::format("MATCH (a:{}) RETURN {} ORDER BY {} {}", c.label, items, keys, c.rest);
      const std::string blocks =
          fmt::format("MATCH (a:{}) WITH a RETURN {} ORDER BY {} {}", c.label, items, keys, c.rest);
      const std::string general =
          fmt::format("MATCH (a:{}) WITH a RETURN {} ORDER BY {} {}", c.label, items, wrapped, c.rest);
      const Answer want = answer(QueryEngine::execute(general, context));
      EXPECT_EQ(answer(QueryEngine::execute(streamed, context)), want) << streamed << " (round " << round << ")";
      EXPECT_EQ(answer(QueryEngine::execute(blocks, context)), want) << blocks << " (round " << round << ")";
      failed += want.error.empty() ? 0 : 1;
    }
    ASSERT_TRUE(g.compact());
  }
  EXPECT_EQ(failed, 2u * 2);
}

// Enough nodes for the single-node sinks to split them into chunks on
// several threads (four chunks), compacted. p1: an integer key with float
// twins; p2: integers with ties, missing on every eleventh node; p3: floats
// (see below); p4: a key
// over it fails at node 40001; p5: a few values near half the integer
// limit (sums overflow); p6: values past what a double holds exactly.
// The other forms keep the log's form: with some nodes labelled L2 instead
// of L1 or beside it, with some nodes deleted too, or inserted with their
// ids descending (rows no longer in id order).
enum class Form { Compacted, Logged, LoggedDeleted, IdsDescending };

graph::GraphStore many_nodes(Form form = Form::Compacted) {
  graph::GraphStore g = st::declared_store();
  EXPECT_TRUE(g.apply(mu::DeclareProperty{"p6", st::P(6)}));
  constexpr std::uint64_t kNodes = 3 * 16384 + 1000;
  for (std::uint64_t at = 1; at <= kNodes; ++at) {
    const std::uint64_t id = form == Form::IdsDescending ? kNodes + 1 - at : at;
    const auto n = static_cast<std::int64_t>(id);
    std::vector<graph::PropertyPair> props;
    props.push_back({st::P(1), id % 5 == 0 ? types::ScalarValue::float_(static_cast<double>(n % 3)) : st::I(n % 3)});
    if (id % 11 != 0) props.push_back({st::P(2), st::I(n * 7919 % 100000)});
    // p3: floats with ties, signed zeros and a few NaNs, missing on a few
    // nodes (fewer than some limits below keep).
    if (id % 4001 != 0) {
      double f = static_cast<double>(n * 31 % 5000) / 8.0;
      if (id % 17 == 0) f = id % 2 ? -0.0 : 0.0;
      if (id % 5000 == 17) f = std::nan("");
      props.push_back({st::P(3), types::ScalarValue::float_(f)});
    }
    props.push_back({st::P(4), id == 40001 ? st::S("y") : st::I(n % 6)});
    props.push_back({st::P(5), st::I(id % 12000 == 7 ? INT64_MAX / 2 : n % 100)});
    props.push_back({st::P(6), st::I(id % 1000 == 3 ? (std::int64_t{1} << 55) + n : n)});
    std::vector<graph::StoreLabelId> labels{st::L(1)};
    if (form != Form::Compacted && id % 7 == 0) labels = {st::L(2)};
    if (form != Form::Compacted && id % 13 == 0) labels.push_back(st::L(2));
    EXPECT_TRUE(g.apply(mu::InsertNode{st::node(id, labels, props)}));
  }
  if (form == Form::LoggedDeleted) {
    for (std::uint64_t id = 4; id <= kNodes; id += 19) {
      EXPECT_TRUE(g.apply(mu::DeleteNode{st::N(id), true, 2}));
    }
  }
  if (form == Form::Compacted) {
    EXPECT_TRUE(g.compact());
  }
  return g;
}

// Over many node rows the top-k and the grouping split them over threads:
// the rows kept (ties across chunk borders included), the groups, their
// values bit for bit, and the first error are those of the general path
// (keys wrapped in a function call, which no block evaluates).
TEST(MatchStream, SinksOverManyNodesGiveWhatOneThreadGives) {
  graph::GraphStore g = many_nodes();
  ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  // `input` is a clause before the MATCH: its rows each take the whole
  // label, and ties between them go to the earlier input row.
  struct TopCase {
    const char* keys;
    const char* wrapped;
    const char* limit;
    bool fails;
    const char* pattern = "a:L1";
    const char* input = "";
  };
  const TopCase tops[] = {
      {"a.p1", "head([a.p1])", "LIMIT 50", false},
      {"a.p1 DESC", "head([a.p1]) DESC", "SKIP 3 LIMIT 20", false},
      {"a.p2 DESC, a.p1", "head([a.p2]) DESC, head([a.p1])", "LIMIT 10", false},
      {"a.p2, a.p1 DESC", "head([a.p2]), head([a.p1]) DESC", "LIMIT 1000", false},
      {"a.p4 % 4, a.p2", "head([a.p4 % 4]), a.p2", "LIMIT 5", true},
      // A later key that fails where the first key has already lost.
      {"a.p2 DESC, a.p4 % 4", "head([a.p2]) DESC, head([a.p4 % 4])", "LIMIT 5", true},
      {"a.p1, a.p5 DESC", "head([a.p1]), head([a.p5]) DESC", "LIMIT 30", false, "a"},
      {"a.p5 DESC", "head([a.p5]) DESC", "LIMIT 12", false, "a:L2"},
      {"a.p1", "head([a.p1])", "LIMIT 40", false, "a:L1:L1"},
      {"a.p1 DESC, a.p5", "head([a.p1]) DESC, head([a.p5])", "LIMIT 25", false, "a:L1", "UNWIND [1, 2] AS x "},
      {"a.p2", "head([a.p2])", "LIMIT 3", false, "a:L1", "UNWIND [1, 2] AS x "},
      {"a.p2 DESC", "head([a.p2]) DESC", "LIMIT 3", false, "a:L9"},
      {"a.p2 DESC", "head([a.p2]) DESC", "LIMIT 3", false, "a:L1:L2"},
      // Plain integer and float columns read as typed keys: nulls, NaNs
      // (the worst kept key among them, or not) and signed zeros tie-break
      // as the general path does.
      {"a.p6 DESC, a.p2", "head([a.p6]) DESC, head([a.p2])", "LIMIT 10", false},
      {"a.p2, a.p6 DESC", "head([a.p2]), head([a.p6]) DESC", "LIMIT 7", false},
      {"a.p3 DESC, a.p2", "head([a.p3]) DESC, head([a.p2])", "LIMIT 5", false},
      {"a.p3 DESC", "head([a.p3]) DESC", "LIMIT 40", false},
      {"a.p3, a.p1 DESC", "head([a.p3]), head([a.p1]) DESC", "LIMIT 300", false},
      {"a.p3", "head([a.p3])", "LIMIT 30", false, "a:L2"},
  };
  const std::pair<Form, const char*> forms[] = {{Form::Compacted, "compacted"},
                                                {Form::Logged, "logged"},
                                                {Form::LoggedDeleted, "logged, deleted"},
                                                {Form::IdsDescending, "ids descending"}};
  for (const auto& [form, form_name] : forms) {
    graph::GraphStore store = form == Form::Compacted ? g : many_nodes(form);
    ExecutionContext in_form;
    in_form.graph = &store;
    in_form.names = &store.catalog();
    for (const auto& c : tops) {
      const bool input = *c.input != '\0';
      const std::string items = input ? "x, id(a) AS i, a.p2 AS v" : "id(a) AS i, a.p2 AS v";
      const std::string streamed =
          fmt::format("{}MATCH ({}) RETURN {} ORDER BY {} {}", c.input, c.pattern, items, c.keys, c.limit);
      const std::string general = fmt::format("{}MATCH ({}) WITH a{} RETURN {} ORDER BY {} {}", c.input, c.pattern,
                                              input ? ", x" : "", items, c.wrapped, c.limit);
      const Answer want = answer(QueryEngine::execute(general, in_form));
      EXPECT_EQ(answer(QueryEngine::execute(streamed, in_form)), want) << streamed << " (" << form_name << ")";
      EXPECT_EQ(want.error.empty(), !c.fails) << general << ": " << want.error;
      // Only the unknown label (and L2 before the forms that use it) has no rows.
      const bool none = std::string(c.pattern) == "a:L9" ||
                        (form == Form::Compacted && std::string(c.pattern).find("L2") != std::string::npos);
      EXPECT_EQ(want.rows.empty(), none || c.fails) << general << " (" << form_name << ")";
    }
  }
  struct GroupCase {
    const char* key;
    const char* aggregates;
    bool fails;
  };
  const GroupCase groups[] = {
      {"a.p5 % 100", "count(*) AS c, count(a.p2) AS n, sum(a.p2) AS s, avg(a.p2) AS v", false},
      {"a.p6 % 10", "count(*) AS c, sum(a.p6) AS s, avg(a.p2) AS v, sum(a.p2) AS t", false},
      {"a.p2 % 100", "count(*) AS c, count(a.p2) AS n, sum(a.p2) AS s, avg(a.p2) AS v", false},
      {"a.p2 % 7", "avg(a.p6) AS v, sum(a.p6) AS s", false},
      // The key's own property as an argument (read once for both), beside
      // another property with nulls.
      {"a.p6 % 100", "count(*) AS c, sum(a.p6) AS s, count(a.p6) AS n, avg(a.p2) AS v", false},
      {"(a.p6 + 1) % 100", "sum(a.p6 + 1) AS s, sum(a.p6) AS t, avg(a.p2) AS v", false},
      {"a.p2 % 1000", "count(*) AS c, avg(a.p5) AS v", false},
      {"a.p1", "count(*) AS c, sum(a.p2) AS s", false},
      {"a.p2 % 100", "sum(a.p1) AS s, avg(a.p1) AS v", false},
      {"a.p2 % 3", "sum(a.p5) AS s", true},
      {"a.p4 % 4", "count(*) AS c", true},
  };
  for (const auto& c : groups) {
    const std::string streamed = fmt::format("MATCH (a:L1) RETURN {} AS k, {}", c.key, c.aggregates);
    const std::string general = fmt::format("MATCH (a:L1) WITH a RETURN head([{}]) AS k, {}", c.key, c.aggregates);
    const Answer want = answer(QueryEngine::execute(general, context));
    EXPECT_EQ(answer(QueryEngine::execute(streamed, context)), want) << streamed;
    EXPECT_EQ(want.error.empty(), !c.fails) << general << ": " << want.error;
  }
}

// A large label scan is listed in parts on several threads: the rows are
// those of the store's one scan, in its order, over mixed labels, another
// layer, deleted and relabelled rows, in the logged form, compacted, and
// with deletions after compaction; a cancelled statement gets its error.
TEST(MatchStream, PartedLabelScanListsWhatOneScanLists) {
  graph::GraphStore g = st::declared_store();
  constexpr std::uint64_t kNodes = 300'000;
  std::mt19937_64 rng(5);
  for (std::uint64_t id = 1; id <= kNodes; ++id) {
    std::vector<graph::StoreLabelId> labels;
    if (rng() % 10 < 7) labels.push_back(st::L(1));
    if (rng() % 3 == 0) labels.push_back(st::L(2));
    const auto layer = id % 97 == 0 ? types::Layer::KNOWLEDGE : types::Layer::OBSERVED;
    ASSERT_TRUE(g.apply(mu::InsertNode{st::node(id, labels, {}, 1, layer)}));
  }
  // Relabels only, or deletes too: without deleted rows the scan reads the
  // label runs a page at a time.
  auto change = [&](graph::GraphStore& s, std::uint64_t every, std::uint64_t from, bool deletes = true) {
    for (std::uint64_t id = from; id <= kNodes; id += every) {
      if (deletes) {
        ASSERT_TRUE(s.apply(mu::DeleteNode{st::N(id), true, 2}));
      }
      if (id + 2 > kNodes) continue;
      ASSERT_TRUE(s.apply(mu::AddNodeLabels{st::N(id + 1), {st::L(2)}, 2}));
      ASSERT_TRUE(s.apply(mu::RemoveNodeLabels{st::N(id + 2), {st::L(1)}, 2}));
    }
  };
  graph::GraphStore fresh = g;
  change(g, 1013, 500);
  auto check = [&](const graph::GraphStore& s, const char* form) {
    ExecutionContext context;
    context.graph = &s;
    context.names = &s.catalog();
    const std::optional<graph::StoreLabelId> labels[] = {std::nullopt, st::L(1), st::L(2), st::L(9)};
    for (const auto& label : labels) {
      for (const LayerMask layers : {LayerMask::all(), LayerMask::observed()}) {
        std::vector<std::uint32_t> want;
        graph::NodeScan scan(s, label, layers);
        while (auto n = scan.next()) want.push_back(n->row());
        std::vector<std::uint32_t> got{7};  // replaced, not appended to
        ASSERT_TRUE(scan_label_rows(s, label, layers, context, got));
        EXPECT_EQ(got, want) << form << " label " << (label ? label->value : 0) << " layers " << int(layers.bits);
        // Parts whose borders fall inside the column pages.
        std::vector<std::uint32_t> joined;
        for (std::uint64_t begin = 0; begin < s.node_rows(); begin += 77'777) {
          graph::NodeScan part(s, label, layers, begin, begin + 77'777);
          while (auto n = part.next()) joined.push_back(n->row());
        }
        EXPECT_EQ(joined, want) << form;
      }
    }
    ExecutionContext cancelled = context;
    cancelled.cancellation = types::CancellationToken();
    cancelled.cancellation.cancel();
    std::vector<std::uint32_t> out;
    EXPECT_FALSE(scan_label_rows(s, st::L(1), LayerMask::all(), cancelled, out)) << form;
  };
  check(g, "logged");
  change(fresh, 1013, 500, false);
  check(fresh, "logged, nothing deleted");
  graph::GraphStore compacted = g;
  ASSERT_TRUE(compacted.compact());
  check(compacted, "compacted");
  graph::GraphStore relabelled = compacted;
  // Label overrides end before the last rows, which read the base lists.
  change(relabelled, 3001, 700, false);
  check(relabelled, "relabelled after compaction");
  change(compacted, 2003, 900);
  check(compacted, "changed after compaction");
}

}  // namespace
}  // namespace qv::cypher::exec::match_stream_test

// MATCH at scale: a compacted store of N nodes (all labelled Person, an
// integer `age` and `id`) and 10 relationships of type KNOWS per node to
// uniform random targets, built once per size in memory.
// - one hop from the label scan, counted (`RETURN count(*)`): edges/s;
// - one hop from the label scan grouped by the far node's age bucket;
// - two hops from one bound node, counted, streamed and materialised;
// - the whole-graph two-hop count (N * 100 paths);
// - grouping and ORDER BY ... LIMIT over the label scan (the peer classes).
// Statements run through QueryEngine::execute (plan cache hit after the
// first run). Run with --benchmark_filter=BM_Scale for the 1M/10M figures.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>

#include "cypher/exec/match.h"
#include "cypher/exec/operator_loop.h"
#include "cypher/exec/query_engine.h"
#include "cypher/plan/planner.h"
#include "cypher/syntax/parser.h"
#include "graph/store/graph_store.h"
#include "knows_graph.h"

namespace {

using namespace qv::graph;
using qv::types::EdgeId;
using qv::types::LabelId;
using qv::types::Layer;
using qv::types::NodeId;
using qv::types::PropertyId;
using qv::types::RelationshipTypeId;
using qv::types::ScalarValue;

constexpr std::uint64_t kDegree = 10;

const GraphStore& people(std::uint64_t nodes, bool compacted = true) {
  static std::map<std::pair<std::uint64_t, bool>, GraphStore> cache;
  if (auto it = cache.find({nodes, compacted}); it != cache.end()) return it->second;
  GraphStore g = qv::bench::knows_graph(
      nodes, kDegree, {"id", "age"},
      [](std::uint64_t i, auto& next) {
        return std::vector<ScalarValue>{ScalarValue::integer(static_cast<std::int64_t>(i)),
                                        ScalarValue::integer(static_cast<std::int64_t>(next() % 100'000))};
      },
      compacted);
  return cache.emplace(std::pair(nodes, compacted), std::move(g)).first->second;
}

// Runs the statement; items are what `per_run` says one run processes.
void run(benchmark::State& state, const char* text, double per_run, bool compacted = true,
         std::uint64_t row_budget = UINT64_MAX) {
  const GraphStore& g = people(static_cast<std::uint64_t>(state.range(0)), compacted);
  qv::cypher::exec::ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  context.row_budget = row_budget;
  if (auto warm = qv::cypher::exec::QueryEngine::execute(text, context); !warm) {
    state.SkipWithError(warm.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto out = qv::cypher::exec::QueryEngine::execute(text, context);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(static_cast<double>(state.iterations()) * per_run));
}

double nodes_of(const benchmark::State& state) { return static_cast<double>(state.range(0)); }

void BM_ScaleOneHopCount(benchmark::State& state) {
  run(state, "MATCH (a:Person)-[r:KNOWS]->(b) RETURN count(*) AS c", nodes_of(state) * kDegree);
}
BENCHMARK(BM_ScaleOneHopCount)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// Aggregates over a pattern stream its paths: they answer under a row
// budget far below the number of paths (a device's budget), in memory that
// does not grow with the paths. Three shapes: a count of the relationship
// with labelled ends, a sum over the far node, a filtered count.
constexpr std::uint64_t kSmallRowBudget = 100'000;

void BM_ScaleRelationshipCount(benchmark::State& state) {
  run(state, "MATCH (:Person)-[r:KNOWS]->(:Person) RETURN count(r)", nodes_of(state) * kDegree, true, kSmallRowBudget);
}
BENCHMARK(BM_ScaleRelationshipCount)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_ScaleRelationshipSum(benchmark::State& state) {
  run(state, "MATCH (x:Person)-[:KNOWS]->(y:Person) RETURN sum(y.age) AS s", nodes_of(state) * kDegree, true,
      kSmallRowBudget);
}
BENCHMARK(BM_ScaleRelationshipSum)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_ScaleRelationshipFilteredCount(benchmark::State& state) {
  run(state, "MATCH (p:Person)-[k:KNOWS]->(q) WHERE q.age < 50000 RETURN count(*) AS c", nodes_of(state) * kDegree,
      true, kSmallRowBudget);
}
BENCHMARK(BM_ScaleRelationshipFilteredCount)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

// The product of a label with itself (N^2 pairs), streamed pair by pair into
// a count, a filtered count and a grouping.
double pairs_of(const benchmark::State& state) { return nodes_of(state) * nodes_of(state); }

void BM_ProductCount(benchmark::State& state) {
  run(state, "MATCH (a:Person), (b:Person) RETURN count(*) AS c", pairs_of(state));
}
BENCHMARK(BM_ProductCount)->Arg(3'000)->Unit(benchmark::kMillisecond);

void BM_ProductFilteredCount(benchmark::State& state) {
  run(state, "MATCH (x:Person), (y:Person) WHERE x.age < y.age RETURN count(*) AS c", pairs_of(state));
}
BENCHMARK(BM_ProductFilteredCount)->Arg(3'000)->Unit(benchmark::kMillisecond);

void BM_ProductGroupBy(benchmark::State& state) {
  run(state, "MATCH (a:Person), (b:Person) RETURN a.age % 10 AS k, count(b) AS c", pairs_of(state));
}
BENCHMARK(BM_ProductGroupBy)->Arg(3'000)->Unit(benchmark::kMillisecond);

void BM_ScaleOneHopGroupBy(benchmark::State& state) {
  run(state, "MATCH (a:Person)-[r:KNOWS]->(b) RETURN b.age % 100 AS bucket, count(*) AS c", nodes_of(state) * kDegree);
}
BENCHMARK(BM_ScaleOneHopGroupBy)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

void BM_ScaleTwoHopCountAll(benchmark::State& state) {
  run(state, "MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN count(c) AS c", nodes_of(state) * kDegree * kDegree);
}
BENCHMARK(BM_ScaleTwoHopCountAll)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(2);

// Counts over variable-length walks stream their paths: one and two hops
// out, exactly two hops either way with the relationships named, and two
// steps after one another. The held variant runs the first through the row
// operators (a WITH keeps the stream from reaching the count), which hold a
// row per path: a smaller graph only.
constexpr const char* kWalkCountText = "MATCH (a:Person)-[:KNOWS*1..2]->(b) RETURN count(*) AS c";

void BM_ScaleWalkCount(benchmark::State& state) {
  run(state, kWalkCountText, nodes_of(state) * (kDegree + kDegree * kDegree));
}
BENCHMARK(BM_ScaleWalkCount)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_ScaleWalkCountEitherWay(benchmark::State& state) {
  run(state, "MATCH (x:Person)-[r:KNOWS*2..2]-(y:Person) RETURN count(r) AS c",
      nodes_of(state) * 4 * kDegree * kDegree);
}
BENCHMARK(BM_ScaleWalkCountEitherWay)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_ScaleWalkCountTwoSteps(benchmark::State& state) {
  run(state, "MATCH (a:Person)-[:KNOWS]->(b)-[*0..1]->(c) RETURN count(c) AS n",
      nodes_of(state) * (kDegree + kDegree * kDegree));
}
BENCHMARK(BM_ScaleWalkCountTwoSteps)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Aggregates of the walk's start: each start's paths are counted, and its
// row goes to the host's aggregates once a path (against BM_ScaleWalkCount).
void BM_ScaleWalkSum(benchmark::State& state) {
  run(state, "MATCH (a:Person)-[:KNOWS*1..2]->(b) RETURN sum(a.age) AS s",
      nodes_of(state) * (kDegree + kDegree * kDegree));
}
BENCHMARK(BM_ScaleWalkSum)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

void BM_ScaleWalkAggregates(benchmark::State& state) {
  run(state, "MATCH (p:Person)-[r:KNOWS*2..2]-(q) RETURN avg(p.age) AS m, min(p.age) AS lo, max(p.age) AS hi",
      nodes_of(state) * 4 * kDegree * kDegree);
}
BENCHMARK(BM_ScaleWalkAggregates)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// An average and a maximum grouped by a key of the start: each start's
// repeated paths reach them at once (against BM_ScaleWalkGrouped).
void BM_ScaleWalkAverageGrouped(benchmark::State& state) {
  run(state, "MATCH (a:Person)-[:KNOWS*1..2]->(b) RETURN a.age % 10 AS k, avg(a.age) AS m, max(a.id) AS hi",
      nodes_of(state) * (kDegree + kDegree * kDegree));
}
BENCHMARK(BM_ScaleWalkAverageGrouped)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// DISTINCT aggregates of the start: each start's value is looked up once,
// its repeated paths only counted.
void BM_ScaleWalkDistinct(benchmark::State& state) {
  run(state, "MATCH (a:Person)-[:KNOWS*1..2]->(b) RETURN count(DISTINCT a.age) AS d, sum(DISTINCT a.id) AS s",
      nodes_of(state) * (kDegree + kDegree * kDegree));
}
BENCHMARK(BM_ScaleWalkDistinct)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Grouped by a key of the start: a group per start value, no path held.
void BM_ScaleWalkGrouped(benchmark::State& state) {
  run(state, "MATCH (a:Person)-[:KNOWS*1..2]->(b) RETURN a.age % 100 AS k, sum(a.id) AS s, count(*) AS c",
      nodes_of(state) * (kDegree + kDegree * kDegree));
}
BENCHMARK(BM_ScaleWalkGrouped)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// Three hops: a thousand paths of one length per start, which reach the
// integer sum and count(*) at once.
void BM_ScaleWalkSumLong(benchmark::State& state) {
  run(state, "MATCH (a:Person)-[:KNOWS*3..3]->(b) RETURN sum(a.age) AS s, count(*) AS c",
      nodes_of(state) * kDegree * kDegree * kDegree);
}
BENCHMARK(BM_ScaleWalkSumLong)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_ScaleWalkCountLong(benchmark::State& state) {
  run(state, "MATCH (a:Person)-[:KNOWS*3..3]->(b) RETURN count(*) AS c", nodes_of(state) * kDegree * kDegree * kDegree);
}
BENCHMARK(BM_ScaleWalkCountLong)->Arg(10'000)->Unit(benchmark::kMillisecond);

void BM_ScaleWalkCountHeld(benchmark::State& state) {
  run(state, "MATCH (a:Person)-[:KNOWS*1..2]->(b) WITH *, 0 AS zero RETURN count(*) AS c",
      nodes_of(state) * (kDegree + kDegree * kDegree));
}
BENCHMARK(BM_ScaleWalkCountHeld)->Arg(10'000)->Unit(benchmark::kMillisecond);

// The two peer classes that read a whole label.
constexpr const char* kGroupByText = "MATCH (p:Person) RETURN p.age % 100 AS bucket, count(*) AS c, avg(p.age) AS a";
constexpr const char* kOrderByLimitText = "MATCH (p:Person) RETURN p.id, p.age ORDER BY p.age DESC, p.id LIMIT 10";

void BM_ScaleGroupBy(benchmark::State& state) { run(state, kGroupByText, nodes_of(state)); }
// The peer classes split large scans over threads: CPU time is the whole
// process's, and the wall time is reported beside it.
BENCHMARK(BM_ScaleGroupBy)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// 1,000 groups by an integer key with count, sum and avg over the label scan.
void BM_ScaleGroupCountSumAvg(benchmark::State& state) {
  run(state, "MATCH (p:Person) RETURN p.id % 1000 AS k, count(*) AS c, sum(p.age) AS s, avg(p.age) AS a",
      nodes_of(state));
}
BENCHMARK(BM_ScaleGroupCountSumAvg)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The same over the MATCH rows materialised first (`WITH p`): the grouping
// takes its input as one batch, keys and arguments a block at a time.
void BM_ScaleGroupCountSumAvgBatch(benchmark::State& state) {
  run(state, "MATCH (p:Person) WITH p RETURN p.id % 1000 AS k, count(*) AS c, sum(p.age) AS s, avg(p.age) AS a",
      nodes_of(state));
}
BENCHMARK(BM_ScaleGroupCountSumAvgBatch)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// A projection of computed items over materialised MATCH rows, counted.
void BM_ScaleProjectBatch(benchmark::State& state) {
  run(state, "MATCH (p:Person) WITH p.id + p.age AS x, p.age AS y WITH count(x) AS c RETURN c", nodes_of(state));
}
BENCHMARK(BM_ScaleProjectBatch)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_ScaleOrderByLimit(benchmark::State& state) { run(state, kOrderByLimitText, nodes_of(state)); }
BENCHMARK(BM_ScaleOrderByLimit)
    ->Arg(100'000)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// The two peer classes over the store as loading left it, not compacted
// (label and property reads go through the logged form), as a database
// loaded by statements serves them.
void BM_ScaleGroupByLogged(benchmark::State& state) { run(state, kGroupByText, nodes_of(state), false); }
BENCHMARK(BM_ScaleGroupByLogged)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->UseRealTime();

void BM_ScaleOrderByLimitLogged(benchmark::State& state) { run(state, kOrderByLimitText, nodes_of(state), false); }
BENCHMARK(BM_ScaleOrderByLimitLogged)
    ->Arg(1'000'000)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Two hops from one node already bound in the input row: the MATCH and the
// count as one operator step (streamed), and the bare MATCH that builds a
// row per path. Items are paths.
void two_hop_from_one(benchmark::State& state, bool streamed) {
  using namespace qv::cypher;
  const GraphStore& g = people(static_cast<std::uint64_t>(state.range(0)));
  GraphReadView view(g);
  exec::ExecutionState st(view, nullptr);
  st.record_reads = false;
  exec::ExecutionContext context;
  auto q = parser::parse("MATCH (a)-[:KNOWS]->(b)-[:KNOWS]->(c) RETURN count(c) AS n");
  const auto& clauses = std::get<stmt::Query>(q->statement).body.clauses;
  const OperatorSequence ops = lower(clauses);
  const Pattern& pattern = ops[0].get<op::Match>()->pattern;
  std::uint32_t start = 0;
  std::int64_t paths = 0;
  for (auto _ : state) {
    qv::execution::Row row;
    row.insert("a", qv::execution::BindingValue::node(start));
    start = (start + 7919) % static_cast<std::uint32_t>(state.range(0));
    std::vector<qv::execution::Row> rows;
    rows.push_back(std::move(row));
    if (streamed) {
      auto step = exec::apply_operator_sequence_step(ops, 0, std::move(rows), st, context, nullptr);
      if (!step || step->consumed != 2) {
        state.SkipWithError("the count was not streamed");
        return;
      }
      paths += step->rows.front().get("n")->as_value()->as_scalar()->as_integer();
    } else {
      auto out = exec::match_pattern(std::move(rows), pattern, false, st, context);
      paths += out ? static_cast<std::int64_t>(out->size()) : 0;
    }
  }
  state.SetItemsProcessed(paths);
}

void BM_ScaleTwoHopFromOneCount(benchmark::State& state) { two_hop_from_one(state, true); }
BENCHMARK(BM_ScaleTwoHopFromOneCount)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void BM_ScaleTwoHopFromOneRows(benchmark::State& state) { two_hop_from_one(state, false); }
BENCHMARK(BM_ScaleTwoHopFromOneRows)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

}  // namespace

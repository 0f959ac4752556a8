// Whole statements through QueryEngine::execute: preparation (a plan-cache
// hit after the first run), placement, the host run and rendering.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

#include "bench_graph.h"
#include "cypher/exec/query_engine.h"
#include "graph/store/graph_store.h"

namespace {

using namespace qv::graph;
using qv::types::EdgeId;
using qv::types::LabelId;
using qv::types::Layer;
using qv::types::NodeId;
using qv::types::PropertyId;
using qv::types::RelationshipTypeId;
using qv::types::ScalarValue;

using qv::bench::big_graph;
using qv::bench::kNodes;

// Rows of the statement per second; an engine error stops the benchmark.
void run_statement(benchmark::State& state, const char* text) {
  const GraphStore& g = big_graph();
  qv::cypher::exec::ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  // The first run prepares the plan (statistics, planning, the cache fill);
  // the loop measures the cached path.
  if (auto warm = qv::cypher::exec::QueryEngine::execute(text, context); !warm) {
    state.SkipWithError(warm.error().message().c_str());
    return;
  }
  std::int64_t rows = 0;
  for (auto _ : state) {
    auto out = qv::cypher::exec::QueryEngine::execute(text, context);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    for (const auto& b : out->result.batches) rows += static_cast<std::int64_t>(b.row_count);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(rows);
}

void BM_EngineCountLabel(benchmark::State& state) { run_statement(state, "MATCH (n:L1) RETURN count(n)"); }
BENCHMARK(BM_EngineCountLabel);

void BM_EngineCountRelationshipType(benchmark::State& state) {
  run_statement(state, "MATCH ()-[r:T]->() RETURN count(r)");
}
BENCHMARK(BM_EngineCountRelationshipType);

// One hop from the 100,000 labelled nodes: about 500,000 result rows.
void BM_EngineOneHop(benchmark::State& state) { run_statement(state, "MATCH (a:L1)-[r]->(b) RETURN b"); }
BENCHMARK(BM_EngineOneHop)->Unit(benchmark::kMillisecond);

// A filtered node scan that stops at its LIMIT.
void BM_EngineFilteredScanLimit(benchmark::State& state) {
  run_statement(state, "MATCH (n:L1) WHERE n.p > 1000 RETURN n LIMIT 10");
}
BENCHMARK(BM_EngineFilteredScanLimit);

}  // namespace

namespace {

// The two full-scan classes of the side-by-side comparison with an embedded
// peer, over the 100,000 labelled nodes: grouping by a computed key, and
// ORDER BY ... LIMIT. Rows/s counts the nodes scanned.
void run_scan_statement(benchmark::State& state, const char* text) {
  run_statement(state, text);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * (qv::bench::kNodes / 2)));
}

void BM_EngineGroupByComputedKey(benchmark::State& state) {
  run_scan_statement(state, "MATCH (n:L1) RETURN n.p % 100 AS bucket, count(*) AS c, avg(n.p) AS a");
}
BENCHMARK(BM_EngineGroupByComputedKey)->Unit(benchmark::kMillisecond);

void BM_EngineOrderByLimit(benchmark::State& state) {
  run_scan_statement(state, "MATCH (n:L1) RETURN n.p AS p ORDER BY n.p DESC, id(n) LIMIT 10");
}
BENCHMARK(BM_EngineOrderByLimit)->Unit(benchmark::kMillisecond);

}  // namespace

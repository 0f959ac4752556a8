// Whole statements through QueryEngine::execute: preparation (a plan-cache
// hit after the first run), placement, the host run and rendering.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>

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

constexpr std::uint64_t kNodes = 200'000;
constexpr std::uint64_t kDegree = 5;

// 200,000 nodes (every second one labelled L1) and 1,000,000 relationships
// of type T to random targets.
const GraphStore& big_graph() {
  static const GraphStore g = [] {
    GraphStore s;
    (void)s.apply(mutation::DeclareLabel{"L1", LabelId(1)});
    (void)s.apply(mutation::DeclareProperty{"p", PropertyId(1)});
    (void)s.apply(mutation::DeclareRelationshipType{"T", RelationshipTypeId(1)});
    for (std::uint64_t i = 0; i < kNodes; ++i) {
      NodeInput in{NodeId(i + 1), Layer::OBSERVED, 1, {}, {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(i))}}};
      if (i % 2 == 0) in.labels.push_back(LabelId(1));
      (void)s.apply(mutation::InsertNode{std::move(in)});
    }
    std::mt19937_64 rng(3);
    std::uint64_t id = 1;
    for (std::uint64_t i = 0; i < kNodes; ++i) {
      for (std::uint64_t k = 0; k < kDegree; ++k) {
        EdgeInput e{EdgeId(id++), NodeId(i + 1), NodeId(rng() % kNodes + 1), RelationshipTypeId(1), Layer::OBSERVED, 1,
                    {}};
        (void)s.apply(mutation::InsertEdge{std::move(e)});
      }
    }
    return s;
  }();
  return g;
}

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

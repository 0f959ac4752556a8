// One-hop MATCH read from the store and from a CPU backend whose image is
// current: what the resident route costs when the device is the CPU.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>

#include "bench_graph.h"
#include "cypher/exec/query_engine.h"
#include "execution/cpu/cpu_backend.h"

namespace {

using qv::bench::big_graph;

const qv::execution::CpuBackend& current_backend() {
  static const std::unique_ptr<qv::execution::CpuBackend> backend = [] {
    auto b = std::make_unique<qv::execution::CpuBackend>(qv::execution::DeviceMemoryGovernor(8ULL << 30, 0));
    auto snapshot = big_graph().snapshot();
    if (!snapshot) return b;
    (void)b->admit_project(qv::execution::ResidentProjectImage::graph_only(
        qv::types::Rc<qv::graph::GraphSnapshot>::make(std::move(*snapshot))));
    return b;
  }();
  return *backend;
}

void run(benchmark::State& state, const char* text, bool resident) {
  const qv::graph::GraphStore& g = big_graph();
  qv::cypher::exec::ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  context.expected_bookmark = {0, g.revision()};
  if (resident) context.backend = const_cast<qv::execution::CpuBackend*>(&current_backend());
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

// About 500,000 rows from the 100,000 labelled nodes.
void BM_OneHopFromStore(benchmark::State& state) { run(state, "MATCH (a:L1)-[r]->(b) RETURN b", false); }
BENCHMARK(BM_OneHopFromStore)->Unit(benchmark::kMillisecond);
void BM_OneHopFromCpuImage(benchmark::State& state) { run(state, "MATCH (a:L1)-[r]->(b) RETURN b", true); }
BENCHMARK(BM_OneHopFromCpuImage)->Unit(benchmark::kMillisecond);

// One start node found through the pushed-down equality, then its hops.
void BM_PointHopFromStore(benchmark::State& state) { run(state, "MATCH (a:L1 {p: 5000})-->(b) RETURN b", false); }
BENCHMARK(BM_PointHopFromStore)->Unit(benchmark::kMillisecond);
void BM_PointHopFromCpuImage(benchmark::State& state) { run(state, "MATCH (a:L1 {p: 5000})-->(b) RETURN b", true); }
BENCHMARK(BM_PointHopFromCpuImage)->Unit(benchmark::kMillisecond);

}  // namespace

// `MATCH (n:Person) WHERE n.id % 10 = 0 DETACH DELETE n` through the engine
// over N Person nodes chained by KNOWS (i -> i + 1): the resident route on
// the Metal backend (`cpu:0`) and on the CPU backend (`cpu:1`), both holding
// an image of the same graph, so the figure is the whole statement's,
// publication included, as a session sees it. The engine yields the
// statement's mutations without committing them, so every iteration deletes
// from the same graph. Sizes past 1M are for runs under the big-memory lock
// (10M peaks near 8 GB: the store, its snapshot and both images).

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>

#include "../cypher/resident_runs.h"
#include "gpu/metal/metal_backend.h"

namespace {

using namespace qv;

constexpr const char* kDetachDeleteTenth = "MATCH (n:Person) WHERE n.id % 10 = 0 DETACH DELETE n";

// The Metal backend holding the graph's image, one graph at a time.
execution::ExecutionBackend& metal_backend(const bench::ResidentGraph& g) {
  static std::unique_ptr<execution::ExecutionBackend> held;
  static const bench::ResidentGraph* held_graph = nullptr;
  if (!held || held_graph != &g) {
    held.reset();
    held = std::move(*gpu::MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(UINT64_MAX, 0)));
    auto snapshot = g.store.snapshot();
    if (!snapshot || !held->admit_project(execution::ResidentProjectImage::graph_only(
                         types::Rc<graph::GraphSnapshot>::make(std::move(*snapshot)))))
      std::abort();
    held_graph = &g;
  }
  return *held;
}

void BM_DetachDeleteTenthStatement(benchmark::State& state) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const bool metal = state.range(1) == 0;
  const bench::ResidentGraph& g = bench::resident_graph(nodes, bench::build_person_chain);
  cypher::exec::ExecutionContext context = bench::graph_context(g);
  context.statistics = &*g.statistics;
  bench::offer_writes(context, g, nodes + 1, nodes + 1, metal ? &metal_backend(g) : nullptr);
  bench::run_resident_statement(state, context, kDetachDeleteTenth, true, cypher::resident::ResidentFamily::Delete);
}
BENCHMARK(BM_DetachDeleteTenthStatement)
    ->ArgNames({"nodes", "cpu"})
    ->Apply([](benchmark::internal::Benchmark* b) {
      // Both roads of a graph before the next graph: one Metal image a size.
      for (const std::int64_t nodes : {1'000'000, 3'000'000, 10'000'000})
        for (const std::int64_t road : {0, 1}) b->Args({nodes, road});
    })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

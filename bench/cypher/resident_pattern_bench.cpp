// Pattern predicates over every node, host against the resident route on a
// CPU image, over a Person/KNOWS graph of 1M nodes with one outgoing
// relationship each (to a random node, so about 63 % have one coming in):
// one hop in, a NOT EXISTS of one hop, and two hops in beside one out.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>

#include "cypher/exec/query_engine.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/index/statistics.h"
#include "graph/store_index/store_index_graph.h"
#include "knows_graph.h"
#include "resident_runs.h"

namespace {

struct Fixture {
  qv::graph::GraphStore graph;
  std::unique_ptr<qv::execution::CpuBackend> backend;
  std::optional<qv::graph::StatisticsSnapshot> statistics;
};

Fixture& fixture(std::uint64_t nodes) {
  static std::map<std::uint64_t, std::unique_ptr<Fixture>> fixtures;
  auto& slot = fixtures[nodes];
  if (!slot) {
    // One graph at a time: the larger one replaces the smaller.
    fixtures.clear();
    auto f = std::make_unique<Fixture>();
    f->graph = qv::bench::knows_graph(nodes, 1, {},
                                      [](std::uint64_t, auto&) { return std::vector<qv::types::ScalarValue>{}; });
    f->statistics =
        qv::graph::StatisticsSnapshot::collect_project(qv::graph::StoreIndexGraph(f->graph), nullptr, nullptr);
    f->backend = qv::bench::backend_with_graph(f->graph, 8ULL << 30);
    fixtures[nodes] = std::move(f);
    return *fixtures[nodes];
  }
  return *slot;
}

void run(benchmark::State& state, const char* text, bool resident) {
  Fixture& f = fixture(static_cast<std::uint64_t>(state.range(0)));
  qv::cypher::exec::ExecutionContext context;
  context.graph = &f.graph;
  context.names = &f.graph.catalog();
  context.expected_bookmark = {0, f.graph.revision()};
  context.backend = f.backend.get();
  context.statistics = &*f.statistics;
  qv::bench::run_resident_statement(
      state, context, text, resident,
      resident ? std::optional(qv::cypher::resident::ResidentFamily::PatternPredicate) : std::nullopt);
}

#define QV_PATTERN_BENCH(name, text)                                                         \
  void BM_##name##_Host(benchmark::State& state) { run(state, text, false); }                \
  BENCHMARK(BM_##name##_Host)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3); \
  void BM_##name##_Resident(benchmark::State& state) { run(state, text, true); }             \
  BENCHMARK(BM_##name##_Resident)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3)

QV_PATTERN_BENCH(PatternIn, "MATCH (n) WHERE (n)<-[:KNOWS]-() RETURN n");
QV_PATTERN_BENCH(PatternNotExists, "MATCH (n) WHERE NOT EXISTS { MATCH (n)<--() } RETURN n");
QV_PATTERN_BENCH(PatternTwoIn, "MATCH (n) WHERE (n)-[:KNOWS]->() AND (n)<-[*2..2]-() RETURN n");

}  // namespace

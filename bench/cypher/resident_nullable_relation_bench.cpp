// One OPTIONAL MATCH hop from a label scan, host against the resident route
// on a CPU image, over Person/KNOWS graphs of 1M and 10M nodes (three
// relationships each, uniform random targets): every Person row keeps its
// KNOWS neighbours, and a Person without one is null-extended.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>

#include "cypher/exec/query_engine.h"
#include "execution/cpu/cpu_backend.h"
#include "knows_graph.h"
#include "resident_runs.h"

namespace {

struct Fixture {
  qv::graph::GraphStore graph;
  std::unique_ptr<qv::execution::CpuBackend> backend;
};

const Fixture& fixture(std::uint64_t nodes) {
  static std::map<std::uint64_t, std::unique_ptr<Fixture>> fixtures;
  auto& slot = fixtures[nodes];
  if (!slot) {
    fixtures.clear();
    auto f = std::make_unique<Fixture>();
    f->graph = qv::bench::knows_graph(nodes, 3, {"id"}, [](std::uint64_t i, auto&) {
      return std::vector<qv::types::ScalarValue>{qv::types::ScalarValue::integer(static_cast<std::int64_t>(i))};
    });
    f->backend = qv::bench::backend_with_graph(f->graph, 16ULL << 30);
    fixtures[nodes] = std::move(f);
    return *fixtures[nodes];
  }
  return *slot;
}

void run(benchmark::State& state, const char* text, bool resident) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const Fixture& f = fixture(nodes);
  qv::cypher::exec::ExecutionContext context;
  context.graph = &f.graph;
  context.names = &f.graph.catalog();
  context.expected_bookmark = {0, f.graph.revision()};
  context.backend = f.backend.get();
  qv::bench::run_resident_statement(state, context, text, resident);
}

constexpr const char* kHop = "MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(b) RETURN b";

void BM_OptionalHopHost(benchmark::State& state) { run(state, kHop, false); }
void BM_OptionalHopResident(benchmark::State& state) { run(state, kHop, true); }

BENCHMARK(BM_OptionalHopHost)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OptionalHopResident)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OptionalHopHost)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OptionalHopResident)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

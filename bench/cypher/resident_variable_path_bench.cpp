// A variable-length path from one start node, host against the resident
// route on a CPU image, over Person/KNOWS graphs of 1M and 10M nodes (three
// relationships each): `RETURN b` runs on the path family;
// `count(DISTINCT b)` has no resident form yet and shows the host alone.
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
    // One graph at a time: the larger one replaces the smaller.
    fixtures.clear();
    auto f = std::make_unique<Fixture>();
    f->graph = qv::bench::knows_graph(nodes, 3, {"id"}, [](std::uint64_t i, auto&) {
      return std::vector<qv::types::ScalarValue>{qv::types::ScalarValue::integer(static_cast<std::int64_t>(i))};
    });
    f->backend = std::make_unique<qv::execution::CpuBackend>(qv::execution::DeviceMemoryGovernor(8ULL << 30, 0));
    auto snapshot = f->graph.snapshot();
    if (snapshot) {
      (void)f->backend->admit_project(qv::execution::ResidentProjectImage::graph_only(
          qv::types::Rc<qv::graph::GraphSnapshot>::make(std::move(*snapshot))));
    }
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
  context.parameters.emplace("x", qv::execution::ResultValue(qv::types::ScalarValue::integer(
                                      static_cast<std::int64_t>(nodes / 2))));
  qv::bench::run_resident_statement(state, context, text, resident);
}

constexpr const char* kPaths = "MATCH (a:Person {id: $x})-[:KNOWS*1..3]->(b) RETURN b";
constexpr const char* kCount = "MATCH (a:Person {id: $x})-[:KNOWS*1..3]->(b) RETURN count(DISTINCT b)";

void BM_VariablePathHost(benchmark::State& state) { run(state, kPaths, false); }
void BM_VariablePathResident(benchmark::State& state) { run(state, kPaths, true); }
void BM_VariablePathCountHost(benchmark::State& state) { run(state, kCount, false); }
void BM_VariablePathCountResident(benchmark::State& state) { run(state, kCount, true); }

// Registered size by size, so that each graph is built once.
BENCHMARK(BM_VariablePathHost)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VariablePathResident)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VariablePathCountHost)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VariablePathCountResident)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VariablePathHost)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VariablePathResident)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VariablePathCountHost)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VariablePathCountResident)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

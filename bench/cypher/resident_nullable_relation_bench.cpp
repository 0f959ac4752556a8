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

// Several shapes of the one hop: entities, integer keys read from typed
// columns, a relationship type, a path, and a hop that never matches (every
// row null-extended).
constexpr const char* kNodes = "MATCH (a:Person) OPTIONAL MATCH (a)-[r:KNOWS]->(b) RETURN b";
constexpr const char* kKeys = "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b) RETURN a.id, b.id AS friend";
constexpr const char* kType = "MATCH (n:Person) OPTIONAL MATCH (n)-[k:KNOWS]->() RETURN n.id, type(k)";
constexpr const char* kPath = "MATCH (a:Person) OPTIONAL MATCH p = (a)-[:KNOWS]->(:Person) RETURN p";
constexpr const char* kMissing = "MATCH (a:Person) OPTIONAL MATCH (a)-[:KNOWS]->(b:Missing) RETURN a.id, b";

void BM_OptionalHop(benchmark::State& state, const char* text, bool resident) { run(state, text, resident); }

#define QV_OPTIONAL_HOP(name, text)                                                                           \
  BENCHMARK_CAPTURE(BM_OptionalHop, name##_host, text, false)->Arg(1'000'000)->Unit(benchmark::kMillisecond); \
  BENCHMARK_CAPTURE(BM_OptionalHop, name##_resident, text, true)->Arg(1'000'000)->Unit(benchmark::kMillisecond)

QV_OPTIONAL_HOP(nodes, kNodes);
QV_OPTIONAL_HOP(keys, kKeys);
QV_OPTIONAL_HOP(type, kType);
QV_OPTIONAL_HOP(path, kPath);
QV_OPTIONAL_HOP(missing, kMissing);
// At 10M the keys: 30M rows of entities would not fit beside the graph and
// its image on a shared machine.
BENCHMARK_CAPTURE(BM_OptionalHop, keys_host, kKeys, false)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_OptionalHop, keys_resident, kKeys, true)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

// SET and REMOVE over matched nodes through the engine, on the host
// (resident route declined) and on the resident route over a CPU backend
// holding a current image of the same graph, in one run: N nodes (the
// argument), all P with an integer id and a string name; the statement's
// share only (no commit).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <string>

#include "cypher/exec/query_engine.h"
#include "cypher/resident/dispatch.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/store/graph_store.h"
#include "resident_runs.h"

namespace {

using namespace qv;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;

struct Fixture {
  graph::GraphStore store;
  std::unique_ptr<execution::CpuBackend> backend;
};

Fixture& fixture(std::uint64_t nodes) {
  static std::map<std::uint64_t, std::unique_ptr<Fixture>> made;
  auto& slot = made[nodes];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  graph::GraphStore& s = slot->store;
  (void)s.apply(graph::mutation::DeclareLabel{"P", LabelId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"id", PropertyId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"name", PropertyId(2)});
  for (std::uint64_t i = 0; i < nodes; ++i) {
    graph::NodeInput in{types::NodeId(i + 1),
                        types::Layer::OBSERVED,
                        1,
                        {LabelId(1)},
                        {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(i))},
                         {PropertyId(2), ScalarValue::string("p" + std::to_string(i))}}};
    (void)s.apply(graph::mutation::InsertNode{std::move(in)});
  }
  slot->backend = bench::backend_with_graph(s, std::uint64_t{1} << 34);
  return *slot;
}

void run(benchmark::State& state, const char* text) {
  Fixture& f = fixture(static_cast<std::uint64_t>(state.range(0)));
  cypher::exec::ExecutionContext context;
  context.graph = &f.store;
  context.names = &f.store.catalog();
  // The image reports the snapshot's revision as its bookmark.
  context.expected_bookmark = types::Bookmark{0, f.store.revision()};
  context.write_revision = f.store.revision() + 1;
  context.next_node_id = static_cast<std::uint64_t>(state.range(0)) + 1;
  context.next_edge_id = 1;
  execution::ExecutionBackend* backend = f.backend.get();
  context.resident_write_backend = [backend] { return backend; };
  const bool resident = state.range(1) != 0;
  bench::run_resident_statement(state, context, text, resident,
                                resident ? std::optional(cypher::resident::ResidentFamily::Mutation) : std::nullopt);
}

void BM_SetAllMatched(benchmark::State& state) { run(state, "MATCH (n:P) SET n.flag = true, n.id = n.id + 1"); }
void BM_SetFilteredLabels(benchmark::State& state) {
  run(state, "MATCH (n:P) WHERE n.id < 100000 SET n:Q REMOVE n.name");
}

BENCHMARK(BM_SetAllMatched)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SetFilteredLabels)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

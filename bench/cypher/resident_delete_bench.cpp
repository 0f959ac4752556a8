// DETACH DELETE of every tenth node through the engine, on the host
// (resident route declined) and on a CPU backend holding a current image of
// the same graph, in one run. N Person nodes (the argument) with an integer
// id, chained by KNOWS relationships (i -> i + 1), so each deleted node takes
// two relationships along. The engine yields the statement's mutations
// without committing them, so every iteration deletes from the same graph.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "resident_runs.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/index/statistics.h"
#include "graph/store/graph_store.h"
#include "graph/store_index/store_index_graph.h"

namespace {

using namespace qv;

struct Fixture {
  graph::GraphStore store;
  std::unique_ptr<execution::CpuBackend> backend;
  std::optional<graph::StatisticsSnapshot> statistics;
};

Fixture& fixture(std::uint64_t nodes) {
  static std::map<std::uint64_t, std::unique_ptr<Fixture>> made;
  auto& slot = made[nodes];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  graph::GraphStore& s = slot->store;
  using types::LabelId;
  using types::PropertyId;
  using types::ScalarValue;
  (void)s.apply(graph::mutation::DeclareLabel{"Person", LabelId(1)});
  (void)s.apply(graph::mutation::DeclareRelationshipType{"KNOWS", types::RelationshipTypeId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"id", PropertyId(1)});
  for (std::uint64_t i = 0; i < nodes; ++i) {
    graph::NodeInput in{types::NodeId(i + 1),
                        types::Layer::OBSERVED,
                        1,
                        {LabelId(1)},
                        {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(i))}}};
    (void)s.apply(graph::mutation::InsertNode{std::move(in)});
  }
  for (std::uint64_t i = 0; i + 1 < nodes; ++i) {
    graph::EdgeInput in{types::EdgeId(i + 1),
                        types::NodeId(i + 1),
                        types::NodeId(i + 2),
                        types::RelationshipTypeId(1),
                        types::Layer::OBSERVED,
                        1,
                        {}};
    (void)s.apply(graph::mutation::InsertEdge{std::move(in)});
  }
  slot->statistics = graph::StatisticsSnapshot::collect_project(graph::StoreIndexGraph(s), nullptr, nullptr);
  slot->backend = bench::backend_with_graph(s, 64ULL << 30);
  return *slot;
}

void run(benchmark::State& state, const char* text, bool resident) {
  Fixture& f = fixture(static_cast<std::uint64_t>(state.range(0)));
  cypher::exec::ExecutionContext context;
  context.graph = &f.store;
  context.names = &f.store.catalog();
  context.expected_bookmark = {0, f.store.revision()};
  context.statistics = &*f.statistics;
  context.write_revision = f.store.revision() + 1;
  context.next_node_id = state.range(0) + 1;
  context.next_edge_id = state.range(0) + 1;
  execution::ExecutionBackend* backend = f.backend.get();
  context.resident_write_backend = [backend] { return backend; };
  bench::run_resident_statement(state, context, text, resident,
                                resident ? std::optional(cypher::resident::ResidentFamily::Delete) : std::nullopt);
}

constexpr const char* kDetachDelete = "MATCH (n:Person) WHERE n.id % 10 = 0 DETACH DELETE n";

void BM_DetachDeleteTenth_Host(benchmark::State& state) { run(state, kDetachDelete, false); }
void BM_DetachDeleteTenth_Resident(benchmark::State& state) { run(state, kDetachDelete, true); }

BENCHMARK(BM_DetachDeleteTenth_Host)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetachDeleteTenth_Resident)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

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

void build_chain(graph::GraphStore& s, std::uint64_t nodes) {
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
}

void run(benchmark::State& state, const char* text, bool resident) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const bench::ResidentGraph& f = bench::resident_graph(nodes, build_chain);
  cypher::exec::ExecutionContext context = bench::graph_context(f);
  context.statistics = &*f.statistics;
  bench::offer_writes(context, f, nodes + 1, nodes + 1);
  bench::run_resident_statement(state, context, text, resident,
                                resident ? std::optional(cypher::resident::ResidentFamily::Delete) : std::nullopt);
}

constexpr const char* kDetachDelete = "MATCH (n:Person) WHERE n.id % 10 = 0 DETACH DELETE n";

void BM_DetachDeleteTenth_Host(benchmark::State& state) { run(state, kDetachDelete, false); }
void BM_DetachDeleteTenth_Resident(benchmark::State& state) { run(state, kDetachDelete, true); }

BENCHMARK(BM_DetachDeleteTenth_Host)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetachDeleteTenth_Resident)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

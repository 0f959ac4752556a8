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

void run(benchmark::State& state, const char* text, bool resident) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const bench::ResidentGraph& f = bench::resident_graph(nodes, bench::build_person_chain);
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

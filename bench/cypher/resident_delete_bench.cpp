// DELETE shapes through the engine, on the host (resident route declined)
// and on a CPU backend holding a current image of the same graph, in one
// run. N Person nodes (the argument) with an integer id, chained by KNOWS
// relationships (i -> i + 1), so each detached node takes two relationships
// along; or the same nodes without relationships. The engine yields the
// statement's mutations without committing them, so every iteration deletes
// from the same graph.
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

// N Person nodes {id: i} and no relationships.
void build_isolated_persons(graph::GraphStore& s, std::uint64_t nodes) {
  (void)s.apply(graph::mutation::DeclareLabel{"Person", types::LabelId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"id", types::PropertyId(1)});
  for (std::uint64_t i = 0; i < nodes; ++i) {
    graph::NodeInput in{types::NodeId(i + 1),
                        types::Layer::OBSERVED,
                        1,
                        {types::LabelId(1)},
                        {{types::PropertyId(1), types::ScalarValue::integer(static_cast<std::int64_t>(i))}}};
    (void)s.apply(graph::mutation::InsertNode{std::move(in)});
  }
}

void run(benchmark::State& state, bench::GraphBuilder build, const char* text, bool resident) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const bench::ResidentGraph& f = bench::resident_graph(nodes, build);
  cypher::exec::ExecutionContext context = bench::graph_context(f);
  context.statistics = &*f.statistics;
  bench::offer_writes(context, f, nodes + 1, nodes + 1);
  bench::run_resident_statement(state, context, text, resident,
                                resident ? std::optional(cypher::resident::ResidentFamily::Delete) : std::nullopt);
}

constexpr const char* kDetachDelete = "MATCH (n:Person) WHERE n.id % 10 = 0 DETACH DELETE n";
constexpr const char* kPlainDelete = "MATCH (n:Person) WHERE n.id % 10 = 0 DELETE n";
constexpr const char* kRelationshipDelete = "MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.id % 10 = 0 DELETE r";
constexpr const char* kDetachDeleteReturning =
    "MATCH (n:Person) WHERE n.id % 10 = 0 WITH n, n.id AS v DETACH DELETE n RETURN sum(v) AS s";
// The DETACH spelled out: each node's relationships through an OPTIONAL
// MATCH, deleted beside it; and a later MATCH walking on from the node.
constexpr const char* kOptionalHopDelete = "MATCH (n:Person) WHERE n.id % 10 = 0 OPTIONAL MATCH (n)-[r]-() DELETE r, n";
constexpr const char* kLaterMatchDelete = "MATCH (n:Person) WHERE n.id % 10 = 0 MATCH (n)-[r:KNOWS]->() DELETE r";
// The same with a WHERE keeping most starts, one keeping few (other names,
// the other direction), and the start's WHERE after the walk (every start's
// hops read, then judged).
constexpr const char* kOptionalHopDeleteMost =
    "MATCH (n:Person) WHERE n.id % 10 > 0 OPTIONAL MATCH (n)-[r]-() DELETE r, n";
constexpr const char* kLaterMatchDeleteMost = "MATCH (n:Person) WHERE n.id % 10 > 0 MATCH (n)-[r:KNOWS]->() DELETE r";
constexpr const char* kLaterMatchDeleteFew = "MATCH (p:Person) WHERE p.id % 1000 = 7 MATCH (p)<-[k]-(q) DELETE k";
constexpr const char* kLaterMatchWhereAfter = "MATCH (n:Person) MATCH (n)-[r:KNOWS]->() WHERE n.id % 10 = 0 DELETE r";
// Shapes whose rows miss what the host read: a hop whose far node is
// tested, and a WHERE the pipeline runs itself (a float comparison) after a
// hop and before an optional one (rejected starts and rows are read too).
constexpr const char* kTestedEndDelete =
    "MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE a.id % 10 = 0 AND b.id % 3 = 1 DELETE r";
constexpr const char* kFloatFilterHopDelete =
    "MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.id % 10 = 0 AND b.id >= 0.5 DELETE r";
// The OPTIONAL hop after a WITH passing the node on, renamed.
constexpr const char* kWithOptionalHopDelete =
    "MATCH (n:Person) WHERE n.id % 10 = 0 WITH n AS m OPTIONAL MATCH (m)-[r]-() DELETE r, m";
constexpr const char* kFloatFilterOptionalHopDelete =
    "MATCH (n:Person) WHERE n.id % 10 = 0 AND n.id >= 0.5 OPTIONAL MATCH (n)-[r]-() DELETE r, n";

void BM_DetachDeleteTenth_Host(benchmark::State& state) { run(state, bench::build_person_chain, kDetachDelete, false); }
void BM_DetachDeleteTenth_Resident(benchmark::State& state) {
  run(state, bench::build_person_chain, kDetachDelete, true);
}
void BM_PlainDeleteTenthIsolated_Host(benchmark::State& state) {
  run(state, build_isolated_persons, kPlainDelete, false);
}
void BM_PlainDeleteTenthIsolated_Resident(benchmark::State& state) {
  run(state, build_isolated_persons, kPlainDelete, true);
}
void BM_DeleteTenthRelationships_Host(benchmark::State& state) {
  run(state, bench::build_person_chain, kRelationshipDelete, false);
}
void BM_DeleteTenthRelationships_Resident(benchmark::State& state) {
  run(state, bench::build_person_chain, kRelationshipDelete, true);
}
void BM_DetachDeleteTenthReturningSum_Host(benchmark::State& state) {
  run(state, bench::build_person_chain, kDetachDeleteReturning, false);
}
void BM_DetachDeleteTenthReturningSum_Resident(benchmark::State& state) {
  run(state, bench::build_person_chain, kDetachDeleteReturning, true);
}
void BM_OptionalHopDeleteTenth_Host(benchmark::State& state) {
  run(state, bench::build_person_chain, kOptionalHopDelete, false);
}
void BM_OptionalHopDeleteTenth_Resident(benchmark::State& state) {
  run(state, bench::build_person_chain, kOptionalHopDelete, true);
}
void BM_LaterMatchDeleteTenth_Host(benchmark::State& state) {
  run(state, bench::build_person_chain, kLaterMatchDelete, false);
}
void BM_LaterMatchDeleteTenth_Resident(benchmark::State& state) {
  run(state, bench::build_person_chain, kLaterMatchDelete, true);
}
void BM_OptionalHopDeleteMost_Host(benchmark::State& state) {
  run(state, bench::build_person_chain, kOptionalHopDeleteMost, false);
}
void BM_OptionalHopDeleteMost_Resident(benchmark::State& state) {
  run(state, bench::build_person_chain, kOptionalHopDeleteMost, true);
}
void BM_LaterMatchDeleteMost_Host(benchmark::State& state) {
  run(state, bench::build_person_chain, kLaterMatchDeleteMost, false);
}
void BM_LaterMatchDeleteMost_Resident(benchmark::State& state) {
  run(state, bench::build_person_chain, kLaterMatchDeleteMost, true);
}
void BM_LaterMatchDeleteFew_Host(benchmark::State& state) {
  run(state, bench::build_person_chain, kLaterMatchDeleteFew, false);
}
void BM_LaterMatchDeleteFew_Resident(benchmark::State& state) {
  run(state, bench::build_person_chain, kLaterMatchDeleteFew, true);
}
void BM_LaterMatchWhereAfter_Host(benchmark::State& state) {
  run(state, bench::build_person_chain, kLaterMatchWhereAfter, false);
}
void BM_LaterMatchWhereAfter_Resident(benchmark::State& state) {
  run(state, bench::build_person_chain, kLaterMatchWhereAfter, true);
}
void BM_TestedEndDelete_Host(benchmark::State& state) {
  run(state, bench::build_person_chain, kTestedEndDelete, false);
}
void BM_TestedEndDelete_Resident(benchmark::State& state) {
  run(state, bench::build_person_chain, kTestedEndDelete, true);
}
void BM_WithOptionalHopDelete_Host(benchmark::State& state) {
  run(state, bench::build_person_chain, kWithOptionalHopDelete, false);
}
void BM_WithOptionalHopDelete_Resident(benchmark::State& state) {
  run(state, bench::build_person_chain, kWithOptionalHopDelete, true);
}
void BM_FloatFilterHopDelete_Host(benchmark::State& state) {
  run(state, bench::build_person_chain, kFloatFilterHopDelete, false);
}
void BM_FloatFilterHopDelete_Resident(benchmark::State& state) {
  run(state, bench::build_person_chain, kFloatFilterHopDelete, true);
}
void BM_FloatFilterOptionalHopDelete_Host(benchmark::State& state) {
  run(state, bench::build_person_chain, kFloatFilterOptionalHopDelete, false);
}
void BM_FloatFilterOptionalHopDelete_Resident(benchmark::State& state) {
  run(state, bench::build_person_chain, kFloatFilterOptionalHopDelete, true);
}

BENCHMARK(BM_DetachDeleteTenth_Host)->Arg(100'000)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetachDeleteTenth_Resident)->Arg(100'000)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDeleteTenthIsolated_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainDeleteTenthIsolated_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteTenthRelationships_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DeleteTenthRelationships_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetachDeleteTenthReturningSum_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DetachDeleteTenthReturningSum_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OptionalHopDeleteTenth_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OptionalHopDeleteTenth_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaterMatchDeleteTenth_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaterMatchDeleteTenth_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OptionalHopDeleteMost_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OptionalHopDeleteMost_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaterMatchDeleteMost_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaterMatchDeleteMost_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaterMatchDeleteFew_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaterMatchDeleteFew_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaterMatchWhereAfter_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LaterMatchWhereAfter_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TestedEndDelete_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TestedEndDelete_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WithOptionalHopDelete_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WithOptionalHopDelete_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloatFilterHopDelete_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloatFilterHopDelete_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloatFilterOptionalHopDelete_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FloatFilterOptionalHopDelete_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

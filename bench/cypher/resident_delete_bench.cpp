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

// The Person chain with LIKES relationships i -> i + 7 from every third
// node: an OPTIONAL MATCH walks on from a KNOWS hop's end over LIKES.
void build_chain_with_likes(graph::GraphStore& s, std::uint64_t nodes) {
  bench::build_person_chain(s, nodes);
  (void)s.apply(graph::mutation::DeclareRelationshipType{"LIKES", types::RelationshipTypeId(2)});
  std::uint64_t id = nodes + 1;
  for (std::uint64_t i = 0; i + 7 < nodes; i += 3) {
    graph::EdgeInput in{types::EdgeId(id++),
                        types::NodeId(i + 1),
                        types::NodeId(i + 8),
                        types::RelationshipTypeId(2),
                        types::Layer::OBSERVED,
                        1,
                        {}};
    (void)s.apply(graph::mutation::InsertEdge{std::move(in)});
  }
}

// The same with three Tag nodes beside them, which no relationship meets.
void build_chain_with_likes_and_tags(graph::GraphStore& s, std::uint64_t nodes) {
  build_chain_with_likes(s, nodes);
  (void)s.apply(graph::mutation::DeclareLabel{"Tag", types::LabelId(2)});
  for (std::uint64_t i = 0; i < 3; ++i) {
    graph::NodeInput in{types::NodeId(nodes + 1 + i), types::Layer::OBSERVED, 1, {types::LabelId(2)}, {}};
    (void)s.apply(graph::mutation::InsertNode{std::move(in)});
  }
}

// N unlabelled nodes in components of `size` nodes, each component a path
// (`star` false) or a star around its first node, of relationships T.
void build_components(graph::GraphStore& s, std::uint64_t nodes, std::uint64_t size, bool star) {
  (void)s.apply(graph::mutation::DeclareRelationshipType{"T", types::RelationshipTypeId(1)});
  for (std::uint64_t i = 0; i < nodes; ++i) {
    graph::NodeInput in{types::NodeId(i + 1), types::Layer::OBSERVED, 1, {}, {}};
    (void)s.apply(graph::mutation::InsertNode{std::move(in)});
  }
  std::uint64_t id = 1;
  for (std::uint64_t first = 0; first + size <= nodes; first += size) {
    for (std::uint64_t k = 1; k < size; ++k) {
      const std::uint64_t from = star ? first : first + k - 1;
      graph::EdgeInput in{types::EdgeId(id++),
                          types::NodeId(from + 1),
                          types::NodeId(first + k + 1),
                          types::RelationshipTypeId(1),
                          types::Layer::OBSERVED,
                          1,
                          {}};
      (void)s.apply(graph::mutation::InsertEdge{std::move(in)});
    }
  }
}
void build_pairs(graph::GraphStore& s, std::uint64_t nodes) { build_components(s, nodes, 2, false); }
void build_paths_of_four(graph::GraphStore& s, std::uint64_t nodes) { build_components(s, nodes, 4, false); }
void build_stars_of_five(graph::GraphStore& s, std::uint64_t nodes) { build_components(s, nodes, 5, true); }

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
// An OPTIONAL MATCH walking on from the end of the first MATCH's hop (its
// start's WHERE, its end's, a second hop first).
constexpr const char* kChainOptionalHopDelete =
    "MATCH (a:Person)-[:KNOWS]->(b) WHERE a.id % 10 = 0 OPTIONAL MATCH (b)-[r:LIKES]->(c) DETACH DELETE c";
constexpr const char* kChainOptionalHopEndFilter =
    "MATCH (a:Person)-[:KNOWS]->(b) WHERE b.id % 10 = 1 OPTIONAL MATCH (b)<-[r:LIKES]-(c) DELETE r";
constexpr const char* kTwoHopOptionalHopDelete =
    "MATCH (x:Person)-[:KNOWS]->()-[:KNOWS]->(m) WHERE x.id % 100 = 3 OPTIONAL MATCH (m)-[k:LIKES]->(t) DELETE k "
    "RETURN count(*) AS rows";
// A first MATCH of one node nothing after names: each Tag repeats the rows.
constexpr const char* kGuardedOptionalHopDelete =
    "MATCH (t:Tag), (a:Person) WHERE a.id % 10 = 0 OPTIONAL MATCH (a)-[r:LIKES]->() DELETE r";
constexpr const char* kGuardedChainOptionalHopDelete =
    "MATCH (t:Tag) MATCH (a:Person)-[:KNOWS]->(b) WHERE a.id % 100 = 1 OPTIONAL MATCH (b)-[r:LIKES]->(c) "
    "DETACH DELETE c";
// Every undirected trail between two nodes, both ends detached, counted.
constexpr const char* kTrailDelete = "MATCH (a)-[*]-(b) DETACH DELETE a, b RETURN count(*) AS c";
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

void BM_ChainOptionalHopDelete_Host(benchmark::State& state) {
  run(state, build_chain_with_likes, kChainOptionalHopDelete, false);
}
void BM_ChainOptionalHopDelete_Resident(benchmark::State& state) {
  run(state, build_chain_with_likes, kChainOptionalHopDelete, true);
}
void BM_ChainOptionalHopEndFilter_Host(benchmark::State& state) {
  run(state, build_chain_with_likes, kChainOptionalHopEndFilter, false);
}
void BM_ChainOptionalHopEndFilter_Resident(benchmark::State& state) {
  run(state, build_chain_with_likes, kChainOptionalHopEndFilter, true);
}
void BM_TwoHopOptionalHopDelete_Host(benchmark::State& state) {
  run(state, build_chain_with_likes, kTwoHopOptionalHopDelete, false);
}
void BM_TwoHopOptionalHopDelete_Resident(benchmark::State& state) {
  run(state, build_chain_with_likes, kTwoHopOptionalHopDelete, true);
}
void BM_GuardedOptionalHopDelete_Host(benchmark::State& state) {
  run(state, build_chain_with_likes_and_tags, kGuardedOptionalHopDelete, false);
}
void BM_GuardedOptionalHopDelete_Resident(benchmark::State& state) {
  run(state, build_chain_with_likes_and_tags, kGuardedOptionalHopDelete, true);
}
void BM_GuardedChainOptionalHopDelete_Host(benchmark::State& state) {
  run(state, build_chain_with_likes_and_tags, kGuardedChainOptionalHopDelete, false);
}
void BM_GuardedChainOptionalHopDelete_Resident(benchmark::State& state) {
  run(state, build_chain_with_likes_and_tags, kGuardedChainOptionalHopDelete, true);
}
void BM_TrailDeletePairs_Host(benchmark::State& state) { run(state, build_pairs, kTrailDelete, false); }
void BM_TrailDeletePairs_Resident(benchmark::State& state) { run(state, build_pairs, kTrailDelete, true); }
void BM_TrailDeletePathsOfFour_Host(benchmark::State& state) { run(state, build_paths_of_four, kTrailDelete, false); }
void BM_TrailDeletePathsOfFour_Resident(benchmark::State& state) {
  run(state, build_paths_of_four, kTrailDelete, true);
}
void BM_TrailDeleteStarsOfFive_Host(benchmark::State& state) { run(state, build_stars_of_five, kTrailDelete, false); }
void BM_TrailDeleteStarsOfFive_Resident(benchmark::State& state) {
  run(state, build_stars_of_five, kTrailDelete, true);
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
BENCHMARK(BM_ChainOptionalHopDelete_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainOptionalHopDelete_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainOptionalHopEndFilter_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ChainOptionalHopEndFilter_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoHopOptionalHopDelete_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoHopOptionalHopDelete_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuardedOptionalHopDelete_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuardedOptionalHopDelete_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuardedChainOptionalHopDelete_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GuardedChainOptionalHopDelete_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrailDeletePairs_Host)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrailDeletePairs_Resident)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrailDeletePathsOfFour_Host)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrailDeletePathsOfFour_Resident)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrailDeleteStarsOfFive_Host)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TrailDeleteStarsOfFive_Resident)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

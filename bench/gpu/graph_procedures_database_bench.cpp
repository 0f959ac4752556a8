// The built-in graph procedures through the database on n Node rows and 5n
// LINK relationships (five out of each node, targets spread by a
// multiplicative hash of the link, a weight `w` from 1 to 7 on each): a
// statement's wall time from query to rows on the host's algorithms (the
// resident route declined) and on the device (its size rule set aside, so
// that the device is timed where the rule would leave the host). Shapes per
// procedure: aggregates of the answer, and for degree, BFS and WCC the
// answer's rows returned; triangles and k-core. `metal_share` is the fraction of runs the device
// answered, so a silent fallback to the host never passes for a device
// figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "cypher/exec/procedures.h"
#include "cypher/resident/dispatch.h"
#include "database_roads.h"
#include "embedded/database.h"

namespace qv::embedded {
namespace graph_procedures_database_bench {

using bench::Host;
using bench::Metal;
using bench::Road;

constexpr const char* kShapes[] = {
    "USE algo MATCH (a:Node {id: 0}) CALL graph.bfs(a) YIELD node, distance RETURN count(*), max(distance)",
    "USE algo MATCH (a:Node {id: 0}) CALL graph.bfs(a) YIELD distance RETURN distance",
    "USE algo CALL graph.degree() YIELD node, degree RETURN max(degree), sum(degree)",
    "USE algo CALL graph.degree() YIELD node, outDegree, inDegree RETURN min(inDegree), count(*)",
    "USE algo CALL graph.degree() YIELD degree RETURN degree",
    "USE algo CALL graph.wcc() YIELD node, component RETURN count(DISTINCT component)",
    "USE algo CALL graph.wcc() YIELD component RETURN component, count(*) AS c ORDER BY c DESC LIMIT 3",
    "USE algo CALL graph.wcc() YIELD node, component RETURN component",
    "USE algo MATCH (a:Node {id: 0}) CALL graph.dfs(a) YIELD node, order RETURN count(*), max(order)",
    // Two endpoints present at every size.
    "USE algo MATCH (a:Node {id: 0}), (b:Node {id: 9973}) CALL graph.shortestpath(a, b) YIELD path, cost "
    "RETURN length(path), cost",
    "USE algo MATCH (a:Node {id: 0}) CALL graph.dijkstra(a) YIELD node, cost RETURN count(*), max(cost)",
    "USE algo MATCH (a:Node {id: 0}) CALL graph.dijkstra(a, 'w') YIELD node, cost RETURN count(*), max(cost)",
    "USE algo CALL graph.pagerank(0.85, 1e-300, 20) YIELD node, score RETURN count(*), max(score)",
    "USE algo CALL graph.louvain() YIELD node, community RETURN count(DISTINCT community)",
    "USE algo CALL graph.trianglecount() YIELD triangleCount RETURN triangleCount",
    "USE algo CALL graph.kcore() YIELD node, core RETURN max(core), count(*)",
    // Float sums and averages of the scores.
    "USE algo CALL graph.pagerank(0.85, 1e-300, 20) YIELD score RETURN sum(score), avg(score)",
    "USE algo CALL graph.pagerank(0.85, 1e-300, 20) YIELD node, score RETURN avg(score), count(*)",
    "USE algo CALL graph.pagerank(0.85, 1e-300, 20) YIELD score AS s RETURN max(s), sum(s)",
};

// With `cycle`, the five links out of node k all go to node k + 1 (node 0
// after the last): one cycle through every node, a search from node 0 as
// many levels deep as there are nodes.
EmbeddedDatabase* database(benchmark::State& state, std::int64_t nodes, bool cycle = false) {
  const std::int64_t links = 5 * nodes;
  std::vector<std::string> texts{"CREATE PROJECT algo"};
  constexpr std::int64_t kStep = 50'000;
  for (std::int64_t first = 0; first < nodes; first += kStep)
    texts.push_back("USE algo UNWIND range(" + std::to_string(first) + ", " +
                    std::to_string(std::min(first + kStep, nodes) - 1) + ") AS i CREATE (:Node {id: i})");
  texts.push_back("USE algo CREATE INDEX node_id FOR (n:Node) ON (n.id)");
  for (std::int64_t first = 0; first < links; first += kStep)
    texts.push_back("USE algo UNWIND range(" + std::to_string(first) + ", " +
                    std::to_string(std::min(first + kStep, links) - 1) + ") AS i MATCH (a:Node {id: i % " +
                    std::to_string(nodes) + "}), (b:Node {id: " +
                    (cycle ? "(i % " + std::to_string(nodes) + " + 1)" : std::string("i * 2654435761 % 4294967291")) +
                    " % " + std::to_string(nodes) + "}) CREATE (a)-[:LINK {w: i % 7 + 1}]->(b)");
  return bench::hold_database(state,
                              (cycle ? "graph procedures, a cycle of " : "graph procedures ") + std::to_string(nodes),
                              DeviceKind::Metal, texts);
}

std::uint64_t metal_answers() {
  std::uint64_t n = 0;
  for (const auto& counts : cypher::exec::graph_procedure_road_counts_for_testing())
    n += counts[static_cast<std::size_t>(cypher::exec::GraphProcedureRoad::Metal)];
  return n;
}

// range(0): nodes, range(1): shape, range(2): road (Host or Metal).
void BM_GraphProcedureThroughDatabase(benchmark::State& state) {
  const auto shape = static_cast<std::size_t>(state.range(1));
  const auto road = static_cast<Road>(state.range(2));
  EmbeddedDatabase* db = database(state, state.range(0));
  if (!db) return;
  cypher::exec::set_graph_procedure_size_rule_ignored_for_testing(road == Metal);
  bench::run_counted(state, *db, road, kShapes[shape], metal_answers, "metal_share");
  cypher::exec::set_graph_procedure_size_rule_ignored_for_testing(false);
}
// The two roads of a shape side by side, the small graphs first (the held
// database is loaded once per size).
void each_run(benchmark::internal::Benchmark* b) {
  b->ArgNames({"nodes", "shape", "road"});
  for (const std::int64_t nodes : {10'000, 100'000, 1'000'000})
    for (std::int64_t shape = 0; shape < static_cast<std::int64_t>(std::size(kShapes)); ++shape)
      for (const int road : {Host, Metal}) b->Args({nodes, shape, road});
}
BENCHMARK(BM_GraphProcedureThroughDatabase)->Apply(each_run)->UseRealTime()->Unit(benchmark::kMillisecond);

// The aggregate shapes with the CALL's rows going into the groups a block
// at a time (streamed 1) and made whole first (0), one database for both.
// range(0): nodes, range(1): shape, range(2): road, range(3): streamed.
void BM_GraphProcedureAggregates(benchmark::State& state) {
  const auto shape = static_cast<std::size_t>(state.range(1));
  const auto road = static_cast<Road>(state.range(2));
  EmbeddedDatabase* db = database(state, state.range(0));
  if (!db) return;
  cypher::exec::set_graph_procedure_size_rule_ignored_for_testing(road == Metal);
  cypher::exec::set_call_into_groups_declined_for_testing(state.range(3) == 0);
  bench::run_counted(state, *db, road, kShapes[shape], metal_answers, "metal_share");
  cypher::exec::set_call_into_groups_declined_for_testing(false);
  cypher::exec::set_graph_procedure_size_rule_ignored_for_testing(false);
}
void each_aggregate(benchmark::internal::Benchmark* b) {
  b->ArgNames({"nodes", "shape", "road", "streamed"});
  for (const std::int64_t nodes : {100'000, 1'000'000})
    for (const std::int64_t shape : {0, 2, 3, 5, 6, 8, 10, 12, 15})
      for (const int road : {Host, Metal})
        for (const int streamed : {0, 1}) b->Args({nodes, shape, road, streamed});
}
BENCHMARK(BM_GraphProcedureAggregates)->Apply(each_aggregate)->UseRealTime()->Unit(benchmark::kMillisecond);

// The searches (DFS, the shortest path, Dijkstra without and with a weight)
// over the cycle, the deepest graph of its size, and PageRank over it: every node's
// five in-links come from one node, so every score stays 1 / n and the first
// iteration's change of zero ends the run. range(0): nodes, range(1): shape,
// range(2): road.
void BM_GraphSearchOverACycle(benchmark::State& state) {
  const auto shape = static_cast<std::size_t>(state.range(1));
  const auto road = static_cast<Road>(state.range(2));
  EmbeddedDatabase* db = database(state, state.range(0), true);
  if (!db) return;
  cypher::exec::set_graph_procedure_size_rule_ignored_for_testing(road == Metal);
  bench::run_counted(state, *db, road, kShapes[shape], metal_answers, "metal_share");
  cypher::exec::set_graph_procedure_size_rule_ignored_for_testing(false);
}
void each_search(benchmark::internal::Benchmark* b) {
  b->ArgNames({"nodes", "shape", "road"});
  for (const std::int64_t nodes : {10'000, 100'000, 1'000'000})
    for (const std::int64_t shape : {8, 9, 10, 11, 12})
      for (const int road : {Host, Metal}) b->Args({nodes, shape, road});
}
BENCHMARK(BM_GraphSearchOverACycle)->Apply(each_search)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace graph_procedures_database_bench
}  // namespace qv::embedded

// Degree, breadth-first search and weakly connected components through the
// database on a million Node rows and five million LINK relationships (five
// out of each node, targets spread by a multiplicative hash of the link): a statement's
// wall time from query to rows on the host's algorithms (the resident route
// declined) and on the device. Shapes per procedure: aggregates of the
// answer, and the answer's million rows returned. `metal_share` is the
// fraction of runs the device answered, so a silent fallback to the host
// never passes for a device figure.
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

constexpr std::int64_t kNodes = 1'000'000;
constexpr std::int64_t kLinks = 5'000'000;

constexpr const char* kShapes[] = {
    "USE algo MATCH (a:Node {id: 0}) CALL graph.bfs(a) YIELD node, distance RETURN count(*), max(distance)",
    "USE algo MATCH (a:Node {id: 0}) CALL graph.bfs(a) YIELD distance RETURN distance",
    "USE algo CALL graph.degree() YIELD node, degree RETURN max(degree), sum(degree)",
    "USE algo CALL graph.degree() YIELD node, outDegree, inDegree RETURN min(inDegree), count(*)",
    "USE algo CALL graph.degree() YIELD degree RETURN degree",
    "USE algo CALL graph.wcc() YIELD node, component RETURN count(DISTINCT component)",
    "USE algo CALL graph.wcc() YIELD component RETURN component, count(*) AS c ORDER BY c DESC LIMIT 3",
    "USE algo CALL graph.wcc() YIELD node, component RETURN component",
};

EmbeddedDatabase* database(benchmark::State& state) {
  std::vector<std::string> texts{"CREATE PROJECT algo"};
  constexpr std::int64_t kStep = 50'000;
  for (std::int64_t first = 0; first < kNodes; first += kStep)
    texts.push_back("USE algo UNWIND range(" + std::to_string(first) + ", " +
                    std::to_string(std::min(first + kStep, kNodes) - 1) + ") AS i CREATE (:Node {id: i})");
  texts.push_back("USE algo CREATE INDEX node_id FOR (n:Node) ON (n.id)");
  for (std::int64_t first = 0; first < kLinks; first += kStep)
    texts.push_back("USE algo UNWIND range(" + std::to_string(first) + ", " +
                    std::to_string(std::min(first + kStep, kLinks) - 1) + ") AS i MATCH (a:Node {id: i % " +
                    std::to_string(kNodes) + "}), (b:Node {id: i * 2654435761 % 4294967291 % " +
                    std::to_string(kNodes) + "}) CREATE (a)-[:LINK]->(b)");
  return bench::hold_database(state, "graph procedures", DeviceKind::Metal, texts);
}

std::uint64_t metal_answers() {
  std::uint64_t n = 0;
  for (const auto& counts : cypher::exec::graph_procedure_road_counts_for_testing())
    n += counts[static_cast<std::size_t>(cypher::exec::GraphProcedureRoad::Metal)];
  return n;
}

// range(0): shape, range(1): road (Host or Metal).
void BM_GraphProcedureThroughDatabase(benchmark::State& state) {
  const auto shape = static_cast<std::size_t>(state.range(0));
  const auto road = static_cast<Road>(state.range(1));
  EmbeddedDatabase* db = database(state);
  if (!db) return;
  bench::run_counted(state, *db, road, kShapes[shape], metal_answers, "metal_share");
}
// The two roads of a shape side by side.
void each_run(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "road"});
  for (std::int64_t shape = 0; shape < static_cast<std::int64_t>(std::size(kShapes)); ++shape)
    for (const int road : {Host, Metal}) b->Args({shape, road});
}
BENCHMARK(BM_GraphProcedureThroughDatabase)->Apply(each_run)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace graph_procedures_database_bench
}  // namespace qv::embedded

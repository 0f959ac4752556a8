// Variable-length paths from one start node, host against the resident
// route on a CPU image, over Person/KNOWS graphs of 1M and 10M nodes (three
// relationships each), in several shapes: end nodes, distinct end nodes
// counted, whole paths, wider hop bounds, a path selector and a path mode,
// paths through well-connected middle nodes counted, paths as group keys,
// RETURN * and count(r), paths from a start an earlier MATCH bound (OPTIONAL
// among them) and, on a graph whose nodes also hold a `name` text, paths
// between a bound start and a bound terminal; on small graphs, the ordered
// WITH ... SKIP join to every node and a relationship property summed over
// a product with every one-hop path; the Indexed classes run on a graph with an equality index on Person.id, on
// the host and in the image.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>

#include "cypher/exec/query_engine.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/index/catalog.h"
#include "graph/index/statistics.h"
#include "graph/store_index/store_index_graph.h"
#include "knows_graph.h"
#include "resident_runs.h"

namespace {

struct Fixture {
  qv::graph::GraphStore graph;
  std::unique_ptr<qv::execution::CpuBackend> backend;
  // Collected once, as the database keeps them between statements.
  std::optional<qv::graph::StatisticsSnapshot> statistics;
  // Built on first use by an Indexed class.
  std::unique_ptr<qv::graph::IndexCatalog> catalog;
  std::unique_ptr<qv::execution::CpuBackend> indexed_backend;
};

Fixture& fixture(std::uint64_t nodes, bool named = false) {
  static std::map<std::pair<std::uint64_t, bool>, std::unique_ptr<Fixture>> fixtures;
  const std::pair key(nodes, named);
  auto& slot = fixtures[key];
  if (!slot) {
    // One graph at a time: the larger one replaces the smaller.
    fixtures.clear();
    auto f = std::make_unique<Fixture>();
    auto values = [named](std::uint64_t i, auto&) {
      std::vector<qv::types::ScalarValue> v{qv::types::ScalarValue::integer(static_cast<std::int64_t>(i))};
      if (named) v.push_back(qv::types::ScalarValue::string("p" + std::to_string(i)));
      return v;
    };
    f->graph = named ? qv::bench::knows_graph(nodes, 3, {"id", "name"}, values)
                     : qv::bench::knows_graph(nodes, 3, {"id"}, values);
    f->statistics =
        qv::graph::StatisticsSnapshot::collect_project(qv::graph::StoreIndexGraph(f->graph), nullptr, nullptr);
    f->backend = qv::bench::backend_with_graph(f->graph, 8ULL << 30);
    fixtures[key] = std::move(f);
    return *fixtures[key];
  }
  return *slot;
}

const Fixture& indexed_fixture(std::uint64_t nodes) {
  Fixture& f = fixture(nodes);
  if (f.catalog) return f;
  f.catalog = std::make_unique<qv::graph::IndexCatalog>();
  (void)f.catalog->create_with_vector_population(
      qv::graph::StoreIndexGraph(f.graph),
      {"person_id", qv::graph::GraphIndexKind::Equality, qv::types::LabelId(1), {qv::types::PropertyId(1)}, false},
      true);
  f.indexed_backend = std::make_unique<qv::execution::CpuBackend>(qv::execution::DeviceMemoryGovernor(8ULL << 30, 0));
  auto image =
      qv::execution::ResidentProjectImage::build(qv::types::ProjectId{}, qv::types::Bookmark{0, f.graph.revision()},
                                                 f.graph, qv::graph::TemporalStore{}, *f.catalog);
  if (image) (void)f.indexed_backend->admit_project(std::move(*image));
  return f;
}

void run(benchmark::State& state, const char* text, bool resident, bool indexed = false, bool named = false) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const Fixture& f = indexed ? indexed_fixture(nodes) : fixture(nodes, named);
  qv::cypher::exec::ExecutionContext context;
  context.graph = &f.graph;
  context.names = &f.graph.catalog();
  context.expected_bookmark = {0, f.graph.revision()};
  context.backend = indexed ? f.indexed_backend.get() : f.backend.get();
  context.statistics = &*f.statistics;
  if (indexed) context.index_catalog = f.catalog.get();
  context.parameters.emplace(
      "x", qv::execution::ResultValue(qv::types::ScalarValue::integer(static_cast<std::int64_t>(nodes / 2))));
  if (named) {
    // The terminal: a node beside the start, reached or not, so that the
    // statement's cost is the expansion from the start and the two scans.
    context.parameters.emplace(
        "y", qv::execution::ResultValue(qv::types::ScalarValue::string("p" + std::to_string(nodes / 2 + 1))));
  }
  qv::bench::run_resident_statement(state, context, text, resident);
}

// Registered size by size, so that each graph is built once.
#define QV_PATH_BENCH(name, text, indexed)                                             \
  void BM_##name##_Host(benchmark::State& state) { run(state, text, false, indexed); } \
  void BM_##name##_Resident(benchmark::State& state) { run(state, text, true, indexed); }
#define QV_NAMED_PATH_BENCH(name, text)                                                    \
  void BM_##name##_Host(benchmark::State& state) { run(state, text, false, false, true); } \
  void BM_##name##_Resident(benchmark::State& state) { run(state, text, true, false, true); }

QV_PATH_BENCH(EndNodes, "MATCH (a:Person {id: $x})-[:KNOWS*1..3]->(b) RETURN b", false)
QV_PATH_BENCH(CountDistinct, "MATCH (a:Person {id: $x})-[:KNOWS*1..3]->(b) RETURN count(DISTINCT b)", false)
QV_PATH_BENCH(Paths, "MATCH p = (a:Person {id: $x})-[:KNOWS*1..3]->(b) RETURN p, length(p)", false)
QV_PATH_BENCH(FiveHops, "MATCH (a:Person {id: $x})-[:KNOWS*1..5]->(b) RETURN b.id", false)
QV_PATH_BENCH(TwoToFour, "MATCH (a:Person {id: $x})-[:KNOWS*2..4]->(b) RETURN count(DISTINCT b)", false)
QV_PATH_BENCH(AnyShortest, "MATCH p = ANY SHORTEST (a:Person {id: $x})-[:KNOWS*1..4]->(b) RETURN b", false)
QV_PATH_BENCH(AcyclicCount, "MATCH p = ACYCLIC (a:Person {id: $x})-[:KNOWS*1..4]->(b) RETURN count(*)", false)
QV_PATH_BENCH(MiddleCount,
              "MATCH (s:Person {id: $x})--(g)-->() WITH g, count(*) AS c WHERE c > 1 "
              "WITH g WHERE g.id <> 'abcdefgh' RETURN count(*)",
              false)
QV_PATH_BENCH(PathGroups, "MATCH p = (a:Person {id: $x})-[:KNOWS*1..3]->() WITH count(*) AS c, p AS q RETURN nodes(q)",
              false)
QV_PATH_BENCH(Star, "MATCH p = (a:Person {id: $x})-[r:KNOWS*1..3]->(b) RETURN *", false)
QV_PATH_BENCH(RelationshipCount, "MATCH (a:Person {id: $x})-[r:KNOWS*1..3]->(b) RETURN count(r)", false)
QV_PATH_BENCH(OptionalFromBound,
              "MATCH (a:Person {id: $x}) OPTIONAL MATCH p = (a)-[:KNOWS*1..3]->(b) RETURN b, length(p)", false)
QV_PATH_BENCH(BoundStartFilter, "MATCH (a:Person {id: $x}) MATCH (a)-[:KNOWS*1..3]-(b) WHERE a <> b RETURN b", false)
QV_NAMED_PATH_BENCH(BoundTerminal,
                    "MATCH (a:Person {id: $x}), (b:Person {name: $y}) "
                    "OPTIONAL MATCH p = (a)-[:KNOWS*1..3]-(b) RETURN b, p")
// Small graphs: the host's join and product grow with the square of them.
QV_NAMED_PATH_BENCH(OrderedJoin,
                    "MATCH (a) WITH a.name AS x, a.id AS y ORDER BY x SKIP 1 MATCH (b) WHERE b.id = y "
                    "RETURN DISTINCT b")
QV_PATH_BENCH(PathSum, "MATCH ()-->() WITH 1 AS x MATCH ()-[r]->()<--() RETURN sum(r.id)", false)
QV_PATH_BENCH(IndexedEndNodes, "MATCH (a:Person {id: $x})-[:KNOWS*1..3]->(b) RETURN b", true)
QV_PATH_BENCH(IndexedCountDistinct, "MATCH (a:Person {id: $x})-[:KNOWS*1..3]->(b) RETURN count(DISTINCT b)", true)

#define QV_PATH_REGISTER(size)                                                        \
  BENCHMARK(BM_EndNodes_Host)->Arg(size)->Unit(benchmark::kMillisecond);              \
  BENCHMARK(BM_EndNodes_Resident)->Arg(size)->Unit(benchmark::kMillisecond);          \
  BENCHMARK(BM_CountDistinct_Host)->Arg(size)->Unit(benchmark::kMillisecond);         \
  BENCHMARK(BM_CountDistinct_Resident)->Arg(size)->Unit(benchmark::kMillisecond);     \
  BENCHMARK(BM_Paths_Host)->Arg(size)->Unit(benchmark::kMillisecond);                 \
  BENCHMARK(BM_Paths_Resident)->Arg(size)->Unit(benchmark::kMillisecond);             \
  BENCHMARK(BM_FiveHops_Host)->Arg(size)->Unit(benchmark::kMillisecond);              \
  BENCHMARK(BM_FiveHops_Resident)->Arg(size)->Unit(benchmark::kMillisecond);          \
  BENCHMARK(BM_TwoToFour_Host)->Arg(size)->Unit(benchmark::kMillisecond);             \
  BENCHMARK(BM_TwoToFour_Resident)->Arg(size)->Unit(benchmark::kMillisecond);         \
  BENCHMARK(BM_AnyShortest_Host)->Arg(size)->Unit(benchmark::kMillisecond);           \
  BENCHMARK(BM_AnyShortest_Resident)->Arg(size)->Unit(benchmark::kMillisecond);       \
  BENCHMARK(BM_AcyclicCount_Host)->Arg(size)->Unit(benchmark::kMillisecond);          \
  BENCHMARK(BM_AcyclicCount_Resident)->Arg(size)->Unit(benchmark::kMillisecond);      \
  BENCHMARK(BM_MiddleCount_Host)->Arg(size)->Unit(benchmark::kMillisecond);           \
  BENCHMARK(BM_MiddleCount_Resident)->Arg(size)->Unit(benchmark::kMillisecond);       \
  BENCHMARK(BM_PathGroups_Host)->Arg(size)->Unit(benchmark::kMillisecond);            \
  BENCHMARK(BM_PathGroups_Resident)->Arg(size)->Unit(benchmark::kMillisecond);        \
  BENCHMARK(BM_Star_Host)->Arg(size)->Unit(benchmark::kMillisecond);                  \
  BENCHMARK(BM_Star_Resident)->Arg(size)->Unit(benchmark::kMillisecond);              \
  BENCHMARK(BM_RelationshipCount_Host)->Arg(size)->Unit(benchmark::kMillisecond);     \
  BENCHMARK(BM_RelationshipCount_Resident)->Arg(size)->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_OptionalFromBound_Host)->Arg(size)->Unit(benchmark::kMillisecond);     \
  BENCHMARK(BM_OptionalFromBound_Resident)->Arg(size)->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_BoundStartFilter_Host)->Arg(size)->Unit(benchmark::kMillisecond);      \
  BENCHMARK(BM_BoundStartFilter_Resident)->Arg(size)->Unit(benchmark::kMillisecond)
#define QV_PATH_REGISTER_NAMED(size)                                          \
  BENCHMARK(BM_BoundTerminal_Host)->Arg(size)->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_BoundTerminal_Resident)->Arg(size)->Unit(benchmark::kMillisecond)
#define QV_PATH_REGISTER_INDEXED(size)                                               \
  BENCHMARK(BM_IndexedEndNodes_Host)->Arg(size)->Unit(benchmark::kMillisecond);      \
  BENCHMARK(BM_IndexedEndNodes_Resident)->Arg(size)->Unit(benchmark::kMillisecond);  \
  BENCHMARK(BM_IndexedCountDistinct_Host)->Arg(size)->Unit(benchmark::kMillisecond); \
  BENCHMARK(BM_IndexedCountDistinct_Resident)->Arg(size)->Unit(benchmark::kMillisecond)

// The indexed graph holds a second image; at 10M it would not fit beside
// the other builds of the shared machine.
QV_PATH_REGISTER(1'000'000);
QV_PATH_REGISTER_INDEXED(1'000'000);
QV_PATH_REGISTER_NAMED(1'000'000);
BENCHMARK(BM_OrderedJoin_Host)->Arg(2'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_OrderedJoin_Resident)->Arg(2'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PathSum_Host)->Arg(500)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PathSum_Resident)->Arg(500)->Unit(benchmark::kMillisecond);
QV_PATH_REGISTER(10'000'000);

}  // namespace

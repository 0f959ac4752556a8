// MERGE of 5,000-row batches through the engine, on the host (resident route
// declined) and on a CPU backend holding a current image of the same graph,
// in one run. N Person nodes (the argument) with an integer id and an
// equality index on Person(id), which both routes probe. The engine yields
// the statement's mutations without committing them, so every iteration
// merges into the same graph. Shapes: node MERGE of existing ids, of new
// ids, half and half with ON CREATE / ON MATCH items, and the relationship
// MERGE between two merged nodes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>

#include "resident_runs.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/index/catalog.h"
#include "graph/store/graph_store.h"
#include "graph/store_index/store_index_graph.h"
#include "graph/temporal/store.h"

namespace {

using namespace qv;
using execution::ResultValue;
using types::ScalarValue;

constexpr std::int64_t kBatch = 5'000;

// The index and the backend whose image carries it, once per size.
struct Indexed {
  std::unique_ptr<graph::IndexCatalog> catalog;
  std::unique_ptr<execution::CpuBackend> backend;
};

const Indexed& indexed(const bench::ResidentGraph& g, std::uint64_t nodes) {
  static std::map<std::uint64_t, Indexed> made;
  Indexed& f = made[nodes];
  if (f.catalog) return f;
  f.catalog = std::make_unique<graph::IndexCatalog>();
  (void)f.catalog->create_with_vector_population(
      graph::StoreIndexGraph(g.store),
      {"person_id", graph::GraphIndexKind::Equality, types::LabelId(1), {types::PropertyId(1)}, false}, true);
  f.backend = std::make_unique<execution::CpuBackend>(execution::DeviceMemoryGovernor(64ULL << 30, 0));
  auto image = execution::ResidentProjectImage::build(types::ProjectId{}, types::Bookmark{0, g.store.revision()},
                                                      g.store, graph::TemporalStore{}, *f.catalog);
  if (image) (void)f.backend->admit_project(std::move(*image));
  return f;
}

ResultValue map_of(std::vector<std::pair<std::string, std::int64_t>> entries) {
  std::vector<ResultValue::Map::Entry> out;
  for (auto& [k, v] : entries) out.emplace_back(std::move(k), ResultValue(ScalarValue::integer(v)));
  return ResultValue(ResultValue::Map::from_entries(std::move(out)));
}

// kBatch rows: `id` existing (below N) for the first `existing` share, new
// above it; `src`/`dst` random pairs of existing ids.
ResultValue batch(std::uint64_t nodes, double existing) {
  std::mt19937_64 rng(7);
  ResultValue::List rows;
  const auto n = static_cast<std::int64_t>(nodes);
  for (std::int64_t i = 0; i < kBatch; ++i) {
    const bool old = static_cast<double>(i) < existing * kBatch;
    const std::int64_t id = old ? static_cast<std::int64_t>(rng() % nodes) : n + i;
    const std::int64_t src = static_cast<std::int64_t>(rng() % nodes);
    const std::int64_t dst = i % 2 == 0 ? src + 1 : static_cast<std::int64_t>(rng() % nodes);
    rows.push_back(map_of({{"dst", dst}, {"id", id}, {"src", src}, {"w", i}}));
  }
  return ResultValue(std::move(rows));
}

void run(benchmark::State& state, const char* text, double existing, bool resident) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const bench::ResidentGraph& g = bench::resident_graph(nodes, bench::build_person_chain);
  const Indexed& f = indexed(g, nodes);
  cypher::exec::ExecutionContext context = bench::graph_context(g);
  context.statistics = &*g.statistics;
  context.index_catalog = f.catalog.get();
  bench::offer_writes(context, g, nodes + 1, nodes + 1, f.backend.get());
  context.parameters.emplace("rows", batch(nodes, existing));
  bench::run_resident_statement(state, context, text, resident,
                                resident ? std::optional(cypher::resident::ResidentFamily::RowMutation) : std::nullopt);
}

constexpr const char* kNode = "UNWIND $rows AS r MERGE (n:Person {id: r.id})";
constexpr const char* kNodeSets =
    "UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n.created = r.w ON MATCH SET n.seen = r.w";
constexpr const char* kPair =
    "UNWIND $rows AS r MERGE (a:Person {id: r.src}) MERGE (b:Person {id: r.dst}) MERGE (a)-[:KNOWS]->(b)";

#define QV_MERGE_BENCH(name, text, existing)                                                    \
  void BM_Merge##name##_Host(benchmark::State& state) { run(state, text, existing, false); }    \
  BENCHMARK(BM_Merge##name##_Host)->Arg(1'000'000)->Unit(benchmark::kMillisecond);              \
  void BM_Merge##name##_Resident(benchmark::State& state) { run(state, text, existing, true); } \
  BENCHMARK(BM_Merge##name##_Resident)->Arg(1'000'000)->Unit(benchmark::kMillisecond)

QV_MERGE_BENCH(NodeExisting, kNode, 1.0);
QV_MERGE_BENCH(NodeNew, kNode, 0.0);
QV_MERGE_BENCH(NodeHalfWithSets, kNodeSets, 0.5);
QV_MERGE_BENCH(RelationshipPair, kPair, 1.0);

}  // namespace

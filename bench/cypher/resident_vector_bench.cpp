// SEARCH over the nodes of one pattern, through the engine on the host
// (resident route declined) and on the resident route of a CPU backend, in
// one run. 100,000 Doc nodes {tenant: i mod 100, rank: i} with a 32-float
// vector each (F16, dot product); the image holds the vectors, so both
// routes score on the backend and differ in how the candidates are found
// and joined back: the host matches and filters the nodes and joins the
// hits to its rows, the resident route selects them with a node pipeline.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "resident_runs.h"
#include "graph/index/vector/embedding_profile.h"
#include "graph/index/vector/vector_column.h"
#include "graph/index/vector/vector_image.h"

namespace {

using namespace qv;

constexpr std::uint64_t kNodes = 100'000;
constexpr std::uint64_t kDimension = 32;
constexpr types::PropertyId kEmbedding{3};

struct Fixture {
  graph::GraphStore store;
  std::unique_ptr<execution::CpuBackend> backend;
  std::optional<graph::StatisticsSnapshot> statistics;
  graph::VectorSearchSource source;
  execution::ResultValue query;
};

// A fixed pseudo-random coordinate in [-1, 1).
float coordinate(std::uint64_t node, std::uint64_t t) {
  std::uint64_t x = node * 0x9E3779B97F4A7C15ull + t * 0xBF58476D1CE4E5B9ull;
  x ^= x >> 31;
  x *= 0x94D049BB133111EBull;
  x ^= x >> 29;
  return static_cast<float>(x % 2048) / 1024.0f - 1.0f;
}

const Fixture& fixture() {
  static const std::unique_ptr<Fixture> made = [] {
    auto f = std::make_unique<Fixture>();
    auto& s = f->store;
    (void)s.apply(graph::mutation::DeclareLabel{"Doc", types::LabelId(1)});
    (void)s.apply(graph::mutation::DeclareProperty{"tenant", types::PropertyId(1)});
    (void)s.apply(graph::mutation::DeclareProperty{"rank", types::PropertyId(2)});
    auto column = graph::VectorIndex::new_with_dtype(kDimension, graph::Similarity::Dot, graph::EmbeddingDType::F16);
    if (!column) std::abort();
    std::vector<float> v(kDimension);
    for (std::uint64_t i = 0; i < kNodes; ++i) {
      graph::NodeInput in{types::NodeId(i + 1),
                          types::Layer::OBSERVED,
                          1,
                          {types::LabelId(1)},
                          {{types::PropertyId(1), types::ScalarValue::integer(static_cast<std::int64_t>(i % 100))},
                           {types::PropertyId(2), types::ScalarValue::integer(static_cast<std::int64_t>(i))}}};
      (void)s.apply(graph::mutation::InsertNode{std::move(in)});
      for (std::uint64_t t = 0; t < kDimension; ++t) v[t] = coordinate(i + 1, t);
      if (!column->upsert_quantized(i + 1, *column->quantize(v), 1)) std::abort();
    }
    auto profile = graph::EmbeddingProfile::new_(graph::Digest32{1}, graph::Digest32{2}, kDimension,
                                                 graph::EmbeddingDType::F16, false, graph::Similarity::Dot);
    auto image = execution::ResidentProjectImage::build(types::ProjectId{}, types::Bookmark{0, s.revision()}, s,
                                                        graph::TemporalStore{}, graph::IndexCatalog{});
    auto vectors = graph::vector_device_image(kEmbedding, *column);
    if (!profile || !image || !vectors) std::abort();
    image->indexes.vectors.push_back(std::move(*vectors));
    image->indexes.profile = *profile;
    f->backend = std::make_unique<execution::CpuBackend>(execution::DeviceMemoryGovernor(8ULL << 30, 0));
    if (!f->backend->admit_project(std::move(*image))) std::abort();
    f->statistics = graph::StatisticsSnapshot::collect_project(graph::StoreIndexGraph(s), nullptr, nullptr);
    f->source.column = types::Rc<graph::VectorIndex>::make(std::move(*column));
    f->source.owner = kEmbedding.value;
    f->source.profile_hash = profile->profile_hash;
    for (std::uint64_t t = 0; t < kDimension; ++t) v[t] = coordinate(0, t);
    f->query = execution::ResultValue(execution::ResultValue::FloatVector(v));
    return f;
  }();
  return *made;
}

void run(benchmark::State& state, const char* text, bool resident) {
  const Fixture& f = fixture();
  cypher::exec::ExecutionContext context;
  context.graph = &f.store;
  context.names = &f.store.catalog();
  context.statistics = &*f.statistics;
  context.expected_bookmark = {0, f.store.revision()};
  context.backend = f.backend.get();
  context.vector_search_sources.emplace("docs", f.source);
  context.parameters.emplace("v", f.query);
  context.parameters.emplace("t", execution::ResultValue(types::ScalarValue::integer(3)));
  bench::run_resident_statement(state, context, text, resident,
                                resident ? std::optional(cypher::resident::ResidentFamily::Vector) : std::nullopt);
}

#define QV_VECTOR_BENCH(name, text)                                              \
  void BM_##name##_Host(benchmark::State& state) { run(state, text, false); }    \
  BENCHMARK(BM_##name##_Host)->Unit(benchmark::kMillisecond);                    \
  void BM_##name##_Resident(benchmark::State& state) { run(state, text, true); } \
  BENCHMARK(BM_##name##_Resident)->Unit(benchmark::kMillisecond)

// 1,000 candidates of one tenant.
QV_VECTOR_BENCH(VectorTenant,
                "MATCH (d:Doc {tenant: $t}) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 10) SCORE AS s "
                "RETURN d.rank, s");
// 10 candidates: a tenant and a rank range.
QV_VECTOR_BENCH(VectorTenantRange,
                "MATCH (d:Doc {tenant: $t}) WHERE d.rank >= 99000 SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v "
                "LIMIT 10) SCORE AS s RETURN d.rank, s");
// 50,000 candidates, k 10.
QV_VECTOR_BENCH(VectorHalf,
                "MATCH (d:Doc) WHERE d.rank < 50000 SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 10) "
                "SCORE AS s RETURN d.rank, s");
// Every node a candidate, k 100, then an order and a page.
QV_VECTOR_BENCH(VectorAllOrdered,
                "MATCH (d:Doc) SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 100) SCORE AS s "
                "RETURN d.rank, s ORDER BY d.rank SKIP 10 LIMIT 20");

}  // namespace

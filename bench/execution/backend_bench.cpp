// The CPU backend on a 1M-node resident image: admission, delta application,
// scan, integer filter, one-hop expansion, row sort and exact vector search;
// and the upkeep of nodes created one a statement on a small image.

#include <random>

#include <benchmark/benchmark.h>

#include "random_graph.h"
#include "execution/cpu/cpu_backend.h"

namespace {

using namespace qv;
using namespace qv::execution;

constexpr std::uint64_t kBig = std::uint64_t{1} << 44;
constexpr std::uint32_t kNodes = 1'000'000;
constexpr std::uint32_t kDegree = 4;

types::ProjectId bench_project() {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = 1;
  return types::ProjectId{types::Uuid(bytes)};
}

// 1M nodes with an integer property, 4M relationships, built once.
const ResidentProjectImage& big_image() {
  static const ResidentProjectImage image =
      bench::random_graph_image(bench_project(), kNodes, kDegree, 1, 0, [](std::mt19937_64& rng) {
        return std::vector<graph::PropertyPair>{
            {types::PropertyId{1}, types::ScalarValue::integer(static_cast<std::int64_t>(rng() % 1000))}};
      });
  return image;
}

CpuBackend& big_backend() {
  static CpuBackend* backend = [] {
    auto* b = new CpuBackend{DeviceMemoryGovernor(kBig, 0)};
    (void)b->admit_project(ResidentProjectImage(big_image()));
    return b;
  }();
  return *backend;
}

void BM_AdmitProject(benchmark::State& state) {
  const auto& image = big_image();
  CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
  for (auto _ : state) {
    state.PauseTiming();
    ResidentProjectImage copy(image);
    state.ResumeTiming();
    if (!backend.admit_project(std::move(copy))) state.SkipWithError("admission failed");
  }
  state.SetItemsProcessed(state.iterations() * (image.graph->node_ids.size() + image.graph->edge_ids.size()));
}
BENCHMARK(BM_AdmitProject)->Unit(benchmark::kMicrosecond);

void BM_ApplyDelta(benchmark::State& state) {
  const auto k = static_cast<std::uint32_t>(state.range(0));
  CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
  (void)backend.admit_project(ResidentProjectImage(big_image()));
  ResidentProjectDelta base;
  base.project = bench_project();
  base.node_count = kNodes;
  base.edge_count = std::uint64_t{kNodes} * kDegree;
  for (std::uint32_t i = 0; i < k; ++i) {
    graph::NodeDeviceDelta d;
    d.id = graph::NodeId{std::uint64_t{i} * 97 % kNodes + 1};
    d.row = static_cast<std::uint32_t>(d.id.value - 1);
    d.labels = {types::LabelId{1}};
    d.properties = {{types::PropertyId{1}, types::ScalarValue::integer(i)}};
    d.complete = false;
    base.nodes.push_back(std::move(d));
  }
  std::uint64_t index = 1;
  for (auto _ : state) {
    state.PauseTiming();
    ResidentProjectDelta delta = base;
    delta.bookmark = types::Bookmark{1, ++index};
    state.ResumeTiming();
    if (!backend.apply_project_delta(std::move(delta))) state.SkipWithError("delta failed");
  }
  state.SetItemsProcessed(state.iterations() * k);
}
BENCHMARK(BM_ApplyDelta)->Arg(1)->Arg(10'000)->Unit(benchmark::kMicrosecond);

// The image upkeep of nodes created one a statement on a small image: each
// delta inserts one new node (as a standalone CREATE's commit does), laid
// range(0) deltas a run: 1 as a resident statement's settle lays them, 32
// as the writer lays the runs it holds. range(1) 1 also pins the image and
// drops the pin after each run, as a resident statement does. Items are
// deltas, so the time an item is one statement's share.
void BM_CreatedNodeUpkeep(benchmark::State& state) {
  const auto run = static_cast<std::uint32_t>(state.range(0));
  const bool pinned = state.range(1) != 0;
  constexpr std::uint32_t kSmall = 2'000;
  constexpr std::size_t kRuns = 4'000;
  CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
  (void)backend.admit_project(bench::random_graph_image(bench_project(), kSmall, 0, 1, 0, [](std::mt19937_64& rng) {
    return std::vector<graph::PropertyPair>{
        {types::PropertyId{1}, types::ScalarValue::integer(static_cast<std::int64_t>(rng() % 1000))}};
  }));
  // Made before the timed loop: pausing the timer each run would cost more
  // than a run of one.
  std::vector<std::vector<ResidentProjectDelta>> runs(kRuns);
  std::uint64_t nodes = kSmall;
  std::uint64_t index = 1;
  for (auto& deltas : runs) {
    for (std::uint32_t i = 0; i < run; ++i) {
      ResidentProjectDelta delta;
      delta.project = bench_project();
      graph::NodeDeviceDelta d;
      d.id = graph::NodeId{nodes + 1};
      d.row = static_cast<std::uint32_t>(nodes);
      d.labels = {types::LabelId{1}};
      d.properties = {{types::PropertyId{1}, types::ScalarValue::integer(static_cast<std::int64_t>(nodes))}};
      d.complete = true;
      delta.nodes.push_back(std::move(d));
      ++nodes;
      delta.node_count = nodes;
      delta.graph_revision = index;
      delta.bookmark = types::Bookmark{1, ++index};
      deltas.push_back(std::move(delta));
    }
  }
  std::size_t next = 0;
  for (auto _ : state) {
    if (!backend.apply_project_deltas(runs[next])) state.SkipWithError("delta run failed");
    // The laid list is let go, as a caller that lays each list once does.
    runs[next++] = {};
    if (pinned) {
      auto pin = backend.pin_project(bench_project());
      if (!pin) state.SkipWithError("pin failed");
    }
  }
  state.SetItemsProcessed(state.iterations() * run);
}
BENCHMARK(BM_CreatedNodeUpkeep)
    ->ArgNames({"run", "pinned"})
    ->ArgsProduct({{1, 32}, {0, 1}})
    ->Iterations(4'000)
    ->Unit(benchmark::kMicrosecond);

void BM_ScanNodes(benchmark::State& state) {
  auto& backend = big_backend();
  types::CancellationToken cancel;
  const std::optional<types::LabelId> label = state.range(0) ? std::optional(types::LabelId{1}) : std::nullopt;
  for (auto _ : state)
    benchmark::DoNotOptimize(backend.scan_nodes(bench_project(), label, types::LayerMask{7}, cancel));
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_ScanNodes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_FilterNodeI64(benchmark::State& state) {
  auto& backend = big_backend();
  types::CancellationToken cancel;
  for (auto _ : state)
    benchmark::DoNotOptimize(
        backend.filter_node_i64(bench_project(), types::PropertyId{1}, CompareOp::Less, 500, cancel));
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_FilterNodeI64)->Unit(benchmark::kMillisecond);

// All 1M sources in one call, or in calls of `range(0)` sources (a batch
// whose output the allocator can reuse instead of mapping fresh pages).
void BM_ExpandOut(benchmark::State& state) {
  auto& backend = big_backend();
  types::CancellationToken cancel;
  std::vector<std::uint32_t> sources(kNodes);
  for (std::uint32_t i = 0; i < kNodes; ++i) sources[i] = i;
  const auto batch = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    for (std::size_t start = 0; start < sources.size(); start += batch) {
      const auto part = std::span<const std::uint32_t>(sources).subspan(start, std::min(batch, sources.size() - start));
      benchmark::DoNotOptimize(backend.expand_project_out(bench_project(), part, cancel));
    }
  }
  state.SetItemsProcessed(state.iterations() * kNodes * kDegree);
}
BENCHMARK(BM_ExpandOut)->Arg(kNodes)->Arg(65'536)->Unit(benchmark::kMillisecond);

void BM_SortRows1M(benchmark::State& state) {
  auto& backend = big_backend();
  types::CancellationToken cancel;
  ResidentSortRequest request;
  ResidentNodePropertySource source;
  source.property = types::PropertyId{1};
  std::mt19937 rng(3);
  for (std::uint32_t i = 0; i < kNodes; ++i) source.rows.push_back(state.range(0) ? rng() % kNodes : i);
  request.keys.push_back(ResidentSortKey{source, false, false});
  request.project = bench_project();
  request.row_count = kNodes;
  for (auto _ : state) benchmark::DoNotOptimize(backend.sort_rows(request, cancel));
  state.SetItemsProcessed(state.iterations() * kNodes);
}
BENCHMARK(BM_SortRows1M)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

constexpr std::uint64_t kVectorRows = 100'000, kVectorDimension = 128;

// 100k vectors of 128 f16 words, Euclidean, node i + 1 on row i.
CpuBackend& vector_backend() {
  static CpuBackend& backend = *[] {
    constexpr std::uint64_t n = kVectorRows, d = kVectorDimension;
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-1, 1);
    auto g = types::Rc<graph::GraphSnapshot>::make();
    graph::VectorDeviceImage v;
    v.property = types::PropertyId{5};
    v.dimension = d;
    v.similarity = graph::Similarity::Euclidean;
    for (std::uint64_t i = 0; i < n; ++i) {
      g->node_ids.push_back(graph::NodeId{i + 1});
      g->node_layers.push_back(types::Layer::OBSERVED);
      g->node_revisions.push_back(1);
      g->node_live.push_back(1);
      (void)g->node_labels.push({});
      (void)g->node_properties.push_row({});
      v.entity_ids.push_back(i + 1);
      v.versions.push_back(1);
      v.active.push_back(1);
      for (std::uint64_t t = 0; t < d; ++t) v.values.push_back(graph::f32_to_f16(dist(rng)));
    }
    auto image = ResidentProjectImage::graph_only(g);
    image.project_id = bench_project();
    image.indexes.vectors.push_back(std::move(v));
    image.indexes.profile = *graph::EmbeddingProfile::new_(
        graph::Digest32{1}, graph::Digest32{2}, d, graph::EmbeddingDType::F16, false, graph::Similarity::Euclidean);
    auto* b = new CpuBackend{DeviceMemoryGovernor(kBig, 0)};
    (void)b->admit_project(std::move(image));
    return b;
  }();
  return backend;
}

ResidentVectorQuery vector_query(std::uint64_t queries) {
  ResidentVectorQuery query;
  query.project = bench_project();
  query.property = types::PropertyId{5};
  query.query_count = queries;
  query.k = 10;
  query.layers = types::LayerMask{7};
  std::mt19937 rng(9);
  std::uniform_real_distribution<float> dist(-1, 1);
  for (std::uint64_t i = 0; i < queries * kVectorDimension; ++i) query.queries.push_back(dist(rng));
  return query;
}

// No candidates given: every row; a call carries `range(0)` queries.
void BM_SearchVectors(benchmark::State& state) {
  CpuBackend& backend = vector_backend();
  const ResidentVectorQuery query = vector_query(static_cast<std::uint64_t>(state.range(0)));
  types::CancellationToken cancel;
  for (auto _ : state) benchmark::DoNotOptimize(backend.search_vectors(query, cancel));
  state.SetItemsProcessed(state.iterations() * query.query_count);
}
BENCHMARK(BM_SearchVectors)->Arg(1)->Arg(32)->Arg(128)->Unit(benchmark::kMillisecond);

// One query over `range(0)` candidates spread evenly over the rows.
void BM_SearchVectorsCandidates(benchmark::State& state) {
  CpuBackend& backend = vector_backend();
  ResidentVectorQuery query = vector_query(1);
  const auto count = static_cast<std::uint64_t>(state.range(0));
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 0; i < count; ++i) ids.push_back(i * (kVectorRows / count) + 1);
  query.entity_filter = std::move(ids);
  types::CancellationToken cancel;
  for (auto _ : state) benchmark::DoNotOptimize(backend.search_vectors(query, cancel));
  state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_SearchVectorsCandidates)->Arg(10)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMillisecond);

// A one-vector write before every search: each search meets a new
// generation of the column.
void BM_SearchVectorsAfterWrite(benchmark::State& state) {
  CpuBackend& backend = vector_backend();
  const ResidentVectorQuery query = vector_query(1);
  types::CancellationToken cancel;
  static std::uint64_t index = 0;
  const std::vector<std::uint16_t> words(kVectorDimension, graph::f32_to_f16(0.5f));
  for (auto _ : state) {
    ResidentProjectDelta d;
    d.project = bench_project();
    d.bookmark = types::Bookmark{0, ++index};
    d.graph_revision = 1;
    d.node_count = kVectorRows;
    d.vectors.push_back(graph::ResolvedVectorMutation::upsert(types::PropertyId{5}, index % kVectorRows + 1, words, 2));
    if (!backend.apply_project_delta(std::move(d))) state.SkipWithError("delta refused");
    benchmark::DoNotOptimize(backend.search_vectors(query, cancel));
  }
}
BENCHMARK(BM_SearchVectorsAfterWrite)->Unit(benchmark::kMillisecond);

}  // namespace

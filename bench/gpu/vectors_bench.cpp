// Exact vector search on the Metal backend against the CPU backend over the
// same image (a node vector column of n rows), at equal results: a run
// first checks that both answer the same hits. Shapes: n, dimension, k;
// then the metric, the word type and an entity filter.
// Then exact L2 of a host matrix, and the IVF-PQ build's assignment step.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <tuple>

#include "execution/cpu/cpu_backend.h"
#include "graph/index/vector/ivfpq_kernel.h"
#include "gpu/metal/device_vectors.h"
#include "gpu/metal/metal_backend.h"

namespace {

using namespace qv;

constexpr types::PropertyId kVectors{5};

std::uint64_t xorshift(std::uint64_t& x) {
  x ^= x << 13, x ^= x >> 7, x ^= x << 17;
  return x;
}

float coordinate(std::uint64_t& x) { return static_cast<float>(xorshift(x) % 2001) / 1000.0f - 1.0f; }

execution::ResidentProjectImage image_of(std::uint64_t n, std::uint64_t d,
                                         graph::EmbeddingDType dtype = graph::EmbeddingDType::F16,
                                         graph::Similarity similarity = graph::Similarity::Euclidean) {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  for (std::uint64_t r = 0; r < n; ++r) {
    g->node_ids.push_back(graph::NodeId{r + 1});
    g->node_layers.push_back(types::Layer::OBSERVED);
    g->node_revisions.push_back(1);
    g->node_live.push_back(1);
    (void)g->node_labels.push(std::span<const types::LabelId>());
    (void)g->node_properties.push_row(std::span<const graph::PropertyPair>());
  }
  g->edge_properties = graph::PropertyColumns::from_parts(types::Rc<graph::Dictionary>::make(), 0, {}, {});
  g->outgoing = *graph::Csr::build_from(n, {}, false);
  g->incoming = *graph::Csr::build_from(n, {}, true);
  g->revision = 1;
  auto image = execution::ResidentProjectImage::graph_only(g);
  graph::VectorDeviceImage v;
  v.property = kVectors;
  v.dimension = d;
  v.dtype = dtype;
  v.similarity = similarity;
  std::uint64_t x = 88172645463325252ULL;
  for (std::uint64_t r = 0; r < n; ++r) {
    v.entity_ids.push_back(r + 1);
    for (std::uint64_t t = 0; t < d; ++t) v.values.push_back(graph::f32_to_word(dtype, coordinate(x)));
    v.versions.push_back(1);
    v.active.push_back(1);
  }
  image.indexes.vectors.push_back(std::move(v));
  image.indexes.profile = *graph::EmbeddingProfile::new_(graph::Digest32{1}, graph::Digest32{2},
                                                         static_cast<std::uint32_t>(d), dtype, false, similarity);
  return image;
}

struct Backends {
  std::unique_ptr<execution::ExecutionBackend> metal, cpu;
};

// One pair per image shape, built on first use; both admit one image.
Backends& backends(std::uint64_t n, std::uint64_t d, graph::EmbeddingDType dtype = graph::EmbeddingDType::F16,
                   graph::Similarity similarity = graph::Similarity::Euclidean) {
  using Key = std::tuple<std::uint64_t, std::uint64_t, graph::EmbeddingDType, graph::Similarity>;
  static auto* made = new std::map<Key, Backends>();
  const Key key{n, d, dtype, similarity};
  auto it = made->find(key);
  if (it != made->end()) return it->second;
  Backends b;
  b.metal = std::move(*gpu::MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(UINT64_MAX, 0)));
  b.cpu = std::make_unique<execution::CpuBackend>(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  const auto image = image_of(n, d, dtype, similarity);
  for (auto* backend : {b.metal.get(), b.cpu.get()})
    if (!backend->admit_project(image)) std::abort();
  return made->emplace(key, std::move(b)).first->second;
}

execution::ResidentVectorQuery query_of(std::uint64_t d, std::uint64_t k) {
  execution::ResidentVectorQuery q;
  std::uint64_t x = 2463534242ULL;
  for (std::uint64_t t = 0; t < d; ++t) q.queries.push_back(coordinate(x));
  q.property = kVectors;
  q.query_count = 1;
  q.k = k;
  q.layers = types::LayerMask::all();
  return q;
}

// state.range: n, dimension, k; range(3) 1 for the device, 0 for the CPU.
void BM_ExactVectorSearch(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0)), d = static_cast<std::uint64_t>(state.range(1)),
             k = static_cast<std::uint64_t>(state.range(2));
  Backends& b = backends(n, d);
  const auto q = query_of(d, k);
  types::CancellationToken cancel;
  const auto on_device = b.metal->search_vectors(q, cancel);
  const auto on_cpu = b.cpu->search_vectors(q, cancel);
  if (!on_device || !on_cpu || on_device->hits != on_cpu->hits) {
    state.SkipWithError("the device and the CPU backend answer differently");
    return;
  }
  const execution::ExecutionBackend& backend = state.range(3) != 0 ? *b.metal : *b.cpu;
  for (auto _ : state) {
    auto r = backend.search_vectors(q, cancel);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ExactVectorSearch)
    ->ArgNames({"n", "d", "k", "device"})
    ->ArgsProduct({{100'000}, {32, 128}, {10}, {1, 0}})
    ->ArgsProduct({{1'000'000}, {64}, {1, 100}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// state.range: metric (0 Euclidean, 1 dot, 2 cosine), word type (0
// binary16, 1 bfloat16), filter (0 none, else every filter-th entity),
// device as above; 200k rows of 96 coordinates, k 10.
void BM_ExactVectorSearchShapes(benchmark::State& state) {
  constexpr graph::Similarity kMetrics[] = {graph::Similarity::Euclidean, graph::Similarity::Dot,
                                            graph::Similarity::Cosine};
  const std::uint64_t n = 200'000, d = 96;
  const auto dtype = state.range(1) == 0 ? graph::EmbeddingDType::F16 : graph::EmbeddingDType::Bf16;
  Backends& b = backends(n, d, dtype, kMetrics[state.range(0)]);
  auto q = query_of(d, 10);
  if (state.range(2) != 0) {
    std::vector<std::uint64_t> ids;
    for (std::uint64_t id = 1; id <= n; id += static_cast<std::uint64_t>(state.range(2))) ids.push_back(id);
    q.entity_filter = std::move(ids);
  }
  types::CancellationToken cancel;
  const auto on_device = b.metal->search_vectors(q, cancel);
  const auto on_cpu = b.cpu->search_vectors(q, cancel);
  if (!on_device || !on_cpu || on_device->hits != on_cpu->hits) {
    state.SkipWithError("the device and the CPU backend answer differently");
    return;
  }
  const execution::ExecutionBackend& backend = state.range(3) != 0 ? *b.metal : *b.cpu;
  for (auto _ : state) {
    auto r = backend.search_vectors(q, cancel);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ExactVectorSearchShapes)
    ->ArgNames({"metric", "bf16", "filter", "device"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}, {0}, {1, 0}})
    ->ArgsProduct({{0}, {0}, {2, 100}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_ExactL2(benchmark::State& state) {
  const auto rows = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t d = 64;
  static Backends& b = backends(1, 1);
  std::uint64_t x = 7;
  std::vector<float> matrix(rows * d), query(d);
  for (float& f : matrix) f = coordinate(x);
  for (float& f : query) f = coordinate(x);
  types::CancellationToken cancel;
  if (*b.metal->exact_l2(matrix, rows, d, query, cancel) != *b.cpu->exact_l2(matrix, rows, d, query, cancel)) {
    state.SkipWithError("the device and the CPU backend answer differently");
    return;
  }
  const execution::ExecutionBackend& backend = state.range(1) != 0 ? *b.metal : *b.cpu;
  for (auto _ : state) {
    auto r = backend.exact_l2(matrix, rows, d, query, cancel);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_ExactL2)
    ->ArgNames({"rows", "device"})
    ->ArgsProduct({{1'000'000}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The IVF-PQ build's nearest-centroid step: 100k rows of 64 coordinates
// against 256 centroids.
void BM_IvfPqAssign(benchmark::State& state) {
  const std::uint64_t rows = 100'000, d = 64, c = 256;
  static Backends& b = backends(1, 1);
  std::uint64_t x = 11;
  std::vector<float> vectors(rows * d), centroids(c * d);
  for (float& f : vectors) f = coordinate(x);
  for (float& f : centroids) f = coordinate(x);
  const gpu::GpuIvfPqBuildKernel device(static_cast<const gpu::MetalBackend&>(*b.metal).device());
  const graph::IvfPqBuildKernel& kernel =
      state.range(0) != 0 ? static_cast<const graph::IvfPqBuildKernel&>(device) : graph::cpu_ivfpq_build_kernel();
  if (*device.assign(vectors, rows, d, centroids, c) !=
      *graph::cpu_ivfpq_build_kernel().assign(vectors, rows, d, centroids, c)) {
    state.SkipWithError("the device and the CPU kernel assign differently");
    return;
  }
  for (auto _ : state) {
    auto r = kernel.assign(vectors, rows, d, centroids, c);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_IvfPqAssign)->ArgNames({"device"})->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

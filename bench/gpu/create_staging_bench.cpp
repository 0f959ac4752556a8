// Staging a committed node CREATE as the device image's next generation:
// 10,000 new nodes with 1, 3 or 8 properties of one kind (integer, float or
// text) appended to 100k or 1M stored nodes of the same shape. Beside it,
// the host reference applying the same delta to its resident. Then one
// CREATE of more nodes than that: staged, rebuilt as the device road did
// for more than 16,384 entities (the host snapshot after the delta and a
// full upload), and applied by the host reference.
#include <benchmark/benchmark.h>

#include <map>
#include <string>
#include <tuple>

#include "bench_graph.h"
#include "delta_runs.h"
#include "execution/backend/resident_reference.h"
#include "execution/cpu/cpu_backend.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/accelerator/metal_pages/write_pages.h"
#include "gpu/accelerator/resident_delta.h"
#include "gpu/metal/resident_rebuild.h"

namespace {

using namespace qv;

constexpr std::uint32_t kBatch = 10'000;

enum Kind : int { kInteger = 0, kFloat = 1, kText = 2 };

types::ScalarValue value_of(int kind, std::uint64_t row, std::uint64_t p) {
  switch (kind) {
    case kInteger: return types::ScalarValue::integer(static_cast<std::int64_t>(row * 8 + p));
    case kFloat: return types::ScalarValue::float_(static_cast<double>(row) * 0.5 + static_cast<double>(p));
    default: return types::ScalarValue::string("n" + std::to_string((row + p) % 977));
  }
}

std::vector<graph::PropertyPair> row_properties(int kind, std::uint64_t row, std::uint64_t props) {
  std::vector<graph::PropertyPair> out;
  for (std::uint64_t p = 0; p < props; ++p) out.emplace_back(types::PropertyId{p + 1}, value_of(kind, row, p));
  return out;
}

types::Rc<graph::GraphSnapshot> graph_of(std::uint64_t nodes, std::uint64_t props, int kind) {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  g->node_ids.reserve(nodes);
  for (std::uint64_t r = 0; r < nodes; ++r) {
    g->node_ids.push_back(graph::NodeId{r + 1});
    g->node_layers.push_back(types::Layer::OBSERVED);
    g->node_revisions.push_back(1);
    g->node_live.push_back(1);
    const types::LabelId labels[] = {types::LabelId{1}};
    (void)g->node_labels.push(labels);
    const auto pairs = row_properties(kind, r, props);
    (void)g->node_properties.push_row(pairs);
  }
  bench::add_relationships(*g, nodes, 0, [](std::uint64_t) { return std::pair<std::uint32_t, std::uint32_t>{}; });
  g->revision = 1;
  return g;
}

const execution::ResidentProjectImage& image(std::uint64_t nodes, std::uint64_t props, int kind) {
  static std::tuple<std::uint64_t, std::uint64_t, int> made{0, 0, -1};
  static execution::ResidentProjectImage kept;
  if (made != std::tuple{nodes, props, kind}) {
    kept = execution::ResidentProjectImage();  // the previous graph goes first
    kept = execution::ResidentProjectImage::graph_only(graph_of(nodes, props, kind));
    made = {nodes, props, kind};
  }
  return kept;
}

// The batch as the store commits it: each new node complete, with its
// label and its properties.
execution::ResidentProjectDelta create_of(std::uint64_t nodes, std::uint64_t props, int kind,
                                          std::uint32_t batch = kBatch) {
  execution::ResidentProjectDelta d;
  d.project = execution::ResidentProjectImage().project_id;
  d.bookmark = types::Bookmark{1, 2};
  d.graph_revision = 2;
  d.node_count = nodes + batch;
  d.nodes.reserve(batch);
  for (std::uint32_t i = 0; i < batch; ++i) {
    const std::uint64_t row = nodes + i;
    d.nodes.push_back(graph::NodeDeviceDelta{{types::LabelId{1}},
                                             row_properties(kind, row, props),
                                             graph::NodeId{row + 1},
                                             2,
                                             static_cast<std::uint32_t>(row),
                                             true,
                                             true,
                                             types::Layer::OBSERVED});
  }
  return d;
}

void label(benchmark::State& state) {
  static const char* kinds[] = {"integer", "float", "text"};
  state.SetLabel(std::to_string(state.range(1)) + " " + kinds[state.range(2)]);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(kBatch), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GpuStageCreate(benchmark::State& state) {
  const auto& img = image(state.range(0), state.range(1), static_cast<int>(state.range(2)));
  auto metal = gpu::tensor::MetalDevice::new_(0);
  if (!metal) return state.SkipWithError("no Metal device");
  const gpu::tensor::Device device = gpu::tensor::Device::metal(*metal);
  auto published = gpu::GpuResident::upload(img, device);
  if (!published) return state.SkipWithError(published.error().message().c_str());
  const execution::ResidentProjectDelta d = create_of(state.range(0), state.range(1), static_cast<int>(state.range(2)));
  bench::time_stage(state, *published, d, device);
  label(state);
}

void BM_CpuApplyCreate(benchmark::State& state) {
  const auto& img = image(state.range(0), state.range(1), static_cast<int>(state.range(2)));
  execution::CpuBackend backend(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  if (auto admitted = backend.admit_project(img); !admitted) {
    return state.SkipWithError(admitted.error().message().c_str());
  }
  const execution::ResidentProjectDelta d = create_of(state.range(0), state.range(1), static_cast<int>(state.range(2)));
  bench::time_cpu_apply(state, backend, d);
  label(state);
}

void shapes(benchmark::internal::Benchmark* b) {
  for (std::int64_t nodes : {100'000, 1'000'000})
    for (std::int64_t props : {1, 3, 8})
      for (std::int64_t kind : {kInteger, kFloat, kText}) b->Args({nodes, props, kind});
  b->ArgNames({"nodes", "props", "kind"})->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_GpuStageCreate)->Apply(shapes);
BENCHMARK(BM_CpuApplyCreate)->Apply(shapes);

// One CREATE of `batch` nodes with 3 properties of one kind.
void large_label(benchmark::State& state) {
  static const char* kinds[] = {"integer", "float", "text"};
  state.SetLabel(std::to_string(state.range(1)) + " new, 3 " + kinds[state.range(2)]);
  state.counters["rows/s"] =
      benchmark::Counter(static_cast<double>(state.range(1)), benchmark::Counter::kIsIterationInvariantRate);
}

void BM_GpuStageLargeCreate(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(2));
  const auto& img = image(state.range(0), 3, kind);
  auto metal = gpu::tensor::MetalDevice::new_(0);
  if (!metal) return state.SkipWithError("no Metal device");
  const gpu::tensor::Device device = gpu::tensor::Device::metal(*metal);
  auto published = gpu::GpuResident::upload(img, device);
  if (!published) return state.SkipWithError(published.error().message().c_str());
  const auto d = create_of(state.range(0), 3, kind, static_cast<std::uint32_t>(state.range(1)));
  bench::time_stage(state, *published, d, device);
  large_label(state);
}

// What a declined staging costs instead: the host snapshot with the delta
// laid on it and the device image uploaded from it.
void BM_GpuRebuildLargeCreate(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(2));
  const auto& img = image(state.range(0), 3, kind);
  auto metal = gpu::tensor::MetalDevice::new_(0);
  if (!metal) return state.SkipWithError("no Metal device");
  const gpu::tensor::Device device = gpu::tensor::Device::metal(*metal);
  const auto d = create_of(state.range(0), 3, kind, static_cast<std::uint32_t>(state.range(1)));
  for (auto _ : state) {
    execution::ResidentProjectImage next = img;
    auto graph = gpu::snapshot_after_delta(*img.graph, d);
    if (!graph) return state.SkipWithError(graph.error().message().c_str());
    next.graph = std::move(*graph);
    next.bookmark = d.bookmark;
    next.node_rows = {};
    next.edge_rows = {};
    auto rebuilt = gpu::GpuResident::upload(next, device);
    if (!rebuilt) return state.SkipWithError(rebuilt.error().message().c_str());
    benchmark::DoNotOptimize(rebuilt);
  }
  large_label(state);
}

void BM_CpuApplyLargeCreate(benchmark::State& state) {
  const int kind = static_cast<int>(state.range(2));
  const auto& img = image(state.range(0), 3, kind);
  execution::CpuBackend backend(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  if (auto admitted = backend.admit_project(img); !admitted) {
    return state.SkipWithError(admitted.error().message().c_str());
  }
  const auto d = create_of(state.range(0), 3, kind, static_cast<std::uint32_t>(state.range(1)));
  bench::time_cpu_apply(state, backend, d);
  large_label(state);
}

void large_shapes(benchmark::internal::Benchmark* b) {
  for (std::int64_t nodes : {100'000, 1'000'000})
    for (std::int64_t batch : {20'000, 100'000})
      for (std::int64_t kind : {kInteger, kText}) b->Args({nodes, batch, kind});
  b->ArgNames({"nodes", "batch", "kind"})->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_GpuStageLargeCreate)->Apply(large_shapes);
BENCHMARK(BM_GpuRebuildLargeCreate)->Apply(large_shapes);
BENCHMARK(BM_CpuApplyLargeCreate)->Apply(large_shapes);

}  // namespace

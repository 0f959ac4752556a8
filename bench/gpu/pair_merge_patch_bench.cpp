// The commits of a pair MERGE's batches laid on a 1M-node image: each
// delta makes 5,000 relationships between stored nodes (with each changed
// row's full adjacency, as the store lists it), 15 in a row from an image
// without relationships, so that the edge columns grow and the overlays fill
// as the statement's commits make them. The device image stages each delta
// on the generation before it, the replaced one handed to the background as
// the backend's commits hand it (its drop untimed: it is off the statement's
// path); parallel:0 plans and compares on the staging thread alone. The CPU
// image applies the same chain. The time a delta.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "bench_graph.h"
#include "execution/backend/resident_reference.h"
#include "execution/cpu/cpu_backend.h"
#include "gpu/accelerator/csr_overlay.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/accelerator/metal_pages/release_queue.h"
#include "gpu/accelerator/metal_pages/write_pages.h"
#include "gpu/accelerator/resident_delta.h"

namespace {

using namespace qv;

constexpr std::uint64_t kNodes = 1'000'000;
constexpr std::uint32_t kPairs = 5'000;
constexpr std::uint32_t kBatches = 15;

const types::Rc<graph::GraphSnapshot>& graph_once() {
  static const types::Rc<graph::GraphSnapshot> g = [] {
    auto out = types::Rc<graph::GraphSnapshot>::make();
    for (std::uint64_t r = 0; r < kNodes; ++r) {
      out->node_ids.push_back(graph::NodeId{r + 1});
      out->node_layers.push_back(types::Layer::OBSERVED);
      out->node_revisions.push_back(1);
      out->node_live.push_back(1);
      const types::LabelId labels[] = {types::LabelId{1}};
      (void)out->node_labels.push(labels);
      const graph::PropertyPair id[] = {
          {types::PropertyId{1}, types::ScalarValue::integer(static_cast<std::int64_t>(r))}};
      (void)out->node_properties.push_row(id);
    }
    bench::add_random_relationships(*out, kNodes, 0, [] { return std::uint64_t{0}; });
    out->revision = 1;
    return out;
  }();
  return g;
}

const execution::ResidentProjectImage& image_once() {
  static const execution::ResidentProjectImage img = execution::ResidentProjectImage::graph_only(graph_once());
  return img;
}

// The batches' deltas, each row's adjacency after the ones before.
const std::vector<execution::ResidentProjectDelta>& chain_once() {
  static const std::vector<execution::ResidentProjectDelta> chain = [] {
    std::vector<execution::ResidentProjectDelta> out;
    std::vector<std::vector<graph::NeighborEdge>> outgoing(kNodes), incoming(kNodes);
    std::uint64_t x = 0x9E3779B97F4A7C15ULL;
    std::uint32_t e = 0;
    for (std::uint32_t k = 0; k < kBatches; ++k) {
      execution::ResidentProjectDelta d;
      d.project = image_once().project_id;
      d.bookmark = types::Bookmark{1, 2 + k};
      d.graph_revision = 2 + k;
      d.node_count = kNodes;
      d.edge_count = std::uint64_t{k + 1} * kPairs;
      std::vector<std::uint32_t> sources, targets;
      for (std::uint32_t i = 0; i < kPairs; ++i, ++e) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const auto s = static_cast<std::uint32_t>(x % kNodes);
        const auto t = static_cast<std::uint32_t>((x >> 32) % kNodes);
        d.relationships.push_back(graph::EdgeDeviceDelta{{},
                                                         graph::EdgeId{e + 1u},
                                                         graph::StoreRelationshipTypeId(0),
                                                         2 + k,
                                                         e,
                                                         s,
                                                         t,
                                                         true,
                                                         true,
                                                         types::Layer::OBSERVED});
        outgoing[s].push_back({t, e});
        incoming[t].push_back({s, e});
        sources.push_back(s), targets.push_back(t);
      }
      const auto rows = [](std::vector<std::uint32_t>& changed, std::vector<std::vector<graph::NeighborEdge>>& lists,
                           std::vector<graph::AdjacencyRowDeviceDelta>& into) {
        std::sort(changed.begin(), changed.end());
        changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
        for (const std::uint32_t row : changed) {
          std::sort(lists[row].begin(), lists[row].end());
          graph::AdjacencyRowDeviceDelta r;
          r.row = row;
          for (const auto& p : lists[row]) r.neighbors.push_back(p.neighbor), r.edges.push_back(p.edge);
          into.push_back(std::move(r));
        }
      };
      rows(sources, outgoing, d.outgoing_adjacency);
      rows(targets, incoming, d.incoming_adjacency);
      out.push_back(std::move(d));
    }
    return out;
  }();
  return chain;
}

void BM_GpuStagePairMergeChain1M(benchmark::State& state) {
  static const auto published = []() -> std::optional<std::pair<gpu::tensor::Device, gpu::GpuResident>> {
    auto metal = gpu::tensor::MetalDevice::new_(0);
    if (!metal) return std::nullopt;
    gpu::tensor::Device device = gpu::tensor::Device::metal(*metal);
    auto image = gpu::GpuResident::upload(image_once(), device);
    if (!image) return std::nullopt;
    return std::pair{device, std::move(*image)};
  }();
  if (!published) return state.SkipWithError("no device image");
  const auto& [device, image] = *published;
  const auto& chain = chain_once();
  gpu::structure_delta::testing::plan_on_one_thread(state.range(0) == 0);
  gpu::testing::compare_on_one_thread(state.range(0) == 0);
  for (auto _ : state) {
    std::optional<gpu::GpuResident> current;
    double seconds = 0;
    for (const auto& d : chain) {
      gpu::metal_pages::write_capture().emplace(false);
      const auto start = std::chrono::steady_clock::now();
      auto staged = gpu::stage_delta(current ? *current : image, d, device);
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      gpu::metal_pages::write_capture().reset();
      if (!staged) return state.SkipWithError(staged.error().message().c_str());
      if (!staged->image) return state.SkipWithError(staged->declined.c_str());
      if (current) gpu::metal_pages::release_later(std::make_shared<const gpu::GpuResident>(std::move(*current)));
      current = std::move(*staged->image);
    }
    current.reset();
    gpu::metal_pages::drain_releases();
    state.SetIterationTime(seconds / static_cast<double>(chain.size()));
  }
  gpu::structure_delta::testing::plan_on_one_thread(false);
  gpu::testing::compare_on_one_thread(false);
}

void BM_CpuApplyPairMergeChain1M(benchmark::State& state) {
  execution::CpuBackend backend(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  const auto& chain = chain_once();
  for (auto _ : state) {
    if (!backend.admit_project(image_once())) return state.SkipWithError("admission failed");
    double seconds = 0;
    for (const auto& d : chain) {
      auto pinned = backend.pin_project(d.project);
      if (!pinned) return state.SkipWithError(pinned.error().message().c_str());
      execution::ResidentProjectDelta copy = d;
      const auto start = std::chrono::steady_clock::now();
      auto applied = (*pinned)->apply_project_delta(std::move(copy));
      seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      if (!applied) return state.SkipWithError(applied.error().message().c_str());
    }
    if (!backend.evict_project(image_once().project_id)) return state.SkipWithError("eviction failed");
    state.SetIterationTime(seconds / static_cast<double>(chain.size()));
  }
}

BENCHMARK(BM_GpuStagePairMergeChain1M)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"parallel"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_CpuApplyPairMergeChain1M)->Unit(benchmark::kMillisecond)->UseManualTime();

}  // namespace

// A committed write of 16,384 entities laid on a 1M-node, 10M-relationship
// image: staged as the device image's next generation, beside the CPU
// image applying the same delta. Stored nodes carry a label and three
// properties (an integer, a float, a text); relationships are between
// pseudo-random rows. Four delta shapes:
//   0: 16,384 new nodes, each with the three properties;
//   1: 16,384 new relationships between stored nodes (with every changed
//      row's full adjacency, as the store lists it);
//   2: a SET of the integer on 16,384 stored nodes spread over the image;
//   3: a DETACH DELETE of stored nodes with their relationships, 16,384
//      nodes and relationships together.
// The graph, its device image and its CPU image are each built once per
// process (about 3 GB together).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench_graph.h"
#include "delta_runs.h"
#include "execution/backend/resident_reference.h"
#include "execution/cpu/cpu_backend.h"
#include "gpu/accelerator/csr_overlay.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/accelerator/metal_pages/release_queue.h"
#include "gpu/accelerator/metal_pages/spare_column.h"
#include "gpu/accelerator/metal_pages/write_pages.h"
#include "gpu/accelerator/resident_delta.h"

namespace {

using namespace qv;

constexpr std::uint64_t kNodes = 1'000'000;
constexpr std::uint64_t kEdges = 10'000'000;
constexpr std::uint32_t kEntities = 16'384;

enum Shape : int { kCreateNodes = 0, kCreateRelationships = 1, kSetProperty = 2, kDetachDelete = 3, kCreatePairs = 4 };
// A pair MERGE's batch: this many new relationships between stored nodes.
constexpr std::uint32_t kPairs = 5'000;

std::vector<graph::PropertyPair> properties_of(std::uint64_t row, std::int64_t x) {
  return {{types::PropertyId{1}, types::ScalarValue::integer(x)},
          {types::PropertyId{2}, types::ScalarValue::float_(static_cast<double>(row) * 0.5)},
          {types::PropertyId{3}, types::ScalarValue::string("n" + std::to_string(row % 977))}};
}

const types::Rc<graph::GraphSnapshot>& graph_once() {
  static const types::Rc<graph::GraphSnapshot> g = [] {
    auto out = types::Rc<graph::GraphSnapshot>::make();
    out->node_ids.reserve(kNodes);
    for (std::uint64_t r = 0; r < kNodes; ++r) {
      out->node_ids.push_back(graph::NodeId{r + 1});
      out->node_layers.push_back(types::Layer::OBSERVED);
      out->node_revisions.push_back(1);
      out->node_live.push_back(1);
      const types::LabelId labels[] = {types::LabelId{1}};
      (void)out->node_labels.push(labels);
      (void)out->node_properties.push_row(properties_of(r, static_cast<std::int64_t>(r)));
    }
    std::uint64_t x = 88172645463325252ULL;
    bench::add_random_relationships(*out, kNodes, kEdges, [&] {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      return x;
    });
    out->revision = 1;
    return out;
  }();
  return g;
}

const execution::ResidentProjectImage& image_once() {
  static const execution::ResidentProjectImage img = execution::ResidentProjectImage::graph_only(graph_once());
  return img;
}

execution::ResidentProjectDelta empty_delta() {
  execution::ResidentProjectDelta d;
  d.project = image_once().project_id;
  d.bookmark = types::Bookmark{1, 2};
  d.graph_revision = 2;
  d.node_count = kNodes;
  d.edge_count = kEdges;
  return d;
}

graph::NodeDeviceDelta stored_node(std::uint32_t row, std::int64_t x, bool live) {
  return graph::NodeDeviceDelta{
      {types::LabelId{1}}, properties_of(row, x), graph::NodeId{row + 1u}, 2, row, live, true, types::Layer::OBSERVED};
}

// A row's live adjacency after the write, as the store lists it: sorted by
// (neighbour, relationship), without deleted relationships or neighbours.
graph::AdjacencyRowDeviceDelta adjacency_row(const graph::Csr& csr, std::uint32_t row,
                                             const std::vector<graph::NeighborEdge>& added,
                                             const std::set<std::uint32_t>& deleted_edges,
                                             const std::set<std::uint32_t>& deleted_nodes) {
  std::vector<graph::NeighborEdge> pairs;
  const auto offsets = csr.offsets();
  for (std::uint32_t i = offsets[row]; i < offsets[row + 1]; ++i) {
    const graph::NeighborEdge p{csr.neighbors()[i], csr.edges()[i]};
    if (deleted_edges.contains(p.edge) || deleted_nodes.contains(p.neighbor)) continue;
    pairs.push_back(p);
  }
  pairs.insert(pairs.end(), added.begin(), added.end());
  std::sort(pairs.begin(), pairs.end());
  graph::AdjacencyRowDeviceDelta out;
  out.row = row;
  for (const auto& p : pairs) {
    out.neighbors.push_back(p.neighbor);
    out.edges.push_back(p.edge);
  }
  return out;
}

graph::EdgeDeviceDelta edge_entry(std::uint32_t e, bool live, std::uint32_t s, std::uint32_t t) {
  return graph::EdgeDeviceDelta{{},   graph::EdgeId{e + 1u}, graph::StoreRelationshipTypeId(e % 4), 2, e, s, t, live,
                                true, types::Layer::OBSERVED};
}

execution::ResidentProjectDelta detach_delete_from(std::uint32_t first);

execution::ResidentProjectDelta delta_of(int shape) {
  const graph::GraphSnapshot& g = *graph_once();
  execution::ResidentProjectDelta d = empty_delta();
  switch (shape) {
    case kCreateNodes: {
      d.node_count = kNodes + kEntities;
      for (std::uint32_t i = 0; i < kEntities; ++i) {
        const auto row = static_cast<std::uint32_t>(kNodes + i);
        d.nodes.push_back(stored_node(row, static_cast<std::int64_t>(row), true));
      }
      break;
    }
    case kCreateRelationships:
    case kCreatePairs: {
      const std::uint32_t count = shape == kCreatePairs ? kPairs : kEntities;
      d.edge_count = kEdges + count;
      std::map<std::uint32_t, std::vector<graph::NeighborEdge>> out, in;
      std::uint64_t x = 0x9E3779B97F4A7C15ULL;
      for (std::uint32_t i = 0; i < count; ++i) {
        x ^= x << 13, x ^= x >> 7, x ^= x << 17;
        const auto s = static_cast<std::uint32_t>(x % kNodes);
        const auto t = static_cast<std::uint32_t>((x >> 32) % kNodes);
        const auto e = static_cast<std::uint32_t>(kEdges + i);
        d.relationships.push_back(edge_entry(e, true, s, t));
        out[s].push_back({t, e});
        in[t].push_back({s, e});
      }
      for (const auto& [row, added] : out)
        d.outgoing_adjacency.push_back(adjacency_row(g.outgoing, row, added, {}, {}));
      for (const auto& [row, added] : in) d.incoming_adjacency.push_back(adjacency_row(g.incoming, row, added, {}, {}));
      break;
    }
    case kSetProperty: {
      constexpr std::uint32_t step = kNodes / kEntities;
      for (std::uint32_t i = 0; i < kEntities; ++i) {
        const std::uint32_t row = i * step + 7;
        d.nodes.push_back(stored_node(row, -static_cast<std::int64_t>(row), true));
      }
      break;
    }
    default: return detach_delete_from(11);
  }
  return d;
}

// Nodes spread over the image from `first` on, each deleted with every
// relationship it has, until the nodes and relationships reach 16,384.
execution::ResidentProjectDelta detach_delete_from(std::uint32_t first) {
  const graph::GraphSnapshot& g = *graph_once();
  execution::ResidentProjectDelta d = empty_delta();
  std::set<std::uint32_t> nodes, edges;
  std::set<std::uint32_t> touched_out, touched_in;
  for (std::uint32_t row = first;; row += 997) {
    std::set<std::uint32_t> incident;
    for (const graph::Csr* csr : {&g.outgoing, &g.incoming}) {
      for (std::uint32_t i = csr->offsets()[row]; i < csr->offsets()[row + 1]; ++i) {
        if (!edges.contains(csr->edges()[i])) incident.insert(csr->edges()[i]);
      }
    }
    if (nodes.size() + edges.size() + 1 + incident.size() > kEntities) break;
    nodes.insert(row);
    edges.insert(incident.begin(), incident.end());
  }
  for (std::uint32_t row : nodes) d.nodes.push_back(stored_node(row, static_cast<std::int64_t>(row), false));
  for (std::uint32_t e : edges) {
    const std::uint32_t s = g.edge_sources[e], t = g.edge_targets[e];
    d.relationships.push_back(edge_entry(e, false, s, t));
    touched_out.insert(s);
    touched_in.insert(t);
  }
  for (std::uint32_t row : touched_out)
    d.outgoing_adjacency.push_back(adjacency_row(g.outgoing, row, {}, edges, nodes));
  for (std::uint32_t row : touched_in) d.incoming_adjacency.push_back(adjacency_row(g.incoming, row, {}, edges, nodes));
  return d;
}

const execution::ResidentProjectDelta& delta_once(int shape) {
  static std::map<int, execution::ResidentProjectDelta> made;
  auto it = made.find(shape);
  if (it == made.end()) it = made.emplace(shape, delta_of(shape)).first;
  return it->second;
}

void label(benchmark::State& state) {
  static const char* names[] = {"create nodes", "create relationships", "set property", "detach delete",
                                "create pairs"};
  const auto& d = delta_once(static_cast<int>(state.range(0)));
  state.SetLabel(std::string(names[state.range(0)]) + ": " + std::to_string(d.nodes.size()) + " nodes, " +
                 std::to_string(d.relationships.size()) + " relationships, " +
                 std::to_string(d.outgoing_adjacency.size() + d.incoming_adjacency.size()) + " adjacency rows");
}

// The device and the uploaded image, once per process; none with the reason.
struct Published {
  std::optional<gpu::tensor::Device> device;
  std::optional<gpu::GpuResident> image;
  std::string error;
};
const Published& published_once() {
  static const Published p = [] {
    Published out;
    auto metal = gpu::tensor::MetalDevice::new_(0);
    if (!metal) {
      out.error = "no Metal device";
      return out;
    }
    out.device = gpu::tensor::Device::metal(*metal);
    auto image = gpu::GpuResident::upload(image_once(), *out.device);
    if (!image) {
      out.error = image.error().message();
      return out;
    }
    out.image = std::move(*image);
    return out;
  }();
  return p;
}

// Stages `chain` from the uploaded image, each delta on the one before and
// replacing it: the time a delta, freeing the replaced generation included
// (what the background thread has not freed by the end is waited for).
void time_chain(benchmark::State& state, const Published& p, const std::vector<execution::ResidentProjectDelta>& chain,
                bool release_in_background) {
  for (auto _ : state) {
    std::optional<gpu::GpuResident> current;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& d : chain) {
      gpu::metal_pages::write_capture().emplace(false);
      auto staged = gpu::stage_delta(current ? *current : *p.image, d, *p.device);
      gpu::metal_pages::write_capture().reset();
      if (!staged) return state.SkipWithError(staged.error().message().c_str());
      if (!staged->image) return state.SkipWithError(staged->declined.c_str());
      // The replaced generation goes to the background, as the backend's
      // commits hand it over (release:1; release:0 drops it here).
      if (current && release_in_background) {
        gpu::metal_pages::release_later(std::make_shared<const gpu::GpuResident>(std::move(*current)));
      }
      current = std::move(*staged->image);
    }
    current.reset();
    gpu::metal_pages::drain_releases();
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                           static_cast<double>(chain.size()));
  }
}

void BM_GpuStageDelta1M10M(benchmark::State& state) {
  const Published& p = published_once();
  if (!p.image) return state.SkipWithError(p.error.c_str());
  const auto& d = delta_once(static_cast<int>(state.range(0)));
  gpu::metal_pages::testing::spare_pages(state.range(1) != 0 ? 0 : UINT64_MAX);
  bench::time_stage(state, *p.image, d, *p.device);
  gpu::metal_pages::testing::spare_pages(0);
  label(state);
}

// Successive generations of shape 2's SET, each staged on the one before
// and replacing it (the rows shifted by one a generation, with new values
// and revisions), 32 from the uploaded image: the time a delta, freeing
// the replaced generation and the revisions' folds into their column (one
// every eight generations at this size) included.
void BM_GpuStageSetChain1M10M(benchmark::State& state) {
  constexpr std::uint32_t kGenerations = 32;
  gpu::metal_pages::testing::spare_pages(state.range(0) != 0 ? 0 : UINT64_MAX);
  const Published& p = published_once();
  if (!p.image) return state.SkipWithError(p.error.c_str());
  static const std::vector<execution::ResidentProjectDelta> chain = [] {
    std::vector<execution::ResidentProjectDelta> out;
    constexpr std::uint32_t step = kNodes / kEntities;
    for (std::uint32_t k = 0; k < kGenerations; ++k) {
      execution::ResidentProjectDelta d = empty_delta();
      d.bookmark = types::Bookmark{1, 2 + k};
      d.graph_revision = 2 + k;
      for (std::uint32_t i = 0; i < kEntities; ++i) {
        const std::uint32_t row = i * step + 7 + k;
        graph::NodeDeviceDelta n = stored_node(row, -static_cast<std::int64_t>(row) - 1000 * k, true);
        n.revision = 3 + k;
        d.nodes.push_back(std::move(n));
      }
      out.push_back(std::move(d));
    }
    return out;
  }();
  time_chain(state, p, chain, state.range(1) != 0);
}

// Successive DETACH DELETEs of shape 3's size, each from nodes one row
// further on, each staged on the one before, 8 from the uploaded image.
// Both chains run with the spare buffers (spare:1) and without (spare:0:
// every spread write copies its column), each with the replaced generations
// freed in the background (release:1) and on the staging thread (release:0).
const std::vector<execution::ResidentProjectDelta>& detach_chain_once() {
  constexpr std::uint32_t kGenerations = 8;
  static const std::vector<execution::ResidentProjectDelta> chain = [] {
    std::vector<execution::ResidentProjectDelta> out;
    for (std::uint32_t k = 0; k < kGenerations; ++k) {
      execution::ResidentProjectDelta d = detach_delete_from(12 + k);
      d.bookmark = types::Bookmark{1, 2 + k};
      d.graph_revision = 2 + k;
      out.push_back(std::move(d));
    }
    return out;
  }();
  return chain;
}

void BM_GpuStageDetachChain1M10M(benchmark::State& state) {
  gpu::metal_pages::testing::spare_pages(state.range(0) != 0 ? 0 : UINT64_MAX);
  const Published& p = published_once();
  if (!p.image) return state.SkipWithError(p.error.c_str());
  time_chain(state, p, detach_chain_once(), state.range(1) != 0);
  gpu::metal_pages::testing::spare_pages(0);
}

// The same chain (release:1) with the overlay plans' row lookups and row
// map filing on the planning thread alone (plans:0) or on all cores
// (plans:1, what staging does), in one process so that the two meet the
// same machine.
void BM_GpuStageDetachChainPlans1M10M(benchmark::State& state) {
  gpu::metal_pages::testing::spare_pages(state.range(0) != 0 ? 0 : UINT64_MAX);
  gpu::structure_delta::testing::plan_on_one_thread(state.range(1) == 0);
  const Published& p = published_once();
  if (!p.image) return state.SkipWithError(p.error.c_str());
  time_chain(state, p, detach_chain_once(), true);
  gpu::structure_delta::testing::plan_on_one_thread(false);
  gpu::metal_pages::testing::spare_pages(0);
}

// The same chain (release:1) with the stored values compared on the
// staging thread alone (compare:0) or, for many rows, on all cores
// (compare:1, what staging does), in one process for the same machine.
void BM_GpuStageDetachChainCompare1M10M(benchmark::State& state) {
  gpu::metal_pages::testing::spare_pages(state.range(0) != 0 ? 0 : UINT64_MAX);
  gpu::testing::compare_on_one_thread(state.range(1) == 0);
  const Published& p = published_once();
  if (!p.image) return state.SkipWithError(p.error.c_str());
  time_chain(state, p, detach_chain_once(), true);
  gpu::testing::compare_on_one_thread(false);
  gpu::metal_pages::testing::spare_pages(0);
}

// The DETACH chain's overlay plans alone: from the uploaded image, each
// delta's two directions planned as staging plans them (one after the
// other here), then written into the next generation, which replaces the
// one before (the writes and the replaced generation's drop untimed): the
// row lookups, the trie walk and the row map's filing, without the columns
// around them. The time a delta; plans:0 on the planning thread alone,
// plans:1 on all cores (what staging does).
void BM_GpuPlanOverlayDetachChain1M10M(benchmark::State& state) {
  const Published& p = published_once();
  if (!p.image) return state.SkipWithError(p.error.c_str());
  const auto& chain = detach_chain_once();
  gpu::structure_delta::testing::plan_on_one_thread(state.range(0) == 0);
  for (auto _ : state) {
    double seconds = 0;
    std::optional<gpu::GpuResident> current;
    for (const auto& d : chain) {
      const gpu::GpuResident& from = current ? *current : *p.image;
      const std::uint64_t nodes = std::max<std::uint64_t>(d.node_count, from.node_count);
      std::optional<gpu::GpuResident> next;
      for (const bool outgoing : {true, false}) {
        const gpu::GpuResident& base = next ? *next : from;
        const auto cold = gpu::cold_csr(base, outgoing);
        if (!cold) return state.SkipWithError(cold.error().message().c_str());
        const auto start = std::chrono::steady_clock::now();
        // As staging plans: the words written at once, so no row kept pending.
        auto planned = gpu::structure_delta::plan_overlay(outgoing ? base.outgoing_overlay : base.incoming_overlay,
                                                          *cold, outgoing ? d.outgoing_adjacency : d.incoming_adjacency,
                                                          nodes, {}, false);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!planned) return state.SkipWithError(planned.error().message().c_str());
        gpu::metal_pages::write_capture().emplace(false);
        auto written = gpu::materialise_overlay(base, outgoing, std::move(*planned), *p.device);
        gpu::metal_pages::write_capture().reset();
        if (!written) return state.SkipWithError(written.error().message().c_str());
        next = std::move(*written);
      }
      current = std::move(next);
    }
    current.reset();
    gpu::metal_pages::drain_releases();
    state.SetIterationTime(seconds / static_cast<double>(chain.size()));
  }
  gpu::structure_delta::testing::plan_on_one_thread(false);
}

// Successive CREATEs, 8 from the uploaded image, each appending new nodes
// past the rows the one before left, so that every delta grows each node
// column: 16,384 new nodes (set:0), or 8,192 new nodes with a SET on 8,192
// stored ones spread over the image, shifted by one a generation (set:1:
// the spread write's column grows as it is patched, with a spare too).
const std::vector<execution::ResidentProjectDelta>& create_chain_once(bool with_set) {
  constexpr std::uint32_t kGenerations = 8;
  const auto make = [](bool set) {
    std::vector<execution::ResidentProjectDelta> out;
    const std::uint32_t created = set ? kEntities / 2 : kEntities, changed = kEntities - created;
    for (std::uint32_t k = 0; k < kGenerations; ++k) {
      execution::ResidentProjectDelta d = empty_delta();
      d.bookmark = types::Bookmark{1, 2 + k};
      d.graph_revision = 2 + k;
      d.node_count = kNodes + (k + 1) * created;
      for (std::uint32_t i = 0; i < changed; ++i) {
        const std::uint32_t row = i * (kNodes / changed) + 7 + k;
        graph::NodeDeviceDelta n = stored_node(row, -static_cast<std::int64_t>(row) - 1000 * k, true);
        n.revision = 3 + k;
        d.nodes.push_back(std::move(n));
      }
      for (std::uint32_t i = 0; i < created; ++i) {
        const auto row = static_cast<std::uint32_t>(kNodes + k * created + i);
        d.nodes.push_back(stored_node(row, static_cast<std::int64_t>(row), true));
      }
      out.push_back(std::move(d));
    }
    return out;
  };
  static const std::vector<execution::ResidentProjectDelta> plain = make(false), mixed = make(true);
  return with_set ? mixed : plain;
}

void BM_GpuStageCreateChain1M10M(benchmark::State& state) {
  gpu::metal_pages::testing::spare_pages(state.range(0) != 0 ? 0 : UINT64_MAX);
  const Published& p = published_once();
  if (!p.image) return state.SkipWithError(p.error.c_str());
  const std::uint64_t writes = gpu::metal_pages::testing::spare_writes();
  time_chain(state, p, create_chain_once(state.range(2) != 0), state.range(1) != 0);
  gpu::metal_pages::testing::spare_pages(0);
  // Spread writes made in a spare a delta (the rest copied their column).
  state.counters["spare_writes"] = static_cast<double>(gpu::metal_pages::testing::spare_writes() - writes) /
                                   static_cast<double>(state.iterations() * 8);
}

void BM_CpuApplyDelta1M10M(benchmark::State& state) {
  static auto* backend = [] {
    auto* b = new execution::CpuBackend(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
    if (!b->admit_project(image_once())) std::abort();
    return b;
  }();
  const auto& d = delta_once(static_cast<int>(state.range(0)));
  bench::time_cpu_apply(state, *backend, d);
  label(state);
}

// The CPU image applying the create chain's first delta (set:0, set:1),
// the comparison for the chain's time a delta.
void BM_CpuApplyCreateChainDelta1M10M(benchmark::State& state) {
  static auto* backend = [] {
    auto* b = new execution::CpuBackend(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
    if (!b->admit_project(image_once())) std::abort();
    return b;
  }();
  bench::time_cpu_apply(state, *backend, create_chain_once(state.range(0) != 0).front());
}

void shapes(benchmark::internal::Benchmark* b) {
  for (std::int64_t shape : {kCreateNodes, kCreateRelationships, kSetProperty, kDetachDelete, kCreatePairs}) {
    b->Arg(shape);
  }
  b->ArgNames({"shape"})->Unit(benchmark::kMillisecond)->UseRealTime();
}
// Staged from the uploaded image, a spread write's column has no spare
// yet: spare:1 copies it as spare:0 does (a chain below shows the spare).
void gpu_shapes(benchmark::internal::Benchmark* b) {
  for (std::int64_t shape : {kCreateNodes, kCreateRelationships, kSetProperty, kDetachDelete, kCreatePairs}) {
    for (std::int64_t spare : {0, 1}) b->Args({shape, spare});
  }
  b->ArgNames({"shape", "spare"})->Unit(benchmark::kMillisecond)->UseRealTime();
}
BENCHMARK(BM_GpuStageDelta1M10M)->Apply(gpu_shapes);
BENCHMARK(BM_CpuApplyDelta1M10M)->Apply(shapes);
BENCHMARK(BM_GpuStageSetChain1M10M)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"spare", "release"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_CpuApplyCreateChainDelta1M10M)->Arg(0)->Arg(1)->ArgNames({"set"})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_GpuStageCreateChain1M10M)
    ->ArgsProduct({{0, 1}, {0, 1}, {0, 1}})
    ->ArgNames({"spare", "release", "set"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_GpuStageDetachChain1M10M)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"spare", "release"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_GpuStageDetachChainCompare1M10M)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"spare", "compare"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_GpuPlanOverlayDetachChain1M10M)
    ->Arg(0)
    ->Arg(1)
    ->ArgNames({"plans"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_GpuStageDetachChainPlans1M10M)
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->ArgNames({"spare", "plans"})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();

}  // namespace

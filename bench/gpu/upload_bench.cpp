// Uploading one project's graph image to the device: nodes with two labels,
// an integer and a string property each, relationships of four types, on
// the system's Metal device. Beside it, the host reference's resident from
// the same image.
#include <benchmark/benchmark.h>

#include <map>
#include <string>

#include "execution/cpu/cpu_backend.h"
#include "execution/backend/resident_reference.h"
#include "gpu/accelerator/gpu_resident.h"
#include "bench_graph.h"
#include "delta_runs.h"
#include "gpu/accelerator/metal_pages/write_pages.h"
#include "gpu/accelerator/resident_delta.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/resident_rebuild.h"

namespace {

using namespace qv;

types::Rc<graph::GraphSnapshot> graph_of(std::uint64_t nodes, std::uint64_t edges) {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  g->node_ids.reserve(nodes);
  for (std::uint64_t r = 0; r < nodes; ++r) {
    g->node_ids.push_back(graph::NodeId{r + 1});
    g->node_layers.push_back(types::Layer::OBSERVED);
    g->node_revisions.push_back(1);
    g->node_live.push_back(1);
    const types::LabelId labels[] = {types::LabelId{r % 4}, types::LabelId{9}};
    (void)g->node_labels.push(labels);
    const graph::PropertyPair props[] = {
        {types::PropertyId{1}, types::ScalarValue::integer(static_cast<std::int64_t>(r))},
        {types::PropertyId{2}, types::ScalarValue::string("person " + std::to_string(r % 1000))}};
    (void)g->node_properties.push_row(props);
  }
  std::uint64_t x = 88172645463325252ULL;
  bench::add_relationships(*g, nodes, edges, [&](std::uint64_t i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return std::pair{static_cast<std::uint32_t>(i % nodes), static_cast<std::uint32_t>(x % nodes)};
  });
  g->revision = 1;
  return g;
}

const execution::ResidentProjectImage& image(std::uint64_t nodes, std::uint64_t edges) {
  static std::uint64_t made_nodes = 0, made_edges = 0;
  static execution::ResidentProjectImage kept;
  if (made_nodes != nodes || made_edges != edges) {
    kept = execution::ResidentProjectImage::graph_only(graph_of(nodes, edges));
    made_nodes = nodes, made_edges = edges;
  }
  return kept;
}

void BM_GpuResidentUpload(benchmark::State& state) {
  const auto& img = image(state.range(0), state.range(1));
  auto metal = gpu::tensor::MetalDevice::new_(0);
  if (!metal) return state.SkipWithError("no Metal device");
  const gpu::tensor::Device device = gpu::tensor::Device::metal(*metal);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    auto r = gpu::GpuResident::upload(img, device);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    bytes = r->resident_bytes;
    benchmark::DoNotOptimize(r);
  }
  state.counters["resident_MiB"] = static_cast<double>(bytes) / (1 << 20);
  state.counters["planned_MiB"] = static_cast<double>(gpu::GpuResident::planned_bytes(img)) / (1 << 20);
}
BENCHMARK(BM_GpuResidentUpload)
    ->Args({1'000'000, 1'000'000})
    ->Args({1'000'000, 10'000'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CpuResidentFromImage(benchmark::State& state) {
  const auto& img = image(state.range(0), state.range(1));
  for (auto _ : state) {
    auto r = execution::ResidentReference::from_image(img);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CpuResidentFromImage)
    ->Args({1'000'000, 1'000'000})
    ->Args({1'000'000, 10'000'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Row `r` of a delta's adjacency: taken from `rows`, else begun as the
// stored row (`csr`), which the writer sends whole with its additions.
graph::AdjacencyRowDeviceDelta& row_of(std::map<std::uint32_t, graph::AdjacencyRowDeviceDelta>& rows,
                                       const graph::CsrView& csr, std::uint32_t r) {
  auto [it, fresh] = rows.try_emplace(r);
  if (fresh) {
    it->second.row = r;
    std::uint32_t b = 0, e = 0;
    if (csr.row_range(r, b, e)) {
      it->second.neighbors.assign(csr.neighbors.begin() + b, csr.neighbors.begin() + e);
      it->second.edges.assign(csr.edges.begin() + b, csr.edges.begin() + e);
    }
  }
  return it->second;
}

// One committed write of 16,384 entities: 8,192 integer properties set on
// existing nodes, 4,096 new nodes and 4,096 new relationships from existing
// nodes to them, with their adjacency rows.
execution::ResidentProjectDelta write_of(const graph::GraphSnapshot& g, std::uint64_t step) {
  execution::ResidentProjectDelta d;
  const auto n = static_cast<std::uint32_t>(g.node_ids.size());
  const auto m = static_cast<std::uint32_t>(g.edge_ids.size());
  d.project = execution::ResidentProjectImage().project_id;
  d.bookmark = types::Bookmark{1, 2 + step};
  d.graph_revision = 2 + step;
  d.node_count = n + 4'096;
  d.edge_count = m + 4'096;
  std::uint64_t x = 0x9E3779B97F4A7C15ULL;
  for (std::uint32_t i = 0; i < 8'192; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const auto row = static_cast<std::uint32_t>(x % n);
    d.nodes.push_back(graph::NodeDeviceDelta{{types::LabelId{row % 4}, types::LabelId{9}},
                                             {{types::PropertyId{1}, types::ScalarValue::integer(-1)}},
                                             g.node_ids[row],
                                             2,
                                             row,
                                             true,
                                             false,
                                             types::Layer::OBSERVED});
  }
  const graph::CsrView out = g.outgoing.view();
  std::map<std::uint32_t, graph::AdjacencyRowDeviceDelta> rows;
  for (std::uint32_t i = 0; i < 4'096; ++i) {
    const graph::NodeId id{n + 1 + i};
    d.nodes.push_back(graph::NodeDeviceDelta{{types::LabelId{9}},
                                             {{types::PropertyId{1}, types::ScalarValue::integer(i)}},
                                             id,
                                             2,
                                             n + i,
                                             true,
                                             true,
                                             types::Layer::OBSERVED});
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const auto s = static_cast<std::uint32_t>(x % n);
    d.relationships.push_back(graph::EdgeDeviceDelta{{},
                                                     graph::EdgeId{m + 1 + i},
                                                     graph::StoreRelationshipTypeId(1),
                                                     2,
                                                     m + i,
                                                     s,
                                                     n + i,
                                                     true,
                                                     true,
                                                     types::Layer::OBSERVED});
    auto& row = row_of(rows, out, s);
    row.neighbors.push_back(n + i);
    row.edges.push_back(m + i);
    d.incoming_adjacency.push_back(graph::AdjacencyRowDeviceDelta{{s}, {m + i}, n + i});
  }
  for (auto& [row, a] : rows) d.outgoing_adjacency.push_back(std::move(a));
  return d;
}

// New relationships between existing nodes, each adjacency row sent whole
// as the writer sends it: `sources[i]` to `targets[i]`.
execution::ResidentProjectDelta relationships_of(const graph::GraphSnapshot& g,
                                                 const std::vector<std::pair<std::uint32_t, std::uint32_t>>& ends) {
  execution::ResidentProjectDelta d;
  const auto n = static_cast<std::uint32_t>(g.node_ids.size());
  const auto m = static_cast<std::uint32_t>(g.edge_ids.size());
  d.project = execution::ResidentProjectImage().project_id;
  d.bookmark = types::Bookmark{1, 2};
  d.graph_revision = 2;
  d.node_count = n;
  d.edge_count = m + ends.size();
  std::map<std::uint32_t, graph::AdjacencyRowDeviceDelta> out, in;
  const graph::CsrView outgoing = g.outgoing.view(), incoming = g.incoming.view();
  for (std::uint32_t i = 0; i < ends.size(); ++i) {
    const auto [s, t] = ends[i];
    d.relationships.push_back(graph::EdgeDeviceDelta{{},
                                                     graph::EdgeId{m + 1 + i},
                                                     graph::StoreRelationshipTypeId(1),
                                                     2,
                                                     m + i,
                                                     s,
                                                     t,
                                                     true,
                                                     true,
                                                     types::Layer::OBSERVED});
    auto& o = row_of(out, outgoing, s);
    o.neighbors.push_back(t), o.edges.push_back(m + i);
    auto& r = row_of(in, incoming, t);
    r.neighbors.push_back(s), r.edges.push_back(m + i);
  }
  for (auto& [row, a] : out) d.outgoing_adjacency.push_back(std::move(a));
  for (auto& [row, a] : in) d.incoming_adjacency.push_back(std::move(a));
  return d;
}

// The write each shape times: 0 the mixed 16,384-entity write above; one
// relationship from and to a random row (1), row 0 (2) or the last row (3);
// 16,384 relationships from rows spread over the graph to random rows (4).
execution::ResidentProjectDelta shaped_write(const graph::GraphSnapshot& g, std::int64_t shape) {
  const auto n = static_cast<std::uint32_t>(g.node_ids.size());
  std::uint64_t x = 0x2545F4914F6CDD1DULL;
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return static_cast<std::uint32_t>(x % n);
  };
  switch (shape) {
    case 1: return relationships_of(g, {{next(), next()}});
    case 2: return relationships_of(g, {{0, 0}});
    case 3: return relationships_of(g, {{n - 1, n - 1}});
    case 4: {
      std::vector<std::pair<std::uint32_t, std::uint32_t>> ends;
      for (std::uint64_t i = 0; i < 16'384; ++i) ends.emplace_back(static_cast<std::uint32_t>(i * n / 16'384), next());
      return relationships_of(g, ends);
    }
    default: return write_of(g, 0);
  }
}

void delta_shapes(benchmark::internal::Benchmark* b) {
  for (std::int64_t shape = 0; shape <= 4; ++shape) b->Args({1'000'000, 10'000'000, shape});
  b->ArgNames({"nodes", "rels", "shape"});
}

// The delta staged as the next generation of the device image, beside the
// published one (copy-on-write of the pages it changes).
void BM_GpuResidentApplyDelta(benchmark::State& state) {
  const auto& img = image(state.range(0), state.range(1));
  auto metal = gpu::tensor::MetalDevice::new_(0);
  if (!metal) return state.SkipWithError("no Metal device");
  const gpu::tensor::Device device = gpu::tensor::Device::metal(*metal);
  auto published = gpu::GpuResident::upload(img, device);
  if (!published) return state.SkipWithError(published.error().message().c_str());
  const execution::ResidentProjectDelta d = shaped_write(*img.graph, state.range(2));
  bench::time_stage(state, *published, d, device);
  state.counters["entities"] = static_cast<double>(d.nodes.size() + d.relationships.size());
}
BENCHMARK(BM_GpuResidentApplyDelta)->Apply(delta_shapes)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same delta applied by the host reference to its resident.
void BM_CpuResidentApplyDelta(benchmark::State& state) {
  const auto& img = image(state.range(0), state.range(1));
  execution::CpuBackend backend(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  if (auto admitted = backend.admit_project(img); !admitted) {
    return state.SkipWithError(admitted.error().message().c_str());
  }
  const execution::ResidentProjectDelta d = shaped_write(*img.graph, state.range(2));
  bench::time_cpu_apply(state, backend, d);
}
BENCHMARK(BM_CpuResidentApplyDelta)->Apply(delta_shapes)->Unit(benchmark::kMillisecond)->UseRealTime();

// A project admitted and then written with the 16,384 spread relationships
// of shape 4: its image holds that many replaced rows in each direction's
// overlay. `capture` is the written graph as the server hands it to a
// compaction.
struct Overlaid {
  execution::ResidentProjectDelta written;
  types::Rc<graph::GraphSnapshot> after;
  execution::ResidentProjectImage capture;
};

const Overlaid& overlaid(std::uint64_t nodes, std::uint64_t edges) {
  static std::uint64_t made_nodes = 0, made_edges = 0;
  static Overlaid kept;
  if (made_nodes != nodes || made_edges != edges) {
    const auto& img = image(nodes, edges);
    kept.written = shaped_write(*img.graph, 4);
    kept.after = *gpu::snapshot_after_delta(*img.graph, kept.written);
    kept.capture = execution::ResidentProjectImage::graph_only(kept.after);
    kept.capture.bookmark = kept.written.bookmark;
    made_nodes = nodes, made_edges = edges;
  }
  return kept;
}

// Admits the image and lays the write on it (untimed by the callers).
template <typename Backend>
types::Result<void> admit_written(Backend& backend, const execution::ResidentProjectImage& img, const Overlaid& o) {
  QV_CHECK(backend.admit_project(img));
  return backend.apply_project_delta(o.written);
}

// capture 0: the written graph; 1: the graph before the write (a capture
// the write came after).
void fold_sizes(benchmark::internal::Benchmark* b) {
  b->Args({1'000'000, 10'000'000, 0});
  b->Args({1'000'000, 10'000'000, 1});
  b->ArgNames({"nodes", "rels", "capture"});
  b->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// The Metal backend's compaction of that image: the device image uploaded
// again beside the published one (from the capture of the written graph,
// or from its source with the delta laid on when the capture is older),
// and the host reference's overlay folded into the capture.
void BM_GpuImageFold(benchmark::State& state) {
  const auto& img = image(state.range(0), state.range(1));
  const Overlaid& o = overlaid(state.range(0), state.range(1));
  auto backend = gpu::MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  if (!backend) return state.SkipWithError(backend.error().message().c_str());
  for (auto _ : state) {
    state.PauseTiming();
    if (auto written = admit_written(**backend, img, o); !written) {
      return state.SkipWithError(written.error().message().c_str());
    }
    execution::ResidentProjectImage capture = state.range(2) == 0 ? o.capture : img;
    state.ResumeTiming();
    // The server's two steps: the upload staged, then published.
    auto staged = (*backend)->stage_compaction(capture);
    if (!staged || !*staged) return state.SkipWithError(staged ? "no room" : staged.error().message().c_str());
    auto folded = (*backend)->compact_project(std::move(capture));
    if (!folded || !*folded) return state.SkipWithError(folded ? "nothing folded" : folded.error().message().c_str());
  }
}
BENCHMARK(BM_GpuImageFold)->Apply(fold_sizes);

// The CPU backend's compaction of the same write.
void BM_CpuResidentFold(benchmark::State& state) {
  const auto& img = image(state.range(0), state.range(1));
  const Overlaid& o = overlaid(state.range(0), state.range(1));
  execution::CpuBackend backend(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  for (auto _ : state) {
    state.PauseTiming();
    if (auto written = admit_written(backend, img, o); !written) {
      return state.SkipWithError(written.error().message().c_str());
    }
    execution::ResidentProjectImage capture = state.range(2) == 0 ? o.capture : img;
    state.ResumeTiming();
    auto folded = backend.compact_project(std::move(capture));
    if (!folded || !*folded) return state.SkipWithError(folded ? "nothing folded" : folded.error().message().c_str());
  }
}
BENCHMARK(BM_CpuResidentFold)->Apply(fold_sizes);

// The next delta staged on that image, with its 16,384 replaced rows per
// direction (folded 0) or after the fold (folded 1): shapes 1 and 4 as
// above, over the written graph.
void BM_GpuResidentDeltaAfterFold(benchmark::State& state) {
  const auto& img = image(state.range(0), state.range(1));
  const Overlaid& o = overlaid(state.range(0), state.range(1));
  auto backend = gpu::MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  if (!backend) return state.SkipWithError(backend.error().message().c_str());
  if (auto written = admit_written(**backend, img, o); !written) {
    return state.SkipWithError(written.error().message().c_str());
  }
  if (state.range(3) != 0) {
    auto staged = (*backend)->stage_compaction(o.capture);
    if (!staged || !*staged) return state.SkipWithError(staged ? "no room" : staged.error().message().c_str());
    auto folded = (*backend)->compact_project(o.capture);
    if (!folded || !*folded) return state.SkipWithError(folded ? "nothing folded" : folded.error().message().c_str());
  }
  const auto published = (*backend)->device_image(o.written.project);
  if (!published) return state.SkipWithError("no device image");
  state.counters["replaced rows"] =
      static_cast<double>(published->outgoing_overlay.rows.len() + published->incoming_overlay.rows.len());
  execution::ResidentProjectDelta d = shaped_write(*o.after, state.range(2));
  d.bookmark = types::Bookmark{1, 3};
  d.graph_revision = 3;
  bench::time_stage(state, *published, d, gpu::tensor::Device::metal((*backend)->device()));
}
BENCHMARK(BM_GpuResidentDeltaAfterFold)
    ->ArgsProduct({{1'000'000}, {10'000'000}, {1, 4}, {0, 1}})
    ->ArgNames({"nodes", "rels", "shape", "folded"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

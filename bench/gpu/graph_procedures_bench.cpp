// Graph procedures on the software device (8 worker threads) against the
// host algorithms they must equal, on 1M nodes and 5M random relationships:
// degree, breadth-first search, weakly connected components and PageRank
// (also on clustered, skewed and half-dangling graphs of that size).
#include <benchmark/benchmark.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <bit>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>

#include "execution/backend/resident_image.h"
#include "gpu/accelerator/csr_overlay.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/accelerator/metal_pages/write_pages.h"
#include "gpu/accelerator/resident_delta.h"
#include "gpu/metal/graph_procedures.h"
#include "gpu/metal/metal_backend.h"
#include "graph/algorithms/algorithms.h"
#include "graph/algorithms/community.h"
#include "replaced_rows.h"

namespace {

using namespace qv;
using execution::GraphProcedureKind;

constexpr std::uint32_t kNodes = 1'000'000;
constexpr std::uint32_t kEdges = 5'000'000;
// PageRank iterations of one run (the default limit of 100 would take the
// host about as many times longer; the ratio is the same per iteration).
constexpr std::uint64_t kPageRankIterations = 20;

struct Fixture {
  types::Rc<graph::GraphSnapshot> snapshot;
  std::unique_ptr<gpu::GpuResident> image;
  gpu::tensor::MetalDevice device = *gpu::tensor::MetalDevice::new_(0);
  // Shapes: 0 uniform ends; 1 planted groups of 100 rows holding 80% of
  // the relationships; 2 skewed, targets drawn towards low rows (hubs); 3
  // sources drawn from the lower half only, so half the rows are dangling;
  // 4 chains, each relationship joining a row to one of the 8 rows after it
  // (long paths, neighbours close in memory); 5 one path through every row,
  // five parallel links a step (a million levels); 6 a star, row 0 linked
  // to every row, the rest uniform; 7 a grid of 1,000 columns, links right,
  // down, left, up and diagonally (about 1,000 levels of up to 1,000 rows).
  explicit Fixture(std::uint32_t node_count = kNodes, std::uint32_t edge_count = kEdges, int shape = 0) {
    auto g = types::Rc<graph::GraphSnapshot>::make();
    std::mt19937_64 rng(42);
    std::vector<graph::EdgeTriple> triples;
    for (std::uint32_t i = 0; i < node_count; ++i) {
      g->node_ids.push_back(graph::NodeId{i + 1ull});
      g->node_layers.push_back(types::Layer::OBSERVED);
      g->node_revisions.push_back(1);
      g->node_live.push_back(1);
      (void)g->node_labels.push({});
      (void)g->node_properties.push_row({});
    }
    for (std::uint32_t e = 0; e < edge_count; ++e) {
      auto s = static_cast<std::uint32_t>(rng() % (shape == 3 ? node_count / 2 : node_count));
      auto t = static_cast<std::uint32_t>(rng() % node_count);
      if (shape == 1 && rng() % 10 < 8) t = std::min<std::uint32_t>(node_count - 1, s / 100 * 100 + rng() % 100);
      if (shape == 2) t = static_cast<std::uint32_t>((std::uint64_t{t} * t) / node_count);
      if (shape == 4) t = std::min<std::uint32_t>(node_count - 1, s + 1 + static_cast<std::uint32_t>(rng() % 8));
      if (shape == 5) {
        s = e % (node_count - 1);
        t = s + 1;
      }
      if (shape == 6 && e < node_count) {
        s = 0;
        t = e;
      }
      if (shape == 7) {
        constexpr std::uint32_t kColumns = 1000;
        const std::uint32_t steps[] = {1, kColumns, node_count - 1, node_count - kColumns, kColumns + 1};
        s = e % node_count;
        t = (s + steps[e / node_count % 5]) % node_count;
      }
      g->edge_ids.push_back(graph::EdgeId{e + 1ull});
      g->edge_sources.push_back(s);
      g->edge_targets.push_back(t);
      g->edge_types.push_back(graph::StoreRelationshipTypeId(1));
      g->edge_layers.push_back(types::Layer::OBSERVED);
      g->edge_revisions.push_back(1);
      g->edge_live.push_back(1);
      (void)g->edge_properties.push_row({});
      triples.push_back({s, t, e});
    }
    g->outgoing = *graph::Csr::build_from(node_count, triples, false);
    g->incoming = *graph::Csr::build_from(node_count, triples, true);
    g->revision = 1;
    snapshot = g;
    auto img = execution::ResidentProjectImage::graph_only(g);
    image = std::make_unique<gpu::GpuResident>(*gpu::GpuResident::upload(img, gpu::tensor::Device::metal(device)));
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

execution::GraphProcedureRequest request(GraphProcedureKind kind, const Fixture& f = fixture()) {
  execution::GraphProcedureRequest q;
  q.kind = static_cast<std::uint32_t>(kind);
  q.project = f.image->project;
  q.row_budget = UINT64_MAX;
  q.layer_mask = 7;
  q.parameter = std::bit_cast<std::uint64_t>(0.85);
  q.tolerance = 1e-9;
  q.max_iterations = kPageRankIterations;
  return q;
}

void device_run(benchmark::State& state, GraphProcedureKind kind, Fixture& f) {
  tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
  const types::CancellationToken cancel;
  const auto q = request(kind, f);
  for (auto _ : state) {
    auto r = gpu::run_graph_procedure(*f.image, f.device, q, cancel);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

void device_run(benchmark::State& state, GraphProcedureKind kind) { device_run(state, kind, fixture()); }

void BM_DeviceDegree(benchmark::State& s) { device_run(s, GraphProcedureKind::Degree); }
void BM_DeviceBfs(benchmark::State& s) { device_run(s, GraphProcedureKind::Bfs); }
void BM_DeviceWcc(benchmark::State& s) { device_run(s, GraphProcedureKind::WeaklyConnectedComponents); }
void BM_DevicePageRank(benchmark::State& s) { device_run(s, GraphProcedureKind::PageRank); }

void BM_DeviceScc(benchmark::State& s) { device_run(s, GraphProcedureKind::StronglyConnectedComponents); }
void BM_DeviceTriangles(benchmark::State& s) { device_run(s, GraphProcedureKind::TriangleCount); }
void BM_DeviceKCore(benchmark::State& s) { device_run(s, GraphProcedureKind::KCore); }
void BM_DeviceLouvain(benchmark::State& s) { device_run(s, GraphProcedureKind::Louvain); }

void BM_HostScc(benchmark::State& state) {
  Fixture& f = fixture();
  const types::ExecutionContext context;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        graph::strongly_connected_components_cancellable(f.snapshot->outgoing, f.snapshot->incoming, context));
  }
}

// The host's undirected lists are built inside each run, as the host
// procedure builds them.
template <typename Run>
void host_undirected(benchmark::State& state, Run run) {
  Fixture& f = fixture();
  const types::ExecutionContext context;
  for (auto _ : state) {
    auto lists = *graph::undirected_neighbors(f.snapshot->outgoing, f.snapshot->incoming);
    benchmark::DoNotOptimize(run(lists, context));
  }
}
void BM_HostTriangles(benchmark::State& s) {
  host_undirected(s, [](const auto& l, const auto& c) { return graph::triangle_count_cancellable(l, c); });
}
void BM_HostKCore(benchmark::State& s) {
  host_undirected(s, [](const auto& l, const auto& c) { return graph::k_core_cancellable(l, c); });
}
void BM_HostLouvain(benchmark::State& s) {
  host_undirected(s, [](const auto& l, const auto& c) { return graph::louvain_cancellable(l, c); });
}

// Louvain on 100k nodes and 500k relationships, per shape: the device's
// one-thread local moving against the host's.
Fixture& louvain_fixture(int shape) {
  static std::map<int, std::unique_ptr<Fixture>> made;
  auto& f = made[shape];
  if (!f) f = std::make_unique<Fixture>(100'000, 500'000, shape);
  return *f;
}

void BM_DeviceLouvainShapes(benchmark::State& state) {
  device_run(state, GraphProcedureKind::Louvain, louvain_fixture(static_cast<int>(state.range(0))));
}

void BM_HostLouvainShapes(benchmark::State& state) {
  Fixture& f = louvain_fixture(static_cast<int>(state.range(0)));
  const types::ExecutionContext context;
  for (auto _ : state) {
    auto lists = *graph::undirected_neighbors(f.snapshot->outgoing, f.snapshot->incoming);
    benchmark::DoNotOptimize(graph::louvain_cancellable(lists, context));
  }
}

// The host's answer: the two row-length lists.
void host_degree(benchmark::State& state, const Fixture& f) {
  for (auto _ : state) {
    const auto out = f.snapshot->outgoing.offsets(), in = f.snapshot->incoming.offsets();
    std::vector<std::uint32_t> outs(kNodes), ins(kNodes);
    for (std::uint32_t i = 0; i < kNodes; ++i) {
      outs[i] = out[i + 1] - out[i];
      ins[i] = in[i + 1] - in[i];
    }
    benchmark::DoNotOptimize(outs.data());
    benchmark::DoNotOptimize(ins.data());
  }
}

void BM_HostDegree(benchmark::State& state) { host_degree(state, fixture()); }

void BM_HostBfs(benchmark::State& state) {
  Fixture& f = fixture();
  const types::ExecutionContext context;
  for (auto _ : state) benchmark::DoNotOptimize(graph::bfs_cancellable(f.snapshot->outgoing, 0, context));
}

void BM_HostWcc(benchmark::State& state) {
  Fixture& f = fixture();
  const types::ExecutionContext context;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        graph::weakly_connected_components_cancellable(f.snapshot->outgoing, f.snapshot->incoming, context));
  }
}

void BM_HostPageRank(benchmark::State& state) {
  Fixture& f = fixture();
  const types::ExecutionContext context;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        graph::page_rank_cancellable(f.snapshot->outgoing, {0.85, 1e-9, kPageRankIterations}, context));
  }
}

// The 1M/5M graphs of each shape (0 uniform, 1 clustered, 2 skewed, 3 half
// dangling, 4 chains, 5 one path, 6 a star, 7 a grid), built once each;
// PageRank at full scale per shape.
Fixture& shaped_fixture(int shape) {
  if (shape == 0) return fixture();
  static std::map<int, std::unique_ptr<Fixture>> made;
  auto& f = made[shape];
  if (!f) f = std::make_unique<Fixture>(kNodes, kEdges, shape);
  return *f;
}

void BM_DevicePageRankShapes(benchmark::State& state) {
  device_run(state, GraphProcedureKind::PageRank, shaped_fixture(static_cast<int>(state.range(0))));
}

void BM_HostPageRankShapes(benchmark::State& state) {
  Fixture& f = shaped_fixture(static_cast<int>(state.range(0)));
  const types::ExecutionContext context;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        graph::page_rank_cancellable(f.snapshot->outgoing, {0.85, 1e-9, kPageRankIterations}, context));
  }
}

// BFS from row 0 per shape: 0 uniform, 4 short-hop chains, 5 one path of a
// million levels, 6 a star, 7 a grid.
void BM_DeviceBfsShapes(benchmark::State& state) {
  device_run(state, GraphProcedureKind::Bfs, shaped_fixture(static_cast<int>(state.range(0))));
}

void BM_HostBfsShapes(benchmark::State& state) {
  Fixture& f = shaped_fixture(static_cast<int>(state.range(0)));
  const types::ExecutionContext context;
  for (auto _ : state) benchmark::DoNotOptimize(graph::bfs_cancellable(f.snapshot->outgoing, 0, context));
}

// WCC per shape: 1 planted groups (many mid-sized components beside a large
// one), 2 hubs, 4 chains (neighbours close in memory), 7 a grid (one
// component, long paths to its smallest row).
void BM_DeviceWccShapes(benchmark::State& state) {
  device_run(state, GraphProcedureKind::WeaklyConnectedComponents, shaped_fixture(static_cast<int>(state.range(0))));
}
void BM_HostWccShapes(benchmark::State& state) {
  Fixture& f = shaped_fixture(static_cast<int>(state.range(0)));
  const types::ExecutionContext context;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        graph::weakly_connected_components_cancellable(f.snapshot->outgoing, f.snapshot->incoming, context));
  }
}

// Degree per shape (as PageRank's): the device answer
// against the host's two row-length lists.
void BM_DeviceDegreeShapes(benchmark::State& state) {
  device_run(state, GraphProcedureKind::Degree, shaped_fixture(static_cast<int>(state.range(0))));
}

void BM_HostDegreeShapes(benchmark::State& state) {
  host_degree(state, shaped_fixture(static_cast<int>(state.range(0))));
}

// Degree over smaller uniform graphs (the argument is the node count, with
// five relationships a node): at 1,000 nodes the call's fixed costs
// (checks, status word, dispatch, the answer's vectors) with almost no work
// per row; at 100,000 a tenth of the full graph's work, on the pool.
Fixture& small_fixture(std::uint32_t nodes) {
  static std::map<std::uint32_t, std::unique_ptr<Fixture>> made;
  auto& f = made[nodes];
  if (!f) f = std::make_unique<Fixture>(nodes, 5 * nodes);
  return *f;
}
void BM_DeviceDegreeSmall(benchmark::State& state) {
  device_run(state, GraphProcedureKind::Degree, small_fixture(static_cast<std::uint32_t>(state.range(0))));
}

// SCC over the other shapes: planted groups (many mid-sized components),
// hubs, and half the rows dangling (a large trimmed part).
void BM_DeviceSccShapes(benchmark::State& state) {
  device_run(state, GraphProcedureKind::StronglyConnectedComponents, shaped_fixture(static_cast<int>(state.range(0))));
}
void BM_HostSccShapes(benchmark::State& state) {
  Fixture& f = shaped_fixture(static_cast<int>(state.range(0)));
  const types::ExecutionContext context;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        graph::strongly_connected_components_cancellable(f.snapshot->outgoing, f.snapshot->incoming, context));
  }
}

// The uniform graph's image with 16,384 rows of each direction spread over
// the rows replaced through the overlays (their true lists, so the answers
// stay the same), against the same procedures with none replaced: what
// resolving rows through the overlay costs. Argument: 0 degree, 1 BFS,
// 2 WCC, 3 PageRank, 4 SCC, 5 triangles.
constexpr std::uint32_t kReplacedRows = 16'384;
const GraphProcedureKind kReplacedKinds[] = {GraphProcedureKind::Degree,
                                             GraphProcedureKind::Bfs,
                                             GraphProcedureKind::WeaklyConnectedComponents,
                                             GraphProcedureKind::PageRank,
                                             GraphProcedureKind::StronglyConnectedComponents,
                                             GraphProcedureKind::TriangleCount};

Fixture& replaced_fixture() {
  static std::unique_ptr<Fixture> made;
  if (made) return *made;
  made = std::make_unique<Fixture>();
  made->image =
      std::make_unique<gpu::GpuResident>(bench::with_spread_rows_replaced(*made->image, made->device, kReplacedRows));
  return *made;
}

void BM_DeviceOverReplacedRows(benchmark::State& state) {
  device_run(state, kReplacedKinds[state.range(0)], replaced_fixture());
}
void BM_DeviceOverNoReplacedRows(benchmark::State& state) { device_run(state, kReplacedKinds[state.range(0)]); }

BENCHMARK(BM_DeviceOverReplacedRows)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceOverNoReplacedRows)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceDegree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceDegreeShapes)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostDegreeShapes)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostDegree)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceDegreeSmall)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_DeviceBfs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostBfs)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceBfsShapes)->Arg(0)->Arg(4)->Arg(5)->Arg(6)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostBfsShapes)->Arg(0)->Arg(4)->Arg(5)->Arg(6)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceWcc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostWcc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceWccShapes)->Arg(1)->Arg(2)->Arg(4)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostWccShapes)->Arg(1)->Arg(2)->Arg(4)->Arg(7)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DevicePageRank)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostPageRank)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceScc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostScc)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceSccShapes)->DenseRange(1, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostSccShapes)->DenseRange(1, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceTriangles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostTriangles)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceKCore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostKCore)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceLouvain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_HostLouvain)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);
BENCHMARK(BM_DeviceLouvainShapes)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_DevicePageRankShapes)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostPageRankShapes)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_HostLouvainShapes)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

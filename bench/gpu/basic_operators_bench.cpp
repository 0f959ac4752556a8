// The Metal backend's basic graph operators against the host reference on
// one project of 1M nodes (four labels, an integer property) and 4M
// relationships: node scans, integer filters and one-hop expansions, each
// through the backend interface, device first, then the CPU backend; and
// the expansions on the device over the image with 16,384 rows of each
// direction replaced through the overlays by their true lists (backend
// argument 2, bench::SpreadRowsReplaced).
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "execution/cpu/cpu_backend.h"
#include "gpu/metal/metal_backend.h"
#include "bench_backends.h"
#include "bench_graph.h"
#include "replaced_rows.h"

namespace {

using namespace qv;

constexpr std::uint64_t kNodes = 1'000'000;
constexpr std::uint64_t kEdges = 4'000'000;

types::Rc<graph::GraphSnapshot> graph_of(std::uint64_t nodes, std::uint64_t edges) {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  std::uint64_t x = 88172645463325252ULL;
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  for (std::uint64_t r = 0; r < nodes; ++r) {
    g->node_ids.push_back(graph::NodeId{r + 1});
    g->node_layers.push_back(static_cast<types::Layer>(r % 8 == 0 ? 1 : 0));
    g->node_revisions.push_back(1);
    g->node_live.push_back(r % 16 == 5 ? 0 : 1);
    const types::LabelId labels[] = {types::LabelId{r % 4}};
    (void)g->node_labels.push(labels);
    const graph::PropertyPair props[] = {
        {types::PropertyId{1}, types::ScalarValue::integer(static_cast<std::int64_t>(next() % kNodes))}};
    (void)g->node_properties.push_row(r % 10 == 3 ? std::span<const graph::PropertyPair>() : props);
  }
  bench::add_random_relationships(*g, nodes, edges, next);
  g->revision = 1;
  return g;
}

struct Backends : bench::BackendPair {
  std::vector<std::uint32_t> all_rows, sample_rows;
};

// Built once; both backends admit the same image.
Backends& backends() {
  static Backends* b = [] {
    auto* out = new Backends();
    bench::admit_both(*out, graph_of(kNodes, kEdges));
    for (std::uint32_t r = 0; r < kNodes; ++r) out->all_rows.push_back(r);
    for (std::uint32_t r = 0; r < kNodes; r += 10) out->sample_rows.push_back((r * 7919u) % kNodes);
    return out;
  }();
  return *b;
}

execution::ExecutionBackend& backend_of(const benchmark::State& state) {
  return state.range(0) != 1 ? *backends().metal : *backends().cpu;
}

template <typename R>
void check(const types::Result<R>& r, benchmark::State& state) {
  if (!r) state.SkipWithError(r.error().message().c_str());
}

// Arguments: backend (0 device, 1 CPU), label (-1 none).
void BM_ScanNodes(benchmark::State& state) {
  auto& b = backend_of(state);
  const std::optional<types::LabelId> label =
      state.range(1) < 0 ? std::nullopt : std::optional(types::LabelId{static_cast<std::uint64_t>(state.range(1))});
  const types::CancellationToken cancel;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = b.scan_nodes(backends().project, label, types::LayerMask{1}, cancel);
    check(r, state);
    if (r) rows = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ScanNodes)->ArgsProduct({{0, 1}, {-1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();

// Arguments: backend, operator, operand.
void BM_FilterNodeI64(benchmark::State& state) {
  auto& b = backend_of(state);
  const types::CancellationToken cancel;
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = b.filter_node_i64(backends().project, types::PropertyId{1}, execution::CompareOp(state.range(1)),
                               state.range(2), cancel);
    check(r, state);
    if (r) rows = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_FilterNodeI64)
    ->Args({0, 2, 500'000})
    ->Args({1, 2, 500'000})
    ->Args({0, 4, 990'000})
    ->Args({1, 4, 990'000})
    ->Args({0, 0, 12'345})
    ->Args({1, 0, 12'345})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arguments: backend (2 the device over replaced rows), sources (0 every
// node, 1 a tenth, 2 one), bound (0 none).
void BM_ExpandOut(benchmark::State& state) {
  auto& b = backend_of(state);
  static std::shared_ptr<const gpu::GpuResident> replaced;
  std::optional<bench::SpreadRowsReplaced> over;
  if (state.range(0) == 2) over.emplace(*backends().metal, backends().project, replaced);
  const types::CancellationToken cancel;
  const std::uint32_t one = 4242;
  const std::span<const std::uint32_t> sources =
      state.range(1) == 0   ? std::span<const std::uint32_t>(backends().all_rows)
      : state.range(1) == 1 ? std::span<const std::uint32_t>(backends().sample_rows)
                            : std::span<const std::uint32_t>(&one, 1);
  const std::uint64_t bound = state.range(2) == 0 ? UINT64_MAX : static_cast<std::uint64_t>(state.range(2));
  std::size_t rows = 0;
  for (auto _ : state) {
    auto r = b.expand_project_out_bounded(backends().project, sources, bound, cancel);
    check(r, state);
    if (r) rows = r->size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_ExpandOut)
    ->ArgsProduct({{0, 1}, {0, 1}, {0}})
    ->Args({0, 0, 100'000})
    ->Args({1, 0, 100'000})
    ->Args({2, 0, 0})
    ->Args({2, 1, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// One source, as the host's per-row expansion asks.
BENCHMARK(BM_ExpandOut)->Args({0, 2, 0})->Args({1, 2, 0})->Unit(benchmark::kNanosecond)->UseRealTime();

}  // namespace

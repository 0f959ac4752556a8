// HISTORY reads on the Metal backend against the CPU backend: 10,000 nodes
// (half of them carry the read's label) with 1M samples of one integer
// temporal property, 100 a node in time order. Shapes: the whole history of
// every labelled node, a tenth and a hundredth of its range, tumbling and
// hopping fixed windows, and a history over one hop. Argument 0 runs the
// device, 1 the CPU backend.
#include <benchmark/benchmark.h>

#include <memory>

#include "execution/backend/resident_pipeline.h"
#include "execution/cpu/cpu_backend.h"
#include "gpu/metal/metal_backend.h"
#include "graph/temporal/canonical.h"
#include "graph/temporal/device.h"
#include "bench_graph.h"

namespace {

using namespace qv;
using execution::ResidentFixedWindow;
using execution::ResidentTemporalPipelineRequest;

constexpr std::uint64_t kNodes = 10'000;
constexpr std::uint64_t kSamplesPerNode = 100;
constexpr std::uint64_t kTarget = 1;
constexpr types::PropertyId kLevel{7};
constexpr std::int64_t kStep = 1'000'000'000;  // one second between a node's samples

struct Backends {
  std::unique_ptr<execution::ExecutionBackend> metal;
  std::unique_ptr<execution::CpuBackend> cpu;
  types::ProjectId project{};
};

execution::ResidentProjectImage image_of() {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  std::uint64_t x = 88172645463325252ULL;
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  for (std::uint64_t r = 0; r < kNodes; ++r) {
    g->node_ids.push_back(graph::NodeId{r + 1});
    g->node_layers.push_back(static_cast<types::Layer>(0));
    g->node_revisions.push_back(1);
    g->node_live.push_back(1);
    const types::LabelId labels[] = {types::LabelId{r % 2 == 0 ? kTarget : 2}};
    (void)g->node_labels.push(labels);
    (void)g->node_properties.push_row({});
  }
  bench::add_random_relationships(*g, kNodes, 4 * kNodes, next);
  g->revision = 1;

  graph::TemporalDeviceColumn c;
  graph::TemporalDeviceI64s<graph::TemporalType::Integer> values;
  std::vector<graph::TemporalSample> samples;
  for (std::uint64_t r = 0; r < kNodes; ++r) {
    for (std::uint64_t s = 0; s < kSamplesPerNode; ++s) {
      const std::int64_t v = static_cast<std::int64_t>(next() % 1000);
      const bool valid = next() % 10 != 0;
      const std::int64_t t = static_cast<std::int64_t>(s) * kStep + static_cast<std::int64_t>(r % 997);
      samples.push_back({r + 1, kLevel, t, s, valid ? types::ScalarValue::integer(v) : types::ScalarValue::null()});
      c.entity_ids.push_back(r + 1);
      c.event_time_nanos.push_back(t);
      c.sequence_indexes.push_back(s);
      c.valid.push_back(valid ? 1 : 0);
      values.values.push_back(valid ? v : 0);
    }
  }
  graph::TemporalCanonicalColumn canonical;
  canonical.target = kTarget;
  canonical.property = kLevel;
  if (!canonical.append_samples(samples)) std::abort();
  c.values = std::move(values);
  c.target = kTarget;
  c.property = kLevel;
  c.entity_kind = 0;
  c.value_type = graph::TemporalType::Integer;
  auto image = execution::ResidentProjectImage::graph_only(g);
  image.temporal.columns = {std::move(c)};
  image.temporal_columns = {std::move(canonical)};
  return image;
}

// Built once; both backends admit the same image.
Backends& backends() {
  static Backends* b = [] {
    auto* out = new Backends();
    out->metal = std::move(*gpu::MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(UINT64_MAX, 0)));
    out->cpu = std::make_unique<execution::CpuBackend>(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
    if (!out->metal->admit_project(image_of())) std::abort();
    if (!out->cpu->admit_project(image_of())) std::abort();
    return out;
  }();
  return *b;
}

ResidentTemporalPipelineRequest history() {
  ResidentTemporalPipelineRequest q;
  q.pipeline.project = backends().project;
  q.pipeline.labels = {types::LabelId{kTarget}};
  q.pipeline.layers = types::LayerMask{types::LayerMask::kAll};
  q.pipeline.max_output_rows = UINT64_MAX;
  q.target = types::LabelId{kTarget};
  q.property = kLevel;
  q.from = 0;
  q.to = static_cast<std::int64_t>(kSamplesPerNode) * kStep;
  q.sequence_bound = UINT64_MAX;
  q.max_output_rows = UINT64_MAX;
  return q;
}

void run(benchmark::State& state, const ResidentTemporalPipelineRequest& q) {
  Backends& b = backends();
  const execution::ExecutionBackend& backend = state.range(0) == 0 ? *b.metal : *b.cpu;
  std::uint64_t rows = 0;
  for (auto _ : state) {
    auto r = backend.execute_temporal_pipeline(q, {});
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    rows = r->start_rows.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.SetLabel(state.range(0) == 0 ? "device" : "cpu");
}

void BM_History(benchmark::State& state) { run(state, history()); }

void BM_HistoryNarrowRange(benchmark::State& state) {
  auto q = history();
  q.from = 40 * kStep;
  q.to = 50 * kStep;
  run(state, q);
}

void BM_HistoryNarrowerRange(benchmark::State& state) {
  auto q = history();
  q.from = 45 * kStep;
  q.to = 46 * kStep;
  run(state, q);
}

void BM_HistoryTumblingWindow(benchmark::State& state) {
  auto q = history();
  q.window = ResidentFixedWindow{10 * kStep, 10 * kStep, 0};
  run(state, q);
}

void BM_HistoryHoppingWindow(benchmark::State& state) {
  auto q = history();
  q.window = ResidentFixedWindow{20 * kStep, 10 * kStep, 0};
  run(state, q);
}

void BM_HistoryOverHop(benchmark::State& state) {
  auto q = history();
  q.pipeline.expansion = execution::ResidentExpansion{};
  q.binding = execution::ResidentNodeBinding::end();
  q.window = ResidentFixedWindow{25 * kStep, 25 * kStep, 0};
  run(state, q);
}

BENCHMARK(BM_History)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryNarrowRange)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryNarrowerRange)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryTumblingWindow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryHoppingWindow)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HistoryOverHop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

}  // namespace

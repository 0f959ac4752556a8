// Uploading one project's graph image to the device: nodes with two labels,
// an integer and a string property each, relationships of four types, on
// the system's Metal device. Beside it, the host reference's resident from
// the same image.
#include <benchmark/benchmark.h>

#include <string>

#include "execution/cpu/cpu_resident.h"
#include "gpu/accelerator/gpu_resident.h"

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
  std::vector<graph::EdgeTriple> triples;
  triples.reserve(edges);
  std::uint64_t x = 88172645463325252ULL;
  for (std::uint64_t i = 0; i < edges; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    const auto s = static_cast<std::uint32_t>(i % nodes), t = static_cast<std::uint32_t>(x % nodes);
    g->edge_ids.push_back(graph::EdgeId{i + 1});
    g->edge_sources.push_back(s);
    g->edge_targets.push_back(t);
    g->edge_types.push_back(graph::StoreRelationshipTypeId(i % 4));
    g->edge_layers.push_back(types::Layer::OBSERVED);
    g->edge_revisions.push_back(1);
    g->edge_live.push_back(1);
    triples.push_back({s, t, static_cast<std::uint32_t>(i)});
  }
  g->edge_properties = graph::PropertyColumns::from_parts(types::Rc<graph::Dictionary>::make(), edges, {}, {});
  g->outgoing = *graph::Csr::build_from(nodes, triples, false);
  g->incoming = *graph::Csr::build_from(nodes, triples, true);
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
    auto r = execution::CpuResident::from_image(img);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CpuResidentFromImage)
    ->Args({1'000'000, 1'000'000})
    ->Args({1'000'000, 10'000'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

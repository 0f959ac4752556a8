// DELETE of a node scan's rows (`MATCH (n:L) WHERE ... DETACH DELETE n`)
// over N labelled nodes in a chain of N relationships (1M for every shape,
// 3M and 10M for the first, whose runs read the peak memory), on the Metal
// backend against the CPU backend, through the backend interface, with the
// publication check the route runs on every answer. Three shapes: `n.id %
// 10 = 0` (a tenth, spread out); `n.id < 100000` (a tenth, in one run);
// `n.id % 10 = 0 AND n.id >= 500000` (two filters, a twentieth); `MATCH (n)
// WHERE n.id % 10 = 0` (no label); `n.id % 2 = 0` (half the nodes, every
// relationship). Argument 0 runs the device, 1 the CPU backend. One graph
// is held at a time: the larger one replaces it.

#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <vector>

#include "bench_backends.h"
#include "execution/backend/resident_delete.h"
#include "execution/backend/resident_reference.h"

namespace {

using namespace qv;
using execution::CompareOp;
using execution::ResidentDeleteRequest;
using execution::ResidentDeleteSelectionFilter;
using execution::ResidentEntityBinding;
using OKind = execution::ResidentObligationKind;
using Scope = execution::ResidentObligationScope;

constexpr types::PropertyId kId{1};

types::Rc<graph::GraphSnapshot> graph_of(std::uint64_t nodes) {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  std::vector<graph::EdgeTriple> triples;
  for (std::uint64_t r = 0; r < nodes; ++r) {
    g->node_ids.push_back(graph::NodeId{r + 1});
    g->node_layers.push_back(types::Layer::OBSERVED);
    g->node_revisions.push_back(1);
    g->node_live.push_back(1);
    (void)g->node_labels.push(std::vector<types::LabelId>{types::LabelId{1}});
    (void)g->node_properties.push_row(
        std::vector<graph::PropertyPair>{{kId, types::ScalarValue::integer(static_cast<std::int64_t>(r))}});
    const auto next = static_cast<std::uint32_t>((r + 1) % nodes);
    g->edge_ids.push_back(graph::EdgeId{r + 1});
    g->edge_sources.push_back(static_cast<std::uint32_t>(r));
    g->edge_targets.push_back(next);
    g->edge_types.push_back(graph::StoreRelationshipTypeId(1));
    g->edge_layers.push_back(types::Layer::OBSERVED);
    g->edge_revisions.push_back(1);
    g->edge_live.push_back(1);
    (void)g->edge_properties.push_row({});
    triples.push_back(graph::EdgeTriple{static_cast<std::uint32_t>(r), next, static_cast<std::uint32_t>(r)});
  }
  g->outgoing = *graph::Csr::build_from(nodes, triples, false);
  g->incoming = *graph::Csr::build_from(nodes, triples, true);
  g->revision = 1;
  return g;
}

bench::BackendPair& backends(std::uint64_t nodes) {
  static std::unique_ptr<bench::BackendPair> held;
  static std::uint64_t held_nodes = 0;
  if (!held || held_nodes != nodes) {
    held.reset();
    held = std::make_unique<bench::BackendPair>();
    bench::admit_both(*held, graph_of(nodes));
    held_nodes = nodes;
  }
  return *held;
}

ResidentDeleteSelectionFilter filter(std::optional<std::int64_t> modulus, CompareOp op, std::int64_t operand) {
  ResidentDeleteSelectionFilter f;
  f.binding = ResidentEntityBinding::of_node(execution::ResidentNodeBinding::start());
  f.property = kId;
  f.modulus = modulus;
  f.operation = op;
  f.operand = operand;
  return f;
}

ResidentDeleteRequest request_of(const execution::ResidentReference& image, const types::ProjectId& project, int shape,
                                 std::uint64_t nodes) {
  std::vector<ResidentDeleteSelectionFilter> filters;
  if (shape == 0) filters = {filter(10, CompareOp::Eq, 0)};
  if (shape == 1) filters = {filter(std::nullopt, CompareOp::Less, 100'000)};
  if (shape == 2) filters = {filter(10, CompareOp::Eq, 0), filter(std::nullopt, CompareOp::GreaterOrEqual, 500'000)};
  if (shape == 3) filters = {filter(10, CompareOp::Eq, 0)};
  if (shape == 4) filters = {filter(2, CompareOp::Eq, 0)};
  ResidentDeleteRequest q;
  q.project = project;
  q.expected_bookmark = image.bookmark;
  q.expected_graph_revision = image.graph_revision;
  q.expected_layout_version = image.layout_version;
  q.execution = {1, 2};
  q.selection.project = project;
  q.selection.layers = types::LayerMask::all();
  if (shape != 3) q.selection.labels = {types::LabelId{1}};
  q.selection.max_output_rows = nodes;
  std::uint64_t id = 1;
  q.selection_obligation = {id++, OKind::MutationSelect, Scope::of(Scope::Kind::Selection)};
  for (std::size_t k = 0; k < filters.size(); ++k) {
    filters[k].obligation = {id++, OKind::Filter, Scope::of(Scope::Kind::Filter, static_cast<std::uint16_t>(k))};
    q.selection_filters.push_back(filters[k]);
  }
  q.read_dependency_obligation = {id++, OKind::MutationReadSet, Scope::of(Scope::Kind::Selection)};
  const auto scope = Scope::of(Scope::Kind::MutationCommand, 0);
  q.commands.push_back(
      {filters.front().binding, {}, true, {id, OKind::MutationRhs, scope}, {id + 1, OKind::MutationEffect, scope}});
  q.maximum_delete_intents = 3 * nodes;
  q.maximum_read_dependencies = nodes;
  q.seal();
  return q;
}

void BM_DetachDelete(benchmark::State& state) {
  const auto nodes = static_cast<std::uint64_t>(state.range(2));
  auto& b = backends(nodes);
  const bool device = state.range(0) == 0;
  execution::ExecutionBackend& backend = device ? *b.metal : static_cast<execution::ExecutionBackend&>(*b.cpu);
  const auto image = backend.delete_image(b.project);
  if (!image) {
    state.SkipWithError("no image");
    return;
  }
  const ResidentDeleteRequest q = request_of(*image, b.project, static_cast<int>(state.range(1)), nodes);
  const auto road = device ? execution::ResidentMutationBackend::Metal : execution::ResidentMutationBackend::Cpu;
  types::CancellationToken cancel;
  for (auto _ : state) {
    auto raw = backend.execute_delete_pipeline(q, cancel);
    if (!raw) {
      state.SkipWithError(raw.error().message().c_str());
      return;
    }
    auto checked = execution::ResidentDeleteResult::validate_for_publication(std::move(*raw), q, road);
    if (!checked) {
      state.SkipWithError(checked.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(checked->intents.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * static_cast<std::int64_t>(nodes)));
}
BENCHMARK(BM_DetachDelete)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4}, {1'000'000}})
    ->Args({0, 0, 3'000'000})
    ->Args({1, 0, 3'000'000})
    ->Args({0, 0, 10'000'000})
    ->Args({1, 0, 10'000'000})
    ->ArgNames({"cpu", "shape", "nodes"})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

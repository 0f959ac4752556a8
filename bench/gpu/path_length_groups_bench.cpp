// Paths grouped by their length (`MATCH p = (a)-[*]->(b) RETURN
// collect(nodes(p)), length(p) ORDER BY length(p)`) on the Metal backend
// against the CPU backend, through the backend interface. The device walks
// an open range only over graphs of at most 1,024 relationships (its path
// store's longest trail), so the graphs are small and the shapes many:
// 32 chains of 32 nodes from every node (short groups), a complete binary
// tree of 1,023 nodes from every node, and a ladder two nodes wide and 18
// rungs long from its first rung (half a million paths in 17 groups).
// Argument 0 runs the device, 1 the CPU backend, 2 the device's walk alone
// (the same request publishing its paths ungrouped). The frontier bound is
// each shape's paths rounded up: the device admits the scratch of that
// bound times the trail's stride.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>

#include "bench_backends.h"
#include "path_requests.h"
#include "bench_graph.h"
#include "execution/backend/resident_variable_path.h"
#include "execution/cpu/cpu_backend.h"
#include "gpu/metal/metal_backend.h"

namespace {

using namespace qv;
using execution::ResidentDirection;
using execution::ResidentObligationKind;
using execution::ResidentObligationScope;
using execution::ResidentVariablePathRequest;
using Scope = ResidentObligationScope::Kind;

// `nodes` live nodes, rows 0 and 1 labelled 2, and the relationships the
// endpoints give.
types::Rc<graph::GraphSnapshot> graph_of(
    std::uint64_t nodes, std::uint64_t edges,
    const std::function<std::pair<std::uint32_t, std::uint32_t>(std::uint64_t)>& at) {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  for (std::uint64_t r = 0; r < nodes; ++r) {
    g->node_ids.push_back(graph::NodeId{r + 1});
    g->node_layers.push_back(types::Layer::OBSERVED);
    g->node_revisions.push_back(1);
    g->node_live.push_back(1);
    std::vector<types::LabelId> labels;
    if (r < 2) labels.push_back(types::LabelId{2});
    (void)g->node_labels.push(labels);
    (void)g->node_properties.push_row({});
  }
  bench::add_relationships(*g, nodes, edges, at);
  g->revision = 1;
  return g;
}

enum class Shape { Chains, Tree, Ladder };

bench::BackendPair& backends(Shape shape) {
  static bench::BackendPair* made[3] = {};
  auto& b = made[static_cast<int>(shape)];
  if (b) return *b;
  b = new bench::BackendPair();
  switch (shape) {
    case Shape::Chains:  // 32 chains of 32 nodes: 992 relationships
      bench::admit_both(*b, graph_of(1024, 992, [](std::uint64_t i) {
        const auto chain = static_cast<std::uint32_t>(i / 31), k = static_cast<std::uint32_t>(i % 31);
        return std::pair{32 * chain + k, 32 * chain + k + 1};
      }));
      break;
    case Shape::Tree:  // node r's children 2r + 1 and 2r + 2: 1,022 relationships
      bench::admit_both(*b, graph_of(1023, 1022, [](std::uint64_t i) {
        return std::pair{static_cast<std::uint32_t>(i / 2), static_cast<std::uint32_t>(i + 1)};
      }));
      break;
    case Shape::Ladder:  // rung k's two nodes 2k, 2k + 1 to both of rung k + 1's: 68 relationships
      bench::admit_both(*b, graph_of(36, 68, [](std::uint64_t i) {
        const auto rung = static_cast<std::uint32_t>(i / 4), k = static_cast<std::uint32_t>(i % 4);
        return std::pair{2 * rung + k / 2, 2 * (rung + 1) + k % 2};
      }));
      break;
  }
  return *b;
}

// The grouped request from every node, or from the label's.
ResidentVariablePathRequest grouped(const bench::BackendPair& b, std::vector<types::LabelId> start_labels,
                                    std::uint64_t bound) {
  ResidentVariablePathRequest r = bench::visible_scan_paths(b, std::move(start_labels));
  execution::ResidentVariablePathSegment s;
  s.direction = ResidentDirection::Outgoing;
  s.minimum_hops = 1;
  s.obligation = {10, ResidentObligationKind::PatternTraversal, ResidentObligationScope::of(Scope::PatternLeaf, 0)};
  r.segments = {s};
  r.final_obligation = {2, ResidentObligationKind::PatternFilter, ResidentObligationScope::of(Scope::PatternFinal)};
  r.final_projection = execution::vp::GroupedNodePathsByLength{
      {3, ResidentObligationKind::Aggregate, ResidentObligationScope::of(Scope::PatternFinal)},
      {4, ResidentObligationKind::Sort, ResidentObligationScope::of(Scope::PatternFinal)}};
  r.maximum_frontier_paths = bound;
  r.maximum_output_rows = bound;
  return r;
}

void run(benchmark::State& state, Shape shape, std::vector<types::LabelId> start_labels, std::uint64_t bound) {
  const bench::BackendPair& b = backends(shape);
  ResidentVariablePathRequest r = grouped(b, std::move(start_labels), bound);
  if (state.range(0) == 2) r.final_projection = execution::vp::Publications{};
  const execution::ExecutionBackend& backend =
      state.range(0) != 1 ? *b.metal : static_cast<const execution::ExecutionBackend&>(*b.cpu);
  const types::CancellationToken cancel;
  std::uint64_t rows = 0, groups = 0;
  for (auto _ : state) {
    auto out = backend.execute_variable_path(r, cancel);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    rows = out->rows.size();
    if (const auto* g = std::get_if<execution::vpr::NodeLengthGroups>(&out->final_relation)) groups = g->groups.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["paths"] = static_cast<double>(rows);
  state.counters["groups"] = static_cast<double>(groups);
}

void BM_LengthGroupsChains(benchmark::State& state) { run(state, Shape::Chains, {}, 1u << 14); }
void BM_LengthGroupsTree(benchmark::State& state) { run(state, Shape::Tree, {}, 1u << 14); }
void BM_LengthGroupsLadder(benchmark::State& state) { run(state, Shape::Ladder, {types::LabelId{2}}, 1u << 19); }

}  // namespace

BENCHMARK(BM_LengthGroupsChains)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LengthGroupsTree)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LengthGroupsLadder)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

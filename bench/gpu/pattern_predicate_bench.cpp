// Pattern predicates on the Metal backend against the CPU backend on one
// project of 1M nodes (an integer with nulls) and 4M relationships of four
// types: one hop out over every node, a typed outgoing hop and its
// negation, a typed incoming hop negated, an
// undirected witness count, two hops, an integer equality between the ends,
// two leaves joined by AND and by OR, and explicit rows; and the pairs one
// and two hops join; and the one-hop counts of labelled start nodes (three
// nodes in four carry label 1, one in four label 2 too), each through the
// backend interface. Argument 0 runs the device, 1 the CPU backend; 2 (the
// counts, one hop out and two hops) the device over the image with 16,384
// rows of each direction replaced through the overlays by their true lists
// (bench::SpreadRowsReplaced).
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "bench_backends.h"
#include "replaced_rows.h"
#include "bench_graph.h"
#include "execution/backend/resident_pattern.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/backend/resident_reference.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/basic_operators.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/nullable_relation.h"

namespace {

using namespace qv;
using execution::ResidentDirection;
using execution::ResidentObligationKind;
using execution::ResidentObligationScope;
using execution::ResidentPatternLength;
using execution::ResidentPatternPredicateInstruction;
using execution::ResidentPatternPredicateLeaf;
using execution::ResidentPatternPredicateRequest;
using execution::ResidentPatternTypeFilter;
using Op = ResidentPatternPredicateInstruction::Op;
using Scope = ResidentObligationScope::Kind;

constexpr std::uint64_t kNodes = 1'000'000;
constexpr std::uint64_t kEdges = 4'000'000;
constexpr types::PropertyId kKey{1};

types::Rc<graph::GraphSnapshot> graph_of(std::uint64_t nodes, std::uint64_t edges) {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  std::uint64_t x = 88172645463325252ULL;
  auto next = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  for (std::uint64_t r = 0; r < nodes; ++r) {
    g->node_ids.push_back(graph::NodeId{r + 1});
    g->node_layers.push_back(types::Layer::OBSERVED);
    g->node_revisions.push_back(1);
    g->node_live.push_back(r % 16 == 5 ? 0 : 1);
    std::vector<types::LabelId> labels;
    if (r % 4 != 0) labels.push_back(types::LabelId{1});
    if (r % 4 == 1) labels.push_back(types::LabelId{2});
    (void)g->node_labels.push(labels);
    std::vector<graph::PropertyPair> props;
    if (r % 10 != 3) props.push_back({kKey, types::ScalarValue::integer(static_cast<std::int64_t>(next() % 50))});
    (void)g->node_properties.push_row(props);
  }
  bench::add_random_relationships(*g, nodes, edges, next);
  g->revision = 1;
  return g;
}

// Built once; both backends admit the same image.
bench::BackendPair& backends() {
  static bench::BackendPair* b = [] {
    auto* out = new bench::BackendPair();
    bench::admit_both(*out, graph_of(kNodes, kEdges));
    return out;
  }();
  return *b;
}

ResidentPatternPredicateLeaf leaf(ResidentDirection d, std::vector<std::uint64_t> types = {}) {
  ResidentPatternPredicateLeaf l;
  l.direction = d;
  if (!types.empty()) {
    l.relationship_types.kind = ResidentPatternTypeFilter::Kind::Listed;
    for (auto t : types) l.relationship_types.types.push_back(types::RelationshipTypeId{t});
  }
  return l;
}

// A scan of every node slot with the leaves and the postfix program.
ResidentPatternPredicateRequest scan(std::vector<ResidentPatternPredicateLeaf> leaves,
                                     std::vector<ResidentPatternPredicateInstruction> program) {
  const auto image = backends().cpu->resident(backends().project);
  ResidentPatternPredicateRequest r;
  for (std::size_t i = 0; i < leaves.size(); ++i)
    leaves[i].obligation = {10 + i, ResidentObligationKind::PatternTraversal,
                            ResidentObligationScope::of(Scope::PatternLeaf, static_cast<std::uint16_t>(i))};
  r.program.leaves = std::move(leaves);
  r.program.instructions = std::move(program);
  r.program.final_obligation = {2, ResidentObligationKind::PatternFilter,
                                ResidentObligationScope::of(Scope::PatternFinal)};
  r.program.execution = {1, 1};
  r.scan_obligation = {1, ResidentObligationKind::PatternScan, ResidentObligationScope::of(Scope::PatternScan)};
  r.node_slot_count = image->node_count;
  r.project = backends().project;
  r.bookmark = image->bookmark;
  r.graph_revision = image->graph_revision;
  r.layout_version = image->layout_version;
  r.output_capacity = r.node_slot_count;
  r.layer_mask = 7;
  return r;
}

void run(benchmark::State& state, const ResidentPatternPredicateRequest& r) {
  const execution::ExecutionBackend& backend =
      state.range(0) != 1 ? *backends().metal : static_cast<const execution::ExecutionBackend&>(*backends().cpu);
  static std::shared_ptr<const gpu::GpuResident> replaced;
  std::optional<bench::SpreadRowsReplaced> over;
  if (state.range(0) == 2) over.emplace(*backends().metal, backends().project, replaced);
  const types::CancellationToken cancel;
  std::uint64_t kept = 0;
  for (auto _ : state) {
    auto out = backend.execute_pattern_predicate(r, cancel);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    kept = out->rows.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["kept"] = static_cast<double>(kept);
}

// MATCH (n) WHERE (n)-->() RETURN n
void BM_PatternOneHopOut(benchmark::State& state) {
  run(state, scan({leaf(ResidentDirection::Outgoing)}, {{Op::Leaf, 0}}));
}

// MATCH (n) WHERE NOT (n)<-[:T1]-() RETURN n
void BM_PatternTypedInNegated(benchmark::State& state) {
  run(state, scan({leaf(ResidentDirection::Incoming, {1})}, {{Op::Leaf, 0}, {Op::Not, 0}}));
}

// MATCH (n) WHERE (n)-[:T1]->() RETURN n (argument 1: 0), and negated (1).
void BM_PatternTypedOut(benchmark::State& state) {
  std::vector<ResidentPatternPredicateInstruction> program{{Op::Leaf, 0}};
  if (state.range(1) == 1) program.push_back({Op::Not, 0});
  run(state, scan({leaf(ResidentDirection::Outgoing, {1})}, std::move(program)));
}

// Nodes with at least 10 relationships either way.
void BM_PatternUndirectedAtLeastTen(benchmark::State& state) {
  auto l = leaf(ResidentDirection::Undirected);
  l.minimum_witnesses = 10;
  run(state, scan({l}, {{Op::Leaf, 0}}));
}

// MATCH (n) WHERE (n)-[:T2]->()-[:T2]->() RETURN n
void BM_PatternTwoHops(benchmark::State& state) {
  auto l = leaf(ResidentDirection::Outgoing, {2});
  l.length = ResidentPatternLength::ExactTwo;
  run(state, scan({l}, {{Op::Leaf, 0}}));
}

// An outgoing neighbour with the same key.
void BM_PatternEqualEnds(benchmark::State& state) {
  auto l = leaf(ResidentDirection::Outgoing);
  l.property_equality = {{kKey, kKey}};
  run(state, scan({l}, {{Op::Leaf, 0}}));
}

// MATCH (n) WHERE (n)-[:T0]->() AND (n)<-[:T3]-() RETURN n, and with OR.
void BM_PatternTwoLeaves(benchmark::State& state) {
  const Op join = state.range(1) == 0 ? Op::And : Op::Or;
  run(state, scan({leaf(ResidentDirection::Outgoing, {0}), leaf(ResidentDirection::Incoming, {3})},
                  {{Op::Leaf, 0}, {Op::Leaf, 1}, {join, 0}}));
}

// The one-hop predicate over 200k explicit rows (a match's nodes).
void BM_PatternExplicitRows(benchmark::State& state) {
  auto r = scan({leaf(ResidentDirection::Outgoing, {1, 2})}, {{Op::Leaf, 0}});
  std::vector<std::uint32_t> rows;
  for (std::uint32_t k = 0; k < 200'000; ++k) {
    const std::uint32_t slot = (k * 2654435761u) % kNodes;
    if (slot % 16 != 5) rows.push_back(slot);
  }
  r.output_capacity = rows.size();
  r.rows = std::move(rows);
  run(state, r);
}

// MATCH (a), (b) WHERE (a)-[:T1]->(b) RETURN a, b (one hop), and
// (a)-[:T1*2..2]-(b) (two hops either way).
void BM_PatternPairs(benchmark::State& state) {
  const auto image = backends().cpu->resident(backends().project);
  execution::ResidentPatternPairPredicateRequest r;
  r.program.relationship_types = {ResidentPatternTypeFilter::Kind::Listed, {types::RelationshipTypeId{1}}};
  r.program.direction = state.range(1) == 0 ? ResidentDirection::Outgoing : ResidentDirection::Undirected;
  r.program.length = state.range(1) == 0 ? ResidentPatternLength::OneHop : ResidentPatternLength::ExactTwo;
  r.program.traversal_obligation = {4, ResidentObligationKind::PatternTraversal,
                                    ResidentObligationScope::of(Scope::PatternLeaf, 0)};
  r.program.final_obligation = {5, ResidentObligationKind::PatternFilter,
                                ResidentObligationScope::of(Scope::PatternFinal)};
  r.program.execution = {1, 1};
  r.node_slot_count = image->node_count;
  r.n_scan_obligation = {1, ResidentObligationKind::PatternScan, ResidentObligationScope::of(Scope::PatternScanN)};
  r.m_scan_obligation = {2, ResidentObligationKind::PatternScan, ResidentObligationScope::of(Scope::PatternScanM)};
  r.cartesian_obligation = {3, ResidentObligationKind::PatternCartesian,
                            ResidentObligationScope::of(Scope::PatternCartesian)};
  r.project = backends().project;
  r.bookmark = image->bookmark;
  r.graph_revision = image->graph_revision;
  r.layout_version = image->layout_version;
  r.output_capacity = 100'000'000;
  r.layer_mask = 7;
  const execution::ExecutionBackend& backend =
      state.range(0) != 1 ? *backends().metal : static_cast<const execution::ExecutionBackend&>(*backends().cpu);
  static std::shared_ptr<const gpu::GpuResident> replaced;
  std::optional<bench::SpreadRowsReplaced> over;
  if (state.range(0) == 2) over.emplace(*backends().metal, backends().project, replaced);
  const types::CancellationToken cancel;
  std::uint64_t kept = 0;
  for (auto _ : state) {
    auto out = backend.execute_pattern_predicate_pairs(r, cancel);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    kept = out->positions.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["kept"] = static_cast<double>(kept);
}

// MATCH (n:L1) RETURN size([(n)-->() | 1]) (argument 1: 0), then a typed
// incoming count (1), an undirected count over two labels (2) and a count
// over two types (3).
void BM_PatternCount(benchmark::State& state) {
  const auto image = backends().cpu->resident(backends().project);
  execution::ResidentPatternCountRequest r;
  const auto shape = state.range(1);
  r.start_labels.labels = {types::LabelId{1}};
  if (shape == 2) r.start_labels.labels.push_back(types::LabelId{2});
  r.direction = shape == 0   ? ResidentDirection::Outgoing
                : shape == 1 ? ResidentDirection::Incoming
                : shape == 2 ? ResidentDirection::Undirected
                             : ResidentDirection::Outgoing;
  if (shape == 1) r.relationship_types = {ResidentPatternTypeFilter::Kind::Listed, {types::RelationshipTypeId{1}}};
  if (shape == 3)
    r.relationship_types = {ResidentPatternTypeFilter::Kind::Listed,
                            {types::RelationshipTypeId{0}, types::RelationshipTypeId{2}}};
  r.scan_obligation = {1, ResidentObligationKind::PatternScan, ResidentObligationScope::of(Scope::PatternScan)};
  r.traversal_obligation = {2, ResidentObligationKind::PatternTraversal,
                            ResidentObligationScope::of(Scope::PatternLeaf, 0)};
  r.final_obligation = {3, ResidentObligationKind::PatternFilter, ResidentObligationScope::of(Scope::PatternFinal)};
  r.project = backends().project;
  r.bookmark = image->bookmark;
  r.graph_revision = image->graph_revision;
  r.layout_version = image->layout_version;
  r.node_slot_count = image->node_count;
  r.relationship_count = image->edge_count;
  r.execution = {1, 1};
  r.output_capacity = r.node_slot_count;
  r.layer_mask = 7;
  const execution::ExecutionBackend& backend =
      state.range(0) != 1 ? *backends().metal : static_cast<const execution::ExecutionBackend&>(*backends().cpu);
  static std::shared_ptr<const gpu::GpuResident> replaced;
  std::optional<bench::SpreadRowsReplaced> over;
  if (state.range(0) == 2) over.emplace(*backends().metal, backends().project, replaced);
  const types::CancellationToken cancel;
  std::uint64_t kept = 0;
  for (auto _ : state) {
    auto out = backend.execute_pattern_count(r, cancel);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    kept = out->rows.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["kept"] = static_cast<double>(kept);
}

// What each run over a proved generation pays for the image's proof before
// its first kernel (every run above but a process's first): the kept
// verdict, under the proof's lock. A generation's first run pays
// BM_NullableChecks instead.
void BM_PatternImageProofWarm(benchmark::State& state) {
  const auto& metal = static_cast<const gpu::MetalBackend&>(*backends().metal);
  const auto image = gpu::current_device_image(metal, backends().project);
  if (!image || !gpu::prove_metal_image_generation(metal.device(), *image)) std::abort();
  for (auto _ : state) benchmark::DoNotOptimize(gpu::prove_metal_image_generation(metal.device(), *image));
}

}  // namespace

BENCHMARK(BM_PatternImageProofWarm)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PatternCount)->ArgsProduct({{0, 1, 2}, {0, 1, 2, 3}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PatternPairs)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PatternOneHopOut)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PatternTypedInNegated)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PatternTypedOut)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PatternUndirectedAtLeastTen)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PatternTwoHops)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PatternEqualEnds)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PatternTwoLeaves)
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PatternExplicitRows)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Variable-length paths on the Metal backend against the CPU backend on one
// project of 1M nodes (one in four labelled 2) and 1M relationships of two
// types: outgoing paths of one or two hops from every node, typed paths of
// one to three hops, undirected paths of one or two hops from the labelled
// nodes to labelled ends, and two steps, each through the backend
// interface; and distinct end nodes (the rows a `count(DISTINCT b)`
// counts) of one to three hops from one or 1,000 given starts, typed or
// either way, on a graph of three relationships a node, and from every
// labelled node. Argument 0 runs the device, 1 the CPU backend; 2 (two shapes)
// the device over the image with 16,384 rows of each direction replaced
// through the overlays by their true lists (bench::SpreadRowsReplaced).
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>

#include "bench_backends.h"
#include "replaced_rows.h"
#include "path_requests.h"
#include "bench_graph.h"
#include "execution/backend/resident_variable_path.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/backend/resident_reference.h"
#include "gpu/metal/metal_backend.h"

namespace {

using namespace qv;
using execution::ResidentDirection;
using execution::ResidentObligationKind;
using execution::ResidentObligationScope;
using execution::ResidentVariablePathRequest;
using execution::ResidentVariablePathSegment;
using Scope = ResidentObligationScope::Kind;

constexpr std::uint64_t kNodes = 1'000'000;
constexpr std::uint64_t kEdges = 1'000'000;

// Built once; both backends admit the same image.
bench::BackendPair& backends() {
  static bench::BackendPair* b = [] {
    auto* out = new bench::BackendPair();
    bench::admit_both(*out, bench::quarter_labelled_graph(kNodes, kEdges));
    return out;
  }();
  return *b;
}

ResidentVariablePathSegment segment(ResidentDirection d, std::uint32_t min, std::uint32_t max,
                                    std::vector<std::uint64_t> types = {}) {
  ResidentVariablePathSegment s;
  s.direction = d;
  for (auto t : types) s.relationship_types.push_back(types::RelationshipTypeId{t});
  s.minimum_hops = min;
  s.maximum_hops = max;
  return s;
}

// A scan of the nodes with the labels through the segments.
ResidentVariablePathRequest paths(std::vector<ResidentVariablePathSegment> segments,
                                  std::vector<types::LabelId> start_labels = {}) {
  ResidentVariablePathRequest r = bench::visible_scan_paths(backends(), std::move(start_labels));
  for (std::size_t i = 0; i < segments.size(); ++i)
    segments[i].obligation = {10 + i, ResidentObligationKind::PatternTraversal,
                              ResidentObligationScope::of(Scope::PatternLeaf, static_cast<std::uint16_t>(i))};
  r.segments = std::move(segments);
  r.final_obligation = {2, ResidentObligationKind::PatternFilter, ResidentObligationScope::of(Scope::PatternFinal)};
  r.maximum_frontier_paths = 1u << 22;
  r.maximum_output_rows = 1u << 22;
  return r;
}

// The request on `backend`, timed; the last run's rows as `counter`.
void timed(benchmark::State& state, const execution::ExecutionBackend& backend, const ResidentVariablePathRequest& r,
           const char* counter) {
  const types::CancellationToken cancel;
  std::uint64_t rows = 0;
  for (auto _ : state) {
    auto out = backend.execute_variable_path(r, cancel);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    rows = out->rows.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters[counter] = static_cast<double>(rows);
}

void run(benchmark::State& state, const ResidentVariablePathRequest& r) {
  const execution::ExecutionBackend& backend =
      state.range(0) != 1 ? *backends().metal : static_cast<const execution::ExecutionBackend&>(*backends().cpu);
  static std::shared_ptr<const gpu::GpuResident> replaced;
  std::optional<bench::SpreadRowsReplaced> over;
  if (state.range(0) == 2) over.emplace(*backends().metal, backends().project, replaced);
  timed(state, backend, r, "paths");
}

// MATCH (a)-[*1..2]->(b) RETURN a, b
void BM_PathsOutOneToTwo(benchmark::State& state) { run(state, paths({segment(ResidentDirection::Outgoing, 1, 2)})); }

// MATCH (a)-[:T1*1..3]->(b) RETURN a, b
void BM_PathsTypedOneToThree(benchmark::State& state) {
  run(state, paths({segment(ResidentDirection::Outgoing, 1, 3, {1})}));
}

// MATCH (a:L2)-[*1..2]-(b:L2) RETURN a, b
void BM_PathsUndirectedLabelledEnds(benchmark::State& state) {
  auto s = segment(ResidentDirection::Undirected, 1, 2);
  s.target_labels = {types::LabelId{2}};
  run(state, paths({s}, {types::LabelId{2}}));
}

// MATCH (a:L2)-[*1..2]->(b)-[*0..1]->(c) RETURN a, b, c
void BM_PathsTwoSteps(benchmark::State& state) {
  run(state, paths({segment(ResidentDirection::Outgoing, 1, 2), segment(ResidentDirection::Outgoing, 0, 1)},
                   {types::LabelId{2}}));
}

// One row per distinct end node: what `count(DISTINCT b)` counts.
ResidentVariablePathRequest distinct_ends(ResidentVariablePathRequest r) {
  r.distinct_endpoints = true;
  return r;
}

// MATCH (a {id: $x})-[:T1*1..3]->(b) RETURN count(DISTINCT b) (argument 1:
// 0), and -[*1..3]- either way (1), on 1M nodes with 3M relationships: the
// start's slot given, as an index lookup or a column filter gives it;
// argument 2 the number of such starts (spread over the slots), each a
// parent of its own ends.
void BM_PathsDistinctFromGivenStarts(benchmark::State& state) {
  bench::BackendPair& b = bench::quarter_labelled_pair(kNodes, 3);
  auto r = bench::visible_scan_paths(b);
  std::vector<std::uint32_t> starts;
  for (std::uint64_t k = 0; k < static_cast<std::uint64_t>(state.range(2)); ++k)
    starts.push_back(static_cast<std::uint32_t>((kNodes / 2 + k * 2654435761u) % kNodes));
  r.input = execution::ResidentVariablePathRows{std::move(starts)};
  auto s = state.range(1) == 0 ? segment(ResidentDirection::Outgoing, 1, 3, {1})
                               : segment(ResidentDirection::Undirected, 1, 3);
  s.obligation = {10, ResidentObligationKind::PatternTraversal, ResidentObligationScope::of(Scope::PatternLeaf, 0)};
  r.segments = {s};
  r.final_obligation = {2, ResidentObligationKind::PatternFilter, ResidentObligationScope::of(Scope::PatternFinal)};
  r.maximum_frontier_paths = 1u << 22;
  r.maximum_output_rows = 1u << 22;
  r = distinct_ends(std::move(r));
  timed(state, state.range(0) != 1 ? *b.metal : static_cast<const execution::ExecutionBackend&>(*b.cpu), r, "ends");
}

// MATCH (a:L2)-[:T1*1..3]->(b) RETURN count(DISTINCT b) per start (argument
// 1: 0), and -[*1..3]- either way (1): 250K starts, each a parent of its
// own ends.
void BM_PathsDistinctFromManyStarts(benchmark::State& state) {
  auto s = state.range(1) == 0 ? segment(ResidentDirection::Outgoing, 1, 3, {1})
                               : segment(ResidentDirection::Undirected, 1, 3);
  run(state, distinct_ends(paths({s}, {types::LabelId{2}})));
}

}  // namespace

BENCHMARK(BM_PathsDistinctFromGivenStarts)
    ->ArgsProduct({{0, 1}, {0, 1}, {1, 1000}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PathsDistinctFromManyStarts)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PathsOutOneToTwo)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PathsTypedOneToThree)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PathsUndirectedLabelledEnds)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PathsTwoSteps)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pattern comprehensions' one-hop lists on the Metal backend against the
// CPU backend, on one project of 1M nodes (one in four labelled 2) and 5M
// relationships of four types: the OPTIONAL one-hop request the resident
// compiler builds for `MATCH (a) RETURN [(a)-->(b) | b.x]`, untyped and
// typed from every node, and from the labelled nodes to any or to labelled
// ends, each through the backend interface. Argument 0 runs the device, 1
// the CPU backend.
#include <benchmark/benchmark.h>

#include <memory>

#include "bench_backends.h"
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
constexpr std::uint64_t kEdges = 5'000'000;

// Built once; both backends admit the same image.
bench::BackendPair& backends() {
  static bench::BackendPair* b = [] {
    auto* out = new bench::BackendPair();
    bench::admit_both(*out, bench::quarter_labelled_graph(kNodes, kEdges));
    return out;
  }();
  return *b;
}

// The comprehension's request: every start (of the labels) a parent, each
// publishing its one-hop paths or one null row, sized as the compiler sizes
// it (a row per node and per relationship).
ResidentVariablePathRequest comprehension(std::vector<std::uint64_t> types, std::vector<types::LabelId> start_labels,
                                          std::vector<types::LabelId> end_labels) {
  ResidentVariablePathRequest r = bench::visible_scan_paths(backends(), std::move(start_labels));
  ResidentVariablePathSegment s;
  s.direction = ResidentDirection::Outgoing;
  for (auto t : types) s.relationship_types.push_back(types::RelationshipTypeId{t});
  s.minimum_hops = 1;
  s.maximum_hops = 1;
  s.target_labels = std::move(end_labels);
  s.obligation = {10, ResidentObligationKind::PatternTraversal, ResidentObligationScope::of(Scope::PatternLeaf)};
  r.segments = {std::move(s)};
  r.final_obligation = {2, ResidentObligationKind::PatternFilter, ResidentObligationScope::of(Scope::PatternFinal)};
  r.optional = true;
  r.maximum_frontier_paths = kNodes + kEdges;
  r.maximum_output_rows = kNodes + kEdges;
  return r;
}

void run(benchmark::State& state, const ResidentVariablePathRequest& r) {
  const execution::ExecutionBackend& backend =
      state.range(0) == 0 ? *backends().metal : static_cast<const execution::ExecutionBackend&>(*backends().cpu);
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
  state.counters["rows"] = static_cast<double>(rows);
}

// MATCH (a) RETURN [(a)-->(b) | b.x]
void BM_ComprehensionOneHop(benchmark::State& state) { run(state, comprehension({}, {}, {})); }

// MATCH (a) RETURN [(a)-[:T1]->(b) | b.x]
void BM_ComprehensionTypedOneHop(benchmark::State& state) { run(state, comprehension({1}, {}, {})); }

// MATCH (a:L2) RETURN [(a)-->(b) | b.x]
void BM_ComprehensionLabelledStarts(benchmark::State& state) { run(state, comprehension({}, {types::LabelId{2}}, {})); }

// MATCH (a:L2) RETURN [(a)-[:T1|T2]->(b:L2) | b.x]
void BM_ComprehensionLabelledEnds(benchmark::State& state) {
  run(state, comprehension({1, 2}, {types::LabelId{2}}, {types::LabelId{2}}));
}

}  // namespace

BENCHMARK(BM_ComprehensionOneHop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ComprehensionTypedOneHop)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ComprehensionLabelledStarts)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ComprehensionLabelledEnds)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

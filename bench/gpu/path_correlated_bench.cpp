// Correlated path disjunctions (`MATCH (a), (b) WHERE (a.k = 1 AND
// (a)-[:T]->(b:L)) OR (a)-[:T*]->(b:L) RETURN DISTINCT b`) on the Metal
// backend against the CPU backend, through the backend interface, over
// random graphs of N nodes and 4N relationships of four types (no node
// holds the property, so the walks decide every pair). Argument 0 runs the
// device, 1 the CPU backend; the second is N; the third the starts: 0
// every node, 1 the labelled quarter (the terminals are every node).
#include <benchmark/benchmark.h>

#include <memory>

#include "path_requests.h"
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

ResidentVariablePathRequest pairs(const bench::BackendPair& b, bool labelled_starts) {
  std::vector<types::LabelId> starts;
  if (labelled_starts) starts.push_back(types::LabelId{2});
  ResidentVariablePathRequest r = bench::visible_scan_paths(b, std::move(starts));
  r.bound_terminal_scan = execution::ResidentVariablePathBoundTerminalScan{
      {}, {}, {5, ResidentObligationKind::PatternScan, ResidentObligationScope::of(Scope::PatternScan)}};
  r.cartesian_obligation = {6, ResidentObligationKind::PatternCartesian,
                            ResidentObligationScope::of(Scope::PatternCartesian)};
  execution::ResidentVariablePathSegment s;
  s.direction = ResidentDirection::Outgoing;
  s.relationship_types = {types::RelationshipTypeId{1}};
  s.minimum_hops = 1;
  s.maximum_hops = 1;
  s.obligation = {10, ResidentObligationKind::PatternTraversal, ResidentObligationScope::of(Scope::PatternLeaf, 0)};
  r.segments.push_back(s);
  r.optional = true;
  r.final_obligation = {2, ResidentObligationKind::PatternFilter, ResidentObligationScope::of(Scope::PatternFinal)};
  r.maximum_frontier_paths = 1u << 22;
  r.maximum_output_rows = 1u << 22;
  r.final_projection = execution::vp::CorrelatedOutgoingPathDisjunction{
      types::PropertyId{77},
      1,
      types::RelationshipTypeId{1},
      types::LabelId{2},
      1u << 22,
      {3, ResidentObligationKind::PatternTraversal, ResidentObligationScope::of(Scope::PatternLeaf, 1)},
      {4, ResidentObligationKind::PatternFilter, ResidentObligationScope::of(Scope::PatternFinal)},
      {7, ResidentObligationKind::Aggregate, ResidentObligationScope::of(Scope::PatternFinal)}};
  return r;
}

void BM_CorrelatedDisjunction(benchmark::State& state) {
  const bench::BackendPair& b = bench::quarter_labelled_pair(static_cast<std::uint64_t>(state.range(1)), 4);
  const ResidentVariablePathRequest r = pairs(b, state.range(2) == 1);
  const execution::ExecutionBackend& backend =
      state.range(0) == 0 ? *b.metal : static_cast<const execution::ExecutionBackend&>(*b.cpu);
  const types::CancellationToken cancel;
  std::uint64_t parents = 0, witnesses = 0, kept = 0;
  for (auto _ : state) {
    auto out = backend.execute_variable_path(r, cancel);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    parents = out->input_cardinality;
    witnesses = out->receipts[out->receipts.size() - 3].output_cardinality;
    kept = out->receipts.back().output_cardinality;
    benchmark::DoNotOptimize(out);
  }
  state.counters["parents"] = static_cast<double>(parents);
  state.counters["witnesses"] = static_cast<double>(witnesses);
  state.counters["kept"] = static_cast<double>(kept);
}

}  // namespace

BENCHMARK(BM_CorrelatedDisjunction)
    ->ArgsProduct({{0, 1}, {256, 1024}, {1, 0}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

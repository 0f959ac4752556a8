// One-hop paths compared with every one-hop path into a node of the label
// (`MATCH p = (:L)-->(), q = (:L)<--() RETURN p = q`) on the Metal backend
// against the CPU backend, through the backend interface, over graphs of
// 4k, 16k and 32k nodes and as many relationships (every fourth node
// labelled): some 1M, 16M and 64M pairs. The compiler sends the shape to
// the backends below 65,536 relationships (a pair must fit 32-bit rows).
// Argument 0 runs the device, 1 the CPU backend.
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

ResidentVariablePathRequest equality(const bench::BackendPair& b) {
  ResidentVariablePathRequest r = bench::visible_scan_paths(b, {types::LabelId{2}});
  const std::uint64_t edges = r.expected_edge_slots;
  execution::ResidentVariablePathSegment s;
  s.direction = ResidentDirection::Outgoing;
  s.minimum_hops = 1;
  s.maximum_hops = 1;
  s.obligation = {10, ResidentObligationKind::PatternTraversal, ResidentObligationScope::of(Scope::PatternLeaf, 0)};
  r.segments = {s};
  r.final_obligation = {2, ResidentObligationKind::PatternFilter, ResidentObligationScope::of(Scope::PatternFinal)};
  r.final_projection = execution::vp::IndependentOneHopPathEquality{
      types::LabelId{2},
      ResidentDirection::Incoming,
      edges,
      edges * edges,
      {3, ResidentObligationKind::PatternScan, ResidentObligationScope::of(Scope::PatternScanN)},
      {4, ResidentObligationKind::PatternTraversal, ResidentObligationScope::of(Scope::PatternLeaf, 1)},
      {5, ResidentObligationKind::PatternCartesian, ResidentObligationScope::of(Scope::PatternCartesian)},
      {6, ResidentObligationKind::Expression, ResidentObligationScope::of(Scope::Expression, 0)}};
  r.maximum_frontier_paths = 1u << 20;
  r.maximum_output_rows = 1u << 20;
  return r;
}

void BM_PathEqualities(benchmark::State& state) {
  const bench::BackendPair& b = bench::quarter_labelled_pair(static_cast<std::uint64_t>(state.range(1)), 1);
  const ResidentVariablePathRequest r = equality(b);
  const execution::ExecutionBackend& backend =
      state.range(0) == 0 ? *b.metal : static_cast<const execution::ExecutionBackend&>(*b.cpu);
  const types::CancellationToken cancel;
  std::uint64_t rows = 0, pairs = 0;
  for (auto _ : state) {
    auto out = backend.execute_variable_path(r, cancel);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    rows = out->rows.size();
    pairs = std::get<execution::vpr::PairEqualities>(out->final_relation).values.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["paths"] = static_cast<double>(rows);
  state.counters["pairs"] = static_cast<double>(pairs);
}

}  // namespace

BENCHMARK(BM_PathEqualities)->ArgsProduct({{0, 1}, {4096, 16384, 32768}})->Unit(benchmark::kMillisecond)->UseRealTime();

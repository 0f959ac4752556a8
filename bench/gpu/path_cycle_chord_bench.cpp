// Four-hop cycles with their chords (`MATCH (a)--(b)--(c)--(d)--(a),
// (b)--(d) WHERE a.k = 1 AND c.k = 2 RETURN d`) on the Metal backend
// against the CPU backend, through the backend interface, over random
// graphs of 4k, 16k and 64k nodes and as many relationships (no node holds
// the property, so every chord is counted and none kept). Argument 0 runs
// the device, 1 the CPU backend; the second argument is the graph's size.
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

ResidentVariablePathRequest cycles(const bench::BackendPair& b) {
  ResidentVariablePathRequest r = bench::visible_scan_paths(b);
  for (std::uint16_t k = 0; k < 4; ++k) {
    execution::ResidentVariablePathSegment s;
    s.direction = ResidentDirection::Undirected;
    s.minimum_hops = 1;
    s.maximum_hops = 1;
    s.target_equals_path_start = k == 3;
    s.obligation = {10u + k, ResidentObligationKind::PatternTraversal,
                    ResidentObligationScope::of(Scope::PatternLeaf, k)};
    r.segments.push_back(s);
  }
  r.final_obligation = {2, ResidentObligationKind::PatternFilter, ResidentObligationScope::of(Scope::PatternFinal)};
  r.final_projection = execution::vp::UndirectedCycleChordNodeFilter{
      types::PropertyId{77},
      1,
      2,
      1u << 20,
      {3, ResidentObligationKind::PatternTraversal, ResidentObligationScope::of(Scope::PatternLeaf, 4)},
      {4, ResidentObligationKind::PatternFilter, ResidentObligationScope::of(Scope::PatternFinal)}};
  r.maximum_frontier_paths = 1u << 22;
  r.maximum_output_rows = 1u << 22;
  return r;
}

void BM_CycleChords(benchmark::State& state) {
  const bench::BackendPair& b = bench::quarter_labelled_pair(static_cast<std::uint64_t>(state.range(1)), 1);
  const ResidentVariablePathRequest r = cycles(b);
  const execution::ExecutionBackend& backend =
      state.range(0) == 0 ? *b.metal : static_cast<const execution::ExecutionBackend&>(*b.cpu);
  const types::CancellationToken cancel;
  std::uint64_t rows = 0, chords = 0;
  for (auto _ : state) {
    auto out = backend.execute_variable_path(r, cancel);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    rows = out->rows.size();
    chords = out->receipts.back().input_cardinality;
    benchmark::DoNotOptimize(out);
  }
  state.counters["cycles"] = static_cast<double>(rows);
  state.counters["chords"] = static_cast<double>(chords);
}

}  // namespace

BENCHMARK(BM_CycleChords)->ArgsProduct({{0, 1}, {4096, 16384, 65536}})->Unit(benchmark::kMillisecond)->UseRealTime();

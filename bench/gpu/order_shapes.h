#pragma once
// The node pipeline's ORDER BY shapes over one property, shared by the order
// benchmarks: the first argument runs the device (0) or the CPU backend (1);
// the third picks the shape: 0 every row ascending, 1 DESC LIMIT 100, 2 the
// 100-value key first and the property second.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "bench_backends.h"

namespace qv::bench {

inline void run_order_shape(benchmark::State& state, BackendPair& pair, types::PropertyId key,
                            types::PropertyId property) {
  using execution::ResidentNodeBinding;
  execution::ResidentNodePipelineRequest q;
  q.project = pair.project;
  q.layers = types::LayerMask{7};
  q.max_output_rows = UINT64_MAX;
  const ResidentNodeBinding start = ResidentNodeBinding::start();
  switch (state.range(2)) {
    case 0: q.orders.push_back({start, property, false, false}); break;
    case 1:
      q.orders.push_back({start, property, true, false});
      q.limit = 100;
      break;
    default:
      q.orders.push_back({start, key, false, false});
      q.orders.push_back({start, property, false, false});
      break;
  }
  q.integer_projections.push_back({start, key});
  const auto& backend = state.range(0) == 0 ? *pair.metal : *pair.cpu;
  const types::CancellationToken cancel;
  for (auto _ : state) {
    auto r = backend.execute_node_pipeline(q, cancel);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
}

}  // namespace qv::bench

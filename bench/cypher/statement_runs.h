#pragma once
// One statement per iteration on a prepared store, after one warm-up run,
// counting the heap allocations each run makes on the calling thread.
// Reports `rows_per_run` items per iteration and allocs_per_row.

#include <benchmark/benchmark.h>

#include <cstdint>

#include "cypher/exec/query_engine.h"
#include "graph/store/graph_store.h"
#include "support/allocation_counter.h"

namespace qv::bench {

inline void run_counted_statement(benchmark::State& state, const graph::GraphStore& g, const char* text,
                                  std::uint64_t rows_per_run) {
  cypher::exec::ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  if (auto warm = cypher::exec::QueryEngine::execute(text, context); !warm) {
    state.SkipWithError(warm.error().message().c_str());
    return;
  }
  std::size_t allocations = 0;
  for (auto _ : state) {
    test_support::AllocationCounter counter;
    {
      auto out = cypher::exec::QueryEngine::execute(text, context);
      if (!out) {
        state.SkipWithError(out.error().message().c_str());
        return;
      }
      benchmark::DoNotOptimize(out);
    }
    allocations += counter.count();
  }
  const std::uint64_t items = state.iterations() * rows_per_run;
  state.SetItemsProcessed(static_cast<std::int64_t>(items));
  state.counters["allocs_per_row"] = items ? static_cast<double>(allocations) / static_cast<double>(items) : 0.0;
}

}  // namespace qv::bench

// The memory a statement holds while it counts the rows of an UNWIND, for
// 1M and 10M rows: streamed into the count it stays flat in the number of
// rows; kept as rows (RETURN i) it grows with them. The heap in use is
// sampled at every poll of the statement (glibc's mallinfo2), and the
// figure is the most above the heap in use before the statement.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdint>
#include <string>

#include "cypher/exec/query_engine.h"
#include "graph/store/graph_store.h"

namespace {

using namespace qv;

std::uint64_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

void run(benchmark::State& state, const std::string& text) {
  static const graph::GraphStore g;
  std::uint64_t peak = 0;
  for (auto _ : state) {
    cypher::exec::ExecutionContext context;
    context.graph = &g;
    context.names = &g.catalog();
    const std::uint64_t before = heap_in_use();
    std::uint64_t most = before;
    context.on_poll = [&most] { most = std::max(most, heap_in_use()); };
    auto out = cypher::exec::QueryEngine::execute(text, context);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    peak = std::max(peak, most - before);
  }
  const auto rows = static_cast<double>(state.range(0));
  state.SetItemsProcessed(state.iterations() * state.range(0));
  state.counters["peak_heap_bytes"] = static_cast<double>(peak);
  state.counters["peak_bytes_per_row"] = static_cast<double>(peak) / rows;
}

void BM_UnwindCountStreamed(benchmark::State& state) {
  run(state, "UNWIND range(1, " + std::to_string(state.range(0)) + ") AS i RETURN count(i) AS c");
}
BENCHMARK(BM_UnwindCountStreamed)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_UnwindCrossProductCountStreamed(benchmark::State& state) {
  // range(0) rows as a product of 1000 by range(0) / 1000.
  run(state, "UNWIND range(1, 1000) AS x UNWIND range(1, " + std::to_string(state.range(0) / 1000) +
                 ") AS y WITH x WHERE x > 0 RETURN count(*) AS c");
}
BENCHMARK(BM_UnwindCrossProductCountStreamed)
    ->Arg(1'000'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_UnwindRowsKept(benchmark::State& state) {
  run(state, "UNWIND range(1, " + std::to_string(state.range(0)) + ") AS i RETURN i");
}
BENCHMARK(BM_UnwindRowsKept)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

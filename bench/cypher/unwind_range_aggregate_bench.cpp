// The host's count, sum and filtered count of an UNWIND over range(...),
// 50M values per statement, with literal and parameter bounds. Items are
// the values unwound.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "cypher/exec/query_engine.h"
#include "graph/store/graph_store.h"

namespace {

using namespace qv;

constexpr std::int64_t kValues = 50'000'000;

void run(benchmark::State& state, const std::string& text, bool parameters) {
  static const graph::GraphStore g;
  cypher::exec::ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  if (parameters) {
    context.parameters.emplace("lo", execution::ResultValue(types::ScalarValue::integer(1)));
    context.parameters.emplace("hi", execution::ResultValue(types::ScalarValue::integer(kValues)));
  }
  for (auto _ : state) {
    auto out = cypher::exec::QueryEngine::execute(text, context);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(state.iterations() * kValues);
}

const std::string kRange = "UNWIND range(1, " + std::to_string(kValues) + ") AS x ";

void BM_HostRangeAggregateCount(benchmark::State& state) { run(state, kRange + "RETURN count(x)", false); }
void BM_HostRangeAggregateCountStar(benchmark::State& state) { run(state, kRange + "RETURN count(*) AS n", false); }
void BM_HostRangeAggregateSum(benchmark::State& state) { run(state, kRange + "RETURN sum(x)", false); }
void BM_HostRangeAggregateMinMaxAvg(benchmark::State& state) {
  run(state, kRange + "RETURN min(x), max(x), avg(x)", false);
}
void BM_HostRangeAggregateFilteredCount(benchmark::State& state) {
  run(state, kRange + "WITH x WHERE x % 7 = 0 RETURN count(*)", false);
}
void BM_HostRangeAggregateParametersSum(benchmark::State& state) {
  run(state, "UNWIND range($lo, $hi) AS v RETURN sum(v) AS s", true);
}
BENCHMARK(BM_HostRangeAggregateCount)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_HostRangeAggregateCountStar)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_HostRangeAggregateSum)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_HostRangeAggregateMinMaxAvg)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_HostRangeAggregateFilteredCount)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_HostRangeAggregateParametersSum)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

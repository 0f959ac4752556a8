// Aggregates over an UNWIND of range(1, 2^24), the largest range the
// resident families take, on the host (resident route declined) and on the
// resident route of a CPU backend, in one run: count, count(*), sum,
// min/max/avg, a rename before the aggregate, and filtered counts of two
// shapes. The resident half names the family that must answer, so a
// fallback never passes for its figure. "values" counts the range's values
// per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "resident_runs.h"
#include "cypher/exec/query_engine.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/store/graph_store.h"

namespace {

using namespace qv;
using cypher::resident::ResidentFamily;

constexpr std::int64_t kValues = std::int64_t{1} << 24;

struct Fixture {
  graph::GraphStore store;
  std::unique_ptr<execution::CpuBackend> backend;
};

const Fixture& fixture() {
  static const std::unique_ptr<Fixture> made = [] {
    auto f = std::make_unique<Fixture>();
    f->backend = bench::backend_with_graph(f->store, 8ULL << 30);
    return f;
  }();
  return *made;
}

void run(benchmark::State& state, const std::string& tail, std::optional<ResidentFamily> family) {
  const Fixture& f = fixture();
  cypher::exec::ExecutionContext context;
  context.graph = &f.store;
  context.names = &f.store.catalog();
  context.expected_bookmark = {0, f.store.revision()};
  context.backend = f.backend.get();
  const std::string text = "UNWIND range(1, " + std::to_string(kValues) + ") AS x " + tail;
  bench::run_resident_statement(state, context, text.c_str(), family.has_value(), family);
  state.counters["values"] = benchmark::Counter(static_cast<double>(kValues) * static_cast<double>(state.iterations()),
                                                benchmark::Counter::kIsRate);
}

constexpr auto kSegmented = ResidentFamily::SegmentedAggregation;
constexpr auto kQuantifier = ResidentFamily::Quantifier;

#define QV_RANGE_BENCH(name, tail, family)                                        \
  void BM_Host##name(benchmark::State& state) { run(state, tail, std::nullopt); } \
  void BM_Resident##name(benchmark::State& state) { run(state, tail, family); }   \
  BENCHMARK(BM_Host##name)->Unit(benchmark::kMillisecond)->Iterations(3);         \
  BENCHMARK(BM_Resident##name)->Unit(benchmark::kMillisecond)->Iterations(3)

QV_RANGE_BENCH(RangeCount, "RETURN count(x)", kSegmented);
QV_RANGE_BENCH(RangeSum, "RETURN sum(x) AS s", kSegmented);
QV_RANGE_BENCH(RangeMinMaxAvg, "RETURN min(x), max(x), avg(x)", kSegmented);
QV_RANGE_BENCH(RangeRenamedCountSum, "WITH x AS y RETURN count(y) AS c, sum(y) AS s", kSegmented);
QV_RANGE_BENCH(RangeCountStar, "RETURN count(*)", kQuantifier);
QV_RANGE_BENCH(RangeFilteredCount, "WITH x WHERE x % 7 = 0 RETURN count(*)", kQuantifier);
QV_RANGE_BENCH(RangeProjectedFilteredCount, "WITH x * 3 - 1 AS y WHERE y > 10 AND y % 2 = 1 RETURN count(*) AS n",
               kQuantifier);

}  // namespace

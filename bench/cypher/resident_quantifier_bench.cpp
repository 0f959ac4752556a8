// List predicates and comprehensions through the engine, on the host
// (resident route declined) and as quantifier programs on a CPU backend, in
// one run: a predicate per row of a 1,000,000-row range, a comprehension over
// a list of 4,095 integers (the programs' bound of 4,096 values a literal) and one over a list of
// 1,000,000, which only the host answers. "elements" counts the list
// elements the statement visits, per second.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string_view>

#include "resident_runs.h"
#include "cypher/exec/query_engine.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/store/graph_store.h"

namespace {

using namespace qv;

struct Fixture {
  graph::GraphStore store;
  std::unique_ptr<execution::CpuBackend> backend;
  execution::ResultValue small;  // 4,095 integers: with the list, 4,096 values
  execution::ResultValue big;    // 1,000,000 integers
};

execution::ResultValue integers(std::int64_t n) {
  execution::ResultValue::List items;
  items.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) items.emplace_back(types::ScalarValue::integer(i));
  return execution::ResultValue(std::move(items));
}

const Fixture& fixture() {
  static const std::unique_ptr<Fixture> made = [] {
    auto f = std::make_unique<Fixture>();
    f->backend = bench::backend_with_graph(f->store, 8ULL << 30);
    f->small = integers(4095);
    f->big = integers(1'000'000);
    return f;
  }();
  return *made;
}

void run(benchmark::State& state, const char* text, std::int64_t elements, bool resident) {
  const Fixture& f = fixture();
  cypher::exec::ExecutionContext context;
  context.graph = &f.store;
  context.names = &f.store.catalog();
  context.expected_bookmark = {0, f.store.revision()};
  context.backend = f.backend.get();
  if (std::string_view(text).find("$small") != std::string_view::npos) context.parameters.emplace("small", f.small);
  if (std::string_view(text).find("$big") != std::string_view::npos) context.parameters.emplace("big", f.big);
  bench::run_resident_statement(state, context, text, resident,
                                resident ? std::optional(cypher::resident::ResidentFamily::Quantifier) : std::nullopt);
  state.counters["elements"] = benchmark::Counter(
      static_cast<double>(elements) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

#define QV_QUANTIFIER_BENCH(name, text, elements)                                          \
  void BM_##name##_Host(benchmark::State& state) { run(state, text, elements, false); }    \
  BENCHMARK(BM_##name##_Host)->Unit(benchmark::kMillisecond);                              \
  void BM_##name##_Resident(benchmark::State& state) { run(state, text, elements, true); } \
  BENCHMARK(BM_##name##_Resident)->Unit(benchmark::kMillisecond)

QV_QUANTIFIER_BENCH(RangeAnyPerRow,
                    "UNWIND range(1, 1000000) AS x WITH x WHERE any(y IN [x % 7, x % 11] WHERE y = 0) "
                    "RETURN count(*) AS n",
                    2'000'000);
QV_QUANTIFIER_BENCH(Comprehension4096, "RETURN size([x IN $small WHERE x % 2 = 0 | x * 2]) AS n", 4095);
QV_QUANTIFIER_BENCH(Comprehension1M, "RETURN size([x IN $big WHERE x % 2 = 0 | x * 2]) AS n", 1'000'000);

}  // namespace

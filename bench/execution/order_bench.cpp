// Total order over result values: scalar comparisons (which must not
// allocate), sorting mixed scalars, and comparisons that decode documents.
// Each benchmark reports allocs_per_compare from a counting operator new.

#include <algorithm>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "execution/result/order.h"

#include "support/counting_new.h"

using qv::test_support::g_allocations;
// Benchmarks run on the main thread: count everything it allocates.
const bool kCountingOn = (qv::test_support::g_count_allocations = true);

namespace {

using qv::execution::ResultValue;
using qv::execution::total_compare;
using qv::types::ScalarValue;

std::vector<ResultValue> mixed_scalars(std::size_t n) {
  std::mt19937_64 rng(42);
  std::vector<ResultValue> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t r = rng();
    switch (r % 6) {
      case 0: out.emplace_back(ScalarValue::integer(static_cast<std::int64_t>(r >> 8))); break;
      case 1: out.emplace_back(ScalarValue::float_(static_cast<double>(r >> 11) / 7.0)); break;
      case 2: out.emplace_back(ScalarValue::string("key-" + std::to_string(r % 100000) + "-with-a-longer-tail")); break;
      case 3: out.emplace_back(ScalarValue::date(static_cast<std::int64_t>(r % 100000))); break;
      case 4:
        out.emplace_back(ScalarValue::duration({static_cast<std::int64_t>(r % 13), static_cast<std::int64_t>(r % 31),
                                                static_cast<std::int64_t>(r % 86400), 0}));
        break;
      default: out.emplace_back(ScalarValue::null()); break;
    }
  }
  return out;
}

void report_allocs(benchmark::State& state, std::size_t before, std::size_t compares) {
  state.counters["allocs_per_compare"] =
      compares ? static_cast<double>(g_allocations - before) / static_cast<double>(compares) : 0.0;
}

void BM_ComparePairs(benchmark::State& state, ResultValue a, ResultValue b) {
  std::size_t before = g_allocations, n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(total_compare(a, b));
    ++n;
  }
  report_allocs(state, before, n);
}
BENCHMARK_CAPTURE(BM_ComparePairs, integers, ResultValue(ScalarValue::integer(5)),
                  ResultValue(ScalarValue::integer(7)));
BENCHMARK_CAPTURE(BM_ComparePairs, integer_float, ResultValue(ScalarValue::integer(5)),
                  ResultValue(ScalarValue::float_(5.5)));
BENCHMARK_CAPTURE(BM_ComparePairs, strings, ResultValue(ScalarValue::string("a fairly long string key 0001")),
                  ResultValue(ScalarValue::string("a fairly long string key 0002")));
BENCHMARK_CAPTURE(BM_ComparePairs, durations, ResultValue(ScalarValue::duration({1, 0, 0, 0})),
                  ResultValue(ScalarValue::duration({0, 30, 3600, 5})));
BENCHMARK_CAPTURE(BM_ComparePairs, different_kinds, ResultValue(ScalarValue::null()),
                  ResultValue(ScalarValue::boolean(true)));

void BM_CompareMixedScalars(benchmark::State& state) {
  auto values = mixed_scalars(4096);
  std::size_t before = g_allocations, n = 0, i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(total_compare(values[i & 4095], values[(i * 7 + 1) & 4095]));
    ++i;
    ++n;
  }
  report_allocs(state, before, n);
}
BENCHMARK(BM_CompareMixedScalars);

void BM_SortMixedScalars(benchmark::State& state) {
  auto values = mixed_scalars(static_cast<std::size_t>(state.range(0)));
  std::vector<const ResultValue*> order;
  for (const auto& v : values) order.push_back(&v);
  std::size_t compares = 0, allocs = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::shuffle(order.begin(), order.end(), std::mt19937_64(7));
    std::size_t before = g_allocations;
    state.ResumeTiming();
    std::sort(order.begin(), order.end(), [&compares](const ResultValue* a, const ResultValue* b) {
      ++compares;
      return total_compare(*a, *b) < 0;
    });
    allocs += g_allocations - before;
  }
  state.counters["allocs_per_compare"] = compares ? static_cast<double>(allocs) / static_cast<double>(compares) : 0.0;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_SortMixedScalars)->Arg(10'000);

void BM_CompareListDocuments(benchmark::State& state) {
  ResultValue::List items;
  for (int i = 0; i < 16; ++i) items.emplace_back(ScalarValue::integer(i));
  auto doc = ResultValue::into_property(ResultValue(items));
  items.back() = ResultValue(ScalarValue::integer(99));
  ResultValue a(*doc);
  ResultValue b(items);
  std::size_t before = g_allocations, n = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(total_compare(a, b));
    ++n;
  }
  report_allocs(state, before, n);
}
BENCHMARK(BM_CompareListDocuments);

}  // namespace

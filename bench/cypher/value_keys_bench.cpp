// Equality and total-order keys over scalar values, and the Cypher
// comparison behind <, = and IN. Each benchmark reports allocs_per_item from
// a counting operator new: scalar keys and comparisons must not allocate.

#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "cypher/value/compare.h"
#include "cypher/value/equality_key.h"
#include "cypher/value/order_key.h"

#include "support/counting_new.h"

using qv::test_support::g_allocations;
const bool kCountingOn = (qv::test_support::g_count_allocations = true);

namespace {

using qv::execution::ResultValue;
using qv::types::ScalarValue;

// Integers, floats, short strings, dates and booleans in equal parts.
std::vector<ResultValue> scalars(std::size_t n) {
  std::mt19937_64 rng(7);
  std::vector<ResultValue> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::uint64_t r = rng();
    switch (r % 5) {
      case 0: out.emplace_back(ScalarValue::integer(static_cast<std::int64_t>(r >> 8))); break;
      case 1: out.emplace_back(ScalarValue::float_(static_cast<double>(r >> 11) / 7.0)); break;
      case 2: out.emplace_back(ScalarValue::string("name-" + std::to_string(r % 1000))); break;
      case 3: out.emplace_back(ScalarValue::date(static_cast<std::int64_t>(r % 40000))); break;
      default: out.emplace_back(ScalarValue::boolean((r >> 9) & 1)); break;
    }
  }
  return out;
}

void report(benchmark::State& state, std::size_t allocs) {
  state.SetItemsProcessed(state.iterations());
  state.counters["allocs_per_item"] =
      static_cast<double>(allocs) / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}

void BM_EqualityKeyScalar(benchmark::State& state) {
  auto values = scalars(4096);
  std::string buffer;
  buffer.reserve(64);
  std::size_t i = 0;
  std::size_t before = g_allocations;
  for (auto _ : state) {
    buffer.clear();
    qv::cypher::equality_key::append_value(buffer, values[i++ & 4095]);
    benchmark::DoNotOptimize(buffer.data());
  }
  report(state, g_allocations - before);
}
BENCHMARK(BM_EqualityKeyScalar);

void BM_OrderKeyScalar(benchmark::State& state) {
  auto values = scalars(4096);
  std::string buffer;
  buffer.reserve(64);
  std::size_t i = 0;
  std::size_t before = g_allocations;
  for (auto _ : state) {
    buffer.clear();
    auto r = qv::cypher::order_key::append_value(buffer, values[i++ & 4095]);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(buffer.data());
  }
  report(state, g_allocations - before);
}
BENCHMARK(BM_OrderKeyScalar);

void BM_OrderKeyLenScalar(benchmark::State& state) {
  auto values = scalars(4096);
  std::size_t i = 0;
  std::size_t before = g_allocations;
  for (auto _ : state) {
    auto r = qv::cypher::order_key::total_order_key_len(values[i++ & 4095]);
    benchmark::DoNotOptimize(r);
  }
  report(state, g_allocations - before);
}
BENCHMARK(BM_OrderKeyLenScalar);

void BM_CypherLessScalar(benchmark::State& state) {
  auto values = scalars(4096);
  std::size_t i = 0;
  std::size_t before = g_allocations;
  for (auto _ : state) {
    auto r = qv::cypher::value::compare_predicate(values[i & 4095], values[(i + 1) & 4095],
                                                  qv::cypher::BinaryOperator::Less);
    ++i;
    benchmark::DoNotOptimize(r);
  }
  report(state, g_allocations - before);
}
BENCHMARK(BM_CypherLessScalar);

void BM_CypherEqualScalar(benchmark::State& state) {
  auto values = scalars(4096);
  std::size_t i = 0;
  std::size_t before = g_allocations;
  for (auto _ : state) {
    auto r = qv::cypher::value::equal(values[i & 4095], values[(i + 1) & 4095]);
    ++i;
    benchmark::DoNotOptimize(r);
  }
  report(state, g_allocations - before);
}
BENCHMARK(BM_CypherEqualScalar);

}  // namespace

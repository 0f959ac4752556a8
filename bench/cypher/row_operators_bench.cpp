// The host row operators over rows built directly:
// - grouping 1M rows by an integer key into 1,000 groups with count, sum and
//   avg (`RETURN k, count(*), sum(v), avg(v)`);
// - ORDER BY ... LIMIT k as a heap top-k over n rows, against a full sort;
// - UNWIND range(1, 10^12) under a LIMIT demand of k.
// Reports rows/s; input rows are rebuilt outside the timed region.

#include <random>

#include <benchmark/benchmark.h>

#include "cypher/exec/operators.h"
#include "cypher/syntax/parser.h"

namespace {

using namespace qv;
using namespace qv::cypher;
using namespace qv::cypher::exec;
using execution::BindingValue;
using types::ScalarValue;

std::vector<Clause> clauses_of(std::string_view text) {
  auto q = parser::parse(text);
  if (!q) std::abort();
  return std::get<stmt::Query>(q->statement).body.clauses;
}

Projection projection_of(std::string_view text) { return std::get<clause::Return>(clauses_of(text).at(0)).projection; }

std::vector<SortItem> sort_of(std::string_view order_by) {
  for (auto& c : clauses_of(fmt::format("RETURN 1 {}", order_by))) {
    if (auto* o = std::get_if<clause::OrderBy>(&c)) return o->items;
  }
  std::abort();
}

Expression expression_of(std::string_view text) {
  return std::get<clause::Return>(clauses_of(fmt::format("RETURN {}", text)).at(0)).projection.items.at(0).expression;
}

BindingValue integer(std::int64_t v) { return BindingValue(ResultValue(ScalarValue::integer(v))); }

struct Fixture {
  graph::GraphStore store;
  GraphReadView view{store};
  ExecutionState state{view, nullptr};
  ExecutionContext context;
};

void BM_GroupCountSumAvg(benchmark::State& bench) {
  const auto n = static_cast<std::size_t>(bench.range(0));
  const auto groups = bench.range(1);
  Rows input;
  input.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Row row;
    row.insert("k", integer(static_cast<std::int64_t>(i) % groups));
    row.insert("v", integer(static_cast<std::int64_t>(i)));
    input.push_back(std::move(row));
  }
  Fixture f;
  op::Project project{projection_of("RETURN k, count(*) AS c, sum(v) AS s, avg(v) AS a"), false};
  std::size_t out = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    Rows rows = input;
    bench.ResumeTiming();
    auto r = project_rows(std::move(rows), project, f.state, f.context);
    if (!r) bench.SkipWithError(r.error().message().c_str());
    out = r ? r->size() : 0;
    benchmark::DoNotOptimize(r);
  }
  bench.counters["groups"] = static_cast<double>(out);
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * n));
}
BENCHMARK(BM_GroupCountSumAvg)
    ->Args({1'000'000, 1'000})
    ->Args({10'000, 1'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What dropping the consumed input costs inside the operator: 1M rows of two
// integer bindings freed.
void BM_DropRows(benchmark::State& bench) {
  const auto n = static_cast<std::size_t>(bench.range(0));
  Rows input;
  input.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Row row;
    row.insert("k", integer(static_cast<std::int64_t>(i) % 1000));
    row.insert("v", integer(static_cast<std::int64_t>(i)));
    input.push_back(std::move(row));
  }
  for (auto _ : bench) {
    bench.PauseTiming();
    Rows rows = input;
    bench.ResumeTiming();
    { Rows dropped = std::move(rows); }
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * n));
}
BENCHMARK(BM_DropRows)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

Rows random_rows(std::size_t n) {
  std::mt19937_64 rng(42);
  Rows rows;
  rows.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Row row;
    row.insert("x", integer(static_cast<std::int64_t>(rng() % 1'000'000'000)));
    rows.push_back(std::move(row));
  }
  return rows;
}

// Times one ordering operator over a fresh copy of `n` random rows.
template <typename Sort>
void time_sort(benchmark::State& bench, std::size_t n, Sort sort) {
  const Rows input = random_rows(n);
  Fixture f;
  const auto items = sort_of("ORDER BY x DESC");
  for (auto _ : bench) {
    bench.PauseTiming();
    Rows rows = input;
    bench.ResumeTiming();
    auto r = sort(std::move(rows), items, f);
    if (!r) bench.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * n));
}

void BM_TopK(benchmark::State& bench) {
  const auto k = static_cast<std::uint64_t>(bench.range(1));
  time_sort(bench, static_cast<std::size_t>(bench.range(0)), [k](Rows rows, const auto& items, Fixture& f) {
    return top_k_rows(std::move(rows), items, k, f.state, f.context);
  });
}
BENCHMARK(BM_TopK)
    ->Args({100'000, 10})
    ->Args({1'000'000, 10})
    ->Args({1'000'000, 1'000})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FullSort(benchmark::State& bench) {
  time_sort(bench, static_cast<std::size_t>(bench.range(0)), [](Rows rows, const auto& items, Fixture& f) {
    return sort_rows(std::move(rows), items, f.state, f.context);
  });
}
BENCHMARK(BM_FullSort)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_UnwindRangeUnderLimit(benchmark::State& bench) {
  const auto demand = static_cast<std::uint64_t>(bench.range(0));
  Fixture f;
  const Expression range = expression_of("range(1, 1000000000000)");
  for (auto _ : bench) {
    Rows rows(1);
    auto r = unwind_rows(std::move(rows), range, "x", demand, f.state, f.context);
    if (!r) bench.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  bench.SetItemsProcessed(static_cast<std::int64_t>(bench.iterations() * demand));
}
BENCHMARK(BM_UnwindRangeUnderLimit)->Arg(10)->Arg(1'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace

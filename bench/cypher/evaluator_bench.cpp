// The host expression evaluator over bound rows: `n.age > 30 AND n.name
// STARTS WITH 'A'` with n bound to a node reference. BM_EvaluateFilter
// evaluates one row at a time over a store of 100,000 nodes;
// BM_EvaluateFilterRows/BM_EvaluateFilterRowByRow take 1,000,000 bound rows
// over a store of 1,000,000 nodes, as one call of evaluate_predicate_rows and as one
// evaluate_with_temporal per row. Each reports rows/s and allocs_per_row.
// BM_FilterOperator runs the WHERE operator (filter_rows) over the same
// 1,000,000 rows; BM_StatementFilter a whole statement whose WHERE stands
// after a WITH, so the operator filters the materialised MATCH rows.

#include <benchmark/benchmark.h>

#include "cypher/exec/evaluator.h"
#include "cypher/exec/operators.h"
#include "cypher/exec/query_engine.h"
#include "cypher/syntax/parser.h"
#include "support/allocation_counter.h"

namespace {

using namespace qv;
using namespace qv::graph;
using namespace qv::cypher;
using namespace qv::cypher::exec;

GraphStore people(std::uint32_t count) {
  GraphStore s;
  (void)s.apply(mutation::DeclareLabel{"Person", LabelId(1)});
  (void)s.apply(mutation::DeclareProperty{"age", PropertyId(1)});
  (void)s.apply(mutation::DeclareProperty{"name", PropertyId(2)});
  const char* names[] = {"Alice", "Bob", "Anna", "Carl"};
  for (std::uint32_t i = 0; i < count; ++i) {
    NodeInput in{NodeId(i + 1),
                 Layer::OBSERVED,
                 1,
                 {LabelId(1)},
                 {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(i % 60))},
                  {PropertyId(2), ScalarValue::string(names[i % 4])}}};
    (void)s.apply(mutation::InsertNode{std::move(in)});
  }
  return s;
}

const GraphStore& small_store() {
  static const GraphStore g = people(100'000);
  return g;
}

Expression expression_of(std::string_view text) {
  auto q = parser::parse(fmt::format("RETURN {}", text));
  const auto& body = std::get<stmt::Query>(q->statement).body;
  return std::get<clause::Return>(body.clauses.at(0)).projection.items.at(0).expression;
}

constexpr std::string_view kFilter = "n.age > 30 AND n.name STARTS WITH 'A'";

bool kept(const ResultValue& v) { return !v.is_null() && v.as_scalar()->as_boolean(); }

void report(benchmark::State& state, std::size_t rows, std::size_t allocations) {
  state.SetItemsProcessed(static_cast<std::int64_t>(rows));
  state.counters["allocs_per_row"] = rows ? static_cast<double>(allocations) / static_cast<double>(rows) : 0.0;
}

void BM_EvaluateFilter(benchmark::State& state) {
  const GraphStore& g = small_store();
  const std::uint32_t count = static_cast<std::uint32_t>(g.node_rows());
  GraphReadView view(g);
  ExecutionState st(view, nullptr);
  ExecutionContext context;
  EvalEnv env = EvalEnv::of(st, context);
  Expression e = expression_of(kFilter);
  Row row;
  row.insert("n", BindingValue::node(0));
  std::uint32_t i = 0;
  std::int64_t hits = 0;
  qv::test_support::AllocationCounter counter;
  for (auto _ : state) {
    row.insert("n", BindingValue::node(i));
    i = i + 1 == count ? 0 : i + 1;
    auto r = evaluate_with_temporal(e, row, env);
    hits += r && kept(*r) ? 1 : 0;
  }
  benchmark::DoNotOptimize(hits);
  report(state, state.iterations(), counter.count());
}
BENCHMARK(BM_EvaluateFilter);

// 1,000,000 nodes and one bound row per node, built once.
struct Million {
  GraphStore store = people(1'000'000);
  std::vector<Row> rows;
  Million() {
    rows.reserve(store.node_rows());
    for (std::uint32_t i = 0; i < store.node_rows(); ++i) {
      Row row;
      row.reserve(1);
      row.insert("n", BindingValue::node(i));
      rows.push_back(std::move(row));
    }
  }
};

Million& million() {
  static Million m;
  return m;
}

void BM_EvaluateFilterRows(benchmark::State& state) {
  Million& m = million();
  GraphReadView view(m.store);
  ExecutionState st(view, nullptr);
  ExecutionContext context;
  EvalEnv env = EvalEnv::of(st, context);
  Expression e = expression_of(kFilter);
  std::vector<std::uint8_t> out;
  out.reserve(m.rows.size());
  std::int64_t hits = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    out.clear();
    {
      qv::test_support::AllocationCounter counter;
      auto r = evaluate_predicate_rows(e, m.rows, env, out);
      if (!r) state.SkipWithError(r.error().message().c_str());
      allocations += counter.count();
    }
    for (std::uint8_t k : out) hits += k;
  }
  benchmark::DoNotOptimize(hits);
  report(state, state.iterations() * m.rows.size(), allocations);
}
BENCHMARK(BM_EvaluateFilterRows)->Unit(benchmark::kMillisecond);

void BM_EvaluateFilterRowByRow(benchmark::State& state) {
  Million& m = million();
  GraphReadView view(m.store);
  ExecutionState st(view, nullptr);
  ExecutionContext context;
  EvalEnv env = EvalEnv::of(st, context);
  Expression e = expression_of(kFilter);
  std::int64_t hits = 0;
  std::size_t allocations = 0;
  for (auto _ : state) {
    qv::test_support::AllocationCounter counter;
    for (const Row& row : m.rows) {
      auto r = evaluate_with_temporal(e, row, env);
      hits += r && kept(*r) ? 1 : 0;
    }
    allocations += counter.count();
  }
  benchmark::DoNotOptimize(hits);
  report(state, state.iterations() * m.rows.size(), allocations);
}
BENCHMARK(BM_EvaluateFilterRowByRow)->Unit(benchmark::kMillisecond);

void BM_FilterOperator(benchmark::State& state) {
  Million& m = million();
  GraphReadView view(m.store);
  ExecutionState st(view, nullptr);
  ExecutionContext context;
  Expression e = expression_of(kFilter);
  std::int64_t kept_rows = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<Row> rows = m.rows;
    state.ResumeTiming();
    auto r = filter_rows(std::move(rows), e, st, context);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      return;
    }
    kept_rows += static_cast<std::int64_t>(r->size());
    state.PauseTiming();
    r->clear();
    state.ResumeTiming();
  }
  benchmark::DoNotOptimize(kept_rows);
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m.rows.size()));
}
BENCHMARK(BM_FilterOperator)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_StatementFilter(benchmark::State& state) {
  Million& m = million();
  ExecutionContext context;
  context.graph = &m.store;
  context.names = &m.store.catalog();
  const std::string text = fmt::format("MATCH (n:Person) WITH n WHERE {} RETURN count(*) AS c", kFilter);
  for (auto _ : state) {
    auto out = QueryEngine::execute(text, context);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * m.rows.size()));
}
BENCHMARK(BM_StatementFilter)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

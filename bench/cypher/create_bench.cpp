// Bulk CREATE as UNWIND range(1, N) AS x CREATE (n:L {id: x}) hands it to
// the operator: N rows through create_pattern in one statement, each making
// one node with one label and one property (and, with a statement time, the
// creation stamp). The cost per node should stay flat as N grows.

#include <benchmark/benchmark.h>

#include "cypher/exec/writes.h"
#include "cypher/syntax/parser.h"
#include "support/allocation_counter.h"

namespace {

using namespace qv;
using namespace qv::cypher;
using namespace qv::cypher::exec;

// A store that already knows the label and the property, with a few rows.
const graph::GraphStore& base_store() {
  static const graph::GraphStore g = [] {
    graph::GraphStore s;
    (void)s.apply(graph::mutation::DeclareLabel{"L", LabelId(1)});
    (void)s.apply(graph::mutation::DeclareProperty{"id", PropertyId(1)});
    for (std::uint64_t i = 1; i <= 1000; ++i) {
      (void)s.apply(graph::mutation::InsertNode{graph::NodeInput{
          NodeId(i), types::Layer::OBSERVED, 1, {LabelId(1)}, {{PropertyId(1), ScalarValue::integer(0)}}}});
    }
    return s;
  }();
  return g;
}

Pattern pattern_of(std::string_view text) {
  auto q = parser::parse(text);
  const auto& clauses = std::get<stmt::Query>(q->statement).body.clauses;
  return std::get<clause::Create>(clauses.back()).patterns.at(0);
}

void run_create(benchmark::State& bench, std::string_view text, bool stamped) {
  const graph::GraphStore& g = base_store();
  const Pattern pattern = pattern_of(text);
  const auto n = static_cast<std::uint64_t>(bench.range(0));
  ExecutionContext context;
  std::size_t allocations = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    Rows rows(n);
    for (std::uint64_t i = 0; i < n; ++i) {
      rows[i].insert("x", BindingValue(ResultValue(ScalarValue::integer(static_cast<std::int64_t>(i)))));
    }
    auto view = std::make_unique<GraphReadView>(g);
    auto state = std::make_unique<ExecutionState>(*view, nullptr);
    state->write_revision = g.revision() + 1;
    if (stamped) state->statement_time = ResultValue(*resolved_created_at(1'700'000'000'000'000'000));
    bench.ResumeTiming();

    test_support::AllocationCounter counter;
    auto out = create_pattern(std::move(rows), pattern, *state, context);
    allocations += counter.count();
    if (!out) bench.SkipWithError(std::string(out.error().message()).c_str());
    benchmark::DoNotOptimize(out);

    bench.PauseTiming();
    out = Rows();
    state.reset();
    view.reset();
    bench.ResumeTiming();
  }
  bench.SetItemsProcessed(bench.iterations() * static_cast<std::int64_t>(n));
  bench.counters["allocs_per_row"] = static_cast<double>(allocations) /
                                     static_cast<double>(std::max<std::int64_t>(1, bench.iterations())) /
                                     static_cast<double>(n);
}

void BM_CreateNodes(benchmark::State& bench) { run_create(bench, "UNWIND [] AS x CREATE (n:L {id: x})", false); }
void BM_CreateNodesStamped(benchmark::State& bench) { run_create(bench, "UNWIND [] AS x CREATE (n:L {id: x})", true); }
// Two nodes and a relationship per row.
void BM_CreateChains(benchmark::State& bench) {
  run_create(bench, "UNWIND [] AS x CREATE (a:L {id: x})-[:T]->(b:L {id: x})", false);
}

BENCHMARK(BM_CreateNodes)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateNodesStamped)->Arg(100'000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CreateChains)->Arg(10'000)->Arg(30'000)->Arg(100'000)->Arg(300'000)->Unit(benchmark::kMillisecond);

}  // namespace

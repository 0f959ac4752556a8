// `UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name})` through
// QueryEngine::execute with 10,000 rows a statement, as the database hands
// it over: the engine's share of a bulk node load (binding the rows, the
// CREATE, the statement's overlay, the mutation list), without the commit.
// The plan comes from the cache after the first run.
#include <benchmark/benchmark.h>

#include <optional>

#include "cypher/exec/query_engine.h"
#include "graph/store/graph_store.h"
#include "support/allocation_counter.h"

namespace {

using namespace qv;
using execution::ResultValue;
using types::ScalarValue;

const graph::GraphStore& store_with_names() {
  static const graph::GraphStore g = [] {
    graph::GraphStore s;
    (void)s.apply(graph::mutation::DeclareLabel{"P", types::LabelId(1)});
    (void)s.apply(graph::mutation::DeclareProperty{"id", types::PropertyId(1)});
    (void)s.apply(graph::mutation::DeclareProperty{"name", types::PropertyId(2)});
    return s;
  }();
  return g;
}

ResultValue rows_parameter(std::int64_t n) {
  ResultValue::List rows;
  rows.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    std::vector<ResultValue::Map::Entry> entries;
    entries.emplace_back("id", ResultValue(ScalarValue::integer(i)));
    entries.emplace_back("name", ResultValue(ScalarValue::string("person-" + std::to_string(i))));
    rows.emplace_back(ResultValue::Map::from_entries(std::move(entries)));
  }
  return ResultValue(std::move(rows));
}

void BM_EngineUnwindCreate(benchmark::State& state) {
  const graph::GraphStore& g = store_with_names();
  const std::int64_t n = state.range(0);
  const char* text = "UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name})";
  std::size_t allocations = 0;
  std::size_t mutations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    cypher::exec::ExecutionContext context;
    context.graph = &g;
    context.names = &g.catalog();
    context.write_revision = g.revision() + 1;
    context.next_node_id = 1;
    context.parameters.emplace("rows", rows_parameter(n));
    state.ResumeTiming();
    std::optional<test_support::AllocationCounter> counter(std::in_place);
    auto out = cypher::exec::QueryEngine::execute(text, context);
    allocations += counter->count();
    counter.reset();
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    mutations = out->graph_mutations.size();
    // The result and the parameters are the caller's to free.
    state.PauseTiming();
    out = {};
    context = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * n);
  state.counters["allocs_per_row"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations()) / static_cast<double>(n);
  state.counters["mutations"] = static_cast<double>(mutations);
}
BENCHMARK(BM_EngineUnwindCreate)->Arg(10'000)->Unit(benchmark::kMillisecond);

}  // namespace

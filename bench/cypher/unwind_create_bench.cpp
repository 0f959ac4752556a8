// `UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name})` through
// QueryEngine::execute with 10,000 rows a statement, as the database hands
// it over: the engine's share of a bulk node load (binding the rows, the
// CREATE, the statement's overlay, the mutation list), without the commit.
// The plan comes from the cache after the first run.
#include <benchmark/benchmark.h>

#include <optional>

#include "cypher/exec/query_engine.h"
#include "graph/store/graph_store.h"
#include "resident_runs.h"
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

// The statement's own share of a 5,000-row load on either route, over a CPU
// backend holding the store's image (no commit, no image upkeep): range(0)
// is the shape (two properties, six properties, two labels), range(1) 1 for
// the resident route.
void BM_EngineUnwindCreateRoute(benchmark::State& state) {
  const graph::GraphStore& g = store_with_names();
  static const auto backend = bench::backend_with_graph(g, std::uint64_t{1} << 34);
  const int shape = static_cast<int>(state.range(0));
  const char* text = shape == 1   ? "UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name, age: r.age, score: r.score, "
                                    "active: r.active, city: r.city})"
                     : shape == 2 ? "UNWIND $rows AS r CREATE (:P:Q {id: r.id, name: r.name})"
                                  : "UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name})";
  ResultValue::List rows;
  for (std::int64_t i = 0; i < 5'000; ++i) {
    std::vector<ResultValue::Map::Entry> entries;
    entries.emplace_back("id", ResultValue(ScalarValue::integer(i)));
    entries.emplace_back("name", ResultValue(ScalarValue::string("person-" + std::to_string(i))));
    if (shape == 1) {
      entries.emplace_back("age", ResultValue(ScalarValue::integer(i % 90)));
      entries.emplace_back("score", ResultValue(ScalarValue::float_(static_cast<double>(i) * 0.25)));
      entries.emplace_back("active", ResultValue(ScalarValue::boolean(i % 2 == 0)));
      entries.emplace_back("city", ResultValue(ScalarValue::string("city-" + std::to_string(i % 100))));
    }
    rows.emplace_back(ResultValue::Map::from_entries(std::move(entries)));
  }
  cypher::exec::ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  context.write_revision = g.revision() + 1;
  context.next_node_id = 1;
  context.next_edge_id = 1;
  context.parameters.emplace("rows", ResultValue(std::move(rows)));
  context.resident_write_backend = [] { return static_cast<execution::ExecutionBackend*>(backend.get()); };
  const bool resident = state.range(1) != 0;
  bench::run_resident_statement(state, context, text, resident,
                                resident ? std::optional(cypher::resident::ResidentFamily::RowMutation) : std::nullopt);
  // Items are the nodes created.
  state.SetItemsProcessed(state.iterations() * 5'000);
}
BENCHMARK(BM_EngineUnwindCreateRoute)
    ->ArgNames({"shape", "resident"})
    ->ArgsProduct({{0, 1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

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

// The statement's own share of a 10,000-row load on either route, over a CPU
// backend holding the store's image (no commit, no image upkeep): range(0)
// is the shape, range(1) 1 for the resident route. `allocs_per_row` counts
// the statement thread's allocations, the rows' own parameters excluded.
constexpr std::int64_t kRouteRows = 10'000;

enum RouteShape : int {
  TwoProperties = 0,    // (:P {id, name}): an integer and a text
  SixProperties = 1,    // integers, texts, a float and a Boolean
  TwoLabels = 2,        // (:P:Q {id, name})
  OneProperty = 3,      // (:P {id})
  ThreeProperties = 4,  // (:P {id, name, score}): integer, text, float
  FloatsOnly = 5,       // (:P {score, weight})
};

const char* route_statement(int shape) {
  switch (shape) {
    case SixProperties:
      return "UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name, age: r.age, score: r.score, "
             "active: r.active, city: r.city})";
    case TwoLabels: return "UNWIND $rows AS r CREATE (:P:Q {id: r.id, name: r.name})";
    case OneProperty: return "UNWIND $rows AS r CREATE (:P {id: r.id})";
    case ThreeProperties: return "UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name, score: r.score})";
    case FloatsOnly: return "UNWIND $rows AS r CREATE (:P {score: r.score, weight: r.weight})";
    default: return "UNWIND $rows AS r CREATE (:P {id: r.id, name: r.name})";
  }
}

ResultValue route_rows(int shape) {
  ResultValue::List rows;
  rows.reserve(static_cast<std::size_t>(kRouteRows));
  for (std::int64_t i = 0; i < kRouteRows; ++i) {
    std::vector<ResultValue::Map::Entry> entries;
    const auto add = [&](const char* key, ScalarValue v) { entries.emplace_back(key, ResultValue(std::move(v))); };
    const double score = static_cast<double>(i) * 0.25;
    if (shape != FloatsOnly) add("id", ScalarValue::integer(i));
    if (shape != OneProperty && shape != FloatsOnly) add("name", ScalarValue::string("person-" + std::to_string(i)));
    if (shape == SixProperties) {
      add("age", ScalarValue::integer(i % 90));
      add("active", ScalarValue::boolean(i % 2 == 0));
      add("city", ScalarValue::string("city-" + std::to_string(i % 100)));
    }
    if (shape == SixProperties || shape == ThreeProperties || shape == FloatsOnly)
      add("score", ScalarValue::float_(score));
    if (shape == FloatsOnly) add("weight", ScalarValue::float_(score * 3.0));
    rows.emplace_back(ResultValue::Map::from_entries(std::move(entries)));
  }
  return ResultValue(std::move(rows));
}

void BM_EngineUnwindCreateRoute(benchmark::State& state) {
  const graph::GraphStore& g = store_with_names();
  static const auto backend = bench::backend_with_graph(g, std::uint64_t{1} << 34);
  const int shape = static_cast<int>(state.range(0));
  const bool resident = state.range(1) != 0;
  const char* text = route_statement(shape);
  cypher::exec::ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  context.write_revision = g.revision() + 1;
  context.next_node_id = 1;
  context.next_edge_id = 1;
  context.parameters.emplace("rows", route_rows(shape));
  context.resident_write_backend = [] { return static_cast<execution::ExecutionBackend*>(backend.get()); };
  cypher::resident::set_resident_route_declined_for_testing(!resident);
  cypher::resident::reset_resident_route_counts_for_testing();
  struct Restore {
    ~Restore() { cypher::resident::set_resident_route_declined_for_testing(false); }
  } restore;
  std::size_t allocations = 0;
  for (auto _ : state) {
    std::optional<test_support::AllocationCounter> counter(std::in_place);
    auto out = cypher::exec::QueryEngine::execute(text, context);
    allocations += counter->count();
    counter.reset();
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
  const auto answered = cypher::resident::resident_route_counts_for_testing()[static_cast<std::size_t>(
      cypher::resident::ResidentFamily::RowMutation)];
  if (resident && answered != state.iterations()) {
    state.SkipWithError("the resident route declined the statement");
    return;
  }
  // Items are the nodes created.
  state.SetItemsProcessed(state.iterations() * kRouteRows);
  state.counters["allocs_per_row"] =
      static_cast<double>(allocations) / static_cast<double>(state.iterations()) / static_cast<double>(kRouteRows);
}
BENCHMARK(BM_EngineUnwindCreateRoute)
    ->ArgNames({"shape", "resident"})
    ->ArgsProduct({{TwoProperties, SixProperties, TwoLabels, OneProperty, ThreeProperties, FloatsOnly}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

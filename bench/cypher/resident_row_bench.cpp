// Typed row programs through the engine, on the host (resident route
// declined) and on a CPU backend holding a current image of the same graph,
// in one run: projections with arithmetic, mixed column kinds, an integer
// filter, and ORDER BY over floats, strings and two keys with SKIP and LIMIT.
// N nodes (the argument: 100,000 or 1,000,000), all Person, with an integer
// id and age, a float score, a Boolean flag and a short string name; no
// relationships.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "resident_runs.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/index/statistics.h"
#include "graph/store/graph_store.h"
#include "graph/store_index/store_index_graph.h"

namespace {

using namespace qv;

void build_people(graph::GraphStore& s, std::uint64_t nodes) {
  using types::LabelId;
  using types::PropertyId;
  using types::ScalarValue;
  (void)s.apply(graph::mutation::DeclareLabel{"Person", LabelId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"id", PropertyId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"age", PropertyId(2)});
  (void)s.apply(graph::mutation::DeclareProperty{"score", PropertyId(3)});
  (void)s.apply(graph::mutation::DeclareProperty{"flag", PropertyId(4)});
  (void)s.apply(graph::mutation::DeclareProperty{"name", PropertyId(5)});
  std::mt19937_64 rng(11);
  for (std::uint64_t i = 0; i < nodes; ++i) {
    graph::NodeInput in{types::NodeId(i + 1),
                        types::Layer::OBSERVED,
                        1,
                        {LabelId(1)},
                        {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(i))},
                         {PropertyId(2), ScalarValue::integer(static_cast<std::int64_t>(rng() % 100))},
                         {PropertyId(3), ScalarValue::float_(static_cast<double>(rng() % 100000) / 7.0)},
                         {PropertyId(4), ScalarValue::boolean(rng() % 2 == 0)},
                         {PropertyId(5), ScalarValue::string("p" + std::to_string(rng() % 1000000))}}};
    (void)s.apply(graph::mutation::InsertNode{std::move(in)});
  }
}

// The same people with a date of birth and a zoned date-time last seen
// (half in a named zone, half at a fixed offset).
void build_dated_people(graph::GraphStore& s, std::uint64_t nodes) {
  using types::LabelId;
  using types::PropertyId;
  using types::ScalarValue;
  (void)s.apply(graph::mutation::DeclareLabel{"Person", LabelId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"id", PropertyId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"born", PropertyId(2)});
  (void)s.apply(graph::mutation::DeclareProperty{"seen", PropertyId(3)});
  const auto paris = types::SharedText::copy_of("Europe/Paris");
  const auto offset = types::SharedText::copy_of("+05:30");
  std::mt19937_64 rng(12);
  for (std::uint64_t i = 0; i < nodes; ++i) {
    const auto seen = types::ZonedDateTime{1'600'000'000 + static_cast<std::int64_t>(rng() % 200'000'000), 0,
                                           i % 2 == 0 ? paris : offset};
    graph::NodeInput in{types::NodeId(i + 1),
                        types::Layer::OBSERVED,
                        1,
                        {LabelId(1)},
                        {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(i))},
                         {PropertyId(2), ScalarValue::date(-10'000 + static_cast<std::int64_t>(rng() % 30'000))},
                         {PropertyId(3), ScalarValue::zoned_date_time(seen)}}};
    (void)s.apply(graph::mutation::InsertNode{std::move(in)});
  }
}

// The route as dispatched, or one family alone: the other one passed over.
enum class Route { Host, Dispatched, NodePipeline, TypedRow };

void run_on(benchmark::State& state, const char* text, Route route, bench::GraphBuilder build) {
  const bench::ResidentGraph& f = bench::resident_graph(static_cast<std::uint64_t>(state.range(0)), build);
  cypher::exec::ExecutionContext context = bench::graph_context(f);
  context.backend = f.backend.get();
  context.statistics = &*f.statistics;
  using cypher::resident::ResidentFamily;
  using cypher::resident::set_resident_family_skipped_for_testing;
  std::optional<ResidentFamily> family;
  if (route == Route::NodePipeline) family = ResidentFamily::NodePipeline;
  if (route == Route::TypedRow) family = ResidentFamily::TypedRow;
  set_resident_family_skipped_for_testing(ResidentFamily::TypedRow, route == Route::NodePipeline);
  set_resident_family_skipped_for_testing(ResidentFamily::NodePipeline, route == Route::TypedRow);
  bench::run_resident_statement(state, context, text, route != Route::Host, family);
  set_resident_family_skipped_for_testing(ResidentFamily::TypedRow, false);
  set_resident_family_skipped_for_testing(ResidentFamily::NodePipeline, false);
}

void run(benchmark::State& state, const char* text, Route route) { run_on(state, text, route, build_people); }

#define QV_ROW_ROUTE(name, text, route)                                                 \
  void BM_##name##_##route(benchmark::State& state) { run(state, text, Route::route); } \
  BENCHMARK(BM_##name##_##route)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)
#define QV_ROW_BENCH(name, text)          \
  QV_ROW_ROUTE(name, text, Host);         \
  QV_ROW_ROUTE(name, text, Dispatched);   \
  QV_ROW_ROUTE(name, text, NodePipeline); \
  QV_ROW_ROUTE(name, text, TypedRow)

QV_ROW_BENCH(RowsOneInteger, "MATCH (p:Person) RETURN p.id");
QV_ROW_BENCH(RowsOneFloat, "MATCH (p:Person) RETURN p.score");
QV_ROW_BENCH(RowsOneBoolean, "MATCH (p:Person) RETURN p.flag");
QV_ROW_BENCH(RowsLimited, "MATCH (p:Person) RETURN p.id, p.score LIMIT 1000");
QV_ROW_BENCH(RowsTopInteger, "MATCH (p:Person) RETURN p.id AS i, p.score AS s ORDER BY i DESC LIMIT 10");
QV_ROW_BENCH(RowsPlusOne, "MATCH (p:Person) RETURN p.age + 1 AS a");
QV_ROW_BENCH(RowsMixedKinds, "MATCH (p:Person) RETURN p.id, p.score, p.flag");
QV_ROW_BENCH(RowsFiltered, "MATCH (p:Person) WHERE p.age > 90 RETURN p.score, p.flag");
QV_ROW_BENCH(RowsTopFloat, "MATCH (p:Person) RETURN p.score * 2 AS s ORDER BY s DESC LIMIT 10");
QV_ROW_BENCH(RowsTopString, "MATCH (p:Person) RETURN p.name AS n ORDER BY n LIMIT 10");
QV_ROW_BENCH(RowsTwoKeysPaged, "MATCH (p:Person) RETURN p.id AS i, p.age AS a ORDER BY a, i SKIP 100 LIMIT 50");
// Four computed columns of four kinds (integer, float, string, list), which
// only the typed-row family answers: 4 values a row.
QV_ROW_BENCH(RowsComputedKinds,
             "MATCH (p:Person) RETURN p.age + 1 AS a, p.score AS s, toString(p.flag) AS f, [p.id, p.age] AS l");

// Components of temporal properties, on the host and as typed rows.
#define QV_DATED_ROUTE(name, text, route)                                                                      \
  void BM_##name##_##route(benchmark::State& state) { run_on(state, text, Route::route, build_dated_people); } \
  BENCHMARK(BM_##name##_##route)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)
#define QV_DATED_BENCH(name, text)  \
  QV_DATED_ROUTE(name, text, Host); \
  QV_DATED_ROUTE(name, text, Dispatched)

QV_DATED_BENCH(DatesYear, "MATCH (p:Person) RETURN p.born.year AS y");
QV_DATED_BENCH(DatesThreeParts, "MATCH (p:Person) RETURN p.born.month, p.born.week, p.id");
QV_DATED_BENCH(ZonedHourAndZone, "MATCH (q:Person) RETURN q.seen.hour AS h, q.seen.timezone AS z");
QV_DATED_BENCH(DatesPlusMonth, "MATCH (p:Person) RETURN (p.born + duration('P1M')).day AS d");

}  // namespace

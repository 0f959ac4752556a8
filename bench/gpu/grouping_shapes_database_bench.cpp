// Groupings through the database at the peer benchmark's scale, on the CPU
// resident programs and on the device, over range(1) Person nodes (age
// 0..99, score 0..9,999, city one of 1,000 texts, name one of 100,000
// texts, weight a double 0.0..99.9, grade 0..4, tier one of 4 texts, home
// one of 1,000 texts, a new one every 100 rows of the first 100,000, between
// new names, so that their dictionary ids spread over more than 4,096).
// Shapes: a text key of many values, two keys of many combined values (an
// integer and a text, in both orders, with other aliases and aggregates),
// a float sum and average, variances by an integer and by a text key, and
// two and three keys of few combined values, and a text key of few values
// whose ids scatter (count and avg, top 20 by count, filtered, top 20 by
// count of a filtered start), and the top 20 by count of an integer key of
// many values; the peer comparison's text key of scattered values (count and
// avg, top 20 by count, filtered) beside an integer key of few values. The persons are created in statements of range(3) nodes:
// below the bound for laying a write on as a delta, most of them are read
// from delta-laid rows. `resident_share` is the fraction of runs some resident
// family answered; `segmented_share` the fraction whose aggregation a
// segmented program computed; `ordered_groups_share` the fraction the
// segmented family answered by ordering the grouping family's groups (the
// node pipeline's on the device).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "cypher/resident/segmented_compile.h"
#include "database_roads.h"
#include "embedded/database.h"

namespace qv::embedded {
namespace grouping_shapes_database_bench {

using bench::Cpu;
using bench::Metal;
using bench::Road;

constexpr const char* kShapes[] = {
    "USE s MATCH (p:Person) RETURN p.name AS name, count(*) AS c ORDER BY name",
    "USE s MATCH (x:Person) RETURN x.name AS k, max(x.score) AS m, avg(x.age) AS a ORDER BY k",
    "USE s MATCH (p:Person) RETURN p.age AS a, p.city AS c, count(*) AS n ORDER BY a, c",
    "USE s MATCH (n:Person) RETURN n.city AS town, n.age AS g, sum(n.score) AS t ORDER BY town, g",
    "USE s MATCH (p:Person) RETURN p.city AS c, p.score AS s, count(*) AS n ORDER BY c, s LIMIT 20",
    "USE s MATCH (p:Person) RETURN p.age AS a, sum(p.weight) AS w ORDER BY a",
    "USE s MATCH (q:Person) RETURN q.city AS c, avg(q.weight) AS w ORDER BY c",
    "USE s MATCH (p:Person) RETURN p.age AS a, stDev(p.score) AS d ORDER BY a",
    "USE s MATCH (p:Person) RETURN p.city AS c, variance(p.score) AS v ORDER BY c",
    "USE s MATCH (p:Person) RETURN p.age AS a, p.grade AS g, count(*) AS n, avg(p.score) AS s ORDER BY a, g",
    "USE s MATCH (m:Person) RETURN m.tier AS t, m.grade AS g, max(m.score) AS top ORDER BY t, g",
    "USE s MATCH (p:Person) RETURN p.grade AS g, p.tier AS t, p.age AS a, stDev(p.weight) AS d ORDER BY g, t, a",
    "USE s MATCH (p:Person) RETURN p.home AS h, count(*) AS n, avg(p.age) AS a ORDER BY h",
    "USE s MATCH (p:Person) RETURN p.home AS h, count(*) AS n ORDER BY n DESC, h LIMIT 20",
    "USE s MATCH (p:Person) WHERE p.age > 30 RETURN p.home AS where, count(*) AS c, max(p.score) AS m ORDER BY where",
    "USE s MATCH (p:Person) WHERE p.age < 50 RETURN p.home AS h, count(*) AS n ORDER BY n DESC, h LIMIT 20",
    "USE s MATCH (x:Person) RETURN x.score AS s, count(*) AS n ORDER BY n DESC, s LIMIT 20",
    "USE s MATCH (p:Person) RETURN p.city AS city, count(*) AS c, avg(p.age) AS a ORDER BY city",
    "USE s MATCH (p:Person) RETURN p.city AS city, count(*) AS c ORDER BY c DESC, city LIMIT 20",
    "USE s MATCH (p:Person) WHERE p.score >= 5000 RETURN p.city AS city, avg(p.score) AS s, count(*) AS c ORDER BY "
    "city",
    "USE s MATCH (p:Person) RETURN p.age AS a, count(*) AS c, avg(p.score) AS s ORDER BY a",
};

// Scattered values from the row number: the same store on both roads.
EmbeddedDatabase* database(benchmark::State& state, DeviceKind device, std::int64_t persons, std::int64_t batch,
                           std::int64_t names = 100'000) {
  std::vector<std::string> texts{"CREATE PROJECT s"};
  for (std::int64_t first = 0; first < persons; first += batch)
    texts.push_back("USE s UNWIND range(" + std::to_string(first) + ", " +
                    std::to_string(std::min<std::int64_t>(first + batch, persons) - 1) +
                    ") AS i CREATE (:Person {id: i, age: (i * 7919) % 100, score: (i * 104729) % 10000, city: 'city' "
                    "+ toString((i * 31337) % 1000), name: 'n' + toString((i * 7907) % " +
                    std::to_string(names) +
                    "), weight: toFloat((i "
                    "* 613) % 1000) / 10.0, grade: (i * 13) % 5, tier: 't' + toString((i * 7) % 4), home: 'h' + "
                    "toString((i / 100 * 7) % 1000)})");
  return bench::hold_database(state,
                              "grouping shapes " + std::to_string(static_cast<int>(device)) + " " +
                                  std::to_string(persons) + " " + std::to_string(batch) + " " + std::to_string(names),
                              device, texts);
}

std::uint64_t segmented_answers() {
  return cypher::resident::resident_route_counts_for_testing()[static_cast<std::size_t>(
      cypher::resident::ResidentFamily::SegmentedAggregation)];
}

// Runs a shape, counting the shares of runs a segmented program and the
// ordered groups answered.
void run_shape(benchmark::State& state, EmbeddedDatabase& db, Road road, std::size_t shape) {
  const std::uint64_t before = segmented_answers(),
                      ordered_before = cypher::resident::ordered_group_answers_for_testing();
  bench::run_on_any_family(state, db, road, kShapes[shape], "resident_share");
  const auto runs = static_cast<double>(state.iterations());
  const std::uint64_t ordered = cypher::resident::ordered_group_answers_for_testing() - ordered_before;
  const std::uint64_t segmented = segmented_answers() - before;
  state.counters["segmented_share"] =
      runs > 0 ? static_cast<double>(segmented - std::min(ordered, segmented)) / runs : 0.0;
  state.counters["ordered_groups_share"] = runs > 0 ? static_cast<double>(ordered) / runs : 0.0;
}

// range(0): shape, range(1): persons, range(2): road, range(3): nodes a
// statement creates.
void BM_GroupingShapesThroughDatabase(benchmark::State& state) {
  const auto shape = static_cast<std::size_t>(state.range(0));
  const std::int64_t persons = state.range(1);
  const auto road = static_cast<Road>(state.range(2));
  EmbeddedDatabase* db = database(state, road == Metal ? DeviceKind::Metal : DeviceKind::Cpu, persons, state.range(3));
  if (db) run_shape(state, *db, road, shape);
}
void each_run(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "persons", "road", "batch"});
  for (const std::int64_t batch : {50'000, 10'000})
    for (const int road : {Cpu, Metal})
      for (std::int64_t shape = 0; shape < static_cast<std::int64_t>(std::size(kShapes)); ++shape)
        b->Args({shape, 1'000'000, road, batch});
}
BENCHMARK(BM_GroupingShapesThroughDatabase)->Apply(each_run)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same persons with a name of their own each, as the peer comparison
// loads them: the dictionary then holds more texts than there are rows.
// range(0): shape, range(1): persons, range(2): road.
void BM_GroupingShapesUniqueNamesThroughDatabase(benchmark::State& state) {
  const auto shape = static_cast<std::size_t>(state.range(0));
  const std::int64_t persons = state.range(1);
  const auto road = static_cast<Road>(state.range(2));
  EmbeddedDatabase* db = database(state, road == Metal ? DeviceKind::Metal : DeviceKind::Cpu, persons, 50'000, persons);
  if (db) run_shape(state, *db, road, shape);
}
void text_key_runs(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "persons", "road"});
  for (const int road : {Cpu, Metal})
    for (const std::int64_t shape : {13, 17, 18, 19, 20}) b->Args({shape, 1'000'000, road});
}
BENCHMARK(BM_GroupingShapesUniqueNamesThroughDatabase)
    ->Apply(text_key_runs)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace grouping_shapes_database_bench
}  // namespace qv::embedded

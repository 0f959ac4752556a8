// Whole-label reads through the database at the peer benchmark's scale: a
// statement's wall time from query to rows on the CPU resident programs and
// on the device, over range(1) Person nodes (id, age 0..99, score 0..9,999,
// city one of 1,000 texts) and half as many Post nodes (id, score). Shapes:
// top-k by two keys (three spellings over Person, one over Post), grouping
// by a text and by an integer key with count and average, a count of
// distinct texts by an integer key, a sum by an integer key, and two filter
// counts. `resident_share` is the fraction of runs some resident family
// answered, so a silent fallback to the host never passes for a resident
// figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "database_roads.h"
#include "embedded/database.h"

namespace qv::embedded {
namespace whole_label_database_bench {

using bench::Cpu;
using bench::Metal;
using bench::Road;

constexpr const char* kShapes[] = {
    "USE s MATCH (p:Person) RETURN p.id AS id, p.score AS s ORDER BY s DESC, id LIMIT 10",
    "USE s MATCH (p:Person) WITH p.age AS a, p.id AS i RETURN i, a ORDER BY a, i DESC LIMIT 10",
    "USE s MATCH (x:Person) RETURN x.score AS k, x.age AS g ORDER BY g DESC, k LIMIT 25",
    "USE s MATCH (q:Post) RETURN q.id AS id, q.score AS s ORDER BY s, id LIMIT 10",
    "USE s MATCH (p:Person) RETURN p.city AS city, count(*) AS c, avg(p.age) AS a ORDER BY city",
    "USE s MATCH (p:Person) RETURN p.age AS age, count(*) AS c, avg(p.score) AS s ORDER BY age",
    "USE s MATCH (p:Person) RETURN p.age AS a, count(DISTINCT p.city) AS d ORDER BY a",
    "USE s MATCH (n:Person) RETURN n.age AS k, sum(n.score) AS t ORDER BY k DESC",
    "USE s MATCH (p:Person) WHERE p.age = 42 AND p.score > 5000 RETURN count(*) AS c",
    "USE s MATCH (n:Person) WHERE n.score < 100 RETURN count(*) AS n",
};

// Scattered values from the row number: the same store on both roads.
EmbeddedDatabase* database(benchmark::State& state, DeviceKind device, std::int64_t persons) {
  std::vector<std::string> texts{"CREATE PROJECT s"};
  const auto batches = [&](std::int64_t count, const std::string& create) {
    for (std::int64_t first = 0; first < count; first += 50'000)
      texts.push_back("USE s UNWIND range(" + std::to_string(first) + ", " +
                      std::to_string(std::min<std::int64_t>(first + 50'000, count) - 1) + ") AS i CREATE " + create);
  };
  batches(persons,
          "(:Person {id: i, age: (i * 7919) % 100, score: (i * 104729) % 10000, city: 'city' + toString((i * 31337) % "
          "1000)})");
  batches(persons / 2, "(:Post {id: i, score: (i * 15485863) % 10000})");
  return bench::hold_database(
      state, "whole label " + std::to_string(static_cast<int>(device)) + " " + std::to_string(persons), device, texts);
}

// range(0): shape, range(1): persons, range(2): road.
void BM_WholeLabelThroughDatabase(benchmark::State& state) {
  const auto shape = static_cast<std::size_t>(state.range(0));
  const std::int64_t persons = state.range(1);
  const auto road = static_cast<Road>(state.range(2));
  EmbeddedDatabase* db = database(state, road == Metal ? DeviceKind::Metal : DeviceKind::Cpu, persons);
  if (!db) return;
  bench::run_on_any_family(state, *db, road, kShapes[shape], "resident_share");
}
void each_run(benchmark::internal::Benchmark* b) { bench::each_road_and_shape(b, std::size(kShapes), {1'000'000}); }
BENCHMARK(BM_WholeLabelThroughDatabase)->Apply(each_run)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace whole_label_database_bench
}  // namespace qv::embedded

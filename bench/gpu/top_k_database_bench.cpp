// ORDER BY ... LIMIT k through the database at the peer benchmark's scale:
// a statement's wall time from query to rows on the CPU resident programs
// and on the device, over range(1) Person nodes (id, age 0..99, score
// 0..9,999, a float weight, city one of 1,000 texts). Shapes cross the key
// kind (integer, float, text, two keys), the page (10, 100, 1,000 rows, one
// past a skip) and a WHERE of one or two comparisons before the order. `resident_share` is the fraction of runs some
// resident family answered, so a silent fallback to the host never passes
// for a resident figure.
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
namespace top_k_database_bench {

using bench::Cpu;
using bench::Metal;
using bench::Road;

constexpr const char* kShapes[] = {
    "USE s MATCH (p:Person) RETURN p.id AS id, p.score AS s ORDER BY s LIMIT 10",
    "USE s MATCH (p:Person) RETURN p.id AS id, p.score AS s ORDER BY s DESC LIMIT 100",
    "USE s MATCH (p:Person) RETURN p.id AS id, p.score AS s ORDER BY s LIMIT 1000",
    "USE s MATCH (p:Person) RETURN p.id AS id, p.w AS w ORDER BY w DESC LIMIT 10",
    "USE s MATCH (p:Person) RETURN p.id AS id, p.city AS c ORDER BY c LIMIT 10",
    "USE s MATCH (p:Person) RETURN p.id AS id, p.score AS s ORDER BY s DESC, id LIMIT 10",
    "USE s MATCH (p:Person) RETURN p.age AS a, p.score AS s ORDER BY a, s DESC LIMIT 100",
    "USE s MATCH (p:Person) WHERE p.age < 50 RETURN p.id AS id, p.score AS s ORDER BY s DESC LIMIT 10",
    "USE s MATCH (p:Person) WHERE p.age < 50 RETURN p.id AS id, p.w AS w ORDER BY w, id LIMIT 1000",
    "USE s MATCH (p:Person) WHERE p.age < 50 RETURN p.id AS id, p.w AS w ORDER BY w DESC LIMIT 100",
    "USE s MATCH (p:Person) WHERE p.age >= 20 AND p.score < 5000 RETURN p.id AS id, p.city AS c ORDER BY c LIMIT 10",
    "USE s MATCH (p:Person) WHERE p.score > 100 RETURN p.age AS a, p.score AS s ORDER BY a, s DESC SKIP 50 LIMIT 100",
    "USE s MATCH (p:Person) WHERE p.age = 7 AND p.score <> 3 RETURN p.id AS id, p.score AS s ORDER BY s LIMIT 10",
};

// Scattered values from the row number: the same store on both roads.
EmbeddedDatabase* database(benchmark::State& state, DeviceKind device, std::int64_t persons) {
  std::vector<std::string> texts{"CREATE PROJECT s"};
  for (std::int64_t first = 0; first < persons; first += 50'000)
    texts.push_back("USE s UNWIND range(" + std::to_string(first) + ", " +
                    std::to_string(std::min<std::int64_t>(first + 50'000, persons) - 1) +
                    ") AS i CREATE (:Person {id: i, age: (i * 7919) % 100, score: (i * 104729) % 10000, w: "
                    "toFloat((i * 15485863) % 1000003) / 7.0, city: 'city' + toString((i * 31337) % 1000)})");
  return bench::hold_database(
      state, "top k " + std::to_string(static_cast<int>(device)) + " " + std::to_string(persons), device, texts);
}

// range(0): shape, range(1): persons, range(2): road.
void BM_TopKThroughDatabase(benchmark::State& state) {
  const auto shape = static_cast<std::size_t>(state.range(0));
  const std::int64_t persons = state.range(1);
  const auto road = static_cast<Road>(state.range(2));
  EmbeddedDatabase* db = database(state, road == Metal ? DeviceKind::Metal : DeviceKind::Cpu, persons);
  if (!db) return;
  bench::run_on_any_family(state, *db, road, kShapes[shape], "resident_share");
}
void each_run(benchmark::internal::Benchmark* b) { bench::each_road_and_shape(b, std::size(kShapes), {1'000'000}); }
BENCHMARK(BM_TopKThroughDatabase)->Apply(each_run)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace top_k_database_bench
}  // namespace qv::embedded

// Reads that start from an index seek beside reads that scan, through the
// database on each road (the host interpreter, the CPU resident programs,
// the device), over 1M Person nodes (id, age 0..99, city 0..999, a unique
// text name, team one of 100 texts; indexes on id, name and team) and one
// KNOWS a person to a scattered other. Seeks: one integer key (one row),
// the same with a hop, one unique text key, a text key of 10,000 rows, and
// that key counted; scans: two unindexed equalities (about ten rows), one
// (10,000 rows, the twin of the wide text seek), a text prefix over every
// row (fewer rows than the dictionary's texts, 11,111 kept), and a text
// order test over the 10,000 rows of one equality. `share` is the fraction of
// runs a resident family answered, so a silent fallback to the host never
// passes for a resident figure. Writes over seeks follow.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "database_roads.h"
#include "embedded/database.h"

namespace qv::embedded {
namespace seek_reads_database_bench {

using bench::Host;
using bench::Metal;
using bench::Road;

constexpr const char* kShapes[] = {
    "USE s MATCH (p:Person {id: 123457}) RETURN p.age",
    "USE s MATCH (p:Person {id: 123457})-[:KNOWS]->(f) RETURN f.id",
    "USE s MATCH (p:Person) WHERE p.name = 'p654321' RETURN p.id, p.city",
    "USE s MATCH (p:Person {team: 'team7'}) RETURN p.id",
    "USE s MATCH (p:Person {team: 'team7'}) RETURN count(*) AS n",
    "USE s MATCH (p:Person) WHERE p.age = 42 AND p.city = 7 RETURN p.id",
    "USE s MATCH (p:Person) WHERE p.age = 42 RETURN p.id",
    "USE s MATCH (p:Person) WHERE p.name STARTS WITH 'p12' RETURN p.id",
    "USE s MATCH (p:Person) WHERE p.age = 42 AND p.name > 'p5' RETURN p.id",
};

constexpr std::int64_t kPersons = 1'000'000;

EmbeddedDatabase* database(benchmark::State& state, DeviceKind device) {
  constexpr std::int64_t kBatch = 50'000;
  const std::string p = std::to_string(kPersons);
  std::vector<std::string> texts{"CREATE PROJECT s"};
  auto batches = [&](const std::string& body) {
    for (std::int64_t first = 0; first < kPersons; first += kBatch)
      texts.push_back("USE s UNWIND range(" + std::to_string(first) + ", " +
                      std::to_string(std::min(first + kBatch, kPersons) - 1) + ") AS i " + body);
  };
  batches(
      "CREATE (:Person {id: i, age: (i * 7919) % 100, city: (i * 31337) % 1000, name: 'p' + toString(i), team: "
      "'team' + toString((i * 104729) % 100)})");
  texts.push_back("USE s CREATE INDEX person_id FOR (p:Person) ON (p.id)");
  texts.push_back("USE s CREATE INDEX person_name FOR (p:Person) ON (p.name)");
  texts.push_back("USE s CREATE INDEX person_team FOR (p:Person) ON (p.team)");
  batches("MATCH (a:Person {id: i}), (b:Person {id: (i + 1 + (i * 2654435761) % " + std::to_string(kPersons - 1) +
          ") % " + p + "}) CREATE (a)-[:KNOWS]->(b)");
  return bench::hold_database(state, "seeks " + std::to_string(static_cast<int>(device)), device, texts);
}

// range(0): shape, range(1): road (the host reads the CPU road's database
// with the resident route declined).
void BM_SeekReads(benchmark::State& state) {
  const auto road = static_cast<Road>(state.range(1));
  EmbeddedDatabase* db = database(state, road == Metal ? DeviceKind::Metal : DeviceKind::Cpu);
  if (!db) return;
  bench::run_on_any_family(state, *db, road, kShapes[static_cast<std::size_t>(state.range(0))], "share");
}
void each_run(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "road"});
  for (const int road : {Host, bench::Cpu, Metal})
    for (std::int64_t shape = 0; shape < static_cast<std::int64_t>(std::size(kShapes)); ++shape) b->Args({shape, road});
}
BENCHMARK(BM_SeekReads)->Apply(each_run)->UseRealTime()->Unit(benchmark::kMillisecond);

// Writes over a seek, each run writing what the last wrote: one integer key
// (one row), the same key with a further start test, and a text key.
constexpr const char* kWrites[] = {
    "USE s MATCH (p:Person {id: 123457}) SET p.age = 42",
    "USE s MATCH (p:Person) WHERE p.id = 654321 AND p.age >= 0 SET p.city = 7",
    "USE s MATCH (p:Person {name: 'p765432'}) SET p.age = 41",
};

// range(0): shape, range(1): road, over the reads' database.
void BM_SeekWrites(benchmark::State& state) {
  const auto road = static_cast<Road>(state.range(1));
  EmbeddedDatabase* db = database(state, road == Metal ? DeviceKind::Metal : DeviceKind::Cpu);
  if (!db) return;
  bench::run_on_any_family(state, *db, road, kWrites[static_cast<std::size_t>(state.range(0))], "share");
}
void each_write(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "road"});
  for (const int road : {bench::Cpu, Metal})
    for (std::int64_t shape = 0; shape < static_cast<std::int64_t>(std::size(kWrites)); ++shape) b->Args({shape, road});
}
BENCHMARK(BM_SeekWrites)->Apply(each_write)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace seek_reads_database_bench
}  // namespace qv::embedded

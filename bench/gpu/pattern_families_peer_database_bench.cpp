// The pattern families through the database on the peer benchmark's social
// graph (bench/peers/kuzu_vs_quorvanta/scale.py): range(1) Person nodes (id,
// age 0..99, score 0..9,999), half as many Post nodes, eight KNOWS a person
// to scattered persons and two LIKES a person to scattered posts, 10M
// relationships at 1M persons. A statement's wall time from query to rows on
// the CPU resident programs, the host's interpreter and the device; each
// device's database is loaded once a process. Shapes: an OPTIONAL MATCH of
// one hop and of two, a pattern count and a pattern comprehension, paths of
// one or two and of one to three hops from a set of starts (one person in
// 1,000, labelled Start), OPTIONAL MATCHes over a type set, and pattern
// predicates over every person (one type or a type set, negated, two
// leaves). `share` is the fraction of runs the shape's family answered, so a
// silent fallback to the host never passes for a resident figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "cypher/resident/variable_path_plan.h"
#include "database_roads.h"
#include "embedded/database.h"

namespace qv::embedded {
namespace pattern_families_peer_database_bench {

using bench::Cpu;
using bench::Host;
using bench::Metal;
using bench::Road;
using Family = cypher::resident::ResidentFamily;

// The family that answers the shape; none for a count of paths, which
// the variable-path family answers on the CPU road: any resident family's
// answer counts.
struct Shape {
  const char* text;
  std::optional<Family> family;
};

constexpr Shape kShapes[] = {
    {"USE s MATCH (a:Person) OPTIONAL MATCH (a)-[:LIKES]->(q:Post) WHERE q.score < 100 RETURN a.id AS a, q.id AS q",
     Family::NullableRelation},
    {"USE s MATCH (a:Start) OPTIONAL MATCH (a)-[:KNOWS]->(b:Person) WHERE b.age < 10 RETURN a.id AS a, b.id AS b",
     Family::NullableRelation},
    {"USE s MATCH (a:Start) OPTIONAL MATCH (a)-[:KNOWS]->(b)-[:LIKES]->(q) RETURN a.id AS a, q.id AS q",
     Family::NullableRelation},
    {"USE s MATCH (a:Person) RETURN a.id AS a, size([(a)-[:KNOWS]->() | 1]) AS n", Family::PatternCount},
    {"USE s MATCH (a:Start) RETURN [p = (a)-[:KNOWS]->() | p] AS paths", Family::PatternComprehension},
    {"USE s MATCH (a:Person) WHERE (a)-[:LIKES]->() RETURN a.id AS a", Family::PatternPredicate},
    {"USE s MATCH (a:Person) WHERE NOT (a)<-[:KNOWS]-() RETURN a.id AS a", Family::PatternPredicate},
    {"USE s MATCH (a:Start)-[:KNOWS*1..2]->(b) RETURN count(*) AS n", std::nullopt},
    {"USE s MATCH (a:Start)-[:KNOWS*1..3]->(b) RETURN count(*) AS n", std::nullopt},
    {"USE s MATCH (a:Start)-[*1..3]-(b) RETURN count(*) AS n", std::nullopt},
    {"USE s MATCH (a:Start)-[:KNOWS*1..2]->(b) RETURN a.id AS a, b.id AS b", Family::VariablePath},
    {"USE s MATCH (a:Start)-[:KNOWS*1..3]->(b) RETURN a.id AS a, b.id AS b", Family::VariablePath},
    {"USE s MATCH (a:Start)-[*1..3]-(b) RETURN a.id AS a, b.id AS b", Family::VariablePath},
    {"USE s MATCH (a:Start) OPTIONAL MATCH (a)-[:KNOWS|LIKES]->(b) RETURN a.id AS a, b.id AS b",
     Family::NullableRelation},
    {"USE s MATCH (a:Start) OPTIONAL MATCH (a)-[:KNOWS|LIKES]->(b)-[:LIKES]->(q) RETURN a.id AS a, q.id AS q",
     Family::NullableRelation},
    {"USE s MATCH (a:Person) WHERE (a)-[:KNOWS|LIKES]->() RETURN a.id AS a", Family::PatternPredicate},
    {"USE s MATCH (a:Person) WHERE NOT (a)<-[:KNOWS]-() AND (a)-[:LIKES]->() RETURN a.id AS a",
     Family::PatternPredicate},
    {"USE s MATCH (x:Person) WHERE NOT (x)-[:KNOWS|LIKES]-() RETURN x.id AS x", Family::PatternPredicate},
    // Chains of three hops, whose admission bounds the walk from the starts.
    {"USE s MATCH (a:Start)-[:KNOWS]->(b)-[:KNOWS]->(c)-[:KNOWS]->(d) RETURN d.id AS d", Family::NodePipeline},
    {"USE s MATCH (x:Start)<-[:KNOWS]-(y)-[:KNOWS]->(z)-[:LIKES]->(q) RETURN x.id AS x, q.id AS q",
     Family::NodePipeline},
};

// The same scattered graph on both roads, from the row numbers.
EmbeddedDatabase* database(benchmark::State& state, DeviceKind device, std::int64_t persons) {
  constexpr std::int64_t kBatch = 50'000;
  const std::int64_t posts = std::max<std::int64_t>(persons / 2, 1);
  const std::string p = std::to_string(persons), q = std::to_string(posts);
  std::vector<std::string> texts{"CREATE PROJECT s"};
  auto batches = [&](std::int64_t rows, const std::string& body) {
    for (std::int64_t first = 0; first < rows; first += kBatch)
      texts.push_back("USE s UNWIND range(" + std::to_string(first) + ", " +
                      std::to_string(std::min(first + kBatch, rows) - 1) + ") AS i " + body);
  };
  batches(persons,
          "CREATE (:Person {id: i, age: (i * 7919) % 100, score: (i * 104729) % 10000, city: 'city' + "
          "toString((i * 31337) % 1000)})");
  batches(posts, "CREATE (:Post {id: i, score: (i * 15485863) % 10000})");
  texts.push_back("USE s CREATE INDEX person_id FOR (p:Person) ON (p.id)");
  texts.push_back("USE s CREATE INDEX post_id FOR (q:Post) ON (q.id)");
  batches(8 * persons,
          "MATCH (a:Person {id: i / 8}), (b:Person {id: (i * 2654435761) % " + p + "}) CREATE (a)-[:KNOWS]->(b)");
  batches(2 * persons, "MATCH (a:Person {id: i / 2}), (b:Post {id: (i * 40503) % " + q + "}) CREATE (a)-[:LIKES]->(b)");
  // One person in 1,000: the set of starts.
  texts.push_back("USE s MATCH (a:Person) WHERE a.id % 1000 = 0 SET a:Start");
  return bench::hold_database(state, "peer patterns " + std::to_string(static_cast<int>(device)) + " " + p, device,
                              texts);
}

// range(0): shape, range(1): persons, range(2): road.
void BM_PatternFamiliesPeerGraph(benchmark::State& state) {
  const Shape& shape = kShapes[static_cast<std::size_t>(state.range(0))];
  const auto road = static_cast<Road>(state.range(2));
  EmbeddedDatabase* db = database(state, road == Metal ? DeviceKind::Metal : DeviceKind::Cpu, state.range(1));
  if (!db) return;
  if (shape.family) bench::run_on_road(state, *db, road, shape.text, *shape.family, "share");
  else bench::run_on_any_family(state, *db, road, shape.text, "share");
}
// The CPU road, then the host's interpreter over the same database (share
// 0: the resident route declined), then the device.
void each_run(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "persons", "road"});
  for (const std::int64_t n : {100'000, 1'000'000})
    for (const int road : {Cpu, Host, Metal})
      for (std::int64_t shape = 0; shape < static_cast<std::int64_t>(std::size(kShapes)); ++shape)
        b->Args({shape, n, road});
}
BENCHMARK(BM_PatternFamiliesPeerGraph)->Apply(each_run)->UseRealTime()->Unit(benchmark::kMillisecond);

// Counts of paths from the starts, each the variable-path family's on both
// resident roads: counted inside the program (range(3) 1) or, as before,
// every path published and the plan counting them (0); and the host's walk
// over the CPU road's database (road 0, share 0), the figure to beat.
constexpr const char* kCounts[] = {
    "USE s MATCH (a:Start)-[:KNOWS*1..2]->(b) RETURN count(*) AS n",
    "USE s MATCH (a:Start)-[:KNOWS*1..3]->(b) RETURN count(*) AS n",
    "USE s MATCH (x:Start)-[:KNOWS*1..2]->(y) RETURN count(y) AS c",
    "USE s MATCH p = (a:Start)-[:KNOWS*1..3]->(b) RETURN count(p) AS n",
    "USE s MATCH (a:Start)-[:KNOWS*1..2]->(b:Start) RETURN count(*) AS n",
    "USE s MATCH (a:Start)-[:KNOWS*0..2]->(b) RETURN count(*) AS n",
    "USE s MATCH (a:Start)-[:LIKES*0..1]-(b) RETURN count(*) AS n",
    "USE s MATCH (a:Start) OPTIONAL MATCH (a)-[:LIKES*1..2]->(b) RETURN count(*) AS n",
    "USE s MATCH (a:Start)-[:KNOWS*2..3]->(b) RETURN count(*) AS n",
    "USE s MATCH (a:Start)-[:KNOWS|LIKES*1..3]->(b) RETURN count(*) AS n",
    "USE s MATCH (a:Start)-[:KNOWS*1..3]->(b:Start) RETURN count(*) AS n",
    "USE s MATCH (x:Start)-[:KNOWS|LIKES*1..3]-(y) RETURN count(*) AS c",
    "USE s MATCH (x:Start)-[:KNOWS|LIKES*1..3]->(y) RETURN count(*) AS c",
};

// range(0): shape, range(1): persons, range(2): road, range(3): counted.
void BM_PathCountsPeerGraph(benchmark::State& state) {
  const char* text = kCounts[static_cast<std::size_t>(state.range(0))];
  const auto road = static_cast<Road>(state.range(2));
  EmbeddedDatabase* db = database(state, road == Metal ? DeviceKind::Metal : DeviceKind::Cpu, state.range(1));
  if (!db) return;
  cypher::resident::testing::publish_variable_path_counts(state.range(3) == 0);
  bench::run_on_road(state, *db, road, text, Family::VariablePath, "share");
  cypher::resident::testing::publish_variable_path_counts(false);
}
void each_count(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "persons", "road", "counted"});
  for (const std::int64_t n : {100'000, 1'000'000})
    for (const int road : {Cpu, Host, Metal})
      for (std::int64_t shape = 0; shape < static_cast<std::int64_t>(std::size(kCounts)); ++shape)
        for (const int counted : {0, 1})
          if (road != Host || counted == 0) b->Args({shape, n, road, counted});
}
BENCHMARK(BM_PathCountsPeerGraph)->Apply(each_count)->UseRealTime()->Unit(benchmark::kMillisecond);

// Two counts taking turns, an iteration one of each: walks of other types
// whose frontiers are mid-sized, so each may want the relationship pass the
// generation keeps for the other.
constexpr const char* kTurns[][2] = {
    {"USE s MATCH (a:Start)-[:KNOWS*1..3]->(b) RETURN count(*) AS n",
     "USE s MATCH (a:Start)-[:KNOWS|LIKES*1..3]->(b) RETURN count(*) AS n"},
    {"USE s MATCH (a:Start)-[:KNOWS*2..3]->(b) RETURN count(*) AS n",
     "USE s MATCH (x:Start)-[:KNOWS|LIKES*1..3]->(y:Start) RETURN count(*) AS c"},
};

// range(0): pair, range(1): persons, range(2): road.
void BM_PathCountsTakingTurns(benchmark::State& state) {
  const auto& turn = kTurns[static_cast<std::size_t>(state.range(0))];
  const auto road = static_cast<Road>(state.range(2));
  EmbeddedDatabase* db = database(state, road == Metal ? DeviceKind::Metal : DeviceKind::Cpu, state.range(1));
  if (!db) return;
  std::uint64_t runs = 0, answered = 0;
  const auto answers = [] {
    return cypher::resident::resident_route_counts_for_testing()[static_cast<std::size_t>(Family::VariablePath)];
  };
  for (auto _ : state) {
    for (const char* text : turn) {
      query::Query q;
      q.cypher = text;
      const std::uint64_t before = answers();
      auto r = db->query(std::move(q));
      if (!r) {
        state.SkipWithError(r.error().display().c_str());
        return;
      }
      benchmark::DoNotOptimize(r);
      answered += answers() - before;
      ++runs;
    }
  }
  state.counters["share"] = runs ? static_cast<double>(answered) / static_cast<double>(runs) : 0.0;
}
void each_turn(benchmark::internal::Benchmark* b) {
  bench::each_road_and_shape(b, std::size(kTurns), {100'000, 1'000'000});
}
BENCHMARK(BM_PathCountsTakingTurns)->Apply(each_turn)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace pattern_families_peer_database_bench
}  // namespace qv::embedded

// Aggregations after one and two hops through the database on the peer
// script's graph (bench/peers/kuzu_vs_quorvanta/route.py, `--classes hop`):
// range(1) Person nodes (id, age 0..99, city 0..999, team one of 100 texts)
// and four KNOWS a person to scattered other persons, 4M relationships at
// 1M persons. A statement's wall time from query to rows on the CPU resident
// programs and on the device; each road's database is loaded once a
// process. Shapes: an integer key with a count, with an average of the end;
// a text key with a count and an average; a text key's top ten by count; an
// integer key's top ten by a sum of the end; two hops by an integer key, and
// by a text key with an average, ordered; an integer key with counts of
// the end's values and of the relationship. `BM_OneHopPeerGraph`: plain
// one-hop reads on the same graph, a selective start of 1, 10, 1,000 and
// 100,000 rows returning the end's id; the 1,000 start rows returning a text
// of the end beside the start's id; the same start with a filtered end.
// `BM_OneHopWeightedPeerGraph`: the same graph with an integer weight, a
// float and a text on each relationship, one-hop reads returning the
// relationship's properties beside the end's id from 100,000 and 1,000 start
// rows, and the end's id alone for comparison; the same starts filtered by
// the relationship's integer, float and text; on the host too (the
// resident route declined over the CPU road's database).
// `BM_ThreeHopPeerGraph`: three hops from 100 start rows through unlabelled
// nodes returning the last end's id, from 1,000 through labelled ones
// counted, and from 10,000 returning the start's and the last end's ids.
// `share` is the fraction of runs a resident family answered, so a silent
// fallback to the host never passes for a resident figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "database_roads.h"
#include "embedded/database.h"

namespace qv::embedded {
namespace hop_aggregates_peer_database_bench {

using bench::Metal;
using bench::Road;

constexpr const char* kShapes[] = {
    "USE h MATCH (p:Person)-[:KNOWS]->(f:Person) RETURN p.city AS city, count(*) AS c",
    "USE h MATCH (p:Person)-[:KNOWS]->(f:Person) RETURN p.city, avg(f.age)",
    "USE h MATCH (a:Person)-[:KNOWS]->(b:Person) RETURN a.team AS t, count(*) AS n, avg(b.age) AS m",
    "USE h MATCH (p:Person)-[:KNOWS]->(f:Person) RETURN p.team AS t, count(*) AS c ORDER BY c DESC, t LIMIT 10",
    "USE h MATCH (p:Person)-[:KNOWS]->(f:Person) RETURN p.city AS k, sum(f.age) AS s ORDER BY s DESC, k LIMIT 10",
    "USE h MATCH (p:Person)-[:KNOWS]->(:Person)-[:KNOWS]->(f:Person) RETURN p.city AS city, count(*) AS c",
    "USE h MATCH (p:Person)-[:KNOWS]->(:Person)-[:KNOWS]->(f:Person) RETURN p.team AS t, avg(f.age) AS a "
    "ORDER BY t LIMIT 10",
    "USE h MATCH (p:Person)-[k:KNOWS]->(f:Person) RETURN p.city AS city, count(f.age) AS a, count(k) AS c",
};

constexpr const char* kOneHopShapes[] = {
    "USE h MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id < 1 RETURN b.id",
    "USE h MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id < 10 RETURN b.id",
    "USE h MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id < 1000 RETURN b.id",
    "USE h MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id < 100000 RETURN b.id",
    "USE h MATCH (p:Person)-[:KNOWS]->(q:Person) WHERE p.id < 1000 RETURN p.id AS s, q.team AS t",
    "USE h MATCH (a:Person)-[:KNOWS]->(b:Person) WHERE a.id < 1000 AND b.age < 30 RETURN b.id",
};

constexpr const char* kWeightedOneHopShapes[] = {
    "USE h MATCH (a:Person)-[k:KNOWS]->(b:Person) WHERE a.id < 100000 RETURN b.id, k.w",
    "USE h MATCH (a:Person)-[k:KNOWS]->(b:Person) WHERE a.id < 100000 RETURN b.id, k.f",
    "USE h MATCH (p:Person)-[r:KNOWS]->(q:Person) WHERE p.id < 1000 RETURN p.id AS s, r.w AS w, r.f AS f",
    "USE h MATCH (a:Person)-[k:KNOWS]->(b:Person) WHERE a.id < 100000 RETURN b.id",
    "USE h MATCH (a:Person)-[k:KNOWS]->(b:Person) WHERE a.id < 100000 RETURN b.id, k.s",
    // Filters over the relationship's properties: an integer, a float and
    // a text, each with a different share of the rows kept.
    "USE h MATCH (a:Person)-[k:KNOWS]->(b:Person) WHERE a.id < 100000 AND k.w < 100 RETURN b.id",
    "USE h MATCH (a:Person)-[k:KNOWS]->(b:Person) WHERE a.id < 100000 AND k.f >= 6.0 RETURN b.id, k.w",
    "USE h MATCH (p:Person)-[r:KNOWS]->(q:Person) WHERE p.id < 1000 AND r.s STARTS WITH 'w1' RETURN p.id AS s, q.id AS "
    "e",
};

constexpr const char* kThreeHopShapes[] = {
    "USE h MATCH (a:Person)-[:KNOWS]->(b)-[:KNOWS]->(c)-[:KNOWS]->(d) WHERE a.id < 100 RETURN d.id",
    "USE h MATCH (a:Person)-[:KNOWS]->(b:Person)-[:KNOWS]->(c:Person)-[:KNOWS]->(d:Person) WHERE a.id < 1000 "
    "RETURN count(*) AS n",
    "USE h MATCH (x:Person)-[:KNOWS]->(y)-[:KNOWS]->(z)-[:KNOWS]->(w) WHERE x.id < 10000 RETURN x.id AS s, w.id AS e",
};

// The same scattered graph on both roads, from the row numbers: no
// self-loops (a target is never its source); `weighted`, each relationship
// with an integer `w`, a float `f` and a text `s`.
EmbeddedDatabase* database(benchmark::State& state, DeviceKind device, std::int64_t persons, bool weighted = false) {
  constexpr std::int64_t kBatch = 50'000;
  const std::string p = std::to_string(persons), rest = std::to_string(std::max<std::int64_t>(persons - 1, 1));
  std::vector<std::string> texts{"CREATE PROJECT h"};
  auto batches = [&](std::int64_t rows, const std::string& body) {
    for (std::int64_t first = 0; first < rows; first += kBatch)
      texts.push_back("USE h UNWIND range(" + std::to_string(first) + ", " +
                      std::to_string(std::min(first + kBatch, rows) - 1) + ") AS i " + body);
  };
  batches(persons,
          "CREATE (:Person {id: i, age: (i * 7919) % 100, city: (i * 31337) % 1000, team: 'team' + "
          "toString((i * 104729) % 100)})");
  texts.push_back("USE h CREATE INDEX person_id FOR (p:Person) ON (p.id)");
  batches(4 * persons,
          "MATCH (a:Person {id: i / 4}), (b:Person {id: (i / 4 + 1 + (i * 2654435761) % " + rest + ") % " + p +
              "}) CREATE (a)-[:KNOWS" +
              (weighted ? " {w: (i * 40503) % 1000, f: toFloat(i % 97) / 8.0, s: 'w' + toString(i % 100)}" : "") +
              "]->(b)");
  return bench::hold_database(
      state,
      std::string(weighted ? "weighted " : "") + "peer hops " + std::to_string(static_cast<int>(device)) + " " + p,
      device, texts);
}

// A statement on the road range(2) asks, over range(1) persons.
void run(benchmark::State& state, const char* text) {
  const auto road = static_cast<Road>(state.range(2));
  EmbeddedDatabase* db = database(state, road == Metal ? DeviceKind::Metal : DeviceKind::Cpu, state.range(1));
  if (!db) return;
  bench::run_on_any_family(state, *db, road, text, "share");
}

// range(0): shape, range(1): persons, range(2): road.
void BM_HopAggregatesPeerGraph(benchmark::State& state) {
  run(state, kShapes[static_cast<std::size_t>(state.range(0))]);
}
void each_run(benchmark::internal::Benchmark* b) {
  bench::each_road_and_shape(b, std::size(kShapes), {100'000, 1'000'000});
}
BENCHMARK(BM_HopAggregatesPeerGraph)->Apply(each_run)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_OneHopPeerGraph(benchmark::State& state) {
  run(state, kOneHopShapes[static_cast<std::size_t>(state.range(0))]);
}
void each_one_hop_run(benchmark::internal::Benchmark* b) {
  bench::each_road_and_shape(b, std::size(kOneHopShapes), {1'000'000});
}
BENCHMARK(BM_OneHopPeerGraph)->Apply(each_one_hop_run)->UseRealTime()->Unit(benchmark::kMillisecond);

// range(0): shape, range(1): persons, range(2): road (the host's over the
// CPU road's database).
void BM_OneHopWeightedPeerGraph(benchmark::State& state) {
  const auto road = static_cast<Road>(state.range(2));
  EmbeddedDatabase* db =
      database(state, road == Metal ? DeviceKind::Metal : DeviceKind::Cpu, state.range(1), /*weighted=*/true);
  if (!db) return;
  bench::run_on_any_family(state, *db, road, kWeightedOneHopShapes[static_cast<std::size_t>(state.range(0))], "share");
}
void each_weighted_run(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "persons", "road"});
  for (const int road : {bench::Host, bench::Cpu, Metal})
    for (std::int64_t shape = 0; shape < static_cast<std::int64_t>(std::size(kWeightedOneHopShapes)); ++shape)
      b->Args({shape, 1'000'000, road});
}
BENCHMARK(BM_OneHopWeightedPeerGraph)->Apply(each_weighted_run)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ThreeHopPeerGraph(benchmark::State& state) {
  run(state, kThreeHopShapes[static_cast<std::size_t>(state.range(0))]);
}
void each_three_hop_run(benchmark::internal::Benchmark* b) {
  bench::each_road_and_shape(b, std::size(kThreeHopShapes), {1'000'000});
}
BENCHMARK(BM_ThreeHopPeerGraph)->Apply(each_three_hop_run)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace hop_aggregates_peer_database_bench
}  // namespace qv::embedded

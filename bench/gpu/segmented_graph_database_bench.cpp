// The sealed segmented graph form through the database: a statement's
// wall time from query to rows on the host interpreter (the resident route
// declined), the CPU resident programs and the device, over range(1) nodes.
// Shapes: two integer keys (7,000 groups), a text and an integer key (7,000
// groups), one text key ordered by its texts (1,000 groups), a text and an
// integer key after one hop (7,000 groups), and two integer keys with a
// count of distinct texts (7,000 groups); then the key-value texts of every
// R relationship (one group each: three keys, one absent on a third of
// them), either way round; the distinct property keys of every node (P
// and Q: seven keys) and of every R relationship matched either way (four
// keys); and property reads of each group's entity after the aggregate: a
// text of the Q node after one hop (1,000 rows each its own group,
// ordered by count and text), and an integer and a text (absent on some)
// of the P node (one group each); and an integer key with a count of
// distinct texts beside a collect (1,000 groups); keys and a sum input of
// integer arithmetic (7,000 groups), and the least and greatest texts of
// two text properties by an integer key (7 groups); an integer key with a
// count of distinct integers (1,000 groups), and an integer key with a sum
// of distinct floats (7 groups, 100 values each); an integer key with a
// collect of distinct integers (7 groups, 1,000 values each), and with a
// collect and a count of distinct texts (1,000 groups, 7 texts each); and
// collected lists unwound after the aggregate: integers by an integer key
// (1,000 groups), distinct texts by one (7 groups, 1,000 texts each), and
// texts after one hop, every row unwound (1,000 groups).
// `segmented_share` is the fraction of runs
// the segmented family answered, so a silent fallback to the host never
// passes for a device figure.
#include <benchmark/benchmark.h>

#include <iterator>
#include <string>
#include <vector>
#include <algorithm>

#include "cypher/resident/dispatch.h"
#include "database_roads.h"
#include "embedded/database.h"

namespace qv::embedded {
namespace segmented_graph_database_bench {

using bench::Cpu;
using bench::Host;
using bench::Metal;
using bench::Road;

constexpr const char* kShapes[] = {
    "USE b MATCH (n:P) RETURN n.a AS a, n.b AS b, count(*) AS c, sum(n.v) AS s SKIP 5 LIMIT 20",
    "USE b MATCH (n:P) RETURN n.t AS t, n.a AS a, count(*) AS c, max(n.v) AS m SKIP 5 LIMIT 20",
    "USE b MATCH (n:P) RETURN n.u AS u, count(*) AS c, sum(n.v) AS s ORDER BY u DESC LIMIT 20",
    "USE b MATCH (a:P)-[:R]->(b:Q) RETURN b.u AS u, a.a AS a, count(*) AS c SKIP 1 LIMIT 10",
    "USE b MATCH (n:P) RETURN n.a AS a, n.b AS b, count(DISTINCT n.u) AS d, count(*) AS c SKIP 5 LIMIT 20",
    "USE b MATCH ()-[r:R]->() RETURN [k IN keys(r) | k + '->' + r[k]] AS pairs",
    "USE b MATCH ()<-[r:R]-() RETURN [k IN KEYS(r) | k + '->' + r[k]] AS pairs",
    "USE b MATCH (n) UNWIND keys(n) AS k RETURN DISTINCT k",
    "USE b MATCH ()-[r:R]-() UNWIND keys(r) AS k RETURN DISTINCT k",
    "USE b MATCH (a:P)-[:R]->(b:Q) WITH b, count(*) AS c RETURN b.u AS u, c ORDER BY c DESC, u LIMIT 10",
    "USE b MATCH (a:P)-[:R]->(b:Q) WITH a, count(*) AS c RETURN a.v AS v, a.t AS t, c SKIP 5 LIMIT 20",
    "USE b MATCH (n:P) RETURN n.b AS b, count(DISTINCT n.u) AS d, collect(n.a) AS xs SKIP 5 LIMIT 20",
    "USE b MATCH (n:P) RETURN n.v % 7 AS k, n.b - n.a * 3 AS d, count(*) AS c, sum(n.v / 3) AS s SKIP 5 LIMIT 20",
    "USE b MATCH (n:P) RETURN n.a AS a, min(n.t) AS lo, max(n.u) AS hi, count(*) AS c",
    "USE b MATCH (n:P) RETURN n.b AS b, count(DISTINCT n.a) AS d, count(*) AS c SKIP 5 LIMIT 20",
    "USE b MATCH (n:P) RETURN n.a AS a, sum(DISTINCT n.v % 100 * 0.5) AS s SKIP 1 LIMIT 5",
    "USE b MATCH (n:P) RETURN n.a AS a, collect(DISTINCT n.b) AS bs SKIP 1 LIMIT 5",
    "USE b MATCH (n:P) RETURN n.b AS b, collect(DISTINCT n.u) AS us, count(DISTINCT n.u) AS d SKIP 5 LIMIT 20",
    "USE b MATCH (n:P) WITH n.b AS b, collect(n.v) AS vs UNWIND vs AS v RETURN b, v SKIP 5 LIMIT 20",
    "USE b MATCH (n:P) WITH n.a AS a, collect(DISTINCT n.u) AS us UNWIND us AS u RETURN a, u SKIP 5 LIMIT 20",
    "USE b MATCH (a:P)-[:R]->(b:Q) WITH a.b AS k, collect(b.u) AS us UNWIND us AS u RETURN k, u",
};

// The database of one (device, nodes), kept while the next benchmark asks
// for the same (a process holds one at a time): P nodes with the keys,
// texts of several widths (some absent, some not ASCII), and one R to a Q
// node each.
EmbeddedDatabase* database(benchmark::State& state, DeviceKind device, std::int64_t nodes) {
  // In statements of 50,000 P nodes, as one write admits.
  std::vector<std::string> texts{"CREATE PROJECT b"};
  for (std::int64_t first = 0; first < nodes; first += 50'000)
    texts.push_back(
        "USE b UNWIND range(" + std::to_string(first) + ", " +
        std::to_string(std::min<std::int64_t>(first + 50'000, nodes) - 1) +
        ") AS i CREATE (:P {a: i % 7, b: (i / 7) % 1000, v: i * 37 - 5000, "
        "t: CASE WHEN i % 11 = 0 THEN null ELSE 'person-' + toString((i / 7) % 1000) END, "
        "u: 'c\xc3\xa9-' + toString(i % 1000)})-[:R {since: 'y' + toString(i % 50), note: CASE WHEN i % 3 = 0 "
        "THEN null ELSE 'n-' + toString(i) END, created_at: 'then'}]->(:Q {u: 'q-' + toString(i % 1000)})");
  return bench::hold_database(
      state, "segmented " + std::to_string(static_cast<int>(device)) + " " + std::to_string(nodes), device, texts);
}

// range(0): shape, range(1): nodes, range(2): road.
void BM_SegmentedGraphThroughDatabase(benchmark::State& state) {
  const auto shape = static_cast<std::size_t>(state.range(0));
  const std::int64_t nodes = state.range(1);
  const auto road = static_cast<Road>(state.range(2));
  EmbeddedDatabase* db = database(state, road == Metal ? DeviceKind::Metal : DeviceKind::Cpu, nodes);
  if (!db) return;
  bench::run_on_road(state, *db, road, kShapes[shape], cypher::resident::ResidentFamily::SegmentedAggregation,
                     "segmented_share");
}
// In the order that loads each database once.
void each_run(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "nodes", "road"});
  for (const std::int64_t nodes : {100'000, 300'000})
    for (const int road : {Host, Cpu, Metal})
      for (std::int64_t shape = 0; shape < static_cast<std::int64_t>(std::size(kShapes)); ++shape)
        b->Args({shape, nodes, road});
}
BENCHMARK(BM_SegmentedGraphThroughDatabase)->Apply(each_run)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace segmented_graph_database_bench
}  // namespace qv::embedded

// Pattern comprehensions whose lists are ordered or grouped, or between
// two sources, through the database: a statement's wall time from query to
// rows on the host interpreter (the resident route declined), the CPU
// resident programs (which order, group or pair the lists in the backend)
// and the device (which runs the paths, the host ordering, grouping or
// pairing their lists), over range(1) chains of three nodes. Shapes: each
// node's paths either way ordered by an integer key with ties, the one-hop
// groups after a MATCH of the same hop, one label's typed lists grouped
// with their count, and their typed two-hop lists; between two labels of
// 100 nodes each, the lists of one hop and their grouped paths of one
// or two hops; per one-hop path (one label's typed, every node's) its two
// nodes' outgoing relationships to a label's nodes. `comprehension_share` is the fraction of runs the comprehension
// family answered, so a silent fallback to the host never passes for a
// device figure.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "database_roads.h"
#include "embedded/database.h"

namespace qv::embedded {
namespace pattern_comprehension_database_bench {

using bench::Cpu;
using bench::Host;
using bench::Metal;
using bench::Road;

constexpr const char* kShapes[] = {
    "USE b MATCH (a) WITH [p = (a)--() | p] AS paths, a.k AS k ORDER BY k RETURN paths",
    "USE b MATCH (a)-->(b) RETURN [q = (a)-->() | q] AS x, count(b) AS y",
    "USE b MATCH (a:P) RETURN [p = (a)-[:R]->() | p] AS paths, count(a) AS c",
    "USE b MATCH (a:P) RETURN [p = (a)-[:R*1..2]->() | p] AS paths, count(*) AS c",
    "USE b MATCH (a:U), (t:T) RETURN [(a)-[:S]->(t) | t.k] AS keys",
    "USE b MATCH (t:T), (a:U) RETURN [p = (a)-[*1..2]->(t) | p] AS paths, count(a) AS c",
    "USE b MATCH p = (a:P)-[:R]->() RETURN a, [n IN nodes(p) | size([(n)-->(:N) | 1])] AS c",
    "USE b MATCH p = (a)-->() RETURN a, [n IN nodes(p) | size([(n)-[]->(:P) | 1])] AS c",
};

// The database of one (device, chains), kept while the next benchmark asks
// for the same (a process holds one at a time).
EmbeddedDatabase* database(benchmark::State& state, DeviceKind device, std::int64_t chains) {
  // Chains a -R-> b -R-> c with a chord a -S-> c, the starts labelled P;
  // integer keys with ties, a tenth of the starts' absent.
  std::vector<std::string> texts{"CREATE PROJECT b"};
  for (std::int64_t first = 0; first < chains; first += 50'000) {
    const std::int64_t last = std::min<std::int64_t>(first + 50'000, chains) - 1;
    texts.push_back("USE b UNWIND range(" + std::to_string(first) + ", " + std::to_string(last) +
                    ") AS i CREATE (a:N:P {i: i, k: CASE WHEN i % 10 = 0 THEN null ELSE i % 97 END})-[:R]->"
                    "(b:N {k: i % 89})-[:R]->(c:N {k: i % 83}), (a)-[:S]->(c)");
  }
  // One start in 1,000 labelled U and its chord's end T: the two-source
  // shapes' 10,000 pairs.
  texts.push_back("USE b MATCH (a:P) WHERE a.i % 1000 = 0 SET a:U");
  texts.push_back("USE b MATCH (a:U)-[:S]->(c) SET c:T");
  return bench::hold_database(
      state, "comprehension " + std::to_string(static_cast<int>(device)) + " " + std::to_string(chains), device, texts);
}

// range(0): shape, range(1): chains, range(2): road.
void BM_ComprehensionListsThroughDatabase(benchmark::State& state) {
  const auto shape = static_cast<std::size_t>(state.range(0));
  const std::int64_t chains = state.range(1);
  const auto road = static_cast<Road>(state.range(2));
  EmbeddedDatabase* db = database(state, road == Metal ? DeviceKind::Metal : DeviceKind::Cpu, chains);
  if (!db) return;
  bench::run_on_road(state, *db, road, kShapes[shape], cypher::resident::ResidentFamily::PatternComprehension,
                     "comprehension_share");
}
// In the order that loads each database once.
void each_run(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "chains", "road"});
  for (const std::int64_t chains : {100'000})
    for (const int road : {Host, Cpu, Metal})
      for (std::int64_t shape = 0; shape < static_cast<std::int64_t>(std::size(kShapes)); ++shape)
        b->Args({shape, chains, road});
}
BENCHMARK(BM_ComprehensionListsThroughDatabase)->Apply(each_run)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace pattern_comprehension_database_bench
}  // namespace qv::embedded

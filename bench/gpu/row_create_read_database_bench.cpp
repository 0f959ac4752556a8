// Row CREATEs that copy MATCHed nodes' values into what they create
// (`MATCH (c:C) CREATE (:N {name: c.name})`), through the database: a
// statement's wall time from query to rows on the host interpreter (the
// resident route declined), the CPU resident programs and the device, over
// 100,000 stored :C nodes. Shapes: every node's text copied; three values
// of three kinds copied; a keyed MATCH of 10,000 rows (an index on the
// key) copying into a node and a relationship; and the first shape with a literal in place of the
// copy, the same work without a read. Every run creates, so each case runs
// a fixed few times, each after the images have taken the last one's
// writes (untimed). `row_mutation_share` is the fraction of runs the row
// mutation family answered, so a silent fallback to the host never passes
// for a resident figure.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <iterator>
#include <string>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "database_roads.h"
#include "embedded/database.h"

namespace qv::embedded {
namespace row_create_read_database_bench {

using bench::Cpu;
using bench::Host;
using bench::Metal;
using bench::Road;

constexpr const char* kShapes[] = {
    "USE b MATCH (c:C) CREATE (:N {name: c.name})",
    "USE b MATCH (c:C) CREATE (:N {name: c.name, n: c.n, f: c.f})",
    "USE b UNWIND range(0, 99999, 10) AS i MATCH (c:C {id: i}) CREATE (c)-[:COPY {n: c.n}]->(:N {name: c.name})",
    "USE b MATCH (c:C) CREATE (:N {name: 'literal'})",
};

EmbeddedDatabase* database(benchmark::State& state, DeviceKind device) {
  return bench::hold_database(state, "row create reads " + std::to_string(static_cast<int>(device)), device,
                              {"CREATE PROJECT b",
                               "USE b UNWIND range(0, 99999) AS i CREATE (:C {id: i, name: 'c' + toString(i), n: i, "
                               "f: i * 0.5})",
                               "USE b CREATE INDEX c_id FOR (n:C) ON (n.id)"});
}

// range(0): shape, range(1): road.
void BM_RowCreateMatchedReadThroughDatabase(benchmark::State& state) {
  const auto shape = static_cast<std::size_t>(state.range(0));
  const auto road = static_cast<Road>(state.range(1));
  EmbeddedDatabase* db = database(state, road == Metal ? DeviceKind::Metal : DeviceKind::Cpu);
  if (!db) return;
  // Each run writes: the next waits, untimed, for the images to take its
  // writes, as a load's next batch finds them.
  const auto answers = [] {
    return cypher::resident::resident_route_counts_for_testing()[static_cast<std::size_t>(
        cypher::resident::ResidentFamily::RowMutation)];
  };
  cypher::resident::set_resident_route_declined_for_testing(road == Host);
  struct Restore {
    ~Restore() { cypher::resident::set_resident_route_declined_for_testing(false); }
  } restore;
  std::uint64_t runs = 0, answered = 0;
  for (auto _ : state) {
    state.PauseTiming();
    server::wait_for_resident_rebuilds_for_testing();
    state.ResumeTiming();
    query::Query q;
    q.cypher = kShapes[shape];
    const std::uint64_t before = answers();
    auto r = db->query(std::move(q));
    if (!r) {
      state.SkipWithError(r.error().display().c_str());
      break;
    }
    benchmark::DoNotOptimize(r);
    answered += answers() - before;
    ++runs;
  }
  state.counters["row_mutation_share"] = runs ? static_cast<double>(answered) / static_cast<double>(runs) : 0.0;
}
// In the order that loads each database once.
void each_run(benchmark::internal::Benchmark* b) {
  b->ArgNames({"shape", "road"});
  for (const int road : {Host, Cpu, Metal})
    for (std::int64_t shape = 0; shape < static_cast<std::int64_t>(std::size(kShapes)); ++shape) b->Args({shape, road});
}
BENCHMARK(BM_RowCreateMatchedReadThroughDatabase)
    ->Apply(each_run)
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace row_create_read_database_bench
}  // namespace qv::embedded

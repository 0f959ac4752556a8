// Pattern predicates and counts over every node, host against the resident
// route on a CPU image, over a Person/KNOWS graph of 1M (and 10M) nodes with
// one outgoing relationship each (to a random node, so about 63 % have one
// coming in) and an integer `age` (i mod 50): one hop in, a NOT EXISTS of
// one hop, two hops in beside one out, an EXISTS whose end node's age equals
// the outer's, and each node's count of outgoing relationships. Paired
// predicates, O(N²) pairs for the host, run over 1,000 and 2,000 nodes, and
// over 100,000 on the resident route alone under a row budget of 1M rows.
// Pattern comprehensions list each node's neighbours' ages and its paths,
// group equal path lists, count each path's nodes' labelled neighbours, and
// list the relationships between every pair of 1,000 and 2,000 nodes.
// Predicates over a pipeline's rows filter a label scan, its hop's rows and a
// WITH, returning properties beside the nodes.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>

#include "cypher/exec/query_engine.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/index/statistics.h"
#include "graph/store_index/store_index_graph.h"
#include "knows_graph.h"
#include "resident_runs.h"

namespace {

struct Fixture {
  qv::graph::GraphStore graph;
  std::unique_ptr<qv::execution::CpuBackend> backend;
  std::optional<qv::graph::StatisticsSnapshot> statistics;
};

Fixture& fixture(std::uint64_t nodes) {
  static std::map<std::uint64_t, std::unique_ptr<Fixture>> fixtures;
  auto& slot = fixtures[nodes];
  if (!slot) {
    // One graph at a time: the larger one replaces the smaller.
    fixtures.clear();
    auto f = std::make_unique<Fixture>();
    // The age draws nothing from the stream: the targets stay as they were.
    f->graph = qv::bench::knows_graph(nodes, 1, {"age"}, [](std::uint64_t i, auto&) {
      return std::vector<qv::types::ScalarValue>{qv::types::ScalarValue::integer(static_cast<std::int64_t>(i % 50))};
    });
    f->statistics =
        qv::graph::StatisticsSnapshot::collect_project(qv::graph::StoreIndexGraph(f->graph), nullptr, nullptr);
    f->backend = qv::bench::backend_with_graph(f->graph, 8ULL << 30);
    fixtures[nodes] = std::move(f);
    return *fixtures[nodes];
  }
  return *slot;
}

void run(benchmark::State& state, const char* text, bool resident,
         qv::cypher::resident::ResidentFamily family = qv::cypher::resident::ResidentFamily::PatternPredicate,
         std::uint64_t row_budget = UINT64_MAX) {
  Fixture& f = fixture(static_cast<std::uint64_t>(state.range(0)));
  qv::cypher::exec::ExecutionContext context;
  context.graph = &f.graph;
  context.names = &f.graph.catalog();
  context.expected_bookmark = {0, f.graph.revision()};
  context.backend = f.backend.get();
  context.statistics = &*f.statistics;
  context.row_budget = row_budget;
  qv::bench::run_resident_statement(state, context, text, resident, resident ? std::optional(family) : std::nullopt);
}

#define QV_PATTERN_BENCH(name, text, family, ...)                                                        \
  void BM_##name##_Host(benchmark::State& state) { run(state, text, false); }                            \
  BENCHMARK(BM_##name##_Host)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3) __VA_ARGS__; \
  void BM_##name##_Resident(benchmark::State& state) {                                                   \
    run(state, text, true, qv::cypher::resident::ResidentFamily::family);                                \
  }                                                                                                      \
  BENCHMARK(BM_##name##_Resident)->Arg(1'000'000)->Unit(benchmark::kMillisecond)->Iterations(3) __VA_ARGS__

QV_PATTERN_BENCH(PatternIn, "MATCH (n) WHERE (n)<-[:KNOWS]-() RETURN n", PatternPredicate, ->Arg(10'000'000));
QV_PATTERN_BENCH(PatternNotExists, "MATCH (n) WHERE NOT EXISTS { MATCH (n)<--() } RETURN n",
                 PatternPredicate, ->Arg(10'000'000));
QV_PATTERN_BENCH(PatternTwoIn, "MATCH (n) WHERE (n)-[:KNOWS]->() AND (n)<-[*2..2]-() RETURN n", PatternPredicate);
QV_PATTERN_BENCH(PatternSameAge, "MATCH (n) WHERE EXISTS { MATCH (n)-[:KNOWS]->(m) WHERE m.age = n.age } RETURN n",
                 PatternPredicate);
// The same predicates over the rows of a node pipeline: a filtered label
// scan, a returned property, a hop's rows and a WITH.
QV_PATTERN_BENCH(PatternRowsFiltered, "MATCH (n:Person) WHERE n.age < 10 AND (n)<-[:KNOWS]-() RETURN n",
                 PatternPredicate);
QV_PATTERN_BENCH(PatternRowsProperty, "MATCH (n:Person) WHERE (n)<-[:KNOWS]-() RETURN n.age", PatternPredicate);
QV_PATTERN_BENCH(PatternRowsHop, "MATCH (a:Person)-[:KNOWS]->(b) WHERE (a)<-[:KNOWS]-() RETURN a, b.age",
                 PatternPredicate);
QV_PATTERN_BENCH(PatternRowsWith, "MATCH (n:Person) WITH n WHERE NOT EXISTS { MATCH (n)<--() } RETURN n.age",
                 PatternPredicate);
QV_PATTERN_BENCH(PatternOrderedPaths, "MATCH (n) WITH [p = (n)--() | p] AS paths, n.age AS k ORDER BY k RETURN paths",
                 PatternComprehension);
QV_PATTERN_BENCH(PatternCount, "MATCH (n:Person) RETURN size([(n)-[:KNOWS]->() | 1]) AS c",
                 PatternCount, ->Arg(10'000'000));

#define QV_FAMILY_PAIR_BENCH(name, text, family, ...)                                    \
  void BM_##name##_Host(benchmark::State& state) { run(state, text, false); }            \
  BENCHMARK(BM_##name##_Host)->Unit(benchmark::kMillisecond)->Iterations(1) __VA_ARGS__; \
  void BM_##name##_Resident(benchmark::State& state) {                                   \
    run(state, text, true, qv::cypher::resident::ResidentFamily::family);                \
  }                                                                                      \
  BENCHMARK(BM_##name##_Resident)->Unit(benchmark::kMillisecond)->Iterations(3) __VA_ARGS__
#define QV_PAIR_BENCH(name, text, ...) QV_FAMILY_PAIR_BENCH(name, text, PatternPairPredicate, __VA_ARGS__)

QV_PAIR_BENCH(PairOut, "MATCH (n), (m) WHERE (n)-[:KNOWS]->(m) RETURN n, m", ->Arg(1'000)->Arg(2'000));
QV_PAIR_BENCH(PairEither, "MATCH (n), (m) WHERE (n)--(m) RETURN n, m", ->Arg(1'000)->Arg(2'000));
QV_PAIR_BENCH(PairTwoIn, "MATCH (n), (m) WHERE (n)<-[*2..2]-(m) RETURN n, m", ->Arg(2'000));
QV_PAIR_BENCH(PairReach, "MATCH (n), (m) WHERE (n)-[*]->(m) RETURN n, m", ->Arg(1'000));
// Comprehensions between two matched nodes: one row per pair.
QV_FAMILY_PAIR_BENCH(PairComprehension, "MATCH (a), (b) RETURN [(a)-[:KNOWS]->(b) | b.age] AS ages",
                     PatternComprehension, ->Arg(1'000)->Arg(2'000));
QV_FAMILY_PAIR_BENCH(PairGroupedPaths, "MATCH (a), (b) RETURN [p = (a)-[:KNOWS]->(b) | p] AS paths, count(a) AS c",
                     PatternComprehension, ->Arg(1'000)->Arg(2'000));

QV_PATTERN_BENCH(PatternTotal, "MATCH (n:Person) RETURN count([p = (n)-[:KNOWS]->() | p]) AS c", PatternCount);

// Pattern comprehensions: each node's list of its neighbours' ages, and of
// its paths, one row per node.
QV_PATTERN_BENCH(ComprehensionAges, "MATCH (n) RETURN [(n)-[:KNOWS]->(m) | m.age] AS ages", PatternComprehension);
QV_PATTERN_BENCH(ComprehensionPaths, "MATCH (n:Person) RETURN [p = (n)-->() | p] AS paths", PatternComprehension);
// Equal path lists grouped (every node's list its own but the empty ones),
// and per one-hop path its two nodes' outgoing relationships to Person nodes.
QV_PATTERN_BENCH(ComprehensionGroups, "MATCH (n:Person) RETURN [p = (n)<-[:KNOWS]-() | p] AS paths, count(n) AS c",
                 PatternComprehension);
QV_PATTERN_BENCH(ComprehensionLabelCounts,
                 "MATCH p = (a:Person)-->() RETURN a, [n IN nodes(p) | size([(n)-->(:Person) | 1])] AS c",
                 PatternComprehension);

// The route alone: the host's N² walk over 100K nodes takes hours.
void BM_PairOutLarge_Resident(benchmark::State& state) {
  run(state, "MATCH (n), (m) WHERE (n)-[:KNOWS]->(m) RETURN n, m", true,
      qv::cypher::resident::ResidentFamily::PatternPairPredicate, 1'000'000);
}
BENCHMARK(BM_PairOutLarge_Resident)->Arg(100'000)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

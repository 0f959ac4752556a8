// Aggregations the segmented family answers, each run through the engine on
// the host (resident route declined) and on a CPU backend holding a current
// image of the same graph, in one run: grouping by a string key with count
// and avg, count(DISTINCT ...) of a string and of an integer, alone and per
// group, collect(DISTINCT ...) alone and per group (integer and string
// keys), collect per group, min and max of a float, a count after one hop,
// and the sealed programs: count(*) per nullness of an OPTIONAL MATCH
// relationship, a grouping over an OPTIONAL MATCH chain's number columns,
// programs over the pattern's relation (computed keys, aggregates inside
// expressions, ORDER BY and LIMIT after the aggregation, a second
// aggregation, UNWIND, DISTINCT, a percentile, an entity's property after
// the aggregation), and a SUM over a
// range after a LIMIT (the graph plays no
// part; the range's first million values). The graph has N nodes labelled
// Person with an integer age, a string city (100 values), a float score and
// an integer level (50,000 values) that every third node lacks,
// and one KNOWS relationship a node to a random target; N is the benchmark's
// argument (100,000 or 1,000,000).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "resident_runs.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/index/statistics.h"
#include "graph/store/graph_store.h"
#include "graph/store_index/store_index_graph.h"

namespace {

using namespace qv;

void build_people(graph::GraphStore& s, std::uint64_t nodes) {
  using types::LabelId;
  using types::PropertyId;
  using types::ScalarValue;
  (void)s.apply(graph::mutation::DeclareLabel{"Person", LabelId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"age", PropertyId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"city", PropertyId(2)});
  (void)s.apply(graph::mutation::DeclareProperty{"score", PropertyId(3)});
  (void)s.apply(graph::mutation::DeclareProperty{"level", PropertyId(4)});
  (void)s.apply(graph::mutation::DeclareRelationshipType{"KNOWS", types::RelationshipTypeId(1)});
  std::mt19937_64 rng(7);
  for (std::uint64_t i = 0; i < nodes; ++i) {
    graph::NodeInput in{types::NodeId(i + 1),
                        types::Layer::OBSERVED,
                        1,
                        {LabelId(1)},
                        {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(rng() % 100))},
                         {PropertyId(2), ScalarValue::string("city" + std::to_string(rng() % 100))},
                         {PropertyId(3), ScalarValue::float_(static_cast<double>(rng() % 10'000) / 7.0)}}};
    // Every third node has no level.
    if (i % 3 != 0)
      in.properties.emplace_back(PropertyId(4), ScalarValue::integer(static_cast<std::int64_t>(i * 7919 % 50'000)));
    (void)s.apply(graph::mutation::InsertNode{std::move(in)});
  }
  for (std::uint64_t i = 0; i < nodes; ++i) {
    graph::EdgeInput e{types::EdgeId(i + 1),
                       types::NodeId(i + 1),
                       types::NodeId(rng() % nodes + 1),
                       types::RelationshipTypeId(1),
                       types::Layer::OBSERVED,
                       1,
                       {}};
    (void)s.apply(graph::mutation::InsertEdge{std::move(e)});
  }
}

void run(benchmark::State& state, const char* text, bool resident) {
  const bench::ResidentGraph& f = bench::resident_graph(static_cast<std::uint64_t>(state.range(0)), build_people);
  cypher::exec::ExecutionContext context = bench::graph_context(f);
  context.backend = f.backend.get();
  context.statistics = &*f.statistics;
  bench::run_resident_statement(state, context, text, resident);
}

#define QV_SEGMENTED_BENCH(name, text)                                                      \
  void BM_##name##_Host(benchmark::State& state) { run(state, text, false); }               \
  BENCHMARK(BM_##name##_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond); \
  void BM_##name##_Resident(benchmark::State& state) { run(state, text, true); }            \
  BENCHMARK(BM_##name##_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)

QV_SEGMENTED_BENCH(CityCountAvg, "MATCH (p:Person) RETURN p.city, count(*), avg(p.age)");
QV_SEGMENTED_BENCH(CountDistinctCity, "MATCH (p:Person) RETURN count(DISTINCT p.city)");
QV_SEGMENTED_BENCH(CountDistinctAge, "MATCH (p:Person) RETURN count(DISTINCT p.age)");
QV_SEGMENTED_BENCH(CountDistinctCityPerAge, "MATCH (p:Person) RETURN p.age, count(DISTINCT p.city)");
QV_SEGMENTED_BENCH(CollectDistinctCity, "MATCH (p:Person) RETURN collect(DISTINCT p.city)");
QV_SEGMENTED_BENCH(CountDistinctAgePerCity, "MATCH (p:Person) RETURN p.city, count(DISTINCT p.age)");
QV_SEGMENTED_BENCH(CollectDistinctCityPerAge, "MATCH (p:Person) RETURN p.age, collect(DISTINCT p.city)");
QV_SEGMENTED_BENCH(CollectDistinctAgePerCity, "MATCH (p:Person) RETURN p.city, collect(DISTINCT p.age)");
QV_SEGMENTED_BENCH(CollectPerAge, "MATCH (p:Person) RETURN p.age, collect(p.city)");
QV_SEGMENTED_BENCH(MinMaxFloat, "MATCH (p:Person) RETURN p.city, min(p.score), max(p.score)");
QV_SEGMENTED_BENCH(OneHopCount, "MATCH (a:Person)-[:KNOWS]->(b) RETURN a.city, count(b)");
QV_SEGMENTED_BENCH(NullableIsNullCount,
                   "MATCH (p:Person) OPTIONAL MATCH (p)<-[r:KNOWS]-() RETURN r IS NULL AS missing, count(*) AS c");
QV_SEGMENTED_BENCH(
    OptionalAgeCount,
    "MATCH (p:Person) OPTIONAL MATCH (p)<-[:KNOWS]-(q) RETURN p.age AS age, count(q) AS c, avg(q.score) AS s");
// Programs over the pattern's relation: computed keys, aggregates inside
// expressions, ORDER BY and LIMIT after the aggregation.
QV_SEGMENTED_BENCH(ComputedKeyCountAvg, "MATCH (p:Person) RETURN p.age % 10 AS k, count(*) AS c, avg(p.score) AS s");
QV_SEGMENTED_BENCH(CountOrderLimit, "MATCH (p:Person) RETURN p.age AS a, count(*) AS c ORDER BY c DESC, a LIMIT 5");
QV_SEGMENTED_BENCH(AggregateExpressions,
                   "MATCH (p:Person) RETURN p.age AS a, count(*) + 1 AS c, sum(p.score) / count(*) AS m");
QV_SEGMENTED_BENCH(
    OneHopComputedKey,
    "MATCH (a:Person)-[:KNOWS]->(b) RETURN a.age % 10 AS k, count(*) AS c, max(b.score) AS hi ORDER BY k");
QV_SEGMENTED_BENCH(RangeSumLimit, "UNWIND range(1, 1000000000) AS x WITH x LIMIT 1000000 RETURN sum(x) AS s");

}  // namespace
// A second aggregation of the groups, UNWIND after the aggregation, a
// DISTINCT as a grouping (alone and counted), a percentile, and a number
// property of the grouped entity read after the aggregation.
QV_SEGMENTED_BENCH(ChainedCountOfCounts,
                   "MATCH (a:Person)-[:KNOWS]->(b) WITH b, count(a) AS c RETURN c, count(*) AS n ORDER BY c");
QV_SEGMENTED_BENCH(UnwindCollected,
                   "MATCH (p:Person) WITH p.age % 10 AS k, collect(p.score) AS l UNWIND l AS x "
                   "RETURN k, max(x) AS hi ORDER BY k");
QV_SEGMENTED_BENCH(DistinctAge, "MATCH (p:Person) RETURN DISTINCT p.age AS a");
QV_SEGMENTED_BENCH(CountOfDistinctRows, "MATCH (p:Person) WITH DISTINCT p.age % 50 AS a RETURN count(*) AS c");
QV_SEGMENTED_BENCH(PercentileScore, "MATCH (p:Person) RETURN percentileCont(p.score, 0.9) AS p90");
QV_SEGMENTED_BENCH(EntityPropertyAfterCount,
                   "MATCH (a:Person)-[:KNOWS]->(b) WITH b, count(*) AS c RETURN b.age AS age, c "
                   "ORDER BY c DESC, age LIMIT 10");
// The grouping by a string key with count and avg in other spellings and
// beside an integer key; ordered after the aggregation (the grouping's
// groups sorted, by an aggregate or a key, either direction, with and
// without SKIP and LIMIT); count(DISTINCT ...)
// under an alias and of a float; a text property of the grouped entity read
// after the aggregation.
QV_SEGMENTED_BENCH(CityCountAvgAliases, "MATCH (p:Person) RETURN p.city AS c, count(*) AS n, avg(p.age) AS a");
QV_SEGMENTED_BENCH(AgeCountAvg, "MATCH (p:Person) RETURN p.age AS a, count(*) AS n, avg(p.score) AS s");
QV_SEGMENTED_BENCH(CityCountAvgOrdered,
                   "MATCH (p:Person) RETURN p.city AS c, count(*) AS n, avg(p.age) AS a ORDER BY n DESC, c LIMIT 10");
QV_SEGMENTED_BENCH(CityMaxOrderedByKey,
                   "MATCH (p:Person) RETURN p.city AS city, max(p.score) AS hi ORDER BY city DESC SKIP 5 LIMIT 10");
QV_SEGMENTED_BENCH(AgeAvgOrderedAll, "MATCH (p:Person) RETURN p.age AS a, avg(p.score) AS s ORDER BY s DESC, a");
QV_SEGMENTED_BENCH(CountDistinctCityAlias, "MATCH (p:Person) RETURN count(DISTINCT p.city) AS d");
QV_SEGMENTED_BENCH(CountDistinctScore, "MATCH (p:Person) RETURN count(DISTINCT p.score) AS d");
QV_SEGMENTED_BENCH(CityAfterCount,
                   "MATCH (a:Person)-[:KNOWS]->(b) WITH b, count(*) AS c RETURN b.city AS city, c "
                   "ORDER BY c DESC, city LIMIT 10");
// count(DISTINCT ...) of an integer column: of a label, of every node, over
// a column with nulls and a wide range, and filtered.
QV_SEGMENTED_BENCH(CountDistinctAgeAllNodes, "MATCH (p) RETURN count(DISTINCT p.age) AS d");
QV_SEGMENTED_BENCH(CountDistinctLevel, "MATCH (p:Person) RETURN count(DISTINCT p.level) AS d");
QV_SEGMENTED_BENCH(CountDistinctLevelFiltered, "MATCH (p:Person) WHERE p.age < 50 RETURN count(DISTINCT p.level) AS d");
// count(DISTINCT ...) per group in the node pipeline's group form: filtered,
// of a float, of a column with nulls and a wide range.
QV_SEGMENTED_BENCH(CountDistinctCityPerAgeFiltered,
                   "MATCH (p:Person) WHERE p.age < 50 RETURN p.age AS a, count(DISTINCT p.city) AS d");
QV_SEGMENTED_BENCH(CountDistinctScorePerCity, "MATCH (p:Person) RETURN p.city AS c, count(DISTINCT p.score) AS d");
QV_SEGMENTED_BENCH(CountDistinctLevelPerAge, "MATCH (p:Person) RETURN p.age AS a, count(DISTINCT p.level) AS d");

// The aggregate classes of the peer comparison (bench/peers), on its graph:
// N Person nodes with an integer id, age (0..99) and city (0..999) and a
// string team (100 values), one KNOWS relationship a node. Grouping by the
// integer and by the string key with count and avg, filtered, ordered with a
// LIMIT, and count(DISTINCT ...) of an integer and of a string.
namespace {

void build_peer_people(qv::graph::GraphStore& s, std::uint64_t nodes) {
  using namespace qv;
  using types::LabelId;
  using types::PropertyId;
  using types::ScalarValue;
  (void)s.apply(graph::mutation::DeclareLabel{"Person", LabelId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"id", PropertyId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"age", PropertyId(2)});
  (void)s.apply(graph::mutation::DeclareProperty{"city", PropertyId(3)});
  (void)s.apply(graph::mutation::DeclareProperty{"team", PropertyId(4)});
  (void)s.apply(graph::mutation::DeclareRelationshipType{"KNOWS", types::RelationshipTypeId(1)});
  std::mt19937_64 rng(11);
  for (std::uint64_t i = 0; i < nodes; ++i) {
    graph::NodeInput in{types::NodeId(i + 1),
                        types::Layer::OBSERVED,
                        1,
                        {LabelId(1)},
                        {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(i))},
                         {PropertyId(2), ScalarValue::integer(static_cast<std::int64_t>(rng() % 100))},
                         {PropertyId(3), ScalarValue::integer(static_cast<std::int64_t>(rng() % 1000))},
                         {PropertyId(4), ScalarValue::string("team" + std::to_string(rng() % 100))}}};
    (void)s.apply(graph::mutation::InsertNode{std::move(in)});
  }
  for (std::uint64_t i = 0; i < nodes; ++i) {
    graph::EdgeInput e{types::EdgeId(i + 1),
                       types::NodeId(i + 1),
                       types::NodeId(rng() % nodes + 1),
                       types::RelationshipTypeId(1),
                       types::Layer::OBSERVED,
                       1,
                       {}};
    (void)s.apply(graph::mutation::InsertEdge{std::move(e)});
  }
}

void run_peer(benchmark::State& state, const char* text, bool resident) {
  const qv::bench::ResidentGraph& f =
      qv::bench::resident_graph(static_cast<std::uint64_t>(state.range(0)), build_peer_people);
  qv::cypher::exec::ExecutionContext context = qv::bench::graph_context(f);
  context.backend = f.backend.get();
  context.statistics = &*f.statistics;
  qv::bench::run_resident_statement(state, context, text, resident);
}

#define QV_PEER_AGGREGATE_BENCH(name, text)                                                     \
  void BM_Peer##name##_Host(benchmark::State& state) { run_peer(state, text, false); }          \
  BENCHMARK(BM_Peer##name##_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond); \
  void BM_Peer##name##_Resident(benchmark::State& state) { run_peer(state, text, true); }       \
  BENCHMARK(BM_Peer##name##_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)

QV_PEER_AGGREGATE_BENCH(IntegerKeyAvg, "MATCH (p:Person) RETURN p.city AS city, count(*) AS c, avg(p.age) AS a");
QV_PEER_AGGREGATE_BENCH(TextKeyAvg, "MATCH (p:Person) RETURN p.team, count(*), avg(p.age)");
QV_PEER_AGGREGATE_BENCH(IntegerKeyAvgFiltered,
                        "MATCH (p:Person) WHERE p.age < 50 RETURN p.city AS city, count(*) AS c, avg(p.age) AS a");
QV_PEER_AGGREGATE_BENCH(IntegerKeySumMinMax,
                        "MATCH (p:Person) RETURN p.city AS city, sum(p.age) AS s, min(p.id) AS lo, max(p.id) AS hi");
QV_PEER_AGGREGATE_BENCH(
    TextKeyOrderLimit,
    "MATCH (p:Person) RETURN p.team AS t, count(*) AS c, avg(p.age) AS a ORDER BY c DESC, t LIMIT 10");
QV_PEER_AGGREGATE_BENCH(
    IntegerKeyOrderLimit,
    "MATCH (p:Person) RETURN p.city AS k, count(*) AS c, avg(p.age) AS a ORDER BY a DESC, k LIMIT 10");
QV_PEER_AGGREGATE_BENCH(CountDistinctInteger, "MATCH (p:Person) RETURN count(DISTINCT p.city) AS d");
QV_PEER_AGGREGATE_BENCH(CountDistinctText, "MATCH (p:Person) RETURN count(DISTINCT p.team)");

}  // namespace

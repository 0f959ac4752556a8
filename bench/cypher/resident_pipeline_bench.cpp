// The query classes the resident route takes, each run through the engine on
// the host (resident route declined) and on a CPU backend holding a current
// image of the same graph, in one run: label scan, filters of one and three
// predicates, arithmetic and IN filters, one and two hops (directed and undirected), ORDER BY ... LIMIT, grouping by an integer
// or a string key (extremes, deviations, two and three keys, a filter) and the float aggregates, each in a few spellings. The graph has N nodes (all labelled
// Person, every second one also L1) with integer properties id, age and
// city, a string property name of 1,000 distinct texts, a float score, and 10
// relationships a node to random targets; N is the benchmark's
// argument (100,000 or 1,000,000). The Indexed classes run point starts on
// a graph with an equality index on Person.id, on the host and in the image.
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

struct Fixture {
  graph::GraphStore store;
  std::unique_ptr<execution::CpuBackend> backend;
  // Collected once, as the database keeps them between statements.
  std::optional<graph::StatisticsSnapshot> statistics;
  // Built on first use by an Indexed class.
  std::unique_ptr<graph::IndexCatalog> catalog;
  std::unique_ptr<execution::CpuBackend> indexed_backend;
};

// `relationships` off: the same nodes without relationships, for the classes
// that read nodes only (a tenth of the memory).
Fixture& fixture(std::uint64_t nodes, bool relationships = true) {
  static std::map<std::pair<std::uint64_t, bool>, std::unique_ptr<Fixture>> made;
  auto& slot = made[{nodes, relationships}];
  if (slot) return *slot;
  slot = std::make_unique<Fixture>();
  graph::GraphStore& s = slot->store;
  using types::LabelId;
  using types::PropertyId;
  using types::ScalarValue;
  (void)s.apply(graph::mutation::DeclareLabel{"Person", LabelId(1)});
  (void)s.apply(graph::mutation::DeclareLabel{"L1", LabelId(2)});
  (void)s.apply(graph::mutation::DeclareProperty{"id", PropertyId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"age", PropertyId(2)});
  (void)s.apply(graph::mutation::DeclareProperty{"city", PropertyId(3)});
  (void)s.apply(graph::mutation::DeclareProperty{"name", PropertyId(4)});
  (void)s.apply(graph::mutation::DeclareProperty{"score", PropertyId(5)});
  (void)s.apply(graph::mutation::DeclareProperty{"flag", PropertyId(6)});
  (void)s.apply(graph::mutation::DeclareRelationshipType{"KNOWS", types::RelationshipTypeId(1)});
  std::mt19937_64 rng(7);
  for (std::uint64_t i = 0; i < nodes; ++i) {
    graph::NodeInput in{types::NodeId(i + 1),
                        types::Layer::OBSERVED,
                        1,
                        {LabelId(1)},
                        {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(i))},
                         {PropertyId(2), ScalarValue::integer(static_cast<std::int64_t>(rng() % 100))},
                         {PropertyId(3), ScalarValue::integer(static_cast<std::int64_t>(rng() % 1000))},
                         // Not drawn from rng, so the relationships stay those of the older figures.
                         {PropertyId(4), ScalarValue::string("c" + std::to_string(i * 7919 % 1000))},
                         {PropertyId(5), ScalarValue::float_(static_cast<double>(i * 2654435761ULL % 1000003) / 8.0)},
                         {PropertyId(6), ScalarValue::boolean(i % 3 == 0)}}};
    if (i % 2 == 0) in.labels.push_back(LabelId(2));
    (void)s.apply(graph::mutation::InsertNode{std::move(in)});
  }
  std::uint64_t id = 1;
  for (std::uint64_t i = 0; i < nodes && relationships; ++i) {
    for (int k = 0; k < 10; ++k) {
      graph::EdgeInput e{types::EdgeId(id++),
                         types::NodeId(i + 1),
                         types::NodeId(rng() % nodes + 1),
                         types::RelationshipTypeId(1),
                         types::Layer::OBSERVED,
                         1,
                         {}};
      (void)s.apply(graph::mutation::InsertEdge{std::move(e)});
    }
  }
  slot->statistics = graph::StatisticsSnapshot::collect_project(graph::StoreIndexGraph(s), nullptr, nullptr);
  slot->backend = bench::backend_with_graph(s, 64ULL << 30);
  return *slot;
}

const Fixture& indexed_fixture(std::uint64_t nodes) {
  Fixture& f = fixture(nodes);
  if (f.catalog) return f;
  f.catalog = std::make_unique<graph::IndexCatalog>();
  (void)f.catalog->create_with_vector_population(
      graph::StoreIndexGraph(f.store),
      {"person_id", graph::GraphIndexKind::Equality, types::LabelId(1), {types::PropertyId(1)}, false}, true);
  f.indexed_backend = std::make_unique<execution::CpuBackend>(execution::DeviceMemoryGovernor(64ULL << 30, 0));
  auto image = execution::ResidentProjectImage::build(types::ProjectId{}, types::Bookmark{0, f.store.revision()},
                                                      f.store, graph::TemporalStore{}, *f.catalog);
  if (image) (void)f.indexed_backend->admit_project(std::move(*image));
  return f;
}

void run(benchmark::State& state, const char* text, bool resident, bool indexed = false, bool relationships = true) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const Fixture& f = indexed ? indexed_fixture(nodes) : fixture(nodes, relationships);
  cypher::exec::ExecutionContext context;
  context.graph = &f.store;
  context.names = &f.store.catalog();
  context.expected_bookmark = {0, f.store.revision()};
  context.backend = indexed ? f.indexed_backend.get() : f.backend.get();
  context.statistics = &*f.statistics;
  if (indexed) {
    context.index_catalog = f.catalog.get();
    context.parameters.emplace("x", execution::ResultValue(types::ScalarValue::integer(4242)));
  }
  // The lists of the IN classes.
  execution::ResultValue::List ids, names;
  for (std::int64_t k = 0; k < 1000; k += 50) ids.emplace_back(types::ScalarValue::integer(k));
  for (const char* n : {"c1", "c42", "c500", "c999", "zz"}) names.emplace_back(types::ScalarValue::string(n));
  context.parameters.emplace("ids", execution::ResultValue(std::move(ids)));
  context.parameters.emplace("names", execution::ResultValue(std::move(names)));
  // Long lists: every 7th id from 3 on, and as many names.
  for (std::int64_t length : {10, 1'000, 100'000}) {
    execution::ResultValue::List many, texts;
    for (std::int64_t k = 0; k < length; ++k) {
      many.emplace_back(types::ScalarValue::integer(3 + 7 * k));
      texts.emplace_back(types::ScalarValue::string("c" + std::to_string(3 + 7 * k)));
    }
    context.parameters.emplace("many" + std::to_string(length), execution::ResultValue(std::move(many)));
    context.parameters.emplace("texts" + std::to_string(length), execution::ResultValue(std::move(texts)));
  }
  bench::run_resident_statement(state, context, text, resident);
}

#define QV_RESIDENT_BENCH(name, text)                                                       \
  void BM_##name##_Host(benchmark::State& state) { run(state, text, false); }               \
  BENCHMARK(BM_##name##_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond); \
  void BM_##name##_Resident(benchmark::State& state) { run(state, text, true); }            \
  BENCHMARK(BM_##name##_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)

#define QV_RESIDENT_INDEXED_BENCH(name, text)                                               \
  void BM_##name##_Host(benchmark::State& state) { run(state, text, false, true); }         \
  BENCHMARK(BM_##name##_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond); \
  void BM_##name##_Resident(benchmark::State& state) { run(state, text, true, true); }      \
  BENCHMARK(BM_##name##_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)
// Node classes on the graph without relationships.
#define QV_RESIDENT_NODES_BENCH(name, text)                                                    \
  void BM_##name##_Host(benchmark::State& state) { run(state, text, false, false, false); }    \
  BENCHMARK(BM_##name##_Host)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);    \
  void BM_##name##_Resident(benchmark::State& state) { run(state, text, true, false, false); } \
  BENCHMARK(BM_##name##_Resident)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)

QV_RESIDENT_BENCH(LabelScan, "MATCH (p:L1) RETURN p.id");
QV_RESIDENT_BENCH(LabelScanAliased, "MATCH (x:L1) RETURN x.id AS ident, x.age AS years");
QV_RESIDENT_BENCH(Filter1, "MATCH (p:Person) WHERE p.age > 90 RETURN p.id");
QV_RESIDENT_BENCH(Filter1Mirrored, "MATCH (q:Person) WHERE 10 > q.age RETURN q.id AS v");
QV_RESIDENT_BENCH(Filter3, "MATCH (p:Person) WHERE p.age > 50 AND p.city < 100 AND p.id <> 7 RETURN p.id");
// Counting filters over every Person: 1, 2, 3 and 5 predicates, selective
// and not, and with a string, float or Boolean predicate beside integers.
QV_RESIDENT_NODES_BENCH(FilterCount1, "MATCH (p:Person) WHERE p.age > 90 RETURN count(*)");
QV_RESIDENT_NODES_BENCH(FilterCount2, "MATCH (p:Person) WHERE p.age > 90 AND p.city < 500 RETURN count(*)");
QV_RESIDENT_NODES_BENCH(FilterCount3,
                        "MATCH (p:Person) WHERE p.age > 90 AND p.city < 500 AND p.id >= 1000 RETURN count(*)");
QV_RESIDENT_NODES_BENCH(FilterCount3Equality,
                        "MATCH (p:Person) WHERE p.age > 20 AND p.city < 900 AND p.age = 42 RETURN count(*)");
QV_RESIDENT_NODES_BENCH(FilterCount5,
                        "MATCH (p:Person) WHERE p.age > 10 AND p.age < 90 AND p.city >= 100 AND "
                        "p.city <= 900 AND p.id <> 7 RETURN count(*)");
QV_RESIDENT_NODES_BENCH(FilterCountUnselective,
                        "MATCH (p:Person) WHERE p.age >= 0 AND p.city >= 0 AND p.id >= 0 RETURN count(*)");
// The same classes in other spellings: mirrored, aliased, reordered, a map.
QV_RESIDENT_NODES_BENCH(FilterCount2Aliased, "MATCH (n:Person) WHERE n.city < 500 AND 90 < n.age RETURN count(n) AS c");
QV_RESIDENT_NODES_BENCH(FilterCount3Reordered,
                        "MATCH (x:Person) WHERE x.id >= 1000 AND 500 > x.city AND x.age > 90 RETURN count(x) AS n");
QV_RESIDENT_NODES_BENCH(FilterCountMapEquality,
                        "MATCH (p:Person {age: 42}) WHERE p.city < 900 AND p.age > 20 RETURN count(*) AS c");
QV_RESIDENT_NODES_BENCH(FilterCountString, "MATCH (p:Person) WHERE p.age > 50 AND p.name = 'c42' RETURN count(*)");
QV_RESIDENT_NODES_BENCH(FilterCountFloat, "MATCH (p:Person) WHERE p.age > 50 AND p.score < 1000.0 RETURN count(*)");
QV_RESIDENT_NODES_BENCH(FilterCountBoolean, "MATCH (p:Person) WHERE p.age > 50 AND p.flag = true RETURN count(*)");
QV_RESIDENT_NODES_BENCH(Filter3Rows, "MATCH (p:Person) WHERE p.age > 90 AND p.city < 500 AND p.id >= 1000 RETURN p.id");
QV_RESIDENT_NODES_BENCH(
    Filter3RowsAliased,
    "MATCH (q:Person) WHERE q.id >= 1000 AND 500 > q.city AND q.age > 90 RETURN q.id AS ident, q.age AS a");
QV_RESIDENT_BENCH(Filter3Split,
                  "MATCH (p:Person) WHERE p.city < 100 WITH p WHERE 50 < p.age AND p.id <> 7 RETURN p.id AS v");
QV_RESIDENT_BENCH(OneHop, "MATCH (p:Person {id: 4242})-[:KNOWS]->(q:Person) RETURN q.id");
QV_RESIDENT_BENCH(OneHopWhere, "MATCH (a:Person)-[:KNOWS]->(b) WHERE a.id = 4242 RETURN b.id AS friend");
QV_RESIDENT_BENCH(OneHopAll, "MATCH (a:L1)-[:KNOWS]->(b) RETURN b.age");
QV_RESIDENT_BENCH(TwoHops,
                  "MATCH (p:Person)-[:KNOWS]->(:Person)-[:KNOWS]->(r:Person) WHERE p.id = 4242 RETURN count(r)");
QV_RESIDENT_BENCH(TwoHopsRows, "MATCH (a {id: 4242})-->(b)-->(c) RETURN c.id AS far");
QV_RESIDENT_BENCH(TopK, "MATCH (p:Person) RETURN p.id, p.age ORDER BY p.age DESC, p.id LIMIT 10");
QV_RESIDENT_BENCH(TopKAliased, "MATCH (x:Person) WITH x.age AS a, x.id AS i RETURN i, a ORDER BY a, i DESC LIMIT 10");
QV_RESIDENT_BENCH(TopKString, "MATCH (p:Person) RETURN p.name, p.id ORDER BY p.name DESC, p.id LIMIT 10");
QV_RESIDENT_BENCH(TopKFloat, "MATCH (p:Person) RETURN p.id, p.score ORDER BY p.score LIMIT 10");
QV_RESIDENT_BENCH(TopKStringAliased,
                  "MATCH (x:Person) WITH x.name AS n, x.id AS i RETURN n, i ORDER BY n DESC, i LIMIT 10");
QV_RESIDENT_BENCH(TopKFloatAliased, "MATCH (x:Person) WITH x.score AS s, x.id AS i RETURN i, s ORDER BY s LIMIT 10");
QV_RESIDENT_BENCH(TopKSkip,
                  "MATCH (x:Person) WITH x.city AS c, x.id AS i RETURN c, i ORDER BY c DESC, i SKIP 20 LIMIT 10");
QV_RESIDENT_BENCH(TopKFiltered, "MATCH (p:Person) WHERE p.age > 50 RETURN p.id ORDER BY p.city, p.id DESC LIMIT 10");
QV_RESIDENT_BENCH(HopEndFilter, "MATCH (a:Person)-[:KNOWS]->(b) WHERE a.id < 20000 AND b.age > 90 RETURN b.id AS v");
QV_RESIDENT_BENCH(HopEndMapCount, "MATCH (a:L1)-[:KNOWS]->(b:Person {age: 42}) RETURN count(*)");
QV_RESIDENT_BENCH(HopEndFilterCount, "MATCH (a:L1)-[:KNOWS]->(b) WHERE b.age > 90 AND b.city < 500 RETURN count(*)");
QV_RESIDENT_BENCH(GroupByInteger, "MATCH (p:Person) RETURN p.city, count(*)");
QV_RESIDENT_BENCH(GroupByIntegerAliased, "MATCH (n:Person) RETURN n.age AS bucket, count(n) AS c, max(n.id) AS top");
QV_RESIDENT_BENCH(GroupGlobal, "MATCH (p:L1) RETURN count(*) AS c, sum(p.age) AS s");
QV_RESIDENT_BENCH(GroupByString, "MATCH (p:Person) RETURN p.name, count(*)");
QV_RESIDENT_BENCH(GroupByStringAliased, "MATCH (n:Person) RETURN n.name AS k, count(n) AS c, avg(n.age) AS a");
QV_RESIDENT_BENCH(GroupDeviations, "MATCH (p:L1) RETURN p.city, avg(p.age), stdev(p.age), variancep(p.id)");
QV_RESIDENT_BENCH(GroupByStringExtremes, "MATCH (p:Person) RETURN p.name AS k, min(p.age) AS lo, sum(p.city) AS s");
QV_RESIDENT_BENCH(GroupByTwoKeys, "MATCH (p:Person) RETURN p.age AS a, p.name AS n, count(*) AS c");
// Several keys: each shape on the host, on the resident route, and on the
// resident route with the grouping family skipped (the road that answered
// before the group pipeline took several keys).
void run_without_grouping(benchmark::State& state, const char* text) {
  cypher::resident::set_resident_family_skipped_for_testing(cypher::resident::ResidentFamily::Grouping, true);
  run(state, text, true);
  cypher::resident::set_resident_family_skipped_for_testing(cypher::resident::ResidentFamily::Grouping, false);
}
#define QV_RESIDENT_KEYS_BENCH(name, text)                                                   \
  QV_RESIDENT_BENCH(name, text);                                                             \
  void BM_##name##_Segmented(benchmark::State& state) { run_without_grouping(state, text); } \
  BENCHMARK(BM_##name##_Segmented)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)
void BM_GroupByTwoKeys_Segmented(benchmark::State& state) {
  run_without_grouping(state, "MATCH (p:Person) RETURN p.age AS a, p.name AS n, count(*) AS c");
}
BENCHMARK(BM_GroupByTwoKeys_Segmented)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);
QV_RESIDENT_KEYS_BENCH(GroupByTwoIntegerKeys,
                       "MATCH (n:Person) RETURN n.city AS c, n.age AS a, count(n) AS k, max(n.id) AS top");
QV_RESIDENT_KEYS_BENCH(
    GroupByTwoKeysAggregates,
    "MATCH (p:L1) RETURN p.name AS n, p.age AS a, count(*) AS c, sum(p.city) AS s, avg(p.city) AS m, "
    "min(p.id) AS lo, max(p.id) AS hi");
QV_RESIDENT_KEYS_BENCH(GroupByThreeKeys, "MATCH (x:L1) RETURN x.name AS n, x.age AS a, x.city AS c, count(*) AS k");
// Ordered groups are another family's (the grouping family leaves an ORDER BY).
QV_RESIDENT_BENCH(GroupByTwoKeysOrdered,
                  "MATCH (p:Person) RETURN p.age AS a, p.name AS n, count(*) AS c ORDER BY a, n");
QV_RESIDENT_BENCH(GroupFiltered,
                  "MATCH (p:Person) WHERE p.age > 50 RETURN p.city AS c, count(*) AS n, avg(p.age) AS a");
// Computed tests: `%` (which cannot fail), `+`, `*` of two properties and
// unary minus (which could overflow, so every WHERE test runs in one
// program), IN of integers and of texts, from literals and parameters.
QV_RESIDENT_NODES_BENCH(ModuloCount, "MATCH (p:Person) WHERE p.id % 7 = 3 RETURN count(*)");
QV_RESIDENT_NODES_BENCH(ModuloRowsAliased, "MATCH (x:Person) WHERE 0 = x.age % 10 RETURN x.id AS v");
QV_RESIDENT_NODES_BENCH(ModuloBesideInteger, "MATCH (p:Person) WHERE p.age > 50 AND p.id % 2 = 1 RETURN count(*)");
QV_RESIDENT_NODES_BENCH(AddCount, "MATCH (p:Person) WHERE p.age + 1 > 90 RETURN count(*)");
QV_RESIDENT_NODES_BENCH(AddBesideInteger,
                        "MATCH (n:Person) WHERE n.city < 500 AND n.age + n.city > 900 RETURN count(n)");
QV_RESIDENT_NODES_BENCH(MultiplyProperties, "MATCH (p:Person) WHERE p.age * 10 = p.city RETURN p.id");
QV_RESIDENT_NODES_BENCH(NegateCount, "MATCH (p:Person) WHERE -p.age < -90 RETURN count(*)");
QV_RESIDENT_NODES_BENCH(InIntegersCount, "MATCH (p:Person) WHERE p.age IN [1, 2, 3, 42, 99] RETURN count(*)");
QV_RESIDENT_NODES_BENCH(InIntegersParameter, "MATCH (n:Person) WHERE n.city IN $ids RETURN n.id AS v");
QV_RESIDENT_NODES_BENCH(InStringsCount, "MATCH (p:Person) WHERE p.name IN ['c1', 'c42', 'c999'] RETURN count(*)");
QV_RESIDENT_NODES_BENCH(InStringsParameter, "MATCH (q:Person) WHERE q.name IN $names RETURN count(q) AS c");
// Texts joined with `+` inside a test.
QV_RESIDENT_NODES_BENCH(ConcatCount, "MATCH (p:Person) WHERE p.name + '!' = 'c42!' RETURN count(*)");
QV_RESIDENT_NODES_BENCH(ConcatPropertiesRows,
                        "MATCH (q:Person) WHERE q.name + q.name IN ['c1c1', 'c7c7'] RETURN q.id AS v");
// IN over list parameters of 10, 1,000 and 100,000 integers or texts; the
// host compares every item, so these run over 10,000 nodes as well.
#define QV_RESIDENT_LIST_BENCH(name, text)                                                     \
  void BM_##name##_Host(benchmark::State& state) { run(state, text, false, false, false); }    \
  BENCHMARK(BM_##name##_Host)->Arg(10'000)->Arg(100'000)->Unit(benchmark::kMillisecond);       \
  void BM_##name##_Resident(benchmark::State& state) { run(state, text, true, false, false); } \
  BENCHMARK(BM_##name##_Resident)->Arg(10'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond)
QV_RESIDENT_LIST_BENCH(InLongIntegers10, "MATCH (n:Person) WHERE n.id IN $many10 RETURN count(*)");
QV_RESIDENT_LIST_BENCH(InLongIntegers1000, "MATCH (n:Person) WHERE n.id IN $many1000 RETURN count(*)");
QV_RESIDENT_LIST_BENCH(InLongIntegers100000, "MATCH (n:Person) WHERE n.id IN $many100000 RETURN count(*)");
QV_RESIDENT_LIST_BENCH(InLongTexts1000Rows, "MATCH (x:Person) WHERE x.name IN $texts1000 RETURN x.id AS v");
QV_RESIDENT_LIST_BENCH(InLongTexts100000, "MATCH (x:Person) WHERE x.name IN $texts100000 RETURN count(x) AS c");
// Tests that may fail, over hops: every WHERE test of the row in one
// program after the hops.
QV_RESIDENT_BENCH(HopAddCount, "MATCH (a:L1)-[:KNOWS]->(b) WHERE a.age + b.age > 150 RETURN count(*)");
QV_RESIDENT_BENCH(HopMultiplyBesideInteger,
                  "MATCH (a:Person)-[:KNOWS]->(b) WHERE a.id < 20000 AND b.age * 10 = b.city RETURN b.id AS v");
QV_RESIDENT_BENCH(HopModuloOfPropertiesAliased,
                  "MATCH (x:L1)-[:KNOWS]->(y) WHERE y.city % (x.age + 1) = 0 RETURN count(y) AS c");
QV_RESIDENT_BENCH(TwoHopsNegate,
                  "MATCH (p:Person {id: 4242})-[:KNOWS]->()-[:KNOWS]->(r) WHERE -r.age < -90 RETURN count(r)");
// Functions and `^`, `||` inside a test: floats, absolute values, text
// sizes and cases, joins and coalesce, in a few spellings.
QV_RESIDENT_NODES_BENCH(PowerCount, "MATCH (p:Person) WHERE p.age ^ 2 > 8000 RETURN count(*)");
QV_RESIDENT_NODES_BENCH(PowerFunctionRows, "MATCH (x:Person) WHERE power(x.city, 0.5) < 3 RETURN x.id AS v");
QV_RESIDENT_NODES_BENCH(AbsCount, "MATCH (p:Person) WHERE abs(p.age - 50) < 3 RETURN count(*)");
QV_RESIDENT_NODES_BENCH(AbsFloatBesideInteger,
                        "MATCH (n:Person) WHERE n.city < 500 AND abs(n.score - 1000.0) < 10 RETURN count(n)");
QV_RESIDENT_NODES_BENCH(SizeCount, "MATCH (p:Person) WHERE size(p.name) = 3 RETURN count(*)");
QV_RESIDENT_NODES_BENCH(LowerCount, "MATCH (p:Person) WHERE toLower(p.name) = 'c42' RETURN count(*)");
QV_RESIDENT_NODES_BENCH(UpperRowsAliased, "MATCH (q:Person) WHERE upper(q.name) IN ['C1', 'C7'] RETURN q.id AS v");
QV_RESIDENT_NODES_BENCH(DoublePipeCount, "MATCH (p:Person) WHERE (p.name || '!') = 'c42!' RETURN count(*)");
QV_RESIDENT_NODES_BENCH(CoalesceCount, "MATCH (p:Person) WHERE coalesce(p.missing, p.age) = 42 RETURN count(*)");
// String and null tests of computed values, conversions and text functions
// by code point.
QV_RESIDENT_NODES_BENCH(JoinedStartsWithCount, "MATCH (p:Person) WHERE p.name + 'x' STARTS WITH 'c42' RETURN count(*)");
QV_RESIDENT_NODES_BENCH(ToStringContainsRows, "MATCH (x:Person) WHERE toString(x.id) CONTAINS '777' RETURN x.id AS v");
QV_RESIDENT_NODES_BENCH(SumIsNullCount, "MATCH (p:Person) WHERE (p.age + p.missing) IS NULL RETURN count(*)");
QV_RESIDENT_NODES_BENCH(ToIntegerOfSubstring,
                        "MATCH (n:Person) WHERE toInteger(substring(n.name, 1)) = n.age RETURN count(n) AS c");
QV_RESIDENT_NODES_BENCH(SignBesideInteger,
                        "MATCH (p:Person) WHERE p.city < 500 AND sign(p.age - 50) = 1 RETURN count(*)");
QV_RESIDENT_NODES_BENCH(TrimLeftCount, "MATCH (p:Person) WHERE left(trim(' ' + p.name), 2) = 'c4' RETURN count(*)");
QV_RESIDENT_NODES_BENCH(ReplaceReverseRows,
                        "MATCH (q:Person) WHERE reverse(replace(q.name, 'c', '')) ENDS WITH '24' RETURN q.id AS v");
// A guard before a test that may fail: the guard's rows only meet it.
QV_RESIDENT_NODES_BENCH(InGuardThenModulo,
                        "MATCH (p:Person) WHERE p.age IN [1, 2, 3, 5] AND p.id % p.age = 0 RETURN count(*)");
QV_RESIDENT_NODES_BENCH(ComputedGuardThenDivide,
                        "MATCH (x:Person) WHERE x.age + 0 > 10 AND 1000 / x.age > 50 RETURN count(x) AS c");
// Such a test before a later MATCH, or before a type test.
QV_RESIDENT_BENCH(LaterMatchAfterModulo,
                  "MATCH (a:L1) WHERE a.id % (a.age + 1) = 0 MATCH (a)-[:KNOWS]->(b) RETURN count(b)");
QV_RESIDENT_BENCH(LaterLabelAfterModulo,
                  "MATCH (a:Person) WHERE a.id % (a.age + 1) = 0 MATCH (a:L1)-[:KNOWS]->(b) RETURN count(b)");
QV_RESIDENT_BENCH(TypeTestAfterMultiply,
                  "MATCH (a:L1)-[r]->(b) WHERE a.age * b.age > 9000 AND type(r) = 'KNOWS' RETURN count(*)");
// Float aggregates: global, grouped, and over a label subset.
QV_RESIDENT_NODES_BENCH(FloatSumAvg, "MATCH (p:Person) RETURN sum(p.score) AS s, avg(p.score) AS a");
QV_RESIDENT_NODES_BENCH(FloatGroupedMax, "MATCH (n:Person) RETURN n.age AS k, max(n.score) AS m");
QV_RESIDENT_NODES_BENCH(FloatMinDeviation, "MATCH (x:L1) WHERE x.age > 50 RETURN min(x.score), stdev(x.score)");
// Undirected hops (both adjacency rows merged in the host's order): point
// and whole-label starts, rows, counts, one and two hops, list and float
// aggregates over them.
QV_RESIDENT_BENCH(UndirectedOneHop, "MATCH (p:Person {id: 4242})-[:KNOWS]-(q:Person) RETURN q.id");
QV_RESIDENT_BENCH(UndirectedOneHopAll, "MATCH (a:L1)-[:KNOWS]-(b) RETURN b.age");
QV_RESIDENT_BENCH(UndirectedOneHopAllAliased, "MATCH (x:L1)--(y) RETURN y.id AS other, x.age AS years");
QV_RESIDENT_BENCH(UndirectedHopEndFilterCount,
                  "MATCH (a:L1)-[:KNOWS]-(b) WHERE b.age > 90 AND b.city < 500 RETURN count(*)");
QV_RESIDENT_BENCH(UndirectedTwoHops,
                  "MATCH (p:Person)-[:KNOWS]-(:Person)-[:KNOWS]-(r:Person) WHERE p.id = 4242 RETURN count(r)");
QV_RESIDENT_BENCH(UndirectedTwoHopsRows, "MATCH (a {id: 4242})--(b)--(c) RETURN c.id AS far");
QV_RESIDENT_BENCH(UndirectedThenOutgoingRows, "MATCH (a {id: 4242})--(b)-->(c) RETURN b.id, c.id");
QV_RESIDENT_BENCH(UndirectedCollect, "MATCH (a:Person)-[:KNOWS]-(b) WHERE a.id < 20000 RETURN a.id, collect(b.id)");
QV_RESIDENT_BENCH(UndirectedFloatGroup, "MATCH (a:L1)-[:KNOWS]-(b) RETURN a.age AS k, sum(b.score) AS s");
QV_RESIDENT_BENCH(UndirectedDeviation, "MATCH (x:L1)--(y) WHERE x.age > 50 RETURN avg(y.age), stdev(y.score)");
QV_RESIDENT_INDEXED_BENCH(IndexedTwoHopsMap, "MATCH (p:Person {id: $x})-[:KNOWS]->()-[:KNOWS]->(r) RETURN count(r)");
QV_RESIDENT_INDEXED_BENCH(IndexedTwoHopsWhere,
                          "MATCH (p:Person)-[:KNOWS]->()-[:KNOWS]->(r) WHERE p.id = 4242 RETURN count(r)");
QV_RESIDENT_INDEXED_BENCH(IndexedTwoHopsMirrored,
                          "MATCH (p:Person)-[:KNOWS]->()-[:KNOWS]->(r) WHERE $x = p.id RETURN count(r)");
QV_RESIDENT_INDEXED_BENCH(IndexedOneHop, "MATCH (p:Person {id: 4242})-[:KNOWS]->(q:Person) RETURN q.id");

}  // namespace

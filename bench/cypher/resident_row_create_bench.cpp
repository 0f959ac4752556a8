// Row CREATEs of relationships through the engine, on the host (resident
// route declined) and on the resident route over a CPU backend holding a
// current image of the same graph, in one run; the statement's share only
// (no commit). range(0) is the graph's P nodes or the unwound rows (the work
// rows for an UNWIND before a MATCH), range(1) 1 for the resident route. Items are the nodes and relationships created.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "cypher/exec/query_engine.h"
#include "cypher/resident/dispatch.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/store/graph_store.h"
#include "resident_runs.h"

namespace {

using namespace qv;
using execution::ResultValue;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;

// N P nodes {id: i}, and the names the statements write declared.
void build_people(graph::GraphStore& s, std::uint64_t nodes) {
  (void)s.apply(graph::mutation::DeclareLabel{"P", LabelId(1)});
  (void)s.apply(graph::mutation::DeclareLabel{"Q", LabelId(2)});
  (void)s.apply(graph::mutation::DeclareProperty{"id", PropertyId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"v", PropertyId(2)});
  (void)s.apply(graph::mutation::DeclareRelationshipType{"R", types::RelationshipTypeId(1)});
  bench::insert_keyed_nodes(s, nodes);
}

constexpr std::uint64_t kHubs = 10;

// The people and kHubs H nodes {id: i} after them, ends for relationships
// between matched nodes.
void build_people_and_hubs(graph::GraphStore& s, std::uint64_t nodes) {
  build_people(s, nodes);
  (void)s.apply(graph::mutation::DeclareLabel{"H", LabelId(3)});
  for (std::uint64_t i = 0; i < kHubs; ++i) {
    graph::NodeInput in{types::NodeId(nodes + i + 1),
                        types::Layer::OBSERVED,
                        1,
                        {LabelId(3)},
                        {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(i))}}};
    (void)s.apply(graph::mutation::InsertNode{std::move(in)});
  }
}

// The statement over a graph of `nodes` P nodes (and the hubs with
// `hubs`), with `rows` maps {v: i, f: i / 4, name: "n<i>"} as $rows; the
// resident half must be answered by the row-mutation family.
void run(benchmark::State& state, const char* text, std::uint64_t nodes, std::int64_t rows, bool hubs = false) {
  // Two MATCHes reserve scratch for their worst-case product over the
  // image's nodes: the governor's bound is raised for them.
  const bench::ResidentGraph& g =
      bench::resident_graph(nodes, hubs ? build_people_and_hubs : build_people, std::uint64_t{1} << (hubs ? 40 : 34));
  cypher::exec::ExecutionContext context = bench::graph_context(g);
  bench::offer_writes(context, g, nodes + (hubs ? kHubs : 0) + 1, 1);
  if (rows > 0) {
    ResultValue::List list;
    list.reserve(static_cast<std::size_t>(rows));
    for (std::int64_t i = 0; i < rows; ++i) {
      std::vector<ResultValue::Map::Entry> entries;
      entries.emplace_back("f", ResultValue(ScalarValue::float_(static_cast<double>(i) / 4)));
      entries.emplace_back("name", ResultValue(ScalarValue::string("n" + std::to_string(i))));
      entries.emplace_back("v", ResultValue(ScalarValue::integer(i)));
      list.emplace_back(ResultValue::Map::from_entries(std::move(entries)));
    }
    context.parameters.emplace("rows", ResultValue(std::move(list)));
  }
  const bool resident = state.range(1) != 0;
  cypher::resident::set_resident_route_declined_for_testing(!resident);
  cypher::resident::reset_resident_route_counts_for_testing();
  struct Restore {
    ~Restore() { cypher::resident::set_resident_route_declined_for_testing(false); }
  } restore;
  std::uint64_t created = 0;
  for (auto _ : state) {
    auto out = cypher::exec::QueryEngine::execute(text, context);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    using cypher::exec::UpdateCounter;
    created += out->result.statistics[static_cast<std::size_t>(UpdateCounter::NodesCreated)] +
               out->result.statistics[static_cast<std::size_t>(UpdateCounter::RelationshipsCreated)];
    benchmark::DoNotOptimize(out);
  }
  const auto answered = cypher::resident::resident_route_counts_for_testing()[static_cast<std::size_t>(
      cypher::resident::ResidentFamily::RowMutation)];
  if (resident && answered != state.iterations()) {
    state.SkipWithError("the resident route declined the statement");
    return;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(created));
}

std::uint64_t arg(const benchmark::State& state) { return static_cast<std::uint64_t>(state.range(0)); }

// Every matched node gets a new node and a relationship to it.
void BM_RowCreateMatchRelationship(benchmark::State& state) {
  run(state, "MATCH (a:P) CREATE (a)-[:R]->(:Q {v: 1})", arg(state), 0);
}
// The same, with the sum of the created values returned.
void BM_RowCreateMatchRelationshipSum(benchmark::State& state) {
  run(state, "MATCH (a:P) CREATE (a)-[:R]->(b:Q {v: 1}) RETURN sum(b.v) AS s", arg(state), 0);
}
// Properties on both the relationship and the new node, of two kinds.
void BM_RowCreateMatchRelationshipProperties(benchmark::State& state) {
  run(state, "MATCH (a:P) CREATE (a)-[:R {w: 1, k: 'x'}]->(:Q {v: 1, name: 'q'})", arg(state), 0);
}
// Relationships between matched nodes only: every P node to each of the
// kHubs hubs (work rows = kHubs x range(0)), with and without properties,
// MATCHes in either order and the relationship pointing either way.
void BM_RowCreateMatchExistingEnds(benchmark::State& state) {
  run(state, "MATCH (a:P), (h:H) CREATE (a)-[:R]->(h)", arg(state), 0, true);
}
void BM_RowCreateMatchExistingEndsProperties(benchmark::State& state) {
  run(state, "MATCH (h:H) MATCH (p:P) CREATE (p)<-[:S {w: 2}]-(h)", arg(state), 0, true);
}
// The created node returned: its column is rendered from the statement's
// view, so every insert is laid on it.
void BM_RowCreateMatchReturnNode(benchmark::State& state) {
  run(state, "MATCH (a:P) CREATE (a)-[:R]->(b:Q {v: 1}) RETURN b", arg(state), 0);
}
// Two relationships a matched node: a path of two new nodes from it.
void BM_RowCreateMatchTwoRelationships(benchmark::State& state) {
  run(state, "MATCH (a:P) CREATE (a)-[:R]->(:Q {v: 1})-[:R]->(:Q)", arg(state), 0);
}
// Unwound rows times 1,000 matched nodes (range(0) the product).
void BM_RowCreateUnwindMatch(benchmark::State& state) {
  run(state, "UNWIND $rows AS r MATCH (a:P) CREATE (a)-[:R]->(:Q {v: r.v})", 1'000,
      static_cast<std::int64_t>(arg(state) / 1'000));
}
// 1,000 matched nodes times the unwound rows (range(0) the product), the
// MATCH first: the host's rows run match-major, the program's row-major.
void BM_RowCreateMatchThenUnwind(benchmark::State& state) {
  run(state, "MATCH (a:P) UNWIND $rows AS r CREATE (a)-[:R]->(:Q {v: r.v})", 1'000,
      static_cast<std::int64_t>(arg(state) / 1'000));
}
// A SET of every matched node after the CREATE.
void BM_RowCreateMatchThenSetMatched(benchmark::State& state) {
  run(state, "MATCH (a:P) CREATE (b:Q) SET a.x = 1", arg(state), 0);
}
// Each of 1,000 unwound rows MATCHes its node by key over range(0) nodes
// without an index (the host scans them per row), a relationship from it
// and a SET of it.
void BM_RowCreateKeyedMatchSet(benchmark::State& state) {
  run(state, "UNWIND $rows AS r MATCH (a:P {id: r.v}) CREATE (a)-[:R]->(:Q) SET a.seen = r.v", arg(state), 1'000);
}

// N Person nodes {id: i, name: "p<i>"}: keys of text, and two keys a node.
void build_named_people(graph::GraphStore& s, std::uint64_t nodes) {
  (void)s.apply(graph::mutation::DeclareLabel{"Person", LabelId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"id", PropertyId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"name", PropertyId(2)});
  bench::insert_named_nodes(s, nodes);
}

// Batches of 5,000 rows {src, dst, w} (ids drawn over the people; with
// `names` their names too, sname and dname) MATCHing people by key over
// range(0) Person nodes with an equality index on `indexed`, which both
// routes probe.
void run_keys(benchmark::State& state, const char* text, void (*build)(graph::GraphStore&, std::uint64_t),
              PropertyId indexed, bool names) {
  const auto nodes = arg(state);
  const bench::ResidentGraph& g = bench::resident_graph(nodes, build);
  const bench::IndexedGraph& f = bench::indexed_graph(g, LabelId(1), indexed);
  cypher::exec::ExecutionContext context = bench::graph_context(g);
  context.statistics = &*g.statistics;
  context.index_catalog = f.catalog.get();
  bench::offer_writes(context, g, nodes + 1, nodes + 1, f.backend.get());
  ResultValue::List list;
  std::uint64_t x = 0x9E3779B97F4A7C15ull;
  const auto draw = [&] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return static_cast<std::int64_t>(x % nodes);
  };
  for (int i = 0; i < 5'000; ++i) {
    const std::int64_t dst = draw(), src = draw();
    std::vector<ResultValue::Map::Entry> entries;
    if (names) entries.emplace_back("dname", ResultValue(ScalarValue::string("p" + std::to_string(dst))));
    entries.emplace_back("dst", ResultValue(ScalarValue::integer(dst)));
    if (names) entries.emplace_back("sname", ResultValue(ScalarValue::string("p" + std::to_string(src))));
    entries.emplace_back("src", ResultValue(ScalarValue::integer(src)));
    entries.emplace_back("w", ResultValue(ScalarValue::integer(i)));
    list.emplace_back(ResultValue::Map::from_entries(std::move(entries)));
  }
  context.parameters.emplace("rows", ResultValue(std::move(list)));
  const bool resident = state.range(1) != 0;
  bench::run_resident_statement(state, context, text, resident,
                                resident ? std::optional(cypher::resident::ResidentFamily::RowMutation) : std::nullopt);
}
void run_indexed_keys(benchmark::State& state, const char* text) {
  run_keys(state, text, bench::build_person_chain, PropertyId(1), false);
}
// A relationship between two matched people, by a map and by a WHERE.
void BM_RowCreateIndexedKeyedPair(benchmark::State& state) {
  run_indexed_keys(state,
                   "UNWIND $rows AS r MATCH (a:Person {id: r.src}), (b:Person {id: r.dst}) "
                   "CREATE (a)-[:MET {w: r.w}]->(b)");
}
void BM_RowCreateIndexedKeyedWherePair(benchmark::State& state) {
  run_indexed_keys(state,
                   "UNWIND $rows AS row MATCH (x:Person), (y:Person) WHERE x.id = row.src AND row.dst = y.id "
                   "CREATE (x)-[:MET]->(y)");
}
// A new node hung from one matched person, and a SET of that person.
void BM_RowCreateIndexedKeyedSet(benchmark::State& state) {
  run_indexed_keys(state,
                   "UNWIND $rows AS r MATCH (a:Person {id: r.src}) CREATE (a)-[:OWNS]->(:Item {w: r.w}) "
                   "SET a.seen = r.w");
}
// The pair by keys of text (the index on the name), and by two keys a node
// (the index on the first), in both spellings.
void BM_RowCreateIndexedTextPair(benchmark::State& state) {
  run_keys(state,
           "UNWIND $rows AS r MATCH (a:Person {name: r.sname}), (b:Person {name: r.dname}) "
           "CREATE (a)-[:MET {w: r.w}]->(b)",
           build_named_people, PropertyId(2), true);
}
void BM_RowCreateIndexedTwoKeyPair(benchmark::State& state) {
  run_keys(state,
           "UNWIND $rows AS r MATCH (a:Person {id: r.src, name: r.sname}), (b:Person {id: r.dst, name: r.dname}) "
           "CREATE (a)-[:MET]->(b)",
           build_named_people, PropertyId(1), true);
}
void BM_RowCreateIndexedTwoKeyWherePair(benchmark::State& state) {
  run_keys(state,
           "UNWIND $rows AS r MATCH (a:Person), (b:Person) WHERE a.name = r.sname AND a.id = r.src "
           "AND r.dst = b.id AND b.name = r.dname CREATE (a)-[:MET]->(b)",
           build_named_people, PropertyId(1), true);
}
// Unwound rows, each a path of two new nodes.
void BM_RowCreateUnwindPath(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (:P {v: r.v})-[:R]->(:Q)", 1'000, static_cast<std::int64_t>(arg(state)));
}
void BM_RowCreateUnwindPathSum(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (a:P {v: r.v})-[:R]->(:Q) RETURN sum(a.v) AS s", 1'000,
      static_cast<std::int64_t>(arg(state)));
}
// Continuations reading a text and computing from a float, and temporal and
// folded constants written.
void BM_RowCreateUnwindTextContinuation(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (n:P {v: r.v, name: r.name})-[:R]->(:Q) WITH n SKIP 1 RETURN n.name", 1'000,
      static_cast<std::int64_t>(arg(state)));
}
void BM_RowCreateUnwindComputedFloat(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (n:P {f: r.f})-[:R]->(:Q) RETURN n.f * 2 AS g", 1'000,
      static_cast<std::int64_t>(arg(state)));
}
void BM_RowCreateUnwindTemporalConstants(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (:P {v: r.v, d: date('2024-01-01'), k: 1 + 2})-[:R]->(:Q)", 1'000,
      static_cast<std::int64_t>(arg(state)));
}
// CREATE then SET of the created nodes: a property with a RETURN of it,
// a constant and a label, and `+=` of the whole row.
void BM_RowCreateThenSetReturn(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (n:P {name: r.name}) SET n.v = r.v RETURN n.v", 1'000,
      static_cast<std::int64_t>(arg(state)));
}
void BM_RowCreateThenSetLabel(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (n:P {v: r.v}) SET n.k = 1, n:Q", 1'000, static_cast<std::int64_t>(arg(state)));
}
void BM_RowCreateThenSetMerge(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (n:P {v: r.v}) SET n += r", 1'000, static_cast<std::int64_t>(arg(state)));
}
// A row value replacing the CREATE's, `= row`, two SET clauses, and SETs
// of a created relationship.
void BM_RowCreateThenSetReplaceValue(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (n:P {v: r.f}) SET n.v = r.v RETURN n.v", 1'000,
      static_cast<std::int64_t>(arg(state)));
}
void BM_RowCreateThenSetReplaceMap(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (n:P {v: r.v}) SET n = r", 1'000, static_cast<std::int64_t>(arg(state)));
}
void BM_RowCreateThenSetTwoClauses(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (n:P) SET n.v = r.v SET n.name = r.name, n:Q", 1'000,
      static_cast<std::int64_t>(arg(state)));
}
// A REMOVE of a property and a label the CREATE wrote.
void BM_RowCreateThenRemove(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (n:P:Q {v: r.v, name: r.name}) SET n.k = n.name REMOVE n.name, n:Q", 1'000,
      static_cast<std::int64_t>(arg(state)));
}
void BM_RowCreateThenSetRelationship(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (a:P {v: r.v})-[e:R]->(b:Q) SET e.w = r.f, e.k = 1", 1'000,
      static_cast<std::int64_t>(arg(state)));
}
// A map literal's keys, values computed from the row in the SET and in the
// CREATE.
void BM_RowCreateThenSetMapLiteral(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (n:P {v: r.v}) SET n += {k: r.f, name: r.name}", 1'000,
      static_cast<std::int64_t>(arg(state)));
}
void BM_RowCreateThenSetComputed(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (n:P {v: r.v}) SET n.w = r.v * 2 + 1, n.s = r.name + '!' RETURN n.w", 1'000,
      static_cast<std::int64_t>(arg(state)));
}
void BM_RowCreateComputedPath(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (a:P {v: r.v - 1})-[:R {w: r.f / 2.0}]->(b:Q)", 1'000,
      static_cast<std::int64_t>(arg(state)));
}
// A property written again in a later clause, and a REMOVE of what a SET
// wrote.
void BM_RowCreateThenSetAgain(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (n:P {v: r.v}) SET n.w = r.v * 2 + 1 SET n.w = r.v * 2, n += {k: r.name}", 1'000,
      static_cast<std::int64_t>(arg(state)));
}
void BM_RowCreateThenSetRemove(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (n:P {v: r.v}) SET n.t = r.name, n:Q REMOVE n.t, n:Q", 1'000,
      static_cast<std::int64_t>(arg(state)));
}
// range() rows: a path a row, and a node with a computed SET.
void BM_RowCreateRangePath(benchmark::State& state) {
  const std::string text = "UNWIND range(1, " + std::to_string(arg(state)) + ") AS i CREATE (:P {v: i})-[:R]->(:Q)";
  run(state, text.c_str(), 1'000, 0);
}
void BM_RowCreateRangeThenSet(benchmark::State& state) {
  const std::string text =
      "UNWIND range(1, " + std::to_string(arg(state)) + ") AS i CREATE (n:P {v: i}) SET n.w = i * 2, n:Q";
  run(state, text.c_str(), 1'000, 0);
}
// Values computed from what the CREATE and earlier items wrote, built-ins
// over them, and keys() and labels() of the created node returned.
void BM_RowCreateThenSetFromCreated(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (n:P {v: r.v}) SET n.w = n.v * 2, n.x = n.w + r.f RETURN n.x", 1'000,
      static_cast<std::int64_t>(arg(state)));
}
void BM_RowCreateThenSetFunctions(benchmark::State& state) {
  run(state,
      "UNWIND $rows AS r CREATE (n:P {v: r.v, name: r.name}) SET n.s = toString(n.v), n.u = upper(n.name), "
      "n.k = size(coalesce(n.name, '')) + abs(n.v - 50)",
      1'000, static_cast<std::int64_t>(arg(state)));
}
void BM_RowCreateThenSetToInteger(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (a:P {name: r.name})-[e:R]->(b:Q) SET e.i = toInteger(toString(r.f) + '1')",
      1'000, static_cast<std::int64_t>(arg(state)));
}
void BM_RowCreateThenSetKeysLabels(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (n:P {v: r.v}) SET n += r, n:Q RETURN keys(n), labels(n), n.name", 1'000,
      static_cast<std::int64_t>(arg(state)));
}
// A created list joined by a SET of the created node and returned: one
// node without rows, and a node a row.
void BM_RowCreateListAppend(benchmark::State& state) {
  run(state, "CREATE (n:P {p: [1, 2]}) SET n.p = n.p + [3] RETURN n.p", arg(state), 0);
}
// The same one node with an integer: what the list adds.
void BM_RowCreateIntegerAppend(benchmark::State& state) {
  run(state, "CREATE (n:P {p: 1}) SET n.p = n.p + 3 RETURN n.p", arg(state), 0);
}
// One-statement shapes over 10,000 P nodes: the family's fixed cost a
// statement against the host's.
constexpr const char* kOneStatement[] = {
    "CREATE (n:P {p: 1}) SET n.p = n.p + 3 RETURN n.p",
    "CREATE (a:P {v: 1})-[:R]->(b:Q)",
    "MATCH (p:P {id: 5}) CREATE (p)-[:R]->(:Q)",
    "UNWIND [1] AS x CREATE (n:P {v: x})",
    "CREATE (n:P {p: [1, 2]}) SET n.p = n.p + [3] RETURN n.p",
};
void BM_RowCreateOneStatement(benchmark::State& state) { run(state, kOneStatement[state.range(0)], 10'000, 0); }
void BM_RowCreateUnwindListAppend(benchmark::State& state) {
  run(state, "UNWIND $rows AS r CREATE (n:P {v: r.v, tags: ['a', 'b']}) SET n.tags = n.tags + ['c'] RETURN n.tags",
      1'000, static_cast<std::int64_t>(arg(state)));
}

BENCHMARK(BM_RowCreateMatchRelationship)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{10'000, 100'000, 1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateMatchRelationshipSum)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateMatchRelationshipProperties)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateMatchExistingEnds)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{10'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateMatchExistingEndsProperties)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{10'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateMatchReturnNode)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateMatchTwoRelationships)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateUnwindMatch)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateMatchThenUnwind)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateMatchThenSetMatched)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{100'000, 1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateKeyedMatchSet)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateIndexedKeyedPair)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateIndexedKeyedWherePair)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateIndexedKeyedSet)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateIndexedTextPair)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateIndexedTwoKeyPair)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateIndexedTwoKeyWherePair)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{1'000'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateUnwindPath)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateUnwindPathSum)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateUnwindTextContinuation)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateUnwindComputedFloat)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateUnwindTemporalConstants)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateThenSetReturn)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateThenSetLabel)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateThenSetMerge)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateThenSetReplaceValue)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateThenSetReplaceMap)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateThenSetTwoClauses)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateThenRemove)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateThenSetRelationship)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateThenSetMapLiteral)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateThenSetComputed)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateComputedPath)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateThenSetAgain)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateThenSetRemove)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateRangePath)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateRangeThenSet)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateThenSetFromCreated)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateThenSetFunctions)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateThenSetToInteger)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateThenSetKeysLabels)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RowCreateListAppend)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{10'000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RowCreateIntegerAppend)
    ->ArgNames({"nodes", "resident"})
    ->ArgsProduct({{10'000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RowCreateOneStatement)
    ->ArgNames({"shape", "resident"})
    ->ArgsProduct({{0, 1, 2, 3, 4}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_RowCreateUnwindListAppend)
    ->ArgNames({"rows", "resident"})
    ->ArgsProduct({{10'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace

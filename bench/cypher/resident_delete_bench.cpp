// DELETE shapes through the engine, on the host (resident route declined)
// and on a CPU backend holding a current image of the same graph, in one
// run. N Person nodes (the argument) with an integer id, chained by KNOWS
// relationships (i -> i + 1), so each detached node takes two relationships
// along; or the same nodes without relationships. The engine yields the
// statement's mutations without committing them, so every iteration deletes
// from the same graph.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "resident_runs.h"
#include "cypher/view/graph_read_view.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/index/statistics.h"
#include "graph/store/graph_store.h"
#include "graph/store_index/store_index_graph.h"

namespace {

using namespace qv;

// N Person nodes {id: i} and no relationships.
void build_isolated_persons(graph::GraphStore& s, std::uint64_t nodes) {
  (void)s.apply(graph::mutation::DeclareLabel{"Person", types::LabelId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"id", types::PropertyId(1)});
  bench::insert_keyed_nodes(s, nodes);
}

// The Person chain with LIKES relationships i -> i + 7 from every third
// node: an OPTIONAL MATCH walks on from a KNOWS hop's end over LIKES.
void build_chain_with_likes(graph::GraphStore& s, std::uint64_t nodes) {
  bench::build_person_chain(s, nodes);
  (void)s.apply(graph::mutation::DeclareRelationshipType{"LIKES", types::RelationshipTypeId(2)});
  std::uint64_t id = nodes + 1;
  for (std::uint64_t i = 0; i + 7 < nodes; i += 3) {
    graph::EdgeInput in{types::EdgeId(id++),
                        types::NodeId(i + 1),
                        types::NodeId(i + 8),
                        types::RelationshipTypeId(2),
                        types::Layer::OBSERVED,
                        1,
                        {}};
    (void)s.apply(graph::mutation::InsertEdge{std::move(in)});
  }
}

// The same with three Tag nodes beside them, which no relationship meets.
void build_chain_with_likes_and_tags(graph::GraphStore& s, std::uint64_t nodes) {
  build_chain_with_likes(s, nodes);
  (void)s.apply(graph::mutation::DeclareLabel{"Tag", types::LabelId(2)});
  for (std::uint64_t i = 0; i < 3; ++i) {
    graph::NodeInput in{types::NodeId(nodes + 1 + i), types::Layer::OBSERVED, 1, {types::LabelId(2)}, {}};
    (void)s.apply(graph::mutation::InsertNode{std::move(in)});
  }
}

// N unlabelled nodes in components of `size` nodes, each component a path
// (`star` false) or a star around its first node, of relationships T.
void build_components(graph::GraphStore& s, std::uint64_t nodes, std::uint64_t size, bool star) {
  (void)s.apply(graph::mutation::DeclareRelationshipType{"T", types::RelationshipTypeId(1)});
  for (std::uint64_t i = 0; i < nodes; ++i) {
    graph::NodeInput in{types::NodeId(i + 1), types::Layer::OBSERVED, 1, {}, {}};
    (void)s.apply(graph::mutation::InsertNode{std::move(in)});
  }
  std::uint64_t id = 1;
  for (std::uint64_t first = 0; first + size <= nodes; first += size) {
    for (std::uint64_t k = 1; k < size; ++k) {
      const std::uint64_t from = star ? first : first + k - 1;
      graph::EdgeInput in{types::EdgeId(id++),
                          types::NodeId(from + 1),
                          types::NodeId(first + k + 1),
                          types::RelationshipTypeId(1),
                          types::Layer::OBSERVED,
                          1,
                          {}};
      (void)s.apply(graph::mutation::InsertEdge{std::move(in)});
    }
  }
}
// Paths of four Person nodes {id: i}, each T relationship {w: its id % 3}.
void build_weighted_paths_of_four(graph::GraphStore& s, std::uint64_t nodes) {
  (void)s.apply(graph::mutation::DeclareLabel{"Person", types::LabelId(1)});
  (void)s.apply(graph::mutation::DeclareRelationshipType{"T", types::RelationshipTypeId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"id", types::PropertyId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"w", types::PropertyId(2)});
  bench::insert_keyed_nodes(s, nodes);
  std::uint64_t id = 1;
  for (std::uint64_t first = 0; first + 4 <= nodes; first += 4)
    for (std::uint64_t k = 1; k < 4; ++k, ++id) {
      graph::EdgeInput in{types::EdgeId(id),
                          types::NodeId(first + k),
                          types::NodeId(first + k + 1),
                          types::RelationshipTypeId(1),
                          types::Layer::OBSERVED,
                          1,
                          {{types::PropertyId(2), types::ScalarValue::integer(static_cast<std::int64_t>(id % 3))}}};
      (void)s.apply(graph::mutation::InsertEdge{std::move(in)});
    }
}
void build_pairs(graph::GraphStore& s, std::uint64_t nodes) { build_components(s, nodes, 2, false); }
void build_paths_of_four(graph::GraphStore& s, std::uint64_t nodes) { build_components(s, nodes, 4, false); }
void build_stars_of_five(graph::GraphStore& s, std::uint64_t nodes) { build_components(s, nodes, 5, true); }

void run(benchmark::State& state, bench::GraphBuilder build, const char* text, bool resident) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const bench::ResidentGraph& f = bench::resident_graph(nodes, build);
  cypher::exec::ExecutionContext context = bench::graph_context(f);
  context.statistics = &*f.statistics;
  bench::offer_writes(context, f, nodes + 1, nodes + 1);
  bench::run_resident_statement(state, context, text, resident,
                                resident ? std::optional(cypher::resident::ResidentFamily::Delete) : std::nullopt);
}

constexpr const char* kDetachDelete = "MATCH (n:Person) WHERE n.id % 10 = 0 DETACH DELETE n";
constexpr const char* kPlainDelete = "MATCH (n:Person) WHERE n.id % 10 = 0 DELETE n";
constexpr const char* kRelationshipDelete = "MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.id % 10 = 0 DELETE r";
constexpr const char* kDetachDeleteReturning =
    "MATCH (n:Person) WHERE n.id % 10 = 0 WITH n, n.id AS v DETACH DELETE n RETURN sum(v) AS s";
// The DETACH spelled out: each node's relationships through an OPTIONAL
// MATCH, deleted beside it; and a later MATCH walking on from the node.
constexpr const char* kOptionalHopDelete = "MATCH (n:Person) WHERE n.id % 10 = 0 OPTIONAL MATCH (n)-[r]-() DELETE r, n";
// An OPTIONAL MATCH walking on from the end of the first MATCH's hop (its
// start's WHERE, its end's, a second hop first).
constexpr const char* kChainOptionalHopDelete =
    "MATCH (a:Person)-[:KNOWS]->(b) WHERE a.id % 10 = 0 OPTIONAL MATCH (b)-[r:LIKES]->(c) DETACH DELETE c";
constexpr const char* kChainOptionalHopEndFilter =
    "MATCH (a:Person)-[:KNOWS]->(b) WHERE b.id % 10 = 1 OPTIONAL MATCH (b)<-[r:LIKES]-(c) DELETE r";
constexpr const char* kTwoHopOptionalHopDelete =
    "MATCH (x:Person)-[:KNOWS]->()-[:KNOWS]->(m) WHERE x.id % 100 = 3 OPTIONAL MATCH (m)-[k:LIKES]->(t) DELETE k "
    "RETURN count(*) AS rows";
// A first MATCH of one node nothing after names: each Tag repeats the rows.
constexpr const char* kGuardedOptionalHopDelete =
    "MATCH (t:Tag), (a:Person) WHERE a.id % 10 = 0 OPTIONAL MATCH (a)-[r:LIKES]->() DELETE r";
constexpr const char* kGuardedChainOptionalHopDelete =
    "MATCH (t:Tag) MATCH (a:Person)-[:KNOWS]->(b) WHERE a.id % 100 = 1 OPTIONAL MATCH (b)-[r:LIKES]->(c) "
    "DETACH DELETE c";
// The same counted (each Tag repeats the rows, so the count is three
// times the rest's), and an untyped optional hop after the chain (no
// chain relationship leaves the hop's node, so the run is not refused).
constexpr const char* kGuardedOptionalHopCount =
    "MATCH (t:Tag), (a:Person) WHERE a.id % 10 = 0 OPTIONAL MATCH (a)-[r:LIKES]->() DELETE r RETURN count(*) AS c";
constexpr const char* kChainUntypedOptionalHopDelete =
    "MATCH (a:Person)-[:KNOWS]->(b) WHERE a.id % 10 = 0 OPTIONAL MATCH (b)-[r]->(c) DELETE r";
constexpr const char* kChainSameTypeOptionalHopDelete =
    "MATCH (a:Person)-[:KNOWS]->(b) WHERE b.id % 10 = 1 OPTIONAL MATCH (b)-[r:KNOWS|LIKES]->(c) DETACH DELETE c";
// Every undirected trail between two nodes, both ends detached, counted.
constexpr const char* kTrailDelete = "MATCH (a)-[*]-(b) DETACH DELETE a, b RETURN count(*) AS c";
// The same without the count; trails of one direction, type and bounds
// (one endpoint or both, counted or not).
constexpr const char* kTrailDeleteUncounted = "MATCH (a)-[*]-(b) DETACH DELETE a, b";
constexpr const char* kDirectedLongTrailDelete = "MATCH (a)-[:T*2..]->(b) DETACH DELETE a RETURN count(*) AS c";
constexpr const char* kTypedTrailDelete = "MATCH (a)-[:T*]-(b) DETACH DELETE a, b RETURN count(*)";
constexpr const char* kBoundedTrailDelete = "MATCH (a:Person)-[:LIKES*1..3]->(b) DETACH DELETE b";
constexpr const char* kLaterMatchDelete = "MATCH (n:Person) WHERE n.id % 10 = 0 MATCH (n)-[r:KNOWS]->() DELETE r";
// The same with a WHERE keeping most starts, one keeping few (other names,
// the other direction), and the start's WHERE after the walk (every start's
// hops read, then judged).
constexpr const char* kOptionalHopDeleteMost =
    "MATCH (n:Person) WHERE n.id % 10 > 0 OPTIONAL MATCH (n)-[r]-() DELETE r, n";
constexpr const char* kLaterMatchDeleteMost = "MATCH (n:Person) WHERE n.id % 10 > 0 MATCH (n)-[r:KNOWS]->() DELETE r";
constexpr const char* kLaterMatchDeleteFew = "MATCH (p:Person) WHERE p.id % 1000 = 7 MATCH (p)<-[k]-(q) DELETE k";
constexpr const char* kLaterMatchWhereAfter = "MATCH (n:Person) MATCH (n)-[r:KNOWS]->() WHERE n.id % 10 = 0 DELETE r";
// Shapes whose rows miss what the host read: a hop whose far node is
// tested, and a WHERE the pipeline runs itself (a float comparison) after a
// hop and before an optional one (rejected starts and rows are read too).
constexpr const char* kTestedEndDelete =
    "MATCH (a:Person)-[r:KNOWS]->(b:Person) WHERE a.id % 10 = 0 AND b.id % 3 = 1 DELETE r";
constexpr const char* kFloatFilterHopDelete =
    "MATCH (a:Person)-[r:KNOWS]->(b) WHERE a.id % 10 = 0 AND b.id >= 0.5 DELETE r";
// The OPTIONAL hop after a WITH passing the node on, renamed.
constexpr const char* kWithOptionalHopDelete =
    "MATCH (n:Person) WHERE n.id % 10 = 0 WITH n AS m OPTIONAL MATCH (m)-[r]-() DELETE r, m";
constexpr const char* kFloatFilterOptionalHopDelete =
    "MATCH (n:Person) WHERE n.id % 10 = 0 AND n.id >= 0.5 OPTIONAL MATCH (n)-[r]-() DELETE r, n";

// Trails judged by a WHERE of their endpoints (the start, the end, both),
// along relationships a map fixes, deleted whole through a path variable.
constexpr const char* kTrailStartFilterDelete = "MATCH (a:Person)-[:T*]->(b) WHERE a.id % 10 = 0 DETACH DELETE b";
constexpr const char* kTrailEndFilterDelete =
    "MATCH (a:Person)-[:LIKES*1..3]->(b) WHERE b.id % 2 = 0 DETACH DELETE b RETURN count(*) AS c";
constexpr const char* kTrailBothFilterDelete =
    "MATCH (a)-[:T*1..2]-(b) WHERE a.id % 4 = 1 AND b.id % 4 <> 1 DETACH DELETE a, b";
constexpr const char* kTrailMapDelete = "MATCH (a:Person)-[:T* {w: 1}]-(b) DETACH DELETE a RETURN count(*)";
constexpr const char* kTrailMapsDelete = "MATCH (a:Person)-[r:T*1.. {w: 2}]->(b) DETACH DELETE b";
constexpr const char* kTrailPathDelete = "MATCH p = (a:Person)-[:T*2..]->(b) DETACH DELETE p";
constexpr const char* kTrailPathFilterDelete =
    "MATCH p = (a)-[:T*]->(b) WHERE a.id % 8 = 0 DETACH DELETE p RETURN count(*) AS c";
// A first MATCH's node repeating the rows of a RETURN of values, paged.
constexpr const char* kGuardedValuesDelete =
    "MATCH (t:Tag), (a:Person) WHERE a.id % 10 = 0 WITH a, a.id AS v DETACH DELETE a RETURN v";
constexpr const char* kGuardedPagedValuesDelete =
    "MATCH (t:Tag), (a:Person) WHERE a.id % 10 = 0 WITH a, a.id AS v DETACH DELETE a RETURN v SKIP 1000 LIMIT 5000";

// A relationship's property compared with an endpoint's (few rows kept,
// most kept, the end's), a count of an entity the DELETE removes on other
// rows, and an ORDER BY of the returned values (after a Tag guard too).
constexpr const char* kRelationshipVsStartFew = "MATCH (a:Person)-[r:T]->(b) WHERE a.id = r.w DELETE r";
constexpr const char* kRelationshipVsStartMost = "MATCH (a:Person)-[r:T]->(b) WHERE r.w < a.id DELETE r";
constexpr const char* kRelationshipVsEndDetach =
    "MATCH (a:Person)-[r:T]->(b) WHERE b.id % 10 = 1 AND r.w <= b.id DETACH DELETE a RETURN count(*) AS c";
constexpr const char* kCountOfOtherRowsEntity =
    "MATCH (a:Person)-[r:T]->(b) WHERE a.id % 10 = 0 DETACH DELETE b RETURN count(a) AS c";
constexpr const char* kOrderedValuesDelete =
    "MATCH (a:Person) WHERE a.id % 10 = 0 WITH a, a.id AS v DETACH DELETE a RETURN v ORDER BY v DESC LIMIT 100";
constexpr const char* kGuardedOrderedValuesDelete =
    "MATCH (t:Tag), (a:Person) WHERE a.id % 10 = 0 WITH a, a.id AS v DETACH DELETE a RETURN v ORDER BY v "
    "SKIP 10 LIMIT 1000";

// A relationship's test guarding a later remainder by its weight (the
// guard runs in the selection's pipeline in its place), a comparison of the
// values read before the DELETE after it, and a sum after the paging of a
// Tag guard's repeated rows.
constexpr const char* kRelationshipGuardedRemainder =
    "MATCH (a:Person)-[r:T]->(b) WHERE r.w > 0 AND a.id % r.w = 1 DELETE r";
constexpr const char* kComparedValuesDelete =
    "MATCH (a:Person) WHERE a.id % 10 = 0 WITH a, a.id AS v DETACH DELETE a WITH v WHERE v > 500 RETURN sum(v) AS s";
constexpr const char* kGuardedPagedSumDelete =
    "MATCH (t:Tag), (a:Person) WHERE a.id % 10 = 0 WITH a, a.id AS v DETACH DELETE a WITH v SKIP 1000 LIMIT 50000 "
    "RETURN sum(v) AS s";

// A WHERE over the one row a count or sum after the DELETE leaves (kept,
// dropped, after a Tag guard scaled it), and trails between endpoint maps
// (the start's picks the starts, the end's judges each trail, both).
constexpr const char* kFilteredCountDelete =
    "MATCH (n:Person) WHERE n.id % 10 = 0 DETACH DELETE n WITH count(*) AS c WHERE c > 1000 RETURN c";
constexpr const char* kFilteredSumDelete =
    "MATCH (n:Person) WHERE n.id % 10 = 0 WITH n, n.id AS v DETACH DELETE n WITH sum(v) AS s WHERE s % 2 = 1 "
    "RETURN s";
constexpr const char* kGuardedFilteredCountDelete =
    "MATCH (t:Tag), (a:Person) WHERE a.id % 10 = 0 DETACH DELETE a WITH count(*) AS c WHERE c > 10 RETURN c";
constexpr const char* kTrailStartMapDelete = "MATCH (a:Person {id: 4})-[:T*]->(b) DETACH DELETE b";
constexpr const char* kTrailEndMapDelete =
    "MATCH (a:Person)-[:T*1..3]->(b:Person {id: 3}) DETACH DELETE a RETURN count(*) AS c";
constexpr const char* kTrailBothMapsDelete = "MATCH p = (a:Person {id: 8})-[:T* {w: 1}]->(b {id: 9}) DETACH DELETE p";

// ORDER BY, SKIP and LIMIT before the DELETE (few rows, many rows after a
// WHERE, relationships by their start's key).
constexpr const char* kPagedFewDelete = "MATCH (n:Person) WITH n ORDER BY n.id LIMIT 1000 DETACH DELETE n";
constexpr const char* kPagedManyDelete =
    "MATCH (n:Person) WHERE n.id % 10 = 0 WITH n ORDER BY n.id DESC SKIP 100 LIMIT 50000 DETACH DELETE n "
    "RETURN count(*) AS c";
constexpr const char* kPagedRelationshipsDelete =
    "MATCH (a:Person)-[r:T]->(b) WITH a, r ORDER BY a.id LIMIT 5000 DELETE r";

// Trails of a length: the fewest hops raised (a path's length, the
// relationships' size beside an end filter).
constexpr const char* kTrailLengthDelete =
    "MATCH p = (a:Person)-[:T*]->(b) WHERE length(p) >= 2 DETACH DELETE b RETURN count(*) AS c";
constexpr const char* kTrailSizeDelete = "MATCH (a)-[r:T*1..3]-(b) WHERE size(r) > 1 AND b.id > 10 DETACH DELETE a";

// Trails whose every relationship passes a test (most trails kept, few).
constexpr const char* kTrailEveryDelete =
    "MATCH (a:Person)-[r:T*]->(b) WHERE all(x IN r WHERE x.w < 2) DETACH DELETE b RETURN count(*) AS c";
constexpr const char* kTrailEveryFewDelete =
    "MATCH p = (a:Person)-[:T*2..]->(b) WHERE all(x IN relationships(p) WHERE x.w = 0) DETACH DELETE p";

// A bulk delete by keys: `$ids` holds `keys` ids spread evenly over the N
// Person nodes (a tenth of them repeated, a few matching none), each node
// of the chain detached with its two relationships; with the equality
// index on Person(id), which both routes probe, or without it.
constexpr const char* kKeyedDelete = "UNWIND $ids AS i MATCH (n:Person {id: i}) DETACH DELETE n";
constexpr const char* kKeyedWhereDelete = "UNWIND $ids AS i MATCH (n:Person) WHERE n.id = i DETACH DELETE n";
// The same keys as a field of rows given as maps.
constexpr const char* kKeyedRowsDelete = "UNWIND $rows AS r MATCH (n:Person {id: r.id}) DETACH DELETE n";
// Keys of text (each Person's name "p<i>"), through the index on the name.
constexpr const char* kKeyedNameDelete = "UNWIND $ids AS i MATCH (n:Person {name: i}) DETACH DELETE n";

// The Person chain whose nodes also hold the name "p<i>".
void build_named_person_chain(graph::GraphStore& s, std::uint64_t nodes) {
  (void)s.apply(graph::mutation::DeclareLabel{"Person", types::LabelId(1)});
  (void)s.apply(graph::mutation::DeclareRelationshipType{"KNOWS", types::RelationshipTypeId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"id", types::PropertyId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"name", types::PropertyId(2)});
  bench::insert_named_nodes(s, nodes);
  for (std::uint64_t i = 0; i + 1 < nodes; ++i)
    (void)s.apply(graph::mutation::InsertEdge{graph::EdgeInput{types::EdgeId(i + 1),
                                                               types::NodeId(i + 1),
                                                               types::NodeId(i + 2),
                                                               types::RelationshipTypeId(1),
                                                               types::Layer::OBSERVED,
                                                               1,
                                                               {}}});
}

// How the ids are given: integers, the same values as whole floats, or the
// names of those nodes.
enum class KeyKind { Integer, WholeFloat, Name };

void run_keyed(benchmark::State& state, const char* text, bool indexed, bool resident,
               KeyKind kind = KeyKind::Integer) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const auto keys = static_cast<std::uint64_t>(state.range(1));
  const bool named = kind == KeyKind::Name;
  const bench::ResidentGraph& g =
      bench::resident_graph(nodes, named ? build_named_person_chain : bench::build_person_chain);
  const bench::IndexedGraph* f =
      indexed ? &bench::indexed_graph(g, types::LabelId(1), types::PropertyId(named ? 2 : 1)) : nullptr;
  cypher::exec::ExecutionContext context = bench::graph_context(g);
  context.statistics = &*g.statistics;
  if (f) context.index_catalog = f->catalog.get();
  bench::offer_writes(context, g, nodes + 1, nodes + 1, f ? f->backend.get() : nullptr);
  execution::ResultValue::List ids;
  const std::uint64_t step = std::max<std::uint64_t>(nodes / std::max<std::uint64_t>(keys, 1), 1);
  for (std::uint64_t k = 0; k < keys; ++k) {
    std::uint64_t id = (k * step) % nodes;
    if (k % 10 == 9) id = ((k - 1) * step) % nodes;  // a repeat
    if (k % 100 == 50) id = nodes + k;               // none
    switch (kind) {
      case KeyKind::Integer: ids.emplace_back(types::ScalarValue::integer(static_cast<std::int64_t>(id))); break;
      case KeyKind::WholeFloat: ids.emplace_back(types::ScalarValue::float_(static_cast<double>(id))); break;
      case KeyKind::Name: ids.emplace_back(types::ScalarValue::string("p" + std::to_string(id))); break;
    }
  }
  execution::ResultValue::List rows;
  for (const auto& id : ids) {
    std::vector<execution::ResultValue::Map::Entry> entries;
    entries.emplace_back("id", id);
    rows.emplace_back(execution::ResultValue::Map::from_entries(std::move(entries)));
  }
  context.parameters.emplace("ids", execution::ResultValue(std::move(ids)));
  context.parameters.emplace("rows", execution::ResultValue(std::move(rows)));
  bench::run_resident_statement(state, context, text, resident,
                                resident ? std::optional(cypher::resident::ResidentFamily::Delete) : std::nullopt);
}

[[maybe_unused]] const bool keyed_registered = [] {
  struct Keyed {
    const char* name;
    const char* text;
    bool indexed;
    std::vector<std::pair<std::int64_t, std::int64_t>> sizes;  // nodes, keys
    KeyKind kind = KeyKind::Integer;
  };
  // Without the index the host scans every person for each key: smaller
  // graphs keep its run short.
  const Keyed shapes[] = {
      {"KeyedDeleteIndexed", kKeyedDelete, true, {{100'000, 5'000}, {1'000'000, 5'000}}},
      {"KeyedRowsDeleteIndexed", kKeyedRowsDelete, true, {{1'000'000, 5'000}}},
      {"KeyedWhereDeleteIndexed", kKeyedWhereDelete, true, {{10'000, 500}}},
      {"KeyedDeleteUnindexed", kKeyedDelete, false, {{10'000, 500}, {100'000, 500}}},
      {"KeyedWhereDeleteUnindexed", kKeyedWhereDelete, false, {{10'000, 500}}},
      {"KeyedFloatDeleteIndexed", kKeyedDelete, true, {{1'000'000, 5'000}}, KeyKind::WholeFloat},
      {"KeyedNameDeleteIndexed", kKeyedNameDelete, true, {{100'000, 5'000}, {1'000'000, 5'000}}, KeyKind::Name},
  };
  for (const Keyed& shape : shapes)
    for (const bool resident : {false, true}) {
      const std::string name = std::string("BM_") + shape.name + (resident ? "_Resident" : "_Host");
      auto* b = benchmark::RegisterBenchmark(name.c_str(), [shape, resident](benchmark::State& state) {
        run_keyed(state, shape.text, shape.indexed, resident, shape.kind);
      });
      for (const auto& [n, k] : shape.sizes) b->Args({n, k});
      b->Unit(benchmark::kMillisecond);
    }
  return true;
}();

// The nodes without a hop of a pattern (two in three persons have no
// LIKES out), and paging without an ORDER BY (the host's node id order).
constexpr const char* kAbsentHopDelete = "MATCH (n:Person) WHERE NOT (n)-[:LIKES]->() DETACH DELETE n";
constexpr const char* kAbsentAnyHopDelete = "MATCH (n:Person) WHERE NOT (n)--() DELETE n";
constexpr const char* kScanPagedDelete = "MATCH (n:Person) WITH n SKIP 100 LIMIT 1000 DETACH DELETE n";
// Nodes chosen by id: one looked up (no other node read), and a list the
// WHERE tests each Person against.
constexpr const char* kDeleteOneById = "MATCH (n:Person) WHERE id(n) = 5000 DETACH DELETE n";
constexpr const char* kDeleteListedIds =
    "MATCH (n:Person) WHERE id(n) IN [10, 20, 30, 40, 50, 60, 70, 80, 90, 100] DETACH DELETE n";

// Each shape runs on both routes, the host first, registered side by side.
struct Shape {
  const char* name;
  bench::GraphBuilder build;
  const char* text;
  std::vector<std::int64_t> nodes;
};

[[maybe_unused]] const bool registered = [] {
  const Shape shapes[] = {
      {"DetachDeleteTenth", bench::build_person_chain, kDetachDelete, {100'000, 1'000'000, 10'000'000}},
      {"PlainDeleteTenthIsolated", build_isolated_persons, kPlainDelete, {100'000, 1'000'000}},
      {"DeleteTenthRelationships", bench::build_person_chain, kRelationshipDelete, {100'000, 1'000'000}},
      {"DetachDeleteTenthReturningSum", bench::build_person_chain, kDetachDeleteReturning, {100'000, 1'000'000}},
      {"OptionalHopDeleteTenth", bench::build_person_chain, kOptionalHopDelete, {100'000, 1'000'000}},
      {"LaterMatchDeleteTenth", bench::build_person_chain, kLaterMatchDelete, {100'000, 1'000'000}},
      {"OptionalHopDeleteMost", bench::build_person_chain, kOptionalHopDeleteMost, {100'000, 1'000'000}},
      {"LaterMatchDeleteMost", bench::build_person_chain, kLaterMatchDeleteMost, {100'000, 1'000'000}},
      {"LaterMatchDeleteFew", bench::build_person_chain, kLaterMatchDeleteFew, {100'000, 1'000'000}},
      {"LaterMatchWhereAfter", bench::build_person_chain, kLaterMatchWhereAfter, {100'000, 1'000'000}},
      {"TestedEndDelete", bench::build_person_chain, kTestedEndDelete, {100'000, 1'000'000}},
      {"WithOptionalHopDelete", bench::build_person_chain, kWithOptionalHopDelete, {100'000, 1'000'000}},
      {"FloatFilterHopDelete", bench::build_person_chain, kFloatFilterHopDelete, {100'000, 1'000'000}},
      {"FloatFilterOptionalHopDelete", bench::build_person_chain, kFloatFilterOptionalHopDelete, {100'000, 1'000'000}},
      {"ChainOptionalHopDelete", build_chain_with_likes, kChainOptionalHopDelete, {100'000, 1'000'000}},
      {"ChainOptionalHopEndFilter", build_chain_with_likes, kChainOptionalHopEndFilter, {100'000, 1'000'000}},
      {"TwoHopOptionalHopDelete", build_chain_with_likes, kTwoHopOptionalHopDelete, {100'000, 1'000'000}},
      {"GuardedOptionalHopDelete", build_chain_with_likes_and_tags, kGuardedOptionalHopDelete, {100'000, 1'000'000}},
      {"GuardedChainOptionalHopDelete",
       build_chain_with_likes_and_tags,
       kGuardedChainOptionalHopDelete,
       {100'000, 1'000'000}},
      {"GuardedOptionalHopCount", build_chain_with_likes_and_tags, kGuardedOptionalHopCount, {100'000, 1'000'000}},
      {"ChainUntypedOptionalHopDelete", build_chain_with_likes, kChainUntypedOptionalHopDelete, {100'000, 1'000'000}},
      {"ChainSameTypeOptionalHopDelete", build_chain_with_likes, kChainSameTypeOptionalHopDelete, {100'000, 1'000'000}},
      {"TrailDeletePairs", build_pairs, kTrailDelete, {10'000, 100'000, 1'000'000}},
      {"TrailDeletePathsOfFour", build_paths_of_four, kTrailDelete, {10'000, 100'000, 1'000'000}},
      {"TrailDeleteStarsOfFive", build_stars_of_five, kTrailDelete, {10'000, 100'000, 1'000'000}},
      {"TrailDeleteUncountedPathsOfFour", build_paths_of_four, kTrailDeleteUncounted, {100'000, 1'000'000}},
      {"DirectedLongTrailDeletePathsOfFour", build_paths_of_four, kDirectedLongTrailDelete, {100'000, 1'000'000}},
      {"TypedTrailDeleteStarsOfFive", build_stars_of_five, kTypedTrailDelete, {100'000, 1'000'000}},
      {"BoundedTrailDeleteLikes", build_chain_with_likes, kBoundedTrailDelete, {100'000, 1'000'000}},
      {"TrailStartFilterDelete", build_weighted_paths_of_four, kTrailStartFilterDelete, {100'000, 1'000'000}},
      {"TrailEndFilterDelete", build_chain_with_likes, kTrailEndFilterDelete, {100'000, 1'000'000}},
      {"TrailBothFilterDelete", build_weighted_paths_of_four, kTrailBothFilterDelete, {100'000, 1'000'000}},
      {"TrailMapDelete", build_weighted_paths_of_four, kTrailMapDelete, {100'000, 1'000'000}},
      {"TrailMapsDelete", build_weighted_paths_of_four, kTrailMapsDelete, {100'000, 1'000'000}},
      {"TrailPathDelete", build_weighted_paths_of_four, kTrailPathDelete, {100'000, 1'000'000}},
      {"TrailPathFilterDelete", build_weighted_paths_of_four, kTrailPathFilterDelete, {100'000, 1'000'000}},
      {"GuardedValuesDelete", build_chain_with_likes_and_tags, kGuardedValuesDelete, {100'000, 1'000'000}},
      {"GuardedPagedValuesDelete", build_chain_with_likes_and_tags, kGuardedPagedValuesDelete, {100'000, 1'000'000}},
      {"RelationshipVsStartFew", build_weighted_paths_of_four, kRelationshipVsStartFew, {100'000, 1'000'000}},
      {"RelationshipVsStartMost", build_weighted_paths_of_four, kRelationshipVsStartMost, {100'000, 1'000'000}},
      {"RelationshipVsEndDetach", build_weighted_paths_of_four, kRelationshipVsEndDetach, {100'000, 1'000'000}},
      {"CountOfOtherRowsEntity", build_weighted_paths_of_four, kCountOfOtherRowsEntity, {100'000, 1'000'000}},
      {"OrderedValuesDelete", bench::build_person_chain, kOrderedValuesDelete, {100'000, 1'000'000}},
      {"RelationshipGuardedRemainder",
       build_weighted_paths_of_four,
       kRelationshipGuardedRemainder,
       {100'000, 1'000'000}},
      {"ComparedValuesDelete", bench::build_person_chain, kComparedValuesDelete, {100'000, 1'000'000}},
      {"GuardedPagedSumDelete", build_chain_with_likes_and_tags, kGuardedPagedSumDelete, {100'000, 1'000'000}},
      {"GuardedOrderedValuesDelete",
       build_chain_with_likes_and_tags,
       kGuardedOrderedValuesDelete,
       {100'000, 1'000'000}},
      {"FilteredCountDelete", bench::build_person_chain, kFilteredCountDelete, {100'000, 1'000'000}},
      {"FilteredSumDelete", bench::build_person_chain, kFilteredSumDelete, {100'000, 1'000'000}},
      {"GuardedFilteredCountDelete",
       build_chain_with_likes_and_tags,
       kGuardedFilteredCountDelete,
       {100'000, 1'000'000}},
      {"TrailStartMapDelete", build_weighted_paths_of_four, kTrailStartMapDelete, {100'000, 1'000'000}},
      {"TrailEndMapDelete", build_weighted_paths_of_four, kTrailEndMapDelete, {100'000, 1'000'000}},
      {"TrailBothMapsDelete", build_weighted_paths_of_four, kTrailBothMapsDelete, {100'000, 1'000'000}},
      {"TrailLengthDelete", build_weighted_paths_of_four, kTrailLengthDelete, {100'000, 1'000'000}},
      {"TrailSizeDelete", build_weighted_paths_of_four, kTrailSizeDelete, {100'000, 1'000'000}},
      {"TrailEveryDelete", build_weighted_paths_of_four, kTrailEveryDelete, {100'000, 1'000'000}},
      {"TrailEveryFewDelete", build_weighted_paths_of_four, kTrailEveryFewDelete, {100'000, 1'000'000}},
      {"PagedFewDelete", bench::build_person_chain, kPagedFewDelete, {100'000, 1'000'000}},
      {"PagedManyDelete", bench::build_person_chain, kPagedManyDelete, {100'000, 1'000'000}},
      {"PagedRelationshipsDelete", build_weighted_paths_of_four, kPagedRelationshipsDelete, {100'000, 1'000'000}},
      {"AbsentHopDelete", build_chain_with_likes, kAbsentHopDelete, {100'000}},
      {"AbsentAnyHopDelete", build_chain_with_likes_and_tags, kAbsentAnyHopDelete, {100'000, 1'000'000}},
      {"ScanPagedDelete", bench::build_person_chain, kScanPagedDelete, {100'000, 1'000'000}},
      {"DeleteOneById", bench::build_person_chain, kDeleteOneById, {100'000, 1'000'000}},
      {"DeleteListedIds", bench::build_person_chain, kDeleteListedIds, {100'000, 1'000'000}},
  };
  for (const Shape& shape : shapes)
    for (const bool resident : {false, true}) {
      const std::string name = std::string("BM_") + shape.name + (resident ? "_Resident" : "_Host");
      auto* b = benchmark::RegisterBenchmark(
          name.c_str(), [shape, resident](benchmark::State& state) { run(state, shape.build, shape.text, resident); });
      for (const std::int64_t n : shape.nodes) b->Arg(n);
      b->Unit(benchmark::kMillisecond);
    }
  return true;
}();

// The overlay a bulk DETACH DELETE leaves, alone: every tenth node of the
// chain (`n.id % 10 = 0`) deleted with its relationships through a fresh
// statement view, in the ascending batches of 4,096 that the resident
// publication hands it, the view's destruction included (writing and
// freeing the overlay's entries is most of it). Shares nothing with the
// engine's graphs, so 10M holds one store alone.
void BM_ViewBatchDetachDeleteTenth(benchmark::State& state) {
  constexpr std::uint64_t kBatch = 4096;
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  static std::map<std::uint64_t, std::unique_ptr<graph::GraphStore>> stores;
  std::unique_ptr<graph::GraphStore>& g = stores[nodes];
  if (!g) {
    g = std::make_unique<graph::GraphStore>();
    bench::build_person_chain(*g, nodes);
  }
  std::vector<cypher::GraphReadView::NodeDeletion> batch;
  std::vector<types::EdgeId> detached;
  for (auto _ : state) {
    auto view = std::make_unique<cypher::GraphReadView>(*g);
    detached.clear();
    for (std::uint64_t first = 0; first < nodes; first += 10 * kBatch) {
      batch.clear();
      for (std::uint64_t i = first; i < std::min(nodes, first + 10 * kBatch); i += 10)
        batch.push_back({types::NodeId(i + 1), true});
      std::size_t applied = 0;
      if (!view->delete_nodes(batch, g->revision() + 1, applied, &detached) || applied != batch.size()) {
        state.SkipWithError("batch deletion failed");
        return;
      }
    }
    benchmark::DoNotOptimize(view->nodes().size());
    view.reset();
  }
  state.counters["relationships"] = static_cast<double>(detached.size());
}
BENCHMARK(BM_ViewBatchDetachDeleteTenth)
    ->Arg(1'000'000)
    ->Arg(3'000'000)
    ->Arg(10'000'000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

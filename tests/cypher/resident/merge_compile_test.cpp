// MERGE through the engine on the resident route against the host's own
// answer for the same statement on the same graph: the graph mutations in
// order, the read and write set, the counters, the rows and any error must
// be equal, and the route must have answered exactly the statements it
// takes.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "cypher/resident_write_run.h"
#include "execution/backend/resident_delta.h"

namespace qv::cypher::resident::merge_compile_test {
namespace {

using execution::ResultValue;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;

// Person nodes 1..6 {id: i, name: "p<i>"}, a KNOWS from 1 to 2 and one from
// 1 to 3 {w: 1}, a KNOWS from 4 to 5 {w: 1.0}, two Dup nodes {id: 1} and a
// Mixed {v: 1.0}; the backend holds the store's image.
struct Graph : test_support::WriteGraph {
  Graph() {
    declare({"Person", "Dup", "Mixed"}, {"id", "name", "v", "w"}, {"KNOWS"});
    for (std::int64_t i = 1; i <= 6; ++i)
      node(static_cast<std::uint64_t>(i), {LabelId(1)},
           {{PropertyId(1), ScalarValue::integer(i)}, {PropertyId(2), ScalarValue::string("p" + std::to_string(i))}});
    node(7, {LabelId(2)}, {{PropertyId(1), ScalarValue::integer(1)}});
    node(8, {LabelId(2)}, {{PropertyId(1), ScalarValue::integer(1)}});
    node(9, {LabelId(3)}, {{PropertyId(3), ScalarValue::float_(1.0)}});
    edge(2, 1, 2, {});
    edge(3, 1, 3, {{PropertyId(4), ScalarValue::integer(1)}});
    edge(4, 4, 5, {{PropertyId(4), ScalarValue::float_(1.0)}});
    hold_image();
  }

  types::Result<exec::ExecutionOutput> run(const std::string& text, bool resident, const ResultValue& rows) {
    exec::Parameters parameters;
    parameters.emplace("rows", rows);
    parameters.emplace("id", ResultValue(ScalarValue::integer(4)));
    parameters.emplace("text", ResultValue(ScalarValue::string("t")));
    return WriteGraph::run(text, resident, std::move(parameters));
  }
};

std::uint64_t answered() {
  return resident_route_counts_for_testing()[static_cast<std::size_t>(ResidentFamily::RowMutation)];
}

// Maps of integer entries; a missing key is left out of its map.
ResultValue rows_of(std::vector<std::vector<std::pair<std::string, std::int64_t>>> rows) {
  ResultValue::List list;
  for (auto& row : rows) {
    std::sort(row.begin(), row.end());
    std::vector<ResultValue::Map::Entry> entries;
    for (const auto& [key, value] : row) entries.emplace_back(key, ResultValue(ScalarValue::integer(value)));
    list.emplace_back(ResultValue::Map::from_entries(std::move(entries)));
  }
  return ResultValue(std::move(list));
}

// One-entry maps of strings under `key`.
ResultValue text_rows(const std::string& key, std::vector<std::string> values) {
  ResultValue::List list;
  for (auto& v : values) {
    std::vector<ResultValue::Map::Entry> entries;
    entries.emplace_back(key, ResultValue(ScalarValue::string(v)));
    list.emplace_back(ResultValue::Map::from_entries(std::move(entries)));
  }
  return ResultValue(std::move(list));
}

// A list of plain scalars.
ResultValue scalars(std::vector<ScalarValue> values) {
  ResultValue::List list;
  for (auto& v : values) list.emplace_back(std::move(v));
  return ResultValue(std::move(list));
}

struct Case {
  const char* text;
  ResultValue rows;
  bool taken;
};

TEST(ResidentMerge, AnswersAreTheHosts) {
  const ResultValue mixed =
      rows_of({{{"id", 2}, {"n", 1}}, {{"id", 50}, {"n", 2}}, {{"id", 50}, {"n", 3}}, {{"id", 51}}});
  const ResultValue pairs = rows_of({{{"a", 1}, {"b", 2}},
                                     {{"a", 1}, {"b", 2}},
                                     {{"a", 2}, {"b", 60}},
                                     {{"a", 60}, {"b", 2}},
                                     {{"a", 61}, {"b", 61}},
                                     {{"a", 60}, {"b", 2}}});
  // No row joins a node to itself: undirected MERGE takes these.
  const ResultValue apart = rows_of({{{"a", 1}, {"b", 2}},
                                     {{"a", 2}, {"b", 1}},
                                     {{"a", 3}, {"b", 1}},
                                     {{"a", 2}, {"b", 60}},
                                     {{"a", 60}, {"b", 2}},
                                     {{"a", 1}, {"b", 3}}});
  const ResultValue names = text_rows("name", {"p1", "new", "new", "", "p2"});
  const std::vector<Case> cases = {
      // Node MERGE: a row matching what an earlier row created, ON CREATE
      // and ON MATCH items in order, a null written over nothing.
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n.name = 'new', n.n = r.n "
       "ON MATCH SET n.n = r.n, n.gone = null",
       mixed, true},
      {"MERGE (n:Person {id: 3}) ON MATCH SET n.name = 'p3', n.name = 'again'", {}, true},
      {"MERGE (n:Person {id: $id}) ON MATCH SET n.t = $text", {}, true},
      {"MERGE (:Person:Extra {id: 1, name2: 7})", {}, true},
      {"MERGE (n:Unknown {id: 1}) ON CREATE SET n.k = 1", {}, true},
      // Relationship MERGE between the clauses' nodes: existing, repeated in
      // the batch, reversed, a self-loop, between created nodes.
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (a)-[k:KNOWS]->(b) "
       "ON CREATE SET k.c = r.a ON MATCH SET k.m = r.b",
       pairs, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (a)-[:LIKES]->(b)", pairs, true},
      // MATCH, then one MERGE: a row whose MATCH finds nothing is dropped.
      {"MATCH (a:Person {id: 1}), (b:Person {id: 4}) MERGE (a)-[:KNOWS]->(b)", {}, true},
      {"MATCH (a:Person {id: 1}), (b:Person {id: 2}) MERGE (a)-[k:KNOWS]->(b) ON MATCH SET k.w = 1", {}, true},
      {"UNWIND $rows AS r MATCH (a:Person {id: r.a}), (b:Person {id: r.b}) MERGE (a)-[k:KNOWS]->(b) "
       "ON CREATE SET k.c = r.a",
       pairs, true},
      {"MATCH (a:Person {id: 99}) MERGE (a)-[:KNOWS]->(a)", {}, true},
      {"MATCH (a:Dup {id: 1}), (b:Person {id: 1}) MERGE (a)-[:KNOWS]->(b)", {}, true},
      {"MATCH (a:Person {id: 1}) MERGE (b:Person {id: 2}) MERGE (a)-[:KNOWS]->(b)", {}, true},
      // A constant WHERE without an index: ConstantWheresReadWhatTheHostReads.
      {"MATCH (a:Person) WHERE a.id = 1 MERGE (a)-[:KNOWS]->(a)", {}, true},
      {"MATCH (p:Person) WHERE 3 = p.id MERGE (c:City {name: p.name}) RETURN c.name", {}, true},
      // The host's: a null key fails, more than one match binds each, a
      // stored float compares across kinds, a string key, a SET of a key,
      // other directions, bound variables reused.
      // String keys: existing, created and met again, empty; mixed with an
      // integer key; a string never equals a stored integer.
      {"MERGE (n:Person {name: 'p1'}) ON MATCH SET n.m = 1", {}, true},
      {"UNWIND $rows AS r MERGE (n:Person {name: r.name}) ON CREATE SET n.c = true ON MATCH SET n.m = true", names,
       true},
      {"UNWIND $rows AS r MERGE (n:Person {id: 2, name: r.name})", names, true},
      {"MERGE (n:Person {id: '1'})", {}, true},
      // Label and map items, in the statement's order with property items:
      // names declared as the host declares them, a label already there,
      // a map's entries sorted with the last of equal keys kept, a null
      // entry written, a map item on a relationship.
      {"MERGE (n:Person {id: 1}) ON MATCH SET n:Seen, n.s = 1, n:Seen:Other", {}, true},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n:New, n += {z: r.n, a: 1, z: 2}, n.k = 0 "
       "ON MATCH SET n += {b: null, name: 'p2'}, n:Old",
       mixed, true},
      {"MERGE (n:Person {id: 2}) ON MATCH SET n += {}", {}, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (a)-[k:KNOWS]->(b) "
       "ON MATCH SET k += {w: r.a, v: 1} ON CREATE SET k += {c: r.b}",
       pairs, true},
      // Directions: right to left walks the end's incoming relationships;
      // undirected matches either way and creates left to right.
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (a)<-[:KNOWS]-(b)", pairs, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (a)-[k:KNOWS]-(b) "
       "ON CREATE SET k.c = r.a ON MATCH SET k.m = r.b",
       apart, true},
      {"MATCH (a:Person {id: 2}), (b:Person {id: 1}) MERGE (a)-[:KNOWS]-(b)", {}, true},
      // Relationship keys: an image relationship matched by its key, in
      // either direction; a key no image relationship has; rows matching
      // what earlier rows created with the same key, not with another; a
      // string key.
      {"MATCH (a:Person {id: 1}), (b:Person {id: 3}) MERGE (a)-[k:KNOWS {w: 1}]->(b) ON MATCH SET k.m = 2", {}, true},
      {"MATCH (a:Person {id: 3}), (b:Person {id: 1}) MERGE (a)<-[k:KNOWS {w: 1}]-(b) RETURN k.w", {}, true},
      {"MATCH (a:Person {id: 3}), (b:Person {id: 1}) MERGE (a)-[k:KNOWS {w: 1}]-(b) ON MATCH SET k.u = true", {}, true},
      {"MATCH (a:Person {id: 1}), (b:Person {id: 3}) MERGE (a)-[:KNOWS {w: 2}]->(b)", {}, true},
      {"MATCH (a:Person {id: 1}), (b:Person {id: 2}) MERGE (a)-[:KNOWS {since: 'x'}]->(b)", {}, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (a)-[k:KNOWS {w: r.a, v: "
       "r.b}]->(b) "
       "ON CREATE SET k.c = 1 ON MATCH SET k.m = 1 RETURN k.w, k.v",
       pairs, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: 1}) MERGE (b:Person {id: 2}) MERGE (a)-[:LIKES {w: r.a}]->(b)", pairs,
       true},
      // A stored whole float equals the integer key of its value.
      {"MATCH (a:Person {id: 4}), (b:Person {id: 5}) MERGE (a)-[:KNOWS {w: 1}]->(b)", {}, true},
      // The host's: a null key fails, a keyless clause meets two
      // relationships the statement created, a SET of a key.
      {"UNWIND $rows AS r MATCH (a:Person {id: 1}), (b:Person {id: 2}) MERGE (a)-[:KNOWS {w: r.a}]->(b)",
       rows_of({{{"a", 1}}, {}}), false},
      {"UNWIND $rows AS r MERGE (a:Person {id: 1}) MERGE (b:Person {id: 2}) MERGE (a)-[:LIKES {w: r.a}]->(b) "
       "MERGE (a)-[:LIKES]->(b)",
       pairs, false},
      {"MATCH (a:Person {id: 1}), (b:Person {id: 3}) MERGE (a)-[k:KNOWS {w: 1}]->(b) ON MATCH SET k.w = 2", {}, false},
      // A float literal key equals the integer of its value.
      {"MATCH (a:Person {id: 1}), (b:Person {id: 3}) MERGE (a)-[:KNOWS {w: 1.0}]->(b)", {}, true},
      // A path named on a relationship clause, its nodes as written.
      {"MATCH (a:Person {id: 1}), (b:Person {id: 2}) MERGE p = (a)-[:KNOWS]->(b) RETURN p", {}, true},
      {"MATCH (a:Person {id: 2}), (b:Person {id: 1}) MERGE p = (a)<-[:KNOWS]-(b) RETURN p, a.id", {}, true},
      {"MATCH (a:Person {id: 2}), (b:Person {id: 1}) MERGE p = (a)-[:KNOWS]-(b) RETURN p", {}, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE p = (a)-[:KNOWS {w: r.a}]->(b) "
       "RETURN p",
       pairs, true},
      {"MATCH (a:Person {id: 1}), (b:Person {id: 4}) MERGE p = (a)-[:KNOWS]->(b)", {}, true},
      // A node clause's path: its one node.
      {"MERGE p = (n:Person {id: 1}) RETURN p", {}, true},
      {"MATCH (a:Person {id: 1}), (b:Person {id: 2}) MERGE p = (a)-[:KNOWS]->(b) RETURN length(p)", {}, false},
      // RETURN of entities and of properties no item writes.
      {"MERGE (n:Person {id: 3}) RETURN n", {}, true},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n.c = r.n RETURN n.id AS id, n, n.name", mixed,
       true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (a)-[k:KNOWS]->(b) "
       "RETURN a.id, k, b",
       pairs, true},
      {"MATCH (a:Person {id: 1}), (b:Person {id: 2}) MERGE (a)-[k:KNOWS]->(b) RETURN k, b.name", {}, true},
      {"MERGE (n:Person {id: 1}) RETURN n.name", {}, true},
      // By labels alone: one node, none (created, then met by later rows),
      // or two, which the host binds both.
      {"MERGE (n:Mixed) ON MATCH SET n.m = 1 RETURN n.v, n.m", {}, true},
      {"UNWIND $rows AS r MERGE (n:Fresh) ON CREATE SET n.c = r.id ON MATCH SET n.m = r.id RETURN n.c, n.m",
       rows_of({{{"id", 1}}, {{"id", 2}}}), true},
      {"MATCH (a:Person {id: 1}), (m:Mixed) MERGE (a)-[k:KNOWS]->(m) RETURN count(k)", {}, true},
      {"MERGE (n:Dup) RETURN n.id", {}, true},
      // Paged after the sort; computed keys and values; a key read from
      // the matched node.
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) RETURN n.id ORDER BY n.id DESC SKIP 1 LIMIT 2",
       rows_of({{{"id", 3}}, {{"id", 9}}, {{"id", 1}}, {{"id", 9}}}), true},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id + 1}) ON CREATE SET n.v = r.id * 2 RETURN n.id, n.v",
       rows_of({{{"id", 3}}, {{"id", 9}}, {{"id", 9}}}), true},
      {"MATCH (a:Person {id: 2}) MERGE (b:Person {name: a.name}) RETURN b.id", {}, true},
      // A label item of the clause's own label changes nothing; a RETURN
      // reads what the items wrote once every row ran, as the host's does.
      {"MERGE (n:Person {id: 1}) ON MATCH SET n:Person", {}, true},
      {"MERGE (n:Person {id: 1}) ON MATCH SET n.name = 'x' RETURN n.name", {}, true},
      // A stored whole float equals the integer key of its value; a text
      // key equals no float.
      {"MERGE (n:Mixed {v: 1}) ON MATCH SET n.m = 1", {}, true},
      {"MERGE (n:Mixed {v: 'a'})", {}, true},
      // Returned, the matched key is the stored float, not the key written.
      {"MERGE (n:Mixed {v: 1}) RETURN n.v", {}, true},
      {"MATCH (a:Person {id: 4}), (b:Person {id: 5}) MERGE (a)-[k:KNOWS {w: 1}]->(b) RETURN k.w", {}, true},
      // An undirected loop, made once and then met once, as the host meets
      // it.
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (a)-[:KNOWS]-(b)", pairs, true},
      {"MERGE (a:Person {id: 1}) MERGE (a)-[:KNOWS]-(a)", {}, true},
      // The host's: a null key fails, more than one match binds each, a
      // SET of a key or of a label another clause matches by, a RETURN of
      // an expression, bound variables reused.
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id})", rows_of({{{"id", 1}}, {}}), false},
      {"MERGE (n:Dup {id: 1}) ON MATCH SET n.m = 1", {}, true},
      {"MERGE (n:Person {id: 1}) ON MATCH SET n.id = 2", {}, false},
      {"MERGE (n:Person {id: 1}) ON MATCH SET n += {id: 2}", {}, false},
      {"MERGE (n:Person {id: 1}) ON MATCH SET n = {id: 2}", {}, false},
      {"MERGE (n:Person {id: 1}) MERGE (m:Seen {id: 1}) ON CREATE SET n:Seen", {}, false},
      {"MERGE (n:Person {id: 1}) RETURN n.id + 1", {}, false},
      {"MERGE (n:Person {id: 1}) RETURN DISTINCT n.id + 1", {}, false},
      // No rows: nothing is matched or written, on either route.
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id})", ResultValue(ResultValue::List{}), true},
      // One literal unwound, filtered and made distinct: the MERGE of the
      // literal when the filter holds for it, matched or created, the
      // literal on either side, a string key.
      {"UNWIND [5] AS v WITH v WHERE v > 3 WITH DISTINCT v AS w MERGE (n:Person {id: w}) RETURN n.id", {}, true},
      {"UNWIND [50] AS v WITH v WHERE 3 <= v WITH DISTINCT v AS w MERGE (n:Person {id: w}) RETURN n.id AS k", {}, true},
      {"UNWIND ['p2'] AS v WITH v WHERE v <> 'x' WITH DISTINCT v AS w MERGE (n:Person {name: w}) "
       "RETURN n.name",
       {},
       true},
      {"UNWIND [5] AS v WITH v WHERE v = 5 WITH DISTINCT v AS w MERGE (n:Person {id: w}) RETURN n.id", {}, true},
      // The host's: a filter false, null or incomparable for the literal,
      // two elements, a key matching two nodes, a RETURN of another key.
      {"UNWIND [5] AS v WITH v WHERE v > 10 WITH DISTINCT v AS w MERGE (n:Person {id: w}) RETURN n.id", {}, false},
      {"UNWIND [5] AS v WITH v WHERE v = null WITH DISTINCT v AS w MERGE (n:Person {id: w}) RETURN n.id", {}, false},
      {"UNWIND [5] AS v WITH v WHERE v < 'a' WITH DISTINCT v AS w MERGE (n:Person {id: w}) RETURN n.id", {}, false},
      {"UNWIND [5] AS v WITH v WHERE v > 3 WITH v WITH DISTINCT v AS w MERGE (n:Person {id: w}) RETURN n.id",
       {},
       false},
      {"UNWIND [5, 6] AS v WITH v WHERE v > 3 WITH DISTINCT v AS w MERGE (n:Person {id: w}) RETURN n.id", {}, false},
      {"UNWIND [1] AS v WITH v WHERE v > 0 WITH DISTINCT v AS w MERGE (n:Dup {id: w}) RETURN n.id", {}, true},
      {"UNWIND [5] AS v WITH v WHERE v > 3 WITH DISTINCT v AS w MERGE (n:Person {id: w}) RETURN n.name", {}, false},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
  }
}

// Several matches of a MATCH, or of a node MERGE that only MATCHes precede,
// on a row: each binds a row of its own, as the host's rows follow every
// match, in the host's order (no ORDER BY: the rows are compared in order),
// with the host's counters; the rows multiply for the clauses after it.
TEST(ResidentMerge, SeveralMatchesBindARowEachAsTheHost) {
  const ResultValue ids = rows_of({{{"id", 1}, {"n", 1}}, {{"id", 2}, {"n", 2}}, {{"id", 1}, {"n", 3}}});
  const std::vector<Case> cases = {
      // Every person, then a MERGE keyed on the matched node: created once
      // a name, matched by the later rows.
      {"MATCH (p:Person) MERGE (c:City {name: p.name}) ON CREATE SET c.by = p.id RETURN p.id, c.name", {}, true},
      {"MATCH (p:Person) MERGE (d:Dup {id: 1}) ON MATCH SET d.last = p.id RETURN p.id, d.last", {}, true},
      // Two MATCHes multiply: every pair, in the MATCHes' order.
      {"MATCH (a:Person), (b:Dup) MERGE (a)-[k:KNOWS]->(b) RETURN a.id, b.id, k", {}, true},
      {"MATCH (a:Person), (b:Person) MERGE (a)-[k:KNOWS]->(b) ON MATCH SET k.again = true RETURN count(*)", {}, true},
      {"MATCH (a:Person {id: 1}), (b:Person) MERGE (a)-[:KNOWS]->(b) RETURN b.id ORDER BY b.id DESC", {}, true},
      {"MATCH (a:Dup), (b:Mixed) MERGE (a)-[:AT]->(b) MERGE (b)-[:BACK]->(a) RETURN a, b", {}, true},
      // A node MERGE matching several, alone, per unwound row, after a
      // MATCH that multiplied too, sorted and paged.
      {"MERGE (n:Dup) ON MATCH SET n.m = 1 RETURN n.id, n.m", {}, true},
      {"UNWIND $rows AS r MERGE (n:Dup {id: r.id}) ON CREATE SET n.c = r.n ON MATCH SET n.m = r.n RETURN n.c, n.m", ids,
       true},
      {"MATCH (p:Person) MERGE (n:Dup) RETURN p.id, n.id", {}, true},
      {"UNWIND $rows AS r MATCH (d:Dup {id: r.id}) MERGE (e:Echo {n: r.n}) MERGE (d)-[:E]->(e) RETURN count(e)", ids,
       true},
      {"UNWIND $rows AS r MERGE (n:Dup {id: r.id}) RETURN n.id ORDER BY n.id SKIP 1 LIMIT 2", ids, true},
      // Paged without a sort: the rows in the host's order.
      {"MATCH (p:Person) MERGE (c:City {name: p.name}) RETURN c.name LIMIT 3", {}, true},
      {"MATCH (a:Person), (b:Dup) MERGE (a)-[:KNOWS]->(b) RETURN a.id, b.id SKIP 7", {}, true},
      {"UNWIND $rows AS r MERGE (n:Dup {id: r.id}) RETURN n.id, r.n SKIP 1 LIMIT $id", ids, false},
      {"UNWIND $rows AS r MERGE (n:Dup {id: r.id}) ON MATCH SET n.m = r.n RETURN n.m SKIP 1 LIMIT $id", ids, true},
      {"MATCH (p:Person) MERGE (c:City {name: p.name}) RETURN count(*) LIMIT 0", {}, true},
      // DISTINCT keeps each row's first occurrence, before the sort and
      // the paging.
      {"MATCH (p:Person) MERGE (d:Dup) RETURN DISTINCT d.id LIMIT 1", {}, true},
      {"MATCH (p:Person) MERGE (d:Dup) ON MATCH SET d.m = p.id RETURN DISTINCT d, d.m ORDER BY d.m DESC", {}, true},
      {"MATCH (a:Person), (b:Dup) MERGE (a)-[k:KNOWS]->(b) RETURN DISTINCT b.id, a.name SKIP 1 LIMIT 3", {}, true},
      {"UNWIND $rows AS r MERGE (n:Dup {id: r.id}) RETURN DISTINCT n.id, n", ids, true},
      {"MERGE (n:Person {id: 1}) RETURN DISTINCT n", {}, true},
      {"MATCH (p:Person) MERGE (c:City {name: p.name}) RETURN DISTINCT count(*)", {}, true},
      // A row's value in a WHERE is never sought: the host's scan reads
      // every person before its filter, and so does the route.
      {"UNWIND $rows AS r MATCH (p:Person) WHERE p.id = r.id MERGE (c:City {name: p.name}) RETURN c.name", ids, true},
      {"UNWIND $rows AS r MATCH (p:Person) WHERE r.id = p.id MERGE (c:City {name: p.name}) RETURN c.name", ids, true},
      // Several after a clause that writes, or of a relationship: the host's.
      {"MERGE (a:Person {id: 1}) MERGE (d:Dup) RETURN d.id", {}, false},
      {"MERGE (a:Person {id: 1}) MERGE (b:Person {id: 2}) CREATE (a)-[:KNOWS]->(b) MERGE (a)-[:KNOWS]->(b)", {}, false},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
  }
}

// A constant WHERE without an index is compared in the host's scan: where
// the host reads through the image (`context.backend`), the image narrows
// an integer column's scan to the nodes equal to it, and only those are
// read; a text or a float constant, or no image to read through, reads
// every labelled node. The route reads what the host reads either way; a
// stored float is the host's, as is a conjunct beside a narrowed
// comparison. Keys without an index, looked up key by key or all at once,
// likewise.
TEST(ResidentMerge, ConstantWheresReadWhatTheHostReads) {
  std::vector<std::vector<std::pair<std::string, std::int64_t>>> keys;
  for (std::int64_t i = 0; i < 40; ++i) keys.push_back({{"id", i % 23}, {"n", i}});
  const ResultValue many = rows_of(keys);
  const std::vector<Case> cases = {
      {"MATCH (a:Person) WHERE a.id = 1 MERGE (a)-[:KNOWS]->(a)", {}, true},
      {"MATCH (p:Person) WHERE 3 = p.id MERGE (p)-[:KNOWS]->(c:City {name: p.name}) RETURN c.name", {}, true},
      {"MATCH (p:Person) WHERE p.id = $id MERGE (c:City {name: p.name}) ON CREATE SET c.by = p.id RETURN c.name",
       {},
       true},
      {"MATCH (p:Person) WHERE p.name = 'p2' MERGE (p)-[:KNOWS]->(c:City {name: p.name}) RETURN c.name", {}, true},
      {"MATCH (d:Dup) WHERE d.id = 1 MERGE (e:Echo {n: 1}) MERGE (d)-[:E]->(e) RETURN d.id", {}, true},
      {"MATCH (p:Person) WHERE p.id = 9 MERGE (c:City {name: 'none'})", {}, true},
      {"UNWIND $rows AS r MATCH (p:Person) WHERE p.id = 2 MERGE (c:City {name: p.name}) ON CREATE SET c.n = r.id "
       "ON MATCH SET c.m = r.id RETURN c.n, c.m",
       rows_of({{{"id", 1}}, {{"id", 2}}}), true},
      // Over a column that holds a float: every labelled node read, the
      // float among them equal to the integer of its value.
      {"MATCH (m:Mixed) WHERE m.v = 1 MERGE (m)-[:KNOWS]->(c:City {name: 'x'}) RETURN count(*)", {}, true},
      // Without an index a few integer keys are each found by a walk of the
      // column, more by one map of every labelled node's key: the rows past
      // the sixteenth key meet the nodes the earlier ones created.
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n.n = r.n ON MATCH SET n.m = r.n "
       "RETURN n.id, n.n, n.m",
       many, true},
  };
  for (const bool through_image : {false, true}) {
    for (const auto& c : cases) {
      Graph g;
      SCOPED_TRACE(through_image ? "through the image" : "store alone");
      test_support::expect_hosts_answer(
          c.text,
          [&](bool resident) {
            exec::Parameters parameters;
            parameters.emplace("rows", c.rows);
            parameters.emplace("id", ResultValue(ScalarValue::integer(4)));
            return test_support::run_write(g.store, *g.backend, c.text, resident, std::move(parameters), nullptr,
                                           1'700'000'000'000'000'000, through_image);
          },
          answered, c.taken, true);
    }
  }
}

// A label item naming a label a later node MERGE (with keys or without) or
// a later path's node matches by: that clause meets every node the item
// labelled, stored (not posted under the label in its index) or created,
// as the host's later clause does, reading what the host reads; an earlier
// clause is not moved. A label the catalog lacks is on the item's nodes
// alone. Several matches after the write are the host's.
TEST(ResidentMerge, LabelItemsMeetLaterClausesAsTheHost) {
  const ResultValue rows = rows_of({{{"id", 2}, {"n", 1}},
                                    {{"id", 50}, {"n", 2}},
                                    {{"id", 50}, {"n", 3}},
                                    {{"id", 3}, {"n", 4}},
                                    {{"id", 51}, {"n", 5}}});
  const ResultValue ones = rows_of({{{"id", 1}, {"n", 1}}});
  const ResultValue fifties = rows_of({{{"id", 50}, {"n", 1}}, {{"id", 50}, {"n", 2}}});
  const ResultValue firsts = rows_of({{{"id", 1}, {"n", 1}}, {{"id", 50}, {"n", 2}}, {{"id", 1}, {"n", 3}}});
  const std::vector<Case> cases = {
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n:Dup MERGE (d:Dup {id: r.id}) "
       "ON CREATE SET d.made = r.n ON MATCH SET d.m = r.n RETURN n.id, d.id, d.made, d.m",
       rows, true},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON MATCH SET n:Dup MERGE (d:Dup {id: r.id}) "
       "ON CREATE SET d.made = r.n ON MATCH SET d.m = r.n RETURN n.id, d.id, d.made, d.m",
       rows, true},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON MATCH SET n:Dup MERGE (d:Dup:Person {id: r.id}) "
       "RETURN d.id",
       rows, true},
      {"MERGE (a:Person {id: 1}) MERGE (b:Dup {id: 9}) ON CREATE SET b:Person RETURN b.id", {}, true},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON MATCH SET n:Dup MERGE (d:Dup {id: r.id}) RETURN d.id", ones,
       false},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n:Dup MERGE (d:Dup) RETURN count(*)", rows, false},
      // A label the catalog lacks: the nodes the item created or matched.
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n:Fresh MERGE (d:Fresh {id: r.id}) RETURN d.id",
       rows, true},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON MATCH SET n:Fresh MERGE (d:Fresh {id: r.id}) "
       "ON CREATE SET d.made = r.n ON MATCH SET d.m = r.n RETURN n.id, d.id, d.made, d.m",
       rows, true},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON MATCH SET n:Fresh MERGE (d:Fresh:Person {name: 'p' + "
       "toString(r.id)}) RETURN d.id, d.name",
       rows, true},
      // A later clause without keys: one match on every row.
      {"MERGE (n:Person {id: 1}) ON MATCH SET n:Solo MERGE (s:Solo) ON MATCH SET s.seen = true RETURN s.id, s.seen",
       {},
       true},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n:Solo MERGE (s:Solo) ON CREATE SET s.made = 1 "
       "ON MATCH SET s.m = r.n RETURN s.id, s.made, s.m",
       fifties, true},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON MATCH SET n:Solo MERGE (s:Solo) RETURN s.id", ones, true},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON MATCH SET n:Solo MERGE (s:Solo:Mixed) ON CREATE SET s.made = "
       "r.n RETURN s.id, s.made",
       ones, true},
      // A later path's node: met where the walk reaches it, or where the
      // walk starts.
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON MATCH SET n:Fresh MERGE (a:Person {id: 1}) "
       "MERGE (a)-[k:KNOWS]->(f:Fresh {id: r.id}) ON CREATE SET k.made = r.n RETURN f.id, k.w, k.made",
       rows, true},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON MATCH SET n:Dup MERGE (a:Person {id: 1}) "
       "MERGE (a)-[:KNOWS]->(d:Dup {id: r.id}) RETURN d.id",
       rows, true},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON MATCH SET n:Fresh MERGE (b:Person {id: 3}) "
       "MERGE (f:Fresh)-[k:KNOWS]->(b) ON CREATE SET k.made = r.n RETURN f.id, k.w, k.made",
       firsts, true},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON MATCH SET n:Fresh MERGE (f:Fresh {id: r.id})-[:KNOWS]->"
       "(c:City {id: r.n}) RETURN f.id, c.id",
       rows, true},
      // The item of a path's node: later clauses meet every node it
      // labelled; its own path's nodes would meet the label row by row.
      {"UNWIND $rows AS r MATCH (a:Person {id: 1}) MERGE (a)-[:KNOWS]->(b:Person {id: r.id}) ON MATCH SET b:Fresh "
       "ON CREATE SET b:Fresh, b.made = r.n MERGE (f:Fresh {id: r.id}) ON MATCH SET f.m = r.n RETURN f.id, f.made, f.m",
       rows, true},
      {"UNWIND $rows AS r MATCH (a:Person {id: 1}) MERGE (a)-[:KNOWS]->(b:Person {id: r.id}) ON MATCH SET b:Dup "
       "MERGE (d:Dup) RETURN d.id",
       ones, false},
      {"UNWIND $rows AS r MERGE (x:Person {id: r.id})-[:KNOWS]->(b:Fresh {k: r.n}) ON CREATE SET x:Fresh "
       "RETURN b.k",
       rows, false},
  };
  for (const bool indexed : {false, true}) {
    for (const auto& c : cases) {
      Graph g;
      if (indexed) g.hold_indexed_image({{LabelId(1), PropertyId(1)}, {LabelId(2), PropertyId(1)}});
      SCOPED_TRACE(indexed ? "indexed" : "scanned");
      test_support::expect_hosts_answer(
          c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
    }
  }
}

// A MATCH whose keys a WHERE tests after a scan of its labelled nodes
// (`WHERE p.id = r.id`: the host seeks constants only) reads every labelled
// node, matched or not, with an index on the key too; the rows, their
// order and every write are the keys' own. A stored float, a null key, a
// filter after a later MATCH or any other predicate are the host's.
TEST(ResidentMerge, MatchesFilteredAfterTheirScanReadEveryLabelledNode) {
  const ResultValue ids = rows_of({{{"id", 1}, {"n", 1}}, {{"id", 2}, {"n", 2}}, {{"id", 1}, {"n", 3}}});
  const ResultValue misses = rows_of({{{"id", 60}, {"n", 1}}, {{"id", 61}, {"n", 2}}});
  const ResultValue pairs =
      rows_of({{{"a", 1}, {"b", 2}}, {{"a", 2}, {"b", 60}}, {{"a", 3}, {"b", 1}}, {{"a", 1}, {"b", 2}}});
  const ResultValue holes = rows_of({{{"id", 1}}, {{"n", 2}}});
  ResultValue::List with_names;
  for (const auto& [id, name] : std::vector<std::pair<std::int64_t, std::string>>{{1, "p1"}, {2, "x"}, {3, "p3"}}) {
    std::vector<ResultValue::Map::Entry> entries;
    entries.emplace_back("id", ResultValue(ScalarValue::integer(id)));
    entries.emplace_back("name", ResultValue(ScalarValue::string(name)));
    with_names.emplace_back(ResultValue::Map::from_entries(std::move(entries)));
  }
  const ResultValue named(std::move(with_names));
  const std::vector<Case> cases = {
      {"UNWIND $rows AS r MATCH (p:Person) WHERE p.id = r.id MERGE (c:City {name: p.name}) "
       "ON CREATE SET c.by = r.n RETURN p.id, c.name, c.by",
       ids, true},
      {"UNWIND $rows AS r MATCH (p:Person) WHERE r.id = p.id AND p.name = r.name MERGE (c:City {name: p.name}) "
       "RETURN c.name",
       named, true},
      {"UNWIND $rows AS r MATCH (p:Person) WHERE p.id = r.id + 1 MERGE (c:City {name: p.name}) RETURN c.name", ids,
       true},
      // No row matches: every person is read all the same.
      {"UNWIND $rows AS r MATCH (p:Person) WHERE p.id = r.id MERGE (c:City {name: p.name}) RETURN count(*)", misses,
       true},
      {"UNWIND $rows AS r MATCH (p:Person) WHERE p.ghost = r.id MERGE (c:City {name: 'x'}) RETURN count(*)", ids, true},
      // Two MATCHes, each filtered, or one keyed and one filtered.
      {"UNWIND $rows AS r MATCH (a:Person) WHERE a.id = r.a MATCH (b:Person) WHERE b.id = r.b "
       "MERGE (a)-[k:KNOWS]->(b) ON CREATE SET k.c = r.a RETURN a.id, b.id, k.c",
       pairs, true},
      {"UNWIND $rows AS r MATCH (a:Person {id: r.a}) MATCH (b:Person) WHERE b.id = r.b MERGE (a)-[:KNOWS]->(b)", pairs,
       true},
      // Several matches on a row bind a row each.
      {"UNWIND $rows AS r MATCH (d:Dup) WHERE d.id = r.id MERGE (e:Echo {n: r.n}) MERGE (d)-[:E]->(e) "
       "RETURN d.id, e.n",
       ids, true},
      // A null key matches nothing, after the scan read every person.
      {"UNWIND $rows AS r MATCH (p:Person) WHERE p.id = r.id MERGE (c:City {name: p.name}) RETURN c.name", holes, true},
      {"UNWIND $rows AS r MATCH (m:Mixed) WHERE m.v = r.id MERGE (c:City {name: 'x'}) RETURN count(*)", ids, true},
      // The host's: no label, another predicate, a filter the planner puts
      // after a later MATCH.
      {"UNWIND $rows AS r MATCH (p) WHERE p.id = r.id MERGE (c:City {name: 'x'}) RETURN count(*)", ids, false},
      {"UNWIND $rows AS r MATCH (p:Person) WHERE p.id > r.id MERGE (c:City {name: 'x'}) RETURN count(*)", ids, false},
      {"UNWIND $rows AS r MATCH (p:Person {name: 'p1'}) WHERE p.id = r.id MERGE (c:City {name: 'x'}) "
       "RETURN count(*)",
       ids, false},
      // A text constant beside it: the planner compares the constant in the
      // scan (without an index on it), which a read backend cannot narrow.
      {"UNWIND $rows AS r MATCH (p:Person) WHERE r.id = p.id AND p.name = 'p1' MERGE (c:City {name: p.name}) "
       "RETURN c.name",
       ids, true},
  };
  for (const bool indexed : {false, true}) {
    for (const auto& c : cases) {
      Graph g;
      if (indexed) g.hold_indexed_image({{LabelId(1), PropertyId(1)}, {LabelId(2), PropertyId(1)}});
      test_support::expect_hosts_answer(
          c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
    }
  }
}

// ON CREATE / ON MATCH values computed from the entities bound so far
// (`k.seen = k.w * 10`): a relationship's, a node's, one the statement
// created, a path's own node, with the row's values, in a single item or a
// map's entry, with the host's values; where the host fails, or an item
// writes what one reads, the host answers.
TEST(ResidentMerge, ItemsComputedFromBoundEntitiesAnswerAsTheHost) {
  const ResultValue pairs = rows_of({{{"a", 1}, {"b", 2}},
                                     {{"a", 1}, {"b", 3}},
                                     {{"a", 60}, {"b", 61}},
                                     {{"a", 60}, {"b", 61}},
                                     {{"a", 4}, {"b", 5}}});
  const ResultValue ids = rows_of({{{"id", 1}, {"n", 5}}, {{"id", 70}, {"n", 6}}, {{"id", 70}, {"n", 7}}});
  const std::vector<Case> cases = {
      {"MATCH (a:Person {id: 1}), (b:Person {id: 3}) MERGE (a)-[k:KNOWS]->(b) ON MATCH SET k.seen = k.w * 10 "
       "RETURN k.seen",
       {},
       true},
      {"MATCH (a:Person {id: 4}), (b:Person {id: 5}) MERGE (a)-[k:KNOWS]->(b) ON MATCH SET k.seen = k.w * 10 "
       "RETURN k.seen",
       {},
       true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (a)-[k:KNOWS]->(b) "
       "ON CREATE SET k.w2 = a.id * 100 + b.id, k.none = k.ghost + 1 ON MATCH SET k.seen = k.w + r.a "
       "RETURN a.id, b.id, k.w2, k.none, k.seen",
       pairs, true},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n.twice = n.id * 2 - r.n "
       "ON MATCH SET n.tag = n.name + '-' + n.name RETURN n.id, n.twice, n.tag",
       ids, true},
      {"MERGE (n:Person {id: 2}) ON MATCH SET n += {double: n.id * 2, bang: n.name + '!', half: n.id / 2.0}", {}, true},
      {"MATCH (a:Person {id: 1}) MERGE (a)-[k:KNOWS]->(b:Person {id: 2}) ON MATCH SET k.seen = b.id * 10 - a.id "
       "RETURN k.seen",
       {},
       true},
      {"MERGE (a:Person {id: 70}) CREATE (a)-[:KNOWS {w: 5}]->(x:Echo {k: 'q'}) MERGE (x)-[m:KNOWS]->(a) "
       "ON CREATE SET m.s = x.k + '!' RETURN m.s",
       {},
       true},
      // The host's: a text times a number, a division by zero, an
      // overflow, an item writing what another reads, a replacing map.
      {"MERGE (n:Person {id: 2}) ON MATCH SET n.bad = n.name * 2", {}, false},
      {"MERGE (n:Person {id: 2}) ON MATCH SET n.tag = n.name + 1", {}, false},
      {"MATCH (a:Person {id: 1}), (b:Person {id: 3}) MERGE (a)-[k:KNOWS]->(b) ON MATCH SET k.x = k.w / 0", {}, false},
      {"MERGE (n:Person {id: 2}) ON MATCH SET n.big = n.id * 9223372036854775807", {}, false},
      {"MERGE (n:Person {id: 2}) ON MATCH SET n.name = 'z', n.copy = n.name + '!'", {}, false},
      {"MERGE (n:Person {id: 2}) ON MATCH SET n = {id: 2, x: n.id * 2}", {}, false},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
  }
}

// Keys computed on each row from a node a MATCH bound: arithmetic over its
// properties, the row's values, parameters and literals, for a node
// MERGE, a relationship MERGE and a path's own node, with the host's
// values; where the host fails (overflow, division by zero, a null key) or
// compares across kinds (a float), the host answers, with its own error.
TEST(ResidentMerge, KeysComputedFromMatchedNodesAnswerAsTheHost) {
  const ResultValue ids = rows_of({{{"id", 1}, {"n", 5}},
                                   {{"id", 6}, {"n", 1}},
                                   {{"id", 50}, {"n", 2}},
                                   {{"id", 3}, {"n", 3}},
                                   {{"id", 1}, {"n", 5}}});
  const ResultValue pairs = rows_of(
      {{{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 3}}, {{"a", 2}, {"b", 60}}, {{"a", 1}, {"b", 2}}, {{"a", 3}, {"b", 1}}});
  const ResultValue fresh = rows_of({{{"id", 6}}, {{"id", 7}}});
  const std::vector<Case> cases = {
      {"UNWIND $rows AS r MATCH (p:Person {id: r.id}) MERGE (q:Person {id: p.id + 1}) RETURN p.id, q.id, q.name", ids,
       true},
      {"UNWIND $rows AS r MATCH (p:Person {id: r.id}) MERGE (q:Echo {id: p.id * r.n - $id, name: p.name}) "
       "ON CREATE SET q.made = r.n ON MATCH SET q.again = r.n RETURN q.id, q.made, q.again",
       ids, true},
      {"UNWIND $rows AS r MATCH (p:Person {id: r.id}) MERGE (q:Echo {k: -p.id % 4, t: p.name + '-' + p.name}) "
       "RETURN q.k, q.t",
       ids, true},
      {"MATCH (p:Person) MERGE (c:City {name: p.name + '-town'}) RETURN p.id, c.name", {}, true},
      {"MATCH (p:Person) MERGE (c:City {id: p.id / 2}) ON MATCH SET c.seen = p.id RETURN p.id, c.id, c.seen", {}, true},
      // A relationship's keys and a path's own node.
      {"UNWIND $rows AS r MATCH (a:Person {id: r.a}), (b:Person {id: r.b}) MERGE (a)-[k:KNOWS {w: b.id - a.id}]->(b) "
       "ON CREATE SET k.new = r.b RETURN a.id, b.id, k.w, k.new",
       pairs, true},
      {"UNWIND $rows AS r MATCH (a:Person {id: r.a}) MERGE (a)-[k:NEXT {w: a.id * 10}]->(b:Person {id: a.id + 1}) "
       "RETURN a.id, k.w, b.id, b.name",
       pairs, true},
      // A float key that is not whole equals the same float alone; a
      // stored whole float the integer of its value.
      {"MATCH (p:Person {id: 3}) MERGE (q:Person {id: p.id / 2.0})", {}, true},
      {"MATCH (a:Person {id: 4}), (b:Person {id: 5}) MERGE (a)-[k:KNOWS {w: b.id - a.id}]->(b) RETURN k.w", {}, true},
      // The host's: a null key, overflow, division by zero, a node the
      // statement made.
      {"MATCH (p:Person {id: 3}) MERGE (q:Person {id: p.ghost + 1})", {}, false},
      {"MATCH (p:Person {id: 6}) MERGE (q:Person {id: p.id * 9223372036854775807})", {}, false},
      {"MATCH (p:Person {id: 6}) MERGE (q:Person {id: p.id / (p.id - 6)})", {}, false},
      {"MATCH (p:Person {id: 6}) MERGE (q:Person {id: p.id % (p.id - 6)})", {}, false},
      {"MATCH (p:Person {id: 3}) MERGE (q:Person {name: p.name + p.id})", {}, false},
      // The second row's MATCH meets no node the first row made.
      {"UNWIND $rows AS r MATCH (p:Person {id: r.id}) MERGE (q:Person {id: p.id + 1}) RETURN p.id, q.id", fresh, true},
      // A whole float equals the integer of its value: stored integers
      // matched by it, the float created, and met again by a float or an
      // integer key; toString() of an integer or a string.
      {"UNWIND $rows AS r MATCH (p:Person {id: r.id}) MERGE (q:Person {id: p.id * 1.0}) RETURN p.id, q.id, q.name", ids,
       true},
      {"UNWIND $rows AS r MATCH (p:Person {id: r.id}) MERGE (q:Echo {k: p.id * 1.0}) ON MATCH SET q.again = r.n "
       "MERGE (z:Echo {k: p.id}) ON MATCH SET z.int = r.n RETURN q.k, q.again, z.k, z.int",
       ids, true},
      {"MATCH (p:Person) MERGE (q:Echo {k: -p.id / 1.0}) RETURN q.k", {}, true},
      {"MATCH (p:Person) MERGE (c:City {name: toString(p.id)}) RETURN c.name", {}, true},
      {"UNWIND $rows AS r MATCH (p:Person {id: r.id}) MERGE (q:Person {name: 'p' + toString(p.id)}) "
       "ON MATCH SET q.hit = r.n RETURN q.id, q.hit",
       ids, true},
      {"MATCH (p:Person {id: 3}) MERGE (q:Echo {k: p.id * 0.5})", {}, true},
      {"MATCH (p:Person {id: 1}) MERGE (m:Mixed {v: p.id * 1.0}) RETURN m.v", {}, true},
      // The host's: toString() of a float.
      {"MATCH (p:Person {id: 3}) MERGE (c:City {name: toString(p.id / 2.0)})", {}, false},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
  }
}

// SET items whose value is a property of an entity a clause bound on the
// row: of an earlier clause or the item's own, a node's or a
// relationship's, read as the statement's graph holds it when the item is
// written (after the items before it), null when absent or never named.
TEST(ResidentMerge, ItemsReadBoundEntitiesAsTheHost) {
  const ResultValue pairs = rows_of({{{"a", 1}, {"b", 2}},
                                     {{"a", 2}, {"b", 60}},
                                     {{"a", 60}, {"b", 61}},
                                     {{"a", 1}, {"b", 2}},
                                     {{"a", 4}, {"b", 5}}});
  const std::vector<Case> cases = {
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) ON CREATE SET b.name = a.name "
       "ON MATCH SET b.seen = a.id",
       pairs, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (a)-[k:KNOWS]->(b) "
       "ON CREATE SET k.from = a.name, k.to = b.id ON MATCH SET k += {again: b.name, w2: k.w, z: a.id}",
       pairs, true},
      {"MERGE (n:Person {id: 1}) ON MATCH SET n.copy = n.name, n.name = 'z', n.after = n.name, n.none = n.ghost",
       {},
       true},
      {"MATCH (a:Person {id: 4}), (b:Person {id: 5}) MERGE (a)-[k:KNOWS]->(b) ON MATCH SET k.w2 = k.w, k.from = a.id",
       {},
       true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) ON CREATE SET a += {name: 'fresh', copy: a.name}", pairs, true},
      // An expression over a property (ItemsComputedFromBoundEntities...).
      {"MERGE (a:Person {id: 1}) MERGE (b:Person {id: 70}) ON CREATE SET b.id2 = a.id + 1", {}, true},
      // The host's: an entity no clause bound yet, a property of the
      // unwound row's map.
      {"MERGE (a:Person {id: 1}) ON MATCH SET a.x = m.id", {}, false},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) ON MATCH SET a.x = r.missing.inner", pairs, false},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
  }
}

// Counts of the rows the clauses leave: one row, 0 when a MATCH dropped
// every row; `count(x)` of any clause's entity or path counts the same.
// And the labels of a clause's node, matched or created.
TEST(ResidentMerge, CountsAndLabelsAnswerAsTheHost) {
  const ResultValue mixed = rows_of({{{"id", 2}}, {{"id", 50}}, {{"id", 50}}, {{"id", 51}}});
  const ResultValue pairs =
      rows_of({{{"a", 1}, {"b", 2}}, {{"a", 2}, {"b", 60}}, {{"a", 3}, {"b", 1}}, {{"a", 1}, {"b", 2}}});
  const std::vector<Case> cases = {
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n.c = 1 RETURN count(*)", mixed, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (a)-[k:KNOWS]->(b) "
       "RETURN count(k) AS c, COUNT(*), count(a) AS d",
       pairs, true},
      {"UNWIND $rows AS r MATCH (a:Person {id: r.a}), (b:Person {id: r.b}) MERGE (a)-[k:KNOWS]->(b) RETURN count(a)",
       pairs, true},
      {"MATCH (a:Person {id: 99}) MERGE (a)-[:KNOWS]->(a) RETURN count(*) AS none", {}, true},
      {"MATCH (a:Person {id: 1}), (b:Person {id: 2}) MERGE p = (a)-[:KNOWS]->(b) RETURN count(p)", {}, true},
      // The host's: a count beside a column groups by it; DISTINCT, a
      // property that may be null, an expression over the count, a count
      // of the unwound row.
      {"MERGE (n:Person {id: 1}) RETURN n, count(*)", {}, false},
      {"MERGE (n:Person {id: 1}) RETURN count(*), n.id", {}, false},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) RETURN count(DISTINCT n)", mixed, false},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) RETURN count(n.name)", mixed, false},
      {"MERGE (n:Person {id: 1}) RETURN count(*) + 1", {}, false},
      {"MERGE (n:Person {id: 1}) RETURN count(*), labels(n)", {}, false},
      // labels(): of matched and created nodes, with labels the catalog
      // lacks; not when an item sets a label or of a relationship.
      {"UNWIND $rows AS r MERGE (n:Person:Extra {id: r.id}) RETURN labels(n) AS l, n.id", mixed, true},
      {"UNWIND $rows AS r MATCH (a:Person {id: r.a}) MERGE (a)-[:KNOWS]->(b:Person {id: r.b}) RETURN labels(a)", pairs,
       true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Dup {id: r.b}) RETURN LABELS(b), labels(a)",
       rows_of({{{"a", 1}, {"b", 5}}, {{"a", 80}, {"b", 5}}}), true},
      // Read once every item is in, as the host's RETURN reads them.
      {"MERGE (n:Person {id: 1}) ON MATCH SET n:Seen RETURN labels(n)", {}, true},
      {"MATCH (a:Person {id: 1}), (b:Person {id: 2}) MERGE (a)-[k:KNOWS]->(b) RETURN labels(k)", {}, false},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) RETURN count(r)", mixed, false},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
  }
}

// An unwound list of values, not of maps: bound as a parameter, written as
// a literal list or split from a string; each item one row whose value the
// clauses use as a key or an item's value. And WITHs naming the unwound
// row's values before the clauses.
TEST(ResidentMerge, UnwoundValuesAndNamesAnswerAsTheHost) {
  const auto i = [](std::int64_t v) { return ScalarValue::integer(v); };
  const auto s = [](const char* v) { return ScalarValue::string(v); };
  const ResultValue pairs =
      rows_of({{{"a", 1}, {"b", 2}}, {{"a", 2}, {"b", 60}}, {{"a", 60}, {"b", 61}}, {{"a", 1}, {"b", 2}}});
  const std::vector<Case> cases = {
      // Existing, new, new again, existing.
      {"UNWIND $rows AS id MERGE (n:Person {id: id}) ON CREATE SET n.c = id ON MATCH SET n.m = id",
       scalars({i(1), i(50), i(50), i(2)}), true},
      {"UNWIND $rows AS name MERGE (n:Person {name: name}) ON CREATE SET n.c = true RETURN n.id, n",
       scalars({s("p2"), s("q"), s(""), s("q")}), true},
      {"UNWIND [3, 70, 3, $id] AS id MERGE (n:Person {id: id}) ON MATCH SET n.m = 1 RETURN n.id AS k", {}, true},
      {"UNWIND [1, 2.5, 'x', true, null] AS v MERGE (n:Person {id: 1}) ON MATCH SET n.last = v", {}, true},
      // split(): an empty piece, a delimiter of two characters, the
      // delimiter at both ends, a parameter.
      {"UNWIND split('p1,,p9,p1', ',') AS name MERGE (n:Person {name: name}) ON CREATE SET n.c = 1", {}, true},
      {"UNWIND split('p3::p4::new', '::') AS name MERGE (n:Person {name: name}) RETURN n.id", {}, true},
      {"UNWIND split($text, 't') AS name MERGE (n:Person {name: name})", {}, true},
      // The item in MATCH and relationship clauses.
      {"UNWIND [1, 60, 2] AS a MATCH (x:Person {id: a}), (y:Person {id: 3}) MERGE (x)-[k:KNOWS]->(y) "
       "ON CREATE SET k.by = a",
       {},
       true},
      {"UNWIND $rows AS a MERGE (x:Person {id: a}) MERGE (y:Person {id: 1}) MERGE (y)-[:KNOWS {w: a}]->(x)",
       scalars({i(2), i(3), i(70), i(2)}), true},
      // Names a WITH gives the row, its keys, the unwound value and written
      // values, through one WITH or several; several clauses after it.
      {"UNWIND $rows AS a WITH a AS k WITH k AS j, $text AS t, 3 AS three MERGE (n:Person {id: j}) "
       "ON CREATE SET n.t = t ON MATCH SET n.three = three",
       scalars({i(1), i(80), i(80)}), true},
      {"UNWIND $rows AS r WITH r.a AS a, r.b AS b MERGE (x:Person {id: a}) MERGE (y:Person {id: b}) "
       "MERGE (x)-[k:KNOWS]->(y) ON CREATE SET k.a = a RETURN x.id, y",
       pairs, true},
      {"UNWIND $rows AS r WITH r AS row, 'w' AS w MERGE (n:Person {id: row.a}) ON CREATE SET n.w = w, n.b = row.b",
       pairs, true},
      {"UNWIND $rows AS r WITH r.b AS a, r.a AS b MATCH (x:Person {id: a}) MERGE (x)-[:KNOWS]->(y:Person {id: b})",
       pairs, true},
      {"UNWIND $rows AS r WITH r.b AS a, r.a AS b MATCH (x:Person {id: a}), (y:Person {id: b}) "
       "MERGE (x)-[:KNOWS]->(y)",
       pairs, true},
      // The host's: a null key fails, an item matching two nodes binds
      // each and a stored whole float is the item of its value, an empty delimiter
      // splits by characters, split(null) and an empty list unwind
      // nothing, a list item, an expression over the item, a map's key read
      // from a value, a list mixing maps and values.
      {"UNWIND [1, null] AS id MERGE (n:Person {id: id})", {}, false},
      {"UNWIND $rows AS id MERGE (n:Person {id: id})", scalars({i(1), ScalarValue::null()}), false},
      {"UNWIND [1] AS id MERGE (n:Dup {id: id})", {}, true},
      {"UNWIND [1] AS v MERGE (n:Mixed {v: v})", {}, true},
      {"UNWIND split('p1', '') AS name MERGE (n:Person {name: name})", {}, false},
      {"UNWIND split(null, ',') AS name MERGE (n:Person {name: name})", {}, false},
      {"UNWIND [] AS id MERGE (n:Person {id: id})", {}, false},
      {"UNWIND $rows AS id MERGE (n:Person {id: id})", scalars({}), false},
      {"UNWIND [[1]] AS id MERGE (n:Person {id: id})", {}, false},
      {"UNWIND [1, 2] AS id MERGE (n:Person {id: id + 1})", {}, false},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id})", scalars({i(1)}), false},
      // A WITH that computes, filters, keeps distinct rows or drops a name
      // the clauses read.
      {"UNWIND $rows AS r WITH r.a + 1 AS a MERGE (n:Person {id: a})", pairs, false},
      {"UNWIND $rows AS r WITH DISTINCT r.a AS a MERGE (n:Person {id: a})", pairs, false},
      {"UNWIND $rows AS r WITH r.a AS a WHERE a > 1 MERGE (n:Person {id: a})", pairs, false},
      {"UNWIND $rows AS r WITH r.a AS a MERGE (n:Person {id: r.b})", pairs, false},
      {"UNWIND $rows AS r WITH r.a AS a, count(*) AS c MERGE (n:Person {id: a})", pairs, false},
      {"UNWIND $rows AS id MERGE (n:Person {id: id})",
       ResultValue(ResultValue::List{rows_of({{{"id", 1}}}).as_list()->front(), ResultValue(i(2))}), false},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
  }
}

// Person nodes keyed by names that sort around each other byte by byte
// (the empty name, upper before lower case, a prefix before its extension,
// a two-byte letter last), one Person whose name is a float and one whose
// name is an integer, two that share a name, and one Person:Extra; an
// equality index on Person(name) that both routes see.
struct NamedGraph : test_support::WriteGraph {
  static constexpr const char* kNames[] = {"", "A", "a", "ab", "b", "p1", "p2", "z", "\xc3\xa9"};
  NamedGraph() {
    declare({"Person", "Extra"}, {"id", "name"}, {"KNOWS"});
    std::uint64_t id = 1;
    for (const char* name : kNames) {
      node(id, {LabelId(1)},
           {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(id))},
            {PropertyId(2), ScalarValue::string(name)}});
      ++id;
    }
    node(20, {LabelId(1)}, {{PropertyId(1), ScalarValue::integer(20)}, {PropertyId(2), ScalarValue::float_(1.0)}});
    node(21, {LabelId(1)}, {{PropertyId(1), ScalarValue::integer(21)}, {PropertyId(2), ScalarValue::integer(5)}});
    node(22, {LabelId(1)}, {{PropertyId(2), ScalarValue::string("twin")}});
    node(23, {LabelId(1)}, {{PropertyId(2), ScalarValue::string("twin")}});
    node(24, {LabelId(1), LabelId(2)}, {{PropertyId(2), ScalarValue::string("p24")}});
    hold_indexed_image({{LabelId(1), PropertyId(2)}});
  }

  // One more write that the image holds as pending changes beside its
  // captured index: "p1" renamed "moved", the empty name renamed "A2" and a
  // new Person "fresh". The host's index is made again over the store.
  void pend() {
    namespace mu = graph::mutation;
    const std::uint64_t write = store.revision() + 1;
    (void)store.apply(mu::SetNodeProperty{types::NodeId(6), PropertyId(2), ScalarValue::string("moved"), write});
    (void)store.apply(mu::SetNodeProperty{types::NodeId(1), PropertyId(2), ScalarValue::string("A2"), write});
    (void)store.apply(mu::InsertNode{graph::NodeInput{types::NodeId(30),
                                                      types::Layer::OBSERVED,
                                                      write,
                                                      {LabelId(1)},
                                                      {{PropertyId(2), ScalarValue::string("fresh")}}}});
    auto d = store.device_delta(write);
    ASSERT_TRUE(d) << d.error().message();
    auto delta = execution::ResidentProjectDelta::of_graph(std::move(*d));
    delta.bookmark = types::Bookmark{0, write};
    ASSERT_TRUE(backend->apply_project_delta(std::move(delta)));
    const auto resident = backend->resident(types::ProjectId{});
    ASSERT_TRUE(resident && !resident->node_overlay.empty());
    indexes = std::make_unique<graph::IndexCatalog>();
    ASSERT_TRUE(indexes->create_with_vector_population(
        graph::StoreIndexGraph(store), {"by_name", graph::GraphIndexKind::Equality, LabelId(1), {PropertyId(2)}, false},
        true));
  }
};

// A string key is looked up through the captured index: every existing
// name is found (the search orders keys as the index does), the stored
// float and integer names neither match nor stop the statement, and a
// name the statement creates is met again on later rows.
TEST(ResidentMerge, IndexedStringKeysAnswerAsTheHost) {
  std::vector<std::string> every(std::begin(NamedGraph::kNames), std::end(NamedGraph::kNames));
  for (const char* extra : {"new", "new", "zz", "B", "p2", "p", "p10", "", "5", "1.0"}) every.emplace_back(extra);
  const ResultValue all = text_rows("name", every);
  const ResultValue some = text_rows("name", {"p2", "nobody", "A", "twin2"});
  const std::vector<Case> cases = {
      {"UNWIND $rows AS r MERGE (n:Person {name: r.name}) ON CREATE SET n.c = true ON MATCH SET n.m = true", all, true},
      {"MERGE (n:Person {name: 'p2'}) RETURN n.id", {}, true},
      {"MERGE (n:Person {name: $text}) RETURN n", {}, true},
      // The index on the clause's second label; a node without the first.
      {"MERGE (n:Extra:Person {name: 'p24'}) ON MATCH SET n.m = 1", {}, true},
      {"MERGE (n:Extra:Person {name: 'p1'}) ON CREATE SET n.c = 1", {}, true},
      // More keys after the indexed one, each compared.
      {"MERGE (n:Person {name: 'p1', id: 6}) RETURN n.id", {}, true},
      {"MERGE (n:Person {name: 'p1', id: 7}) RETURN n.id", {}, true},
      {"UNWIND $rows AS r MERGE (a:Person {name: r.name}) MERGE (b:Person {name: 'p1'}) MERGE (a)-[:KNOWS]->(b)", some,
       true},
      // Clauses whose keys differ in number and kind, one after another:
      // each row's keys are its own, whatever the clause before held.
      {"UNWIND $rows AS r MERGE (b:Person {id: 3}) MERGE (a:Person {name: r.name, id: 6}) MERGE (a)-[:KNOWS]->(b)",
       text_rows("name", {"p2", "p1", "nobody", "p1", "A"}), true},
      // A MATCH by a string key drops the rows whose name nobody holds.
      {"UNWIND $rows AS r MATCH (a:Person {name: r.name}) MERGE (a)-[k:KNOWS]->(a) RETURN k", some, true},
      // By a WHERE: with the index too, the host's scan reads every person
      // before its filter, and so does the route.
      {"UNWIND $rows AS r MATCH (a:Person) WHERE a.name = r.name MERGE (a)-[k:KNOWS]->(a) RETURN k", some, true},
      // A WHERE of equalities the index seek answers is the pattern's keys,
      // however it is spelled: either way round, a parameter, a key per
      // conjunct, a key of each of two MATCHes, one the pattern holds
      // already. A value the seek cannot take (a row's) is a key too: the
      // host scans and reads every person, and so does the route. Any other
      // predicate, a value reading a matched node, or another value for a
      // key the pattern holds is the host's.
      {"MATCH (a:Person) WHERE a.name = 'p2' MERGE (a)-[k:KNOWS]->(a) RETURN k", {}, true},
      {"MATCH (a:Person) WHERE 'p2' = a.name MERGE (c:City {name: a.name}) RETURN c.name", {}, true},
      {"MATCH (a:Person) WHERE a.name = $text MERGE (a)-[k:KNOWS]->(a) RETURN k", {}, true},
      {"MATCH (a:Person) WHERE a.name = 'p1' AND 6 = a.id MERGE (c:City {name: a.name}) ON CREATE SET c.by = a.id",
       {},
       true},
      {"MATCH (a:Person) WHERE a.name = 'p1' AND a.id = 5 MERGE (c:City {name: a.name}) RETURN c", {}, true},
      {"MATCH (a:Person {name: 'p2'}) WHERE a.name = 'p2' MERGE (a)-[k:KNOWS]->(a) RETURN k", {}, true},
      {"MATCH (a:Person), (b:Person) WHERE a.name = 'p1' AND b.name = 'p2' MERGE (a)-[k:KNOWS]->(b) RETURN k",
       {},
       true},
      {"MATCH (a:Person), (b:Person) WHERE b.name = 'A' AND a.name = 'z' MERGE (a)-[k:KNOWS]->(b) RETURN a.id",
       {},
       true},
      {"UNWIND $rows AS r MATCH (a:Person) WHERE r.name = a.name MERGE (a)-[k:KNOWS]->(a) RETURN k", some, true},
      {"MATCH (a:Person {name: 'p2'}) WHERE a.name = 'p1' MERGE (a)-[:KNOWS]->(a)", {}, false},
      {"MATCH (a:Person) WHERE a.name > 'p' MERGE (a)-[:KNOWS]->(a)", {}, false},
      {"MATCH (a:Person) WHERE a.name = 'p1' OR a.name = 'p2' MERGE (a)-[:KNOWS]->(a)", {}, false},
      {"MATCH (a:Person {name: 'p1'}), (b:Person) WHERE b.name = a.name MERGE (a)-[:KNOWS]->(b)", {}, false},
      // Two nodes share the name: the host binds each.
      {"MERGE (n:Person {name: 'twin'}) ON MATCH SET n.m = 1", {}, true},
      {"MATCH (a:Person {name: 'twin'}) MERGE (a)-[:KNOWS]->(a)", {}, true},
  };
  const ResultValue moved = text_rows("name", {"p1", "moved", "fresh", "", "A2", "p2", "new", "new"});
  const std::vector<Case> pending = {
      {"UNWIND $rows AS r MERGE (n:Person {name: r.name}) ON CREATE SET n.c = true ON MATCH SET n.m = true", moved,
       true},
      {"UNWIND $rows AS r MATCH (a:Person {name: r.name}) MERGE (a)-[:KNOWS]->(a)", moved, true},
      // Several matches over the pending changes: the image's rows in the
      // host's order, the new person among them.
      {"MATCH (a:Person {name: 'twin'}), (b:Person) MERGE (a)-[:KNOWS]->(b) RETURN a.id, b.name", {}, true},
      {"UNWIND $rows AS r MERGE (n:Person {name: 'twin'}) ON MATCH SET n.m = r.name RETURN n.m", moved, true},
  };
  for (bool over_pending : {false, true}) {
    for (const auto& c : over_pending ? pending : cases) {
      NamedGraph g;
      if (over_pending) {
        ASSERT_NO_FATAL_FAILURE(g.pend());
      }
      test_support::expect_hosts_answer(
          c.text,
          [&](bool resident) {
            exec::Parameters parameters;
            parameters.emplace("rows", c.rows);
            parameters.emplace("text", ResultValue(ScalarValue::string("t")));
            return g.WriteGraph::run(c.text, resident, std::move(parameters));
          },
          answered, c.taken);
    }
  }
}

// type(k) of a relationship clause's relationship: matched, created under
// a type the statement declares, of each relationship of a path, beside
// other columns; the host's for anything else.
TEST(ResidentMerge, TypesAnswerAsTheHost) {
  const ResultValue pairs = rows_of({{{"a", 1}, {"b", 2}}, {{"a", 2}, {"b", 60}}, {{"a", 2}, {"b", 60}}});
  const std::vector<Case> cases = {
      {"MATCH (a:Person {id: 1}), (b:Person {id: 2}) MERGE (a)-[k:KNOWS]->(b) RETURN type(k)", {}, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (a)-[k:LIKES]->(b) "
       "RETURN type(k) AS t, b.id, k",
       pairs, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (a)<-[k:KNOWS]-(b) "
       "RETURN TYPE(k)",
       pairs, true},
      {"MATCH (a:Person {id: 1}), (b:Person {id: 2}), (c:Person {id: 3}) "
       "MERGE (a)-[k:KNOWS]->(b)-[l:NEAR]->(c) RETURN type(l), type(k)",
       {},
       true},
      {"MATCH (a:Person {id: 1}), (b:Person {id: 2}) MERGE (a)-[k:KNOWS]->(b) RETURN type(a)", {}, false},
      {"MATCH (a:Person {id: 1}), (b:Person {id: 2}) MERGE (a)-[k:KNOWS]->(b) RETURN type(k) + 'x'", {}, false},
      {"MATCH (a:Person {id: 1}), (b:Person {id: 2}) MERGE (a)-[k:KNOWS]->(b) RETURN type(k), count(*)", {}, false},
      {"MATCH (a:Person {id: 1}), (b:Person {id: 2}) MERGE (a)-[k:KNOWS]->(b) RETURN count(*), type(k)", {}, false},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
  }
}

// WITHs without an UNWIND in front: names for literals and parameters of
// the statement's one row, renamed by later WITHs; the host's for a WITH
// that computes, filters or is DISTINCT.
TEST(ResidentMerge, WithsWithoutUnwindAnswerAsTheHost) {
  const std::vector<Case> cases = {
      {"WITH $id AS id MERGE (n:Person {id: id}) ON MATCH SET n.m = 1 RETURN n.id", {}, true},
      {"WITH 70 AS id, 'x' AS t WITH id AS k, t MERGE (n:Person {id: k}) ON CREATE SET n.name = t RETURN n", {}, true},
      {"WITH 1 AS a, 2 AS b MERGE (x:Person {id: a}) MERGE (y:Person {id: b}) MERGE (x)-[k:KNOWS]->(y) "
       "RETURN type(k)",
       {},
       true},
      {"WITH 1 AS a, 4 AS b MATCH (x:Person {id: a}), (y:Person {id: b}) MERGE (x)-[:KNOWS]->(y)", {}, true},
      {"WITH $text AS t MERGE (n:Person {name: t})", {}, true},
      {"WITH 1 + 1 AS id MERGE (n:Person {id: id})", {}, false},
      {"WITH DISTINCT 1 AS id MERGE (n:Person {id: id})", {}, false},
      {"WITH 1 AS id WHERE id > 0 MERGE (n:Person {id: id})", {}, false},
      {"WITH $missing AS id MERGE (n:Person {id: id})", {}, false},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
  }
}

// Person nodes 1..5 {id: i}; KNOWS 1->2, LIKES 2->3, KNOWS 3->1, two
// KNOWS from 4 to 5 and LIKES 5->4 {w: 1}.
struct PathGraph : test_support::WriteGraph {
  PathGraph() {
    declare({"Person"}, {"id", "w"}, {"KNOWS", "LIKES"});
    for (std::int64_t i = 1; i <= 5; ++i)
      node(static_cast<std::uint64_t>(i), {LabelId(1)}, {{PropertyId(1), ScalarValue::integer(i)}});
    const auto rel = [&](std::uint64_t id, std::uint64_t from, std::uint64_t to, std::uint64_t type,
                         std::vector<graph::PropertyPair> properties) {
      EXPECT_TRUE(store.apply(graph::mutation::InsertEdge{
          graph::EdgeInput{types::EdgeId(id), types::NodeId(from), types::NodeId(to), types::RelationshipTypeId(type),
                           types::Layer::OBSERVED, 1, std::move(properties)}}));
    };
    rel(10, 1, 2, 1, {});
    rel(11, 2, 3, 2, {});
    rel(12, 3, 1, 1, {});
    rel(13, 4, 5, 1, {});
    rel(14, 4, 5, 1, {});
    rel(15, 5, 4, 2, {{PropertyId(2), ScalarValue::integer(1)}});
    hold_image();
  }
  types::Result<exec::ExecutionOutput> run(const std::string& text, bool resident, const ResultValue& rows) {
    exec::Parameters parameters;
    parameters.emplace("rows", rows);
    return WriteGraph::run(text, resident, std::move(parameters));
  }
};

// MERGE of a path of several relationships between bound nodes: the host
// matches the whole path, no relationship twice, binds it when one path
// matches and creates every relationship of it, in written order, when
// none does; its reads are those of its walk, which stops where a step
// finds nothing.
TEST(ResidentMerge, PathsAnswerAsTheHost) {
  const auto three = [](std::int64_t a, std::int64_t b, std::int64_t c) {
    return "MATCH (a:Person {id: " + std::to_string(a) + "}), (b:Person {id: " + std::to_string(b) +
           "}), (c:Person {id: " + std::to_string(c) + "}) ";
  };
  // Later rows meet the paths earlier rows created, nodes repeat in a path.
  const ResultValue batch = rows_of({{{"a", 1}, {"b", 2}, {"c", 3}},
                                     {{"a", 3}, {"b", 4}, {"c", 5}},
                                     {{"a", 3}, {"b", 4}, {"c", 5}},
                                     {{"a", 60}, {"b", 61}, {"c", 60}},
                                     {{"a", 60}, {"b", 61}, {"c", 60}},
                                     {{"a", 2}, {"b", 3}, {"c", 3}}});
  const std::string merged =
      "UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (c:Person {id: r.c}) ";
  struct PathCase {
    std::string text;
    ResultValue rows;
    bool taken;
  };
  const std::vector<PathCase> cases = {
      // The whole path stored; part of it (both relationships created
      // anew); the first step finding nothing, so the second is not walked.
      {three(1, 2, 3) + "MERGE (a)-[:KNOWS]->(b)-[:LIKES]->(c)", {}, true},
      {three(1, 2, 3) + "MERGE (a)-[:KNOWS]->(b)-[:KNOWS]->(c)", {}, true},
      {three(2, 1, 2) + "MERGE (a)-[:LIKES]->(b)-[:KNOWS]->(c)", {}, true},
      // Three steps round a cycle; right to left; undirected either way.
      {three(1, 2, 3) + "MERGE (a)-[:KNOWS]->(b)-[:LIKES]->(c)-[:KNOWS]->(a)", {}, true},
      {three(2, 1, 3) + "MERGE (a)<-[:KNOWS]-(b)<-[:KNOWS]-(c)", {}, true},
      {three(2, 1, 3) + "MERGE (a)-[:KNOWS]-(b)-[:KNOWS]-(c)", {}, true},
      {three(3, 1, 2) + "MERGE (a)-[:KNOWS]-(b)<-[:LIKES]-(c)", {}, true},
      // A node twice: the same pair twice needs two relationships; one
      // stored, both are created.
      {three(1, 2, 3) + "MERGE (a)-[:KNOWS]->(b)<-[:KNOWS]-(a)", {}, true},
      // Keys: a key no relationship has creates both with it; a stored one.
      {three(3, 1, 2) + "MERGE (a)-[:KNOWS {w: 2}]->(b)-[:KNOWS]->(c)", {}, true},
      {three(5, 4, 5) + "MERGE (a)-[:LIKES {w: 1}]->(b)-[:LIKES]->(c)", {}, true},
      // A MATCH that drops the row.
      {three(1, 99, 3) + "MERGE (a)-[:KNOWS]->(b)-[:LIKES]->(c)", {}, true},
      // Rows in a batch, with the path's relationships and counts returned.
      {merged + "MERGE (a)-[:KNOWS]->(b)-[:LIKES]->(c)", batch, true},
      {merged + "MERGE (a)-[k:KNOWS]->(b)-[l:LIKES]->(c) RETURN a.id, k, l", batch, true},
      {merged + "MERGE (a)-[:KNOWS]->(b)-[l:LIKES]->(c) RETURN count(l) AS n", batch, true},
      {merged + "MERGE (a)-[:KNOWS]->(b)-[:LIKES]->(c) MERGE (c)-[:KNOWS]->(a)", batch, true},
      // Items, in the statement's order whichever relationship each writes,
      // once the whole path is in: ON MATCH, ON CREATE with a map and a
      // value read from a node, per row of a batch.
      {three(1, 2, 3) + "MERGE (a)-[k:KNOWS]->(b)-[l:LIKES]->(c) ON MATCH SET l.m = 1, k.m = 2, l.m = 3", {}, true},
      {three(1, 2, 3) + "MERGE (a)-[k:KNOWS]->(b)-[l:KNOWS]->(c) ON CREATE SET l += {x: 1, a: 2}, k.c = a.id "
                        "ON MATCH SET k.m = 1",
       {},
       true},
      {merged + "MERGE (a)-[k:KNOWS]->(b)-[l:LIKES]->(c) ON CREATE SET l.n = r.c, k.n = r.a ON MATCH SET l.seen = true "
                "RETURN k.n, l",
       batch, true},
      {merged + "MERGE (a)-[k:KNOWS]->(b)-[l:LIKES]->(c) ON CREATE SET l.n = r.c, k.n = r.a ON MATCH SET l.seen = true "
                "RETURN l, a.id",
       batch, true},
      {three(1, 2, 3) + "MERGE (a)-[k:KNOWS]->(b)-[l:KNOWS]->(c) ON CREATE SET k.x = l.y", {}, true},
      // Named: its nodes and relationships in written order, either way.
      {three(1, 2, 3) + "MERGE p = (a)-[:KNOWS]->(b)-[:LIKES]->(c) RETURN p", {}, true},
      {three(2, 1, 3) + "MERGE p = (a)<-[:KNOWS]-(b)<-[:KNOWS]-(c) RETURN p, count(*) AS n", {}, false},
      {three(2, 1, 3) + "MERGE p = (a)<-[:KNOWS]-(b)-[k:NEAR]-(c) RETURN p, k", {}, true},
      {merged + "MERGE p = (a)-[:KNOWS]->(b)-[:LIKES]->(c) RETURN p", batch, true},
      {merged + "MERGE p = (a)-[:KNOWS]->(b)-[:LIKES]->(c) RETURN count(p)", batch, true},
      // More than one path matches (parallel relationships, the same pair
      // twice both ways round): a row each, in path order.
      {three(4, 5, 4) + "MERGE (a)-[:KNOWS]->(b)-[:LIKES]->(c)", {}, true},
      {three(4, 5, 4) + "MERGE (a)-[:KNOWS]->(b)<-[:KNOWS]-(a)", {}, true},
      // The host's: a null key, a loop met from both ends, rows making the
      // second match of what they created.
      {"UNWIND $rows AS r " + three(1, 2, 3) + "MERGE (a)-[:KNOWS {w: r.w}]->(b)-[:LIKES]->(c)",
       rows_of({{{"w", 1}}, {}}), false},
      {three(1, 1, 2) + "MERGE (a)-[:KNOWS]-(b)-[:KNOWS]->(c)", {}, false},
      {merged + "MERGE (a)-[:KNOWS]->(b)-[:LIKES]->(c)",
       rows_of({{{"a", 1}, {"b", 2}, {"c", 4}}, {{"a", 1}, {"b", 2}, {"c", 4}}}), false},
      // A node the path binds itself, at its end.
      {three(1, 2, 3) + "MERGE (a)-[:KNOWS]->(b)-[:LIKES]->(x)", {}, true},
      // Declined: a bound node given labels or keys in the path, an
      // undirected loop, a path name reused.
      {three(1, 2, 3) + "MERGE (a)-[:KNOWS]->(b:Person)-[:LIKES]->(c)", {}, false},
      {three(1, 2, 3) + "MERGE (a)-[:KNOWS]-(a)-[:LIKES]->(c)", {}, false},
      {three(1, 2, 3) + "MERGE p = (a)-[:KNOWS]->(b)-[:LIKES]->(c) MERGE p = (c)-[:KNOWS]->(a)-[:KNOWS]->(b)",
       {},
       false},
  };
  // A path of 256 relationships is taken; one more is the host's.
  for (const std::size_t steps : {256, 257}) {
    std::string text = three(1, 2, 3) + "MERGE (a)";
    for (std::size_t s = 0; s < steps; ++s) text += s % 2 == 0 ? "-[:KNOWS]->(b)" : "<-[:KNOWS]-(a)";
    PathGraph g;
    test_support::expect_hosts_answer(
        text, [&](bool resident) { return g.run(text, resident, {}); }, answered, steps == 256, true);
  }
  for (const auto& c : cases) {
    PathGraph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
  }
}

// Person nodes 1..4 {id: i} and City nodes {k: ...}: 1 LIVES in 10 {k: 1}
// (the relationship {since: 2000}) and in 11 {k: 2}, a City:Extra; 2 LIVES
// in 12 {k: 1}, and 15 {k: 7} LIVES in 2; 3 LIVES in 13 and 14, both
// {k: 3}; 4 LIVES in 16 {k: 1.0} (so a node clause of City by k is the
// host's); 5, a Person:City {id: 5, k: 5}, LIVES in
// itself; 10, 13 and 14 are NEAR 12.
struct CityGraph : test_support::WriteGraph {
  CityGraph() {
    declare({"Person", "City", "Extra"}, {"id", "k", "since"}, {"LIVES", "NEAR"});
    for (std::int64_t i = 1; i <= 4; ++i)
      node(static_cast<std::uint64_t>(i), {LabelId(1)}, {{PropertyId(1), ScalarValue::integer(i)}});
    node(5, {LabelId(1), LabelId(2)},
         {{PropertyId(1), ScalarValue::integer(5)}, {PropertyId(2), ScalarValue::integer(5)}});
    const auto city = [&](std::uint64_t id, ScalarValue k, std::vector<LabelId> labels = {LabelId(2)}) {
      node(id, std::move(labels), {{PropertyId(2), std::move(k)}});
    };
    city(10, ScalarValue::integer(1));
    city(11, ScalarValue::integer(2), {LabelId(2), LabelId(3)});
    city(12, ScalarValue::integer(1));
    city(13, ScalarValue::integer(3));
    city(14, ScalarValue::integer(3));
    city(15, ScalarValue::integer(7));
    city(16, ScalarValue::float_(1.0));
    edge(20, 1, 10, {{PropertyId(3), ScalarValue::integer(2000)}});
    edge(21, 1, 11, {});
    edge(22, 2, 12, {});
    edge(23, 15, 2, {});
    edge(24, 3, 13, {});
    edge(25, 3, 14, {});
    edge(26, 4, 16, {});
    edge(27, 5, 5, {});
    for (const auto& [id, from] : {std::pair{28, 10}, std::pair{29, 13}, std::pair{30, 14}})
      EXPECT_TRUE(store.apply(graph::mutation::InsertEdge{graph::EdgeInput{types::EdgeId(id),
                                                                           types::NodeId(from),
                                                                           types::NodeId(12),
                                                                           types::RelationshipTypeId(2),
                                                                           types::Layer::OBSERVED,
                                                                           1,
                                                                           {}}}));
    hold_image();
  }
  types::Result<exec::ExecutionOutput> run(const std::string& text, bool resident, const ResultValue& rows) {
    exec::Parameters parameters;
    parameters.emplace("rows", rows);
    return WriteGraph::run(text, resident, std::move(parameters));
  }
};

// MERGE of one relationship from a bound node to a node the pattern binds
// itself: the host walks the bound node's relationships, tests the other
// end's labels and keys, binds the one match or creates the node and then
// the relationship; later rows meet what earlier rows created.
TEST(ResidentMerge, UnboundEndsAnswerAsTheHost) {
  const ResultValue batch = rows_of({{{"a", 1}, {"k", 1}},
                                     {{"a", 1}, {"k", 9}},
                                     {{"a", 1}, {"k", 9}},
                                     {{"a", 2}, {"k", 1}},
                                     {{"a", 60}, {"k", 1}},
                                     {{"a", 2}, {"k", 2}},
                                     {{"a", 2}, {"k", 2}}});
  const ResultValue fresh = rows_of({{{"a", 1}, {"k", 9}}, {{"a", 1}, {"k", 9}}, {{"a", 60}, {"k", 8}}});
  const std::string matched = "UNWIND $rows AS r MATCH (a:Person {id: r.a}) ";
  const std::string merged = "UNWIND $rows AS r MERGE (a:Person {id: r.a}) ";
  struct EndCase {
    std::string text;
    ResultValue rows;
    bool taken;
  };
  const std::vector<EndCase> cases = {
      // Matched, created, the node's several labels and keys, a node of
      // no labels or keys at all.
      {"MATCH (a:Person {id: 1}) MERGE (a)-[:LIVES]->(b:City {k: 1}) RETURN b.k, b", {}, true},
      {"MATCH (a:Person {id: 1}) MERGE (a)-[l:LIVES]->(b:City {k: 9}) RETURN b, l", {}, true},
      {"MATCH (a:Person {id: 1}) MERGE (a)-[:LIVES]->(b:City:Extra {k: 2}) RETURN b", {}, true},
      {"MATCH (a:Person {id: 1}) MERGE (a)-[:LIVES]->(b:Extra:City {k: 2, name: 'x'}) RETURN labels(b), b.name",
       {},
       true},
      {"MATCH (a:Person {id: 2}) MERGE (a)-[:LIVES]->(b) RETURN b", {}, true},
      {"MATCH (a:Person {id: 4}) MERGE (a)-[:NEAR]->(b) RETURN b", {}, true},
      {"MATCH (a:Person {id: 2}) MERGE (a)-[:LIVES]->(:Town {k: 1})", {}, true},
      // A batch: rows meeting what earlier rows created, a MATCH dropping
      // a row, items on the node and on the relationship in the
      // statement's order, labels among them.
      {matched + "MERGE (a)-[:LIVES]->(b:City {k: r.k}) RETURN a.id, b.k, b", batch, true},
      {matched + "MERGE (a)-[l:LIVES]->(b:City {k: r.k}) ON CREATE SET b.c = r.a, l.c = 1, b:New, b.d = l.c "
                 "ON MATCH SET b.m = 1, l += {m: r.k, n: b.k}",
       batch, true},
      {matched + "MERGE (a)-[l:LIVES]->(b:City {k: r.k}) RETURN count(*) AS n, count(b)", batch, true},
      // Right to left and undirected: walked from the bound node, created
      // as written; a loop at the bound node met once.
      {"MATCH (a:Person {id: 2}) MERGE (a)<-[:LIVES]-(b:City {k: 7}) RETURN b.k", {}, true},
      {"MATCH (a:Person {id: 2}) MERGE (a)<-[:LIVES]-(b:City {k: 1}) RETURN b.k", {}, true},
      {matched + "MERGE (a)-[:LIVES]-(b:City {k: r.k})",
       rows_of({{{"a", 2}, {"k", 7}}, {{"a", 2}, {"k", 1}}, {{"a", 2}, {"k", 5}}, {{"a", 2}, {"k", 5}}}), true},
      {"MATCH (a:Person {id: 5}) MERGE (a)-[:LIVES]-(b:City {k: 5}) RETURN b.k", {}, true},
      {"MATCH (a:Person {id: 5}) MERGE (a)-[:LIVES]->(b:City {k: 5}) RETURN b.k", {}, true},
      // Keys on the relationship too.
      {"MATCH (a:Person {id: 1}) MERGE (a)-[:LIVES {since: 2000}]->(b:City {k: 1}) RETURN b", {}, true},
      {"MATCH (a:Person {id: 1}) MERGE (a)-[:LIVES {since: 2001}]->(b:City {k: 1}) RETURN b", {}, true},
      // Nodes the statement created: a later node clause meets the path's
      // node, a path's walk meets a relationship an earlier clause created
      // to a node created before it, and a later relationship clause joins
      // the path's node.
      {merged + "MERGE (a)-[:LIVES]->(b:Town {k: r.k}) MERGE (c:Town {k: r.k}) RETURN c.k", fresh, true},
      {"UNWIND $rows AS r MERGE (c:Town {k: r.k}) MERGE (a:Person {id: r.a}) MERGE (a)-[:LIVES]->(c) "
       "MERGE (a)-[:LIVES]->(b:Town {k: r.k}) RETURN b",
       fresh, true},
      {merged + "MERGE (a)-[:LIVES]->(b:City {k: r.k}) MERGE (b)-[:NEAR]->(a) RETURN b.k, labels(b)", fresh, true},
      // A named path, its nodes as written.
      {"MATCH (a:Person {id: 2}) MERGE p = (a)<-[:LIVES]-(b:City {k: 8}) RETURN p", {}, true},
      {"MATCH (a:Person {id: 1}) MERGE p = (a)-[:LIVES]->(b:City {k: 1}) RETURN p, count(*) AS n", {}, false},
      {matched + "MERGE p = (a)-[:LIVES]->(b:City {k: r.k}) RETURN p", batch, true},
      // An item on the node reading the relationship after it.
      {"MATCH (a:Person {id: 1}) MERGE (a)-[l:LIVES]->(b:City {k: 9}) ON CREATE SET b.x = l.since", {}, true},
      {"MATCH (a:Person {id: 1}) MERGE (a)-[:LIVES]->(b:City {k: 9}) ON CREATE SET b:City", {}, true},
      // Two candidates: a row each, in path order.
      {"MATCH (a:Person {id: 3}) MERGE (a)-[:LIVES]->(b:City {k: 3})", {}, true},
      {"MATCH (a:Person {id: 1}) MERGE (a)-[:LIVES]->(b)", {}, true},
      {"MATCH (a:Person {id: 4}) MERGE (a)-[:LIVES]->(b:City {k: 1})", {}, true},
      // The host's: a null key, a SET of the node's key, a bound variable
      // given labels.
      {matched + "MERGE (a)-[:LIVES]->(b:City {k: r.k})", rows_of({{{"a", 1}, {"k", 9}}, {{"a", 1}}}), false},
      {"MATCH (a:Person {id: 1}) MERGE (a)-[:LIVES]->(b:City {k: 1}) ON MATCH SET b.k = 2", {}, false},
      {"MATCH (a:Person {id: 1}) MERGE (a)-[:LIVES]->(a:City {k: 9})", {}, false},
  };
  for (const auto& c : cases) {
    CityGraph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
  }
}

// Paths through nodes the path binds itself: matched whole where the walk
// meets nodes with the labels and keys asked, created whole otherwise, a
// node before the relationship ending at it, step by step.
TEST(ResidentMerge, PathsThroughTheirOwnNodesAnswerAsTheHost) {
  const ResultValue batch = rows_of({{{"a", 1}, {"k", 1}, {"j", 1}},
                                     {{"a", 1}, {"k", 1}, {"j", 2}},
                                     {{"a", 1}, {"k", 1}, {"j", 2}},
                                     {{"a", 2}, {"k", 1}, {"j", 2}},
                                     {{"a", 60}, {"k", 1}, {"j", 2}},
                                     {{"a", 2}, {"k", 9}, {"j", 9}}});
  const std::string matched = "UNWIND $rows AS r MATCH (a:Person {id: r.a}) ";
  struct PathCase {
    std::string text;
    ResultValue rows;
    bool taken;
  };
  const std::vector<PathCase> cases = {
      // Stored whole; its second step missing; through a node to a bound
      // one; both ways round; of no labels or keys.
      {"MATCH (a:Person {id: 1}) MERGE (a)-[:LIVES]->(x:City {k: 1})-[:NEAR]->(y:City {k: 1}) RETURN x, y", {}, true},
      {"MATCH (a:Person {id: 1}) MERGE (a)-[:LIVES]->(x:City {k: 1})-[:NEAR]->(y:City {k: 2}) RETURN x, y", {}, true},
      {"MATCH (a:Person {id: 1}), (c:Person {id: 2}) MERGE (a)-[:LIVES]->(x:City {k: 1})-[:NEAR]->(c) RETURN x",
       {},
       true},
      {"MATCH (a:Person {id: 1}) MERGE (a)-[:LIVES]->(x)-[:NEAR]->(y) RETURN x, y", {}, true},
      {"MATCH (a:Person {id: 1}) MERGE (a)-[:LIVES]->(x)<-[:NEAR]-(y) RETURN x, y", {}, true},
      {"MATCH (a:Person {id: 2}) MERGE (a)<-[:LIVES]-(x:City {k: 7})-[:LIVES]->(y:Person) RETURN x, y", {}, true},
      {"MATCH (a:Person {id: 2}) MERGE (a)-[:LIVES]-(x)-[:NEAR]-(y:City {k: 1}) RETURN x.k", {}, true},
      // A batch meeting the paths earlier rows created, with items on the
      // path's nodes and relationships in the statement's order, and the
      // path returned.
      {matched + "MERGE (a)-[:LIVES]->(x:City {k: r.k})-[:NEAR]->(y:Town {j: r.j})", batch, true},
      {matched + "MERGE p = (a)-[l:LIVES]->(x:City {k: r.k})-[n:NEAR]->(y:Town {j: r.j}) "
                 "ON CREATE SET y.c = r.a, x:Made, n.from = x.k, l += {t: y.j} ON MATCH SET y.m = true, x.m = n.from "
                 "RETURN p, x, count(*) AS rows",
       batch, false},
      {matched + "MERGE p = (a)-[l:LIVES]->(x:City {k: r.k})-[n:NEAR]->(y:Town {j: r.j}) "
                 "ON CREATE SET y.c = r.a, x:Made, n.from = x.k, l += {t: y.j} ON MATCH SET y.m = true, x.m = n.from "
                 "RETURN p, x, y.j",
       batch, true},
      // Two candidates for the first node, neither leading on; the
      // relationship the walk came by not taken back.
      {"MATCH (a:Person {id: 3}) MERGE (a)-[:LIVES]->(x:City {k: 3})-[:NEAR]->(y:Town)", {}, true},
      {"MATCH (a:Person {id: 3}) MERGE (a)-[:LIVES]->(x:City)<-[:LIVES]-(y:Person) RETURN y", {}, true},
      // Two paths: a row each, in path order.
      {"MATCH (a:Person {id: 3}) MERGE (a)-[:LIVES]->(x:City {k: 3})-[:NEAR]->(y)", {}, true},
      // The host's, or declined: a node of its own met twice, a SET of a
      // key.
      {"MATCH (a:Person {id: 1}) MERGE (a)-[:LIVES]->(x:City {k: 1})-[:NEAR]->(x)", {}, false},
      {"MATCH (a:Person {id: 1}) MERGE (a)-[:LIVES]->(x:City {k: 1})-[:NEAR]->(y:City {k: 1}) ON MATCH SET y.k = 3",
       {},
       false},
  };
  for (const auto& c : cases) {
    CityGraph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
  }
}

// P nodes {id: 1..3}; Q nodes {k: 1} (10), {k: 2} (11, 12), {k: 3} (13),
// a Q:R {k: 4} (14) with a loop, an unlabelled {k: 1} (15) and an F {f: 1.0}
// (16). T: 10->1, 11->2, 12->3, 13->2 {w: 1}, 14->14, 16->1; U: 1->10.
// Indexed: an equality index on (Q, k) that both routes see.
struct StartGraph : test_support::WriteGraph {
  explicit StartGraph(bool indexed) {
    declare({"P", "Q", "R", "F"}, {"id", "k", "w", "f"}, {"T", "U"});
    for (std::int64_t i = 1; i <= 3; ++i)
      node(static_cast<std::uint64_t>(i), {LabelId(1)}, {{PropertyId(1), ScalarValue::integer(i)}});
    const auto q = [&](std::uint64_t id, std::int64_t k, std::vector<LabelId> labels = {LabelId(2)}) {
      node(id, std::move(labels), {{PropertyId(2), ScalarValue::integer(k)}});
    };
    q(10, 1);
    q(11, 2);
    q(12, 2);
    q(13, 3);
    q(14, 4, {LabelId(2), LabelId(3)});
    q(15, 1, {});
    node(16, {LabelId(4)}, {{PropertyId(4), ScalarValue::float_(1.0)}});
    edge(20, 10, 1, {});
    edge(21, 11, 2, {});
    edge(22, 12, 3, {});
    edge(23, 13, 2, {{PropertyId(3), ScalarValue::integer(1)}});
    edge(24, 14, 14, {});
    edge(25, 16, 1, {});
    EXPECT_TRUE(store.apply(graph::mutation::InsertEdge{graph::EdgeInput{types::EdgeId(26),
                                                                         types::NodeId(1),
                                                                         types::NodeId(10),
                                                                         types::RelationshipTypeId(2),
                                                                         types::Layer::OBSERVED,
                                                                         1,
                                                                         {}}}));
    if (indexed) hold_indexed_image({{LabelId(2), PropertyId(2)}});
    else hold_image();
  }
  types::Result<exec::ExecutionOutput> run(const std::string& text, bool resident, const ResultValue& rows) {
    exec::Parameters parameters;
    parameters.emplace("rows", rows);
    return WriteGraph::run(text, resident, std::move(parameters));
  }
};

// A pattern whose first node no earlier clause binds: the host starts its
// walk at every candidate of that node (index or scan, the statement's own
// nodes among them), reading each; one path binds, none creates the whole
// pattern in written order, several are the host's.
TEST(ResidentMerge, UnboundFirstNodesAnswerAsTheHost) {
  const ResultValue batch = rows_of({{{"a", 1}, {"k", 1}},
                                     {{"a", 1}, {"k", 9}},
                                     {{"a", 1}, {"k", 9}},
                                     {{"a", 2}, {"k", 9}},
                                     {{"a", 60}, {"k", 1}},
                                     {{"a", 2}, {"k", 2}},
                                     {{"a", 3}, {"k", 2}}});
  const ResultValue fresh = rows_of({{{"a", 1}, {"k", 9}}, {{"a", 1}, {"k", 9}}, {{"a", 60}, {"k", 8}}});
  const std::string matched = "UNWIND $rows AS r MATCH (a:P {id: r.a}) ";
  struct StartCase {
    std::string text;
    ResultValue rows;
    bool taken;
  };
  const std::vector<StartCase> cases = {
      // One candidate matching; one leading elsewhere; none at all; one of
      // two candidates matching.
      {"MATCH (a:P {id: 1}) MERGE (b:Q {k: 1})-[:T]->(a) RETURN b, b.k", {}, true},
      {"MATCH (a:P {id: 1}) MERGE (b:Q {k: 3})-[:T]->(a) RETURN b", {}, true},
      {"MATCH (a:P {id: 1}) MERGE (b:Q {k: 99})-[l:T]->(a) RETURN b, l", {}, true},
      {"MATCH (a:P {id: 2}) MERGE (b:Q {k: 2})-[:T]->(a) RETURN b", {}, true},
      {"MATCH (a:P {id: 3}) MERGE (b:Q {k: 2})-[:T]->(a) RETURN b", {}, true},
      {"MATCH (a:P {id: 1}) MERGE (b:Q {k: 2})-[:T]->(a) RETURN b", {}, true},
      // Labels alone, keys alone, neither (every node a candidate), a
      // label no node has.
      {"MATCH (a:P {id: 1}) MERGE (b:Q)-[:T]->(a) RETURN b", {}, true},
      {"MATCH (a:P {id: 1}) MERGE (b {k: 1})-[:T]->(a) RETURN b", {}, true},
      {"MATCH (a:P {id: 3}) MERGE (b)-[:T]->(a) RETURN b", {}, true},
      {"MATCH (a:P {id: 1}) MERGE (b)<-[:T]-(a) RETURN b", {}, true},
      {"MATCH (a:P {id: 1}) MERGE (b:Nowhere {k: 1})-[:T]->(a) RETURN labels(b)", {}, true},
      // Right to left, undirected, keys on the relationship, a loop at a
      // candidate that is the bound node itself.
      {"MATCH (a:P {id: 1}) MERGE (b:Q {k: 1})<-[:U]-(a) RETURN b", {}, true},
      {"MATCH (a:P {id: 1}) MERGE (b:Q {k: 1})-[:U]-(a) RETURN b", {}, true},
      {"MATCH (a:P {id: 2}) MERGE (b:Q {k: 3})-[:T {w: 1}]->(a) RETURN b", {}, true},
      {"MATCH (a:P {id: 2}) MERGE (b:Q {k: 3})-[:T {w: 2}]->(a) RETURN b", {}, true},
      {"MATCH (a:Q {k: 4}) MERGE (b:Q {k: 4})-[:T]-(a) RETURN b", {}, true},
      {"MATCH (a:Q {k: 4}) MERGE (b:R)-[:T]->(a) RETURN b", {}, true},
      // Through the bound node to a node of the path's own, and through
      // two own nodes; a pattern binding every node itself.
      {"MATCH (a:P {id: 1}) MERGE (b:Q {k: 1})-[:T]->(a)-[:U]->(x:Q {k: 1}) RETURN b, x", {}, true},
      {"MATCH (a:P {id: 2}) MERGE (b:Q {k: 2})-[:T]->(a)<-[:T]-(c:Q) RETURN b, c", {}, true},
      {"MATCH (a:P {id: 2}) MERGE (b:Q {k: 2})-[:T]->(x:P)<-[:T]-(c:Q {k: 3}) RETURN b, x, c", {}, true},
      {"MERGE (b:Q {k: 1})-[:T]->(c:P {id: 1}) RETURN b, c", {}, true},
      {"UNWIND $rows AS r MERGE p = (b:Q {k: r.k})-[:T]->(c:P {id: r.a}) RETURN p", batch, true},
      // A batch: candidates the statement created on earlier rows, with
      // and without the relationship to the bound node; a MATCH dropping a
      // row; items in the statement's order; a path returned.
      {matched + "MERGE (b:Q {k: r.k})-[:T]->(a) RETURN a.id, b.k, b", batch, true},
      {matched + "MERGE (b:Q {k: r.k})-[l:T]->(a) ON CREATE SET b.c = r.a, l.c = 1, b:New, b.d = l.c "
                 "ON MATCH SET b.m = 1, l += {m: r.k, n: b.k}",
       batch, true},
      {matched + "MERGE p = (b:Q {k: r.k})-[:T]->(a) RETURN p", batch, true},
      {matched + "MERGE (b)-[:T]->(a)", rows_of({{{"a", 3}}, {{"a", 1}}, {{"a", 1}}}), true},
      // Every node a candidate on every row: the rows read the same nodes
      // again and again, the read set each of them once.
      {matched + "MERGE (b)-[:T]->(a) RETURN b",
       rows_of({{{"a", 3}},
                {{"a", 3}},
                {{"a", 3}},
                {{"a", 3}},
                {{"a", 3}},
                {{"a", 3}},
                {{"a", 3}},
                {{"a", 3}},
                {{"a", 3}},
                {{"a", 3}}}),
       true},
      // Clauses around it meeting its nodes, and it meeting theirs.
      {"UNWIND $rows AS r MERGE (a:P {id: r.a}) MERGE (b:Q {k: r.k})-[:T]->(a) MERGE (c:Q {k: r.k}) RETURN c", fresh,
       true},
      {"UNWIND $rows AS r MERGE (c:Q {k: r.k}) MERGE (a:P {id: r.a}) MERGE (b:Q {k: r.k})-[:T]->(a) RETURN b", fresh,
       true},
      {"UNWIND $rows AS r MERGE (a:P {id: r.a}) MERGE (b:Q)-[:T]->(a) RETURN b", fresh, true},
      {"UNWIND $rows AS r MERGE (a:P {id: r.a}) MERGE (b)-[:T]->(a) RETURN b",
       rows_of({{{"a", 60}}, {{"a", 60}}, {{"a", 61}}}), true},
      {"MATCH (a:P {id: 1}) MERGE (b:Q {k: 1})-[:T]->(a) ON MATCH SET b:Q", {}, true},
      // Several paths: a row each, in path order.
      {"MATCH (a:P {id: 2}) MERGE (b:Q)-[:T]->(a)", {}, true},
      {"MATCH (a:P {id: 1}) MERGE (b:F {f: 1})-[:T]->(a)", {}, true},
      // The host's: a null key, a SET of the first node's key, its name
      // used twice, a bound name given labels.
      {matched + "MERGE (b:Q {k: r.k})-[:T]->(a)", rows_of({{{"a", 1}, {"k", 9}}, {{"a", 1}}}), false},
      {"MATCH (a:P {id: 1}) MERGE (b:Q {k: 1})-[:T]->(a) ON MATCH SET b.k = 5", {}, false},
      {"MATCH (a:P {id: 1}) MERGE (b:Q {k: 1})-[:T]->(b)", {}, false},
      {"MATCH (a:P {id: 1}) MERGE (a:P)-[:T]->(b:Q {k: 1})", {}, false},
  };
  for (const bool indexed : {false, true})
    for (const auto& c : cases) {
      StartGraph g(indexed);
      SCOPED_TRACE(indexed ? "indexed" : "scanned");
      test_support::expect_hosts_answer(
          c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
    }
}

// Maps of an integer `a` and, unless absent, the value `ids`.
ResultValue nested_rows(std::vector<std::pair<std::int64_t, std::optional<ResultValue>>> rows) {
  ResultValue::List list;
  for (auto& [a, ids] : rows) {
    std::vector<ResultValue::Map::Entry> entries;
    entries.emplace_back("a", ResultValue(ScalarValue::integer(a)));
    if (ids) entries.emplace_back("ids", std::move(*ids));
    list.emplace_back(ResultValue::Map::from_entries(std::move(entries)));
  }
  return ResultValue(std::move(list));
}

// A second UNWIND of a list each row holds: one row per item, row after
// row, none for an empty, null or absent list.
TEST(ResidentMerge, NestedUnwindsAnswerAsTheHost) {
  const auto ints = [](std::vector<std::int64_t> values) {
    ResultValue::List list;
    for (std::int64_t v : values) list.emplace_back(ScalarValue::integer(v));
    return ResultValue(std::move(list));
  };
  const ResultValue rows = nested_rows({{1, ints({1, 50, 50})},
                                        {2, ints({})},
                                        {3, std::nullopt},
                                        {4, ResultValue(ScalarValue::null())},
                                        {60, ints({2, 51, 1})}});
  const std::vector<Case> cases = {
      {"UNWIND $rows AS r UNWIND r.ids AS i MERGE (n:Person {id: i}) ON CREATE SET n.from = r.a "
       "ON MATCH SET n.seen = r.a RETURN n.id",
       rows, true},
      {"UNWIND $rows AS r UNWIND r.ids AS i MERGE (a:Person {id: r.a}) MERGE (b:Person {id: i}) "
       "MERGE (a)-[k:KNOWS]->(b) ON CREATE SET k.i = i RETURN count(*) AS n",
       rows, true},
      {"UNWIND $rows AS r UNWIND r.ids AS i WITH i AS j, r.a AS a MATCH (n:Person {id: a}) "
       "MERGE (n)-[:KNOWS]->(m:Person {id: j})",
       rows, true},
      {"UNWIND $rows AS r UNWIND r.ids AS i MERGE (n:Person {id: r.a})", rows, true},
      // The host's: a list that is not one, an item that is a map or a
      // null key, the row's name reused, another list; no rows at all.
      {"UNWIND $rows AS r UNWIND r.ids AS i MERGE (n:Person {id: i})",
       nested_rows({{1, ints({1})}, {2, ResultValue(ScalarValue::string("x"))}}), false},
      {"UNWIND $rows AS r UNWIND r.ids AS i MERGE (n:Person {id: i})",
       nested_rows({{1, ResultValue(ResultValue::List{ResultValue(ScalarValue::null())})}}), false},
      {"UNWIND $rows AS r UNWIND r.ids AS i MERGE (n:Person {id: i})",
       nested_rows({{1, ResultValue(ResultValue::List{rows_of({{{"id", 1}}}).as_list()->front()})}}), false},
      {"UNWIND $rows AS r UNWIND r.ids AS r MERGE (n:Person {id: r})", rows, false},
      {"UNWIND $rows AS r UNWIND [1, 2] AS i MERGE (n:Person {id: i})", rows, false},
      {"UNWIND $rows AS r UNWIND r.ids AS i MERGE (n:Person {id: i})", nested_rows({{1, ints({})}, {2, std::nullopt}}),
       false},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
  }
}

// A map of the entries given, sorted by key.
ResultValue map_value(std::vector<std::pair<std::string, ResultValue>> entries) {
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ResultValue::Map::Entry> out;
  for (auto& [key, value] : entries) out.emplace_back(key, std::move(value));
  return ResultValue(ResultValue::Map::from_entries(std::move(out)));
}

// A second UNWIND of a list of maps each row holds: each item's fields read
// as `i.f`, an absent field a null; an item that is not a map where fields
// are read, or a field that is not a plain value, is the host's.
TEST(ResidentMerge, NestedUnwindsOfMapsAnswerAsTheHost) {
  const auto i = [](std::int64_t v) { return ResultValue(ScalarValue::integer(v)); };
  const auto text = [](const char* v) { return ResultValue(ScalarValue::string(v)); };
  const auto list = [](std::vector<ResultValue> items) { return ResultValue(ResultValue::List(std::move(items))); };
  const ResultValue rows = nested_rows(
      {{1, list({map_value({{"id", i(1)}, {"name", text("x")}}), map_value({{"id", i(50)}, {"w", i(7)}}),
                 map_value({{"id", i(50)}, {"name", text("again")}})})},
       {2, list({})},
       {3, std::nullopt},
       {4, ResultValue(ScalarValue::null())},
       {60, list({map_value({{"id", i(2)}, {"w", i(8)}}), map_value({{"id", i(51)}, {"name", text("z")}})})}});
  const auto one = [&](ResultValue item) { return nested_rows({{1, list({map_value({{"id", i(3)}}), item})}}); };
  const std::vector<Case> cases = {
      {"UNWIND $rows AS r UNWIND r.ids AS i MERGE (n:Person {id: i.id}) ON CREATE SET n.from = r.a, n.label = i.name "
       "ON MATCH SET n.seen = i.w RETURN n.id, n",
       rows, true},
      {"UNWIND $rows AS r UNWIND r.ids AS i MERGE (a:Person {id: r.a}) MERGE (b:Person {id: i.id}) "
       "MERGE (a)-[k:KNOWS]->(b) ON CREATE SET k.w = i.w RETURN count(*) AS n",
       rows, true},
      {"UNWIND $rows AS r UNWIND r.ids AS i WITH i.id AS j, r.a AS a, i AS item MATCH (n:Person {id: a}) "
       "MERGE (n)-[:KNOWS]->(m:Person {id: j}) ON CREATE SET m.w = item.w",
       rows, true},
      {"UNWIND $rows AS r UNWIND r.ids AS i MERGE (n:Person {id: i.id, name: i.name})",
       nested_rows({{1, list({map_value({{"id", i(1)}, {"name", text("p1")}}),
                              map_value({{"id", i(1)}, {"name", text("new")}})})}}),
       true},
      // The host's: an item that is not a map, a null key, a field that is
      // a list, a map read whole as a key.
      {"UNWIND $rows AS r UNWIND r.ids AS i MERGE (n:Person {id: i.id})", one(i(5)), false},
      {"UNWIND $rows AS r UNWIND r.ids AS i MERGE (n:Person {id: i.id})", one(ResultValue(ScalarValue::null())), false},
      {"UNWIND $rows AS r UNWIND r.ids AS i MERGE (n:Person {id: i.id})", one(map_value({{"name", text("x")}})), false},
      {"UNWIND $rows AS r UNWIND r.ids AS i MERGE (n:Person {id: i.id})", one(map_value({{"id", list({i(1)})}})),
       false},
      {"UNWIND $rows AS r UNWIND r.ids AS i MERGE (n:Person {id: i})", one(map_value({{"id", i(4)}})), false},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
  }
}

// CREATE patterns after the MERGE clauses: on every row, in written order
// (each node before the relationship reaching it, row after row, pattern
// after pattern), between matched and created nodes, with properties of
// any plain value (a null one left out), returned as the host returns
// them; identities, counters and graph as the host's.
TEST(ResidentMerge, CreatesAfterMergesAnswerAsTheHost) {
  const ResultValue pairs = rows_of({{{"a", 1}, {"b", 2}},
                                     {{"a", 1}, {"b", 2}},
                                     {{"a", 2}, {"b", 60}},
                                     {{"a", 60}, {"b", 2}},
                                     {{"a", 61}, {"b", 61}}});
  const ResultValue mixed = rows_of({{{"id", 2}, {"n", 1}}, {{"id", 50}, {"n", 2}}, {{"id", 50}}, {{"id", 3}}});
  const std::vector<Case> cases = {
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) CREATE (a)-[:LIKES {since: r.a}]->(b)",
       pairs, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) CREATE (a)<-[:FOLLOWS]-(b)", pairs,
       true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.id}) CREATE (a)-[:OWNS {n: r.n}]->(x:Thing:Box {n: r.n, f: 1.5, "
       "b: true, gone: null, s: 'x'})",
       mixed, true},
      // A new first node, a chain through the bound node, a second pattern,
      // a loop, a later CREATE meeting an earlier one's node.
      {"UNWIND $rows AS r MERGE (a:Person {id: r.id}) CREATE (x:X {k: r.id})-[:R]->(a)-[:S]->(y:Y), (z:Z), "
       "(a)-[:SELF]->(a)",
       mixed, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) CREATE (t:Tag {v: r.b}) CREATE (a)-[:TAGGED]->(t)<-[:OF]-(t)",
       pairs, true},
      {"MERGE (n:Person {id: $id}) CREATE (n)-[:AT]->(:Place {t: $text})", {}, true},
      {"MERGE (n:Person {id: 77}) ON CREATE SET n.name = 'new' CREATE (n)-[:HAS {name: n.name}]->(:Box {name: 'b'})",
       {},
       false},
      {"MERGE (n:Person {id: 77}) ON CREATE SET n.name = 'new' CREATE (n)-[:HAS]->(:Box {name: 'b'})", {}, true},
      // After a path MERGE, and after a relationship MERGE whose item reads
      // a node.
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (a)-[:KNOWS]->(b:Person {id: r.b}) "
       "CREATE (b)-[:BACK]->(a)",
       pairs, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (a)-[k:KNOWS]->(b) "
       "ON CREATE SET k.c = a.name CREATE (k2:Note {of: r.a})",
       pairs, true},
      // What the statement returns: bound and created entities, their
      // properties, labels and types, and counts.
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) CREATE (a)-[k:LIKES {w: r.b}]->(x:T:U {n: r.b}) "
       "RETURN a.id, k, x, x.n, k.w, labels(x) AS l, type(k) AS t",
       pairs, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) CREATE (x:T) RETURN count(*) AS c, count(x)", pairs, true},
      {"UNWIND [1, 1, 9] AS v MERGE (a:Person {id: v}) CREATE (a)-[:L]->(:Leaf {v: v})", {}, true},
      // A value computed from the row.
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) CREATE (x:T {w: r.a + 1})", pairs, true},
      // The host's: an undirected or named pattern, a bound node given
      // labels, a list value, a pattern creating nothing, a clause after a
      // WITH, a second type.
      {"MERGE (a:Person {id: 1}) CREATE (a)-[:R]-(b)", {}, false},
      {"MERGE (a:Person {id: 1}) CREATE p = (a)-[:R]->(b) RETURN p", {}, false},
      {"MERGE (a:Person {id: 1}) CREATE (a:Extra)", {}, false},
      {"MERGE (a:Person {id: 1}) CREATE (x:T {l: [1, 2]})", {}, false},
      {"MERGE (a:Person {id: 1}) CREATE (a)", {}, false},
      {"MERGE (a:Person {id: 1}) CREATE (x:T)-[:R]->(a) WITH x MERGE (b:Person {id: 2})", {}, false},
      {"MERGE (a:Person {id: 1}) CREATE (a)-[:R|S]->(b)", {}, false},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
  }
}

// CREATE patterns before the UNWIND run once, on the statement's one row;
// the MERGE keys read an item of each split text, stored or made by an
// earlier row.
TEST(ResidentMerge, CreatesBeforeTheUnwindAnswerAsTheHost) {
  const ResultValue texts = text_rows("t", {"a-p2", "b-p9", "c-p2", "d-p9"});
  const std::vector<Case> cases = {
      {"CREATE (a:X {id: 1}) CREATE (b:X {id: 2}) WITH a, b UNWIND ['p1,x', 'q,y', 'q,z'] AS s "
       "WITH a, b, split(s, ',') AS parts MERGE (c:Person {name: parts[0]}) RETURN count(*)",
       {},
       true},
      {"CREATE (a:X {id: 1}) WITH a UNWIND $rows AS r WITH a, split(r.t, '-') AS parts "
       "MERGE (a)-[:KNOWS]->(c:Person {name: parts[1]}) RETURN a.id, c.name",
       texts, true},
      {"CREATE (a:X {id: 1})-[:R]->(b:X {id: 2}) WITH b UNWIND $rows AS r MERGE (c:Person {id: r.a}) "
       "MERGE (c)-[:KNOWS]->(b) RETURN c.id",
       rows_of({{{"a", 1}}, {{"a", 70}}, {{"a", 70}}}), true},
      // A null key past the end, and a WITH value failing on a row no key
      // reads, are the host's errors.
      {"CREATE (a:X {id: 1}) WITH a UNWIND ['p1,x'] AS s WITH a, split(s, ',') AS parts "
       "MERGE (c:Person {name: parts[4]})",
       {},
       false},
      {"CREATE (a:X {id: 1}) WITH a UNWIND ['p1', 3] AS s WITH a, split(s, ',') AS parts MERGE (c:Person {id: 1})",
       {},
       false},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
  }
}

TEST(ResidentMerge, CreatesBetweenMergesAnswerAsTheHost) {
  // b values distinct: each Item a CREATE makes is met once.
  const ResultValue distinct = rows_of({{{"a", 1}, {"b", 10}}, {{"a", 2}, {"b", 11}}, {{"a", 60}, {"b", 12}}});
  // A b met twice: the second row's MERGE finds the first row's Item and
  // its own, which the host binds both of.
  const ResultValue repeated = rows_of({{{"a", 1}, {"b", 10}}, {{"a", 2}, {"b", 10}}});
  const std::vector<Case> cases = {
      {"MERGE (a:Person {id: 1}) CREATE (x:T) MERGE (b:Person {id: 2})", {}, true},
      // A later node MERGE meets the created nodes, by key and labels, on
      // every row; another label or key kind is not met.
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) CREATE (a)-[:OWNS]->(x:Item {id: r.b}) "
       "MERGE (y:Item {id: r.b}) ON CREATE SET y.fresh = true ON MATCH SET y.seen = r.a RETURN y, y.id",
       distinct, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) CREATE (x:Item {id: r.b}) MERGE (y:Item {id: r.b})", repeated,
       false},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) CREATE (x:Item:Box {id: r.b}) MERGE (y:Box {id: 10})", distinct,
       true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) CREATE (x:Thing {id: r.b}) MERGE (y:Item {id: r.b})", distinct,
       true},
      {"MERGE (a:Person {id: 1}) CREATE (:Item {id: '10'}), (:Item {id: true}), (:Item {id: null}) "
       "MERGE (y:Item {id: 10})",
       {},
       true},
      // A created whole float equals an integer key, as to the host; a float
      // under a name no clause matches by does not matter.
      {"MERGE (a:Person {id: 1}) CREATE (:Item {id: 10.0}) MERGE (y:Item {id: 10})", {}, true},
      {"MERGE (a:Person {id: 1}) CREATE (:Item {id: 10, w: 1.5}) MERGE (y:Item {id: 10})", {}, true},
      // Relationship MERGEs and paths over what a CREATE made: its nodes
      // and its relationships, keys included.
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) CREATE (x:Item {id: r.b}) MERGE (a)-[:HAS]->(x)", distinct, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) CREATE (a)-[:HAS {w: r.b}]->(x:Item {id: r.b}) "
       "MERGE (a)-[k:HAS {w: r.b}]->(x) ON MATCH SET k.again = true MERGE (x)-[:HAS {w: 1}]->(a)",
       distinct, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) CREATE (a)-[:HAS]->(:Item {id: r.b}) "
       "MERGE (a)-[:HAS]->(y:Item {id: r.b}) ON MATCH SET y.walked = true",
       distinct, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) CREATE (a)-[:HAS]->(:Item {id: r.b}) "
       "MERGE (y:Item {id: r.b})-[:HAS]-(a) RETURN y.id",
       distinct, true},
      // Several CREATEs and MERGEs in turn, and a DELETE of what they made.
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) CREATE (x:Item {id: r.b}) MERGE (b:Person {id: r.b}) "
       "CREATE (b)-[:FROM]->(x) MERGE (x)<-[:FROM]-(b)",
       distinct, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) CREATE (a)-[:HAS]->(x:Item {id: r.b}) "
       "MERGE (y:Item {id: r.b}) DETACH DELETE y",
       distinct, true},
      {"MATCH (a:Person {id: 1}) MERGE (b:Person {id: 2}) CREATE (x:T) MERGE (c:Person {id: 3})", {}, true},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
  }
}

// A MATCH before the clauses runs over every row first and only drops rows:
// every clause after it, several MERGEs and CREATE patterns among them,
// creates in the host's order (clause after clause, row after row), so the
// identities are the host's.
TEST(ResidentMerge, MatchesBeforeCreatesAnswerAsTheHost) {
  // Rows whose MATCH finds nothing (a: 60, 61) are dropped wherever they
  // fall; b repeats, so later rows meet what earlier rows merged.
  const ResultValue pairs = rows_of({{{"a", 1}, {"b", 2}},
                                     {{"a", 60}, {"b", 70}},
                                     {{"a", 2}, {"b", 70}},
                                     {{"a", 3}, {"b", 71}},
                                     {{"a", 61}, {"b", 2}},
                                     {{"a", 1}, {"b", 71}}});
  const ResultValue dup = rows_of({{{"a", 1}, {"b", 2}}});
  const std::vector<Case> cases = {
      {"MATCH (a:Person {id: 1}) MERGE (b:Person {id: 2}) CREATE (a)-[:R]->(b)", {}, true},
      {"MATCH (a:Person {id: 1}) MERGE (b:Person {id: 80}) CREATE (a)-[:R {w: 1}]->(b)<-[:S]-(:New {k: 'n'})",
       {},
       true},
      {"MATCH (a:Person {id: 90}) MERGE (b:Person {id: 80}) CREATE (a)-[:R]->(b)", {}, true},
      {"UNWIND $rows AS r MATCH (a:Person {id: r.a}) MERGE (b:Q {id: r.b}) CREATE (a)-[:R]->(b)", pairs, true},
      {"UNWIND $rows AS r MATCH (a:Person {id: r.a}) MERGE (b:Q {id: r.b}) ON CREATE SET b.by = r.a "
       "ON MATCH SET b.again = r.a CREATE (a)-[:R {b: r.b}]->(b), (x:Log {a: r.a}) RETURN a.id, b.id, x",
       pairs, true},
      // Several MERGEs after MATCHes, a CREATE between them, counts.
      {"UNWIND $rows AS r MATCH (a:Person {id: r.a}) MATCH (c:Person {id: 3}) MERGE (b:Q {id: r.b}) "
       "MERGE (a)-[k:KNOWS]->(b) ON CREATE SET k.n = r.a CREATE (b)-[:NEAR]->(c) MERGE (n:Q {id: r.a}) "
       "RETURN count(*) AS rows",
       pairs, true},
      {"UNWIND $rows AS r MATCH (a:Person {id: r.a}) MERGE (a)-[:OWNS]->(t:Thing {id: r.b}) "
       "CREATE (t)-[:IN]->(:Box {id: r.b}) MERGE (x:Box {id: 2}) ON MATCH SET x.met = true",
       pairs, true},
      // Two rows create a Box 71: the later MERGE meets both, the host's.
      {"UNWIND $rows AS r MATCH (a:Person {id: r.a}) MERGE (a)-[:OWNS]->(t:Thing {id: r.b}) "
       "CREATE (t)-[:IN]->(:Box {id: r.b}) MERGE (x:Box {id: r.b}) ON MATCH SET x.met = true",
       pairs, false},
      // Every row dropped; a MATCH of two nodes binds a row for each, the
      // CREATE running on both.
      {"UNWIND $rows AS r MATCH (a:Person {id: r.b}) MERGE (b:Q {id: r.a}) CREATE (a)-[:R]->(b)",
       rows_of({{{"a", 1}, {"b", 90}}}), true},
      {"UNWIND $rows AS r MATCH (a:Dup {id: r.a}) MERGE (b:Q {id: r.b}) CREATE (a)-[:R]->(b)", dup, true},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
  }
}

// Maps of any plain values; a missing key is left out of its map.
ResultValue value_rows(std::vector<std::vector<std::pair<std::string, ScalarValue>>> rows) {
  ResultValue::List list;
  for (auto& row : rows) {
    std::vector<ResultValue::Map::Entry> entries;
    for (auto& [key, value] : row) entries.emplace_back(key, ResultValue(std::move(value)));
    list.emplace_back(ResultValue::Map::from_entries(std::move(entries)));
  }
  return ResultValue(std::move(list));
}

// A map SET in ON CREATE / ON MATCH writes its map's entries, a null one
// counted; a replacing one (`x = map`) then removes every other property,
// each write counted, as the host's. A key may only be written back with the
// value it matched by, or the host answers.
TEST(ResidentMerge, MapSetsAnswerAsTheHost) {
  const auto i = [](std::int64_t v) { return ScalarValue::integer(v); };
  // Row 3 lacks n (its map has no such entry), row 4 holds a null n; rows
  // 2 and 3 meet the node row 2 created; row 5 replaces a stored node.
  const ResultValue rows = value_rows({{{"id", i(2)}, {"n", i(1)}, {"s", ScalarValue::string("x")}},
                                       {{"id", i(50)}, {"n", i(2)}},
                                       {{"id", i(50)}},
                                       {{"id", i(51)}, {"n", ScalarValue::null()}, {"f", ScalarValue::float_(1.5)}},
                                       {{"id", i(3)}, {"b", ScalarValue::boolean(true)}}});
  const ResultValue pairs = rows_of({{{"a", 1}, {"b", 2}}, {{"a", 1}, {"b", 3}}, {{"a", 2}, {"b", 60}}});
  const std::vector<Case> cases = {
      {"MERGE (n:Person {id: 1}) ON MATCH SET n = {id: 1, a: 2, gone: null}", {}, true},
      {"MERGE (n:Person {id: 80}) ON CREATE SET n = {a: $id, id: 80, b: 'x'} RETURN n", {}, true},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n = r ON MATCH SET n = r", rows, true},
      {"UNWIND $rows AS r WITH r AS row MERGE (n:Person {id: row.id}) ON MATCH SET n = row, n.seen = true "
       "ON CREATE SET n = {id: row.id}, n += {made: 1}",
       rows, true},
      // A written map's entry read from a key the row lacks is a null entry,
      // still written and counted.
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n = {id: r.id, n: r.n, b: r.b} "
       "ON MATCH SET n = {n: r.n, id: r.id}",
       rows, true},
      // Relationships, keyed or not, and a path's own node; an entry read
      // from a bound node.
      {"MATCH (a:Person {id: 1}), (b:Person {id: 3}) MERGE (a)-[k:KNOWS]->(b) ON MATCH SET k = {v: 'x', z: null}",
       {},
       true},
      {"MATCH (a:Person {id: 1}), (b:Person {id: 3}) MERGE (a)-[k:KNOWS {w: 1}]->(b) ON MATCH SET k = {w: 1, m: 2}",
       {},
       true},
      {"UNWIND $rows AS r MATCH (a:Person {id: r.a}) MERGE (a)-[k:KNOWS]->(b:Person {id: r.b}) "
       "ON CREATE SET k = {from: a.name, b: r.b} ON MATCH SET k = {seen: r.a}, b = {id: r.b, hit: a.id}",
       pairs, true},
      // Every entry read before any is written, the replaced node's own
      // properties too; a node two clauses bind, returned by the other name.
      {"MERGE (n:Person {id: 2}) ON MATCH SET n = {id: 2, old: n.name, again: n.name}", {}, true},
      {"MERGE (n:Person {id: 2}) ON MATCH SET n = {id: 2, a: n.name}, n.b = n.a, n = {b: n.b, id: 2}", {}, true},
      {"MERGE (a:Person {id: 3}) MERGE (b:Person {id: 3}) ON MATCH SET b = {id: 3, z: 1} RETURN a", {}, true},
      // A returned property of the replaced node reads what is left.
      {"MERGE (n:Person {id: 1}) ON MATCH SET n = {id: 1, a: 2} RETURN n.name", {}, true},
      // A matched node's properties, which move the key: no later row asks.
      {"MATCH (m:Person {id: 2}) MERGE (n:Person {id: 1}) ON MATCH SET n = m", {}, true},
      // The host's: a key removed or changed, a map without entries.
      {"MERGE (n:Person {id: 1}) ON MATCH SET n = {a: 2}", {}, false},
      {"MERGE (n:Person {id: 1}) ON MATCH SET n = {id: 2}", {}, false},
      {"MATCH (a:Person {id: 1}), (b:Person {id: 3}) MERGE (a)-[k:KNOWS {w: 1}]->(b) ON MATCH SET k = {w: 2}",
       {},
       false},
      {"MERGE (n:Person {id: 1}) ON MATCH SET n = {}", {}, false},
      // `x += r`: the row's own entries, none where it lacks the key; the
      // key written back; after a WITH, returned.
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON CREATE SET n += r ON MATCH SET n += r, n.hit = true", rows,
       true},
      {"UNWIND $rows AS r WITH r AS row MERGE (n:Person {id: row.id}) ON CREATE SET n += row RETURN n", rows, true},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON MATCH SET n += {id: r.id, n: r.n}", rows, true},
      {"MATCH (a:Person {id: 1}), (b:Person {id: 3}) MERGE (a)-[k:KNOWS {w: 1}]->(b) ON MATCH SET k += {w: 1, m: 2}",
       {},
       true},
      {"UNWIND $rows AS r MATCH (a:Person {id: r.a}) MERGE (a)-[k:KNOWS]->(b:Person {id: r.b}) "
       "ON CREATE SET k += r ON MATCH SET b += {hit: r.a}",
       pairs, true},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON MATCH SET n += r RETURN n.n", rows, true},
      // The host's: a key written with another value, or another clause's
      // key.
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) ON MATCH SET n += {id: r.n}", rows, false},
      {"UNWIND $rows AS r MERGE (a:Person {id: 1}) MERGE (n:Person {id: r.n}) ON MATCH SET n += r", rows, false},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
  }
}

// Copies of a matched entity's map (moving the key the MERGE matched by,
// or a key a later row or clause asks: then the host's), the ends of an
// undirected relationship as stored, values a WITH computes after the
// clauses (failing where the host fails) and MATCH steps without a type.
TEST(ResidentMerge, CopiesEndsComputedValuesAndUntypedStepsAnswerAsTheHost) {
  const ResultValue moved = rows_of({{{"m", 2}, {"k", 40}}, {{"m", 3}, {"k", 3}}, {{"m", 5}, {"k", 41}}});
  const ResultValue met = rows_of({{{"m", 2}, {"k", 40}}, {{"m", 3}, {"k", 2}}});
  const ResultValue again = rows_of({{{"m", 2}, {"k", 40}}, {{"m", 3}, {"k", 40}}});
  const ResultValue ends = rows_of({{{"a", 2}, {"b", 1}}, {{"a", 5}, {"b", 4}}, {{"a", 6}, {"b", 1}}});
  const ResultValue ids = rows_of({{{"id", 2}}, {{"id", 3}}, {{"id", 70}}});
  const std::vector<Case> cases = {
      {"MATCH (m:Person {id: 2}) MERGE (n:Person {id: 4}) ON MATCH SET n = m RETURN n.id, n.name", {}, true},
      {"UNWIND $rows AS r MATCH (m:Person {id: r.m}) MERGE (n:Dup {id: r.k}) ON CREATE SET n = m "
       "ON MATCH SET n += m RETURN n.id, n.name",
       moved, true},
      {"UNWIND $rows AS r MATCH (m:Person {id: r.m}) MERGE (n:Dup {id: r.k}) ON CREATE SET n = m RETURN n.id", met,
       false},
      {"UNWIND $rows AS r MATCH (m:Person {id: r.m}) MERGE (n:Dup {id: r.k}) ON CREATE SET n = m RETURN n.id", again,
       false},
      {"MATCH (m:Person {id: 2}) MERGE (n:Dup {id: 1}) ON MATCH SET n += m RETURN n.id, n.name", {}, true},
      {"MATCH (m:Person {id: 2}) MERGE (n:Person {id: 4}) ON MATCH SET n = m MERGE (x:Person {id: 2}) RETURN x.name",
       {},
       false},
      {"MATCH (a:Person {id: 1})-[k:KNOWS {w: 1}]->(b), (c:Person {id: 1}), (d:Person {id: 2}) "
       "MERGE (c)-[r:KNOWS]->(d) ON MATCH SET r = k RETURN r.w",
       {},
       true},
      {"UNWIND $rows AS r MATCH (a:Person {id: r.a}), (b:Person {id: r.b}) MERGE (a)-[k:KNOWS]-(b) "
       "RETURN startNode(k).id, endNode(k).name, k.w",
       ends, true},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) WITH n, n.id * 10 AS v, n.name + '!' AS s RETURN v, s", ids,
       true},
      {"UNWIND $rows AS r MERGE (n:Person {id: r.id}) WITH n, 6 / (n.id - 3) AS v RETURN v", ids, false},
      {"MATCH (a:Person {id: 1})-[]->(b) MERGE (b)-[:BACK]->(a) RETURN b.id", {}, true},
      {"MATCH (a:Person {id: 5})-[k]-(b) MERGE (a)-[:SEEN]->(b) RETURN b.id, type(k)", {}, true},
  };
  for (const auto& c : cases) {
    Graph g;
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, true);
  }
}

// A DELETE after the clauses, with the host's error where it fails (none:
// it succeeds).
struct DeleteCase {
  const char* text;
  ResultValue rows;
  bool taken;
  const char* error = nullptr;
};

TEST(ResidentMerge, DeletesAfterClausesAnswerAsTheHost) {
  const ResultValue fresh = rows_of({{{"a", 6}}, {{"a", 60}}, {{"a", 6}}, {{"a", 61}}});
  const ResultValue linked = rows_of({{{"a", 1}}, {{"a", 60}}, {{"a", 5}}, {{"a", 1}}});
  const ResultValue pairs = rows_of({{{"a", 1}, {"b", 2}},
                                     {{"a", 1}, {"b", 2}},
                                     {{"a", 2}, {"b", 60}},
                                     {{"a", 60}, {"b", 2}},
                                     {{"a", 61}, {"b", 61}}});
  // No row joins a node to itself: undirected MERGE takes these.
  const ResultValue apart =
      rows_of({{{"a", 1}, {"b", 2}}, {{"a", 2}, {"b", 60}}, {{"a", 60}, {"b", 2}}, {{"a", 3}, {"b", 1}}});
  const char* connected = "DeleteConnectedNode: node still has relationships";
  const std::vector<DeleteCase> cases = {
      // Merged and created nodes, one row naming a node twice.
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) DELETE a", fresh, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) ON CREATE SET a.name = 'new' ON MATCH SET a.seen = true "
       "DELETE a, a",
       fresh, true},
      // A stored node with relationships either way: the host's error, or
      // DETACH taking them along and counting them.
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) DELETE a", linked, true, connected},
      {"MERGE (a:Person {id: 2}) DELETE a", {}, true, connected},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) DETACH DELETE a", linked, true},
      {"MERGE (a:Person {id: 5}) DETACH DELETE a", {}, true},
      // Relationships the statement merged (found or created), then their
      // nodes; a node keeping another relationship fails.
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (a)-[k:KNOWS]->(b) DELETE k",
       pairs, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (a)-[k:KNOWS]->(b) "
       "DELETE k, b",
       pairs, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (a)-[k:KNOWS]->(b) "
       "DELETE k, a",
       pairs, true, connected},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (b:Person {id: r.b}) MERGE (a)-[k:KNOWS]-(b) "
       "DETACH DELETE k, a",
       apart, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) MERGE (a)-[k:KNOWS]->(b:Person {id: r.b}) DETACH DELETE b", pairs,
       true},
      // A node whose last relationship an earlier DETACH DELETE removed; a
      // node an earlier DELETE removed, named again.
      {"MERGE (a:Person {id: 70}) MERGE (b:Person {id: 71}) MERGE (a)-[:KNOWS]->(b) DETACH DELETE b DELETE a",
       {},
       true},
      {"MERGE (a:Person {id: 70}) MERGE (b:Person {id: 71}) MERGE (a)-[:KNOWS]->(b) DELETE a", {}, true, connected},
      {"MERGE (a:Person {id: 6}) DELETE a DELETE a", {}, true, "DELETE node is missing"},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) DELETE a DETACH DELETE a", linked, true, connected},
      // What a CREATE made.
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) CREATE (a)-[k:T {w: r.a}]->(x:X) DELETE k, x", linked, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) CREATE (a)-[:T]->(x:X) DETACH DELETE x", linked, true},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) CREATE (a)-[:T]->(x:X) DELETE x", linked, true, connected},
      {"UNWIND [6, 6, 80] AS v MERGE (a:Person {id: v}) CREATE (a)-[:T]->(:Leaf) DETACH DELETE a", {}, true},
      // After a MATCH, which only drops rows; the host's: a path, a row
      // value, a RETURN after it, a clause after it.
      {"MATCH (a:Person {id: 1}) MERGE (b:Person {id: 2}) DETACH DELETE b", {}, true},
      {"UNWIND $rows AS r MATCH (a:Person {id: r.a}) MERGE (a)-[k:KNOWS]->(b:Person {id: 2}) DETACH DELETE a", linked,
       true},
      {"MERGE p = (a:Person {id: 6}) DELETE p", {}, false},
      {"UNWIND $rows AS r MERGE (a:Person {id: r.a}) DELETE r", fresh, false,
       "DELETE expression must resolve to a node, relationship, or path"},
      {"MERGE (a:Person {id: 6}) DELETE a RETURN count(*) AS c", {}, false},
      {"MERGE (a:Person {id: 6}) DELETE a MERGE (b:Person {id: 7})", {}, false},
      {"MERGE (a:Person {id: 6}) DELETE a CREATE (:T)", {}, false},
  };
  for (const auto& c : cases) {
    Graph g;
    SCOPED_TRACE(c.text);
    if (c.error) {
      auto host = g.run(c.text, false, c.rows);
      ASSERT_FALSE(host);
      EXPECT_EQ(host.error().message(), c.error);
    }
    test_support::expect_hosts_answer(
        c.text, [&](bool resident) { return g.run(c.text, resident, c.rows); }, answered, c.taken, c.error != nullptr);
  }
}

}  // namespace
}  // namespace qv::cypher::resident::merge_compile_test

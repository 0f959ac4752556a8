// CREATE then SET of the created entities through the engine, on the host
// and on the resident route (which folds the SET into the CREATE): the same
// counters, columns and rows, the same names declared with the same ids, and
// the same graph once each write's mutations are applied. The mutations
// themselves differ (the host's SET writes after its inserts).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cypher/exec/write_fixture.h"
#include "cypher/resident_write_run.h"

namespace qv::cypher::exec::row_create_set_test {
namespace {

namespace mu = graph::mutation;
using execution::ResultValue;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;

// Two Person nodes; only `Person`, `id` and `R` are declared, so every
// other name a write uses (the creation stamp's key too) is new.
struct Graph : test_support::WriteGraph {
  Graph() {
    declare({"Person"}, {"id"}, {"R"});
    node(1, {LabelId(1)}, {{PropertyId(1), ScalarValue::integer(1)}});
    node(2, {LabelId(1)}, {{PropertyId(1), ScalarValue::integer(2)}});
    hold_image();
  }
};

// $rows: maps whose keys some rows lack; $ids: integers; $m: a map.
exec::Parameters parameters() {
  const auto row = [](std::vector<std::pair<std::string, ScalarValue>> entries) {
    std::vector<ResultValue::Map::Entry> out;
    for (auto& [key, value] : entries) out.emplace_back(key, ResultValue(std::move(value)));
    return ResultValue(ResultValue::Map::from_entries(std::move(out)));
  };
  ResultValue::List rows;
  rows.push_back(
      row({{"id", ScalarValue::integer(10)}, {"v", ScalarValue::integer(2)}, {"name", ScalarValue::string("a")}}));
  rows.push_back(row({{"id", ScalarValue::integer(11)}, {"late", ScalarValue::integer(5)}}));
  rows.push_back(row({{"id", ScalarValue::integer(12)}, {"v", ScalarValue::integer(4)}}));
  exec::Parameters out;
  out.emplace("rows", ResultValue(std::move(rows)));
  ResultValue::List ids;
  for (const std::int64_t i : {3, -1, 4}) ids.emplace_back(ScalarValue::integer(i));
  out.emplace("ids", ResultValue(std::move(ids)));
  out.emplace("m", row({{"b", ScalarValue::string("x")}, {"a", ScalarValue::integer(7)}}));
  return out;
}

std::uint64_t answered() {
  return resident::resident_route_counts_for_testing()[static_cast<std::size_t>(resident::ResidentFamily::RowMutation)];
}

// The names a write declares with their ids, in id order per kind.
std::vector<std::string> declared(const ExecutionOutput& out) {
  std::map<std::pair<int, std::uint64_t>, std::string> names;
  for (const auto& m : out.graph_mutations) {
    if (const auto* l = std::get_if<mu::DeclareLabel>(&m)) names[{0, l->id.value}] = "label " + l->name;
    if (const auto* p = std::get_if<mu::DeclareProperty>(&m)) names[{1, p->id.value}] = "property " + p->name;
    if (const auto* t = std::get_if<mu::DeclareRelationshipType>(&m)) names[{2, t->id.value}] = "type " + t->name;
  }
  std::vector<std::string> lines;
  for (const auto& [key, name] : names) lines.push_back(fmt::format("{}={}", name, key.second));
  return lines;
}

// The store with the write applied: every node and relationship with its
// id, labels or endpoints and type, and properties by id.
std::vector<std::string> applied(const graph::GraphStore& store, const ExecutionOutput& out) {
  graph::GraphStore g = store;
  for (const auto& m : out.graph_mutations) EXPECT_TRUE(g.apply(m));
  std::vector<std::string> lines;
  for (std::uint32_t row = 0; row < g.node_rows(); ++row) {
    const graph::NodeView n(g, row);
    const auto labels = n.labels();
    const auto properties = n.properties();
    lines.push_back(fmt::format("node {} {} {}", n.id().value, write_test::show(labels), write_test::show(properties)));
  }
  for (std::uint32_t row = 0; row < g.edge_rows(); ++row) {
    const graph::EdgeView e(g, row);
    const auto properties = e.properties();
    lines.push_back(fmt::format("edge {} {}-{}->{} {}", e.id().value, e.source().value, e.relationship_type().value,
                                e.target().value, write_test::show(properties)));
  }
  return lines;
}

void expect_hosts_answer(const std::string& text) {
  SCOPED_TRACE(text);
  Graph g;
  auto host = g.run(text, false, parameters());
  ASSERT_TRUE(host) << host.error().message();
  const std::uint64_t before = answered();
  auto resident = g.run(text, true, parameters());
  ASSERT_TRUE(resident) << resident.error().message();
  EXPECT_EQ(answered(), before + 1) << "left to the host";
  EXPECT_EQ(resident->result.statistics, host->result.statistics);
  EXPECT_EQ(resident->result.schema, host->result.schema);
  EXPECT_EQ(resident->result.batches, host->result.batches);
  EXPECT_EQ(declared(*resident), declared(*host));
  EXPECT_EQ(applied(g.store, *resident), applied(g.store, *host));
}

TEST(RowCreateThenSet, NamesTakeTheHostsIds) {
  const std::vector<std::string> statements = {
      // The SET's key after a later node's keys and the creation stamp's.
      "UNWIND $rows AS r CREATE (a:Person {id: r.id}), (b:Person {name: r.name}) SET a.x = r.v",
      "UNWIND $rows AS r CREATE (a:Person {id: r.id})-[:R {w: r.v}]->(b:New {y: 1}) SET b.z = 2, a.q = r.id",
      "UNWIND $rows AS r CREATE (a:Person {id: r.id}) SET a.x = 1",
      // Keys the first rows leave null are declared where a row sets them,
      // a key no row sets is never declared.
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n.late = r.late, n.v = r.v, n.never = r.none RETURN n.late",
      // Labels, ordered by id: the SET's after every CREATE's.
      "UNWIND $rows AS r CREATE (a:Zed {id: r.id})-[:R]->(b:Yak) SET a:Ant",
      "UNWIND $rows AS r CREATE (a:Zed)-[:R]->(b:Yak) SET b:Ant, a:Bee:Person RETURN a, b",
      // += of rows that lack keys, beside a later node's keys.
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}), (m:Other {k: 1}) SET n += r",
  };
  for (const auto& text : statements) expect_hosts_answer(text);
}

TEST(RowCreateThenSet, ShapesTakenWhereTheHostsCountsFollow) {
  const std::vector<std::string> statements = {
      // A row value replacing the CREATE's: changed or new on every row.
      "UNWIND $rows AS r CREATE (n:Person {id: r.id, x: r.v}) SET n.x = r.id RETURN n.x",
      "UNWIND [1, 2] AS i CREATE (n:Person {x: i}) SET n.x = 3.5",
      "UNWIND $rows AS r CREATE (n:Person {id: r.v}) SET n += r RETURN n",
      // A whole-map replacement: the creation stamp goes, and counts.
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n = r RETURN n",
      "UNWIND $rows AS r CREATE (n:Person)-[:R]->(m:Other) SET n = r, m:Fresh RETURN n, m",
      // Several SET clauses, each over every row before the next (their
      // new keys declared clause by clause).
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n.a = 1 SET n.b = r.v, n:Q RETURN n.b",
      "UNWIND $rows AS r CREATE (a:Person), (b:Person) SET a.p = r.late SET b.q = 1",
      "UNWIND $rows AS r CREATE (a:Person), (b:Person) SET a.p = r.late, b.q = 1",
      // Created relationships.
      "UNWIND $rows AS r CREATE (a:Person {id: r.id})-[e:R]->(b:New) SET e.w = r.v, e.k = 1 RETURN e.w",
      "UNWIND $rows AS r CREATE (a:Person)-[e:R {id: r.id}]->(b) SET e += r RETURN e",
      "UNWIND $rows AS r MATCH (p:Person) CREATE (p)-[e:R]->(b) SET e = r, b.k = 2",
      // Values read from created entities: what the CREATE and the items
      // before wrote there on the row, null where nothing did.
      "UNWIND $rows AS r CREATE (a:Person {id: r.id}), (b:Person {id: r.v}) SET a.peer = b.id, b.x = a.name "
      "RETURN a.peer",
      "UNWIND $rows AS r CREATE (a:Person {id: r.id})-[e:R {w: r.v}]->(b) SET b.id = 5, a.peer = b.id, b.w = e.w",
      "UNWIND $rows AS r CREATE (a:Person {id: r.id}), (b:Person) SET b.id = 7 SET a.id = b.id RETURN a.id",
      "UNWIND $rows AS r CREATE (a:Person {id: r.id}), (b:Person) SET b = r SET a.late = b.late",
      // REMOVE of what the CREATE wrote (counted where it held a value,
      // the names still declared), and of what nothing wrote.
      "UNWIND $rows AS r CREATE (n:Person:Tmp {id: r.id, x: r.v}) REMOVE n.x, n:Tmp RETURN n",
      "UNWIND $rows AS r CREATE (a:Person {id: r.id})-[e:R {w: r.v, k: 1}]->(b) SET b.x = 1 "
      "REMOVE e.k, a.none, b:Nope, a:Person RETURN e, a.id",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id, x: r.v}) SET n.y = n.x REMOVE n.x SET n.z = n.x RETURN n.y",
      "CREATE (a:Person:Tmp {t: 1})-[:R]->(b) REMOVE a.t, a:Tmp RETURN a, b",
  };
  for (const auto& text : statements) expect_hosts_answer(text);
}

// A map literal or a map parameter written as its keys, and values the
// statement computes from its row (on every row as the host computes it),
// in the CREATE and in the SET.
TEST(RowCreateThenSet, MapsAndComputedValuesAreWrittenAsTheirItems) {
  const std::vector<std::string> statements = {
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n += {y: r.id, x: r.id}",
      "UNWIND $rows AS r CREATE (n:Person) SET n = $m RETURN n",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n += $m, n.c = $m.a * r.id, n.d = $m.zz",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n = {id: r.id * 10, w: 'x'} RETURN n",
      // `+=` counts a key it writes unchanged.
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n += {id: r.id}",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id * 2, t: r.name + '!'}) "
      "SET n.x = r.v % 3, n.y = -r.v, n.f = r.id / 2.0, n.s = r.name + r.name RETURN n.id",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n.x = r.id * 2 RETURN sum(n.x) AS s",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n.x = r.id - 11 WITH n WHERE n.x % 2 = 1 RETURN n.x",
      "UNWIND $ids AS i CREATE (a:Person {id: i * i})-[e:R]->(b) SET e += {w: i - 1}, b = $m RETURN e",
      "UNWIND [1.5, 2, null] AS i CREATE (n:Person {id: i * 2}) SET n += {k: 1, q: 'x'}",
      "UNWIND range(5, 1, -2) AS i CREATE (n:Person {id: i}) SET n.w = i * 2, n:New RETURN n.w",
      // Created values read by a map item, all before it writes.
      "UNWIND $rows AS r CREATE (a:Person {id: r.id}), (b:Person) SET b += {id: a.id, k: 1}, a += {k: b.k}",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id, x: r.id}) SET n += {x: r.id + 1, y: n.x}",
      // A computed value's key beside a key a row holds under its name.
      "UNWIND $rows AS r CREATE (n:Person {`=0`: r.id, `=1`: r.v}) SET n.x = r.id * 2 RETURN n",
  };
  for (const auto& text : statements) expect_hosts_answer(text);
}

// A property written again, where every write counts as the publisher
// counts it (a change to a value on each row, or nulls over nothing), and a
// REMOVE of what a SET wrote; a REMOVE before the SET that writes the key
// removes nothing.
TEST(RowCreateThenSet, WritesAgainAndRemovalsOfSetValues) {
  const std::vector<std::string> statements = {
      "UNWIND $rows AS r CREATE (n:Person) SET n.x = 1, n.x = 2",
      "UNWIND $rows AS r CREATE (n:Person {x: r.id}) SET n.x = r.id + 1 SET n.x = r.id * 3 RETURN n.x",
      "UNWIND $rows AS r CREATE (n:Person) SET n.x = r.late SET n.x = r.late + 1, n:Q RETURN n",
      "UNWIND $rows AS r CREATE (n:Person {x: r.id}) SET n.x = r.id + 1, n += {x: r.id + 2, y: 0}, n.y = 1",
      "UNWIND $rows AS r CREATE (n:Person) SET n += {a: 1}, n += {a: 1, b: r.id}",
      "UNWIND $rows AS r CREATE (a:Person)-[e:R]->(b) SET e.w = r.id, b.k = r.id + 1 SET e.w = b.k REMOVE b.k",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n.x = r.id, n += {x: 1}",
      "UNWIND $rows AS r CREATE (n:Person) SET n.x = r.v REMOVE n.x RETURN n",
      "UNWIND $rows AS r CREATE (n:Person) SET n:Tmp, n.t = 1 REMOVE n:Tmp, n.t RETURN n",
      "UNWIND $rows AS r CREATE (n:Person {x: r.v}) SET n.x = r.id REMOVE n.x",
      "UNWIND $rows AS r CREATE (n:Person) SET n.x = 1 REMOVE n.x SET n.y = n.x RETURN n",
      "UNWIND $rows AS r CREATE (n:Person) REMOVE n.x, n:Later SET n.x = 1, n:Later",
      "UNWIND $rows AS r CREATE (n:Person)-[e:R]->(m) REMOVE e.w SET e.w = r.id RETURN e",
  };
  for (const auto& text : statements) expect_hosts_answer(text);
}

TEST(RowCreateThenSet, CountsThatWouldDifferGoToTheHost) {
  const std::vector<std::string> statements = {
      // The same value again (the host counts nothing), a null over a
      // value (the host counts its removal).
      "UNWIND $rows AS r CREATE (n:Person {x: r.id}) SET n.x = r.id",
      "UNWIND [1, 2] AS i CREATE (n:Person {x: 2}) SET n.x = i",
      "UNWIND $rows AS r CREATE (n:Person {x: r.v}) SET n.x = r.late",
      "UNWIND $rows AS r CREATE (n:Person {v: r.id}) SET n += r",
      // A key `= row` removes where a row lacks it, a second write of a
      // replaced entity.
      "UNWIND $rows AS r CREATE (n:Person {tag: 't'}) SET n = r",
      "UNWIND $rows AS r CREATE (n:Person) SET n = r SET n.x = 1",
      // A property written again to the same value, or to a null where the
      // last value was not (or the other way round).
      "UNWIND $rows AS r CREATE (n:Person) SET n.x = 1 SET n.x = 1",
      "UNWIND $rows AS r CREATE (n:Person) SET n.x = r.v, n.x = r.id",
      "UNWIND $rows AS r CREATE (n:Person) SET n.x = r.id, n.x = r.late",
      "UNWIND $rows AS r CREATE (n:Person) SET n += {a: 1}, n.a = r.v",
      // A value read back unchanged, the creation stamp, a MATCHed node's
      // value.
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n.id = n.id",
      "UNWIND $rows AS r CREATE (a:Person), (b:Person) SET a.t = b.created_at",
      "UNWIND $rows AS r MATCH (p:Person) CREATE (p)-[:R]->(b) SET b.id = p.id",
      // A write after a REMOVE of it, a REMOVE twice, the creation stamp,
      // and a RETURN of a removed value.
      "UNWIND $rows AS r CREATE (n:Person) SET n.x = 1 REMOVE n.x SET n.x = 2",
      "UNWIND $rows AS r CREATE (n:Person) SET n:Tmp REMOVE n:Tmp SET n:Tmp",
      "UNWIND $rows AS r CREATE (n:Person {x: 1}) REMOVE n.x REMOVE n.x",
      "UNWIND $rows AS r CREATE (n:Person) REMOVE n.created_at",
      "UNWIND $rows AS r CREATE (n:Person {x: r.v}) REMOVE n.x RETURN n.x",
      // A map item's null (counted by the host though it sets nothing).
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n += {x: r.late}",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n += {x: null}",
      // `= map` removing a key the CREATE wrote.
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n = $m",
  };
  Graph g;
  for (const auto& text : statements) {
    test_support::expect_hosts_answer(
        text, [&](bool resident) { return g.run(text, resident, parameters()); }, answered, false);
  }
}

// A computed value the host refuses on some row: its error, nothing written.
TEST(RowCreateThenSet, ComputedValuesTheHostRefusesGiveItsError) {
  const std::vector<std::string> statements = {
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n.x = r.id * 9223372036854775807",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n.x = r.id / (r.id - 11)",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id % (r.v - 2)})",
      "UNWIND $rows AS r CREATE (n:Person {id: r.id}) SET n.x = r.name + 1",
      "UNWIND $ids AS i CREATE (n:Person {id: -(i - 4) * -9223372036854775807 - 2})",
  };
  Graph g;
  for (const auto& text : statements) {
    test_support::expect_hosts_answer(
        text, [&](bool resident) { return g.run(text, resident, parameters()); }, answered, false, true);
  }
}

}  // namespace
}  // namespace qv::cypher::exec::row_create_set_test

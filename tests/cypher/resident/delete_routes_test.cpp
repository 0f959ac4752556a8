// Resident DELETE through the engine against the host's own answer for the
// same statement on the same graph: the graph mutations in order, the read
// set (which decides the transaction's conflicts), the counters and the
// rows must be equal, and the resident route must have answered.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "cypher/resident_write_run.h"

namespace qv::cypher::resident::delete_routes_test {
namespace {

using execution::ResultValue;
using types::LabelId;
using types::PropertyId;
using types::ScalarValue;

// Eight P nodes {id: i, name: "a<i>" or "b<i>", score: i / 2, flag: i even}
// (node 7 without a name, node 8 also Q), each with a T {id: i} to the
// next one, node 3 with a T back to node 1, and an isolated Q node 9.
struct Graph : test_support::WriteGraph {
  explicit Graph(bool indexed = false) {
    declare({"P", "Q"}, {"id", "name", "score", "flag"}, {"T"});
    for (std::int64_t i = 1; i <= 8; ++i) {
      std::vector<LabelId> labels{LabelId(1)};
      if (i == 8) labels.push_back(LabelId(2));
      std::vector<graph::PropertyPair> properties{{PropertyId(1), ScalarValue::integer(i)},
                                                  {PropertyId(3), ScalarValue::float_(0.5 * static_cast<double>(i))},
                                                  {PropertyId(4), ScalarValue::boolean(i % 2 == 0)}};
      if (i != 7)
        properties.push_back({PropertyId(2), ScalarValue::string((i % 3 == 1 ? "a" : "b") + std::to_string(i))});
      node(static_cast<std::uint64_t>(i), labels, std::move(properties));
    }
    node(9, {LabelId(2)}, {});
    for (std::uint64_t i = 1; i < 8; ++i)
      edge(10 + i, i, i + 1, {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(i))}});
    edge(20, 3, 1, {});
    if (indexed) {
      hold_indexed_image({{LabelId(1), PropertyId(1)}});
    } else {
      hold_image();
    }
  }
};

std::uint64_t answered() {
  return resident_route_counts_for_testing()[static_cast<std::size_t>(ResidentFamily::Delete)];
}

// The entities read, as " n3 r12 ...", so that a difference reads plainly.
std::string reads_of(const exec::ExecutionOutput& out) {
  std::string s;
  for (const auto& [entity, revision] : out.dependencies.entities)
    s += (entity.kind == EntityDependency::Kind::Node ? " n" : " r") + std::to_string(entity.id);
  return s;
}

struct Case {
  std::string text;
  bool taken = true;
  exec::Parameters parameters = {};
};

// The P chain of Graph, and U relationships out of some P nodes: two
// leaves of node 4, one of node 2 and of node 6 (a U loop), node 8 to the
// Q node 9; node 5 has a U back to node 3 and node 10 is an isolated R.
struct TwoTypeGraph : test_support::WriteGraph {
  explicit TwoTypeGraph(bool = false) {
    declare({"P", "Q", "R"}, {"id", "name"}, {"T", "U"});
    for (std::int64_t i = 1; i <= 8; ++i)
      node(static_cast<std::uint64_t>(i), {LabelId(1)},
           {{PropertyId(1), ScalarValue::integer(i)},
            {PropertyId(2), ScalarValue::string((i % 3 == 1 ? "a" : "b") + std::to_string(i))}});
    node(9, {LabelId(2)}, {{PropertyId(1), ScalarValue::integer(9)}});
    node(10, {LabelId(3)}, {});
    for (std::int64_t i = 11; i <= 13; ++i)
      node(static_cast<std::uint64_t>(i), {}, {{PropertyId(1), ScalarValue::integer(i)}});
    for (std::uint64_t i = 1; i < 8; ++i) edge(20 + i, i, i + 1, {});
    edge(30, 3, 1, {});
    std::uint64_t id = 40;
    for (const auto& [from, to] :
         std::vector<std::pair<std::uint64_t, std::uint64_t>>{{4, 11}, {4, 12}, {2, 13}, {6, 6}, {8, 9}, {5, 3}})
      (void)store.apply(graph::mutation::InsertEdge{graph::EdgeInput{types::EdgeId(id++),
                                                                     types::NodeId(from),
                                                                     types::NodeId(to),
                                                                     types::RelationshipTypeId(2),
                                                                     types::Layer::OBSERVED,
                                                                     1,
                                                                     {}}});
    hold_image();
  }
};

// `reads_through_image`: the host reads its start candidates through the
// image as well (the statement's read backend), which narrows them by a
// planned integer comparison.
template <typename G = Graph>
void expect_hosts_answer(const Case& c, bool indexed = false, bool reads_through_image = false) {
  SCOPED_TRACE(c.text);
  auto run = [&](G& g, bool resident) {
    exec::ExecutionContext context;
    context.graph = &g.store;
    context.names = &g.store.catalog();
    context.index_catalog = g.indexes.get();
    context.expected_bookmark = types::Bookmark{0, g.store.revision()};
    context.write_revision = g.store.revision() + 1;
    context.next_node_id = 100;
    context.next_edge_id = 100;
    context.statement_clock = 1'700'000'000'000'000'000;
    context.parameters = c.parameters;
    execution::CpuBackend& backend = *g.backend;
    if (reads_through_image) context.backend = &backend;
    context.resident_write_backend = [&backend] { return static_cast<execution::ExecutionBackend*>(&backend); };
    set_resident_route_declined_for_testing(!resident);
    auto out = exec::QueryEngine::execute(c.text, context);
    set_resident_route_declined_for_testing(false);
    return out;
  };
  G on_host(indexed), on_resident(indexed);
  auto host = run(on_host, false);
  ASSERT_TRUE(host) << host.error().message();
  const std::uint64_t before = answered();
  auto resident = run(on_resident, true);
  ASSERT_TRUE(resident) << resident.error().message();
  EXPECT_EQ(answered(), before + (c.taken ? 1 : 0));
  EXPECT_EQ(reads_of(*resident), reads_of(*host));
  test_support::expect_same_write(*resident, *host);
}

// A WHERE on the first MATCH's node before a clause that walks on from it:
// every start candidate is read, and the hops of the kept starts only,
// whatever kind of test the WHERE makes.
TEST(ResidentDeleteRoutes, StartFiltersBeforeAWalkReadWhatTheHostReads) {
  const std::vector<std::string> filters = {
      "n.id % 2 = 0",
      "n.name STARTS WITH 'a'",
      "n.name = 'b2'",
      "n.name < 'b'",
      "n.score > 1.5",
      "n.score = 2.0",
      "n.flag = true",
      "n.flag",
      "NOT n.flag",
      "n.name IS NULL",
      "n.name IS NOT NULL",
      "n.name STARTS WITH 'b' AND n.id % 2 = 0",
      "n.name ENDS WITH '2' AND n.score < 3.0",
      "n.id > 2 AND n.flag = false",
  };
  for (const auto& f : filters) {
    expect_hosts_answer({"MATCH (n:P) WHERE " + f + " OPTIONAL MATCH (n)-[r]->() DETACH DELETE r, n"});
    expect_hosts_answer({"MATCH (n:P) WHERE " + f + " MATCH (n)<-[r]-(m) DETACH DELETE m RETURN count(*) AS c"});
    expect_hosts_answer({"MATCH (n:P) WHERE " + f + " MATCH (n)-[r]->(m)-[s]->(o) DELETE s"});
  }
  for (const Case& c : std::vector<Case>{
           // After the walk the WHERE judges rows walked from every start.
           {"MATCH (n:P) MATCH (n)<-[r]-(m) WHERE n.name STARTS WITH 'a' DELETE r"},
           {"MATCH (n:P) MATCH (n)<-[r]-(m) WHERE m.score > 2.0 AND n.id % 2 = 1 DELETE r"},
           {"MATCH (n:P) WHERE n.flag MATCH (n)<-[r]-(m:Q) DELETE r", false},
           // A start filter either side of the walk: the host walks from the
           // starts the first keeps and judges the rows by the second.
           {"MATCH (n:P) WHERE n.id > 1 MATCH (n)<-[r]-(m) WHERE n.id < 7 DELETE r", false},
           // Label tests of the start node, as a row filter each.
           {"MATCH (n:P) WHERE n:Q OPTIONAL MATCH (n)-[r]->() DETACH DELETE r, n"},
           {"MATCH (n:P) WHERE NOT n:Q MATCH (n)<-[r]-(m) DELETE r"},
           // A later MATCH the planner turned round to walk towards the bound
           // node is the host's.
           {"MATCH (n:P) WHERE n.flag MATCH (n)-[r:T]->() DELETE r", false},
       })
    expect_hosts_answer(c);
}

// A WITH before the walk passes the first MATCH's node on, renamed or not:
// the same rows and reads as without it.
TEST(ResidentDeleteRoutes, AWithBeforeTheWalk) {
  for (const Case& c : std::vector<Case>{
           {"MATCH (n:P) WITH n OPTIONAL MATCH (n)-[r]->() DETACH DELETE r, n"},
           {"MATCH (n:P) WITH n AS x WHERE x.name STARTS WITH 'a' OPTIONAL MATCH (x)-[r]->(m) DETACH DELETE r, x"},
           {"MATCH (n:P) WHERE n.id % 2 = 0 WITH n AS x MATCH (x)<-[r]-(m) DETACH DELETE m RETURN count(*) AS c"},
           {"MATCH (n:P) WITH n, n.id AS v WHERE v > 3 MATCH (n)<-[r]-(m) DELETE r RETURN sum(v) AS s"},
           // `n` is a new name after the WITH: a loop once restated.
           {"MATCH (n:P) WITH n AS x MATCH (x)<-[r]-(n) DELETE r", false},
       })
    expect_hosts_answer(c);
}

// Without a walk after the first MATCH the host reads every start candidate
// and every hop it walked before a later step's node test or the WHERE
// dropped the row, and a start no hop leaves.
TEST(ResidentDeleteRoutes, EveryShapeReadsWhatTheHostReads) {
  for (const Case& c : std::vector<Case>{
           {"MATCH (n:P) WHERE n.name STARTS WITH 'a' DETACH DELETE n"},
           {"MATCH (n:P) WHERE n.score > 1.5 AND n.id % 2 = 0 DETACH DELETE n RETURN count(*) AS c"},
           {"MATCH (n:P {name: 'a4'}) DETACH DELETE n"},
           {"MATCH (a:P)-[r]->(b) WHERE r.id >= 5 DELETE r"},
           {"MATCH (a:P)-[r]->(b) WHERE b.name STARTS WITH 'a' DELETE r"},
           {"MATCH (a:P)-[r]->(b) WHERE a.flag DELETE r"},
           {"MATCH (a:P)-[r]->(b:Q) DELETE r"},
           {"MATCH (a:P)-[r]->(b {name: 'b5'}) DELETE r"},
           {"MATCH (a:P)-[r]->(b)-[s]->(c) DELETE r"},
           {"MATCH (a:P)-[:T]->()-[s:T]->(c) WHERE a.id % 2 = 0 DELETE s"},
           {"MATCH (a:P)-[r]->(b:Q)-[s]->(c) DELETE r"},
           {"MATCH (a:P)-[r]->(b)-[s]->(c) WHERE b.flag DELETE r, s"},
           {"MATCH (a:P)-[r]->(b)-[s]->(c)-[t]->(d) WHERE d.id % 4 = 0 DELETE t"},
           {"MATCH p = (a:P)-[r]->(b)-[s]->(c) WHERE a.id = 6 DETACH DELETE p"},
           {"MATCH (a:P {id: 3})-[r]->(b) DELETE r"},
           {"MATCH (a:P) WITH a, a.id AS v WHERE v > 6 DETACH DELETE a RETURN sum(v) AS s"},
           {"MATCH (a)-[*]-(b) DETACH DELETE a, b RETURN count(*)"},
           {"MATCH (a)-[*]-(b) DETACH DELETE b, a RETURN count(*)"},
           {"MATCH (n:P) WHERE n.id % 3 = 0 DETACH DELETE n FINISH"},
           {"MATCH (a:P)-[r]->(b) WHERE r.id >= 6 DELETE r FINISH"},
           // Wrapped and collected targets, an undirected hop, no start name.
           {"MATCH (n:P) WHERE n.name STARTS WITH 'a' WITH collect(n) AS ns DETACH DELETE ns[0]"},
           {"MATCH (n:P) WHERE n.score > 1.0 WITH {k: n} AS m DETACH DELETE m.k"},
           {"MATCH (a:P)-[r]-(b) WHERE a.name STARTS WITH 'b' DELETE r"},
           {"MATCH ()-[r:T]->() WHERE r.id > 3 DELETE r RETURN type(r) AS t"},
           {"OPTIONAL MATCH (n:P) WHERE n.id = 1 DETACH DELETE n", false},
           // Nothing matches for sure, but the host read the start candidates
           // and the hops it walked before it tested their end.
           {"OPTIONAL MATCH (n:P)-[r:Nope]->() DELETE r RETURN r"},
           {"OPTIONAL MATCH (n:P)-[r]->(:Nope) DELETE r RETURN r"},
           {"OPTIONAL MATCH (n:Nope)-[r]->() DELETE r RETURN r"},
           {"OPTIONAL MATCH p = (n:Q)-[r]->(m) DETACH DELETE p"},
       })
    expect_hosts_answer(c);
}

// An index probe by a WHERE key, or a comparison the host narrows its
// candidates by through the image, reads only the nodes it finds.
TEST(ResidentDeleteRoutes, StartCandidatesTheHostNarrows) {
  const std::vector<Case> cases = {
      {"MATCH (n:P) WHERE n.id = 3 DETACH DELETE n"},
      {"MATCH (n:P) WHERE n.id > 5 DETACH DELETE n"},
      {"MATCH (n:P) WHERE n.id <= 2 AND n.name STARTS WITH 'a' DETACH DELETE n"},
      {"MATCH (n:P) WHERE n.id = 3 OPTIONAL MATCH (n)-[r]->() DELETE r"},
      {"MATCH (n:P) WHERE n.id >= 3 AND n.name STARTS WITH 'b' MATCH (n)<-[r]-() DELETE r"},
      {"MATCH (n:P {id: 3}) MATCH (n)<-[r]-() DELETE r"},
      {"MATCH (n:P) WHERE n.score > 2.5 DETACH DELETE n"},
  };
  for (const bool indexed : {false, true})
    for (const bool through_image : {false, true})
      for (const Case& c : cases) expect_hosts_answer(c, indexed, through_image);
}

// An OPTIONAL MATCH walking on from the end of the first MATCH's hops: a
// row whose end has no such hop keeps it null and deletes nothing there;
// the host walks on only from the rows the WHERE before it kept, and reads
// the first MATCH's hops of every start.
TEST(ResidentDeleteRoutes, AnOptionalHopFromTheEndOfTheFirstMatch) {
  for (const Case& c : std::vector<Case>{
           {"MATCH (a:P)-[:T]->(b) OPTIONAL MATCH (b)-[r:U]->(c) DETACH DELETE c"},
           {"MATCH (a:P)-[:T]->(b) OPTIONAL MATCH (b)-[r:U]->(c) DELETE r"},
           {"MATCH (a:P)-[s:T]->(b) OPTIONAL MATCH (b)<-[r:U]-(c) DELETE r, s RETURN count(*) AS rows"},
           {"MATCH (a:P)-[:T]->(b) WHERE a.id % 2 = 0 OPTIONAL MATCH (b)-[r:U]-(c) DETACH DELETE c"},
           {"MATCH (a:P)-[:T]->(b) WHERE b.id % 2 = 0 OPTIONAL MATCH (b)-[r:U]->(c) DETACH DELETE c"},
           {"MATCH (a:P)-[:T]->(b) WHERE b.name STARTS WITH 'b' OPTIONAL MATCH (b)-[r:U]->(c) DELETE r"},
           {"MATCH (a:P)-[:T]->(b)-[:T]->(m) OPTIONAL MATCH (m)-[r:U]->(c:Q) DETACH DELETE c, r"},
           {"MATCH (a:P {id: 3})-[:T]->(b) OPTIONAL MATCH (b)-[r:U]->(c) DETACH DELETE b, c"},
           {"MATCH (a:P)-[:T]->(b) WHERE b.id % 2 = 0 OPTIONAL MATCH (b)-[r:U]->(c:Q) DETACH DELETE c"},
           {"MATCH (a:P)-[:T]->(b) WITH b AS x OPTIONAL MATCH (x)-[r:U]->(c) DELETE r RETURN count(*) AS c"},
           {"MATCH (a:P)-[:T]->(b) OPTIONAL MATCH (b)-[r:U]->(c) WITH r, c WHERE c.id % 2 = 1 DETACH DELETE c"},
           // Names the catalog does not know: every row null-extended.
           {"MATCH (a:P)-[:T]->(b) WHERE b.id % 3 = 0 OPTIONAL MATCH (b)-[r:NOPE]->(c:Q) DETACH DELETE b, c"},
           {"MATCH (a:P)-[:T]->(b) OPTIONAL MATCH (b)-[r:U|NOPE]->(c:Nope) DELETE r"},
           // Untyped or of a chain's type, where no row's chain leaves the
           // hop's node in its direction: the same rows as the host's.
           {"MATCH (a:P)-[:T]->(b) OPTIONAL MATCH (b)-[r]->(c) DELETE r"},
           {"MATCH (a:P)-[:T]->(b) OPTIONAL MATCH (b)-[r:T]->(c) DETACH DELETE c"},
           {"MATCH (a:P)-[:T]->()-[:T]->(m) OPTIONAL MATCH (m)-[r:T]->(c) DELETE r RETURN count(*) AS c"},
           // Where a row's chain does (the U loop, the T back, the cycle of
           // three), the backend refuses and the host answers.
           {"MATCH (a:P)-[:T|U]->(b) OPTIONAL MATCH (b)-[r:U]->(c) DELETE r", false},
           {"MATCH (a:P)-[:T]->(b) OPTIONAL MATCH (b)<-[r]-(c) DELETE r", false},
           {"MATCH (a:P)-[:U]->(b) OPTIONAL MATCH (b)-[r]-(c) DELETE r", false},
           {"MATCH (a:P)-[:T]->()-[:T]->()-[:T]->(m) OPTIONAL MATCH (m)-[r:T]->(c) DELETE r", false},
           // A filter of the first MATCH's rows after the hop.
           {"MATCH (a:P)-[:T]->(b) OPTIONAL MATCH (b)-[r:U]->(c) WITH b, r WHERE b.id % 2 = 0 DELETE r", false},
       })
    expect_hosts_answer<TwoTypeGraph>(c);
}

// Trails of one variable-length step, walked as the host walks them: of
// its direction and types only, no relationship twice, as deep as its
// bounds allow; a trail shorter than the fewest hops or ending without the
// end's labels is no row but was read. Both endpoints, or one, detached;
// after them nothing or a count of the trails.
TEST(ResidentDeleteRoutes, TrailsOfOneVariableLengthStep) {
  for (const Case& c : std::vector<Case>{
           {"MATCH (a)-[*]-(b) DETACH DELETE a, b"},
           {"MATCH (a)-[*]-(b) DETACH DELETE b, a RETURN count(*) AS n, count(*) AS m"},
           {"MATCH (a:P)-[:T*1..3]->(b) DETACH DELETE b"},
           {"MATCH (a)-[:T*]-(b) DETACH DELETE a, b RETURN count(*)"},
           {"MATCH (a)-[*2..]->(b) DETACH DELETE a"},
           {"MATCH (a)-[:U*]->(b) DETACH DELETE b RETURN count(*) AS c"},
           {"MATCH (a)<-[:U|T*2..3]-(b:P) DETACH DELETE a"},
           {"MATCH (a:P)-[*..2]-(b:Q) DETACH DELETE a, b RETURN count(*) AS c"},
           {"MATCH (a:P)-[:T*3..3]->(b:Q) DETACH DELETE b"},
           {"MATCH (a:R)-[*]-(b) DETACH DELETE a, b"},
           {"MATCH (a:P)-[:T*4..]-(b) DETACH DELETE b"},
           {"MATCH (a:P)-[:T*4..]-(b) DETACH DELETE b FINISH"},
           // Names the catalog does not know: no trail at all, or trails
           // walked (and read) that are no rows; trails of no hops too.
           {"MATCH (a)-[:NOPE*]-(b) DETACH DELETE a"},
           {"MATCH (a:P)-[:NOPE|T*0..]-(b) DETACH DELETE a RETURN count(*) AS c"},
           {"MATCH (a)-[*]->(b:Nope) DETACH DELETE a"},
           {"MATCH (a:P)-[:U*0..]->(b:Q:Nope) DETACH DELETE a"},
           {"MATCH (a)-[*0..2]-(b) DETACH DELETE a"},
           {"MATCH (a)-[:U*0..1]->(b:P) DETACH DELETE b RETURN count(*) AS c"},
           {"MATCH (a:Q)-[:U*0..]-(b) DETACH DELETE a, b"},
           {"MATCH (a:Nope)-[*]-(b) DETACH DELETE a"},
           {"MATCH (a:Nope:P)-[:T*0..]->(b) DETACH DELETE a, b RETURN count(*) AS c"},
       })
    expect_hosts_answer<TwoTypeGraph>(c);
}

// Trails through a cycle and a branch, some relationships without `w` or
// with another kind of value: P nodes 1..8 {id: i, v: i} and 9 {id: 9,
// v: 1.5}, a Q node 10 {id: 10}; T 1->2->3->4->5->1 with w 1 but 3->4 w 2,
// 2->6 w 1, 6->7 without w, 7->8 and 8->10 w 1; U 3->10 w 1.0, 4->2 w 'x',
// a U loop on 10 w 1 and 8->9 w 1.
struct TrailGraph : test_support::WriteGraph {
  explicit TrailGraph(bool indexed = false) {
    declare({"P", "Q"}, {"id", "v", "w"}, {"T", "U"});
    for (std::int64_t i = 1; i <= 9; ++i)
      node(static_cast<std::uint64_t>(i), {LabelId(1)},
           {{PropertyId(1), ScalarValue::integer(i)},
            {PropertyId(2), i == 9 ? ScalarValue::float_(1.5) : ScalarValue::integer(i)}});
    node(10, {LabelId(2)}, {{PropertyId(1), ScalarValue::integer(10)}});
    std::uint64_t id = 20;
    auto link = [&](std::uint64_t from, std::uint64_t to, std::uint64_t type, std::optional<ScalarValue> w) {
      std::vector<graph::PropertyPair> properties;
      if (w) properties.push_back({PropertyId(3), *w});
      (void)store.apply(graph::mutation::InsertEdge{
          graph::EdgeInput{types::EdgeId(id++), types::NodeId(from), types::NodeId(to), types::RelationshipTypeId(type),
                           types::Layer::OBSERVED, 1, std::move(properties)}});
    };
    const auto one = ScalarValue::integer(1);
    for (const auto& [from, to] : std::vector<std::pair<std::uint64_t, std::uint64_t>>{{1, 2}, {2, 3}, {4, 5}, {5, 1}})
      link(from, to, 1, one);
    link(3, 4, 1, ScalarValue::integer(2));
    link(2, 6, 1, one);
    link(6, 7, 1, std::nullopt);
    link(7, 8, 1, one);
    link(8, 10, 1, one);
    link(3, 10, 2, ScalarValue::float_(1.0));
    link(4, 2, 2, ScalarValue::string("x"));
    link(10, 10, 2, one);
    link(8, 9, 2, one);
    if (indexed) {
      hold_indexed_image({{LabelId(1), PropertyId(1)}});
    } else {
      hold_image();
    }
  }
};

// Trails judged by a WHERE of their endpoints, walked only along
// relationships that match the pattern's map, deleted whole through a path
// variable; the relationships' name binds no entity. A value the route
// does not compare as the host does (a float, a text) leaves the run to
// the host.
TEST(ResidentDeleteRoutes, TrailsFilteredMatchedAndDeletedWhole) {
  for (const Case& c : std::vector<Case>{
           {"MATCH (a:P)-[:T*]->(b) WHERE b.id > 4 DETACH DELETE b"},
           {"MATCH (a)-[:T*1..3]-(b) WHERE a.id % 2 = 0 AND 7 > b.id DETACH DELETE a, b RETURN count(*) AS c"},
           {"MATCH (a:P)-[:T*2..]->(b) WITH a AS x, b WHERE x.id <> 2 DETACH DELETE b"},
           {"MATCH (a:P)-[:T*]->(b) WHERE b.nope = 1 DETACH DELETE a"},
           {"MATCH (a)-[:U*]->(b) WHERE b.v > 1 DETACH DELETE b", false},
           {"MATCH (a:P)-[:T*1..3 {w: 1}]->(b) DETACH DELETE b"},
           {"MATCH (a)-[*1..2 {w: 1}]-(b:Q) DETACH DELETE a RETURN count(*) AS c", false},
           {"MATCH (a)<-[:T* {w: 1}]-(b) WHERE a.id % 3 = 1 DETACH DELETE a, b RETURN count(*)"},
           {"MATCH (a:P)-[:T*0..2 {nope: 1}]->(b) DETACH DELETE b RETURN count(*) AS c"},
           {"MATCH (a:P)-[r:T*1..2]->(b) DETACH DELETE b"},
           {"MATCH (a:P)-[r:T*1..2]->(b) WHERE size(r) > 1 DETACH DELETE b"},
           {"MATCH p = (a:P)-[:T*1..2]->(b) WHERE a.id = 7 DETACH DELETE p"},
           {"MATCH p = (a:P)-[:T*2 {w: 1}]-(b) DETACH DELETE p RETURN count(*) AS c"},
           {"MATCH p = (a)-[:U*0..]->(b:Q) DETACH DELETE p"},
           {"MATCH p = (a:P)-[:T*3..]->(b) WHERE b.id = 10 DETACH DELETE a, p"},
       })
    expect_hosts_answer<TrailGraph>(c);
  // Without DETACH a node of a deleted trail with relationships off every
  // deleted trail is the host's error.
  for (const char* text :
       {"MATCH p = (a:P)-[:T*2..2]->(b:Q) DELETE p", "MATCH p = (a:P)-[:T*1..2 {w: 1}]->(b) DELETE p",
        "MATCH p = (a)-[:U*1..2]->(b) WHERE a.id = 8 DELETE p"}) {
    TrailGraph g;
    test_support::expect_hosts_answer(
        text, [&](bool resident) { return g.run(text, resident, {}); }, answered, false, true);
  }
}

// A comparison of the start the host narrows its candidates by (an index
// probe, or through the image) walks and reads from the candidates found.
TEST(ResidentDeleteRoutes, TrailsFromCandidatesTheHostNarrows) {
  const std::vector<Case> cases = {
      {"MATCH (a:P)-[:T*]->(b) WHERE a.id = 2 DETACH DELETE b"},
      {"MATCH (a:P)-[:T*1..2]-(b) WHERE a.id > 5 DETACH DELETE a RETURN count(*) AS c"},
      {"MATCH (a:P)-[:T*]->(b) WHERE a.id <= 3 AND b.id % 2 = 0 DETACH DELETE b"},
      {"MATCH p = (a:P)-[:T*]->(b) WHERE a.id = 6 DETACH DELETE p"},
  };
  for (const bool indexed : {false, true})
    for (const bool through_image : {false, true})
      for (const Case& c : cases) expect_hosts_answer<TrailGraph>(c, indexed, through_image);
}

// A trail endpoint's map of integers: the start's entries narrow its
// candidates (the host reads only the starts that match, by index or by
// scan), the end's judge each trail after the walk read it. A value the
// route does not compare as the host does (a float on a trail's end, a key
// the store holds as floats too) leaves the run to the host.
TEST(ResidentDeleteRoutes, TrailsBetweenEndpointMaps) {
  const std::vector<Case> cases = {
      {"MATCH (a:P)-[:T*]->(b {id: 10}) DETACH DELETE a"},
      {"MATCH (a:P {id: 2})-[:T*1..3]->(b) DETACH DELETE b"},
      {"MATCH (a:P {id: 3})-[:T*]-(b:Q {id: 10}) DETACH DELETE a, b RETURN count(*) AS c"},
      {"MATCH p = (a:P {id: 1})-[:T* {w: 1}]->(b {v: 3, id: 3}) DETACH DELETE p"},
      {"MATCH (a:P)-[:T*0..2]->(b {nope: 1}) DETACH DELETE a"},
      {"MATCH (a:P {id: 4, id: 4})-[:T*]->(b:P {}) WHERE b.v > 1 DETACH DELETE b"},
      {"MATCH (a)-[:U*]->(b {v: 1}) DETACH DELETE b", false},
      {"MATCH (a:P {v: 2})-[:T*]->(b) DETACH DELETE b", false},
      {"MATCH (a:P {id: 2.0})-[:T*]->(b) DETACH DELETE b", false},
  };
  for (const bool indexed : {false, true})
    for (const bool through_image : {false, true})
      for (const Case& c : cases) expect_hosts_answer<TrailGraph>(c, indexed, through_image);
}

// ORDER BY, SKIP and LIMIT before the DELETE: the host reads every row it
// sorts, and the resident route every row it selects before keeping the
// window; a key of another kind than an integer is the host's.
TEST(ResidentDeleteRoutes, PagingBeforeTheDelete) {
  for (const Case& c : std::vector<Case>{
           {"MATCH (n:P) WITH n ORDER BY n.id DESC LIMIT 3 DETACH DELETE n"},
           {"MATCH (n:P) WHERE n.id % 2 = 1 WITH n ORDER BY n.id SKIP 1 DETACH DELETE n RETURN count(*) AS c"},
           {"MATCH (a:P)-[r:T]->(b) WHERE a.id > 2 WITH r ORDER BY r.id SKIP 1 LIMIT 2 DELETE r"},
           {"MATCH (n:P) WITH n ORDER BY n.score LIMIT 2 DETACH DELETE n", false},
           {"MATCH (n:P) WITH n LIMIT 2 DETACH DELETE n"},  // in node id order
       })
    expect_hosts_answer(c);
}

// A trail's length compared with an integer raises its fewest hops, or
// holds for every trail its longest admits: the walk, and what it reads,
// are the host's. One that would stop the walk short, or that a test which
// can fail comes before (it meets the shorter trails on the host), is the
// host's.
TEST(ResidentDeleteRoutes, TrailsOfALength) {
  for (const Case& c : std::vector<Case>{
           {"MATCH p = (a:P)-[:T*]->(b) WHERE length(p) >= 2 DETACH DELETE b"},
           {"MATCH (a:P)-[r:T*1..3]->(b) WHERE size(r) > 1 AND b.id < 7 DETACH DELETE a RETURN count(*) AS c"},
           // The planner tests the end's remainder first, on every trail.
           {"MATCH (a:P)-[r:T*1..3]->(b) WHERE size(r) > 1 AND b.id % 2 = 0 DETACH DELETE a", false},
           {"MATCH p = (a:P)-[:T*1..2]->(b) WHERE length(p) <= 2 AND a.id > 3 DETACH DELETE p"},
           {"MATCH p = (a:P)-[:T*2..3]->(b) WHERE 3 = length(p) DETACH DELETE b"},
           {"MATCH p = (a:P)-[:T*1..3]->(b) WHERE length(p) = 2 DETACH DELETE b", false},
           {"MATCH p = (a:P)-[:T*]->(b) WHERE b.id % 2 = 0 AND length(p) > 1 DETACH DELETE b", false},
           {"MATCH p = (a:P)-[:T*1..2]->(b) WHERE length(p) > 2 DETACH DELETE b", false},
       })
    expect_hosts_answer<TrailGraph>(c);
}

// `all(x IN r WHERE ...)` of the trail's relationships judges each trail
// after the walk (every hop walked is read, as the host reads it); a float
// where the route compares integers, `any`, or a test naming more than the
// relationship, is the host's.
TEST(ResidentDeleteRoutes, TrailsWhoseEveryRelationshipPasses) {
  for (const Case& c : std::vector<Case>{
           {"MATCH (a:P)-[r:T*]->(b) WHERE all(x IN r WHERE x.w = 1) DETACH DELETE b"},
           {"MATCH p = (a:P)-[:T*1..3]->(b) WHERE all(x IN relationships(p) WHERE x.w > 0 AND x.w % 2 = 1) AND "
            "b.id > 2 DETACH DELETE p"},
           {"MATCH (a:P)-[r:T*0..2]->(b) WHERE all(x IN r WHERE 2 > x.w) DETACH DELETE b RETURN count(*) AS c"},
           {"MATCH (a)-[r:U*]->(b) WHERE all(x IN r WHERE x.w = 1) DETACH DELETE a", false},
           {"MATCH (a:P)-[r:T*]->(b) WHERE none(x IN r WHERE x.w = 2) DETACH DELETE b"},
           {"MATCH (a:P)-[r:T*]->(b) WHERE any(x IN r WHERE x.w = 2) DETACH DELETE b", false},
           {"MATCH (a:P)-[r:T*]->(b) WHERE all(x IN r WHERE x.w = a.id) DETACH DELETE b", false},
       })
    expect_hosts_answer<TrailGraph>(c);
}

// A count reads its variable's entity on every row: where the DELETE
// removed it on every row the host fails at the first row, and counts
// nothing over no rows. The error names the first such column's kind.
TEST(ResidentDeleteRoutes, CountsOfWhatTheDeleteRemoved) {
  auto answered_by = [](const std::string& text, bool taken) {
    TwoTypeGraph g;
    test_support::expect_hosts_answer(
        text, [&](bool resident) { return g.run(text, resident, {}); }, answered, taken, true);
  };
  for (const char* text : {
           "MATCH (a:P)-[:T*]->(b) DETACH DELETE b RETURN count(b)",
           "MATCH (a)-[:U*1..2]-(b) DETACH DELETE a, b RETURN count(*) AS c, count(a) AS a",
           "MATCH (a:P)-[r:T]->(b) DETACH DELETE b RETURN count(*) AS n, count(r) AS r",
           "MATCH (a:P)-[r:T]->(b) DETACH DELETE a RETURN count(r), count(a)",
           "MATCH (a:P)-[r:U]->(b) DELETE r RETURN count(r)",
           "MATCH (n:P) WHERE n.id > 2 DETACH DELETE n RETURN count(n) AS gone",
       })
    answered_by(text, false);
  // Over no rows: a count of 0, on the route.
  for (const char* text : {
           "MATCH (a:R)-[:T*]->(b) DETACH DELETE b RETURN count(b)",
           "MATCH (a:R)-[r:T]->(b) DETACH DELETE b RETURN count(*) AS n, count(r) AS r",
           "MATCH (n:P) WHERE n.id > 20 DETACH DELETE n RETURN count(n) AS gone",
       })
    answered_by(text, true);
  // Removed on some rows only: the run finds whether a row's entity went
  // (the host's error then), through a WITH too; columns of two kinds, or
  // trails, are the host's to judge.
  for (const auto& [text, taken] : std::vector<std::pair<const char*, bool>>{
           {"MATCH (a:P)-[r:T]->(b) DETACH DELETE b RETURN count(a)", false},
           {"MATCH (a:P)-[r:T]->(b) WHERE a.id > 6 DETACH DELETE b RETURN count(a) AS c", true},
           {"MATCH (a:P)-[r:T]->(b)-[s:T]->(c) WHERE a.id = 5 DETACH DELETE c RETURN count(r)", true},
           {"MATCH (a:P)-[r:T]->(b)-[s:T]->(c) DETACH DELETE c RETURN count(r), count(*) AS n", false},
           {"MATCH (a:P)-[r:U]->(b) WITH a, b DETACH DELETE b RETURN count(a)", false},
           {"MATCH (a:P)-[r:U]->(b) WHERE a.id < 6 WITH b, a AS x DETACH DELETE b RETURN count(x) AS c", true},
           {"MATCH (a:P)-[r:U]->(b) WHERE a.id < 6 WITH b, a AS x DETACH DELETE b RETURN count(x), count(b)", false},
           {"MATCH (a:R)-[:T]->(b) WITH b DETACH DELETE b RETURN count(b)", true},
           {"MATCH (n:P) WHERE n.id > 20 WITH n AS m DETACH DELETE m RETURN count(m)", true},
           {"MATCH (n:P) WHERE n.id > 6 WITH n AS m DETACH DELETE m RETURN count(m)", false},
           {"MATCH (n:P) WITH collect(n) AS ns DETACH DELETE ns[0] RETURN count(*) AS c", false},
           {"MATCH (a:P)-[:T*]->(b) DETACH DELETE b RETURN count(a)", false},
           {"MATCH (a:P)-[r:T]->(b) DETACH DELETE b RETURN count(a), count(r)", false},
           {"MATCH (a:P)-[r:T]->(b)-[s:T]->(c) DETACH DELETE c RETURN count(a), count(r)", false},
       })
    answered_by(text, taken);
}

// A relationship's property compared with another entity's: the host's
// comparison (integers against floats exactly, texts, Booleans; other kinds
// unequal and unordered; a missing value or key never passing).
TEST(ResidentDeleteRoutes, ARelationshipPropertyComparedWithAnotherEntitys) {
  for (const Case& c : std::vector<Case>{
           {"MATCH (a:P)-[r:T]->(b) WHERE r.id = a.id DELETE r"},
           {"MATCH (a:P)-[r:T]->(b) WHERE a.id = r.id DETACH DELETE a RETURN count(*) AS c"},
           {"MATCH (a:P)-[r:T]->(b) WHERE b.id > r.id DETACH DELETE b"},
           {"MATCH (a:P)-[r:T]->(b) WHERE r.id > b.score DELETE r"},
           {"MATCH (a:P)-[r:T]->(b) WHERE a.score <= r.id DELETE r RETURN count(*) AS c"},
           {"MATCH (a:P)-[r:T]->(b) WHERE r.id = a.score DELETE r"},
           {"MATCH (a:P)-[r:T]->(b) WHERE r.id <> a.name DELETE r"},
           {"MATCH (a:P)-[r:T]->(b) WHERE r.id = a.name DELETE r"},
           {"MATCH (a:P)-[r:T]->(b) WHERE a.name < r.id DELETE r"},
           {"MATCH (a:P)-[r:T]->(b) WHERE r.id <> b.flag DELETE r"},
           {"MATCH (a:P)-[r:T]->(b) WHERE r.nope = a.id DELETE r"},
           {"MATCH (a:P)-[r:T]->(b)-[s:T]->(c) WHERE r.id < s.id AND s.id % 2 = 0 DELETE s"},
           {"MATCH (a:P)-[r:T]->(b) WHERE r.id = a.id AND a.name STARTS WITH 'a' DELETE r"},
           {"MATCH (a:P)-[r:T]->(b) WITH r AS x, a AS y WHERE x.id >= y.id DELETE x"},
           // Null-extended rows: the host's.
           {"MATCH (a:P) OPTIONAL MATCH (a)-[r:T]->(b) WITH a, r WHERE r.id = a.id DELETE r", false},
       })
    expect_hosts_answer(c);
}

// A WITH passing the trail's endpoints on, or a WHERE that keeps every row,
// leaves the trails as they are.
TEST(ResidentDeleteRoutes, TrailsThroughAWithOrATrueWhere) {
  for (const Case& c : std::vector<Case>{
           {"MATCH (a:P)-[:T*1..2]->(b) WITH b DETACH DELETE b"},
           {"MATCH (a)-[:U*]-(b) WITH a AS x, b DETACH DELETE x, b RETURN count(*) AS c"},
           {"MATCH (a:P)-[:T*]->(b) WHERE true DETACH DELETE a"},
           {"MATCH (a:P)-[:T*]->(b) WITH a, b WHERE true AND true DETACH DELETE b RETURN count(*)"},
           {"MATCH (a:P)-[r:U]->(b) WHERE true DELETE r"},
       })
    expect_hosts_answer<TwoTypeGraph>(c);
}

// A first MATCH of one node nothing after names only repeats the rest's
// rows: with one such node the rest deletes what it deletes alone, and the
// host reads the node's candidates first. Without one it deletes nothing.
TEST(ResidentDeleteRoutes, AnIndependentFirstNode) {
  for (const Case& c : std::vector<Case>{
           {"MATCH (q:Q), (n:P) OPTIONAL MATCH (n)-[u:U]->() DELETE u"},
           {"MATCH (q:Q), (n:P) WHERE n.id % 2 = 0 OPTIONAL MATCH (n)-[u:U]->(c) DETACH DELETE c"},
           {"MATCH (q:Q) MATCH (n:P) WHERE n.name STARTS WITH 'b' OPTIONAL MATCH (n)-[u:U]-(c) DELETE u"},
           {"MATCH (x:R), (a:P)-[:T]->(b) OPTIONAL MATCH (b)-[u:U]->(c) DETACH DELETE c"},
           // No guard node: the host's (it reads the guard's candidates only).
           {"MATCH (x:P:R), (n:P) OPTIONAL MATCH (n)-[u:U]->() DELETE u", false},
           // Counts and a sum of the rows: the rest's, once per guard node;
           // what numbers or pages them stays with the host, as a join does.
           {"MATCH (q:Q), (n:P) OPTIONAL MATCH (n)-[u:U]->() DELETE u RETURN count(*) AS c"},
           {"MATCH (g:P), (n) OPTIONAL MATCH (n)-[u:U]->() DELETE u RETURN count(*) AS c"},
           {"MATCH (g:P), (n) OPTIONAL MATCH (n)-[u:U]->() DELETE u RETURN count(*) AS a, count(*) AS b"},
           {"MATCH (g:P) MATCH (n) WHERE n.id % 4 = 1 WITH n, n.id AS v DETACH DELETE n RETURN sum(v) AS s"},
           {"MATCH (g:P) MATCH (n) WHERE n.id % 2 = 1 DETACH DELETE n RETURN count(*) AS c"},
           // Values of the rows: the rest's once per guard node, the guard
           // outermost, then paged, and a count or sum of what the paging
           // leaves.
           {"MATCH (g:P), (n) WITH n, n.id AS v DETACH DELETE n RETURN v LIMIT 2"},
           {"MATCH (q:Q), (n:P) WITH n, n.id AS v DETACH DELETE n RETURN v"},
           {"MATCH (g:P) MATCH (n) WHERE n.id % 3 = 0 WITH n, n.id AS v DETACH DELETE n RETURN v SKIP 5 LIMIT 7"},
           {"MATCH (g:P), (a)-[u:U]->(b) DELETE u RETURN type(u) AS t SKIP 10"},
           {"MATCH (g:P), (n) WHERE n.id % 2 = 0 WITH n, n.id AS v DETACH DELETE n RETURN v SKIP 1 LIMIT 30"},
           {"MATCH (g:P), (n) WITH n, n.id AS v DETACH DELETE n RETURN v LIMIT 0"},
           {"MATCH (g:P), (n) WITH n, n.id AS v DETACH DELETE n RETURN v SKIP 100"},
           {"MATCH (g:P), (n) WITH n, n.id AS v DETACH DELETE n WITH v LIMIT 3 RETURN sum(v) AS s"},
           {"MATCH (g:P), (n) WITH n, n.id AS v DETACH DELETE n WITH v SKIP 12 LIMIT 20 RETURN count(*) AS c"},
           {"MATCH (g:P), (n) WITH n, n.id AS v DETACH DELETE n WITH v WHERE v < 9 WITH v SKIP 3 RETURN sum(v) AS s"},
           {"MATCH (q:Q), (n:P) WHERE n.id = q.id OPTIONAL MATCH (n)-[u:U]->() DELETE u", false},
       })
    expect_hosts_answer<TwoTypeGraph>(c);
}

// A node of a label the catalog does not know matches nothing. First (the
// planner puts such a node first in a MATCH of several): the host reads
// nothing of the rest. Later, in a MATCH of its own: the host reads and
// tests the rows before it, then has none to delete, walk on from or count;
// a WHERE or a MATCH after it, or a map on it of anything but constants,
// stay with the host. At a
// hop's end: the host walks the hop from every start.
TEST(ResidentDeleteRoutes, NodesOfALabelTheCatalogDoesNotKnow) {
  for (const Case& c : std::vector<Case>{
           {"MATCH (n:P), (m:Nope) DETACH DELETE n"},
           {"MATCH (m:Nope), (n:P) DELETE n RETURN count(*) AS c"},
           {"MATCH (m:Nope) MATCH (a:P)-[r:U]->(b) DETACH DELETE b"},
           {"MATCH (x:Nope), (n:P) OPTIONAL MATCH (n)-[u:U]->() DELETE u"},
           {"MATCH (x:Nope:P), (n:P) WITH n, n.id AS v DETACH DELETE n RETURN sum(v) AS s"},
           {"MATCH (n:P) MATCH (m:Nope) DELETE n"},
           {"MATCH (n:P) MATCH (m:Nope) DETACH DELETE n RETURN count(*) AS c"},
           {"MATCH (n:P) WHERE n.id % 2 = 0 MATCH (:Nope) DELETE n RETURN count(*) AS c"},
           {"MATCH (n:P) WHERE n.name STARTS WITH 'a' MATCH (:Nope) DETACH DELETE n"},
           {"MATCH (a:P)-[r:T]->(b) MATCH (m:Nope) DELETE r"},
           {"MATCH (a:P)-[r]->(b) WHERE b.id > 3 MATCH (:Nope) DELETE r, b"},
           {"MATCH (n:P) MATCH (m:Nope) WITH n, n.id AS v DETACH DELETE n RETURN sum(v) AS s"},
           {"MATCH (n:P)-[r]->(m:Nope) DELETE r"},
           {"MATCH (n:P)<-[r:U]-(m:Nope) DETACH DELETE n, m"},
           {"MATCH (n:P) MATCH (m:Nope) WHERE n.id > 3 DELETE n", false},
           {"MATCH (n:P) MATCH (m:Nope) MATCH (n)-[r]->() DELETE r", false},
           {"MATCH (n:P) MATCH (m:Nope {id: 1, k: $i}) DELETE n", true, {{"i", ResultValue(ScalarValue::integer(2))}}},
           {"MATCH (n:P) MATCH (m:Nope {id: n.id}) DELETE n", false},
           {"MATCH (n:P) MATCH (m:Nope) DELETE n, m", false},
       })
    expect_hosts_answer<TwoTypeGraph>(c);
}

// Hops over relationship types the catalog does not know, of the first
// MATCH or of a later one walking on: nothing matches, so nothing is
// deleted, a connected node without DETACH fails nothing and a count is 0;
// the host reads the starts and the hops walked before such a hop. An
// unknown name beside a known one adds nothing.
TEST(ResidentDeleteRoutes, HopsOfATypeTheCatalogDoesNotKnow) {
  for (const Case& c : std::vector<Case>{
           {"MATCH (n:P)-[r:Nope]->(m) DELETE r"},
           {"MATCH (n:P)-[r:Nope]->(m) DETACH DELETE n RETURN count(*) AS c"},
           {"MATCH (n:P)-[r:Nope]-(m) DELETE n"},
           {"MATCH (n:P)<-[:Nope|NOPE]-(m) DELETE n, m"},
           {"MATCH ()-[r:Nope]->() DELETE r RETURN count(*) AS c"},
           {"MATCH (n:P)-[r:Nope]->(m) WHERE n.id % 2 = 0 DETACH DELETE n"},
           {"MATCH (n:P)-[r:Nope]->(m) WHERE m.name STARTS WITH 'a' DELETE r"},
           {"MATCH (a:P)-[:T]->(b)-[s:Nope]->(c) DETACH DELETE b RETURN count(*) AS c"},
           {"MATCH (a:P)-[:T]->(b:P)-[s:Nope]->(c) DELETE a"},
           {"MATCH (a:P)-[r:Nope]->(b)-[s:T]->(c) DELETE s"},
           {"MATCH (a:P)-[r:T|Nope]->(b) DELETE r"},
           {"MATCH (a:P)-[r:U|Nope]->(b)-[s:T|NOPE]->(c) DELETE r, s RETURN count(*) AS c"},
           {"MATCH (n:P)-[r:Nope]->(m) WITH n, n.id AS v DETACH DELETE n RETURN sum(v) AS s"},
           {"MATCH (n:P) MATCH (n)-[r:Nope]->(m) DELETE r"},
           {"MATCH (n:P) WHERE n.id % 2 = 0 MATCH (n)<-[r:Nope]-(m) DETACH DELETE n RETURN count(*) AS c"},
           {"MATCH (n:P {id: 4})-[r:Nope]->(m:Q) DELETE r"},
           {"MATCH (n:P) WHERE n.id > 2 MATCH (n)<-[r:T|Nope]-(m) DETACH DELETE m"},
           // First, named by nothing after it: the host reads its start
           // candidates and nothing of the rest.
           {"MATCH (:Q)-[:Nope]->(), (n:P) DETACH DELETE n RETURN count(*) AS c"},
           {"MATCH (a:Q)<-[:Nope]-(b)-[:T]->(c) MATCH (x:P)-[r:T]->() DELETE r"},
           {"MATCH (m:R)-[:Nope]-() MATCH (n:P) WHERE n.id > 2 DETACH DELETE n RETURN count(*) AS c"},
           {"MATCH (a:Q)-[:Nope]->(b) MATCH (n:P) DELETE n RETURN count(b) AS c", false},
           // Beside an optional hop, paging, a collect(), a path; a
           // variable-length step from zero hops still matches its start.
           {"MATCH (a:P)-[:Nope]->(b) OPTIONAL MATCH (b)-[r:T]->() DELETE r"},
           {"MATCH (a:P)-[:T]->(b)-[:Nope]->(c) OPTIONAL MATCH (c)-[r:T]->() DETACH DELETE c"},
           {"MATCH (a:P)-[:Nope]->(b) WITH a ORDER BY a.id LIMIT 2 DETACH DELETE a"},
           {"MATCH (a:P)-[:Nope*0..1]->(b) DETACH DELETE a", false},
           {"MATCH (a:P)-[:Nope]->(b) WITH collect(a) AS xs DETACH DELETE xs[0]"},
           {"MATCH p = (a:P)-[:Nope]->(b) DETACH DELETE p"},
           {"MATCH (a:P)-[:Nope]->(b), (n:P) WHERE b.id = n.id DELETE n", false},
           {"MATCH (a:P {id: 1})-[:Nope]->(), (n:P) DELETE n", false},
       })
    expect_hosts_answer<TwoTypeGraph>(c);
}

// An ORDER BY of the one integer column the RETURN makes, and the paging
// after it: nulls last ascending, first descending; repeated once per node
// of an independent first MATCH, each value's repetitions together.
TEST(ResidentDeleteRoutes, AnOrderByAfterTheDelete) {
  for (const Case& c : std::vector<Case>{
           {"MATCH (n) WITH n, n.id AS v DETACH DELETE n RETURN v ORDER BY v"},
           {"MATCH (n) WITH n, n.id AS v DETACH DELETE n RETURN v ORDER BY v DESC SKIP 1 LIMIT 4"},
           {"MATCH (n:P) WITH n, n.id AS v DETACH DELETE n WITH v WHERE v % 2 = 0 RETURN v ORDER BY v DESC"},
           {"MATCH (n:P) WITH n, n.id AS v DETACH DELETE n RETURN v ORDER BY v LIMIT 3"},
           {"MATCH (g:P), (n) WITH n, n.id AS v DETACH DELETE n RETURN v ORDER BY v DESC LIMIT 20"},
           {"MATCH (q:Q), (n:P) WITH n, n.id AS v DETACH DELETE n RETURN v ORDER BY v SKIP 2"},
           {"MATCH ()-[r:U]->() DELETE r RETURN type(r) AS t ORDER BY t", false},
       })
    expect_hosts_answer<TwoTypeGraph>(c);
}

ResultValue list_of(std::vector<ScalarValue> items) {
  std::vector<ResultValue> out;
  for (auto& v : items) out.emplace_back(std::move(v));
  return ResultValue(std::move(out));
}

// A bulk delete by keys of an UNWIND's list: per key the nodes whose
// property equals it (as the host compares: an integral float equals the
// integer, a text or a null none), each deleted once however many keys
// meet it. A key in the pattern is tested before a candidate is read, so
// only the matched nodes are; a WHERE after the MATCH reads every candidate
// (none over an empty list). With and without the index on the key, and
// with the host reading through the image.
TEST(ResidentDeleteRoutes, NodesOfTheKeysOfAList) {
  const auto ints = [](std::vector<std::int64_t> keys) {
    std::vector<ScalarValue> out;
    for (std::int64_t k : keys) out.push_back(ScalarValue::integer(k));
    return list_of(std::move(out));
  };
  const exec::Parameters some{{"ids", ints({2, 5, 5, 11, -1})}};
  const exec::Parameters mixed{{"ids", list_of({ScalarValue::string("3"), ScalarValue::float_(4.0),
                                                ScalarValue::float_(6.5), ScalarValue(), ScalarValue::integer(8)})}};
  const exec::Parameters none{{"ids", ints({})}};
  // Keys of a column of floats: whole ones, an integer, a NaN, -0.0, a
  // text and a Boolean.
  const exec::Parameters scores{
      {"ids", list_of({ScalarValue::float_(1.0), ScalarValue::integer(2), ScalarValue::float_(1.5),
                       ScalarValue::float_(std::nan("")), ScalarValue::string("2.5"), ScalarValue::float_(-0.0),
                       ScalarValue::boolean(true), ScalarValue::float_(3.5)})}};
  const exec::Parameters names{{"ids", list_of({ScalarValue::string("a4"), ScalarValue::string("b2"),
                                                ScalarValue::integer(1), ScalarValue::string("zz")})}};
  // Rows of maps: a field each, missing in one, of another kind in one.
  std::vector<ResultValue> maps;
  for (const auto& [key, value] : std::vector<std::pair<std::string, ScalarValue>>{{"id", ScalarValue::integer(3)},
                                                                                   {"id", ScalarValue::integer(6)},
                                                                                   {"other", ScalarValue::integer(1)},
                                                                                   {"id", ScalarValue::string("4")},
                                                                                   {"id", ScalarValue::float_(2.0)}}) {
    std::vector<ResultValue::Map::Entry> entries;
    entries.emplace_back(key, ResultValue(value));
    maps.emplace_back(ResultValue::Map::from_entries(std::move(entries)));
  }
  const exec::Parameters rows{{"rows", ResultValue(std::move(maps))}, {"f", ResultValue(ScalarValue::boolean(true))}};
  const std::vector<Case> cases = {
      {"UNWIND $rows AS r MATCH (n:P {id: r.id}) DETACH DELETE n", true, rows},
      {"UNWIND $rows AS r MATCH (n:P) WHERE n.id = r.id DETACH DELETE n", true, rows},
      {"UNWIND $rows AS r MATCH (n:P {flag: $f, id: r.id}) DETACH DELETE n", true, rows},
      {"UNWIND $rows AS r MATCH (n:P {id: r.id, name: r.name}) DETACH DELETE n", false, rows},
      {"UNWIND $ids AS i MATCH (n:P {id: i}) DETACH DELETE n", true, some},
      {"UNWIND $ids AS i MATCH (n:P {id: i}) DETACH DELETE n", true, mixed},
      {"UNWIND $ids AS i MATCH (n:P {id: i}) DETACH DELETE n", true, none},
      {"UNWIND $ids AS k MATCH (m:P {id: k}) DETACH DELETE m FINISH", true, some},
      {"UNWIND $ids AS i MATCH (n:P) WHERE n.id = i DETACH DELETE n", true, some},
      {"UNWIND $ids AS i MATCH (n:P) WHERE i = n.id DETACH DELETE n", true, mixed},
      {"UNWIND $ids AS i MATCH (n:P) WHERE n.id = i DETACH DELETE n", true, none},
      {"UNWIND [3, 3.0, 7] AS i MATCH (n:P {id: i}) DETACH DELETE n"},
      {"UNWIND $ids AS i MATCH (n:P {score: i}) DETACH DELETE n", true, scores},
      {"UNWIND $ids AS i MATCH (n:P) WHERE n.score = i DETACH DELETE n", true, scores},
      {"UNWIND $ids AS i MATCH (n:P {id: i}) DETACH DELETE n", true, scores},
      {"UNWIND [] AS i MATCH (n:P) WHERE n.id = i DETACH DELETE n"},
      // Other labels, other keys, a node of two labels, no label.
      {"UNWIND $ids AS i MATCH (n:Q {id: i}) DETACH DELETE n", true, mixed},
      {"UNWIND $ids AS i MATCH (n:P:Q {id: i}) DETACH DELETE n", true, mixed},
      {"UNWIND $ids AS i MATCH (n {id: i}) DETACH DELETE n", true, some},
      {"UNWIND $ids AS i MATCH (n:P {name: i}) DETACH DELETE n", true, names},
      {"UNWIND $ids AS i MATCH (n:P {flag: true, id: i}) DETACH DELETE n", true, some},
      {"UNWIND $ids AS i MATCH (n:Nope {id: i}) DETACH DELETE n", true, some},
      {"UNWIND $ids AS i MATCH (n:P {nope: i}) DETACH DELETE n", true, some},
      {"UNWIND $ids AS i MATCH (n:P {id: i}) DELETE n", true, {{"ids", ints({20, 21})}}},
      // The key used again, a count of the rows (each key's own), another
      // key expression: the host's.
      {"UNWIND $ids AS i MATCH (n:P {id: i}) WHERE n.id > i DETACH DELETE n", false, some},
      {"UNWIND $ids AS i MATCH (n:P {id: i}) DETACH DELETE n RETURN count(*) AS c", false, some},
      {"UNWIND $ids AS i MATCH (n:P {id: i + 1}) DETACH DELETE n", false, some},
      {"UNWIND $ids AS i MATCH (n:P) WHERE n.id = i AND n.flag DETACH DELETE n", false, some},
  };
  for (const bool indexed : {false, true})
    for (const bool through_image : {false, true})
      for (const Case& c : cases) expect_hosts_answer(c, indexed, through_image);
}

// Nodes chosen by id: an integer id (a parameter or not) is looked up, and
// the host reads that node alone (none for a negative id, a null, a node of
// another label); another kind, or a list, leaves the host to scan, its
// WHERE comparing each node's id. Hops from or to the node looked up, an id
// test beside a property test, and labels the catalog does not know.
TEST(ResidentDeleteRoutes, NodesChosenById) {
  const auto with = [](ResultValue v) { return exec::Parameters{{"i", std::move(v)}}; };
  const exec::Parameters ids{
      {"ids", list_of({ScalarValue::integer(2), ScalarValue::float_(4.0), ScalarValue::integer(2), ScalarValue(),
                       ScalarValue::string("5"), ScalarValue::integer(99)})}};
  const std::vector<Case> cases = {
      {"MATCH (n) WHERE id(n) = 4 DETACH DELETE n"},
      {"MATCH (n:P) WHERE 4 = id(n) DETACH DELETE n RETURN count(*) AS c"},
      {"MATCH (n:Q) WHERE id(n) = 4 DETACH DELETE n RETURN count(*) AS c"},
      {"MATCH (n) WHERE id(n) = 9 DELETE n RETURN count(*) AS c"},
      {"MATCH (n) WHERE id(n) = 12 DETACH DELETE n RETURN count(*) AS c"},  // a relationship's
      {"MATCH (n) WHERE id(n) = $i DETACH DELETE n", true, with(ScalarValue::integer(6))},
      {"MATCH (n) WHERE id(n) = $i DETACH DELETE n", true, with(ScalarValue::integer(-6))},
      {"MATCH (n) WHERE id(n) = $i DETACH DELETE n", true, with(ScalarValue())},
      {"MATCH (n) WHERE id(n) = $i DETACH DELETE n", true, with(ScalarValue::float_(6.0))},
      {"MATCH (n) WHERE id(n) = $i DETACH DELETE n", true, with(ScalarValue::float_(6.5))},
      {"MATCH (n) WHERE id(n) = $i DETACH DELETE n", true, with(ScalarValue::string("6"))},
      {"MATCH (n:P) WHERE id(n) IN $ids DETACH DELETE n RETURN count(*) AS c", true, ids},
      {"MATCH (n) WHERE id(n) IN [3, 3, 7] AND n.id > 3 DETACH DELETE n"},
      {"MATCH (n:P) WHERE id(n) = 5 AND n.id > 4 DETACH DELETE n"},
      {"MATCH (n:P) WHERE n.id % 2 = 0 AND id(n) = 6 DETACH DELETE n RETURN count(*) AS c"},
      {"MATCH (a)-[r:T]->(b) WHERE id(a) = 3 DELETE r"},
      {"MATCH (a)-[r:T]->(b) WHERE id(b) = 3 DELETE r RETURN count(*) AS c"},
      {"MATCH (a)-[r:T]->(b) WHERE id(a) = 3 AND id(b) IN [1, 4] DETACH DELETE a, b"},
      {"MATCH (a:P)-[r:T]->(b:P) WHERE id(a) = 2 AND b.id > 2 DELETE r"},
      {"MATCH (a)-[*]-(b) WHERE id(a) = 3 DETACH DELETE a, b RETURN count(*) AS c"},
      {"MATCH (n:Nope) DETACH DELETE n RETURN count(*) AS c"},
      {"MATCH (n:P:Nope) DELETE n RETURN count(*) AS c"},
      {"MATCH (n:Nope)-[r:T]->() DELETE r"},
      {"MATCH (n:Nope) WHERE id(n) = 4 DETACH DELETE n"},
      // The host's: an id computed, an OPTIONAL MATCH.
      {"MATCH (n) WHERE id(n) = 2 + 2 DETACH DELETE n", false},
      {"OPTIONAL MATCH (n) WHERE id(n) = 4 DETACH DELETE n", false},
  };
  for (const bool indexed : {false, true})
    for (const Case& c : cases) expect_hosts_answer(c, indexed);
}

// The nodes without a hop of a pattern (`WHERE NOT (n)-[:U]->()`): the host
// reads every candidate, and tests each by walking its hops in order of
// (far node id, relationship id), reading each hop it walks up to the
// first that passes; a node without one is deleted.
TEST(ResidentDeleteRoutes, NodesWithoutAHop) {
  for (const Case& c : std::vector<Case>{
           {"MATCH (n) WHERE NOT (n)--() DELETE n"},
           {"MATCH (n) WHERE NOT (n)--() DETACH DELETE n FINISH"},
           {"MATCH (n:P) WHERE NOT (n)-[:U]->() DETACH DELETE n"},
           {"MATCH (n:P) WHERE NOT (n)<-[:U]-() DETACH DELETE n"},
           {"MATCH (n) WHERE NOT (n)-[:U]-() DETACH DELETE n"},
           {"MATCH (n) WHERE NOT (n)-[:T|U]->() DETACH DELETE n"},
           {"MATCH (n:P) WHERE NOT (n)-[]->(:Q) DETACH DELETE n"},
           {"MATCH (n:P) WHERE NOT (n)-[:U]->(:P) DETACH DELETE n"},
           {"MATCH (n:P {id: 4}) WHERE NOT (n)-[:T]->(:Q) DETACH DELETE n"},
           {"MATCH (m:R) WHERE NOT (m)--() DELETE m"},
           // Two patterns, a type the catalog does not know, a count after
           // the DELETE: the host's.
           {"MATCH (n:P) WHERE NOT (n)-[:U]->() AND NOT (n)<-[:U]-() DETACH DELETE n", false},
           {"MATCH (n) WHERE NOT (n)-[:Nope]->() DETACH DELETE n", false},
           {"MATCH (n) WHERE NOT (n)--() DELETE n RETURN count(*) AS c", false},
       })
    expect_hosts_answer<TwoTypeGraph>(c);
}

// 10,000 P nodes {id: i} (more than two of the publication's batches of
// nodes), T from each to the next and to the one three on, so that some
// relationships join two deleted nodes; a few U loops; relationship ids
// above every node id and out of node order.
struct ManyBatchesGraph : test_support::WriteGraph {
  explicit ManyBatchesGraph(bool = false) {
    constexpr std::uint64_t kNodes = 10'000;
    declare({"P"}, {"id"}, {"T", "U"});
    for (std::uint64_t i = 1; i <= kNodes; ++i)
      node(i, {LabelId(1)}, {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(i))}});
    std::uint64_t id = 3 * kNodes;
    for (std::uint64_t i = kNodes; i >= 1; --i) {
      if (i + 1 <= kNodes) edge(id++, i, i + 1, {});
      if (i + 3 <= kNodes) edge(id++, i, i + 3, {});
    }
    for (std::uint64_t i = 7; i <= kNodes; i += 997)
      (void)store.apply(graph::mutation::InsertEdge{graph::EdgeInput{types::EdgeId(id++),
                                                                     types::NodeId(i),
                                                                     types::NodeId(i),
                                                                     types::RelationshipTypeId(2),
                                                                     types::Layer::OBSERVED,
                                                                     1,
                                                                     {}}});
    hold_image();
  }
};

// The nodes of a DETACH DELETE go to the statement's graph in batches: the
// write targets (the nodes and every relationship they take along), the
// mutations and the counts across batches, beside relationships the
// statement names itself, are the host's; every deleted node was read too.
TEST(ResidentDeleteRoutes, DetachedNodesAcrossBatches) {
  for (const Case& c : std::vector<Case>{
           {"MATCH (n:P) WHERE n.id % 3 = 0 DETACH DELETE n"},
           {"MATCH (n:P) WHERE n.id % 2 = 1 DETACH DELETE n"},
           {"MATCH (n:P) WHERE n.id > 1000 DETACH DELETE n"},
           {"MATCH (n:P) WHERE n.id % 5 = 2 OPTIONAL MATCH (n)-[r:U]-() DETACH DELETE r, n"},
           {"MATCH (a:P)-[r:T]->(b) WHERE a.id % 4 = 0 DELETE r"},
       })
    expect_hosts_answer<ManyBatchesGraph>(c);
}

// P nodes stored out of their id order (ids 7, 3, 9, 1, 5, 8, 2, each
// {id: its id % 4}) with T relationships from each to the next one stored,
// and a Q node 4.
struct ShuffledGraph : test_support::WriteGraph {
  explicit ShuffledGraph(bool = false) {
    declare({"P", "Q"}, {"id"}, {"T"});
    const std::vector<std::uint64_t> ids = {7, 3, 9, 1, 5, 8, 2};
    for (std::uint64_t id : ids)
      node(id, {LabelId(1)}, {{PropertyId(1), ScalarValue::integer(static_cast<std::int64_t>(id % 4))}});
    node(4, {LabelId(2)}, {});
    for (std::size_t i = 0; i + 1 < ids.size(); ++i) edge(20 + i, ids[i], ids[i + 1], {});
    hold_image();
  }
};

// SKIP and LIMIT without an ORDER BY before the DELETE: the host's MATCH of
// one node yields its rows by node id, whatever order the store holds them
// in, and the window keeps those; every candidate is read.
TEST(ResidentDeleteRoutes, PagingInTheMatchsOrder) {
  for (const Case& c : std::vector<Case>{
           {"MATCH (n:P) WITH n LIMIT 3 DETACH DELETE n"},
           {"MATCH (n:P) WITH n SKIP 2 LIMIT 3 DETACH DELETE n"},
           {"MATCH (n:P) WITH n SKIP $s DETACH DELETE n FINISH", true, {{"s", ResultValue(ScalarValue::integer(5))}}},
           {"MATCH (n:P) WITH n SKIP 9 DETACH DELETE n"},
           {"MATCH (n:P) WITH n LIMIT 0 DETACH DELETE n"},
           {"MATCH (n) WITH n LIMIT 2 DETACH DELETE n"},
           {"MATCH (n:P) WHERE n.id % 2 = 1 WITH n LIMIT 2 DETACH DELETE n"},
           {"MATCH (n:P {id: 1}) WITH n AS m LIMIT 1 DETACH DELETE m"},
           {"MATCH (n:P) WITH n LIMIT 3 WITH n SKIP 1 DETACH DELETE n"},
           // Paths come in another order; a count of the window's rows.
           {"MATCH (a:P)-[r:T]->(b) WITH r LIMIT 2 DELETE r", false},
           {"MATCH (n:P) WITH n LIMIT 3 DETACH DELETE n RETURN count(*) AS c", false},
       })
    expect_hosts_answer<ShuffledGraph>(c);
}

// The read set decides the conflicts: a start the WHERE rejected was read,
// so a transaction that changed it meanwhile conflicts with the DELETE.
TEST(ResidentDeleteRoutes, AChangedRejectedStartConflicts) {
  Graph g;
  auto out = g.run("MATCH (n:P) WHERE n.name STARTS WITH 'a' OPTIONAL MATCH (n)-[r]->() DETACH DELETE r, n", true, {});
  ASSERT_TRUE(out) << out.error().message();
  const auto rejected = EntityDependency::node(2);
  ASSERT_TRUE(out->dependencies.entities.contains(rejected));
  const std::uint64_t observed = out->dependencies.entities.at(rejected);
  auto node = g.store.node(types::NodeId(2));
  ASSERT_TRUE(node);
  EXPECT_EQ(node->revision(), observed);
  ASSERT_TRUE(g.store.apply(graph::mutation::SetNodeProperty{types::NodeId(2), PropertyId(2), ScalarValue::string("a2"),
                                                             g.store.revision() + 1}));
  EXPECT_NE(g.store.node(types::NodeId(2))->revision(), observed);
}

}  // namespace
}  // namespace qv::cypher::resident::delete_routes_test

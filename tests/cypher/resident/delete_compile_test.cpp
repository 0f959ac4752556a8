// The DELETE compiler on planned statements: the requests it builds and the
// shapes it leaves to the host.

#include "cypher/resident/delete_compile.h"

#include <gtest/gtest.h>

#include "cypher/planned_statement.h"
#include "execution/backend/resident_delete_paths.h"
#include "graph/store_test_util.h"

namespace qv::cypher::resident::delete_compile_test {
namespace {

namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;
using execution::CompareOp;
using execution::ResidentEntityBinding;
using execution::ResidentNodeBinding;

class DeleteCompileTest : public ::testing::Test {
 protected:
  DeleteCompileTest() : store(st::declared_store()) {
    EXPECT_TRUE(store.apply(mu::InsertNode{st::node(1, {st::L(1)}, {{st::P(1), st::I(1)}})}));
    EXPECT_TRUE(store.apply(mu::InsertNode{st::node(2, {st::L(1)}, {{st::P(1), st::I(2)}})}));
    parameters.emplace("i", execution::ResultValue(types::ScalarValue::integer(3)));
    parameters.emplace("s", execution::ResultValue(types::ScalarValue::string("x")));
  }

  types::Result<std::optional<execution::ResidentDeleteRequest>> compiled(std::string_view text) {
    auto p = test_support::planned(text);
    if (!p) return std::optional<execution::ResidentDeleteRequest>();
    return compiled(*p);
  }

  types::Result<std::optional<execution::ResidentDeleteRequest>> compiled(const PhysicalPlan& plan) {
    CompileInputs in;
    in.catalog = &store.catalog();
    in.graph = &store;
    in.parameters = &parameters;
    execution::ResidentWriteGeneration target;
    target.expected_bookmark = {1, 1};
    target.expected_graph_revision = 1;
    target.expected_layout_version = 1;
    target.execution = {1, 1};
    return compile_delete(plan, in, target);
  }

  graph::GraphStore store;
  Parameters parameters;
};

// A plan whose first MATCH finds its start by id (the value `id`): the
// request looks up the node of an integer id (none for a negative one or a
// null) and scans for any other value; the WHERE's test of the id stays a
// filter of the ids it holds for either way.
TEST_F(DeleteCompileTest, StartLookedUpById) {
  struct Case {
    const char* spelled;
    Expression id;
    std::optional<std::vector<std::uint64_t>> starts;
    std::vector<std::uint64_t> filtered;
  };
  const std::vector<Case> cases = {
      {"2", Expression::literal(LiteralValue::integer(2)), std::vector<std::uint64_t>{2}, {2}},
      {"-2", Expression::literal(LiteralValue::integer(-2)), std::vector<std::uint64_t>{}, {}},
      {"null", Expression::literal(LiteralValue::null()), std::vector<std::uint64_t>{}, {}},
      {"2.0", Expression::literal(LiteralValue::real(2.0)), std::nullopt, {2}},
      {"'2'", Expression::literal(LiteralValue::string("2")), std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.spelled);
    auto p = test_support::planned(std::string("MATCH (n:L1) WHERE id(n) = ") + c.spelled + " DETACH DELETE n");
    ASSERT_TRUE(p);
    auto* m = p->operators.front().get<op::Match>();
    ASSERT_TRUE(m);
    m->access_path = ScanAccessPath{access::StableIdSeek{"n", c.id}};
    auto q = compiled(*p);
    ASSERT_TRUE(q) << q.error().message();
    ASSERT_TRUE(*q);
    EXPECT_EQ((*q)->start_node_ids, c.starts);
    ASSERT_EQ((*q)->selection_filters.size(), 1u);
    EXPECT_EQ((*q)->selection_filters[0].node_ids, std::optional(c.filtered));
    EXPECT_TRUE((*q)->validate());
  }
}

TEST_F(DeleteCompileTest, ShapesLeftToTheHost) {
  for (const char* text : {
           "MATCH (n:L1) DELETE n DELETE n",
           "MATCH (n:L1) DELETE n RETURN n",
           "MATCH (n:L1) DELETE n RETURN count(DISTINCT n)",
           // A count of what the DELETE may remove fails on the host.
           "MATCH (n:L1) DELETE n RETURN count(n)",
           "MATCH (a:L1)-[r]->(b) DELETE r RETURN count(r)",
           "MATCH (a:L1)-[r]->(b) DETACH DELETE b RETURN count(r)",
           "MATCH (n:L1) DELETE n RETURN count(n.p1)",
           "MATCH (n:L1) DELETE n RETURN count(*), 1",
           "MATCH (n:L1) DELETE n RETURN DISTINCT count(*)",
           "MATCH (n:L1) DELETE n RETURN count(*) LIMIT 1",
           "MATCH (n:L1) DELETE n.p1",
           "MATCH (n:L1) SET n.p1 = 1 DELETE n",
           "MATCH (n:L1) WHERE n.p1 % 0 = 0 DELETE n",
           "MATCH (n:L1) RETURN n",
           // Properties of deleted entities are not there to read.
           "MATCH (n:L1) DELETE n RETURN n.p1",
           "MATCH (n:L1) WITH n, n.p1 AS v DELETE n RETURN v + 1",
           // An ordinal must be a non-negative integer.
           "MATCH (n:L1) WITH collect(n) AS ns DELETE ns[-1]",
           "MATCH (n:L1) WITH collect(n) AS ns DELETE ns[$s]",
           // collect() makes one row: what follows counts that row.
           "MATCH (n:L1) WITH collect(n) AS ns DELETE ns[0] RETURN count(*)",
           "MATCH (n:L1) WITH n, collect(n) AS ns DELETE ns[0]",
           "MATCH (n:L1) WITH {k: n} AS m DELETE m.j",
           // A WHERE after a WITH over a path or a call stays with the host.
           "MATCH p = (a:L1)-[r]->(b) WITH p WHERE length(p) > 0 DELETE p",
           "MATCH (n:L1) WITH n WHERE abs(n.p1) > 0 DELETE n",
           "MATCH (n:L1) WITH n WHERE n.p1 IN [x IN [1] | x] DELETE n",
           // Paging or a second aggregate after an aggregate.
           "MATCH (n:L1) DELETE n RETURN count(*) AS c SKIP 1",
           "MATCH (n:L1) WITH n, n.p1 AS v DELETE n WITH sum(v) AS s RETURN count(*)",
           "MATCH (n:L1) DELETE n RETURN n.p1 % 2 = 0",
           // Trails: only their endpoints, and after them nothing or a
           // count (the trails are walked, never held as rows to read).
           "MATCH (a)-[*0..0]-(b) DETACH DELETE a, b",
           "MATCH (a)-[*3..2]-(b) DETACH DELETE a, b",
           // An endpoint map of anything but integers; a start map of a
           // key the store does not hold as integers, or of no name.
           "MATCH (a {p1: 1.5})-[*]-(b) DETACH DELETE a",
           "MATCH (a)-[*]-(b {p1: 's'}) DETACH DELETE a",
           "MATCH (a {nope: 1})-[*]-(b) DETACH DELETE b",
           "MATCH ({p1: 1})-[*]-(b) DETACH DELETE b",
           "MATCH (a {p1: 1, p1: 2})-[*]-(b) DETACH DELETE a",
           "MATCH (a)-[*]-(b) DETACH DELETE a RETURN count(*) AS c SKIP 1",
           // A map of other values than integers, a use of the trail's
           // relationships or path, a test of anything but the endpoints.
           "MATCH (a)-[* {p1: 1.5}]-(b) DETACH DELETE a",
           "MATCH (a)-[* {p1: 's'}]-(b) DETACH DELETE a",
           "MATCH (a)-[r*]-(b) WHERE size(r) = 1 DETACH DELETE a",
           "MATCH (a)-[r*]-(b) DETACH DELETE a RETURN count(r)",
           "MATCH p = (a)-[*]-(b) DETACH DELETE p RETURN count(p)",
           "MATCH p = (a)-[*]-(b) WHERE length(p) < 3 DETACH DELETE a",
           "MATCH p = (a)-[*1..3]-(b) WHERE length(p) = 2 DETACH DELETE a",
           "MATCH p = (a)-[*]-(b) WHERE length(p) <> 2 DETACH DELETE a",
           "MATCH p = (a)-[*]-(b) WHERE a.p1 % 2 = 0 AND length(p) > 1 DETACH DELETE a",
           "MATCH (a)-[*]-(b) WHERE a.p1 = b.p1 DETACH DELETE a",
           "MATCH (a)-[*]-(b) WHERE a.p1 = 's' DETACH DELETE a",
           "MATCH (a)-[*]-(b) WITH collect(a) AS ns DETACH DELETE ns[0]",
           "MATCH (a)-[*]-(b) MATCH (b)-[r]->(c) DETACH DELETE a",
           // An OPTIONAL pattern may return its deleted entity only when it
           // is null for sure, and deletes a relationship only in a path.
           "OPTIONAL MATCH (n:L1) DELETE n RETURN n",
           "OPTIONAL MATCH (a)-[r]->(b) DELETE r",
           "OPTIONAL MATCH (a)-[r]->(b) DELETE a",
           "OPTIONAL MATCH (n:L1) WHERE n.p1 = 1 DELETE n",
           "OPTIONAL MATCH p = (a)-[r]->(b) DELETE p RETURN p",
       }) {
    auto c = compiled(text);
    ASSERT_TRUE(c) << text << ": " << c.error().message();
    EXPECT_FALSE(*c) << text;
  }
}

// Counts of the deleted rows after the DELETE: the request is the plain
// DELETE's, and the columns are the RETURN's.
TEST_F(DeleteCompileTest, CountsOfTheDeletedRows) {
  using Columns = std::vector<std::string>;
  for (const auto& [text, columns] : std::vector<std::pair<const char*, Columns>>{
           {"MATCH (n:L1) DELETE n RETURN count(*)", {"count(*)"}},
           {"MATCH (n:L1) WHERE n.p1 > 1 DETACH DELETE n RETURN count(*) AS gone", {"gone"}},
           {"MATCH (n:L1) DELETE n RETURN count(*) AS a, COUNT(*) AS b", {"a", "b"}},
           {"MATCH (a:L1)-[r]->(b) DELETE r RETURN count(a), count(b) AS ends", {"count(a)", "ends"}},
           {"MATCH (a:L1)-[r]->(b) DELETE a, b RETURN count(r)", {"count(r)"}},
       }) {
    auto c = compiled(text);
    ASSERT_TRUE(c) << text << ": " << c.error().message();
    EXPECT_TRUE(*c) << text;
    auto p = test_support::planned(text);
    ASSERT_TRUE(p);
    EXPECT_EQ(deleted_rows_count_columns(*p), columns) << text;
  }
  auto p = test_support::planned("MATCH (n:L1) DELETE n");
  ASSERT_TRUE(p);
  EXPECT_TRUE(deleted_rows_count_columns(*p).empty());
  // A node the DELETE removes on some rows only (another row's `b`): the run
  // checks each row's `a`.
  auto some = compiled("MATCH (a:L1)-[r]->(b) DELETE r, b RETURN count(a)");
  ASSERT_TRUE(some) << some.error().message();
  ASSERT_TRUE(*some);
  EXPECT_EQ((*some)->counted_entities,
            std::vector<ResidentEntityBinding>{ResidentEntityBinding::of_node(ResidentNodeBinding::start())});
}

TEST_F(DeleteCompileTest, DetachDeleteOfFilteredNodes) {
  auto c = compiled("MATCH (n:L1) WHERE n.p1 % 10 = 0 AND $i > n.p1 DETACH DELETE n");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(*c);
  const auto& q = **c;
  EXPECT_EQ(q.selection.labels, std::vector<types::LabelId>{st::L(1)});
  ASSERT_EQ(q.commands.size(), 1u);
  EXPECT_TRUE(q.commands[0].detach);
  EXPECT_EQ(q.commands[0].target, ResidentEntityBinding::of_node(ResidentNodeBinding::start()));
  ASSERT_EQ(q.selection_filters.size(), 2u);
  EXPECT_EQ(q.selection_filters[0].modulus, 10);
  EXPECT_EQ(q.selection_filters[0].operation, CompareOp::Eq);
  EXPECT_EQ(q.selection_filters[0].operand, 0);
  // `3 > n.p1` is `n.p1 < 3`.
  EXPECT_EQ(q.selection_filters[1].modulus, std::nullopt);
  EXPECT_EQ(q.selection_filters[1].operation, CompareOp::Less);
  EXPECT_EQ(q.selection_filters[1].operand, 3);
  // Intents bounded by the rows plus the relationships a DETACH may take.
  EXPECT_GE(q.maximum_delete_intents, 2u);
  EXPECT_TRUE(q.validate());
}

struct ExpectedFilter {
  ResidentEntityBinding binding;
  std::optional<std::int64_t> modulus;
  CompareOp operation;
  std::int64_t operand;
  bool operator==(const ExpectedFilter&) const = default;
};

// A WHERE after a WITH, restated over the pattern's variables, filters the
// selected rows: renamed and swapped names, integers read by the WITH,
// constants and several WITHs.
TEST_F(DeleteCompileTest, WhereAfterWithFiltersTheSelection) {
  const auto start = ResidentEntityBinding::of_node(ResidentNodeBinding::start());
  const auto end = ResidentEntityBinding::of_node(ResidentNodeBinding::end());
  for (const auto& [text, expected] : std::vector<std::pair<const char*, std::vector<ExpectedFilter>>>{
           {"MATCH (n:L1) WITH n WHERE n.p1 % 10 = 0 DETACH DELETE n", {{start, 10, CompareOp::Eq, 0}}},
           {"MATCH (n:L1) WITH n, n.p1 AS v WHERE v > 3 DELETE n", {{start, std::nullopt, CompareOp::Greater, 3}}},
           {"MATCH (n:L1) WITH n AS m WHERE 2 < m.p1 DELETE m", {{start, std::nullopt, CompareOp::Greater, 2}}},
           {"MATCH (a:L1)-[r]->(b) WITH a AS b, b AS a, r WHERE a.p1 = 1 DELETE r",
            {{end, std::nullopt, CompareOp::Eq, 1}}},
           {"MATCH (n:L1) WITH n, $i AS c WHERE n.p1 >= c DELETE n",
            {{start, std::nullopt, CompareOp::GreaterOrEqual, 3}}},
           {"MATCH (n:L1) WHERE n.p1 > 0 WITH n AS m WHERE m.p1 % 3 <> 1 DELETE m",
            {{start, std::nullopt, CompareOp::Greater, 0}, {start, 3, CompareOp::NotEq, 1}}},
           {"MATCH (n:L1) WITH n, n.p1 AS v WITH n, v AS w WHERE w <= 7 DELETE n",
            {{start, std::nullopt, CompareOp::LessOrEqual, 7}}},
       }) {
    auto c = compiled(text);
    ASSERT_TRUE(c) << text << ": " << c.error().message();
    ASSERT_TRUE(*c) << text;
    std::vector<ExpectedFilter> got;
    for (const auto& f : (*c)->selection_filters) {
      EXPECT_EQ(f.property, st::P(1)) << text;
      got.push_back({f.binding, f.modulus, f.operation, f.operand});
    }
    EXPECT_EQ(got, expected) << text;
  }
}

// An OPTIONAL MATCH of one hop from the first MATCH's node is the
// selection's optional hop; whatever could see its null rows differently
// stays with the host.
TEST_F(DeleteCompileTest, OptionalHopAfterTheFirstMatch) {
  const auto start = ResidentEntityBinding::of_node(ResidentNodeBinding::start());
  const auto end = ResidentEntityBinding::of_node(ResidentNodeBinding::end());
  const auto r0 = ResidentEntityBinding::relationship(0);
  struct Case {
    const char* text;
    std::vector<ResidentEntityBinding> targets;
    std::size_t filters;
    bool continuation;
  };
  for (const Case& c : std::vector<Case>{
           {"MATCH (a:L1) OPTIONAL MATCH (a)-[r:T1]->() DELETE r", {r0}, 0, false},
           {"MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) DETACH DELETE a", {start}, 0, false},
           {"MATCH (a:L1) WHERE a.p1 > 1 OPTIONAL MATCH (a)<-[r]-(b) DELETE r, b", {r0, end}, 1, false},
           {"MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH a, r, b WHERE b.p1 = 2 DELETE r", {r0}, 1, false},
           {"MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) DELETE r RETURN count(*) AS c", {r0}, 0, true},
           // Counted from the selected rows, which the plain request yields.
           {"MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) DELETE r RETURN count(a)", {r0}, 0, false},
           // A WITH before it passes the node on, renamed or not.
           {"MATCH (a:L1) WITH a OPTIONAL MATCH (a)-[r]->(b) DELETE r", {r0}, 0, false},
           {"MATCH (a:L1) WITH a AS x WHERE x.p1 > 1 OPTIONAL MATCH (x)<-[r]-(b) DETACH DELETE x, b",
            {start, end},
            1,
            false},
       }) {
    auto r = compiled(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    ASSERT_TRUE(*r) << c.text;
    const auto& q = **r;
    EXPECT_FALSE(q.selection.initial_optional) << c.text;
    ASSERT_EQ(q.selection.hop_count(), 1u) << c.text;
    EXPECT_TRUE(q.selection.hops().front()->optional) << c.text;
    std::vector<ResidentEntityBinding> targets;
    for (const auto& command : q.commands) targets.push_back(command.target);
    EXPECT_EQ(targets, c.targets) << c.text;
    EXPECT_EQ(q.selection_filters.size(), c.filters) << c.text;
    EXPECT_EQ(q.continuation.has_value(), c.continuation) << c.text;
  }
  for (const char* text : {
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WHERE b.p1 = 2 DELETE r",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) DELETE r RETURN count(r)",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH collect(r) AS rs DELETE rs[0]",
           "MATCH (a:L1) OPTIONAL MATCH p = (a)-[r]->(b) DELETE p",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(a) DELETE r",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) OPTIONAL MATCH (b)-[s]->(c) DELETE r, s",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH a, r WHERE r IS NULL DELETE a",
           // After a WITH: binding a name the pattern gave (restated, the
           // two would meet), or after a wrapping WITH.
           "MATCH (a:L1) WITH a AS x OPTIONAL MATCH (x)-[r]->(a) DELETE r",
           "MATCH (a:L1) WITH {k: a} AS m OPTIONAL MATCH (a)-[r]->(b) DELETE r",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r*1..2]->(b) DELETE a",
           // The start's filters run before the walk; this one judges rows
           // the host walked from every start.
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) WITH a, r WHERE a.p1 % 2 = 0 DELETE r, a",
       }) {
    auto r = compiled(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_FALSE(*r) << text;
  }
}

// An OPTIONAL MATCH from the end of the first MATCH's hops is the
// selection's last hop, optional: the end becomes that hop's node, in the
// targets and the filters made before it.
TEST_F(DeleteCompileTest, OptionalHopFromTheEndOfTheFirstMatch) {
  const auto start = ResidentEntityBinding::of_node(ResidentNodeBinding::start());
  const auto end = ResidentEntityBinding::of_node(ResidentNodeBinding::end());
  const auto b0 = ResidentEntityBinding::of_node(ResidentNodeBinding::intermediate(0));
  const auto b1 = ResidentEntityBinding::of_node(ResidentNodeBinding::intermediate(1));
  struct Case {
    const char* text;
    std::size_t hops;
    std::vector<ResidentEntityBinding> targets;
    std::vector<ResidentEntityBinding> filters;
  };
  for (const Case& c : std::vector<Case>{
           {"MATCH (a:L1)-[:T1]->(b) OPTIONAL MATCH (b)-[r:T2]->(c) DETACH DELETE c", 2, {end}, {}},
           {"MATCH (a:L1)-[s:T1]->(b) WHERE b.p1 % 2 = 0 OPTIONAL MATCH (b)<-[r:T2|T3]-(c) DELETE r, s, b",
            2,
            {ResidentEntityBinding::relationship(1), ResidentEntityBinding::relationship(0), b0},
            {b0}},
           {"MATCH (a:L1)-[:T1]->(b)-[:T3]->(m) WITH a, m AS x WHERE a.p1 > 1 OPTIONAL MATCH (x)-[r:T2]->(c) "
            "WITH x, c WHERE c.p2 = 3 DETACH DELETE x, c",
            3,
            {b1, end},
            {start, end}},
           // Untyped, or sharing a type with a hop: the backend refuses a
           // run where a row's hops could be walked again.
           {"MATCH (a:L1)-[:T1]->(b) OPTIONAL MATCH (b)-[r]->(c) DELETE r",
            2,
            {ResidentEntityBinding::relationship(1)},
            {}},
           {"MATCH (a:L1)-[s]->(c) OPTIONAL MATCH (c)-[r]->(b) DELETE r",
            2,
            {ResidentEntityBinding::relationship(1)},
            {}},
           {"MATCH (a:L1)-[]->(b) OPTIONAL MATCH (b)-[r:T2]->(c) DELETE r",
            2,
            {ResidentEntityBinding::relationship(1)},
            {}},
           {"MATCH (a:L1)-[:T1|T2]->(b) OPTIONAL MATCH (b)-[r:T2]->(c) DELETE r",
            2,
            {ResidentEntityBinding::relationship(1)},
            {}},
       }) {
    auto r = compiled(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    ASSERT_TRUE(*r) << c.text;
    const auto& q = **r;
    ASSERT_EQ(q.selection.hop_count(), c.hops) << c.text;
    const auto hops = q.selection.hops();
    for (std::size_t h = 0; h < hops.size(); ++h) EXPECT_EQ(hops[h]->optional, h + 1 == hops.size()) << c.text;
    EXPECT_FALSE(q.selection.relationship_null_filter) << c.text;
    std::vector<ResidentEntityBinding> targets, filters;
    for (const auto& command : q.commands) targets.push_back(command.target);
    for (const auto& f : q.selection_filters) filters.push_back(f.binding);
    EXPECT_EQ(targets, c.targets) << c.text;
    EXPECT_EQ(filters, c.filters) << c.text;
  }
  for (const char* text : {
           // Not from the end, or with tests the hop does not keep itself.
           "MATCH (a:L1)-[:T1]->(b) OPTIONAL MATCH (a)-[r:T2]->(c) DELETE r",
           "MATCH (a:L1)-[:T1]->(b) OPTIONAL MATCH (b)-[r:T2]->(c {p1: 1}) DELETE r",
           "MATCH (a:L1)-[:T1]->(b) OPTIONAL MATCH (b)-[r:T2 {p1: 1}]->(c) DELETE r",
           // A filter of the first MATCH's rows after the hop.
           "MATCH (a:L1)-[:T1]->(b) OPTIONAL MATCH (b)-[r:T2]->(c) WITH b, r WHERE b.p1 = 1 DELETE r",
       }) {
    auto r = compiled(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_FALSE(*r) << text;
  }
}

// Two hops over 70,000 chained nodes: the worst case (every relationship
// after every relationship) leaves the compact row range, the walks the
// graph holds do not. The bound is the hop that yields the most rows.
TEST_F(DeleteCompileTest, LongerWalksAreBoundByTheGraphsWalks) {
  constexpr std::uint64_t kNodes = 70'000;
  for (std::uint64_t i = 3; i <= kNodes; ++i)
    ASSERT_TRUE(
        store.apply(mu::InsertNode{st::node(i, {st::L(1)}, {{st::P(1), st::I(static_cast<std::int64_t>(i))}})}));
  for (std::uint64_t i = 1; i < kNodes; ++i) ASSERT_TRUE(store.apply(mu::InsertEdge{st::edge(100'000 + i, i, i + 1)}));
  const std::uint64_t edges = kNodes - 1;
  struct Case {
    const char* text;
    std::uint64_t rows;
  };
  for (const Case& c : std::vector<Case>{
           // Each hop's walks: every relationship, then every one but the last.
           {"MATCH (a:L1)-[:T1]->(b)-[s:T1]->(c) DELETE s", kNodes},
           {"MATCH (a:L1)-[:T1]->(b) WHERE a.p1 % 2 = 0 OPTIONAL MATCH (b)-[r:T2]->(c) DELETE r", (edges - 1) + edges},
           {"MATCH (a:L1)-[:T1]-(b)-[s:T1]-(c) DELETE s", 4 * edges - 2},
       }) {
    auto r = compiled(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    ASSERT_TRUE(*r) << c.text;
    EXPECT_EQ((*r)->selection.max_output_rows, c.rows) << c.text;
  }
}

// A later MATCH walking on from the first MATCH's one node selects the rows
// of one pattern: its hops are the selection's, its names its columns.
TEST_F(DeleteCompileTest, LaterMatchFromTheFirstMatchsNode) {
  const auto start = ResidentEntityBinding::of_node(ResidentNodeBinding::start());
  const auto end = ResidentEntityBinding::of_node(ResidentNodeBinding::end());
  const auto middle = ResidentEntityBinding::of_node(ResidentNodeBinding::intermediate(0));
  const auto r0 = ResidentEntityBinding::relationship(0);
  const auto r1 = ResidentEntityBinding::relationship(1);
  struct Case {
    const char* text;
    std::vector<ResidentEntityBinding> targets;
    std::size_t hops;
    std::size_t filters;
    // The walk marked as after the start's filters: the last hop optional,
    // its null rows dropped.
    bool start_first = true;
  };
  for (const Case& c : std::vector<Case>{
           {"MATCH (a:L1) MATCH (a)-[r]->(b) DELETE r", {r0}, 1, 0},
           {"MATCH (a:L1 {p1: 1}), (a)-[r:T1]->(b) DELETE r, b", {r0, end}, 1, 0},
           {"MATCH (a:L1) MATCH (a)-[r]->(b)-[s]->(c) WHERE s.p1 > 1 DETACH DELETE b", {middle}, 2, 1},
           {"MATCH (x:L1) WHERE x.p1 % 2 = 0 MATCH (x)<-[:T1]-() DETACH DELETE x", {start}, 1, 1},
           {"MATCH (a:L1) MATCH (a)-[r]-(b) WITH r AS gone DELETE gone", {r0}, 1, 0},
           {"MATCH p = (a:L1) MATCH (a)-[r]->(b)-[s]->(c) DELETE s, p", {r1, start}, 2, 0},
           // b is never null, and kept: its count is the rows'.
           {"MATCH (a:L1) MATCH (a)-[r]->(b) DELETE r RETURN count(b) AS c", {r0}, 1, 0},
           // The start's WHERE after the walk judges rows the host walked.
           {"MATCH (a:L1) MATCH (a)-[r]->(b) WHERE a.p1 % 2 = 0 DELETE r", {r0}, 1, 1, false},
           {"MATCH (a:L1), (a)-[r]->(b) WHERE a.p1 > 0 DELETE r", {r0}, 1, 1, false},
           {"MATCH (a:L1) MATCH (a)-[r]->(b) WITH a, r WHERE a.p1 > 0 DELETE r", {r0}, 1, 1, false},
           // A WITH before it passes the node on, renamed or not.
           {"MATCH (a:L1) WITH a MATCH (a)-[r]->(b) DELETE r", {r0}, 1, 0},
           {"MATCH (a:L1) WITH a AS x WHERE x.p1 % 2 = 0 MATCH (x)-[r]->(b)-[s]->(c) DELETE s", {r1}, 2, 1},
       }) {
    auto r = compiled(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    ASSERT_TRUE(*r) << c.text;
    const auto& q = **r;
    EXPECT_EQ(q.selection.hop_count(), c.hops) << c.text;
    const auto hops = q.selection.hops();
    for (std::size_t h = 0; h < hops.size(); ++h)
      EXPECT_EQ(hops[h]->optional, c.start_first && h + 1 == hops.size()) << c.text;
    EXPECT_EQ(q.selection.relationship_null_filter, c.start_first ? std::optional<bool>(false) : std::nullopt)
        << c.text;
    std::vector<ResidentEntityBinding> targets;
    for (const auto& command : q.commands) targets.push_back(command.target);
    EXPECT_EQ(targets, c.targets) << c.text;
    EXPECT_EQ(q.selection_filters.size(), c.filters) << c.text;
  }
  for (const char* text : {
           // Not from the first MATCH's one node, or more than one pattern.
           "MATCH (a:L1)-[s]->(c) MATCH (c)-[r]->(b) DELETE r",
           "MATCH (a:L1) MATCH (b:L1) DELETE a, b",
           "MATCH (a:L1) MATCH (a)-[r]->(b) MATCH (b)-[s]->(c) DELETE r, s",
           "MATCH (a:L1) WITH a AS x MATCH (x)-[r]->(a) DELETE r",
           "MATCH (a:L1) WITH a AS x MATCH (x)-[r]->(x) DELETE r",
           // A loop back, a path name, a variable length.
           "MATCH (a:L1) MATCH (a)-[r]->(a) DELETE r",
           "MATCH (a:L1) MATCH p = (a)-[r]->(b) DELETE p",
           "MATCH (a:L1) MATCH (a)-[r*1..2]->(b) DELETE a",
           // With an optional hop either side.
           "MATCH (a:L1) MATCH (a)-[r]->(b) OPTIONAL MATCH (b)-[s]->(c) DELETE s",
           "MATCH (a:L1) OPTIONAL MATCH (a)-[r]->(b) MATCH (b)-[s]->(c) DELETE s",
           "MATCH (a:L1) MATCH (a)-[r]->(b) OPTIONAL MATCH (a)-[s]->(c) DELETE s",
       }) {
    auto r = compiled(text);
    ASSERT_TRUE(r) << text << ": " << r.error().message();
    EXPECT_FALSE(*r) << text;
  }
}

TEST_F(DeleteCompileTest, OneHopTargetsInOrder) {
  auto c = compiled("MATCH (a:L1)-[r]->(b) DELETE r, b, a");
  ASSERT_TRUE(c) << c.error().message();
  ASSERT_TRUE(*c);
  const auto& q = **c;
  ASSERT_EQ(q.commands.size(), 3u);
  EXPECT_EQ(q.commands[0].target, ResidentEntityBinding::relationship(0));
  EXPECT_EQ(q.commands[1].target, ResidentEntityBinding::of_node(ResidentNodeBinding::end()));
  EXPECT_EQ(q.commands[2].target, ResidentEntityBinding::of_node(ResidentNodeBinding::start()));
  EXPECT_FALSE(q.commands[0].detach);
  // A string filter stays with the selection; the program compares integers.
  auto s = compiled("MATCH (n:L1) WHERE n.p1 = $s DELETE n");
  ASSERT_TRUE(s);
  if (*s) {
    EXPECT_TRUE((*s)->selection_filters.empty());
  }
}

// Targets bound through paths, longer patterns, WITH and collect().
TEST_F(DeleteCompileTest, TargetsThroughPathsProjectionsAndCollections) {
  using execution::ResidentDeleteTargetSelector;
  const auto start = ResidentEntityBinding::of_node(ResidentNodeBinding::start());
  const auto end = ResidentEntityBinding::of_node(ResidentNodeBinding::end());
  const auto middle = ResidentEntityBinding::of_node(ResidentNodeBinding::intermediate(0));
  const auto r0 = ResidentEntityBinding::relationship(0);
  const auto r1 = ResidentEntityBinding::relationship(1);
  const auto each = ResidentDeleteTargetSelector::each_selected_row();
  using Targets = std::vector<std::pair<ResidentEntityBinding, ResidentDeleteTargetSelector>>;
  for (const auto& [text, expected] : std::vector<std::pair<const char*, Targets>>{
           {"MATCH p = (a)-[r]->(b) DELETE p", {{start, each}, {r0, each}, {end, each}}},
           {"MATCH p = ()-->() DETACH DELETE p", {{start, each}, {r0, each}, {end, each}}},
           {"MATCH (a:L1)-[r]->(b)-[s]->(c) DETACH DELETE b, s", {{middle, each}, {r1, each}}},
           {"MATCH (n:L1) WITH n DELETE n", {{start, each}}},
           {"MATCH (n:L1) WITH n AS m, n.p1 AS v DELETE m", {{start, each}}},
           {"MATCH (n:L1) WITH {k: n} AS m DELETE m.k", {{start, each}}},
           {"MATCH (n:L1) WITH collect(n) AS ns DELETE ns[0]",
            {{start, ResidentDeleteTargetSelector::collected_ordinal(0)}}},
           {"MATCH (n:L1) WITH collect(n) AS ns DELETE ns[$i]",
            {{start, ResidentDeleteTargetSelector::collected_ordinal(3)}}},
           {"MATCH p = (a)-[r]->(b) WITH collect(p) AS ps DELETE ps[1]",
            {{start, ResidentDeleteTargetSelector::collected_ordinal(1)},
             {r0, ResidentDeleteTargetSelector::collected_ordinal(1)},
             {end, ResidentDeleteTargetSelector::collected_ordinal(1)}}},
       }) {
    auto c = compiled(text);
    ASSERT_TRUE(c) << text << ": " << c.error().message();
    ASSERT_TRUE(*c) << text;
    Targets got;
    for (const auto& command : (*c)->commands) got.emplace_back(command.target, command.selector);
    EXPECT_EQ(got, expected) << text;
    EXPECT_FALSE((*c)->continuation) << text;
  }
}

// The RETURN after the DELETE as stages over the selected rows.
TEST_F(DeleteCompileTest, ContinuationsAfterTheDelete) {
  using execution::ResidentDeleteIntegerSource;
  using execution::ResidentDeleteOutputSource;
  using execution::ResidentDeletePostStage;
  using K = ResidentDeletePostStage::Kind;
  const auto start = ResidentEntityBinding::of_node(ResidentNodeBinding::start());
  const auto value = ResidentDeleteIntegerSource::of_property(start, st::P(1));
  const auto aggregate = ResidentDeleteOutputSource::of_integer(ResidentDeleteIntegerSource::of_aggregate());
  struct Case {
    const char* text;
    std::vector<K> stages;
    std::string name;
    ResidentDeleteOutputSource output;
    std::uint64_t rows;
  };
  for (const Case& c : std::vector<Case>{
           {"MATCH (n:L1) DELETE n RETURN count(*) AS c", {K::Count}, "c", aggregate, 1},
           {"MATCH (n:L1) DETACH DELETE n RETURN COUNT(*)", {K::Count}, "COUNT(*)", aggregate, 1},
           {"MATCH (n:L1) WITH n, n.p1 AS v DETACH DELETE n RETURN sum(v) AS s", {K::SumInteger}, "s", aggregate, 1},
           {"MATCH (n:L1) WITH n, n.p1 AS v DETACH DELETE n RETURN v SKIP 1 LIMIT 5",
            {K::Project, K::Skip, K::Limit},
            "v",
            ResidentDeleteOutputSource::of_integer(value),
            1},
           {"MATCH (n:L1) WITH n, n.p1 AS v DETACH DELETE n WITH v WHERE v % 3 = -1 RETURN v",
            {K::Project, K::FilterIntegerModuloEquals, K::Project},
            "v",
            ResidentDeleteOutputSource::of_integer(value),
            2},
           {"MATCH (n:L1) DELETE n RETURN $i AS three",
            {K::Project},
            "three",
            ResidentDeleteOutputSource::of_integer(ResidentDeleteIntegerSource::of_constant(3)),
            2},
           {"MATCH (n:L1) DELETE n WITH count(*) AS c RETURN c", {K::Count, K::Project}, "c", aggregate, 1},
       }) {
    auto r = compiled(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    ASSERT_TRUE(*r) << c.text;
    const auto& k = (*r)->continuation;
    ASSERT_TRUE(k) << c.text;
    // A projection restated by the plan (after a WHERE) changes nothing.
    std::vector<K> stages;
    for (const auto& s : k->stages)
      if (stages.empty() || s.kind != K::Project || stages.back() != K::Project) stages.push_back(s.kind);
    EXPECT_EQ(stages, c.stages) << c.text;
    EXPECT_EQ(k->output.name, c.name) << c.text;
    EXPECT_EQ(k->output.source, c.output) << c.text;
    EXPECT_EQ(k->maximum_output_rows, c.rows) << c.text;  // two nodes selected
    EXPECT_TRUE((*r)->validate()) << c.text;
  }
  auto r = compiled("MATCH (n:L1) WITH n, n.p1 AS v DETACH DELETE n WITH v WHERE v % 3 = -1 RETURN v");
  ASSERT_TRUE(r && *r);
  const auto& filter = (*r)->continuation->stages[1];
  EXPECT_EQ(filter.divisor, 3);
  EXPECT_EQ(filter.operand, -1);
}

TEST_F(DeleteCompileTest, RelationshipTypesAndPagingBoundTheOutput) {
  ASSERT_TRUE(store.apply(mu::InsertEdge{st::edge(10, 1, 2, 1)}));
  ASSERT_TRUE(store.apply(mu::InsertEdge{st::edge(11, 2, 1, 1)}));
  auto r = compiled("MATCH ()-[r]->() DELETE r RETURN type(r) AS t SKIP 1 LIMIT 5");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  const auto& k = *(*r)->continuation;
  ASSERT_EQ(k.stages.size(), 3u);
  EXPECT_EQ(k.output.source,
            execution::ResidentDeleteOutputSource::of_relationship_type(ResidentEntityBinding::relationship(0)));
  EXPECT_EQ(k.stages[1].rows, 1u);
  EXPECT_EQ(k.stages[2].rows, 5u);
  // The selection's bound less the skipped row, under the limit.
  EXPECT_EQ(k.maximum_output_rows, std::min<std::uint64_t>((*r)->selection.max_output_rows - 1, 5));
}

TEST_F(DeleteCompileTest, UndirectedPathsOfAnyLength) {
  ASSERT_TRUE(store.apply(mu::InsertEdge{st::edge(10, 1, 2, 1)}));
  auto r = compiled("MATCH (a)-[*]-(b) DETACH DELETE a, b RETURN count(*) AS c");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_TRUE(*r);
  const auto& q = **r;
  ASSERT_TRUE(q.variable_path_selection);
  EXPECT_TRUE(q.exact_variable_path_delete_profile());
  EXPECT_EQ(q.variable_path_selection->segments.size(), 1u);
  EXPECT_EQ(q.variable_path_selection->maximum_output_rows, q.selection.max_output_rows);
  ASSERT_EQ(q.commands.size(), 2u);
  EXPECT_TRUE(q.commands[0].detach);
  // Any change to the path request after sealing breaks the seal.
  auto changed = q;
  changed.variable_path_selection->segments[0].minimum_hops = 2;
  EXPECT_FALSE(changed.validate());
}

// Trails of any direction, types and bounds: the path request walks the
// pattern's segment, the selection stands for its one hop, and the commands
// name its endpoints; after them nothing, or a count.
// Filters of a trail's endpoints, the map its relationships match (keys
// by id, one the catalog does not know as an id no relationship carries),
// and a path variable: the start, the trail's relationships, the end.
TEST_F(DeleteCompileTest, TrailsJudgedMatchedAndDeletedWhole) {
  const auto start = ResidentEntityBinding::of_node(ResidentNodeBinding::start());
  const auto end = ResidentEntityBinding::of_node(ResidentNodeBinding::end());
  const auto relationships = ResidentEntityBinding::relationship(0);
  using Predicates = std::vector<execution::ResidentVariablePathIntegerPredicate>;
  const types::PropertyId unknown(store.catalog().next_property());
  struct Case {
    const char* text;
    std::vector<ResidentEntityBinding> filters;
    Predicates map;
    std::vector<ResidentEntityBinding> targets;
  };
  for (const Case& c : std::vector<Case>{
           {"MATCH (a)-[*]->(b) WHERE a.p1 > 1 AND b.p2 % 2 = 0 DETACH DELETE b", {start, end}, {}, {end}},
           {"MATCH (a:L1)-[:T1*1..2 {p2: 3, p1: $i}]-(b) DETACH DELETE a", {}, {{st::P(1), 3}, {st::P(2), 3}}, {start}},
           {"MATCH (a)-[r* {nope: 1}]->(b) WITH b WHERE 2 < b.p1 DETACH DELETE b", {end}, {{unknown, 1}}, {end}},
           {"MATCH p = (a)-[:T2*]-(b) DETACH DELETE p", {}, {}, {start, relationships, end}},
           {"MATCH p = (a)-[r*]->(b) WHERE all(x IN relationships(p) WHERE x.p1 > 2 AND x.p2 % 2 = 0) AND b.p1 = 1 "
            "DETACH DELETE b",
            {relationships, relationships, end},
            {},
            {end}},
           {"MATCH p = (a)-[*2]->(b) WHERE a.p1 = 1 DELETE b, p", {start}, {}, {end, start, relationships, end}},
       }) {
    auto r = compiled(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    ASSERT_TRUE(*r) << c.text;
    const auto& q = **r;
    ASSERT_TRUE(q.variable_path_selection) << c.text;
    EXPECT_TRUE(execution::endpoint_variable_path_delete_profile(q)) << c.text;
    std::vector<ResidentEntityBinding> filters, targets;
    for (const auto& f : q.selection_filters) filters.push_back(f.binding);
    for (const auto& t : q.commands) targets.push_back(t.target);
    EXPECT_EQ(filters, c.filters) << c.text;
    EXPECT_EQ(q.variable_path_selection->segments.at(0).relationship_integer_predicates, c.map) << c.text;
    EXPECT_EQ(targets, c.targets) << c.text;
  }
}

// A trail's length compared with an integer: the path request's fewest hops.
TEST_F(DeleteCompileTest, TrailLengths) {
  struct Case {
    const char* text;
    std::uint32_t fewest;
  };
  for (const Case& c : std::vector<Case>{
           {"MATCH p = (a)-[*]-(b) WHERE length(p) > 1 DETACH DELETE a", 2},
           {"MATCH (a)-[r*0..4]->(b) WHERE $i <= size(r) AND b.p1 > 0 DETACH DELETE b", 3},
           {"MATCH p = (a)-[*2..3]-(b) WHERE length(p) >= 1 AND length(p) <= 3 DETACH DELETE a", 2},
       }) {
    auto r = compiled(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    ASSERT_TRUE(*r) << c.text;
    ASSERT_TRUE((*r)->variable_path_selection) << c.text;
    EXPECT_EQ((*r)->variable_path_selection->segments.at(0).minimum_hops, c.fewest) << c.text;
  }
}

// A trail endpoint's map: the start's entries are tests of the selection's
// start (the candidates the walk starts from), the end's filters of the end.
TEST_F(DeleteCompileTest, TrailEndpointMaps) {
  const auto end = ResidentEntityBinding::of_node(ResidentNodeBinding::end());
  struct Case {
    const char* text;
    std::size_t start_tests;
    std::vector<ResidentEntityBinding> filters;
  };
  for (const Case& c : std::vector<Case>{
           {"MATCH (a {p1: 1})-[*]-(b) DETACH DELETE a", 1, {}},
           {"MATCH (a)-[*]-(b:L1 {p1: 1}) DETACH DELETE a", 0, {end}},
           {"MATCH (a:L1 {p1: $i})-[*1..2]->(b {p1: 2, nope: 3}) WHERE b.p1 > 0 DETACH DELETE b", 1, {end, end, end}},
       }) {
    auto r = compiled(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    ASSERT_TRUE(*r) << c.text;
    const auto& q = **r;
    EXPECT_TRUE(execution::endpoint_variable_path_delete_profile(q)) << c.text;
    EXPECT_EQ(q.selection.predicates.size(), c.start_tests) << c.text;
    std::vector<ResidentEntityBinding> filters;
    for (const auto& f : q.selection_filters) filters.push_back(f.binding);
    EXPECT_EQ(filters, c.filters) << c.text;
  }
}

TEST_F(DeleteCompileTest, TrailsOfOneSegment) {
  ASSERT_TRUE(store.apply(mu::InsertEdge{st::edge(10, 1, 2, 1)}));
  using execution::ResidentDirection;
  struct Case {
    const char* text;
    ResidentDirection direction;
    std::uint32_t fewest;
    std::optional<std::uint32_t> longest;
    std::size_t types, start_labels, end_labels, commands;
    bool detach, counted;
  };
  for (const Case& c : std::vector<Case>{
           {"MATCH (a)-[*]-(b) DETACH DELETE a, b", ResidentDirection::Undirected, 1, {}, 0, 0, 0, 2, true, false},
           {"MATCH (a:L1)-[:T1*1..3]->(b) DETACH DELETE b", ResidentDirection::Outgoing, 1, 3, 1, 1, 0, 1, true, false},
           {"MATCH (a)-[:T1*]-(b) DETACH DELETE a, b RETURN count(*)",
            ResidentDirection::Undirected,
            1,
            {},
            1,
            0,
            0,
            2,
            true,
            true},
           {"MATCH (a)-[*2..]->(b) DETACH DELETE a RETURN count(*) AS c",
            ResidentDirection::Outgoing,
            2,
            {},
            0,
            0,
            0,
            1,
            true,
            true},
           {"MATCH (a)<-[:T1|T2*..2]-(b:L1) DELETE a", ResidentDirection::Incoming, 1, 2, 2, 0, 1, 1, false, false},
           {"MATCH (a)-[*]-(b) WITH a DETACH DELETE a", ResidentDirection::Undirected, 1, {}, 0, 0, 0, 1, true, false},
           {"MATCH (a)-[*]-(b) DETACH DELETE a, b RETURN count(*) AS x, count(*) AS y",
            ResidentDirection::Undirected,
            1,
            {},
            0,
            0,
            0,
            2,
            true,
            false},
       }) {
    auto r = compiled(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    ASSERT_TRUE(*r) << c.text;
    const auto& q = **r;
    ASSERT_TRUE(q.variable_path_selection) << c.text;
    EXPECT_TRUE(execution::endpoint_variable_path_delete_profile(q)) << c.text;
    const auto& p = *q.variable_path_selection;
    ASSERT_EQ(p.segments.size(), 1u) << c.text;
    const auto& g = p.segments[0];
    EXPECT_EQ(g.direction, c.direction) << c.text;
    EXPECT_EQ(g.minimum_hops, c.fewest) << c.text;
    EXPECT_EQ(g.maximum_hops, c.longest) << c.text;
    EXPECT_EQ(g.relationship_types.size(), c.types) << c.text;
    EXPECT_EQ(g.target_labels.size(), c.end_labels) << c.text;
    EXPECT_EQ(std::get<execution::ResidentVariablePathVisibleNodeScan>(p.input).labels.size(), c.start_labels)
        << c.text;
    ASSERT_EQ(q.commands.size(), c.commands) << c.text;
    for (const auto& command : q.commands) {
      EXPECT_EQ(command.detach, c.detach) << c.text;
      EXPECT_NE(command.target.node.kind, ResidentNodeBinding::Kind::Intermediate) << c.text;
    }
    EXPECT_EQ(q.continuation.has_value(), c.counted) << c.text;
    EXPECT_EQ(p.maximum_output_rows, q.selection.max_output_rows) << c.text;
  }
  // The walk follows the segment alone: the selection's hop must agree with
  // it, and a continuation may not read a trail's row.
  auto r = compiled("MATCH (a:L1)-[:T1*1..3]->(b) DETACH DELETE b");
  ASSERT_TRUE(r && *r);
  auto turned = **r;
  turned.selection.expansion->direction = ResidentDirection::Incoming;
  EXPECT_FALSE(execution::endpoint_variable_path_delete_profile(turned));
  auto relabelled = **r;
  relabelled.selection.labels.clear();
  EXPECT_FALSE(execution::endpoint_variable_path_delete_profile(relabelled));
  auto middle = **r;
  middle.commands[0].target = ResidentEntityBinding::relationship(0);
  EXPECT_FALSE(execution::endpoint_variable_path_delete_profile(middle));
  // Its seal still covers the path request.
  auto longer = **r;
  longer.variable_path_selection->segments[0].maximum_hops = 4;
  EXPECT_FALSE(longer.validate());
}

TEST_F(DeleteCompileTest, OptionalPatternsNullForSure) {
  using execution::ResidentDeleteOutputSource;
  struct Case {
    const char* text;
    bool statically_empty;
    std::optional<types::EntityKind> output;
  };
  for (const Case& c : std::vector<Case>{
           {"OPTIONAL MATCH (n:L1) DETACH DELETE n", false, std::nullopt},
           {"OPTIONAL MATCH (n:L1) DELETE n", false, std::nullopt},
           {"OPTIONAL MATCH (n:Missing) DELETE n", true, std::nullopt},
           {"OPTIONAL MATCH (n:Missing) DELETE n RETURN n AS gone", true, types::EntityKind::Node},
           {"OPTIONAL MATCH (a)-[r:MISSING]->(b) DELETE r RETURN r", true, types::EntityKind::Relationship},
           // No relationship in the graph: a one-hop pattern matches nothing.
           {"OPTIONAL MATCH (a:L1)-[r]->(b) DELETE r RETURN r", true, types::EntityKind::Relationship},
           {"OPTIONAL MATCH p = (a:L1)-[r:T1]->(b) DELETE p", true, std::nullopt},
       }) {
    auto r = compiled(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    ASSERT_TRUE(*r) << c.text;
    const auto& q = **r;
    EXPECT_TRUE(q.selection.initial_optional) << c.text;
    EXPECT_EQ(q.selection_is_statically_empty, c.statically_empty) << c.text;
    ASSERT_EQ(q.continuation.has_value(), c.output.has_value()) << c.text;
    if (c.output) {
      EXPECT_EQ(q.continuation->output.source, ResidentDeleteOutputSource::of_null_entity(*c.output)) << c.text;
    }
  }
  // The unknown label becomes one no node carries.
  auto r = compiled("OPTIONAL MATCH (n:Missing) DELETE n");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->selection.labels, std::vector<types::LabelId>{types::LabelId(store.catalog().next_label())});
}

}  // namespace
}  // namespace qv::cypher::resident::delete_compile_test

namespace qv::cypher::resident::delete_compile_test {
namespace {

// Read selections only where the selection's rows miss what the host read:
// their hop counts (0 is the start candidates).
TEST_F(DeleteCompileTest, ReadSelectionsWhereTheRowsMissAHostRead) {
  struct Case {
    const char* text;
    std::vector<std::uint64_t> levels;
  };
  for (const Case& c : std::vector<Case>{
           // Integer filters run after the reads; a start's hook reads it.
           {"MATCH (n:L1) WHERE n.p1 % 10 = 0 DETACH DELETE n", {}},
           {"MATCH (a:L1)-[r]->(b) WHERE a.p1 % 10 = 0 AND b.p1 > 1 DELETE r", {}},
           {"MATCH (n:L1) WHERE n.p1 % 10 = 0 OPTIONAL MATCH (n)-[r]-() DELETE r, n", {}},
           {"MATCH (n:L1) WHERE n.p1 % 10 = 0 MATCH (n)-[r:T1]->() DELETE r", {}},
           // A WHERE the pipeline runs, a tested far node, a chain.
           {"MATCH (n:L1) WHERE n.p1 >= 0.5 DETACH DELETE n", {0}},
           {"MATCH (a:L1)-[r]->(b) WHERE b.p1 >= 0.5 DELETE r", {0, 1}},
           {"MATCH (n:L1) WHERE n.p1 >= 0.5 OPTIONAL MATCH (n)-[r]-() DELETE r, n", {0}},
           {"MATCH (n:L1) MATCH (n)-[r]->(m) WHERE m.p1 >= 0.5 DELETE r", {0, 1}},
           {"MATCH (a:L1)-[r]->(b:L1) DELETE r", {1}},
           {"MATCH (a:L1)-[r]->(b)-[s]->(c) DELETE s", {1}},
           {"MATCH (a)-[*]-(b) DETACH DELETE a, b RETURN count(*)", {0}},
       }) {
    auto r = compiled(c.text);
    ASSERT_TRUE(r) << c.text << ": " << r.error().message();
    ASSERT_TRUE(*r) << c.text;
    std::vector<std::uint64_t> levels;
    for (const auto& s : (*r)->read_selections) levels.push_back(s.hop_count());
    EXPECT_EQ(levels, c.levels) << c.text;
  }
}

}  // namespace
}  // namespace qv::cypher::resident::delete_compile_test

#include "cypher/exec/match.h"
#include "cypher/exec/multiway.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <map>
#include <set>

#include "cypher/exec/path_fixture.h"
#include "cypher/syntax/parser.h"
#include "execution/result_builders.h"
#include "graph/index/catalog.h"
#include "graph/store_index/store_index_graph.h"
#include "graph/store_test_util.h"
#include "support/result_check.h"

namespace qv::cypher::exec::match_test {
namespace {

namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;
using execution::PathView;
using types::ErrorCode;

Pattern pattern_of(std::string_view text) {
  auto q = parser::parse(fmt::format("MATCH {} RETURN 1", text));
  EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error().message());
  const auto& body = std::get<stmt::Query>(q->statement).body;
  return std::get<clause::Match>(body.clauses.at(0)).patterns.at(0);
}

graph::GraphStore fixture() { return path_fixture_store(); }

class MatchTest : public ::testing::Test {
 protected:
  types::Result<std::vector<Row>> run(std::string_view text, bool optional = false, Row input = {}) {
    pattern = pattern_of(text);
    return match_pattern({std::move(input)}, pattern, optional, state, context);
  }
  // Each output row's path binding as node ids then relationship ids.
  std::vector<std::string> paths(std::string_view text) {
    std::string with_path = fmt::format("p = {}", text);
    auto rows = run(with_path);
    EXPECT_TRUE(rows) << text << ": " << (rows ? "" : rows.error().message());
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& r : *rows) {
      const PathView* p = r.get("p")->as_path();
      std::string s;
      for (std::size_t i = 0; i < p->nodes.size(); ++i) {
        s += std::to_string(view.node_dense(p->nodes[i])->id().value);
        if (i < p->relationships.size()) s += fmt::format("-{}-", view.edge_dense(p->relationships[i])->id().value);
      }
      out.push_back(s);
    }
    return out;
  }

  graph::GraphStore g = fixture();
  GraphReadView view{g};
  ExecutionState state{view, nullptr};
  ExecutionContext context;
  Pattern pattern;
};

using Paths = std::vector<std::string>;

TEST_F(MatchTest, FixedPatternsInPathOrder) {
  EXPECT_EQ(paths("(a:L1)"), (Paths{"1", "2"}));
  EXPECT_EQ(paths("(a {p1: 3})"), (Paths{"3"}));
  EXPECT_EQ(paths("(a:Nowhere)"), Paths{});
  EXPECT_EQ(paths("(a:L1)-[r]->(b)"), (Paths{"1-100-2", "1-101-3", "1-103-4"}));
  EXPECT_EQ(paths("(a)-[r:T1 {p1: 5}]->(b)"), (Paths{"1-100-2"}));
  EXPECT_EQ(paths("(a)-[r:Nowhere|T2]->(b)"), (Paths{"3-106-3"}));
  EXPECT_EQ(paths("(a)-[:Nowhere]->(b)"), Paths{});
  // The self loop once per node in an undirected pattern.
  EXPECT_EQ(paths("(a {p1: 3})-[:T2]-(b)"), (Paths{"3-106-3"}));
  // An undirected relationship from both ends.
  EXPECT_EQ(paths("(a)-[:T1 {p1: 5}]-(b)"), (Paths{"1-100-2", "2-100-1"}));
  // A repeated node variable closes a cycle.
  EXPECT_EQ(paths("(a)-->(a)"), (Paths{"3-106-3"}));
}

TEST_F(MatchTest, VariableLengthAndModes) {
  EXPECT_EQ(paths("(a:L1 {p1: 1})-[*0..1]->(b:L1)"), (Paths{"1", "1-100-2"}));
  EXPECT_EQ(paths("(a {p1: 1})-[:T1*2..2]->(b {p1: 2})"), (Paths{"1-101-3-102-2", "1-103-4-104-2"}));
  EXPECT_EQ(paths("(a)-[*3..2]->(b)"), Paths{});
  // Acyclic never comes back to a node; the self loop is out.
  EXPECT_EQ(paths("ACYCLIC (a {p1: 3})-[*1..3]->(b {p1: 3})"), Paths{});
  // Different relationships allow the self loop once.
  EXPECT_EQ(paths("(a {p1: 3})-[:T2*1..3]->(b)"), (Paths{"3-106-3"}));
  // Repeatable elements go around it up to the bound.
  EXPECT_EQ(paths("REPEATABLE ELEMENTS (a {p1: 3})-[:T2*2..2]->(b)"), (Paths{"3-106-3-106-3"}));
  auto unbounded = run("REPEATABLE ELEMENTS (a)-[*]->(b)");
  ASSERT_FALSE(unbounded);
  EXPECT_EQ(unbounded.error().message(), "unbounded paths require a non-repeatable match mode");
  // The relationship variable of a variable-length step is a list.
  auto rows = run("(a {p1: 1})-[r*0..0]->(b)");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*(*rows)[0].get("r"), BindingValue(BindingValue::List{}));
}

// Walks deeper than the short-path scan: a ring of 40 nodes. Different
// relationships may return to the start once; acyclic paths stop before it.
TEST(MatchDeepTest, LongWalksKeepTheirModes) {
  graph::GraphStore g = st::declared_store();
  constexpr std::uint64_t kRing = 40;
  for (std::uint64_t i = 0; i < kRing; ++i) {
    EXPECT_TRUE(
        g.apply(mu::InsertNode{st::node(200 + i, {}, {{st::P(1), st::I(static_cast<std::int64_t>(200 + i))}})}));
  }
  for (std::uint64_t i = 0; i < kRing; ++i) {
    EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(300 + i, 200 + i, 200 + (i + 1) % kRing, 2)}));
  }
  GraphReadView view{g};
  ExecutionState state{view, nullptr};
  ExecutionContext context;
  struct Case {
    const char* text;
    std::size_t rows;
  };
  for (const Case& c : {Case{"(a {p1: 200})-[:T2*]->(b)", kRing}, Case{"ACYCLIC (a {p1: 200})-[:T2*]->(b)", kRing - 1},
                        Case{"(a {p1: 200})-[:T2*]->(b {p1: 200})", 1}}) {
    Pattern pattern = pattern_of(c.text);
    auto rows = match_pattern({Row{}}, pattern, false, state, context);
    ASSERT_TRUE(rows) << c.text;
    EXPECT_EQ(rows->size(), c.rows) << c.text;
  }
}

TEST_F(MatchTest, Selectors) {
  const char* between = "(a {p1: 1})-[:T1*]->(b {p1: 2})";
  EXPECT_EQ(paths(between), (Paths{"1-100-2", "1-101-3-102-2", "1-103-4-104-2", "1-101-3-105-4-104-2"}));
  EXPECT_EQ(paths(fmt::format("ANY {}", between)), (Paths{"1-100-2"}));
  EXPECT_EQ(paths(fmt::format("ALL SHORTEST {}", between)), (Paths{"1-100-2"}));
  EXPECT_EQ(paths(fmt::format("SHORTEST 2 {}", between)), (Paths{"1-100-2", "1-101-3-102-2"}));
  EXPECT_EQ(paths(fmt::format("SHORTEST 2 GROUPS {}", between)), (Paths{"1-100-2", "1-101-3-102-2", "1-103-4-104-2"}));
  // One group per (start, end) pair.
  EXPECT_EQ(paths("ANY SHORTEST (a {p1: 1})-[:T1*]->(b)"), (Paths{"1-100-2", "1-101-3", "1-103-4"}));
}

TEST_F(MatchTest, OptionalBoundAndBudget) {
  Row input;
  input.insert("a", BindingValue::node(0));
  input.insert("x", BindingValue(execution::testing::int_v(1)));
  auto rows = run("(a)-[r:T2]->(b)", true, input);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*(*rows)[0].get("a"), BindingValue::node(0));
  EXPECT_TRUE((*rows)[0].get("r")->is_absent());
  EXPECT_TRUE((*rows)[0].get("b")->is_absent());
  // A bound start restricts; a null binding gives nothing; a value fails.
  rows = run("(a)-->(b)", false, input);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 3u);
  Row null_start;
  null_start.insert("a", BindingValue::absent());
  EXPECT_TRUE(run("(a)-->(b)", false, null_start)->empty());
  Row bad = input;
  bad.insert("a", BindingValue(execution::testing::int_v(1)));
  EXPECT_EQ(qv::test_support::error_of(run("(a)-->(b)", false, bad)).message(),
            "node pattern variable has a non-node value");
  // The row budget limits the complete paths of one input row.
  context.row_budget = 3;
  EXPECT_EQ(run("(a {p1: 1})-->(b)")->size(), 3u);
  auto over = run("(a)-->(b)");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), ErrorCode::ResultBudgetExceeded);
  EXPECT_EQ(over.error().message(), "path match exceeded the result row budget");
  // A lone node's paths are its nodes, under the same budget; OPTIONAL
  // keeps the row when none fits.
  EXPECT_EQ(run("(a {p1: 1})")->size(), 1u);
  auto lone = run("(a)");
  ASSERT_FALSE(lone);
  EXPECT_EQ(lone.error().message(), "path match exceeded the result row budget");
  rows = run("(a:Nowhere)", true, Row{});
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_TRUE((*rows)[0].get("a")->is_absent());
}

// Counting a pattern's paths gives the number of rows the match makes of
// the row, under every selector and mode, and fails where it fails.
TEST_F(MatchTest, CountedPathsAreTheMatchedRows) {
  Row bound;
  bound.insert("a", BindingValue::node(0));
  Row null_start;
  null_start.insert("a", BindingValue::absent());
  struct Case {
    const char* text;
    const Row* input;
    std::uint64_t budget;
  };
  const Row none;
  for (const Case& c : std::vector<Case>{
           {"(a:L1)-[r]->(b)", &none, 100},
           {"(a)-->(b)", &bound, 100},
           {"(a)-->(b)", &null_start, 100},
           {"(a)--(b)", &none, 100},
           {"(a)<-[:T1]-(b)", &none, 100},
           {"(a)-[:T1|T2]-()-->(b)", &none, 100},
           {"(a {p1: 1})-[:T1*]->(b {p1: 2})", &none, 100},
           {"ANY (a {p1: 1})-[:T1*]->(b {p1: 2})", &none, 100},
           {"SHORTEST 2 GROUPS (a {p1: 1})-[:T1*]->(b {p1: 2})", &none, 100},
           {"ACYCLIC (a)-[*]-(b)", &none, 100},
           {"p = (a)-[*0..2]->(b)", &none, 100},
           {"(a:L1)", &none, 100},
           {"(a:Nowhere)-->(b)", &none, 100},
           {"(a)-->(b)", &none, 3},
           {"(a {p1: 1})-->(b)", &none, 3},
           {"(a)", &none, 2},
       }) {
    context.row_budget = c.budget;
    auto rows = run(c.text, false, *c.input);
    auto counted = count_pattern_paths(*c.input, pattern, state, context);
    if (!rows) {
      ASSERT_FALSE(counted) << c.text;
      EXPECT_EQ(counted.error().code(), rows.error().code()) << c.text;
      EXPECT_EQ(counted.error().message(), rows.error().message()) << c.text;
      continue;
    }
    ASSERT_TRUE(counted) << c.text << ": " << counted.error().message();
    EXPECT_EQ(*counted, rows->size()) << c.text;
  }
}

TEST_F(MatchTest, StatementChangesAndCancellation) {
  ASSERT_TRUE(view.apply(mu::DeleteEdge{st::E(101), g.revision() + 1}));
  ASSERT_TRUE(view.apply(mu::InsertNode{st::node(9, {st::L(1)}, {}, g.revision() + 1)}));
  ASSERT_TRUE(view.apply(mu::InsertEdge{st::edge(200, 1, 9, 1, {}, g.revision() + 1)}));
  EXPECT_EQ(paths("(a {p1: 1})-->(b)"), (Paths{"1-100-2", "1-103-4", "1-200-9"}));
  context.cancellation.cancel();
  auto r = run("(a)-->(b)");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::Cancelled);
}

TEST_F(MatchTest, AccessPaths) {
  auto seek = [&](std::string_view id_text) {
    auto q = parser::parse(fmt::format("RETURN {}", id_text));
    const auto& body = std::get<stmt::Query>(q->statement).body;
    ScanAccessPath access;
    access.node =
        access::StableIdSeek{"a", std::get<clause::Return>(body.clauses.at(0)).projection.items.at(0).expression};
    pattern = pattern_of("(a)");
    auto rows = match_pattern({Row{}}, pattern, access, false, state, context);
    EXPECT_TRUE(rows);
    return rows ? rows->size() : 999u;
  };
  EXPECT_EQ(seek("3"), 1u);
  // A negative or unknown id yields no candidates, not a scan.
  EXPECT_EQ(seek("-1"), 0u);
  EXPECT_EQ(seek("77"), 0u);
  EXPECT_EQ(seek("null"), 0u);
  // A non-integer falls through to the scan; the plan keeps its own filter.
  EXPECT_EQ(seek("1.0"), 4u);
  ScanAccessPath by_index;
  by_index.node = access::IndexSeek{"idx", "L1", {{"p1", Expression::integer(2)}}, 1};
  pattern = pattern_of("(a:L1)");
  auto rows = match_pattern({Row{}}, pattern, by_index, false, state, context);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(*(*rows)[0].get("a"), BindingValue::node(1));
}

// A triangle over the fixture: (a)-->(b), (b)-->(c), (a)-->(c). The joined
// rows never bind one relationship in two patterns, so the self loop of C
// closes no triangle.
TEST_F(MatchTest, CyclicJoinBindsTheSharedNodesFirst) {
  std::vector<std::pair<Pattern, ScanAccessPath>> patterns;
  for (const char* text : {"(a)-[r1]->(b)", "(b)-[r2]->(c)", "(a)-[r3]->(c)"}) {
    patterns.emplace_back(pattern_of(text), ScanAccessPath{});
  }
  auto id_of = [&](const Row& row, const char* name) {
    return view.node_dense(row.get(name)->as_node()->row)->id().value;
  };
  std::vector<Row> out;
  ASSERT_TRUE(bind_multiway_nodes(patterns, Row{}, state, context, out));
  std::set<std::vector<std::uint64_t>> triangles;
  for (const Row& row : out) triangles.insert({id_of(row, "a"), id_of(row, "b"), id_of(row, "c")});
  EXPECT_EQ(out.size(), 4u);
  EXPECT_EQ(triangles, (std::set<std::vector<std::uint64_t>>{{1, 3, 2}, {1, 3, 4}, {1, 4, 2}, {3, 4, 2}}));

  // Candidates: the intersection of the node tests and the bound ends' neighbours.
  Row b_is_b;
  b_is_b.insert("b", BindingValue::node(1));
  auto a = multiway_node_candidates("a", patterns, b_is_b, state, context);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (std::vector<std::uint32_t>{0, 2, 3}));
  Row bound_value;
  bound_value.insert("a", BindingValue(execution::testing::int_v(1)));
  std::vector<Row> none;
  auto bad = bind_multiway_nodes(patterns, bound_value, state, context, none);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "cyclic join node variable has a non-node value");
  Row null_end;
  null_end.insert("c", BindingValue::absent());
  ASSERT_TRUE(bind_multiway_nodes(patterns, null_end, state, context, none));
  EXPECT_TRUE(none.empty());

  // The enumeration stops once the output passes the budget.
  context.row_budget = 1;
  out.clear();
  ASSERT_TRUE(bind_multiway_nodes(patterns, Row{}, state, context, out));
  EXPECT_EQ(out.size(), 2u);
}

TEST_F(MatchTest, DependenciesOfAcceptedEntities) {
  state.record_reads = true;
  ASSERT_TRUE(run("(a {p1: 3})-[:T1]->(b)"));
  state.file_entity_reads();
  std::set<std::uint64_t> nodes, relationships;
  for (const auto& [d, revision] : state.dependencies.entities) {
    (d.kind == EntityDependency::Kind::Node ? nodes : relationships).insert(d.id);
  }
  EXPECT_EQ(nodes, (std::set<std::uint64_t>{2, 3, 4}));
  EXPECT_EQ(relationships, (std::set<std::uint64_t>{102, 105}));
  state.dependencies.entities.clear();
  state.record_reads = false;
  ASSERT_TRUE(run("(a)-->(b)"));
  state.file_entity_reads();
  EXPECT_TRUE(state.dependencies.entities.empty());
}

// Filing the pending reads must leave what assigning each read into the map
// in read order leaves: the last revision read of an entity wins, nodes and
// relationships with one id stay apart, earlier filings are overwritten, and
// a batch large enough to be filed while reading loses nothing.
TEST_F(MatchTest, FiledReadsEqualMapAssignmentInReadOrder) {
  using Kind = EntityDependency::Kind;
  struct Case {
    const char* name;
    std::vector<std::pair<EntityDependency, std::uint64_t>> before, reads;
  };
  std::vector<std::pair<EntityDependency, std::uint64_t>> many;
  for (std::uint64_t i = 0; i < 150000; ++i)
    many.push_back({{i % 3 ? Kind::Node : Kind::Relationship, (i * 7919) % 40000}, i});
  const std::vector<Case> cases = {
      {"none", {}, {}},
      {"one", {}, {{{Kind::Node, 5}, 1}}},
      {"repeats keep the last",
       {},
       {{{Kind::Node, 5}, 1}, {{Kind::Node, 4}, 9}, {{Kind::Node, 5}, 3}, {{Kind::Node, 5}, 2}}},
      {"kinds apart", {}, {{{Kind::Relationship, 5}, 1}, {{Kind::Node, 5}, 2}, {{Kind::Relationship, 5}, 7}}},
      {"over an earlier filing",
       {{{Kind::Node, 5}, 1}, {{Kind::Node, 8}, 1}},
       {{{Kind::Node, 8}, 4}, {{Kind::Node, 6}, 2}}},
      {"filed while reading", {}, many},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<EntityDependency, std::uint64_t> want(c.before.begin(), c.before.end());
    for (const auto& [entity, revision] : c.reads) want[entity] = revision;
    ExecutionState filing{view, nullptr};
    for (const auto& [entity, revision] : c.before) filing.record_entity(entity, revision);
    filing.file_entity_reads();
    for (const auto& [entity, revision] : c.reads) filing.record_entity(entity, revision);
    filing.file_entity_reads();
    EXPECT_TRUE(filing.entity_reads.empty());
    EXPECT_EQ(std::vector(filing.dependencies.entities.begin(), filing.dependencies.entities.end()),
              (std::vector<EntityReads::value_type>(want.begin(), want.end())));
  }
}

// An equality probe of one integer, string or boolean key answers exactly
// the nodes whose property Cypher calls equal, so MATCH takes them without
// testing the property again. Every value kind must give the same nodes with
// the index as the scan gives without it: integers against floats, NaN,
// null, a missing property, a second label, another layer, and nodes the
// statement itself wrote (which the index does not know).
TEST(MatchIndexProbeTest, ProbedNodesAreThoseTheScanFinds) {
  using types::ScalarValue;
  const double two53 = 9007199254740992.0;
  graph::GraphStore g = st::declared_store();
  struct Stored {
    std::uint64_t id;
    std::vector<graph::StoreLabelId> labels;
    std::optional<ScalarValue> p1;
    types::Layer layer = types::Layer::OBSERVED;
  };
  const std::vector<Stored> stored = {
      {1, {st::L(1)}, st::I(5)},
      {2, {st::L(1)}, ScalarValue::float_(5.0)},
      {3, {st::L(1)}, st::S("5")},
      {4, {st::L(1)}, ScalarValue::boolean(true)},
      {5, {st::L(2)}, st::I(5)},
      {6, {st::L(1), st::L(2)}, st::I(5)},
      {7, {st::L(1)}, std::nullopt},
      {8, {st::L(1)}, ScalarValue::float_(std::nan(""))},
      {9, {st::L(1)}, ScalarValue::float_(two53)},
      {10, {st::L(1)}, st::I(5), types::Layer::WORKSPACE},
      {11, {st::L(1)}, ScalarValue::float_(-0.0)},
      {12, {st::L(1)}, st::I(0)},
      {13, {st::L(1)}, ScalarValue::boolean(false)},
  };
  for (const Stored& n : stored) {
    std::vector<graph::PropertyPair> props;
    if (n.p1) props.push_back({st::P(1), *n.p1});
    ASSERT_TRUE(g.apply(mu::InsertNode{st::node(n.id, n.labels, props, 1, n.layer)}));
  }
  graph::IndexCatalog catalog;
  ASSERT_TRUE(catalog.create_with_vector_population(
      graph::StoreIndexGraph(g), {"by_p1", graph::GraphIndexKind::Equality, st::L(1), {st::P(1)}, false}, true));

  // The ids of the nodes `pattern` binds for r = value, in row order.
  auto ids = [&](GraphReadView& view, std::string_view text, const ScalarValue& value, bool indexed) {
    ExecutionState state{view, nullptr};
    ExecutionContext context;
    context.graph = &g;
    context.index_catalog = indexed ? &catalog : nullptr;
    Pattern pattern = pattern_of(text);
    Row input;
    input.insert("r", BindingValue(execution::ResultValue(value)));
    auto rows = match_pattern({std::move(input)}, pattern, false, state, context);
    EXPECT_TRUE(rows) << text << ": " << (rows ? "" : rows.error().message());
    std::vector<std::uint64_t> out;
    if (!rows) return out;
    for (const Row& row : *rows) out.push_back(view.node_dense(row.get("n")->as_node()->row)->id().value);
    return out;
  };
  using Ids = std::vector<std::uint64_t>;
  struct Case {
    ScalarValue value;
    Ids label_one;  // (n:L1 {p1: r})
  };
  const std::vector<Case> cases = {
      {st::I(5), {1, 2, 6}},
      {ScalarValue::float_(5.0), {1, 2, 6}},
      {ScalarValue::float_(5.5), {}},
      {st::S("5"), {3}},
      {st::S(""), {}},
      {ScalarValue::boolean(true), {4}},
      {ScalarValue::boolean(false), {13}},
      {ScalarValue::null(), {}},
      {ScalarValue::float_(std::nan("")), {}},
      {st::I(9007199254740993), {}},
      {st::I(9007199254740992), {9}},
      {st::I(0), {11, 12}},
      {ScalarValue::float_(0.0), {11, 12}},
  };
  GraphReadView store_view{g};
  GraphReadView own_writes{g};
  ASSERT_TRUE(own_writes.apply(mu::InsertNode{st::node(20, {st::L(1)}, {{st::P(1), st::I(5)}}, g.revision() + 1)}));
  ASSERT_TRUE(own_writes.apply(mu::InsertNode{st::node(21, {st::L(1)}, {{st::P(1), st::S("5")}}, g.revision() + 1)}));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(::testing::Message() << "case " << i << ", a " << types::value_kind_name(c.value.kind()));
    EXPECT_EQ(ids(store_view, "(n:L1 {p1: r})", c.value, true), c.label_one);
    for (const char* text : {"(n:L1 {p1: r})", "(n:L1:L2 {p1: r})", "(n:L2:L1 {p1: r})", "(n:L1 {p2: r})"}) {
      EXPECT_EQ(ids(store_view, text, c.value, true), ids(store_view, text, c.value, false)) << text;
      EXPECT_EQ(ids(own_writes, text, c.value, true), ids(own_writes, text, c.value, false)) << text;
    }
  }
  EXPECT_EQ(ids(store_view, "(n:L1:L2 {p1: r})", st::I(5), true), Ids{6});
  EXPECT_EQ(ids(own_writes, "(n:L1 {p1: r})", st::I(5), true), (Ids{1, 2, 6, 20}));
}

// Rows of an UNWIND over loaded maps, `(n:L1 {p1: r.k})`, are probed ahead
// of their turn (the index slot and the node it names start loading early):
// over more rows than that lookahead spans, and with keys of one row, of
// several rows, absent, missing, NULL and of other kinds, the nodes each row
// binds are the scan's, on the store and with the statement's own writes
// (a deleted store node the index still names, a created node it does not).
TEST(MatchIndexProbeTest, RowsProbedAheadBindWhatTheScanBinds) {
  using types::ScalarValue;
  graph::GraphStore g = st::declared_store();
  for (std::uint64_t id = 1; id <= 60; ++id) {
    // Ids 1..50 hold p1 = id, 51..55 share p1 = 7, 56 a float twin of 8, the
    // rest strings.
    ScalarValue v = id <= 50   ? st::I(static_cast<std::int64_t>(id))
                    : id <= 55 ? st::I(7)
                    : id == 56 ? ScalarValue::float_(8.0)
                               : st::S(std::to_string(id));
    ASSERT_TRUE(g.apply(mu::InsertNode{st::node(id, {st::L(1)}, {{st::P(1), v}}, 1)}));
  }
  graph::IndexCatalog catalog;
  ASSERT_TRUE(catalog.create_with_vector_population(
      graph::StoreIndexGraph(g), {"by_p1", graph::GraphIndexKind::Equality, st::L(1), {st::P(1)}, false}, true));

  std::vector<std::optional<ScalarValue>> keys;  // none: the map lacks the key
  for (std::int64_t i = 0; i < 70; ++i) {
    switch (i % 7) {
      case 0: keys.push_back(st::I(7)); break;
      case 1: keys.push_back(st::I(61 - i / 2)); break;  // some past the stored ids
      case 2: keys.push_back(st::I(8)); break;
      case 3: keys.push_back(st::S(std::to_string(57 + i % 4))); break;
      case 4: keys.push_back(ScalarValue::null()); break;
      case 5: keys.push_back(std::nullopt); break;
      default: keys.push_back(st::I(i % 50 + 1)); break;
    }
  }
  // (input row, node id) of every row the match makes, in order.
  auto bound = [&](GraphReadView& view, bool indexed) {
    ExecutionState state{view, nullptr};
    ExecutionContext context;
    context.graph = &g;
    context.index_catalog = indexed ? &catalog : nullptr;
    std::vector<Row> input;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      BindingValue::Map map;
      if (keys[i]) map.insert("k", BindingValue(execution::ResultValue(*keys[i])));
      Row row;
      row.insert("i", BindingValue(execution::ResultValue(ScalarValue::integer(static_cast<std::int64_t>(i)))));
      row.insert("r", BindingValue(std::move(map)));
      input.push_back(std::move(row));
    }
    auto rows = match_pattern(std::move(input), pattern_of("(n:L1 {p1: r.k})"), false, state, context);
    EXPECT_TRUE(rows) << (rows ? "" : rows.error().message());
    std::vector<std::pair<std::int64_t, std::uint64_t>> out;
    if (!rows) return out;
    for (const Row& row : *rows) {
      out.emplace_back(row.get("i")->as_value()->as_scalar()->as_integer(),
                       view.node_dense(row.get("n")->as_node()->row)->id().value);
    }
    return out;
  };
  GraphReadView store_view{g};
  const auto on_store = bound(store_view, true);
  EXPECT_EQ(on_store, bound(store_view, false));
  EXPECT_GT(on_store.size(), 60u);
  GraphReadView own_writes{g};
  ASSERT_TRUE(own_writes.apply(mu::DeleteNode{st::N(7), true, g.revision() + 1}));
  ASSERT_TRUE(own_writes.apply(mu::DeleteNode{st::N(52), true, g.revision() + 1}));
  ASSERT_TRUE(own_writes.apply(mu::InsertNode{st::node(80, {st::L(1)}, {{st::P(1), st::I(8)}}, g.revision() + 1)}));
  const auto with_writes = bound(own_writes, true);
  EXPECT_EQ(with_writes, bound(own_writes, false));
  EXPECT_NE(with_writes, on_store);
}

// An existence test of one unnamed variable-length step is answered by a
// search over the reachable nodes instead of a walk of every trail; its
// answer must be the walk's for every pair of ends. The graphs hold what
// decides a trail's return to its start: a bridge into a triangle, parallel
// relationships, self-loops, a directed cycle and a one-way edge, plus the
// statement's own writes.
TEST(MatchExistenceTest, ReachabilityAnswersAsTheWalk) {
  graph::GraphStore g = st::declared_store();
  for (std::uint64_t id = 1; id <= 10; ++id) {
    std::vector<graph::StoreLabelId> labels;
    if (id % 2 == 0) labels.push_back(st::L(1));
    EXPECT_TRUE(g.apply(mu::InsertNode{st::node(id, labels, {{st::P(1), st::I(static_cast<std::int64_t>(id))}})}));
  }
  // 1 - 2 is a bridge into the triangle 2 3 4; 5 = 6 twice; 7 loops on
  // itself; 8 -> 9 -> 10 -> 8 is a cycle of T2 with 9 -> 1 one way.
  const std::vector<std::array<std::uint64_t, 4>> edges = {
      {100, 1, 2, 1}, {101, 2, 3, 1}, {102, 3, 4, 1},  {103, 4, 2, 1},  {104, 5, 6, 1}, {105, 6, 5, 1},
      {106, 7, 7, 1}, {107, 8, 9, 2}, {108, 9, 10, 2}, {109, 10, 8, 2}, {110, 9, 1, 3}};
  for (const auto& [id, from, to, type] : edges) EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(id, from, to, type)}));
  const std::vector<const char*> patterns = {
      "(a)-[*]-(b)",         "(a)-[*]->(b)",       "(a)<-[*]-(b)",        "(a)-[*0..]-(b)",
      "(a)-[:T1*]-(b)",      "(a)-[:T2|T3*]->(b)", "(a)-[:Nowhere*]-(b)", "(a)-[:Nowhere*0..]-(b)",
      "ACYCLIC (a)-[*]-(b)", "(a)-[*..1]-(b)",     "(a)-[*..2]-(b)",      "(a)-[*..2]->(b)",
      "(a)-[*1..3]-(b)",     "(a)-[*]-(b:L1)",     "(a)-[*]-(b {p1: 3})", "(a)-[*]-(:L1)",
      "(a)-[*]-()",          "(a)-[*]->({p1: 1})", "(a)-[:T1*..2]-(a)",   "ACYCLIC (a)-[*0..]-(b)"};
  auto compare = [&](GraphReadView& view, std::string_view name) {
    SCOPED_TRACE(name);
    ExecutionState state{view, nullptr};
    ExecutionContext context;
    std::set<std::uint32_t> rows;
    for (std::uint32_t d = 0; d < g.node_rows(); ++d) rows.insert(d);
    for (const auto& [dense, _] : view.nodes()) rows.insert(dense);
    for (const char* text : patterns) {
      const Pattern pattern = pattern_of(text);
      for (std::uint32_t a : rows) {
        for (std::uint32_t b : rows) {
          Row row;
          row.insert("a", BindingValue::node(a));
          row.insert("b", BindingValue::node(b));
          auto walked = match_pattern({row}, pattern, false, state, context);
          auto reached = pattern_has_path(row, pattern, state, context);
          ASSERT_TRUE(walked && reached) << text;
          EXPECT_EQ(*reached, !walked->empty()) << text << " from row " << a << " to row " << b;
        }
      }
    }
  };
  GraphReadView store{g};
  compare(store, "store");
  // The statement's writes: the bridge gets a twin, a triangle edge goes and
  // a new node hangs off 7.
  GraphReadView own{g};
  ASSERT_TRUE(own.apply(mu::InsertEdge{st::edge(200, 2, 1, 1, {}, g.revision() + 1)}));
  ASSERT_TRUE(own.apply(mu::DeleteEdge{st::E(102), g.revision() + 1}));
  ASSERT_TRUE(own.apply(mu::InsertNode{st::node(11, {st::L(1)}, {}, g.revision() + 1)}));
  ASSERT_TRUE(own.apply(mu::InsertEdge{st::edge(201, 7, 11, 1, {}, g.revision() + 1)}));
  compare(own, "own writes");
}

// The shape that made the walk exponential: a clique of six and a lone
// node. Every clique pair is joined (a node to itself by a triangle); the
// lone node by nothing, not even to itself. The work is bounded by the
// polls it makes, not by a clock: a walk of every trail makes millions of
// steps between the lone node's pairs and would be cancelled.
TEST(MatchExistenceTest, CliqueWithALoneNode) {
  graph::GraphStore g = st::declared_store();
  for (std::uint64_t id = 1; id <= 7; ++id) EXPECT_TRUE(g.apply(mu::InsertNode{st::node(id)}));
  std::uint64_t next = 100;
  for (std::uint64_t i = 1; i <= 6; ++i) {
    for (std::uint64_t j = i + 1; j <= 6; ++j) EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(next++, i, j)}));
  }
  GraphReadView view{g};
  ExecutionState state{view, nullptr};
  ExecutionContext context;
  std::uint64_t polls = 0;
  context.on_poll = [&] {
    if (++polls > 10'000) context.cancellation.cancel();
  };
  const Pattern pattern = pattern_of("(a)-[*1..]-(b)");
  for (std::uint32_t a = 0; a < 7; ++a) {
    for (std::uint32_t b = 0; b < 7; ++b) {
      Row row;
      row.insert("a", BindingValue::node(a));
      row.insert("b", BindingValue::node(b));
      auto found = pattern_has_path(row, pattern, state, context);
      ASSERT_TRUE(found) << found.error().message();
      EXPECT_EQ(*found, a < 6 && b < 6) << a << " " << b;
    }
  }
}

TEST(PatternScope, NamesAndNulls) {
  Pattern p = pattern_of("q = (a)-[r]->(b)-->(c)");
  std::set<std::string> names;
  extend_pattern_scope(names, p);
  EXPECT_EQ(names, (std::set<std::string>{"a", "b", "c", "q", "r"}));
  Row row;
  row.insert("a", BindingValue::node(3));
  bind_pattern_nulls(p, row);
  EXPECT_EQ(*row.get("a"), BindingValue::node(3));
  EXPECT_TRUE(row.get("q")->is_absent());
  EXPECT_EQ(row.size(), 5u);
}

}  // namespace
}  // namespace qv::cypher::exec::match_test

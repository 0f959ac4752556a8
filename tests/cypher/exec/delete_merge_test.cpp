#include "cypher/exec/match.h"
#include "write_fixture.h"

namespace qv::cypher::exec::write_test::delete_merge_test {
namespace {

class DeleteTest : public WriteTest {
 protected:
  types::Result<Rows> run(std::string_view text, Rows rows) {
    auto c = clause<clause::Delete>(fmt::format("MATCH (n) {}", text));
    operation = op::Delete{c.expressions, c.detach};
    return delete_rows(std::move(rows), operation, state, context);
  }
  types::Result<Rows> run(std::string_view text, Row row) {
    Rows rows;
    rows.push_back(std::move(row));
    return run(text, std::move(rows));
  }

  std::string counts() const {
    return fmt::format("{}/{}", counter(UpdateCounter::NodesDeleted), counter(UpdateCounter::RelationshipsDeleted));
  }

  op::Delete operation;
};

TEST_F(DeleteTest, RelationshipsGoFirstSoAPlainDeleteOfEverythingSucceeds) {
  // MATCH (n) OPTIONAL MATCH (n)-[r]-() DELETE r, n
  Rows rows;
  rows.push_back(row_of({{"n", node(1)}, {"r", rel(100)}}));
  rows.push_back(row_of({{"n", node(2)}, {"r", rel(100)}}));
  rows.push_back(row_of({{"n", node(2)}, {"r", rel(101)}}));
  rows.push_back(row_of({{"n", node(3)}, {"r", rel(101)}}));
  rows.push_back(row_of({{"n", node(3)}, {"r", null()}}));
  Rows expected = rows;
  auto out = run("DELETE r, n", std::move(rows));
  ASSERT_TRUE(out) << outcome(out);
  EXPECT_EQ(*out, expected);
  EXPECT_EQ(mutations(),
            (Lines{"delete edge 100", "delete edge 101", "delete node 1", "delete node 2", "delete node 3"}));
  EXPECT_EQ(counts(), "3/2");
  EXPECT_EQ(write_targets(), (std::vector<std::uint64_t>{1, 2, 3, 1100, 1101}));
  graph::GraphStore after = committed();
  EXPECT_EQ(after.live_counts().nodes, 0u);
  EXPECT_EQ(after.live_counts().relationships, 0u);
}

TEST_F(DeleteTest, ConnectedNodesNeedDetachWhichCountsTheRelationshipsItTakes) {
  auto plain = run("DELETE n", row_of({{"n", node(2)}}));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().message(), "DeleteConnectedNode: node still has relationships");
  EXPECT_EQ(plain.error().code(), ErrorCode::QueryType);
  EXPECT_EQ(mutations(), Lines{});

  auto detach = run("DETACH DELETE n", row_of({{"n", node(2)}}));
  ASSERT_TRUE(detach) << outcome(detach);
  EXPECT_EQ(mutations(), Lines{"detach delete node 2"});
  // Both relationships of node 2 go with it, and are counted.
  EXPECT_EQ(counts(), "1/2");
  EXPECT_EQ(write_targets(), (std::vector<std::uint64_t>{2, 1100, 1101}));
  graph::GraphStore after = committed();
  EXPECT_EQ(after.live_counts().nodes, 2u);
  EXPECT_EQ(after.live_counts().relationships, 0u);
}

TEST_F(DeleteTest, DetachCountsOnlyWhatIsStillThereIncludingTheStatementsOwn) {
  // Relationship 100 is deleted by name, 101 and a loop the statement
  // created go with the node.
  ASSERT_TRUE(apply_mutation(mu::InsertEdge{st::edge(7, 2, 2, 1, {}, state.write_revision)}, state));
  auto out = run("DETACH DELETE r, n", row_of({{"n", node(2)}, {"r", rel(100)}}));
  ASSERT_TRUE(out) << outcome(out);
  EXPECT_EQ(counts(), "1/3");
  committed();
}

TEST_F(DeleteTest, EachEntityIsDeletedOnceWhateverNamesIt) {
  Rows rows;
  rows.push_back(row_of({{"a", node(3)}, {"b", node(3)}}));
  rows.push_back(row_of({{"a", node(3)}, {"b", node(3)}}));
  auto out = run("DETACH DELETE a, b, [a][0]", std::move(rows));
  ASSERT_TRUE(out) << outcome(out);
  EXPECT_EQ(mutations(), Lines{"detach delete node 3"});
  EXPECT_EQ(counts(), "1/1");
}

TEST_F(DeleteTest, PathsDeleteTheirNodesAndRelationships) {
  execution::PathRefs path;
  path.nodes = {node(1).as_node()->row, node(2).as_node()->row, node(3).as_node()->row};
  path.relationships = {rel(100).as_relationship()->row, rel(101).as_relationship()->row};
  ASSERT_TRUE(run("DELETE p", row_of({{"p", BindingValue(path)}})));
  EXPECT_EQ(mutations(),
            (Lines{"delete edge 100", "delete edge 101", "delete node 1", "delete node 2", "delete node 3"}));
  EXPECT_EQ(counts(), "3/2");
  committed();
}

TEST_F(DeleteTest, NullIsANoOpAndOtherValuesAreRefused) {
  Row row = row_of({{"x", null()}, {"u", BindingValue::absent()}, {"n", node(3)}});
  ASSERT_TRUE(run("DELETE x, u, null", row));
  EXPECT_EQ(mutations(), Lines{});
  for (std::string_view text :
       {"DELETE 1", "DELETE 'text'", "DELETE [n]", "DELETE {a: n}", "DELETE missing", "DELETE n, 1"}) {
    SCOPED_TRACE(text);
    auto out = run(text, row);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), "DELETE expression must resolve to a node, relationship, or path");
  }
  // Every target is checked before anything is deleted.
  EXPECT_EQ(mutations(), Lines{});
}

TEST_F(DeleteTest, WhatTheStatementDeletedIsMissing) {
  Row row = row_of({{"n", node(3)}, {"r", rel(101)}});
  ASSERT_TRUE(run("DELETE r, n", row));
  for (auto [text, error] : std::vector<std::pair<std::string_view, std::string_view>>{
           {"DELETE n", "DELETE node is missing"},
           {"DELETE r", "DELETE relationship is missing"},
       }) {
    SCOPED_TRACE(text);
    auto out = run(text, row);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), error);
    EXPECT_EQ(out.error().code(), ErrorCode::QueryType);
  }
  // A node the store deleted before the statement is missing too.
  auto stored = run("DELETE n", row_of({{"n", BindingValue::node(*g.node_row(NodeId(4)))}}));
  ASSERT_FALSE(stored);
  EXPECT_EQ(stored.error().message(), "DELETE node is missing");
}

class MergeTest : public WriteTest {
 protected:
  types::Result<Rows> run(std::string_view text, Rows rows) {
    auto c = clause<clause::Merge>(fmt::format("MATCH (n) {}", text));
    operation = op::Merge{c.pattern, c.on_create, c.on_match};
    return merge_rows(std::move(rows), operation, state, context);
  }

  // The value of v.key in each row, as the statement sees it now.
  Lines values(const Rows& rows, std::string_view variable, std::string_view key) const {
    Lines out;
    auto id = view.property(key);
    for (const Row& r : rows) {
      auto n = view.node_dense(r.get(variable)->as_node()->row);
      auto v = id && n ? n->property(*id) : std::nullopt;
      out.push_back(fmt::format("{}:{}", n ? n->id().value : 0, v ? show(*v) : "-"));
    }
    return out;
  }

  op::Merge operation;
};

TEST_F(MergeTest, LaterRowsMatchWhatAnEarlierRowCreated) {
  auto out = run("MERGE (a:L3 {k: 1}) ON CREATE SET a.seen = 0 ON MATCH SET a.seen = a.seen + 1", Rows(3));
  ASSERT_TRUE(out) << outcome(out);
  EXPECT_EQ(values(*out, "a", "seen"), (Lines{"5:2", "5:2", "5:2"}));
  EXPECT_EQ(counter(UpdateCounter::NodesCreated), 1u);
  EXPECT_EQ(counter(UpdateCounter::PropertiesSet), 3u);
  EXPECT_TRUE(state.visible.contains("a"));
  graph::GraphStore after = committed();
  EXPECT_EQ(after.label_node_count(LabelId(3), LayerMask::all()), 1u);
}

TEST_F(MergeTest, EveryMatchGetsItsOwnRowAfterOnMatch) {
  Rows input;
  input.push_back(row_of({{"x", value(ScalarValue::integer(7))}}));
  auto out = run("MERGE (a:L1) ON MATCH SET a.p3 = x ON CREATE SET a.p4 = 1", std::move(input));
  ASSERT_TRUE(out) << outcome(out);
  EXPECT_EQ(values(*out, "a", "p3"), (Lines{"1:7", "2:7"}));
  EXPECT_EQ(counter(UpdateCounter::NodesCreated), 0u);
  for (const Row& r : *out) EXPECT_TRUE(r.get("x"));
}

TEST_F(MergeTest, RelationshipsBetweenBoundNodesAreCreatedOnce) {
  Rows rows;
  rows.push_back(row_of({{"a", node(1)}, {"b", node(3)}}));
  rows.push_back(row_of({{"a", node(1)}, {"b", node(3)}}));
  rows.push_back(row_of({{"a", node(1)}, {"b", node(2)}}));
  auto out = run("MERGE (a)-[r:T1]->(b)", std::move(rows));
  ASSERT_TRUE(out) << outcome(out);
  EXPECT_EQ(mutations(), Lines{"edge 1 1-1->3 {}"});
  ASSERT_EQ(out->size(), 3u);
  EXPECT_EQ(view.edge_dense((*out)[0].get("r")->as_relationship()->row)->id().value, 1u);
  EXPECT_EQ(view.edge_dense((*out)[1].get("r")->as_relationship()->row)->id().value, 1u);
  EXPECT_EQ(view.edge_dense((*out)[2].get("r")->as_relationship()->row)->id().value, 100u);
}

TEST_F(MergeTest, ValuesWithoutALiteralFormAreFixedOncePerRowAndLeaveNoTrace) {
  Rows rows;
  rows.push_back(row_of({{"d", value(ScalarValue::date(11))}}));
  rows.push_back(row_of({{"d", value(ScalarValue::date(11))}}));
  rows.push_back(row_of({{"d", value(ScalarValue::date(12))}}));
  auto out = run("MERGE (a:L4 {day: d, tags: [d, d]})", std::move(rows));
  ASSERT_TRUE(out) << outcome(out);
  EXPECT_EQ(counter(UpdateCounter::NodesCreated), 2u);
  ASSERT_EQ(out->size(), 3u);
  for (const Row& r : *out) {
    // Only the input's and the pattern's variables.
    ASSERT_EQ(r.size(), 2u);
    EXPECT_TRUE(r.get("a") && r.get("d"));
  }
  committed();
}

TEST_F(MergeTest, ANullPropertyFailsNamingTheKey) {
  Rows rows;
  rows.push_back(row_of({{"m", node(3)}}));
  auto out = run("MERGE (a:L1 {p1: 1, k: m.p1})", std::move(rows));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "MergeReadOwnWrites: MERGE property `k` evaluated to null");
  EXPECT_EQ(out.error().code(), ErrorCode::QueryType);
  EXPECT_EQ(mutations(), Lines{});
}

TEST_F(MergeTest, PreflightFixesRowFreeEntriesAndFailsOnNullBeforeAnyRow) {
  auto c = clause<clause::Merge>("MERGE (a {k: 1 + 1, t: $t, m: m.x, d: date('2020-01-01')})");
  auto row_free = [](const Expression& e) { return e.get<expr::Property>() == nullptr; };
  context.parameters["t"] = ResultValue(ScalarValue::string("v"));
  auto entries = c.pattern.start.properties;
  ASSERT_TRUE(preflight_merge_property_entries(entries, row_free, state, context));
  EXPECT_NE(entries[0].value.get<expr::Literal>(), nullptr);
  EXPECT_NE(entries[1].value.get<expr::Literal>(), nullptr);
  EXPECT_EQ(entries[2].value.get<expr::Literal>(), nullptr);
  // A date has no literal form; it is evaluated again per row.
  EXPECT_EQ(entries[3].value.get<expr::Literal>(), nullptr);

  context.parameters["t"] = ResultValue();
  entries = c.pattern.start.properties;
  auto failed = preflight_merge_property_entries(entries, row_free, state, context);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "MergeReadOwnWrites: MERGE property `t` evaluated to null");
}

}  // namespace
}  // namespace qv::cypher::exec::write_test::delete_merge_test

namespace qv::cypher::exec::write_test::delete_merge_test {
namespace {

// Every write operator polls cancellation before its first row, so a
// cancelled statement writes nothing at all.
TEST_F(WriteTest, CancelledStatementsWriteNothing) {
  context.cancellation.cancel();
  auto create = clause<clause::Create>("CREATE (a)").patterns.at(0);
  auto set = clause<clause::Set>("MATCH (n) SET n.p1 = 9").items;
  auto remove = clause<clause::Remove>("MATCH (n) REMOVE n:L1").items;
  auto merge = clause<clause::Merge>("MERGE (a:L5)");
  auto del = clause<clause::Delete>("MATCH (n) DELETE n");
  auto one = [&] {
    Rows rows;
    rows.push_back(row_of({{"n", node(1)}}));
    return rows;
  };
  std::vector<types::Result<Rows>> results;
  results.push_back(create_pattern(one(), create, state, context));
  results.push_back(set_items(one(), set, state, context));
  results.push_back(remove_items(one(), remove, state, context));
  results.push_back(merge_rows(one(), op::Merge{merge.pattern, {}, {}}, state, context));
  results.push_back(delete_rows(one(), op::Delete{del.expressions, false}, state, context));
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "query execution cancelled");
  }
  EXPECT_EQ(mutations(), Lines{});
  EXPECT_EQ(view.created_nodes(), 0u);
}

}  // namespace
}  // namespace qv::cypher::exec::write_test::delete_merge_test

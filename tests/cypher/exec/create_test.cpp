#include <limits>

#include "write_fixture.h"

namespace qv::cypher::exec::write_test::create_test {
namespace {

class CreateTest : public WriteTest {
 protected:
  types::Result<Rows> create(std::string_view text, Rows rows) {
    pattern = clause<clause::Create>(text).patterns.at(0);
    return create_pattern(std::move(rows), pattern, state, context);
  }
  types::Result<Rows> create(std::string_view text) { return create(text, Rows(1)); }

  Pattern pattern;
};

TEST_F(CreateTest, NewNamesAreDeclaredOnceBeforeTheInsertWithTheCreationStamp) {
  state.statement_time = ResultValue(*resolved_created_at(1'500'000'000));
  auto rows = create("CREATE (n:New:L1:Other {k: 1, p1: 'a'})", Rows(2));
  ASSERT_TRUE(rows) << outcome(rows);
  // Node ids 1..4 are taken by the store (4 is deleted), so 5 and 6 follow.
  EXPECT_EQ(mutations(), (Lines{
                             "label New=6",
                             "label Other=7",
                             "property k=6",
                             "property created_at=7",
                             "node 5 [6,1,7] {6:1,1:'a',7:zdt(1,500000000,UTC)}",
                             "node 6 [6,1,7] {6:1,1:'a',7:zdt(1,500000000,UTC)}",
                         }));
  EXPECT_EQ(counter(UpdateCounter::NodesCreated), 2u);
  EXPECT_EQ(counter(UpdateCounter::LabelsAdded), 6u);
  // Each row binds its own node; later reads of the statement see it.
  ASSERT_EQ(rows->size(), 2u);
  auto first = view.node_dense((*rows)[0].get("n")->as_node()->row);
  auto second = view.node_dense((*rows)[1].get("n")->as_node()->row);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->id().value, 5u);
  EXPECT_EQ(second->id().value, 6u);
  EXPECT_EQ(first->layer(), types::Layer::OBSERVED);
  EXPECT_EQ(state.next_node_id, 7u);
  // Inserts name no existing entity.
  EXPECT_TRUE(state.dependencies.write_targets.empty());

  graph::GraphStore after = committed();
  auto n5 = after.node(NodeId(5));
  ASSERT_TRUE(n5);
  EXPECT_EQ(after.catalog().label_names().get("New"), 6u);
  EXPECT_EQ(show(n5->properties()), "{1:'a',6:1,7:zdt(1,500000000,UTC)}");
}

TEST_F(CreateTest, EveryMutationCarriesTheStatementRevisionAndWriteLayer) {
  state.write_layer = types::Layer::KNOWLEDGE;
  ASSERT_TRUE(create("CREATE (a)-[:T1]->(b)"));
  for (const auto& m : state.graph_mutations) {
    if (const auto* n = std::get_if<mu::InsertNode>(&m)) {
      EXPECT_EQ(n->input.layer, types::Layer::KNOWLEDGE);
      EXPECT_EQ(n->input.revision, state.write_revision);
    }
    if (const auto* e = std::get_if<mu::InsertEdge>(&m)) {
      EXPECT_EQ(e->input.layer, types::Layer::KNOWLEDGE);
      EXPECT_EQ(e->input.revision, state.write_revision);
    }
  }
  graph::GraphStore after = committed();
  EXPECT_EQ(after.node(NodeId(5))->layer(), types::Layer::KNOWLEDGE);
}

TEST_F(CreateTest, KnownNamesAreNeverDeclaredAndAUserStampIsKept) {
  state.statement_time = ResultValue(*resolved_created_at(7));
  ASSERT_TRUE(create("CREATE (n:L2 {p2: 'v', created_at: 3})"));
  ASSERT_TRUE(create("CREATE (n:L2 {created_at: null})"));
  EXPECT_EQ(mutations(), (Lines{
                             "property created_at=6",
                             "node 5 [2] {2:'v',6:3}",
                             "node 6 [2] {6:null}",
                         }));
}

TEST_F(CreateTest, BoundNodesAreReusedAndDirectionDecidesTheEndpoints) {
  struct Case {
    std::string_view text;
    std::string edge;
    bool undirected = false;  // the parser refuses undirected CREATE; the planner's callers may not
  };
  for (const Case& c : {
           Case{"CREATE (a)-[:T1]->(b)", "edge 1 1-1->5 {}"},
           Case{"CREATE (a)<-[:T1]-(b)", "edge 1 5-1->1 {}"},
           Case{"CREATE (a)-[:T1]->(b)", "edge 1 1-1->5 {}", true},
           Case{"CREATE (b)-[:T1 {p1: 2}]->(a:L5 {p1: 9})", "edge 1 5-1->1 {1:2}"},
       }) {
    SCOPED_TRACE(c.text);
    GraphReadView v(g);
    ExecutionState s(v, nullptr);
    s.write_revision = g.revision() + 1;
    Rows rows;
    rows.push_back(row_of({{"a", node(1)}}));
    pattern = clause<clause::Create>(c.text).patterns.at(0);
    if (c.undirected) pattern.steps[0].relationship.direction = Direction::Undirected;
    auto out = create_pattern(std::move(rows), pattern, s, context);
    ASSERT_TRUE(out) << outcome(out);
    Lines lines;
    for (const auto& m : s.graph_mutations) lines.push_back(show(m));
    // Only b and the relationship are new; a's written labels and
    // properties are not looked at.
    EXPECT_EQ(lines, (Lines{"node 5 [] {}", c.edge}));
    EXPECT_EQ(s.counters[static_cast<std::size_t>(UpdateCounter::NodesCreated)], 1u);
    EXPECT_EQ(s.counters[static_cast<std::size_t>(UpdateCounter::RelationshipsCreated)], 1u);
    EXPECT_EQ(s.counters[static_cast<std::size_t>(UpdateCounter::LabelsAdded)], 0u);
  }
}

TEST_F(CreateTest, ARepeatedLabelIsAddedAndCountedOnce) {
  ASSERT_TRUE(create("CREATE (n:L3:New:L3:New)"));
  EXPECT_EQ(counter(UpdateCounter::LabelsAdded), 2u);
  graph::GraphStore after = committed();
  EXPECT_EQ(show(after.node(NodeId(5))->labels()), "[3,6]");
}

TEST_F(CreateTest, PathAndRelationshipVariablesAreBound) {
  auto rows = create("CREATE p = (a {p1: 1})-[r:T3]->(b)-[:T3]->(a)");
  ASSERT_TRUE(rows) << outcome(rows);
  const Row& row = rows->at(0);
  const auto* path = row.get("p")->as_path();
  ASSERT_NE(path, nullptr);
  ASSERT_EQ(path->nodes.size(), 3u);
  ASSERT_EQ(path->relationships.size(), 2u);
  EXPECT_EQ(path->nodes[0], path->nodes[2]);
  EXPECT_EQ(path->relationships[0], row.get("r")->as_relationship()->row);
  EXPECT_EQ(view.edge_dense(path->relationships[1])->id().value, 2u);
  EXPECT_EQ(counter(UpdateCounter::NodesCreated), 2u);
  EXPECT_EQ(counter(UpdateCounter::RelationshipsCreated), 2u);
  graph::GraphStore after = committed();
  EXPECT_EQ(after.edge_rows(), g.edge_rows() + 2);
}

TEST_F(CreateTest, ShapeAndBindingErrors) {
  struct Case {
    std::string_view text;
    std::vector<std::pair<std::string, BindingValue>> row;
    std::string_view error;
  };
  for (const Case& c : std::vector<Case>{
           {"CREATE (a)-[:T1*1..2]->(b)", {}, "CREATE relationship length must be one"},
           {"CREATE (a)-[:T1|T2]->(b)", {}, "CREATE relationship requires exactly one type"},
           {"CREATE (a)-[]->(b)", {}, "CREATE relationship requires exactly one type"},
           {"CREATE (a)-[:T1]->(b)", {{"a", null()}}, "CREATE variable is already bound to a non-node"},
           {"CREATE (a)", {{"a", value(ScalarValue::integer(1))}}, "CREATE variable is already bound to a non-node"},
           {"CREATE (a {p1: [1, 'x']})",
            {},
            "InvalidPropertyType: property lists must contain values of one scalar type"},
       }) {
    SCOPED_TRACE(c.text);
    Rows rows;
    rows.push_back(row_of(c.row));
    auto out = create(c.text, std::move(rows));
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.error);
    EXPECT_EQ(out.error().code(), ErrorCode::QueryType);
  }
}

TEST_F(CreateTest, IdsSkipStoreRowsLiveOrDeletedAndNeverReachTheLargest) {
  state.next_node_id = 2;
  state.next_edge_id = 100;
  ASSERT_TRUE(create("CREATE (a)-[:T1]->(b)"));
  EXPECT_EQ(mutations(), (Lines{"node 5 [] {}", "node 6 [] {}", "edge 102 5-1->6 {}"}));
  EXPECT_EQ(state.next_node_id, 7u);
  EXPECT_EQ(state.next_edge_id, 103u);

  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  state.next_node_id = kMax - 1;
  ASSERT_TRUE(create("CREATE (a)"));
  EXPECT_TRUE(view.node(NodeId(kMax - 1)));
  auto exhausted = create("CREATE (a)");
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message(), "node ID space exhausted");
  EXPECT_EQ(exhausted.error().code(), ErrorCode::ResultBudgetExceeded);

  state.next_node_id = 10;
  state.next_edge_id = kMax;
  auto no_edge = create("CREATE (a)-[:T1]->(b)");
  ASSERT_FALSE(no_edge);
  EXPECT_EQ(no_edge.error().message(), "relationship ID space exhausted");
}

TEST_F(CreateTest, AnIdTheStatementCreatedAndDeletedIsNotHandedOutAgain) {
  ASSERT_TRUE(create("CREATE (a)"));
  ASSERT_TRUE(apply_mutation(mu::DeleteNode{NodeId(5), false, state.write_revision}, state));
  state.next_node_id = 5;
  auto rows = create("CREATE (a)");
  ASSERT_TRUE(rows) << outcome(rows);
  EXPECT_EQ(mutations().back(), "node 6 [] {}");
  committed();
}

TEST_F(CreateTest, CreationStampFromStatementTime) {
  EXPECT_FALSE(resolved_created_at(0));
  struct Case {
    std::int64_t nanos;
    std::string stamp;
  };
  for (const Case& c : {Case{1'500'000'000, "zdt(1,500000000,UTC)"}, Case{-1, "zdt(-1,999999999,UTC)"},
                        Case{-2'000'000'000, "zdt(-2,0,UTC)"}}) {
    auto stamp = resolved_created_at(c.nanos);
    ASSERT_TRUE(stamp);
    EXPECT_EQ(show(*stamp), c.stamp) << c.nanos;
  }
}

// A CREATE nothing reads after records a relationship between two stored
// nodes without laying it on the view: the mutations, counters, id cursor,
// bindings and committed graph are the viewed road's, and a relationship
// with a created endpoint is still laid on the view.
TEST_F(CreateTest, RelationshipsNothingReadsAfterWriteWhatTheViewedRoadWrites) {
  struct Case {
    std::string_view text;
    std::uint64_t next_edge_id;
    std::uint64_t viewed_edges;  // on the unread road
  };
  for (const Case& c : {
           Case{"CREATE (a)-[:T1 {p1: 2, p2: null}]->(b)", 1, 0},
           // The cursor skips the store's relationships 100 and 101.
           Case{"CREATE (b)<-[r:T2]-(a)", 100, 0},
           Case{"CREATE p = (a)-[:T1]->(b)-[:New]->(n:L1)", 99, 3},
           Case{"CREATE (n)-[:T1]->(a)-[:T2]->(b)", 1, 3},
       }) {
    SCOPED_TRACE(c.text);
    struct Written {
      Lines lines;
      std::uint64_t relationships = 0, cursor = 0, viewed = 0;
      std::vector<std::uint32_t> dense;
    };
    const auto run = [&](bool unread) {
      GraphReadView v(g);
      ExecutionState s(v, nullptr);
      s.write_revision = g.revision() + 1;
      s.next_edge_id = c.next_edge_id;
      s.statement_time = ResultValue(*resolved_created_at(1'500'000'000));
      s.unread_relationships = unread;
      Rows rows;
      for (int i = 0; i < 3; ++i) rows.push_back(row_of({{"a", node(1 + i % 2)}, {"b", node(2 + i % 2)}}));
      pattern = clause<clause::Create>(c.text).patterns.at(0);
      auto out = create_pattern(std::move(rows), pattern, s, context);
      EXPECT_TRUE(out) << outcome(out);
      Written w;
      for (const auto& m : s.graph_mutations) w.lines.push_back(show(m));
      w.relationships = s.counters[static_cast<std::size_t>(UpdateCounter::RelationshipsCreated)];
      w.cursor = s.next_edge_id;
      w.viewed = v.created_edges();
      if (out) {
        for (const Row& row : *out) {
          if (const auto* r = row.get("r")) w.dense.push_back(r->as_relationship()->row);
          if (const auto* p = row.get("p"))
            w.dense.insert(w.dense.end(), p->as_path()->relationships.begin(), p->as_path()->relationships.end());
        }
      }
      graph::GraphStore copy = g;
      for (const auto& m : s.graph_mutations) EXPECT_TRUE(copy.apply(m)) << show(m);
      EXPECT_EQ(copy.edge_rows(), g.edge_rows() + w.relationships);
      return w;
    };
    const Written viewed = run(false), unread = run(true);
    EXPECT_EQ(unread.lines, viewed.lines);
    EXPECT_EQ(unread.relationships, viewed.relationships);
    EXPECT_EQ(unread.cursor, viewed.cursor);
    EXPECT_EQ(unread.viewed, c.viewed_edges);
    // Numbered as the view numbers them while every one before is unviewed.
    if (c.viewed_edges == 0) {
      EXPECT_EQ(unread.dense, viewed.dense);
    }
  }
}

TEST_F(CreateTest, UnreadRelationshipsKeepTheViewedRoadsErrors) {
  struct Case {
    std::uint64_t next_edge_id;
    std::int64_t revision_step;
    std::string_view error;
  };
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  for (const Case& c : {Case{kMax, 1, "relationship ID space exhausted"},
                        Case{1, -1, "mutation revision moves graph state backwards"}}) {
    SCOPED_TRACE(c.error);
    for (bool unread : {false, true}) {
      GraphReadView v(g);
      ExecutionState s(v, nullptr);
      s.write_revision = static_cast<std::uint64_t>(static_cast<std::int64_t>(g.revision()) + c.revision_step);
      s.next_edge_id = c.next_edge_id;
      s.unread_relationships = unread;
      Rows rows;
      rows.push_back(row_of({{"a", node(1)}, {"b", node(2)}}));
      pattern = clause<clause::Create>("CREATE (a)-[:T1]->(b)").patterns.at(0);
      auto out = create_pattern(std::move(rows), pattern, s, context);
      ASSERT_FALSE(out) << unread;
      EXPECT_EQ(out.error().message(), c.error) << unread;
    }
  }
}

TEST_F(CreateTest, CreatedNodesAreVisibleToLaterRowsAndOperators) {
  Rows rows(3);
  auto out = create("CREATE (n:L3 {p1: 1})", std::move(rows));
  ASSERT_TRUE(out);
  // Nodes 5, 6 and 7 in row order; a label scan of the statement sees all.
  EXPECT_EQ(view.node(NodeId(7))->dense(), (*out)[2].get("n")->as_node()->row);
  auto scan = view.scan_node_denses(LabelId(3), LayerMask::all());
  int seen = 0;
  while (scan.next()) ++seen;
  EXPECT_EQ(seen, 3);
}

}  // namespace
}  // namespace qv::cypher::exec::write_test::create_test

#include "cypher/view/graph_read_view.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>
#include <map>
#include <set>

#include "graph/store_test_util.h"
#include "types/parallel.h"

namespace qv::cypher::graph_read_view_test {
namespace {

using namespace qv::graph::store_test;
namespace mu = qv::graph::mutation;
using graph::GraphStore;
using types::ErrorCode;

// Ten node rows (ids 1..10, rows 0..9), rows 7..9 deleted in the store; node
// 1 carries L1, nodes 2 and 3 carry L1 and L2; relationships 100: 1->2,
// 101: 1->3, 102: 2->3, 103: 1->2 again, 104: 3->3; node 4 is in WORKSPACE.
GraphStore fixture() {
  GraphStore g = declared_store();
  auto add_node = [&](std::uint64_t id, std::vector<graph::StoreLabelId> labels, Layer layer = Layer::OBSERVED) {
    EXPECT_TRUE(
        g.apply(mu::InsertNode{node(id, std::move(labels), {{P(1), I(static_cast<std::int64_t>(id))}}, 1, layer)}));
  };
  add_node(1, {L(1)});
  add_node(2, {L(1), L(2)});
  add_node(3, {L(1), L(2)});
  add_node(4, {}, Layer::WORKSPACE);
  for (std::uint64_t id = 5; id <= 10; ++id) add_node(id, {});
  for (std::uint64_t id = 8; id <= 10; ++id) EXPECT_TRUE(g.apply(mu::DeleteNode{N(id), false, 2}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{edge(100, 1, 2, 1, {{P(2), S("a")}}, 3)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{edge(101, 1, 3, 1, {}, 3)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{edge(102, 2, 3, 1, {}, 3)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{edge(103, 1, 2, 2, {}, 3)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{edge(104, 3, 3, 1, {}, 3)}));
  return g;
}

std::vector<std::uint32_t> drain(NodeDenseScan scan) {
  std::vector<std::uint32_t> out;
  while (auto d = scan.next()) out.push_back(*d);
  return out;
}

std::vector<std::pair<std::uint64_t, std::uint64_t>> pairs(const ViewExpansion& x) {
  std::vector<std::pair<std::uint64_t, std::uint64_t>> out;
  for (const auto& [e, n] : x) out.emplace_back(e.id().value, n.id().value);
  return out;
}

void expect_error(const types::Result<void>& r, ErrorCode code, std::string_view message) {
  ASSERT_FALSE(r.has_value()) << message;
  EXPECT_EQ(r.error().code(), code);
  EXPECT_EQ(r.error().message(), message);
}

class ReadViewTest : public ::testing::Test {
 protected:
  GraphStore g = fixture();
  GraphReadView v{g};
  std::uint64_t rev = g.revision();
};

TEST_F(ReadViewTest, NewViewAnswersAsTheStore) {
  EXPECT_EQ(v.node_count(), g.live_counts().nodes);
  EXPECT_EQ(v.edge_count(), g.live_counts().relationships);
  EXPECT_EQ(v.revision(), g.revision());
  auto n = v.node(N(2));
  ASSERT_TRUE(n);
  EXPECT_EQ(n->dense(), 1u);
  EXPECT_EQ(n->overlay(), nullptr);
  EXPECT_EQ(n->property(P(1))->as_integer(), 2);
  // A row deleted in the store stays invisible though its id is still known.
  EXPECT_TRUE(g.node_row(N(9)).has_value());
  EXPECT_FALSE(v.node(N(9)));
  EXPECT_FALSE(v.node_dense(8));
  EXPECT_FALSE(v.node_dense(10));
  EXPECT_EQ(v.edge(EdgeId(100))->dense(), 0u);
  EXPECT_EQ(v.label("L2"), L(2));
  EXPECT_EQ(v.relationship_type_name(T(3)), "T3");
  // Scans equal the store's own.
  std::vector<std::uint32_t> store_rows;
  for (auto nv : g.scan_nodes(L(1), LayerMask::all())) store_rows.push_back(nv.row());
  EXPECT_EQ(drain(v.scan_node_denses(L(1), LayerMask::all())), store_rows);
  EXPECT_EQ(drain(v.scan_node_denses(std::nullopt, LayerMask::observed())),
            (std::vector<std::uint32_t>{0, 1, 2, 4, 5, 6}));
}

TEST_F(ReadViewTest, CreatedEntitiesTakeDenseIndexesAfterTheRowCount) {
  ASSERT_TRUE(v.apply(mu::InsertNode{node(20, {}, {}, rev)}));
  ASSERT_TRUE(v.apply(mu::InsertNode{node(21, {}, {}, rev)}));
  auto a = v.node(N(20)), b = v.node(N(21));
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->dense(), 10u);
  EXPECT_EQ(b->dense(), 11u);
  EXPECT_EQ(a->graph(), nullptr);
  EXPECT_EQ(v.node_count(), g.live_counts().nodes + 2);
  ASSERT_TRUE(v.apply(mu::InsertEdge{edge(200, 20, 1, 1, {}, rev)}));
  EXPECT_EQ(v.edge(EdgeId(200))->dense(), 5u);
  EXPECT_EQ(v.edge_count(), g.live_counts().relationships + 1);
}

TEST_F(ReadViewTest, DeletingAStoreNodeHidesItAndItsRelationships) {
  ASSERT_TRUE(v.apply(mu::DeleteNode{N(2), true, rev}));
  EXPECT_FALSE(v.node(N(2)));
  EXPECT_FALSE(v.node_dense(1));
  EXPECT_TRUE(v.node_dense_was_deleted(1));
  EXPECT_FALSE(v.node_dense_was_deleted(0));
  EXPECT_EQ(v.node_count(), g.live_counts().nodes - 1);
  // Detach deleted 100, 102 and 103.
  EXPECT_EQ(v.edge_count(), g.live_counts().relationships - 3);
  EXPECT_TRUE(v.deleted_edge_relationship_type(0));
  EXPECT_FALSE(v.edge(EdgeId(100)));
  expect_error(v.apply(mu::DeleteNode{N(2), false, rev}), ErrorCode::QueryType, "node does not exist");
}

TEST_F(ReadViewTest, RelationshipToADeletedNeighbourIsHiddenButNotDeleted) {
  // Marking the entry directly leaves relationship 101 (1 -> 3) unmarked.
  auto entry = v.materialize_node(2);
  ASSERT_TRUE(entry);
  (*entry)->deleted = true;
  EXPECT_FALSE(v.edge(EdgeId(101)));
  EXPECT_FALSE(v.edge_dense(1));
  EXPECT_FALSE(v.deleted_edge_relationship_type(1));
  using P2 = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  EXPECT_EQ(pairs(v.expand(N(1), LayerMask::all(), true).value()), (P2{{100, 2}, {103, 2}}));
  EXPECT_EQ(pairs(v.expand(N(2), LayerMask::all(), true).value()), P2{});
}

TEST_F(ReadViewTest, CountStopsAtZero) {
  GraphStore h = fixture();
  h.set_live_counts(0, 0);
  GraphReadView w{h};
  ASSERT_TRUE(w.apply(mu::DeleteNode{N(5), false, rev}));
  EXPECT_EQ(w.node_count(), 0u);
}

TEST_F(ReadViewTest, DeclaredNames) {
  EXPECT_TRUE(v.apply(mu::DeclareLabel{"L1", L(1)}));
  EXPECT_TRUE(v.apply(mu::DeclareLabel{"New", L(41)}));
  EXPECT_TRUE(v.apply(mu::DeclareLabel{"New", L(41)}));
  EXPECT_EQ(v.next_label(), 42u);
  EXPECT_EQ(v.label("New"), L(41));
  EXPECT_EQ(v.label_name(L(41)), "New");
  EXPECT_TRUE(v.apply(mu::DeclareLabel{"Low", L(3 + 100)}));
  expect_error(v.apply(mu::DeclareLabel{"Other", L(2)}), ErrorCode::TransactionConflict,
               "label name or ID is already assigned");
  expect_error(v.apply(mu::DeclareLabel{"L1", L(9)}), ErrorCode::TransactionConflict,
               "label name or ID is already assigned");
  expect_error(v.apply(mu::DeclareLabel{"Fresh", L(UINT64_MAX)}), ErrorCode::ResultBudgetExceeded,
               "label ID space exhausted");
  expect_error(v.apply(mu::DeclareProperty{"p1", P(7)}), ErrorCode::TransactionConflict,
               "property name or ID is already assigned");
  expect_error(v.apply(mu::DeclareRelationshipType{"T9", T(1)}), ErrorCode::TransactionConflict,
               "relationship type name or ID is already assigned");
  // A declared id below the counter leaves it.
  GraphReadView w{g};
  std::uint64_t before = w.next_label();
  ASSERT_TRUE(w.apply(mu::DeclareLabel{"Small", L(0)}));
  EXPECT_EQ(w.next_label(), before);
  // Registration takes the next free id and binds it in the statement.
  auto id = w.intern_label("Brand");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, L(before));
  EXPECT_EQ(w.intern_label("Brand").value(), *id);
  EXPECT_EQ(w.intern_label("L3").value(), L(3));
  EXPECT_EQ(w.label("Brand"), *id);
}

TEST_F(ReadViewTest, RevisionsNeverMoveBackwardsAndAdvanceWithEveryMutation) {
  ASSERT_TRUE(v.apply(mu::SetNodeProperty{N(1), P(1), I(5), rev + 1}));
  std::uint64_t after_first = v.revision();
  EXPECT_GE(after_first, rev + 1);
  // An equal mutation revision is accepted and still moves the view on.
  ASSERT_TRUE(v.apply(mu::SetNodeProperty{N(1), P(1), I(6), rev + 1}));
  EXPECT_GT(v.revision(), after_first);
  EXPECT_EQ(v.node(N(1))->revision(), rev + 1);
  std::uint64_t before = v.revision();
  expect_error(v.apply(mu::InsertNode{node(50, {}, {}, rev)}), ErrorCode::InvalidData,
               "mutation revision moves graph state backwards");
  EXPECT_EQ(v.revision(), before);
  EXPECT_FALSE(v.node(N(50)));
  EXPECT_EQ(v.created_nodes(), 0u);
}

TEST_F(ReadViewTest, InsertNodeChecks) {
  ASSERT_TRUE(v.apply(mu::InsertNode{node(20, {L(5), L(3), L(5)}, {{P(2), ScalarValue()}}, rev)}));
  auto n = v.node(N(20));
  EXPECT_EQ(std::vector<LabelId>(n->labels().begin(), n->labels().end()), (std::vector<LabelId>{L(3), L(5)}));
  EXPECT_FALSE(n->property(P(2)));
  EXPECT_FALSE(v.node_property_kinds().contains(P(2)));
  // In order or not, a node keeps its non-NULL properties, ascending.
  const std::vector<PropertyPair> orders[] = {{{P(1), I(1)}, {P(2), ScalarValue()}, {P(3), S("c")}},
                                              {{P(3), S("c")}, {P(2), ScalarValue()}, {P(1), I(1)}}};
  for (std::uint64_t i = 0; i < std::size(orders); ++i) {
    ASSERT_TRUE(v.apply(mu::InsertNode{node(30 + i, {}, orders[i], rev)}));
    auto props = v.node(N(30 + i))->properties();
    ASSERT_EQ(props.size(), 2u) << i;
    EXPECT_EQ(props[0], (PropertyPair{P(1), I(1)})) << i;
    EXPECT_EQ(props[1], (PropertyPair{P(3), S("c")})) << i;
    EXPECT_FALSE(v.node(N(30 + i))->property(P(2))) << i;
  }
  struct Case {
    graph::NodeInput input;
    ErrorCode code;
    const char* message;
  } cases[] = {
      {node(21, {}, {{P(1), ScalarValue()}, {P(1), I(1)}}, rev), ErrorCode::InvalidData,
       "entity input contains a duplicate property"},
      {node(21, {}, {{P(2), I(1)}, {P(1), I(1)}, {P(2), I(2)}}, rev), ErrorCode::InvalidData,
       "entity input contains a duplicate property"},
      {node(9, {}, {}, rev), ErrorCode::TransactionConflict, "node ID already exists"},
      {node(20, {}, {}, rev), ErrorCode::TransactionConflict, "node ID already exists"},
      {node(21, {L(77)}, {}, rev), ErrorCode::InvalidData, "node input references undeclared labels"},
      {node(21, {}, {{P(77), I(1)}}, rev), ErrorCode::InvalidData, "node input references an undeclared property"},
  };
  for (auto& c : cases) expect_error(v.apply(mu::InsertNode{c.input}), c.code, c.message);
}

TEST_F(ReadViewTest, InsertEdgeChecks) {
  ASSERT_TRUE(v.apply(mu::DeleteNode{N(5), false, rev}));
  expect_error(v.apply(mu::InsertEdge{edge(200, 5, 1, 1, {}, rev)}), ErrorCode::QueryType,
               "relationship endpoint does not exist");
  expect_error(v.apply(mu::InsertEdge{edge(100, 1, 2, 1, {}, rev)}), ErrorCode::TransactionConflict,
               "relationship ID already exists");
  expect_error(v.apply(mu::InsertEdge{edge(200, 1, 2, 9, {}, rev)}), ErrorCode::InvalidData,
               "relationship input references an undeclared type");
  expect_error(v.apply(mu::InsertEdge{edge(200, 1, 2, 1, {{P(99), I(1)}}, rev)}), ErrorCode::InvalidData,
               "relationship input references an undeclared property");
  ASSERT_TRUE(v.apply(mu::InsertEdge{edge(200, 1, 1, 1, {}, rev)}));
}

TEST_F(ReadViewTest, PropertyWritesAndReads) {
  ASSERT_TRUE(v.apply(mu::SetNodeProperty{N(1), P(1), ScalarValue(), rev}));
  ASSERT_TRUE(v.apply(mu::SetNodeProperty{N(1), P(3), S("x"), rev}));
  auto n = v.node(N(1));
  EXPECT_FALSE(n->property(P(1)));
  auto props = n->properties();
  ASSERT_EQ(props.size(), 1u);
  EXPECT_EQ(props[0].first, P(3));
  // An unchanged property still reads from the store.
  ASSERT_TRUE(v.apply(mu::SetNodeProperty{N(2), P(3), S("y"), rev}));
  EXPECT_EQ(v.node(N(2))->property(P(1))->as_integer(), 2);
  // Kinds: integer then string on the same property is mixed.
  ASSERT_TRUE(v.apply(mu::SetNodeProperty{N(5), P(4), I(1), rev}));
  EXPECT_EQ(v.node_property_kinds().at(P(4)), ScalarKind::Integer);
  ASSERT_TRUE(v.apply(mu::SetNodeProperty{N(6), P(4), S("s"), rev}));
  ASSERT_TRUE(v.apply(mu::SetNodeProperty{N(6), P(4), I(2), rev}));
  EXPECT_EQ(v.node_property_kinds().at(P(4)), ScalarKind::Mixed);
  // Relationships.
  ASSERT_TRUE(v.apply(mu::SetEdgeProperty{EdgeId(100), P(3), I(9), rev}));
  auto e = v.edge(EdgeId(100));
  EXPECT_EQ(e->property(P(2))->as_string().view(), "a");
  EXPECT_EQ(e->property(P(3))->as_integer(), 9);
  EXPECT_EQ(e->properties().size(), 2u);
  expect_error(v.apply(mu::SetNodeProperty{N(9), P(1), I(1), rev}), ErrorCode::QueryType, "node does not exist");
  expect_error(v.apply(mu::SetNodeProperty{N(1), P(77), I(1), rev}), ErrorCode::InvalidData,
               "node property ID is undeclared");
  expect_error(v.apply(mu::SetEdgeProperty{EdgeId(999), P(1), I(1), rev}), ErrorCode::QueryType,
               "relationship does not exist");
  expect_error(v.apply(mu::SetEdgeProperty{EdgeId(100), P(77), I(1), rev}), ErrorCode::InvalidData,
               "relationship property ID is undeclared");
}

TEST_F(ReadViewTest, Labels) {
  ASSERT_TRUE(v.apply(mu::AddNodeLabels{N(1), {L(1), L(3)}, rev}));
  auto labels = v.node(N(1))->labels();
  EXPECT_EQ(std::vector<LabelId>(labels.begin(), labels.end()), (std::vector<LabelId>{L(1), L(3)}));
  ASSERT_TRUE(v.apply(mu::RemoveNodeLabels{N(1), {L(1), L(4)}, rev}));
  labels = v.node(N(1))->labels();
  EXPECT_EQ(std::vector<LabelId>(labels.begin(), labels.end()), (std::vector<LabelId>{L(3)}));
  expect_error(v.apply(mu::RemoveNodeLabels{N(1), {L(88)}, rev}), ErrorCode::InvalidData,
               "node label ID is undeclared");
}

TEST_F(ReadViewTest, DeleteNodeAndRelationships) {
  // Without detach once its only relationship is gone.
  ASSERT_TRUE(v.apply(mu::InsertNode{node(20, {}, {}, rev)}));
  ASSERT_TRUE(v.apply(mu::InsertEdge{edge(200, 20, 5, 1, {}, rev)}));
  expect_error(v.apply(mu::DeleteNode{N(20), false, rev}), ErrorCode::QueryType, "node still has relationships");
  ASSERT_TRUE(v.apply(mu::DeleteEdge{EdgeId(200), rev}));
  ASSERT_TRUE(v.apply(mu::DeleteNode{N(20), false, rev}));
  expect_error(v.apply(mu::DeleteEdge{EdgeId(200), rev}), ErrorCode::QueryType, "relationship does not exist");
  // Detach with a relationship from the node to itself deletes it once.
  std::uint64_t before = v.edge_count();
  ASSERT_TRUE(v.apply(mu::DeleteNode{N(3), true, rev}));
  EXPECT_EQ(v.edge_count(), before - 3);  // 101, 102, 104
  EXPECT_TRUE(v.deleted_edge_relationship_type(4));
  expect_error(v.apply(mu::DeleteNode{N(3), true, rev}), ErrorCode::QueryType, "node does not exist");
  // A store node with a statement-created relationship at it.
  ASSERT_TRUE(v.apply(mu::InsertEdge{edge(201, 6, 7, 1, {}, rev)}));
  expect_error(v.apply(mu::DeleteNode{N(7), false, rev}), ErrorCode::QueryType, "node still has relationships");
  ASSERT_TRUE(v.apply(mu::DeleteNode{N(7), true, rev}));
  EXPECT_FALSE(v.edge(EdgeId(201)));
}

TEST_F(ReadViewTest, Expansion) {
  using P2 = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
  // Two relationships to one neighbour by relationship id; neighbours by id.
  EXPECT_EQ(pairs(v.expand(N(1), LayerMask::all(), true).value()), (P2{{100, 2}, {103, 2}, {101, 3}}));
  // A self loop is listed once in each direction.
  EXPECT_EQ(pairs(v.expand(N(3), LayerMask::all(), true).value()), (P2{{104, 3}}));
  EXPECT_EQ(pairs(v.expand(N(3), LayerMask::all(), false).value()), (P2{{101, 1}, {102, 2}, {104, 3}}));
  // Outside the mask: nothing, although node 4 exists.
  EXPECT_TRUE(v.expand(N(4), LayerMask::observed(), true).value().empty());
  EXPECT_FALSE(v.expand(N(9), LayerMask::all(), true).has_value());
  // Created node with ids that sort before the store's: order by id, not dense.
  ASSERT_TRUE(v.apply(mu::InsertNode{node(0, {}, {}, rev)}));
  ASSERT_TRUE(v.apply(mu::InsertEdge{edge(50, 1, 0, 1, {}, rev)}));
  ASSERT_TRUE(v.apply(mu::InsertEdge{edge(7, 0, 0, 1, {}, rev)}));
  ASSERT_TRUE(v.apply(mu::SetEdgeProperty{EdgeId(103), P(1), I(1), rev}));
  EXPECT_EQ(pairs(v.expand(N(1), LayerMask::all(), true).value()), (P2{{50, 0}, {100, 2}, {103, 2}, {101, 3}}));
  EXPECT_NE(v.expand(N(1), LayerMask::all(), true).value()[2].first.overlay(), nullptr);
  EXPECT_EQ(pairs(v.expand(N(0), LayerMask::all(), true).value()), (P2{{7, 0}}));
  EXPECT_EQ(pairs(v.expand(N(0), LayerMask::all(), false).value()), (P2{{7, 0}, {50, 1}}));
  // A deleted neighbour is absent in both directions.
  ASSERT_TRUE(v.apply(mu::DeleteEdge{EdgeId(104), rev}));
  ASSERT_TRUE(v.apply(mu::DeleteNode{N(3), true, rev}));
  EXPECT_EQ(pairs(v.expand(N(1), LayerMask::all(), true).value()), (P2{{50, 0}, {100, 2}, {103, 2}}));
  EXPECT_EQ(pairs(v.expand(N(2), LayerMask::all(), false).value()), (P2{{100, 1}, {103, 1}}));
  EXPECT_TRUE(v.expand(N(2), LayerMask::all(), true).value().empty());
}

TEST_F(ReadViewTest, ScansMergeTheOverlay) {
  using D = std::vector<std::uint32_t>;
  ASSERT_TRUE(v.apply(mu::AddNodeLabels{N(5), {L(1)}, rev}));
  EXPECT_EQ(drain(v.scan_node_denses(L(1), LayerMask::all())), (D{0, 1, 2, 4}));
  ASSERT_TRUE(v.apply(mu::RemoveNodeLabels{N(2), {L(1)}, rev}));
  ASSERT_TRUE(v.apply(mu::InsertNode{node(20, {L(1), L(2)}, {}, rev)}));
  ASSERT_TRUE(v.apply(mu::InsertNode{node(21, {L(1)}, {}, rev, Layer::KNOWLEDGE)}));
  ASSERT_TRUE(v.apply(mu::DeleteNode{N(1), true, rev}));
  EXPECT_EQ(drain(v.scan_node_denses(L(1), LayerMask::all())), (D{2, 4, 10, 11}));
  EXPECT_EQ(drain(v.scan_node_denses(L(1), LayerMask::observed())), (D{2, 4, 10}));
  EXPECT_EQ(drain(v.scan_node_denses(std::nullopt, LayerMask::all())), (D{1, 2, 3, 4, 5, 6, 10, 11}));
  std::vector<LabelId> both{L(1), L(2)};
  EXPECT_EQ(drain(v.scan_node_denses_bounded(both, LayerMask::all(), 10)), (D{2, 10}));
  EXPECT_EQ(drain(v.scan_node_denses_bounded(both, LayerMask::all(), 1)), (D{2}));
  EXPECT_TRUE(drain(v.scan_node_denses_bounded(both, LayerMask::all(), 0)).empty());
  EXPECT_EQ(drain(v.scan_node_denses_bounded({}, LayerMask::all(), 3)), (D{1, 2, 3}));
  // Without an overlay the bounded scan filters the store's scan.
  GraphReadView w{g};
  EXPECT_EQ(drain(w.scan_node_denses_bounded(both, LayerMask::all(), 10)), (D{1, 2}));
}

// Store rows the statement touched and entities it created share one
// overlay: iteration is by ascending dense index, created ids are found
// whether or not they arrive in ascending order, and an entry keeps its
// address while later creations grow the overlay.
TEST_F(ReadViewTest, OverlayKeepsDenseOrderIdsAndAddressesAcrossGrowth) {
  ASSERT_TRUE(v.apply(mu::SetNodeProperty{N(3), P(1), I(30), rev}));
  ASSERT_TRUE(v.apply(mu::InsertNode{node(1000, {}, {{P(1), I(1000)}}, rev)}));
  const OverlayNode* first = v.node(N(1000))->overlay();
  std::vector<std::uint64_t> ids;
  for (std::uint64_t i = 1; i < 300; ++i) ids.push_back(i < 150 ? 1000 + i : 500 + i);  // a run, then lower ids
  for (std::uint64_t id : ids)
    ASSERT_TRUE(v.apply(mu::InsertNode{node(id, {}, {{P(1), I(static_cast<std::int64_t>(id))}}, rev)}));
  ASSERT_TRUE(v.apply(mu::SetNodeProperty{N(1), P(1), I(10), rev}));
  ids.insert(ids.begin(), 1000);
  EXPECT_EQ(v.node(N(1000))->overlay(), first);
  std::vector<std::uint32_t> denses;
  for (const auto& [dense, entry] : v.nodes()) {
    EXPECT_EQ(entry.dense, dense);
    denses.push_back(dense);
  }
  std::vector<std::uint32_t> want{0, 2};
  for (std::uint32_t d = 10; d < 310; ++d) want.push_back(d);
  EXPECT_EQ(denses, want);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto n = v.node(N(ids[i]));
    ASSERT_TRUE(n) << ids[i];
    EXPECT_EQ(n->dense(), 10 + i);
    EXPECT_EQ(n->property(P(1))->as_integer(), static_cast<std::int64_t>(ids[i]));
    expect_error(v.apply(mu::InsertNode{node(ids[i], {}, {}, rev)}), ErrorCode::TransactionConflict,
                 "node ID already exists");
  }
  EXPECT_FALSE(v.node(N(999)));
  EXPECT_FALSE(v.node(N(1150)));
  EXPECT_EQ(v.node(N(1))->property(P(1))->as_integer(), 10);
  EXPECT_EQ(v.node_count(), g.live_counts().nodes + 300);
  EXPECT_TRUE(v.nodes().contains(2));
  EXPECT_FALSE(v.nodes().contains(1));
  EXPECT_EQ(v.nodes().find(309)->first, 309u);
  EXPECT_EQ(v.nodes().find(310), v.nodes().end());
  ASSERT_TRUE(v.apply(mu::DeleteNode{N(1200 - 500), false, rev}));
  EXPECT_TRUE(v.node_dense_was_deleted(10 + 200));
  EXPECT_EQ(v.node_count(), g.live_counts().nodes + 299);
}

// Created entities keep their labels and properties as written while many
// more are created after them and while their own lists grow by later
// writes, and relationships' properties likewise.
TEST_F(ReadViewTest, CreatedListsSurviveBulkCreationAndLaterGrowth) {
  constexpr std::uint64_t kNodes = 3000;
  auto text = [](std::uint64_t i) { return "text-that-is-longer-than-any-inline-form-" + std::to_string(i); };
  for (std::uint64_t i = 0; i < kNodes; ++i) {
    std::vector<graph::StoreLabelId> labels{L(1 + i % 3), L(1 + (i + 1) % 3), L(1 + i % 3)};  // one repeat
    ASSERT_TRUE(v.apply(mu::InsertNode{node(
        2000 + i, labels, {{P(2), S(text(i))}, {P(1), I(static_cast<std::int64_t>(i))}, {P(3), ScalarValue()}}, rev)}));
    if (i > 0 && i % 2 == 0) {
      ASSERT_TRUE(
          v.apply(mu::InsertEdge{edge(5000 + i, 2000 + i - 1, 2000 + i, 1, {{P(4), S(text(i + kNodes))}}, rev)}));
    }
  }
  // Grow the first nodes' lists after everything else was created.
  for (std::uint64_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(v.apply(mu::AddNodeLabels{N(2000 + i), {L(4), L(5)}, rev}));
    ASSERT_TRUE(v.apply(mu::SetNodeProperty{N(2000 + i), P(5), S(text(i + 2 * kNodes)), rev}));
    ASSERT_TRUE(v.apply(mu::SetNodeProperty{N(2000 + i), P(1), I(-1), rev}));
  }
  for (std::uint64_t i = 0; i < kNodes; ++i) {
    auto n = v.node(N(2000 + i));
    ASSERT_TRUE(n) << i;
    std::vector<LabelId> want{L(1 + i % 3), L(1 + (i + 1) % 3)};
    if (i < 3) want.insert(want.end(), {L(4), L(5)});
    std::sort(want.begin(), want.end());
    auto labels = n->labels();
    EXPECT_EQ(std::vector<LabelId>(labels.begin(), labels.end()), want) << i;
    EXPECT_EQ(n->property(P(1))->as_integer(), i < 3 ? -1 : static_cast<std::int64_t>(i)) << i;
    EXPECT_EQ(n->property(P(2))->as_string().view(), text(i)) << i;
    EXPECT_FALSE(n->property(P(3))) << i;
    if (i < 3) {
      EXPECT_EQ(n->property(P(5))->as_string().view(), text(i + 2 * kNodes)) << i;
    } else {
      EXPECT_FALSE(n->property(P(5))) << i;
    }
    if (i > 0 && i % 2 == 0) {
      auto e = v.edge(EdgeId(5000 + i));
      ASSERT_TRUE(e) << i;
      EXPECT_EQ(e->property(P(4))->as_string().view(), text(i + kNodes)) << i;
    }
  }
}

// A bulk write's arena takes large blocks that an earlier view released:
// views one after another and side by side each read back only their own
// writes, whether their blocks are fresh or were another view's.
TEST(ReadViewArena, ViewsAfterAndBesideEachOtherKeepTheirOwnBulkWrites) {
  constexpr std::uint64_t kNodes = 160'000;  // the arena reaches blocks of tens of MB
  const GraphStore g = declared_store();
  const std::uint64_t rev = g.revision();
  auto fill = [&](GraphReadView& v, std::uint64_t from, std::uint64_t to, std::int64_t tag) {
    for (std::uint64_t i = from; i < to; ++i) {
      const auto x = static_cast<std::int64_t>(i);
      ASSERT_TRUE(v.apply(mu::InsertNode{
          node(1 + i, {L(1 + i % 2)}, {{P(1), I(tag * x)}, {P(2), I(x)}, {P(3), I(tag)}, {P(4), I(-x)}}, rev)}));
    }
  };
  auto check = [&](const GraphReadView& v, std::int64_t tag) {
    ASSERT_EQ(v.node_count(), kNodes) << tag;
    for (std::uint64_t i = 0; i < kNodes; ++i) {
      const auto x = static_cast<std::int64_t>(i);
      auto n = v.node(N(1 + i));
      ASSERT_TRUE(n) << tag << " " << i;
      ASSERT_EQ(n->property(P(1))->as_integer(), tag * x) << tag << " " << i;
      ASSERT_EQ(n->property(P(2))->as_integer(), x) << tag << " " << i;
      ASSERT_EQ(n->property(P(3))->as_integer(), tag) << tag << " " << i;
      ASSERT_EQ(n->property(P(4))->as_integer(), -x) << tag << " " << i;
      auto labels = n->labels();
      ASSERT_EQ(std::vector<LabelId>(labels.begin(), labels.end()), std::vector<LabelId>{L(1 + i % 2)}) << i;
    }
  };
  for (std::int64_t round = 1; round <= 2; ++round) {
    {
      GraphReadView first(g);
      fill(first, 0, kNodes, round);
      check(first, round);
    }
    // Written in turns, so that two views on one block would overwrite
    // each other's entries.
    GraphReadView a(g), b(g);
    for (std::uint64_t from = 0; from < kNodes; from += kNodes / 8) {
      fill(a, from, from + kNodes / 8, 10 * round);
      fill(b, from, from + kNodes / 8, 20 * round);
    }
    check(a, 10 * round);
    check(b, 20 * round);
  }
}

// The batch deletion of nodes leaves what one DeleteNode after another
// leaves: the same entries, lookups, counts, revision and first error.
struct BatchCase {
  const char* name;
  // Mutations of the statement before the batch.
  std::vector<GraphMutation> before;
  std::vector<GraphReadView::NodeDeletion> batch;
  std::size_t applied;
  std::optional<std::string_view> error;  // QueryType unless revision_error
  bool revision_error = false;
};

// Everything a later read of the statement can tell apart.
std::string view_state(const GraphReadView& v) {
  std::string out = fmt::format("rev {} mut {} nodes {} edges {}\n", v.revision(), v.mutation_revision(),
                                v.node_count(), v.edge_count());
  for (const auto& [dense, n] : v.nodes()) {
    out += fmt::format("n{} id {} rev {} del {} layer {} labels", dense, n.id.value, n.revision, n.deleted,
                       static_cast<int>(n.layer));
    for (LabelId l : n.labels) out += fmt::format(" {}", l.value);
    out += fmt::format(" props {}\n", n.properties.size());
  }
  for (const auto& [dense, e] : v.edges())
    out += fmt::format("e{} id {} {}->{} rev {} del {}\n", dense, e.id.value, e.source.value, e.target.value,
                       e.revision, e.deleted);
  for (std::uint64_t id = 1; id <= 30; ++id) {
    if (auto n = v.node(N(id))) out += fmt::format("node {} at {}\n", id, n->dense());
  }
  for (std::uint64_t id = 100; id <= 210; ++id) {
    if (auto e = v.edge(EdgeId(id))) out += fmt::format("edge {} at {}\n", id, e->dense());
  }
  for (std::uint64_t label : {1, 2}) {
    out += fmt::format("L{}:", label);
    for (std::uint32_t d : drain(v.scan_node_denses(L(label), LayerMask::all()))) out += fmt::format(" {}", d);
    out += "\n";
  }
  return out;
}

TEST(ReadViewBatchDelete, LeavesWhatSingleDeletesLeave) {
  const GraphStore g = fixture();
  const std::uint64_t rev = g.revision();
  using D = GraphReadView::NodeDeletion;
  const std::vector<GraphMutation> created = {
      mu::InsertNode{node(20, {L(1)}, {}, rev)}, mu::InsertNode{node(21, {}, {}, rev)},
      mu::InsertEdge{edge(200, 20, 1, 1, {}, rev)}, mu::InsertEdge{edge(201, 20, 20, 1, {}, rev)},
      mu::InsertEdge{edge(202, 21, 3, 1, {}, rev)}};
  const std::vector<BatchCase> cases = {
      {"two nodes sharing two relationships, with relationships to a kept node",
       {},
       {{N(1), true}, {N(2), true}},
       2,
       {}},
      {"a self-loop deleted once", {}, {{N(3), true}}, 1, {}},
      {"nodes without relationships, without detach", {}, {{N(5), false}, {N(6), false}, {N(7), false}}, 3, {}},
      {"a workspace node", {}, {{N(4), false}}, 1, {}},
      {"a connected node without detach fails after the ones before it",
       {},
       {{N(5), false}, {N(6), false}, {N(2), false}, {N(7), false}},
       2,
       "node still has relationships"},
      {"an earlier node's detach does not free a node with another relationship",
       {},
       {{N(1), true}, {N(2), false}},
       1,
       "node still has relationships"},
      {"an earlier node's detach took a later node's last relationships",
       {mu::DeleteEdge{EdgeId(102), rev}},
       {{N(1), true}, {N(2), false}},
       2,
       {}},
      {"a node twice", {}, {{N(1), true}, {N(1), true}, {N(5), false}}, 1, "node does not exist"},
      {"a node the store deleted", {}, {{N(5), false}, {N(9), false}, {N(6), false}}, 1, "node does not exist"},
      {"nodes and relationships the statement created", created, {{N(1), true}, {N(20), true}, {N(21), true}}, 3, {}},
      {"a created node with a created relationship, without detach",
       created,
       {{N(5), false}, {N(21), false}},
       1,
       "node still has relationships"},
      {"nodes the statement changed and a relationship it deleted",
       {mu::SetNodeProperty{N(2), P(1), I(7), rev}, mu::DeleteEdge{EdgeId(101), rev},
        mu::AddNodeLabels{N(3), {L(2)}, rev}},
       {{N(2), true}, {N(3), true}},
       2,
       {}},
      {"a batch out of id order", {}, {{N(3), true}, {N(1), true}, {N(6), false}}, 3, {}},
      {"a batch out of id order that fails", {}, {{N(6), false}, {N(2), true}, {N(2), true}}, 2, "node does not exist"},
      {"a revision below the statement's",
       {mu::SetNodeProperty{N(5), P(1), I(1), rev + 5}},
       {{N(6), false}},
       0,
       "mutation revision moves graph state backwards",
       true},
  };
  for (const BatchCase& c : cases) {
    SCOPED_TRACE(c.name);
    GraphReadView batched{g}, single{g};
    for (const GraphMutation& m : c.before) {
      ASSERT_TRUE(batched.apply(m));
      ASSERT_TRUE(single.apply(m));
    }
    // The relationships the deletes take are reported, each once, in or
    // out of id order.
    std::vector<EdgeId> took;
    const auto visible_edges = [](const GraphReadView& v) {
      std::vector<EdgeId> out;
      for (std::uint64_t id : {100, 101, 102, 103, 104, 200, 201, 202})
        if (v.edge(EdgeId(id))) out.push_back(EdgeId(id));
      return out;
    };
    const std::vector<EdgeId> held = visible_edges(single);
    std::size_t applied = 99;
    const auto r = batched.delete_nodes(c.batch, rev, applied, &took);
    types::Result<void> s;
    std::size_t singles = 0;
    for (const D& d : c.batch) {
      s = single.apply(mu::DeleteNode{d.node, d.detach, rev});
      if (!s) break;
      ++singles;
    }
    EXPECT_EQ(applied, c.applied);
    EXPECT_EQ(singles, c.applied);
    if (c.error) {
      expect_error(r, c.revision_error ? ErrorCode::InvalidData : ErrorCode::QueryType, *c.error);
      expect_error(s, c.revision_error ? ErrorCode::InvalidData : ErrorCode::QueryType, *c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error().message();
      EXPECT_TRUE(s.has_value());
    }
    EXPECT_EQ(view_state(batched), view_state(single));
    std::vector<EdgeId> gone;
    const std::vector<EdgeId> left = visible_edges(single);
    std::set_difference(held.begin(), held.end(), left.begin(), left.end(), std::back_inserter(gone));
    std::sort(took.begin(), took.end());
    EXPECT_EQ(took, gone);
  }
}

// Nodes 1..9000 (L1 on all, L2 on the even ones): a chain i -> i+1, then
// one relationship from each node to a scattered one, so a batch's
// relationships lie both past and below the previous batch's.
GraphStore bulk_fixture() {
  GraphStore g = declared_store();
  constexpr std::uint64_t kNodes = 9000;
  for (std::uint64_t id = 1; id <= kNodes; ++id)
    EXPECT_TRUE(g.apply(mu::InsertNode{node(id, id % 2 == 0 ? std::vector{L(1), L(2)} : std::vector{L(1)}, {}, 1)}));
  for (std::uint64_t id = 1; id < kNodes; ++id) EXPECT_TRUE(g.apply(mu::InsertEdge{edge(100'000 + id, id, id + 1)}));
  for (std::uint64_t id = 1; id <= kNodes; ++id)
    EXPECT_TRUE(g.apply(mu::InsertEdge{edge(200'000 + id, id, id * 7919 % kNodes + 1, 2)}));
  return g;
}

// What a read of the statement can tell apart, over every entity of the
// bulk fixture and the ones the statement creates.
std::string bulk_state(const GraphReadView& v) {
  std::string out = fmt::format("rev {} mut {} nodes {} edges {}\n", v.revision(), v.mutation_revision(),
                                v.node_count(), v.edge_count());
  for (const auto& [dense, n] : v.nodes())
    out += fmt::format("n{} {} {} {} {}\n", dense, n.id.value, n.revision, n.deleted, n.properties.size());
  for (const auto& [dense, e] : v.edges())
    out += fmt::format("e{} {} {} {}\n", dense, e.id.value, e.revision, e.deleted);
  for (std::uint64_t id = 1; id <= 9100; ++id) {
    if (auto n = v.node(N(id))) out += fmt::format("node {} at {}\n", id, n->dense());
  }
  for (std::uint64_t base : {100'000, 200'000, 300'000}) {
    for (std::uint64_t id = base; id <= base + 9100; ++id) {
      if (auto e = v.edge(EdgeId(id))) out += fmt::format("edge {} at {}\n", id, e->dense());
    }
  }
  for (std::uint32_t d = 0; d < 9100; ++d) {
    if (v.node_dense_was_deleted(d)) out += fmt::format("deleted {}\n", d);
  }
  for (std::uint64_t label : {1, 2}) {
    out += fmt::format("L{}:", label);
    for (std::uint32_t d : drain(v.scan_node_denses(L(label), LayerMask::all()))) out += fmt::format(" {}", d);
    out += "\n";
  }
  return out;
}

// Several batches in one statement, after its own single writes: the
// overlay, its lookups, scans and counts are the single deletions'.
TEST(ReadViewBatchDelete, SeveralBatchesAfterEarlierWritesLeaveWhatSingleDeletesLeave) {
  const GraphStore g = bulk_fixture();
  const std::uint64_t rev = g.revision();
  using D = GraphReadView::NodeDeletion;
  std::vector<GraphMutation> earlier;
  for (std::uint64_t id = 2; id <= 9000; id += 2) earlier.push_back(mu::SetNodeProperty{N(id), P(1), I(1), rev});
  for (std::uint64_t id = 5; id <= 9000; id += 11) earlier.push_back(mu::DeleteEdge{EdgeId(200'000 + id), rev});
  for (std::uint64_t id = 9001; id <= 9050; ++id) {
    earlier.push_back(mu::InsertNode{node(id, {L(1)}, {}, rev)});
    earlier.push_back(mu::InsertEdge{edge(300'000 + id, id, (id - 9000) * 3, 1, {}, rev)});
  }
  auto every = [](std::uint64_t from, std::uint64_t to, std::uint64_t step, bool detach = true) {
    std::vector<D> out;
    for (std::uint64_t id = from; id <= to; id += step) out.push_back({N(id), detach});
    return out;
  };
  auto joined = [](std::vector<D> a, const std::vector<D>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // The node at `at` once more right after it.
  auto repeated = [](std::vector<D> a, std::size_t at) {
    a.insert(a.begin() + static_cast<std::ptrdiff_t>(at) + 1, a[at]);
    return a;
  };
  struct Case {
    const char* name;
    bool earlier_writes;
    std::vector<std::vector<D>> batches;
  };
  const std::vector<Case> cases = {
      {"ascending batches", false, {every(3, 3000, 3), every(3003, 6000, 3), every(6003, 9000, 3)}},
      {"ascending batches after the statement's own writes",
       true,
       {every(3, 3000, 3), every(3003, 6000, 3), every(6003, 9050, 3)}},
      {"a batch below the one before it", true, {every(6003, 9000, 3), every(3, 6000, 3)}},
      {"a small batch below a large one", false, {every(1000, 9000, 2), every(1, 99, 2)}},
      {"a connected node without detach stops the batches",
       true,
       {every(3, 3000, 3), joined(every(3003, 4500, 3), every(4503, 6000, 3, false)), every(6003, 9000, 3)}},
      // Repeats placed where a large batch's nodes are read in parts.
      {"a node twice deep in a large batch stops it", false, {repeated(every(1, 3000, 1), 255), every(3003, 6000, 3)}},
      {"a node twice early in a large batch stops it", true, {repeated(every(2, 9000, 2), 0)}},
      {"a node an earlier batch deleted stops a later large batch", true, {every(600, 3000, 600), every(1, 1000, 1)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphReadView batched{g}, single{g};
    if (c.earlier_writes) {
      for (const GraphMutation& m : earlier) {
        ASSERT_TRUE(batched.apply(m));
        ASSERT_TRUE(single.apply(m));
      }
    }
    std::string batched_error, single_error;
    for (const auto& batch : c.batches) {
      std::size_t applied = 0;
      if (auto r = batched.delete_nodes(batch, rev, applied); !r) {
        batched_error = r.error().message();
        break;
      }
    }
    for (const auto& batch : c.batches) {
      for (const D& d : batch) {
        if (auto r = single.apply(mu::DeleteNode{d.node, d.detach, rev}); !r) single_error = r.error().message();
        if (!single_error.empty()) break;
      }
      if (!single_error.empty()) break;
    }
    EXPECT_EQ(batched_error, single_error);
    // The first line that differs, where the whole state runs to thousands.
    const std::string got = bulk_state(batched), want = bulk_state(single);
    const auto [a, b] = std::mismatch(got.begin(), got.end(), want.begin(), want.end());
    const auto line = [](const std::string& s, std::string::const_iterator at) {
      const auto i = static_cast<std::size_t>(at - s.begin());
      const std::size_t start = i == 0 ? 0 : s.rfind('\n', i - 1) + 1;
      const std::size_t stop = s.find('\n', i);
      return s.substr(start, stop == std::string::npos ? std::string::npos : stop - start);
    };
    EXPECT_TRUE(a == got.end() && b == want.end()) << "batched: " << line(got, a) << "\nsingle: " << line(want, b);
    // A deleted node read or written afterwards is missing on both.
    for (GraphReadView* v : {&batched, &single}) {
      EXPECT_FALSE(v->node(N(c.batches.front().front().node.value)));
      expect_error(v->apply(mu::SetNodeProperty{c.batches.front().front().node, P(1), I(2), rev}), ErrorCode::QueryType,
                   "node does not exist");
    }
  }
}

// A large batch over a store whose relationships are all pending changes
// (never compacted): the adjacency's index of them is built on first
// expansion, on the pool and under a lock, while the batch's own reads are
// going to the pool. A build that waits for its tasks may run another
// group's read, which waits on the lock its own thread holds: the batch
// hangs. That needs a worker free at the moment, so the batch runs on many
// fresh stores. Each ends, and leaves what single deletions leave.
TEST(ReadViewBatchDelete, LargeBatchOverPendingRelationshipsLeavesWhatSingleDeletesLeave) {
  constexpr std::uint64_t kNodes = 100'000;  // past the change count the index is built in parallel from
  const auto store = [] {
    GraphStore g = declared_store();
    for (std::uint64_t id = 1; id <= kNodes; ++id) EXPECT_TRUE(g.apply(mu::InsertNode{node(id, {L(1)}, {}, 1)}));
    for (std::uint64_t id = 1; id < kNodes; ++id) EXPECT_TRUE(g.apply(mu::InsertEdge{edge(id, id, id + 1, 1, {}, 2)}));
    return g;
  };
  std::vector<GraphReadView::NodeDeletion> batch;
  for (std::uint64_t id = 3; id <= kNodes; id += 3) batch.push_back({N(id), true});
  const GraphStore single_store = store();
  GraphReadView single{single_store};
  for (const auto& d : batch) ASSERT_TRUE(single.apply(mu::DeleteNode{d.node, true, single_store.revision()}));
  for (std::uint64_t id = 1; id < kNodes; ++id) ASSERT_EQ(single.edge(EdgeId(id)).has_value(), id % 3 == 1) << id;
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    const GraphStore batched_store = store();
    GraphReadView batched{batched_store};
    // The pool's workers awake and looking for work as the batch starts.
    std::atomic<std::uint64_t> spun{0};
    types::parallel_for(
        tbb::blocked_range<std::uint64_t>(0, 1 << 16, 1),
        [&](const tbb::blocked_range<std::uint64_t>& r) { spun.fetch_add(r.size(), std::memory_order_relaxed); });
    std::size_t applied = 0;
    std::vector<EdgeId> detached;
    ASSERT_TRUE(batched.delete_nodes(batch, batched_store.revision(), applied, &detached));
    EXPECT_EQ(applied, batch.size());
    EXPECT_EQ(detached.size(), 2 * batch.size() - (kNodes % 3 == 0 ? 1 : 0));  // the last node has no next
    EXPECT_EQ(batched.node_count(), single.node_count());
    EXPECT_EQ(batched.edge_count(), single.edge_count());
    for (std::uint64_t id = 1; id < kNodes; ++id) ASSERT_EQ(batched.edge(EdgeId(id)).has_value(), id % 3 == 1) << id;
  }
}

// An entry shares its store row's labels until the statement writes one of
// them: a write changes that node's labels alone, whatever made its entry (a
// property write, a batch deletion beside it), and the store keeps its own.
TEST(ReadViewLabels, AWriteChangesOnlyItsNodesLabels) {
  const GraphStore g = fixture();
  const std::uint64_t rev = g.revision();
  using D = GraphReadView::NodeDeletion;
  struct Case {
    const char* name;
    std::vector<D> batch;  // deleted first
    std::vector<GraphMutation> writes;
    std::string labels;                     // nodes 1..7, then the scans by label
    std::optional<std::string_view> error;  // of the last write
  };
  const std::string stored = "1: 1|2: 1 2|3: 1 2|4:|5:|6:|7:|L1: 0 1 2|L2: 1 2|L3:";
  const std::vector<Case> cases = {
      {"entries made by property writes",
       {},
       {mu::SetNodeProperty{N(2), P(1), I(5), rev}, mu::SetNodeProperty{N(3), P(1), I(5), rev}},
       stored,
       {}},
      {"a label added to a node a property write touched",
       {},
       {mu::SetNodeProperty{N(2), P(1), I(5), rev}, mu::AddNodeLabels{N(2), {L(3)}, rev}},
       "1: 1|2: 1 2 3|3: 1 2|4:|5:|6:|7:|L1: 0 1 2|L2: 1 2|L3: 1",
       {}},
      {"a label removed from one of two nodes with the same labels",
       {},
       {mu::SetNodeProperty{N(2), P(1), I(5), rev}, mu::SetNodeProperty{N(3), P(1), I(5), rev},
        mu::RemoveNodeLabels{N(3), {L(1)}, rev}},
       "1: 1|2: 1 2|3: 2|4:|5:|6:|7:|L1: 0 1|L2: 1 2|L3:",
       {}},
      {"labels added and removed on one node",
       {},
       {mu::AddNodeLabels{N(1), {L(2)}, rev}, mu::RemoveNodeLabels{N(1), {L(1)}, rev},
        mu::AddNodeLabels{N(5), {L(3)}, rev}},
       "1: 2|2: 1 2|3: 1 2|4:|5: 3|6:|7:|L1: 1 2|L2: 0 1 2|L3: 4",
       {}},
      {"labels written after a batch deletion",
       {{N(1), true}, {N(5), false}, {N(6), false}},
       {mu::AddNodeLabels{N(2), {L(3)}, rev}, mu::RemoveNodeLabels{N(3), {L(2)}, rev},
        mu::AddNodeLabels{N(7), {L(1)}, rev}},
       "1 deleted|2: 1 2 3|3: 1|4:|5 deleted|6 deleted|7: 1|L1: 1 2 6|L2: 1|L3: 1",
       {}},
      {"a label written to a node the batch deleted",
       {{N(2), true}, {N(3), true}},
       {mu::AddNodeLabels{N(3), {L(3)}, rev}},
       "1: 1|2 deleted|3 deleted|4:|5:|6:|7:|L1: 0|L2:|L3:",
       "node does not exist"},
  };
  const auto labels_of = [](const GraphReadView& v) {
    std::string out;
    for (std::uint64_t id = 1; id <= 7; ++id) {
      const auto n = v.node(N(id));
      out += n ? fmt::format("{}:", id) : fmt::format("{} deleted", id);
      if (n)
        for (LabelId l : n->labels()) out += fmt::format(" {}", l.value);
      out += "|";
    }
    for (std::uint64_t label : {1, 2, 3}) {
      out += fmt::format("L{}:", label);
      for (std::uint32_t d : drain(v.scan_node_denses(L(label), LayerMask::all()))) out += fmt::format(" {}", d);
      if (label != 3) out += "|";
    }
    return out;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphReadView v{g};
    std::size_t applied = 0;
    ASSERT_TRUE(v.delete_nodes(c.batch, rev, applied));
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      const auto r = v.apply(c.writes[i]);
      if (i + 1 == c.writes.size() && c.error) {
        expect_error(r, ErrorCode::QueryType, *c.error);
      } else {
        ASSERT_TRUE(r) << r.error().message();
      }
    }
    EXPECT_EQ(labels_of(v), c.labels);
    EXPECT_EQ(labels_of(GraphReadView{g}), stored);
  }
}

// The page-table reads of node stamps answer what node_dense answers at
// every index: store rows, rows the store deleted, rows the statement
// changed, deleted or created, and indexes past them all.
TEST(ReadViewNodeStamps, AnswerWhatNodeDenseAnswers) {
  const GraphStore g = fixture();
  const std::uint64_t rev = g.revision() + 1;
  const std::vector<std::pair<std::string, std::vector<GraphMutation>>> cases = {
      {"the store alone", {}},
      {"changed, deleted and created nodes",
       {mu::SetNodeProperty{N(2), P(1), I(7), rev}, mu::AddNodeLabels{N(3), {L(2)}, rev},
        mu::DeleteNode{N(5), false, rev}, mu::DeleteNode{N(1), true, rev}, mu::InsertNode{node(20, {L(1)}, {}, rev)},
        mu::InsertNode{node(21, {}, {}, rev, Layer::WORKSPACE)}, mu::DeleteNode{N(20), false, rev}}},
  };
  for (const auto& [name, mutations] : cases) {
    SCOPED_TRACE(name);
    GraphReadView view{g};
    for (const GraphMutation& m : mutations) ASSERT_TRUE(view.apply(m));
    const GraphReadView::NodeStamps stamps(view);
    for (std::uint32_t d = 0; d < g.node_rows() + 4; ++d) {
      SCOPED_TRACE(d);
      const auto seen = view.node_dense(d);
      const auto stamp = stamps.at(d);
      ASSERT_EQ(stamp.has_value(), seen.has_value());
      if (!seen) continue;
      EXPECT_EQ(stamp->id, seen->id());
      EXPECT_EQ(stamp->layer, seen->layer());
      EXPECT_EQ(stamp->revision, seen->revision());
    }
  }
}

TEST(DenseOverlay, FindsEveryStoredEntryAcrossItsLookupFilter) {
  // Entries put one by one and visited in ascending batches, past the size
  // at which lookups first consult a bit per held index.
  DenseOverlay<int> overlay;
  std::set<std::uint32_t> held;
  for (std::uint32_t d = 0; d < 15000; d += 3) {
    overlay.put_stored(d, static_cast<int>(d));
    held.insert(d);
  }
  std::vector<std::uint32_t> batch;
  for (std::uint32_t d = 1; d < 40000; d += 7) batch.push_back(d);
  std::size_t made = 0;
  overlay.visit_ascending(
      batch,
      [&](std::uint32_t d) {
        ++made;
        held.insert(d);
        return static_cast<int>(d);
      },
      [](int& value) { value = -value; });
  EXPECT_EQ(made, batch.size() - std::count_if(batch.begin(), batch.end(),
                                               [](std::uint32_t d) { return d % 3 == 0 && d < 15000; }));
  EXPECT_EQ(overlay.size(), held.size());
  for (std::uint32_t d = 0; d < 41000; ++d) {
    const int* entry = overlay.get(d);
    ASSERT_EQ(entry != nullptr, held.contains(d)) << d;
    if (entry) {
      const bool visited = d % 7 == 1 && d < 40000;
      EXPECT_EQ(*entry, visited ? -static_cast<int>(d) : static_cast<int>(d)) << d;
    }
    EXPECT_EQ(overlay.find(d) != overlay.end(), held.contains(d)) << d;
  }
  std::vector<std::uint32_t> order;
  for (const auto& [d, value] : overlay) order.push_back(d);
  EXPECT_TRUE(std::equal(order.begin(), order.end(), held.begin(), held.end()));
}

// Entries put one by one, batches appended past the end of the sorted run,
// merged into it, or few enough to go to the map, and created entries after
// them: every lookup, every iteration (from the start and from any entry
// found) and the size answer what an ordered map of the same writes does.
struct OverlayStep {
  enum Kind { Put, Batch, Create, Reserve } kind;
  std::uint32_t from, to, step;  // the indexes from, from + step, ... below to; Reserve: room for `from`
};

TEST(DenseOverlay, AnswersAsAnOrderedMapOfTheSameWrites) {
  using S = OverlayStep;
  const std::vector<std::pair<const char*, std::vector<OverlayStep>>> cases = {
      {"ascending batches past the run's end", {{S::Batch, 0, 6000, 2}, {S::Batch, 6001, 12000, 3}}},
      {"a batch below the run's end, over entries it holds, merges",
       {{S::Batch, 5000, 11000, 2}, {S::Batch, 0, 9000, 3}, {S::Batch, 100, 200, 1}}},
      {"a small batch below the run's end goes to the map, then a put over it",
       {{S::Batch, 0, 40000, 2}, {S::Batch, 101, 341, 2}, {S::Put, 201, 221, 2}, {S::Batch, 0, 400, 5}}},
      {"puts past the lookup filter's size, then batches among them",
       {{S::Put, 0, 15000, 3}, {S::Batch, 1, 40000, 7}, {S::Put, 2, 30, 1}, {S::Batch, 30000, 50000, 1}}},
      {"a few puts and a batch, below the filter's size", {{S::Put, 9, 12, 1}, {S::Batch, 0, 20, 2}}},
      {"created entries after the batches", {{S::Batch, 10, 9000, 3}, {S::Create, 9000, 9100, 1}}},
      {"a batch past the run's end over map entries and created ones",
       {{S::Put, 20000, 20050, 5},
        {S::Batch, 0, 6000, 2},
        {S::Batch, 6001, 20100, 3},
        {S::Create, 30000, 30100, 1},
        {S::Batch, 30000, 30100, 2}}},
      {"room reserved, batches past the end into it, then one merged below it",
       {{S::Reserve, 5000, 0, 0},
        {S::Batch, 0, 100, 1},
        {S::Batch, 100, 6000, 7},
        {S::Batch, 6000, 9000, 1},
        {S::Reserve, 20000, 0, 0},
        {S::Batch, 1, 9000, 5}}},
  };
  for (const auto& [name, steps] : cases) {
    SCOPED_TRACE(name);
    DenseOverlay<int> overlay;
    std::map<std::uint32_t, int> model;
    std::uint32_t limit = 0;
    for (const OverlayStep& step : steps) {
      std::vector<std::uint32_t> denses;
      for (std::uint32_t d = step.from; d < step.to; d += step.step) denses.push_back(d);
      limit = std::max(limit, step.to + 10);
      if (step.kind == S::Reserve) {
        const auto [spare, bytes] = overlay.reserve_run(step.from);
        EXPECT_GE(bytes, std::size_t{step.from} * 8);
        if (bytes != 0) std::memset(spare, 0xab, bytes);  // the room is the caller's to touch
      } else if (step.kind == S::Put) {
        for (std::uint32_t d : denses) {
          overlay.put_stored(d, static_cast<int>(d) + 7);
          model[d] = static_cast<int>(d) + 7;
        }
      } else if (step.kind == S::Create) {
        for (std::uint32_t d : denses) {
          overlay.push_created(d, -static_cast<int>(d));
          model[d] = -static_cast<int>(d);
        }
      } else {
        std::size_t made = 0, expected = 0;
        overlay.visit_ascending(
            denses,
            [&](std::uint32_t d) {
              ++made;
              return static_cast<int>(d);
            },
            [](int& value) { value += 1'000'000; });
        for (std::uint32_t d : denses) {
          auto [it, fresh] = model.try_emplace(d, static_cast<int>(d));
          expected += fresh ? 1 : 0;
          it->second += 1'000'000;
        }
        EXPECT_EQ(made, expected);
      }
    }
    ASSERT_EQ(overlay.size(), model.size());
    EXPECT_EQ(overlay.empty(), model.empty());
    std::vector<std::pair<std::uint32_t, int>> seen(overlay.begin(), overlay.end());
    ASSERT_EQ(seen, (std::vector<std::pair<std::uint32_t, int>>(model.begin(), model.end())));
    for (std::uint32_t d = 0; d < limit; ++d) {
      const int* entry = overlay.get(d);
      const auto want = model.find(d);
      ASSERT_EQ(entry != nullptr, want != model.end()) << d;
      if (entry) {
        ASSERT_EQ(*entry, want->second) << d;
      }
      const auto found = overlay.find(d);
      ASSERT_EQ(found != overlay.end(), want != model.end()) << d;
      // From an entry found, iteration goes on with the entries above it.
      if (want != model.end() && d % 101 == 0) {
        std::vector<std::pair<std::uint32_t, int>> tail(found, overlay.end());
        ASSERT_EQ(tail, (std::vector<std::pair<std::uint32_t, int>>(want, model.end()))) << d;
      }
    }
  }
}

TEST(OverlayProperties, SortedByIdFirstWriteOfARepeatStands) {
  OverlayProperties p{{P(3), I(3)}, {P(1), I(1)}, {P(3), I(4)}};
  ASSERT_EQ(p.size(), 2u);
  EXPECT_EQ(p.begin()->first, P(1));
  EXPECT_EQ(p.find(P(3))->second.as_integer(), 3);
  p.insert_or_assign(P(2), I(2));
  p.insert_or_assign(P(3), I(5));
  std::vector<std::pair<std::uint64_t, std::int64_t>> got;
  for (const auto& [id, value] : p) got.emplace_back(id.value, value.as_integer());
  EXPECT_EQ(got, (std::vector<std::pair<std::uint64_t, std::int64_t>>{{1, 1}, {2, 2}, {3, 5}}));
  EXPECT_EQ(p.find(P(4)), p.end());
}

// Entries keep their lists out of line (in the view's arena while in the
// view): a copy owns its lists, so it outlives the view and changes apart
// from the entry it came from, and a move leaves empty lists behind.
TEST(OverlayEntries, CopiesOwnTheirListsAndMovesLeaveThemEmpty) {
  const GraphStore g = fixture();
  const std::uint64_t rev = g.revision();
  const std::string text = "a text longer than any inline form of a string value";
  struct Kept {
    const char* name;
    OverlayNode node;
    std::vector<std::uint64_t> labels;
    std::vector<std::pair<std::uint64_t, std::string>> properties;
  };
  std::vector<Kept> kept;
  OverlayEdge edge_copy;
  const auto labels_of = [](const OverlayNode& n) {
    std::vector<std::uint64_t> out;
    for (LabelId l : n.labels) out.push_back(l.value);
    return out;
  };
  const auto properties_of = [](const OverlayProperties& p) {
    std::vector<std::pair<std::uint64_t, std::string>> out;
    for (const auto& [id, value] : p)
      out.emplace_back(id.value, value.kind() == types::ValueKind::Integer ? std::to_string(value.as_integer())
                                                                           : std::string(value.as_string().view()));
    return out;
  };
  {
    GraphReadView v{g};
    ASSERT_TRUE(v.apply(mu::SetNodeProperty{N(2), P(3), S(text), rev}));
    ASSERT_TRUE(v.apply(mu::AddNodeLabels{N(2), {L(3)}, rev}));
    ASSERT_TRUE(v.apply(mu::SetNodeProperty{N(3), P(4), I(4), rev}));
    ASSERT_TRUE(v.apply(mu::RemoveNodeLabels{N(1), {L(1)}, rev}));
    ASSERT_TRUE(v.apply(mu::InsertNode{node(50, {L(2), L(1)}, {{P(5), S(text)}, {P(1), I(50)}}, rev)}));
    ASSERT_TRUE(v.apply(mu::SetEdgeProperty{EdgeId(100), P(2), S(text), rev}));
    ASSERT_TRUE(v.apply(mu::DeleteNode{N(5), false, rev}));
    for (const auto& [name, id] :
         std::vector<std::pair<const char*, std::uint64_t>>{{"labels and a property written", 2},
                                                            {"a property written", 3},
                                                            {"its only label removed", 1},
                                                            {"created", 50},
                                                            {"deleted", 5}}) {
      const OverlayNode* entry = id == 5 ? &v.nodes().find(4)->second : v.node(N(id))->overlay();
      ASSERT_NE(entry, nullptr) << name;
      kept.push_back({name, *entry, labels_of(*entry), properties_of(entry->properties)});
    }
    edge_copy = *v.edge(EdgeId(100))->overlay();
  }
  // The view and its arena are gone; the copies read what the entries held.
  ASSERT_EQ(kept.size(), 5u);
  EXPECT_EQ(kept[0].labels, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(kept[1].labels, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_TRUE(kept[2].labels.empty());
  EXPECT_EQ(kept[3].labels, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(kept[3].properties.size(), 2u);
  EXPECT_TRUE(kept[4].node.deleted);
  EXPECT_TRUE(kept[4].properties.empty());
  for (Kept& k : kept) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(labels_of(k.node), k.labels);
    EXPECT_EQ(properties_of(k.node.properties), k.properties);
    // A copy changes apart from the entry it was copied from.
    OverlayNode changed = k.node;
    changed.labels.edit(std::pmr::get_default_resource()).push_back(L(9));
    changed.properties.insert_or_assign(P(3), I(-3));
    EXPECT_EQ(labels_of(k.node), k.labels);
    EXPECT_EQ(properties_of(k.node.properties), k.properties);
    EXPECT_EQ(changed.labels.size(), k.labels.size() + 1);
    EXPECT_EQ(changed.properties.find(P(3))->second.as_integer(), -3);
    EXPECT_NE(changed.properties, k.node.properties);
    // Copied over, the changed one equals it again; moved, it is empty.
    changed = k.node;
    EXPECT_EQ(labels_of(changed), k.labels);
    EXPECT_EQ(changed.properties, k.node.properties);
    OverlayNode moved = std::move(changed);
    EXPECT_EQ(labels_of(moved), k.labels);
    EXPECT_EQ(properties_of(moved.properties), k.properties);
    EXPECT_EQ(changed.labels.size(), 0u);  // NOLINT(bugprone-use-after-move): what a move leaves is the point
    EXPECT_TRUE(changed.properties.empty());
    EXPECT_EQ(changed.properties, OverlayProperties());
  }
  EXPECT_EQ(edge_copy.id, EdgeId(100));
  EXPECT_EQ(properties_of(edge_copy.properties), (std::vector<std::pair<std::uint64_t, std::string>>{{2, text}}));
  EXPECT_EQ(OverlayProperties::from_sorted(OverlayProperties::Entries()), OverlayProperties());
}

TEST(MergedProperties, StatementValuesReplaceAndNullsHide) {
  std::vector<PropertyPair> stored{{P(1), S("x")}, {P(3), S("z")}};
  OverlayProperties statement{{P(2), S("y")}, {P(3), ScalarValue()}};
  auto merged = merged_properties(stored, statement);
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].first, P(1));
  EXPECT_EQ(merged[1].first, P(2));
  EXPECT_EQ(merged[1].second.as_string().view(), "y");
}

}  // namespace
}  // namespace qv::cypher::graph_read_view_test

namespace qv::cypher::graph_read_view_test {
namespace {

// Many nodes force the table to grow several times; each node's list stays
// in creation order, and unknown nodes (id 0 included) have none.
TEST(CreatedAdjacency, KeepsEachNodesRelationshipsInOrderAcrossGrowth) {
  CreatedAdjacency adjacency;
  std::map<std::uint64_t, std::vector<std::uint32_t>> expected;
  std::uint32_t dense = 1000;
  for (std::uint64_t round = 0; round < 3; ++round) {
    for (std::uint64_t n = 1; n <= 500; n += 1 + round) {
      adjacency.add(NodeId(n), dense);
      expected[n].push_back(dense++);
    }
  }
  for (std::uint64_t n = 0; n <= 501; ++n) {
    std::vector<std::uint32_t> got{7};
    adjacency.append_to(NodeId(n), got);
    std::vector<std::uint32_t> want{7};
    if (auto it = expected.find(n); it != expected.end()) want.insert(want.end(), it->second.begin(), it->second.end());
    EXPECT_EQ(got, want) << n;
  }
}

}  // namespace
}  // namespace qv::cypher::graph_read_view_test

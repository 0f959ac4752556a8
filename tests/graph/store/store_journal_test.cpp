#include <gtest/gtest.h>

#include <cmath>

#include "graph/store/graph_store.h"
#include "graph/store/shared_backing.h"
#include "graph/store_test_util.h"
#include "support/graph_store_test_access.h"

namespace qv::graph::store_journal_test {
namespace {

using namespace store_test;

TEST(StoreJournal, DeltaForAnotherRevisionIsAnError) {
  GraphStore g = declared_store();
  ASSERT_TRUE(g.insert_node(node(1, {}, {}, 3)));
  auto stale = g.device_delta(2);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().code(), ErrorCode::InvalidData);
  auto ids = g.change_ids(2);
  ASSERT_TRUE(ids);
  EXPECT_TRUE(ids->nodes.empty());
  ASSERT_TRUE(g.device_delta(3));
}

TEST(StoreJournal, DeltaCarriesCompleteRowsAndLiveAdjacency) {
  GraphStore g = declared_store();
  ASSERT_TRUE(g.insert_node(node(1, {L(2)}, {{P(1), I(1)}}, 1)));
  ASSERT_TRUE(g.insert_node(node(2, {}, {}, 1)));
  ASSERT_TRUE(g.insert_edge(edge(1, 1, 2, 1, {}, 1)));
  ASSERT_TRUE(g.insert_edge(edge(2, 1, 2, 1, {}, 1)));
  // Revision 2: a node inserted and deleted, a relationship property, a deletion.
  ASSERT_TRUE(g.insert_node(node(3, {L(1)}, {{P(2), S("gone")}}, 2)));
  ASSERT_TRUE(g.delete_node(N(3), false, 2));
  ASSERT_TRUE(g.set_edge_property(E(1), P(1), I(9), 2));
  ASSERT_TRUE(g.delete_edge(E(2), 2));
  ASSERT_TRUE(g.set_node_property(N(1), P(1), I(5), 2));
  auto d = g.device_delta(2);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->revision, 2u);
  EXPECT_EQ(d->node_rows, 3u);
  EXPECT_EQ(d->edge_rows, 2u);
  ASSERT_EQ(d->nodes.size(), 2u);
  EXPECT_EQ(d->nodes[0].row, 0u);
  EXPECT_EQ(d->nodes[0].properties.size(), 1u);
  EXPECT_EQ(d->nodes[0].properties[0].second, I(5));
  EXPECT_EQ(d->nodes[1].row, 2u);
  EXPECT_FALSE(d->nodes[1].live);
  EXPECT_EQ(label_values(d->nodes[1].labels), (std::vector<std::uint64_t>{1}));
  EXPECT_EQ(d->nodes[1].properties[0].second, S("gone"));
  ASSERT_EQ(d->relationships.size(), 2u);
  EXPECT_TRUE(d->relationships[0].live);
  EXPECT_FALSE(d->relationships[1].live);
  ASSERT_EQ(d->outgoing.size(), 1u);
  EXPECT_EQ(d->outgoing[0].row, 0u);
  EXPECT_EQ(d->outgoing[0].edges, (std::vector<std::uint32_t>{0}));  // the deleted one is left out
  ASSERT_EQ(d->incoming.size(), 1u);
  EXPECT_EQ(d->incoming[0].neighbors, (std::vector<std::uint32_t>{0}));
  auto ids = g.change_ids(2);
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->nodes, (std::vector<NodeId>{N(1), N(3)}));
  EXPECT_EQ(ids->relationships, (std::vector<EdgeId>{E(1), E(2)}));
}

// Each delta row holds what the store reads back for it (absent and null
// properties left out, ascending property order, a mixed column's values of
// either kind) in a list of exactly that length, which the image accounts.
TEST(StoreJournal, DeltaRowsHoldTheStoredValuesExactly) {
  struct Case {
    const char* what;
    bool mixed;
  };
  for (const Case& c : {Case{"typed columns", false}, Case{"with a mixed column", true}}) {
    SCOPED_TRACE(c.what);
    GraphStore g = declared_store();
    ASSERT_TRUE(g.insert_node(node(1, {}, {{P(1), I(1)}, {P(2), S("one")}}, 1)));
    ASSERT_TRUE(g.insert_node(node(2, {L(1)}, {{P(4), ScalarValue::float_(0.5)}, {P(1), I(2)}, {P(3), S("two")}}, 2)));
    ASSERT_TRUE(g.insert_node(node(3, {}, {{P(2), ScalarValue()}, {P(5), ScalarValue::boolean(true)}}, 2)));
    ASSERT_TRUE(g.insert_node(node(4, {}, {}, 2)));
    if (c.mixed) {
      ASSERT_TRUE(g.insert_node(node(5, {}, {{P(1), S("five")}, {P(2), I(5)}}, 2)));
    }
    auto d = g.device_delta(2);
    ASSERT_TRUE(d);
    ASSERT_EQ(d->nodes.size(), c.mixed ? 4u : 3u);
    for (const NodeDeviceDelta& e : d->nodes) {
      SCOPED_TRACE(e.id.value);
      auto view = g.node(e.id);
      ASSERT_TRUE(view);
      EXPECT_EQ(e.properties, view->properties());
      EXPECT_EQ(e.properties.capacity(), e.properties.size());
    }
    EXPECT_EQ(d->nodes[0].properties.size(), 3u);
    EXPECT_EQ(d->nodes[1].properties, (std::vector<PropertyPair>{{P(5), ScalarValue::boolean(true)}}));
    EXPECT_TRUE(d->nodes[2].properties.empty());
    if (c.mixed) {
      EXPECT_EQ(d->nodes[3].properties, (std::vector<PropertyPair>{{P(1), S("five")}, {P(2), I(5)}}));
    }
  }
}

TEST(StoreJournal, MissingRowsAreReported) {
  GraphStore g = declared_store();
  GraphStoreTestAccess::journal(g).nodes.add(4);
  auto ids = g.change_ids(0);
  ASSERT_FALSE(ids);
  EXPECT_EQ(ids.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(ids.error().message(), "graph change journal references a missing node row");
}

TEST(StoreJournal, NewRevisionStartsAFreshJournalWithoutTouchingCopies) {
  GraphStore g = declared_store();
  ASSERT_TRUE(g.insert_node(node(1, {}, {}, 1)));
  const GraphStore copy = g;
  ASSERT_TRUE(g.insert_node(node(2, {}, {}, 2)));
  EXPECT_EQ(g.change_journal().nodes.cardinality(), 1u);
  EXPECT_TRUE(g.change_journal().nodes.contains(1u));
  EXPECT_EQ(copy.change_journal().revision, 1u);
  EXPECT_TRUE(copy.change_journal().nodes.contains(0u));
}

// The device-side generation built from the store's deltas reads the same
// rows as the store itself, and can be bound back to the store.
TEST(StoreBacking, DeltasRebuildTheStoreAndRebind) {
  GraphStore g = declared_store();
  GraphSharedBacking b;
  auto step = [&](std::uint64_t revision) {
    auto d = g.device_delta(revision);
    ASSERT_TRUE(d);
    GraphSharedBacking next = b.clone();
    auto r = next.apply_device_delta_inner(*d);
    ASSERT_TRUE(r) << r.error().message();
    b = std::move(next);
  };
  ASSERT_TRUE(g.insert_node(node(1, {L(1)}, {{P(1), I(1)}, {P(2), S("a")}}, 1)));
  ASSERT_TRUE(g.insert_node(node(2, {}, {}, 1)));
  ASSERT_TRUE(g.insert_edge(edge(1, 1, 2, 1, {{P(3), I(3)}}, 1)));
  step(1);
  ASSERT_TRUE(g.set_node_property(N(1), P(2), ScalarValue::null(), 2));
  ASSERT_TRUE(g.add_node_labels(N(2), {L(2)}, 2));
  ASSERT_TRUE(g.delete_edge(E(1), 2));
  step(2);
  EXPECT_EQ(b.revision, 2u);
  EXPECT_EQ(*b.edge_live.get(0), 0);
  EXPECT_FALSE(b.node_properties.get(0, P(2)));

  // Adjacency directions are the device's business; give them the right shape.
  b.outgoing = Csr::from_columns({0, 0, 0}, {}, {});
  b.incoming = Csr::from_columns({0, 0, 0}, {}, {});
  GraphStore before = g;
  ASSERT_TRUE(g.rebind_shared(b.clone()));
  EXPECT_EQ(g.nodes().label_deltas.len(), 0u);
  for (std::uint64_t id : {1, 2}) {
    auto was = before.node(N(id));
    auto now = g.node(N(id));
    ASSERT_TRUE(now);
    EXPECT_EQ(label_values(now->labels()), label_values(was->labels()));
    EXPECT_EQ(now->properties(), was->properties());
    EXPECT_EQ(now->revision(), was->revision());
  }
  b.revision = 1;
  GraphStore untouched = g;
  auto stale = g.rebind_shared(b.clone());
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), "shared graph backing does not match the published graph generation");
}

TEST(StoreBacking, DeltaChecks) {
  auto base = [] {
    GraphSharedBacking b;
    b.revision = 5;
    for (std::uint64_t i = 0; i < 4; ++i) {
      b.node_ids.push(N(100 + i));
      b.node_layers.push(Layer::OBSERVED);
      b.node_revisions.push(1);
      b.node_live.push(1);
      EXPECT_TRUE(b.node_labels.push(std::vector<StoreLabelId>{}));
      EXPECT_TRUE(b.node_properties.push_row({}));
    }
    return b;
  };
  auto rec = [](std::uint32_t row, std::uint64_t id) {
    NodeDeviceDelta n;
    n.row = row;
    n.id = N(id);
    n.revision = 6;
    return n;
  };
  struct Case {
    const char* name;
    GraphDeviceDelta delta;
    const char* message;  // nullptr: accepted
  };
  std::vector<Case> cases;
  cases.push_back({"same revision", GraphDeviceDelta{{}, {}, {}, {}, 5, 4, 0}, nullptr});
  cases.push_back(
      {"older revision", GraphDeviceDelta{{}, {}, {}, {}, 4, 4, 0}, "graph delta moves a shared generation backwards"});
  cases.push_back(
      {"fewer rows", GraphDeviceDelta{{}, {}, {}, {}, 6, 3, 0}, "graph delta moves a shared generation backwards"});
  cases.push_back(
      {"two appends out of order", GraphDeviceDelta{{rec(5, 105), rec(4, 104)}, {}, {}, {}, 6, 6, 0}, nullptr});
  cases.push_back(
      {"gap", GraphDeviceDelta{{rec(5, 105)}, {}, {}, {}, 6, 6, 0}, "graph delta contains a non-contiguous node row"});
  cases.push_back({"omitted append", GraphDeviceDelta{{rec(4, 104)}, {}, {}, {}, 6, 6, 0},
                   "graph delta omits an appended node row"});
  cases.push_back({"stable id", GraphDeviceDelta{{rec(3, 999)}, {}, {}, {}, 6, 4, 0},
                   "graph delta attempts to replace a stable node ID"});
  EdgeDeviceDelta bad_edge;
  bad_edge.row = 0;
  bad_edge.id = E(1);
  bad_edge.target = 4;
  cases.push_back({"edge target past nodes", GraphDeviceDelta{{}, {bad_edge}, {}, {}, 6, 4, 1},
                   "graph delta contains an invalid relationship row"});
  EdgeDeviceDelta good_edge = bad_edge;
  good_edge.target = 4;
  cases.push_back({"edge to appended node", GraphDeviceDelta{{rec(4, 104)}, {good_edge}, {}, {}, 6, 5, 1}, nullptr});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GraphSharedBacking b = base();
    const GraphSharedBacking published = b.clone();
    auto r = b.apply_device_delta_inner(c.delta);
    if (c.message == nullptr) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(b.revision, c.delta.revision);
      EXPECT_EQ(b.node_ids.len(), c.delta.node_rows);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
      EXPECT_EQ(r.error().message(), c.message);
    }
    EXPECT_EQ(published.node_ids.len(), 4u);
    EXPECT_EQ(published.revision, 5u);
  }
}

TEST(StoreBacking, ReplacePropertyRowWritesOnlyChanges) {
  PropertyColumns t;
  ASSERT_TRUE(t.push_row(std::vector<PropertyPair>{{P(1), S("a")}, {P(3), I(4)}}));
  ASSERT_TRUE(replace_property_row(t, 0, std::vector<PropertyPair>{{P(1), S("a")}}, true));
  EXPECT_FALSE(t.get(0, P(3)));
  EXPECT_EQ(*t.get(0, P(1)), S("a"));
  ASSERT_TRUE(replace_property_row(t, 0, std::vector<PropertyPair>{{P(5), ScalarValue::null()}}, false));
  EXPECT_FALSE(t.get(0, P(5)));
  ASSERT_TRUE(t.push_row(std::vector<PropertyPair>{{P(2), ScalarValue::float_(-0.0)}}));
  ASSERT_TRUE(replace_property_row(t, 1, std::vector<PropertyPair>{{P(2), ScalarValue::float_(0.0)}}, false));
  EXPECT_FALSE(std::signbit(t.get(1, P(2))->as_float()));
}

}  // namespace
}  // namespace qv::graph::store_journal_test

#include <gtest/gtest.h>

#include <string_view>

#include "graph/store/graph_store.h"
#include "graph/store_test_util.h"

namespace qv::graph::store_read_test {
namespace {

using namespace store_test;

TEST(StoreRead, LayerMaskText) {
  struct Case {
    std::uint8_t bits;
    const char* text;
    const char* debug;
  };
  const Case cases[] = {
      {0, "", "LayerMask(0x0)"},
      {1, "OBSERVED", "LayerMask(OBSERVED)"},
      {3, "OBSERVED | KNOWLEDGE", "LayerMask(OBSERVED | KNOWLEDGE)"},
      {6, "KNOWLEDGE | WORKSPACE", "LayerMask(KNOWLEDGE | WORKSPACE)"},
      {7, "OBSERVED | KNOWLEDGE | WORKSPACE", "LayerMask(OBSERVED | KNOWLEDGE | WORKSPACE)"},
      {8, "0x8", "LayerMask(0x8)"},
      {9, "OBSERVED | 0x8", "LayerMask(OBSERVED | 0x8)"},
      {255, "OBSERVED | KNOWLEDGE | WORKSPACE | 0xf8", "LayerMask(OBSERVED | KNOWLEDGE | WORKSPACE | 0xf8)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LayerMask{c.bits}.text(), c.text);
    EXPECT_EQ(LayerMask{c.bits}.debug(), c.debug);
  }
}

TEST(StoreRead, SumsOverMasksSaturate) {
  const LayerCounts counts{UINT64_MAX - 1, 5, 7};
  EXPECT_EQ(sum_in_mask(counts, LayerMask::all()), UINT64_MAX);
  EXPECT_EQ(sum_in_mask(counts, LayerMask{6}), 12u);
  EXPECT_EQ(sum_in_mask(counts, LayerMask{0}), 0u);
  EXPECT_EQ(sum_in_mask(counts, LayerMask{8}), 0u);
}

class StoreExpand : public ::testing::Test {
 protected:
  void SetUp() override {
    g = declared_store();
    // Rows are inserted out of id order so the sort is visible.
    ASSERT_TRUE(g.insert_node(node(30)));
    ASSERT_TRUE(g.insert_node(node(10)));
    ASSERT_TRUE(g.insert_node(node(20, {}, {}, 1, Layer::KNOWLEDGE)));
    ASSERT_TRUE(g.insert_edge(edge(9, 30, 20, 1)));
    ASSERT_TRUE(g.insert_edge(edge(4, 30, 10, 2)));
    ASSERT_TRUE(g.insert_edge(edge(3, 30, 10, 1)));
    ASSERT_TRUE(g.insert_edge(edge(5, 30, 30, 1)));
  }
  GraphStore g;
};

TEST_F(StoreExpand, OrdersByNeighbourThenRelationship) {
  auto out = g.expand_out(N(30), std::nullopt, LayerMask::all());
  ASSERT_TRUE(out);
  EXPECT_EQ(ids_of(*out), (std::vector<std::uint64_t>{3, 4, 9, 5}));
  EXPECT_EQ((*out)[0].second.id(), N(10));
  auto typed = g.expand_out(N(30), T(1), LayerMask::all());
  EXPECT_EQ(ids_of(*typed), (std::vector<std::uint64_t>{3, 9, 5}));
  auto observed = g.expand_out(N(30), std::nullopt, LayerMask::observed());
  EXPECT_EQ(ids_of(*observed), (std::vector<std::uint64_t>{3, 4, 5}));
  auto in = g.expand_in(N(30), std::nullopt, LayerMask::all());
  EXPECT_EQ(ids_of(*in), (std::vector<std::uint64_t>{5}));
  // After compaction rows ascend with ids, and the order is read off rows;
  // a later insert with a smaller id brings the id order back.
  ASSERT_TRUE(g.compact());
  EXPECT_EQ(ids_of(*g.expand_out(N(30), std::nullopt, LayerMask::all())), (std::vector<std::uint64_t>{3, 4, 9, 5}));
  ASSERT_TRUE(g.insert_node(node(1)));
  ASSERT_TRUE(g.insert_edge(edge(2, 30, 1, 1)));
  ASSERT_TRUE(g.insert_edge(edge(1, 30, 10, 1)));
  EXPECT_EQ(ids_of(*g.expand_out(N(30), std::nullopt, LayerMask::all())),
            (std::vector<std::uint64_t>{2, 1, 3, 4, 9, 5}));
}

TEST_F(StoreExpand, NodeOutsideTheMaskExpandsToNothing) {
  auto out = g.expand_in(N(20), std::nullopt, LayerMask::observed());
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
}

TEST_F(StoreExpand, IncidentIdsListSelfLoopOnce) {
  auto ids = g.incident_edge_ids(N(30));
  ASSERT_TRUE(ids);
  EXPECT_EQ(ids->size(), 4u);
  EXPECT_EQ((*ids)[0], E(3));
  EXPECT_EQ((*ids)[3], E(9));
}

TEST_F(StoreExpand, DeletedNodeAndRelationshipsDisappear) {
  ASSERT_TRUE(g.delete_edge(E(4), 2));
  EXPECT_EQ(ids_of(*g.expand_out(N(30), std::nullopt, LayerMask::all())), (std::vector<std::uint64_t>{3, 9, 5}));
  ASSERT_TRUE(g.delete_node(N(10), true, 3));
  for (auto r :
       {g.expand_out(N(10), std::nullopt, LayerMask::all()), g.expand_in(N(10), std::nullopt, LayerMask::all())}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code(), ErrorCode::QueryType);
    EXPECT_EQ(r.error().message(), "node does not exist");
  }
  EXPECT_FALSE(g.incident_edge_ids(N(10)));
  EXPECT_FALSE(g.edge(E(3)));
}

// The batched expansion keeps what expand_out and expand_in keep for each
// input row, in any layout of the store (logged, compacted, with deletions
// and a copy that shares the cached column tables), and skips input rows
// that are deleted, past the rows or outside the mask.
TEST_F(StoreExpand, BatchedExpansionKeepsWhatSingleExpansionKeeps) {
  ASSERT_TRUE(g.insert_node(node(40, {}, {}, 1, Layer::WORKSPACE)));
  ASSERT_TRUE(g.insert_edge(edge(6, 40, 30, 3, {}, 1, Layer::KNOWLEDGE)));
  ASSERT_TRUE(g.insert_edge(edge(7, 20, 30, 1)));
  const std::vector<std::optional<StoreRelationshipTypeId>> types = {std::nullopt, T(1), T(3)};
  const LayerMask masks[] = {LayerMask::all(), LayerMask::observed(), LayerMask::authority(), LayerMask{0}};
  auto check = [&](const GraphStore& s, const std::string& stage) {
    std::vector<std::uint32_t> rows = {3, 0, 1, 2, 99, 0};
    ExpansionBatch batch;
    for (Direction dir : {Direction::Outgoing, Direction::Incoming}) {
      for (const auto& type : types) {
        for (LayerMask mask : masks) {
          s.expand_rows(rows, dir, type, mask, batch);
          for (std::size_t i = 0; i < rows.size(); ++i) {
            SCOPED_TRACE(stage + " row " + std::to_string(rows[i]) + " mask " + std::to_string(mask.bits));
            std::vector<std::uint64_t> batched;
            for (std::size_t k = 0; k < batch.size(); ++k) {
              if (batch.inputs[k] == i) batched.push_back(s.edges().id_at(batch.edges[k]).value);
            }
            std::sort(batched.begin(), batched.end());
            std::vector<std::uint64_t> single;
            if (rows[i] < s.node_rows() && !s.node_is_deleted(rows[i])) {
              const NodeId id = s.nodes().id_at(rows[i]);
              auto x = dir == Direction::Outgoing ? s.expand_out(id, type, mask) : s.expand_in(id, type, mask);
              ASSERT_TRUE(x);
              single = ids_of(*x);
              std::sort(single.begin(), single.end());
            }
            EXPECT_EQ(batched, single);
          }
        }
      }
    }
  };
  check(g, "logged");
  GraphStore copy = g;
  ASSERT_TRUE(g.compact());
  check(g, "compacted");
  check(copy, "copy");
  ASSERT_TRUE(g.delete_edge(E(3), 2));
  ASSERT_TRUE(g.delete_node(N(40), true, 2));
  check(g, "deleted");
  (void)g.label_counts();
  (void)g.edge_type_counts();
  check(g, "counted");
}

// A store opened before validation may hold a relationship that is marked
// deleted (by its bit or a tombstone) while the adjacency still lists it:
// expansion must skip it all the same.
TEST_F(StoreExpand, MarkedDeletedButStillAdjacentIsSkipped) {
  const std::uint32_t row = 1;  // E(4), the second relationship inserted
  for (bool by_tombstone : {false, true}) {
    GraphStore::Parts parts = g.to_parts();
    if (by_tombstone) {
      parts.edges.tombstones.insert(map_key(0, row), Unit{});
    } else {
      parts.edges.deleted = BitVector({std::uint64_t{1} << row}, 4);
    }
    const GraphStore damaged = GraphStore::from_parts(std::move(parts));
    auto out = damaged.expand_out(N(30), std::nullopt, LayerMask::all());
    ASSERT_TRUE(out) << by_tombstone;
    EXPECT_EQ(ids_of(*out), (std::vector<std::uint64_t>{3, 9, 5})) << by_tombstone;
    auto in = damaged.expand_in(N(10), std::nullopt, LayerMask::all());
    ASSERT_TRUE(in) << by_tombstone;
    EXPECT_EQ(ids_of(*in), (std::vector<std::uint64_t>{3})) << by_tombstone;
  }
}

TEST(StoreRead, ScansFilterByLabelLayerAndDeletion) {
  GraphStore g = declared_store();
  ASSERT_TRUE(g.insert_node(node(1, {L(1)})));
  ASSERT_TRUE(g.insert_node(node(2, {L(2)})));
  ASSERT_TRUE(g.insert_node(node(3, {L(1), L(2)})));
  ASSERT_TRUE(g.insert_node(node(4, {L(1)})));
  ASSERT_TRUE(g.delete_node(N(2), false, 2));
  ASSERT_TRUE(g.remove_node_labels(N(4), {L(1)}, 2));
  auto collect = [&](std::optional<StoreLabelId> label, LayerMask mask) {
    std::vector<std::uint64_t> ids;
    for (NodeView v : g.scan_nodes(label, mask)) ids.push_back(v.id().value);
    return ids;
  };
  EXPECT_EQ(collect(std::nullopt, LayerMask::all()), (std::vector<std::uint64_t>{1, 3, 4}));
  EXPECT_EQ(collect(L(1), LayerMask::all()), (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(collect(L(2), LayerMask::all()), (std::vector<std::uint64_t>{3}));
  EXPECT_TRUE(collect(std::nullopt, LayerMask::knowledge()).empty());
  EXPECT_EQ(collect(std::nullopt, LayerMask::observed()).size(), 3u);
  // With the counts filled and only observed nodes, the layer column is skipped.
  (void)g.label_counts();
  EXPECT_FALSE(g.scan_nodes(std::nullopt, LayerMask::observed()).tests_layers());
  EXPECT_TRUE(g.scan_nodes(std::nullopt, LayerMask::knowledge()).tests_layers());
  EXPECT_EQ(collect(std::nullopt, LayerMask::observed()).size(), 3u);
}

TEST(StoreRead, ScanReadsBaseListsPastTheOverrides) {
  GraphStore::Parts parts;
  auto base = std::make_shared<LabelLists>();
  ASSERT_TRUE(base->push(std::vector<StoreLabelId>{L(1)}));
  ASSERT_TRUE(base->push(std::vector<StoreLabelId>{L(2)}));
  parts.nodes.labels = base;
  for (std::uint64_t id : {5, 6, 7}) {
    parts.nodes.lookup.insert_cow(id_row_key(id), static_cast<std::uint32_t>(parts.nodes.ids.len()));
    parts.nodes.ids.push(N(id));
    parts.nodes.layers.push(Layer::OBSERVED);
    parts.nodes.revisions.push(0);
    ASSERT_TRUE(parts.nodes.properties.push_row({}));
  }
  parts.nodes.set_labels(1, std::vector<StoreLabelId>{L(1)});
  GraphStore g = GraphStore::from_parts(std::move(parts));
  std::vector<std::uint64_t> ids;
  for (NodeView v : g.scan_nodes(L(1), LayerMask::all())) ids.push_back(v.id().value);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{5, 6}));
  EXPECT_TRUE(g.node_labels(2).empty());  // past the base lists, no override
  EXPECT_EQ(g.label_node_count(L(2), LayerMask::all()), 0u);
  EXPECT_EQ(g.label_node_count(L(1), LayerMask::all()), 2u);
}

TEST(StoreRead, CountsPerLayerLabelAndType) {
  GraphStore g = declared_store();
  ASSERT_TRUE(g.insert_node(node(1, {L(3), L(4)}, {}, 1, Layer::KNOWLEDGE)));
  ASSERT_TRUE(g.insert_node(node(2, {L(3)}, {}, 1, Layer::OBSERVED)));
  ASSERT_TRUE(g.insert_edge(edge(1, 1, 2, 2, {}, 1, Layer::KNOWLEDGE)));
  EXPECT_EQ(g.label_node_count(L(3), LayerMask::authority()), 2u);
  EXPECT_EQ(g.label_node_count(L(4), LayerMask::observed()), 0u);
  EXPECT_EQ(g.label_node_count(L(5), LayerMask::all()), 0u);
  EXPECT_EQ(g.relationship_count(T(2), LayerMask::knowledge()), 1u);
  EXPECT_EQ(g.node_count_in_layers(LayerMask::authority()), 2u);
  auto [labels, types] = g.optimizer_count_generations();
  EXPECT_EQ(labels.len(), 2u);
  EXPECT_EQ(types.len(), 1u);
  // A freshly built copy computes the same counts from scratch.
  GraphStore fresh = GraphStore::from_parts(g.to_parts());
  EXPECT_EQ(fresh.label_node_count(L(3), LayerMask::all()), 2u);
  EXPECT_EQ(fresh.live_counts(), (LiveCounts{2, 1}));
}

TEST(StoreRead, AdjustLayerCountSaturatesAndKeepsEntries) {
  LayerCountMap m;
  adjust_layer_count(m, map_key(0, 5), 1, true);
  adjust_layer_count(m, map_key(0, 5), 1, true);
  EXPECT_EQ(*m.get(map_key(0, 5)), (LayerCounts{0, 2, 0}));
  for (int i = 0; i < 3; ++i) adjust_layer_count(m, map_key(0, 5), 1, false);
  EXPECT_EQ(*m.get(map_key(0, 5)), (LayerCounts{0, 0, 0}));
  adjust_layer_count(m, map_key(0, 6), 2, false);
  EXPECT_EQ(*m.get(map_key(0, 6)), (LayerCounts{0, 0, 0}));
  m.insert_cow(map_key(0, 7), LayerCounts{UINT64_MAX, 0, 0});
  adjust_layer_count(m, map_key(0, 7), 0, true);
  EXPECT_EQ(m.get(map_key(0, 7))->at(0), UINT64_MAX);
}

TEST(StoreRead, PropertyKindTestsLookAtTheColumn) {
  GraphStore g = declared_store();
  ASSERT_TRUE(g.insert_node(node(1, {}, {{P(1), I(1)}, {P(2), I(2)}})));
  for (std::uint64_t id = 2; id < 10; ++id) ASSERT_TRUE(g.insert_node(node(id)));
  EXPECT_EQ(g.node_property_kind(P(1)), ColumnKind::Integer);
  EXPECT_NE(g.node_property_kind(P(1)), ColumnKind::String);
  EXPECT_NE(g.node_property_kind(P(3)), ColumnKind::Integer);
  ASSERT_TRUE(g.set_node_property(N(2), P(2), S("x"), 2));
  EXPECT_NE(g.node_property_kind(P(2)), ColumnKind::Integer);
  EXPECT_NE(g.node_property_kind(P(2)), ColumnKind::String);
}

// Counts computed from the columns (a store read back) equal the counts kept
// up to date by the writes, over several pages of rows, three types, every
// layer and deletions; a type whose rows are all deleted counts none.
TEST(StoreRead, RelationshipCountsFromTheColumnsEqualTheKeptOnes) {
  GraphStore g = declared_store();
  (void)g.edge_type_counts();  // kept from here on
  const Layer layers[] = {Layer::OBSERVED, Layer::KNOWLEDGE, Layer::WORKSPACE};
  for (std::uint64_t id = 1; id <= 50; ++id) ASSERT_TRUE(g.insert_node(node(id)));
  constexpr std::uint64_t kEdges = 5000;
  for (std::uint64_t e = 1; e <= kEdges; ++e) {
    const std::uint64_t type = e % 7 == 0 ? 3 : 1 + e % 2;
    ASSERT_TRUE(g.insert_edge(edge(e, 1 + e % 50, 1 + (e * 13) % 50, type, {}, 1, layers[(e / 3) % 3])));
  }
  for (std::uint64_t e = 7; e <= kEdges; e += 7) ASSERT_TRUE(g.delete_edge(E(e), 2));  // every row of type 3
  for (std::uint64_t e = 2; e <= kEdges; e += 11) {
    if (e % 7 != 0) {
      ASSERT_TRUE(g.delete_edge(E(e), 2));
    }
  }
  for (const char* how : {"from the parts", "after compaction"}) {
    SCOPED_TRACE(how);
    if (std::string_view(how) == "after compaction") {
      ASSERT_TRUE(g.compact());
    }
    const GraphStore fresh = GraphStore::from_parts(g.to_parts());
    for (std::uint64_t type = 1; type <= 3; ++type) {
      for (Layer layer : layers) {
        EXPECT_EQ(fresh.relationship_count(T(type), LayerMask::of(layer)),
                  g.relationship_count(T(type), LayerMask::of(layer)))
            << type << " " << static_cast<int>(layer);
      }
    }
    EXPECT_EQ(fresh.relationship_count(T(3), LayerMask::all()), 0u);
    EXPECT_GT(fresh.relationship_count(T(1), LayerMask::workspace()), 0u);
    EXPECT_EQ(fresh.edge_count_in_layers(LayerMask::all()), g.edge_count_in_layers(LayerMask::all()));
    EXPECT_EQ(fresh.edge_count_in_layers(LayerMask::all()), fresh.live_counts().relationships);
  }
}

}  // namespace
}  // namespace qv::graph::store_read_test

#include "graph/store_index/store_index_graph.h"

namespace qv::graph::store_read_test {
namespace {

using namespace store_test;

TEST(StoreRead, IndexGraphView) {
  GraphStore g = declared_store();
  ASSERT_TRUE(g.insert_node(node(4, {L(2)}, {{P(1), I(3)}}, 2, Layer::KNOWLEDGE)));
  ASSERT_TRUE(g.insert_node(node(5, {}, {}, 2)));
  ASSERT_TRUE(g.insert_edge(edge(9, 4, 5, 3, {{P(2), S("e")}}, 2)));
  const StoreIndexGraph view(g);
  const IndexGraph& ig = view;
  EXPECT_EQ(ig.node_rows(), 2u);
  EXPECT_EQ(ig.node_row(N(5)), 1u);
  EXPECT_EQ(ig.node_labels(0), (std::vector<types::LabelId>{L(2)}));
  EXPECT_EQ(*ig.node_property(0, P(1)), I(3));
  EXPECT_FALSE(ig.node_property(1, P(1)));
  EXPECT_EQ(ig.node_layer(0), Layer::KNOWLEDGE);
  EXPECT_EQ(ig.edge_type(0), T(3));
  EXPECT_EQ(ig.edge_target(0), 1u);
  EXPECT_EQ(ig.edge_properties(0).size(), 1u);
  EXPECT_EQ(ig.declared_properties().size(), 5u);
  EXPECT_EQ(ig.live_counts(), (std::pair<std::uint64_t, std::uint64_t>{2, 1}));
  EXPECT_EQ(ig.node_layer_totals(), (LayerTriple{1, 1, 0}));
  EXPECT_EQ(ig.revision(), 2u);
}

}  // namespace
}  // namespace qv::graph::store_read_test

#include "execution/backend/resident_image.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "execution/backend/resident_reference.h"

namespace qv::execution::resident_image_test {
namespace {

using graph::EdgeId;
using graph::NodeId;

graph::GraphStore small_store() {
  graph::GraphStore store;
  EXPECT_TRUE(store.apply(graph::mutation::DeclareRelationshipType{"KNOWS", graph::StoreRelationshipTypeId(1)}));
  for (std::uint64_t id : {10, 20, 30}) {
    graph::NodeInput node;
    node.id = NodeId{id};
    EXPECT_TRUE(store.insert_node(node).has_value());
  }
  graph::EdgeInput edge;
  edge.id = EdgeId{7};
  edge.source = NodeId{10};
  edge.target = NodeId{30};
  edge.relationship_type = graph::StoreRelationshipTypeId(1);
  EXPECT_TRUE(store.insert_edge(edge).has_value());
  return store;
}

TEST(ResidentProjectImage, GraphOnlyOfAnEmptySnapshot) {
  auto snapshot = types::Rc<graph::GraphSnapshot>::make();
  snapshot->revision = 9;
  const auto own_bytes = snapshot->resident_bytes();
  auto image = ResidentProjectImage::graph_only(snapshot);
  EXPECT_TRUE(image.node_rows.empty());
  EXPECT_TRUE(image.edge_rows.empty());
  EXPECT_EQ(image.project_id, types::ProjectId{});
  EXPECT_EQ(image.bookmark, (types::Bookmark{0, 9}));
  EXPECT_EQ(image.resident_bytes(), own_bytes);
}

TEST(ResidentProjectImage, GraphOnlyLeavesTheIdsToTheBackend) {
  auto store = small_store();
  auto snapshot = types::Rc<graph::GraphSnapshot>::make(*store.snapshot());
  auto image = ResidentProjectImage::graph_only(snapshot);
  EXPECT_TRUE(image.node_rows.empty());
  EXPECT_TRUE(image.edge_rows.empty());
  EXPECT_TRUE(image.graph.same(snapshot));
  const ResidentReference r = ResidentReference::from_image(std::move(image));
  EXPECT_EQ(r.node_rows.len(), 3u);
  EXPECT_EQ(r.node_rows.row(30), 2u);
  EXPECT_EQ(r.edge_rows.row(7), 0u);
  EXPECT_EQ(r.node_rows.row(7), std::nullopt);
}

TEST(ResidentProjectImage, BuildSharesTheFilingOfIdsOutOfOrder) {
  graph::GraphStore store;
  for (std::uint64_t id : {30, 10, 20}) {
    graph::NodeInput node;
    node.id = NodeId{id};
    EXPECT_TRUE(store.insert_node(node).has_value());
  }
  ASSERT_FALSE(store.nodes().lookup.empty());
  graph::TemporalStore temporal;
  graph::IndexCatalog catalog;
  auto image = ResidentProjectImage::build(types::ProjectId{}, types::Bookmark{1, 1}, store, temporal, catalog);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->node_rows.len(), 3u);
  const ResidentReference r = ResidentReference::from_image(*image);
  for (const auto& [id, row] : std::vector<std::pair<std::uint64_t, std::uint32_t>>{{30, 0}, {10, 1}, {20, 2}}) {
    EXPECT_EQ(graph::stable_id_row(image->node_rows, id), row) << id;
    EXPECT_EQ(r.node_rows.row(id), row) << id;
  }
  EXPECT_EQ(r.node_rows.row(40), std::nullopt);
}

TEST(ResidentProjectImage, BuildSharesTheStoreMapsAndCountsBytes) {
  auto store = small_store();
  graph::TemporalStore temporal;
  graph::IndexCatalog catalog;
  const auto project = *types::ProjectId::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  auto image = ResidentProjectImage::build(project, types::Bookmark{2, 5}, store, temporal, catalog);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  EXPECT_EQ(image->project_id, project);
  EXPECT_EQ(image->bookmark, (types::Bookmark{2, 5}));
  // Rows filed by the order of their ids alone get no map of their own.
  EXPECT_TRUE(image->node_rows.empty());
  EXPECT_EQ(ResidentReference::from_image(*image).node_rows.row(20), 1u);
  EXPECT_EQ(image->graph->node_ids.size(), 3u);
  EXPECT_EQ(image->resident_bytes(), image->graph->resident_bytes());

  auto again = ResidentProjectImage::build(project, types::Bookmark{2, 5}, store, temporal, catalog);
  EXPECT_EQ(again->resident_bytes(), image->resident_bytes());

  // A profile adds 104 bytes; a vector column 8 + 2·d + 8 + 1 a row;
  // canonical temporal columns add nothing.
  const auto base = image->resident_bytes();
  image->indexes.profile = *graph::EmbeddingProfile::new_(graph::Digest32{1}, graph::Digest32{2}, 4,
                                                          graph::EmbeddingDType::F16, true, graph::Similarity::Cosine);
  EXPECT_EQ(image->resident_bytes(), base + 104);
  graph::VectorDeviceImage vectors;
  vectors.dimension = 4;
  vectors.entity_ids = {1, 2};
  vectors.values.assign(8, 0);
  vectors.versions = {1, 1};
  vectors.active = {1, 0};
  image->indexes.vectors.push_back(vectors);
  EXPECT_EQ(image->resident_bytes(), base + 104 + 2 * (8 + 8 + 8 + 1));
  image->temporal_columns.resize(3);
  EXPECT_EQ(image->resident_bytes(), base + 104 + 50);
  graph::RollupDeviceColumn rollup;
  rollup.entity_ids = {1, 1, 2};
  image->temporal.rollups.push_back(rollup);
  EXPECT_EQ(image->resident_bytes(), base + 104 + 50 + 3 * 65);
}

}  // namespace
}  // namespace qv::execution::resident_image_test

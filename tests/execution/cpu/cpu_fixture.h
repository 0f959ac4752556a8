#pragma once
// A small hand-built graph snapshot for the CPU backend tests.

#include <gtest/gtest.h>

#include "execution/cpu/cpu_backend.h"

namespace qv::execution::testing {

struct NodeSpec {
  std::uint64_t id;
  std::vector<std::uint64_t> labels;
  std::vector<graph::PropertyPair> properties;
  std::uint8_t live = 1;
  types::Layer layer = types::Layer::OBSERVED;
};

struct EdgeSpec {
  std::uint64_t id;
  std::uint32_t source;
  std::uint32_t target;
  std::uint64_t type = 1;
  std::uint8_t live = 1;
  std::vector<graph::PropertyPair> properties = {};
};

inline types::Rc<graph::GraphSnapshot> make_snapshot(const std::vector<NodeSpec>& nodes,
                                                     const std::vector<EdgeSpec>& edges, std::uint64_t revision = 1) {
  auto g = types::Rc<graph::GraphSnapshot>::make();
  for (const auto& n : nodes) {
    g->node_ids.push_back(graph::NodeId{n.id});
    g->node_layers.push_back(n.layer);
    g->node_revisions.push_back(revision);
    g->node_live.push_back(n.live);
    std::vector<types::LabelId> labels;
    for (auto l : n.labels) labels.push_back(types::LabelId{l});
    EXPECT_TRUE(g->node_labels.push(labels).has_value());
    EXPECT_TRUE(g->node_properties.push_row(n.properties).has_value());
  }
  std::vector<graph::EdgeTriple> triples;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const auto& e = edges[i];
    g->edge_ids.push_back(graph::EdgeId{e.id});
    g->edge_sources.push_back(e.source);
    g->edge_targets.push_back(e.target);
    g->edge_types.push_back(graph::StoreRelationshipTypeId(e.type));
    g->edge_layers.push_back(types::Layer::OBSERVED);
    g->edge_revisions.push_back(revision);
    g->edge_live.push_back(e.live);
    EXPECT_TRUE(g->edge_properties.push_row(e.properties).has_value());
    triples.push_back(graph::EdgeTriple{e.source, e.target, static_cast<std::uint32_t>(i)});
  }
  g->outgoing = *graph::Csr::build_from(nodes.size(), triples, false);
  g->incoming = *graph::Csr::build_from(nodes.size(), triples, true);
  g->revision = revision;
  return g;
}

inline graph::PropertyPair prop(std::uint64_t p, types::ScalarValue v) { return {types::PropertyId{p}, std::move(v)}; }
inline types::ScalarValue i64(std::int64_t v) { return types::ScalarValue::integer(v); }

inline ResidentProjectImage image_of(types::Rc<graph::GraphSnapshot> g, const types::ProjectId& project,
                                     types::Bookmark bookmark) {
  auto image = ResidentProjectImage::graph_only(std::move(g));
  image.project_id = project;
  image.bookmark = bookmark;
  return image;
}

inline types::ProjectId project(std::uint8_t last) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = last;
  return types::ProjectId{types::Uuid(bytes)};
}

inline graph::NodeDeviceDelta node_delta(std::uint64_t id, std::uint32_t row, std::vector<graph::PropertyPair> props,
                                         bool complete = true, bool live = true) {
  graph::NodeDeviceDelta d;
  d.id = graph::NodeId{id};
  d.row = row;
  d.properties = std::move(props);
  d.complete = complete;
  d.live = live;
  return d;
}

}  // namespace qv::execution::testing

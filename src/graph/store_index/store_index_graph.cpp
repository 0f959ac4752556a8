#include "graph/store_index/store_index_graph.h"

#include "graph/store/graph_store.h"

namespace qv::graph {

std::vector<types::LabelId> StoreIndexGraph::node_labels(std::uint32_t row) const {
  auto labels = g_->node_labels(row);
  return {labels.begin(), labels.end()};
}

std::optional<types::ScalarValue> StoreIndexGraph::node_property(std::uint32_t row, types::PropertyId property) const {
  std::optional<types::ScalarValue> v = g_->nodes().properties.get(row, property);
  if (v && v->is_null()) return std::nullopt;
  return v;
}

namespace {
std::vector<IndexPropertyPair> present(const PropertyColumns& table, std::uint32_t row) {
  std::vector<IndexPropertyPair> out;
  for (const auto& [property, column] : table.columns()) {
    std::optional<types::ScalarValue> v = table.get(row, property);
    if (v && !v->is_null()) out.emplace_back(property, std::move(*v));
  }
  return out;
}
}  // namespace

std::vector<IndexPropertyPair> StoreIndexGraph::node_properties(std::uint32_t row) const {
  return present(g_->nodes().properties, row);
}
std::vector<IndexPropertyPair> StoreIndexGraph::edge_properties(std::uint32_t row) const {
  return present(g_->edges().properties, row);
}

types::NodeId StoreIndexGraph::node_id(std::uint32_t row) const { return g_->nodes().id_at(row); }
std::uint64_t StoreIndexGraph::node_revision(std::uint32_t row) const { return g_->nodes().revision_at(row); }
types::Layer StoreIndexGraph::node_layer(std::uint32_t row) const { return g_->nodes().layer_at(row); }
types::Layer StoreIndexGraph::edge_layer(std::uint32_t row) const { return g_->edges().layer_at(row); }
types::RelationshipTypeId StoreIndexGraph::edge_type(std::uint32_t row) const { return g_->edges().type_at(row); }
std::uint32_t StoreIndexGraph::edge_source(std::uint32_t row) const { return g_->edges().source_at(row); }
std::uint32_t StoreIndexGraph::edge_target(std::uint32_t row) const { return g_->edges().target_at(row); }

std::vector<types::PropertyId> StoreIndexGraph::declared_properties() const {
  std::vector<types::PropertyId> out;
  for (const auto& [id, name] : g_->catalog().properties()) out.push_back(id);
  return out;
}

std::pair<std::uint64_t, std::uint64_t> StoreIndexGraph::live_counts() const {
  const LiveCounts c = g_->live_counts();
  return {c.nodes, c.relationships};
}

}  // namespace qv::graph

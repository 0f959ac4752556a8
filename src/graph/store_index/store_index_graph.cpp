#include "graph/store_index/store_index_graph.h"

#include "graph/store/store_internal.h"

namespace qv::graph {

using store_detail::at;

std::vector<types::LabelId> StoreIndexGraph::node_labels(std::uint32_t row) const {
  auto labels = g_->node_labels(row);
  return {labels.begin(), labels.end()};
}

std::optional<types::ScalarValue> StoreIndexGraph::node_property(std::uint32_t row,
                                                                 types::PropertyId property) const {
  std::optional<types::ScalarValue> v = g_->node_properties().get(row, property);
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
  return present(g_->node_properties(), row);
}
std::vector<IndexPropertyPair> StoreIndexGraph::edge_properties(std::uint32_t row) const {
  return present(g_->edge_properties(), row);
}

types::NodeId StoreIndexGraph::node_id(std::uint32_t row) const { return at(g_->node_ids(), row); }
std::uint64_t StoreIndexGraph::node_revision(std::uint32_t row) const { return at(g_->node_revisions(), row); }
types::Layer StoreIndexGraph::node_layer(std::uint32_t row) const { return at(g_->node_layers(), row); }
types::Layer StoreIndexGraph::edge_layer(std::uint32_t row) const { return at(g_->edge_layers(), row); }
types::RelationshipTypeId StoreIndexGraph::edge_type(std::uint32_t row) const { return at(g_->edge_types(), row); }
std::uint32_t StoreIndexGraph::edge_source(std::uint32_t row) const { return at(g_->edge_sources(), row); }
std::uint32_t StoreIndexGraph::edge_target(std::uint32_t row) const { return at(g_->edge_targets(), row); }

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

#pragma once
// The graph store as the index catalog and the planner statistics read it.

#include <algorithm>

#include "graph/index/index_graph.h"
#include "graph/store/graph_store.h"

namespace qv::graph {

// Borrows the store, which must outlive it and not change while it is read.
class StoreIndexGraph final : public IndexGraph {
 public:
  explicit StoreIndexGraph(const GraphStore& graph) noexcept : g_(&graph) {}

  std::uint64_t node_rows() const override { return g_->node_rows(); }
  bool node_is_deleted(std::uint32_t row) const override { return g_->node_is_deleted(row); }
  std::vector<types::LabelId> node_labels(std::uint32_t row) const override;
  bool node_has_label(std::uint32_t row, types::LabelId label) const override {
    const auto labels = g_->node_labels(row);
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  }
  std::optional<types::ScalarValue> node_property(std::uint32_t row, types::PropertyId property) const override;
  std::vector<IndexPropertyPair> node_properties(std::uint32_t row) const override;
  std::optional<std::uint32_t> node_row(types::NodeId id) const override { return g_->node_row(id); }
  types::NodeId node_id(std::uint32_t row) const override;
  std::uint64_t node_revision(std::uint32_t row) const override;
  types::Layer node_layer(std::uint32_t row) const override;

  std::uint64_t edge_rows() const override { return g_->edge_rows(); }
  bool edge_is_deleted(std::uint32_t row) const override { return g_->edge_is_deleted(row); }
  types::Layer edge_layer(std::uint32_t row) const override;
  types::RelationshipTypeId edge_type(std::uint32_t row) const override;
  std::uint32_t edge_source(std::uint32_t row) const override;
  std::uint32_t edge_target(std::uint32_t row) const override;
  std::vector<IndexPropertyPair> edge_properties(std::uint32_t row) const override;

  std::optional<std::string_view> label_name(types::LabelId id) const override { return g_->catalog().label_name(id); }
  std::optional<std::string_view> property_name(types::PropertyId id) const override {
    return g_->catalog().property_name(id);
  }
  std::vector<types::PropertyId> declared_properties() const override;
  std::array<std::uint8_t, 32> schema_generation() const override { return g_->catalog().optimizer_generation(); }

  std::uint64_t revision() const override { return g_->revision(); }
  std::pair<std::uint64_t, std::uint64_t> live_counts() const override;
  LayerTriple node_layer_totals() const override { return g_->label_counts()->totals; }
  LayerTriple relationship_layer_totals() const override { return g_->edge_type_counts()->totals; }
  std::pair<LayerTripleMap, LayerTripleMap> optimizer_count_generations() const override {
    return g_->optimizer_count_generations();
  }

 private:
  const GraphStore* g_;
};

}  // namespace qv::graph

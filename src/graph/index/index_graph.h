#pragma once
// What the index catalog and the planner statistics read of a project's graph.
// The graph store implements it; tests use small stand-ins.

#include <algorithm>
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "graph/persistent/radix_map.h"
#include "types/ids.h"
#include "types/value.h"

namespace qv::graph {

// Live counts per layer, in layer order OBSERVED, KNOWLEDGE, WORKSPACE.
using LayerTriple = std::array<std::uint64_t, 3>;
using LayerTripleMap = PersistentMap<LayerTriple>;

using IndexPropertyPair = std::pair<types::PropertyId, types::ScalarValue>;

class IndexGraph {
 public:
  virtual ~IndexGraph() = default;

  // --- Nodes
  // Node rows, deleted ones included.
  virtual std::uint64_t node_rows() const = 0;
  virtual bool node_is_deleted(std::uint32_t row) const = 0;
  virtual std::vector<types::LabelId> node_labels(std::uint32_t row) const = 0;
  // Whether the row carries `label`; a store overrides it to test without
  // copying the row's labels out (an index build asks it of every row).
  virtual bool node_has_label(std::uint32_t row, types::LabelId label) const {
    const std::vector<types::LabelId> labels = node_labels(row);
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  }
  // The row's value of one property; none when absent.
  virtual std::optional<types::ScalarValue> node_property(std::uint32_t row, types::PropertyId property) const = 0;
  // Every property of the row in ascending id order.
  virtual std::vector<IndexPropertyPair> node_properties(std::uint32_t row) const = 0;
  virtual std::optional<std::uint32_t> node_row(types::NodeId id) const = 0;
  virtual types::NodeId node_id(std::uint32_t row) const = 0;
  virtual std::uint64_t node_revision(std::uint32_t row) const = 0;
  virtual types::Layer node_layer(std::uint32_t row) const = 0;

  // --- Relationships
  virtual std::uint64_t edge_rows() const = 0;
  virtual bool edge_is_deleted(std::uint32_t row) const = 0;
  virtual types::Layer edge_layer(std::uint32_t row) const = 0;
  virtual types::RelationshipTypeId edge_type(std::uint32_t row) const = 0;
  virtual std::uint32_t edge_source(std::uint32_t row) const = 0;
  virtual std::uint32_t edge_target(std::uint32_t row) const = 0;
  virtual std::vector<IndexPropertyPair> edge_properties(std::uint32_t row) const = 0;

  // --- Names
  virtual std::optional<std::string_view> label_name(types::LabelId id) const = 0;
  virtual std::optional<std::string_view> property_name(types::PropertyId id) const = 0;
  // Every declared property id, ascending.
  virtual std::vector<types::PropertyId> declared_properties() const = 0;
  virtual std::array<std::uint8_t, 32> schema_generation() const = 0;

  // --- Counts
  virtual std::uint64_t revision() const = 0;
  // Live nodes and relationships.
  virtual std::pair<std::uint64_t, std::uint64_t> live_counts() const = 0;
  // Per-layer totals of the cached label and relationship-type counts.
  virtual LayerTriple node_layer_totals() const = 0;
  virtual LayerTriple relationship_layer_totals() const = 0;
  // Handles on the label-count and type-count maps (shared, not copied).
  virtual std::pair<LayerTripleMap, LayerTripleMap> optimizer_count_generations() const = 0;
};

}  // namespace qv::graph

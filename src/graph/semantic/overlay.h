#pragma once
// The graph as it will stand once a batch of graph mutations is applied,
// seen while the store still holds the state before the batch, and the
// semantic texts of its nodes and relationships in that state. An overlay
// with no mutations sees the store as it is.

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "graph/semantic/property_text.h"
#include "graph/store/graph_store.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::graph {

// One rendered entity: the 64-bit value of its NodeId or EdgeId and its text;
// no text means the entity (or, for a relationship, one of its endpoints)
// does not exist, and its embedding is to be removed.
struct SemanticText {
  std::uint64_t id = 0;
  std::optional<std::string> text;
  friend bool operator==(const SemanticText&, const SemanticText&) = default;
};

// The node texts and the relationship texts of one rendering, each in
// ascending id order.
struct SemanticTexts {
  std::vector<SemanticText> nodes;
  std::vector<SemanticText> relationships;
};

// A node as the overlay sees it: its labels in order (repeats possible) and
// the properties that pass the overlay's filter.
struct NodeText {
  std::vector<types::LabelId> labels;
  SemanticPropertyMap properties;
};

// A relationship as the overlay sees it.
struct RelationshipText {
  NodeId source;
  NodeId target;
  types::RelationshipTypeId relationship_type;
  SemanticPropertyMap properties;
};

// Borrows the store and the mutation records (names included): both must
// outlive the overlay. Never changed after construction.
class Overlay final : public PropertyNameSource {
 public:
  // Folds `preceding`, then `batch`, in order.
  Overlay(const GraphStore& store, std::span<const GraphMutation> preceding, std::span<const GraphMutation> batch);
  explicit Overlay(const GraphStore& store) : Overlay(store, {}, {}) {}

  // Pending declarations first, then the store's name catalog.
  std::optional<std::string_view> property_name(types::PropertyId id) const override;
  std::optional<std::string_view> label_name(types::LabelId id) const;
  std::optional<std::string_view> relationship_type_name(types::RelationshipTypeId id) const;

  // Named labels sorted by bytes, once each, readable, joined by ", ";
  // "Node" when none has a name.
  std::string labels(std::span<const types::LabelId> labels) const;
  // The node after the pending mutations, with the properties that are
  // meaningful (and identity fields too when `identity_only`); none when it
  // does not exist.
  std::optional<NodeText> node(NodeId id, bool identity_only) const;
  // The relationship after the pending mutations, with its meaningful
  // properties; none when it does not exist.
  std::optional<RelationshipText> relationship(EdgeId id) const;
  // The short text of a node seen as a relationship's endpoint: its labels and
  // its meaningful identity strings; none when the node does not exist.
  std::optional<std::string> endpoint_text(NodeId id) const;
  types::Result<SemanticText> node_text(NodeId id) const;
  types::Result<SemanticText> edge_text(EdgeId id) const;
  types::Result<void> append_properties(std::string& text, SemanticPropertyMap properties) const {
    return append_property_lines(*this, text, std::move(properties));
  }

  // Renders every node id, then every relationship id, in ascending order,
  // each distinct id once (the lists are consumed). The first error ends the
  // rendering and nothing is returned.
  types::Result<SemanticTexts> render(std::vector<NodeId> nodes, std::vector<EdgeId> relationships) const;

 private:
  bool passes_filter(types::PropertyId id, bool identity_only) const;
  SemanticPropertyMap filtered(std::span<const PropertyPair> pairs, bool identity_only) const;
  SemanticPropertyMap stored_properties(const PropertyColumns& columns, std::uint32_t row, bool identity_only) const;

  const GraphStore* store_;
  std::map<NodeId, std::vector<const GraphMutation*>> node_changes_;
  std::map<EdgeId, std::vector<const GraphMutation*>> relationship_changes_;
  std::map<types::LabelId, std::string_view> pending_label_names_;
  std::map<types::PropertyId, std::string_view> pending_property_names_;
  std::map<types::RelationshipTypeId, std::string_view> pending_relationship_type_names_;
  // The catalog's property ids whose names pass the filter, ascending; worked
  // out once, as every stored entity walks them.
  std::vector<types::PropertyId> meaningful_properties_;
  std::vector<types::PropertyId> identity_properties_;
};

}  // namespace qv::graph

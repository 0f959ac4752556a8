#pragma once
// What rendering reads of the statement's graph read view: nodes and
// relationships by dense row as the statement sees them (its own creations,
// changes and deletions applied over the store snapshot) and the names of
// label, property and relationship type ids. The statement's view implements
// it; rendering and the conversion of bindings to values only read.

#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "types/ids.h"
#include "types/value.h"

namespace qv::execution {

// Present properties as (id, value) pairs in ascending id order: the store
// row's properties merged with the statement's changes (a property the
// statement removed is absent).
using PropertyList = std::vector<std::pair<types::PropertyId, types::ScalarValue>>;

struct ViewNode {
  types::NodeId id{};
  std::vector<types::LabelId> labels;  // in the order of the node's label list
  types::Layer layer{};
  std::uint64_t revision = 0;
  PropertyList properties;
};

struct ViewEdge {
  types::EdgeId id{};
  types::RelationshipTypeId relationship_type{};
  types::NodeId source{};  // stable ids of the end nodes
  types::NodeId target{};
  types::Layer layer{};
  std::uint64_t revision = 0;
  PropertyList properties;
};

class ReadView {
 public:
  virtual ~ReadView() = default;

  // The node at a dense row when it is visible to the statement: its overlay
  // entry when the statement created or changed it (properties merged with
  // the live store row's, if any), else the live store row; none otherwise.
  virtual std::optional<ViewNode> node_dense(std::uint32_t dense) const = 0;
  // Whether the statement deleted the node at this dense row.
  virtual bool node_dense_was_deleted(std::uint32_t dense) const = 0;

  // The relationship at a dense row when it and both its end nodes are
  // visible to the statement; none otherwise.
  virtual std::optional<ViewEdge> edge_dense(std::uint32_t dense) const = 0;
  // Whether the statement deleted the relationship at this dense row.
  virtual bool edge_dense_was_deleted(std::uint32_t dense) const = 0;

  // Names the statement introduced first, then the store's catalog; none
  // when the id has no name. The text lives as long as the view is unchanged.
  virtual std::optional<std::string_view> label_name(types::LabelId id) const = 0;
  virtual std::optional<std::string_view> property_name(types::PropertyId id) const = 0;
  virtual std::optional<std::string_view> relationship_type_name(types::RelationshipTypeId id) const = 0;
};

}  // namespace qv::execution

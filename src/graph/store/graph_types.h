#pragma once
// The records around the graph store: mutation inputs, graph mutations,
// cached counts, the change journal and the row-level device deltas.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "graph/columns/property_columns.h"
#include "graph/persistent/radix_map.h"
#include "graph/store/changed_rows.h"
#include "types/ids.h"
#include "types/layer_mask.h"
#include "types/rc.h"
#include "types/value.h"

namespace qv::graph {

using types::EdgeId;
using types::Layer;
using types::LayerCounts;
using types::LayerMask;
using types::layer_index;
using types::sum_in_mask;
using types::NodeId;
using types::ScalarValue;
using StoreLabelId = types::LabelId;
using StorePropertyId = types::PropertyId;
using StoreRelationshipTypeId = types::RelationshipTypeId;

// ---------------------------------------------------------------------------
// Mutation records

struct NodeInput {
  NodeId id;
  Layer layer = Layer::OBSERVED;
  std::uint64_t revision = 0;
  std::vector<StoreLabelId> labels;
  std::vector<PropertyPair> properties;

  friend bool operator==(const NodeInput&, const NodeInput&) = default;
};

struct EdgeInput {
  EdgeId id;
  NodeId source;
  NodeId target;
  StoreRelationshipTypeId relationship_type;
  Layer layer = Layer::OBSERVED;
  std::uint64_t revision = 0;
  std::vector<PropertyPair> properties;

  friend bool operator==(const EdgeInput&, const EdgeInput&) = default;
};

namespace mutation {
struct DeclareLabel {
  std::string name;
  StoreLabelId id;
  friend bool operator==(const DeclareLabel&, const DeclareLabel&) = default;
};
struct DeclareProperty {
  std::string name;
  StorePropertyId id;
  friend bool operator==(const DeclareProperty&, const DeclareProperty&) = default;
};
struct DeclareRelationshipType {
  std::string name;
  StoreRelationshipTypeId id;
  friend bool operator==(const DeclareRelationshipType&, const DeclareRelationshipType&) = default;
};
struct InsertNode {
  NodeInput input;
  friend bool operator==(const InsertNode&, const InsertNode&) = default;
};
struct InsertEdge {
  EdgeInput input;
  friend bool operator==(const InsertEdge&, const InsertEdge&) = default;
};
struct SetNodeProperty {
  NodeId node;
  StorePropertyId property;
  ScalarValue value;
  std::uint64_t revision = 0;
  friend bool operator==(const SetNodeProperty&, const SetNodeProperty&) = default;
};
struct AddNodeLabels {
  NodeId node;
  std::vector<StoreLabelId> labels;
  std::uint64_t revision = 0;
  friend bool operator==(const AddNodeLabels&, const AddNodeLabels&) = default;
};
struct RemoveNodeLabels {
  NodeId node;
  std::vector<StoreLabelId> labels;
  std::uint64_t revision = 0;
  friend bool operator==(const RemoveNodeLabels&, const RemoveNodeLabels&) = default;
};
struct SetEdgeProperty {
  EdgeId edge;
  StorePropertyId property;
  ScalarValue value;
  std::uint64_t revision = 0;
  friend bool operator==(const SetEdgeProperty&, const SetEdgeProperty&) = default;
};
struct DeleteNode {
  NodeId node;
  bool detach = false;
  std::uint64_t revision = 0;
  friend bool operator==(const DeleteNode&, const DeleteNode&) = default;
};
struct DeleteEdge {
  EdgeId edge;
  std::uint64_t revision = 0;
  friend bool operator==(const DeleteEdge&, const DeleteEdge&) = default;
};
}  // namespace mutation

// One change to a project graph; the variant index is the stored case number.
using GraphMutation =
    std::variant<mutation::DeclareLabel, mutation::DeclareProperty, mutation::DeclareRelationshipType,
                 mutation::InsertNode, mutation::InsertEdge, mutation::SetNodeProperty, mutation::AddNodeLabels,
                 mutation::RemoveNodeLabels, mutation::SetEdgeProperty, mutation::DeleteNode, mutation::DeleteEdge>;

// ---------------------------------------------------------------------------
// Cached counts

struct LiveCounts {
  std::uint64_t nodes = 0;
  std::uint64_t relationships = 0;
  friend bool operator==(const LiveCounts&, const LiveCounts&) = default;
};

// Per-layer counts keyed by an identifier in the low half of the key.
using LayerCountMap = PersistentMap<LayerCounts>;

struct LabelCounts final : types::RefCounted {
  LayerCounts totals{};
  LayerCountMap by_label;
};

struct RelationshipCounts final : types::RefCounted {
  LayerCounts totals{};
  LayerCountMap by_type;
};

// Adds or takes away one at the layer's place of the key's triple, creating an
// all-zero entry first; saturates at both ends and never removes an entry.
void adjust_layer_count(LayerCountMap& counts, MapKey key, std::size_t layer, bool increment);

// ---------------------------------------------------------------------------
// Change journal and device deltas

// The rows changed by the mutations of one revision. Ordered sets of rows are
// compressed bitmaps: recording costs an insertion and bulk writes stay small.
struct GraphChangeJournal final : types::RefCounted {
  std::uint64_t revision = 0;
  ChangedRows nodes;
  ChangedRows relationships;
  ChangedRows outgoing;
  ChangedRows incoming;
};

struct NodeDeviceDelta {
  std::vector<StoreLabelId> labels;
  std::vector<PropertyPair> properties;
  NodeId id;
  std::uint64_t revision = 0;
  std::uint32_t row = 0;
  bool live = true;
  bool complete = true;
  Layer layer = Layer::OBSERVED;
  friend bool operator==(const NodeDeviceDelta&, const NodeDeviceDelta&) = default;
};

struct EdgeDeviceDelta {
  std::vector<PropertyPair> properties;
  EdgeId id;
  StoreRelationshipTypeId relationship_type;
  std::uint64_t revision = 0;
  std::uint32_t row = 0;
  std::uint32_t source = 0;
  std::uint32_t target = 0;
  bool live = true;
  bool complete = true;
  Layer layer = Layer::OBSERVED;
  friend bool operator==(const EdgeDeviceDelta&, const EdgeDeviceDelta&) = default;
};

struct AdjacencyRowDeviceDelta {
  std::vector<std::uint32_t> neighbors;
  std::vector<std::uint32_t> edges;
  std::uint32_t row = 0;
  friend bool operator==(const AdjacencyRowDeviceDelta&, const AdjacencyRowDeviceDelta&) = default;
};

struct GraphDeviceDelta {
  std::vector<NodeDeviceDelta> nodes;
  std::vector<EdgeDeviceDelta> relationships;
  std::vector<AdjacencyRowDeviceDelta> outgoing;
  std::vector<AdjacencyRowDeviceDelta> incoming;
  std::uint64_t revision = 0;
  std::uint64_t node_rows = 0;
  std::uint64_t edge_rows = 0;
};

struct ChangeIds {
  std::vector<NodeId> nodes;
  std::vector<EdgeId> relationships;
};

}  // namespace qv::graph

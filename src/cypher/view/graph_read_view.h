#pragma once
// The statement's view of the graph: an overlay of its own creations, changes
// and deletions over an immutable store snapshot. Every read of the executor
// goes through it, every write is applied to it as a graph mutation (checked
// against everything the statement can see) and leaves as that mutation for
// the write path; the store itself never changes while the statement runs.
//
// Dense indexes number nodes and relationships within a statement: a store
// entity's index is its store row (deleted rows included in the row count), a
// created entity's is the store's row count plus its creation order.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cypher/value/scalar_ref.h"
#include "graph/store/graph_store.h"
#include "graph/store/graph_types.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/value.h"

namespace qv::cypher {

using graph::GraphMutation;
using graph::GraphStore;
using graph::LayerMask;
using graph::PropertyPair;
using types::EdgeId;
using types::LabelId;
using types::Layer;
using types::NodeId;
using types::PropertyId;
using types::RelationshipTypeId;
using types::ScalarValue;

// The kind of a written property value: one per non-null scalar kind in
// variant order, then Mixed once two kinds were written to one property.
enum class ScalarKind : std::uint8_t {
  Boolean,
  Integer,
  Float,
  String,
  Bytes,
  Date,
  LocalTime,
  ZonedTime,
  LocalDateTime,
  ZonedDateTime,
  Duration,
  List,
  Map,
  Mixed,
};

// Property values the statement wrote; a null value hides the stored one.
using OverlayProperties = std::map<PropertyId, ScalarValue>;

struct OverlayNode {
  std::vector<LabelId> labels;
  NodeId id;
  std::uint64_t revision = 0;
  OverlayProperties properties;
  std::uint32_t dense = 0;
  bool deleted = false;
  Layer layer = Layer::OBSERVED;
};

struct OverlayEdge {
  EdgeId id;
  NodeId source;
  NodeId target;
  RelationshipTypeId relationship_type;
  std::uint64_t revision = 0;
  OverlayProperties properties;
  std::uint32_t dense = 0;
  Layer layer = Layer::OBSERVED;
  bool deleted = false;
};

// A node as the statement sees it: its overlay entry, its live store row, or
// both (each attribute from the entry when there is one). Borrows from the
// view and the store; invalid after the next change to the view.
class NodeReadView {
 public:
  NodeReadView(const OverlayNode* overlay, const GraphStore* graph, std::uint32_t dense) noexcept
      : overlay_(overlay), graph_(graph), dense_(dense) {}

  const OverlayNode* overlay() const noexcept { return overlay_; }
  const GraphStore* graph() const noexcept { return graph_; }
  std::uint32_t dense() const noexcept { return dense_; }

  NodeId id() const;
  std::span<const LabelId> labels() const;
  bool has_label(LabelId label) const;
  Layer layer() const;
  std::uint64_t revision() const;
  // Never a null value.
  std::optional<ScalarValue> property(PropertyId property) const;
  // The same answer without copying a String: its bytes stay borrowed from
  // the store or the overlay. False when `property` answers none.
  bool property_ref(PropertyId property, value::ScalarRef& out) const;
  // Present properties in ascending id order.
  std::vector<PropertyPair> properties() const;

 private:
  const OverlayNode* overlay_;
  const GraphStore* graph_;
  std::uint32_t dense_;
};

class EdgeReadView {
 public:
  EdgeReadView(const OverlayEdge* overlay, const GraphStore* graph, std::uint32_t dense) noexcept
      : overlay_(overlay), graph_(graph), dense_(dense) {}

  const OverlayEdge* overlay() const noexcept { return overlay_; }
  const GraphStore* graph() const noexcept { return graph_; }
  std::uint32_t dense() const noexcept { return dense_; }

  EdgeId id() const;
  NodeId source() const;
  NodeId target() const;
  RelationshipTypeId relationship_type() const;
  Layer layer() const;
  std::uint64_t revision() const;
  std::optional<ScalarValue> property(PropertyId property) const;
  bool property_ref(PropertyId property, value::ScalarRef& out) const;
  std::vector<PropertyPair> properties() const;

 private:
  const OverlayEdge* overlay_;
  const GraphStore* graph_;
  std::uint32_t dense_;
};

using ViewExpansion = std::vector<std::pair<EdgeReadView, NodeReadView>>;

// The stored list without the properties the statement wrote, plus the
// statement's non-null values, in ascending id order.
std::vector<PropertyPair> merged_properties(std::vector<PropertyPair> stored, const OverlayProperties& statement);

// Groups pairs by id (ascending), dropping nulls; fails on a repeated id.
types::Result<OverlayProperties> normalized_properties(std::span<const PropertyPair> pairs);

// Records the kind of a written value; a second kind makes the property mixed.
void validate_overlay_property(std::map<PropertyId, ScalarKind>& kinds, PropertyId property, const ScalarValue& value);

class GraphReadView;

// Lazily produced dense node indexes in ascending order: the store's own
// label scan merged with the overlay's entries, so the cost is the store scan
// plus the statement's own nodes. The view must not change while it lives.
class NodeDenseScan {
 public:
  std::optional<std::uint32_t> next();

 private:
  friend class GraphReadView;
  NodeDenseScan(const GraphReadView& view, std::vector<LabelId> labels, LayerMask layers, std::uint64_t limit);

  bool overlay_passes(const OverlayNode& n) const;
  bool store_passes(std::uint32_t row) const;

  const GraphReadView* view_;
  std::vector<LabelId> labels_;
  LayerMask layers_;
  std::uint64_t remaining_;
  graph::NodeScan store_;
  std::map<std::uint32_t, OverlayNode>::const_iterator overlay_;
  std::map<std::uint32_t, OverlayNode>::const_iterator overlay_end_;
  std::optional<std::uint32_t> pending_store_;
  bool store_loaded_ = false;
};

// Per node, the dense indexes of the relationships a statement created, in
// creation order (so ascending). A bulk CREATE adds one relationship per
// row: the lists are chains in one flat vector, found through an
// open-addressing table, so an insert allocates nothing per node.
class CreatedAdjacency {
 public:
  void add(NodeId node, std::uint32_t dense);
  // Appends the node's indexes, ascending.
  void append_to(NodeId node, std::vector<std::uint32_t>& out) const;

 private:
  struct Slot {
    std::uint64_t node = 0;
    std::uint32_t head = 0;  // newest link + 1; 0 marks an empty slot
  };
  struct Link {
    std::uint32_t dense;
    std::uint32_t next;  // older link + 1; 0 ends the chain
  };
  Slot* find_slot(std::uint64_t node) noexcept;
  const Slot* find_slot(std::uint64_t node) const noexcept;
  void grow();

  std::vector<Slot> table_;
  std::vector<Link> links_;
  std::size_t used_ = 0;
};

class GraphReadView {
 public:
  template <typename Id>
  using NameToId = std::map<std::string, Id, std::less<>>;
  template <typename Id>
  using IdToName = std::map<Id, std::string>;

  // An empty overlay over the snapshot, which must outlive the view.
  explicit GraphReadView(const GraphStore& graph);

  GraphReadView(const GraphReadView&) = delete;
  GraphReadView& operator=(const GraphReadView&) = delete;

  const GraphStore& graph() const noexcept { return *graph_; }
  const graph::NameCatalog& catalog() const noexcept { return *catalog_; }

  // ---- lookups (nothing that is not visible is answered) ------------------
  std::optional<NodeReadView> node(NodeId id) const;
  std::optional<NodeReadView> node_dense(std::uint32_t dense) const;
  std::optional<EdgeReadView> edge(EdgeId id) const;
  std::optional<EdgeReadView> edge_dense(std::uint32_t dense) const;
  // Whether the statement deleted the entity at this index; the executor
  // asks after a failed lookup to tell a deleted entity from a missing one.
  bool node_dense_was_deleted(std::uint32_t dense) const;
  bool deleted_edge_relationship_type(std::uint32_t dense) const;

  std::optional<LabelId> label(std::string_view name) const;
  std::optional<PropertyId> property(std::string_view name) const;
  std::optional<RelationshipTypeId> relationship_type(std::string_view name) const;
  std::optional<std::string_view> label_name(LabelId id) const;
  std::optional<std::string_view> property_name(PropertyId id) const;
  std::optional<std::string_view> relationship_type_name(RelationshipTypeId id) const;

  std::uint64_t node_count() const;
  std::uint64_t edge_count() const;

  // ---- expansion, scans --------------------------------------------------
  // The node's relationships in one direction with the node at the other end,
  // ordered by (neighbour id, relationship id).
  types::Result<ViewExpansion> expand(NodeId node, LayerMask layers, bool outgoing) const;
  NodeDenseScan scan_node_denses(std::optional<LabelId> label, LayerMask layers) const;
  NodeDenseScan scan_node_denses_bounded(std::span<const LabelId> labels, LayerMask layers, std::uint64_t limit) const;

  // ---- mutations ---------------------------------------------------------
  types::Result<void> apply(const GraphMutation& mutation);
  types::Result<OverlayNode*> materialize_node(std::uint32_t dense);
  types::Result<OverlayEdge*> materialize_edge(std::uint32_t dense);
  types::Result<void> update_node_labels(NodeId node, std::span<const LabelId> labels, std::uint64_t revision,
                                         bool add);
  types::Result<void> delete_edge(EdgeId edge, std::uint64_t revision);

  // Name registration: the id a name has in the statement or the catalog, or
  // else the next free id, which the statement then binds to the name.
  types::Result<LabelId> intern_label(std::string_view name);
  types::Result<PropertyId> intern_property(std::string_view name);
  types::Result<RelationshipTypeId> intern_relationship_type(std::string_view name);

  // ---- state -------------------------------------------------------------
  // Starts at the store's revision and advances with every mutation the view
  // applies, so anything computed for an earlier state of the statement (a
  // resident image of the store, say) can tell that it is stale.
  std::uint64_t revision() const noexcept { return revision_; }
  // The highest revision a mutation carried so far; a lower one moves the
  // graph backwards and is refused.
  std::uint64_t mutation_revision() const noexcept { return mutation_revision_; }
  std::uint64_t created_nodes() const noexcept { return created_nodes_; }
  std::uint64_t created_edges() const noexcept { return created_edges_; }

  const std::map<std::uint32_t, OverlayNode>& nodes() const noexcept { return nodes_; }
  const std::map<std::uint32_t, OverlayEdge>& edges() const noexcept { return edges_; }
  const std::map<PropertyId, ScalarKind>& node_property_kinds() const noexcept { return node_property_kinds_; }
  const std::map<PropertyId, ScalarKind>& edge_property_kinds() const noexcept { return edge_property_kinds_; }
  const NameToId<LabelId>& label_ids() const noexcept { return label_ids_; }
  const IdToName<LabelId>& label_names() const noexcept { return label_names_; }
  const NameToId<PropertyId>& property_ids() const noexcept { return property_ids_; }
  const IdToName<PropertyId>& property_names() const noexcept { return property_names_; }
  const NameToId<RelationshipTypeId>& relationship_type_ids() const noexcept { return relationship_type_ids_; }
  const IdToName<RelationshipTypeId>& relationship_type_names() const noexcept { return relationship_type_names_; }
  std::uint64_t next_label() const noexcept { return next_label_; }
  std::uint64_t next_property() const noexcept { return next_property_; }
  std::uint64_t next_relationship_type() const noexcept { return next_relationship_type_; }

 private:
  friend class NodeDenseScan;

  bool live_store_node_row(std::uint64_t row) const;
  bool live_store_edge_row(std::uint64_t row) const;
  std::optional<std::uint32_t> node_dense_of(NodeId id) const;
  Layer node_layer_at(std::uint32_t dense, const OverlayNode* overlay) const;

  types::Result<void> check_revision(std::uint64_t revision) const;
  void advance(std::uint64_t revision);
  types::Result<void> check_property_write(bool node, PropertyId property, const ScalarValue& value);
  bool label_declared(LabelId id) const;
  bool property_declared(PropertyId id) const;
  bool relationship_type_declared(RelationshipTypeId id) const;

  types::Result<void> insert_node(const graph::NodeInput& input);
  types::Result<void> insert_edge(const graph::EdgeInput& input);
  types::Result<void> set_node_property(NodeId node, PropertyId property, const ScalarValue& value,
                                        std::uint64_t revision);
  types::Result<void> set_edge_property(EdgeId edge, PropertyId property, const ScalarValue& value,
                                        std::uint64_t revision);
  types::Result<void> delete_node(NodeId node, bool detach, std::uint64_t revision);
  std::vector<EdgeId> incident_edges(NodeId node, std::uint32_t dense) const;

  const GraphStore* graph_;
  const graph::NameCatalog* catalog_;
  NameToId<LabelId> label_ids_;
  IdToName<LabelId> label_names_;
  NameToId<PropertyId> property_ids_;
  IdToName<PropertyId> property_names_;
  NameToId<RelationshipTypeId> relationship_type_ids_;
  IdToName<RelationshipTypeId> relationship_type_names_;
  std::uint64_t next_label_;
  std::uint64_t next_property_;
  std::uint64_t next_relationship_type_;
  std::map<std::uint32_t, OverlayNode> nodes_;
  std::map<NodeId, std::uint32_t> node_dense_by_id_;
  std::map<std::uint32_t, OverlayEdge> edges_;
  std::map<EdgeId, std::uint32_t> edge_dense_by_id_;
  CreatedAdjacency outgoing_;
  CreatedAdjacency incoming_;
  std::map<PropertyId, ScalarKind> node_property_kinds_;
  std::map<PropertyId, ScalarKind> edge_property_kinds_;
  std::uint64_t created_nodes_ = 0;
  std::uint64_t created_edges_ = 0;
  std::uint64_t revision_;
  std::uint64_t mutation_revision_;
};

}  // namespace qv::cypher

#pragma once
// GraphStore: the property graph of one project.
//
// Nodes and relationships live in two dense u32 row spaces, assigned in
// insertion order and renumbered only by compaction. Every per-row datum is a
// persistent copy-on-write column indexed by row; stable 64-bit ids map to
// rows through radix maps. Deleting marks a row (tombstone) and keeps its
// data. Copying a store copies handles only: the single writer changes its
// private copy while readers keep theirs unchanged.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "graph/adjacency/adjacency.h"
#include "graph/catalog/name_catalog.h"
#include "graph/columns/packed_lists.h"
#include "graph/columns/property_columns.h"
#include "types/once_cell.h"
#include "graph/persistent/id_rows.h"
#include "graph/persistent/paged_vec.h"
#include "graph/persistent/radix_map.h"
#include "graph/persistent/unit.h"
#include "graph/store/graph_types.h"
#include "types/error.h"
#include "types/rc.h"

namespace qv::graph {

class GraphStore;
class GraphSnapshot;
class GraphSharedBacking;

using LabelLists = PackedLists<StoreLabelId>;
using RowSet = PersistentMap<Unit>;

// Copy-on-write holders for the parts a store shares with its copies.
struct CatalogBox final : types::RefCounted {
  NameCatalog value;
};
struct AdjacencyBox final : types::RefCounted {
  Adjacency value;
};

class NodeView {
 public:
  NodeView(const GraphStore& graph, std::uint32_t row) noexcept : graph_(&graph), row_(row) {}
  const GraphStore& graph() const noexcept { return *graph_; }
  std::uint32_t row() const noexcept { return row_; }

  NodeId id() const;
  Layer layer() const;
  std::uint64_t revision() const;
  std::span<const StoreLabelId> labels() const;
  // Present values in ascending PropertyId order.
  std::vector<PropertyPair> properties() const;

  friend bool operator==(const NodeView& a, const NodeView& b) noexcept {
    return a.graph_ == b.graph_ && a.row_ == b.row_;
  }

 private:
  const GraphStore* graph_;
  std::uint32_t row_;
};

class EdgeView {
 public:
  EdgeView(const GraphStore& graph, std::uint32_t row) noexcept : graph_(&graph), row_(row) {}
  const GraphStore& graph() const noexcept { return *graph_; }
  std::uint32_t row() const noexcept { return row_; }

  EdgeId id() const;
  NodeId source() const;
  NodeId target() const;
  StoreRelationshipTypeId relationship_type() const;
  Layer layer() const;
  std::uint64_t revision() const;
  std::vector<PropertyPair> properties() const;

  friend bool operator==(const EdgeView& a, const EdgeView& b) noexcept {
    return a.graph_ == b.graph_ && a.row_ == b.row_;
  }

 private:
  const GraphStore* graph_;
  std::uint32_t row_;
};

using Expansion = std::vector<std::pair<EdgeView, NodeView>>;

// Lazy scan of live nodes by label and layer in ascending row order. Refers
// to the store, which must not change while the scan lives.
class NodeScan {
 public:
  NodeScan(const GraphStore& graph, std::optional<StoreLabelId> label, LayerMask layers);

  std::optional<NodeView> next();
  // At least zero and at most the rows not yet visited.
  std::uint64_t size_hint() const noexcept;
  bool tests_layers() const noexcept { return test_layers_; }

  // Range-for support.
  struct Sentinel {};
  class Iter {
   public:
    explicit Iter(NodeScan* scan) : scan_(scan), cur_(scan->next()) {}
    NodeView operator*() const { return *cur_; }
    Iter& operator++() {
      cur_ = scan_->next();
      return *this;
    }
    friend bool operator==(const Iter& it, Sentinel) noexcept { return !it.cur_.has_value(); }

   private:
    NodeScan* scan_;
    std::optional<NodeView> cur_;
  };
  Iter begin() { return Iter(this); }
  Sentinel end() const noexcept { return {}; }

 private:
  const GraphStore* graph_;
  std::optional<StoreLabelId> label_;
  LayerMask layers_;
  bool test_layers_;
  std::uint64_t row_ = 0;
  std::uint64_t rows_;
  PagedVecIter<Layer> layer_it_;
  PagedVecIter<LabelDelta> delta_it_;
  const FlatLists<StoreLabelId>* base_ = nullptr;
  PersistentMapIter<Unit> tomb_it_;
  const RadixEntry<Unit>* tomb_ = nullptr;
};

class GraphStore {
 public:
  GraphStore();
  GraphStore(const GraphStore&) = default;
  GraphStore& operator=(const GraphStore&) = default;
  GraphStore(GraphStore&&) = default;
  GraphStore& operator=(GraphStore&&) = default;

  // ---- read views -------------------------------------------------------
  std::uint64_t revision() const noexcept { return revision_; }
  std::uint64_t layout_version() const noexcept { return layout_version_; }
  std::uint64_t node_rows() const noexcept { return node_ids_.len(); }
  std::uint64_t edge_rows() const noexcept { return edge_ids_.len(); }

  const NameCatalog& catalog() const noexcept { return catalog_->value; }
  const types::Rc<CatalogBox>& catalog_handle() const noexcept { return catalog_; }
  NameCatalog& catalog_mut();

  std::optional<NodeView> node(NodeId id) const;
  std::optional<EdgeView> edge(EdgeId id) const;
  std::optional<std::uint32_t> node_row(NodeId id) const { return stable_id_row(node_lookup_, id.value); }
  std::optional<std::uint32_t> edge_row(EdgeId id) const { return stable_id_row(edge_lookup_, id.value); }
  bool node_is_deleted(std::uint32_t row) const noexcept {
    return node_deleted_.test(row) || (!node_tombstones_.empty() && node_tombstones_.contains(map_key(0, row)));
  }
  bool edge_is_deleted(std::uint32_t row) const noexcept {
    return edge_deleted_.test(row) || (!edge_tombstones_.empty() && edge_tombstones_.contains(map_key(0, row)));
  }
  // The row's current labels; valid until the store changes.
  std::span<const StoreLabelId> node_labels(std::uint32_t row) const;

  types::Result<Expansion> expand_out(NodeId node, std::optional<StoreRelationshipTypeId> type, LayerMask layers) const;
  types::Result<Expansion> expand_in(NodeId node, std::optional<StoreRelationshipTypeId> type, LayerMask layers) const;
  types::Result<std::vector<EdgeId>> incident_edge_ids(NodeId node) const;

  // ---- scans, counts, property kinds ------------------------------------
  NodeScan scan_nodes(std::optional<StoreLabelId> label, LayerMask layers) const {
    return NodeScan(*this, label, layers);
  }
  LiveCounts live_counts() const;
  types::Rc<LabelCounts> label_counts() const;
  types::Rc<RelationshipCounts> edge_type_counts() const;
  bool label_counts_filled() const noexcept { return label_counts_cache_.get() != nullptr; }
  std::uint64_t label_node_count(StoreLabelId label, LayerMask layers) const;
  std::uint64_t relationship_count(StoreRelationshipTypeId type, LayerMask layers) const;
  std::uint64_t node_count_in_layers(LayerMask layers) const;
  std::uint64_t edge_count_in_layers(LayerMask layers) const;
  std::pair<LayerCountMap, LayerCountMap> optimizer_count_generations() const;

  bool node_property_is_boolean(StorePropertyId p) const { return node_property_kind_is(p, ColumnKind::Boolean); }
  bool node_property_is_integer(StorePropertyId p) const { return node_property_kind_is(p, ColumnKind::Integer); }
  bool node_property_is_float(StorePropertyId p) const { return node_property_kind_is(p, ColumnKind::Float); }
  bool node_property_is_string(StorePropertyId p) const { return node_property_kind_is(p, ColumnKind::String); }
  bool node_property_is_date(StorePropertyId p) const { return node_property_kind_is(p, ColumnKind::Date); }
  bool node_property_is_local_time(StorePropertyId p) const {
    return node_property_kind_is(p, ColumnKind::LocalTime);
  }
  bool node_property_is_zoned_time(StorePropertyId p) const {
    return node_property_kind_is(p, ColumnKind::ZonedTime);
  }
  bool node_property_is_local_datetime(StorePropertyId p) const {
    return node_property_kind_is(p, ColumnKind::LocalDateTime);
  }
  bool node_property_is_zoned_datetime(StorePropertyId p) const {
    return node_property_kind_is(p, ColumnKind::ZonedDateTime);
  }

  // ---- mutations --------------------------------------------------------
  types::Result<void> apply(GraphMutation mutation);
  types::Result<std::uint32_t> insert_node(NodeInput input);
  types::Result<std::uint32_t> insert_edge(EdgeInput input);
  types::Result<void> set_node_property(NodeId node, StorePropertyId property, const ScalarValue& value,
                                        std::uint64_t revision);
  types::Result<void> add_node_labels(NodeId node, std::vector<StoreLabelId> labels, std::uint64_t revision);
  types::Result<void> remove_node_labels(NodeId node, std::vector<StoreLabelId> labels, std::uint64_t revision);
  types::Result<void> set_edge_property(EdgeId edge, StorePropertyId property, const ScalarValue& value,
                                        std::uint64_t revision);
  types::Result<void> delete_node(NodeId node, bool detach, std::uint64_t revision);
  types::Result<void> delete_edge(EdgeId edge, std::uint64_t revision);

  void adjust_label_counts(Layer layer, std::span<const StoreLabelId> labels, bool increment, bool count_node);
  void adjust_edge_type_counts(Layer layer, StoreRelationshipTypeId type, bool increment);
  void set_live_counts(std::uint64_t nodes, std::uint64_t relationships);

  // ---- change journal and device deltas ---------------------------------
  const GraphChangeJournal& change_journal() const noexcept { return *change_journal_; }
  void begin_device_change(std::uint64_t revision);
  void record_node_change(std::uint64_t revision, std::uint32_t row);
  void record_edge_change(std::uint64_t revision, std::uint32_t row, std::uint32_t source, std::uint32_t target);
  AdjacencyRowDeviceDelta device_adjacency_row(std::uint32_t row, bool outgoing) const;
  // Fails for a revision other than the journal's: an empty delta would read
  // as "nothing changed" and leave a device image stale.
  types::Result<GraphDeviceDelta> device_delta(std::uint64_t revision) const;
  types::Result<ChangeIds> change_ids(std::uint64_t revision) const;

  // ---- flat snapshot, compaction, load-time checks, shared backing ------
  std::vector<EdgeTriple> visible_edge_triples() const;
  types::Result<GraphSnapshot> snapshot() const;
  types::Result<void> compact();
  types::Result<void> validate_fixed_column_cardinality() const;
  types::Result<void> validate_node_identity() const;
  types::Result<void> validate_structure() const;
  types::Result<std::uint64_t> quarantine_invalid_relationships();
  types::Result<void> rebind_shared(GraphSharedBacking backing);

  // ---- raw fields (stored form, tests, device code) ---------------------
  const IdRowMap& node_lookup() const noexcept { return node_lookup_; }
  const PagedVec<NodeId>& node_ids() const noexcept { return node_ids_; }
  const PagedVec<Layer>& node_layers() const noexcept { return node_layers_; }
  const PagedVec<std::uint64_t>& node_revisions() const noexcept { return node_revisions_; }
  const std::shared_ptr<const LabelLists>& node_label_base() const noexcept { return node_labels_; }
  const PagedVec<LabelDelta>& node_label_deltas() const noexcept { return node_label_deltas_; }
  const PropertyColumns& node_properties() const noexcept { return node_properties_; }
  const BitVector& node_deleted() const noexcept { return node_deleted_; }
  const RowSet& node_tombstones() const noexcept { return node_tombstones_; }
  const IdRowMap& edge_lookup() const noexcept { return edge_lookup_; }
  const PagedVec<EdgeId>& edge_ids() const noexcept { return edge_ids_; }
  const PagedVec<std::uint32_t>& edge_sources() const noexcept { return edge_sources_; }
  const PagedVec<std::uint32_t>& edge_targets() const noexcept { return edge_targets_; }
  const PagedVec<StoreRelationshipTypeId>& edge_types() const noexcept { return edge_types_; }
  const PagedVec<Layer>& edge_layers() const noexcept { return edge_layers_; }
  const PagedVec<std::uint64_t>& edge_revisions() const noexcept { return edge_revisions_; }
  const PropertyColumns& edge_properties() const noexcept { return edge_properties_; }
  const BitVector& edge_deleted() const noexcept { return edge_deleted_; }
  const RowSet& edge_tombstones() const noexcept { return edge_tombstones_; }
  const Adjacency& adjacency() const noexcept { return adjacency_->value; }

  // The fields as a stored graph holds them; every value is taken as is and
  // the runtime state starts empty. Used by the stored-graph reader and by
  // tests that build damaged graphs on purpose.
  struct Parts {
    std::uint64_t revision = 0;
    types::Rc<CatalogBox> catalog;
    IdRowMap node_lookup;
    PagedVec<NodeId> node_ids;
    PagedVec<Layer> node_layers;
    PagedVec<std::uint64_t> node_revisions;
    std::shared_ptr<const LabelLists> node_labels;
    // Label overrides by row; rows at or past the node row count are dropped.
    std::vector<std::pair<std::uint32_t, std::vector<StoreLabelId>>> node_label_deltas;
    PropertyColumns node_properties;
    BitVector node_deleted;
    RowSet node_tombstones;
    IdRowMap edge_lookup;
    PagedVec<EdgeId> edge_ids;
    PagedVec<std::uint32_t> edge_sources;
    PagedVec<std::uint32_t> edge_targets;
    PagedVec<StoreRelationshipTypeId> edge_types;
    PagedVec<Layer> edge_layers;
    PagedVec<std::uint64_t> edge_revisions;
    PropertyColumns edge_properties;
    BitVector edge_deleted;
    RowSet edge_tombstones;
    types::Rc<AdjacencyBox> adjacency;
    std::uint64_t layout_version = 0;
  };
  static GraphStore from_parts(Parts parts);
  Parts to_parts() const;

  // Tests: places a row in the journal without any other change.
  GraphChangeJournal& journal_mut_for_test() { return change_journal_.make_mut(); }

 private:
  friend class NodeView;
  friend class EdgeView;
  friend class NodeScan;

  bool node_property_kind_is(StorePropertyId p, ColumnKind kind) const;
  std::optional<std::uint32_t> live_node_row_of(NodeId id) const;
  types::Result<std::uint32_t> live_node_row(NodeId id) const;
  std::optional<std::uint32_t> live_edge_row(EdgeId id) const;
  types::Result<Expansion> expand(bool outgoing, NodeId node, std::optional<StoreRelationshipTypeId> type,
                                  LayerMask layers) const;
  // Live relationship rows touching a node row, ascending, each once.
  std::vector<std::uint32_t> incident_rows(std::uint32_t row) const;
  Adjacency& adjacency_mut();
  GraphChangeJournal& journal_mut();
  LabelCounts compute_label_counts() const;
  RelationshipCounts compute_relationship_counts() const;
  LiveCounts compute_live_counts() const;
  std::vector<PropertyPair> row_properties(const PropertyColumns& table, std::uint32_t row) const;

  std::uint64_t revision_ = 0;
  types::Rc<CatalogBox> catalog_;
  IdRowMap node_lookup_;
  PagedVec<NodeId> node_ids_;
  PagedVec<Layer> node_layers_;
  PagedVec<std::uint64_t> node_revisions_;
  std::shared_ptr<const LabelLists> node_labels_;
  PagedVec<LabelDelta> node_label_deltas_;
  PropertyColumns node_properties_;
  BitVector node_deleted_;
  RowSet node_tombstones_;
  IdRowMap edge_lookup_;
  PagedVec<EdgeId> edge_ids_;
  PagedVec<std::uint32_t> edge_sources_;
  PagedVec<std::uint32_t> edge_targets_;
  PagedVec<StoreRelationshipTypeId> edge_types_;
  PagedVec<Layer> edge_layers_;
  PagedVec<std::uint64_t> edge_revisions_;
  PropertyColumns edge_properties_;
  BitVector edge_deleted_;
  RowSet edge_tombstones_;
  types::Rc<AdjacencyBox> adjacency_;
  std::uint64_t layout_version_ = 0;

  types::Rc<GraphChangeJournal> change_journal_;
  types::OnceCell<LiveCounts> live_counts_cache_;
  types::OnceCell<types::Rc<LabelCounts>> label_counts_cache_;
  types::OnceCell<types::Rc<RelationshipCounts>> relationship_counts_cache_;
};

// Makes a row's properties equal to `values`: with `replace`, properties the
// list does not name are cleared first (ascending id); writes that would not
// change the stored value are skipped.
types::Result<void> replace_property_row(PropertyColumns& columns, std::uint32_t row,
                                         std::span<const PropertyPair> values, bool replace);

}  // namespace qv::graph

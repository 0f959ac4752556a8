#pragma once
// GraphStore: the property graph of one project.
//
// Nodes and relationships are two entity tables (entity_table.h) with dense
// u32 row spaces, renumbered only by compaction; the adjacency connects node
// rows through relationship rows. Copying a store copies handles only: the
// single writer changes its private copy while readers keep theirs unchanged.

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
#include "graph/store/column_pages.h"
#include "graph/store/entity_table.h"
#include "graph/store/graph_snapshot.h"
#include "graph/store/graph_types.h"
#include "types/error.h"
#include "types/rc.h"

namespace qv::graph {

class GraphStore;
class GraphSharedBacking;

struct GraphStoreTestAccess;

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

enum class Direction : std::uint8_t { Outgoing, Incoming };

// The output of GraphStore::expand_rows, three parallel columns with one
// entry per kept relationship. Clearing keeps the capacity, so a caller that
// reuses one batch expands without allocating once it has grown.
struct ExpansionBatch {
  std::vector<std::uint32_t> inputs;     // position of the expanded row among the input rows
  std::vector<std::uint32_t> neighbors;  // node row at the other end
  std::vector<std::uint32_t> edges;      // relationship row
  std::vector<NeighborEdge> scratch;     // rows with logged changes are merged here

  void clear() noexcept {
    inputs.clear();
    neighbors.clear();
    edges.clear();
  }
  std::size_t size() const noexcept { return edges.size(); }
};

// Flat page tables of the fixed columns that expansion reads per
// relationship; derived from the store and shared by its copies.
struct ExpansionColumns {
  ColumnPages<NodeId> node_ids;
  ColumnPages<Layer> node_layers;
  ColumnPages<EdgeId> edge_ids;
  ColumnPages<Layer> edge_layers;
  ColumnPages<StoreRelationshipTypeId> edge_types;
};

// Lazy scan of live nodes by label and layer in ascending row order. Refers
// to the store, which must not change while the scan lives.
class NodeScan {
 public:
  NodeScan(const GraphStore& graph, std::optional<StoreLabelId> label, LayerMask layers);
  // Rows [begin, end) only: parts of one scan can run side by side.
  NodeScan(const GraphStore& graph, std::optional<StoreLabelId> label, LayerMask layers, std::uint64_t begin,
           std::uint64_t end);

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
  // The stored state: the two entity tables and what is store-wide. A stored
  // graph's reader and tests that build damaged graphs on purpose assemble
  // one and call from_parts; every value is taken as is and the runtime state
  // starts empty.
  struct Parts {
    std::uint64_t revision = 0;
    types::Rc<CatalogBox> catalog;
    NodeTable nodes;
    EdgeTable edges;
    types::Rc<AdjacencyBox> adjacency;
    std::uint64_t layout_version = 0;
  };

  GraphStore();
  GraphStore(const GraphStore&) = default;
  GraphStore& operator=(const GraphStore&) = default;
  GraphStore(GraphStore&&) = default;
  GraphStore& operator=(GraphStore&&) = default;

  static GraphStore from_parts(Parts parts);
  // As above, for parts whose tables' derived filing state (ids_ascend,
  // ordered_rows, dense_rows) is already what EntityTable::settle_filing
  // gives: a stored graph's reader finds it in the pass that checks the
  // stored filing, instead of two more passes over every id.
  static GraphStore from_settled_parts(Parts parts);
  const Parts& parts() const noexcept { return s_; }
  Parts to_parts() const { return s_; }

  // ---- read views -------------------------------------------------------
  std::uint64_t revision() const noexcept { return s_.revision; }
  std::uint64_t layout_version() const noexcept { return s_.layout_version; }
  std::uint64_t node_rows() const noexcept { return s_.nodes.rows(); }
  std::uint64_t edge_rows() const noexcept { return s_.edges.rows(); }
  const NodeTable& nodes() const noexcept { return s_.nodes; }
  const EdgeTable& edges() const noexcept { return s_.edges; }
  const Adjacency& adjacency() const noexcept { return s_.adjacency->value; }

  const NameCatalog& catalog() const noexcept { return s_.catalog->value; }
  const types::Rc<CatalogBox>& catalog_handle() const noexcept { return s_.catalog; }
  NameCatalog& catalog_mut();

  std::optional<NodeView> node(NodeId id) const;
  std::optional<EdgeView> edge(EdgeId id) const;
  std::optional<std::uint32_t> node_row(NodeId id) const { return s_.nodes.row_of(id); }
  std::optional<std::uint32_t> edge_row(EdgeId id) const { return s_.edges.row_of(id); }
  bool node_is_deleted(std::uint32_t row) const noexcept { return s_.nodes.is_deleted(row); }
  // Whether ids ascend with rows, so that ordering rows orders ids.
  bool node_ids_ascend() const noexcept { return s_.nodes.ids_ascend; }
  bool edge_ids_ascend() const noexcept { return s_.edges.ids_ascend; }
  bool edge_is_deleted(std::uint32_t row) const noexcept { return s_.edges.is_deleted(row); }
  // The row's current labels; valid until the store changes.
  std::span<const StoreLabelId> node_labels(std::uint32_t row) const { return s_.nodes.labels_at(row); }

  types::Result<Expansion> expand_out(NodeId node, std::optional<StoreRelationshipTypeId> type, LayerMask layers) const;
  types::Result<Expansion> expand_in(NodeId node, std::optional<StoreRelationshipTypeId> type, LayerMask layers) const;
  types::Result<std::vector<EdgeId>> incident_edge_ids(NodeId node) const;

  // The batched expansion the executor uses: for each input node row that is
  // live and in the mask, its live relationships in the direction whose
  // relationship and neighbour are in the mask (and of the type, when one is
  // given), appended to `out` after clearing it. Per input row the entries
  // come in adjacency order, ascending by (neighbour row, relationship row)
  // for a row with logged changes or a CSR built here; no order by id is
  // paid for. Rows past the node rows are skipped.
  void expand_rows(std::span<const std::uint32_t> rows, Direction direction,
                   std::optional<StoreRelationshipTypeId> type, LayerMask layers, ExpansionBatch& out) const;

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

  // The kind of the property's typed node column: none without a column or
  // once its values changed kind (a mixed column). Looks at the column alone,
  // never at row values, so a typed column answers whatever its nulls.
  std::optional<ColumnKind> node_property_kind(StorePropertyId p) const;

  // ---- mutations --------------------------------------------------------
  types::Result<void> apply(GraphMutation mutation);
  // The same change, reading the mutation where it lies: inserts sort their
  // lists in place and copy what they keep, and names and label changes move
  // out, so the caller decides on which thread the rest is freed.
  types::Result<void> apply_in_place(GraphMutation& mutation);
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

 private:
  friend class NodeView;
  friend class EdgeView;
  friend class NodeScan;
  friend struct GraphStoreTestAccess;

  types::Result<std::uint32_t> live_node_row(NodeId id) const;
  types::Result<std::uint32_t> insert_node_from(NodeInput& input);
  types::Result<std::uint32_t> insert_edge_from(EdgeInput& input);
  types::Result<Expansion> expand(bool outgoing, NodeId node, std::optional<StoreRelationshipTypeId> type,
                                  LayerMask layers) const;
  // Live relationship rows touching a node row, ascending, each once.
  std::vector<std::uint32_t> incident_rows(std::uint32_t row) const;
  Adjacency& adjacency_mut();
  GraphChangeJournal& journal_mut();
  LabelCounts compute_label_counts() const;
  const ExpansionColumns& expansion_columns() const;
  // Whether rows must be tested against the mask: not when the mask is ALL
  // or the filled totals show no row outside it.
  bool nodes_need_layer_test(LayerMask layers) const noexcept;
  bool edges_need_layer_test(LayerMask layers) const noexcept;
  RelationshipCounts compute_relationship_counts() const;

  Parts s_;
  types::Rc<GraphChangeJournal> change_journal_;
  types::OnceCell<LiveCounts> live_counts_cache_;
  types::OnceCell<types::Rc<LabelCounts>> label_counts_cache_;
  types::OnceCell<types::Rc<RelationshipCounts>> relationship_counts_cache_;
  // Borrows the pages of the columns it covers: every change of those
  // columns (inserts, compaction, shared rebinding) resets it.
  types::OnceCell<std::shared_ptr<const ExpansionColumns>> expansion_columns_;
};

// Makes a row's properties equal to `values`: with `replace`, properties the
// list does not name are cleared first (ascending id); writes that would not
// change the stored value are skipped.
types::Result<void> replace_property_row(PropertyColumns& columns, std::uint32_t row,
                                         std::span<const PropertyPair> values, bool replace);

}  // namespace qv::graph

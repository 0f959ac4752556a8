#include "graph/store/graph_store.h"

#include <algorithm>
#include <tuple>

#include "graph/store/store_internal.h"

namespace qv::graph {

using namespace store_detail;
using types::ErrorCode;
using types::Result;
using types::fail;

// ---------------------------------------------------------------------------
// BitVector and LabelDelta

BitVector::BitVector(std::vector<std::uint64_t> words, std::uint64_t bits) : bits_(bits) {
  if (bits > 0 && words.size() < (bits - 1) / 64 + 1) types::panic("bit vector has fewer words than bits");
  words_ = std::make_shared<const std::vector<std::uint64_t>>(std::move(words));
}

bool BitVector::any() const noexcept {
  for (std::uint64_t i = 0; i < bits_; ++i) {
    if (test(i)) return true;
  }
  return false;
}

LabelDelta LabelDelta::of(std::span<const StoreLabelId> labels) {
  LabelDelta d;
  if (labels.empty()) {
    d.word_ = StoreLabelId(kEmpty);
  } else if (labels.size() == 1 && labels[0].value < kEmpty) {
    d.word_ = labels[0];
  } else {
    d.list_ = SharedList<StoreLabelId>::make(labels);
  }
  return d;
}

std::span<const StoreLabelId> LabelDelta::labels() const noexcept {
  if (list_) return list_->items();
  if (word_.value >= kEmpty) return {};
  return {&word_, 1};
}

// ---------------------------------------------------------------------------
// Construction

GraphStore::GraphStore()
    : catalog_(types::Rc<CatalogBox>::make()),
      node_labels_(std::make_shared<const LabelLists>()),
      adjacency_(types::Rc<AdjacencyBox>::make()),
      change_journal_(types::Rc<GraphChangeJournal>::make()) {}

GraphStore GraphStore::from_parts(Parts p) {
  GraphStore g;
  g.revision_ = p.revision;
  if (p.catalog) g.catalog_ = std::move(p.catalog);
  g.node_lookup_ = std::move(p.node_lookup);
  g.node_ids_ = std::move(p.node_ids);
  g.node_layers_ = std::move(p.node_layers);
  g.node_revisions_ = std::move(p.node_revisions);
  if (p.node_labels) g.node_labels_ = std::move(p.node_labels);
  const std::uint64_t n = g.node_ids_.len();
  std::sort(p.node_label_deltas.begin(), p.node_label_deltas.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [row, labels] : p.node_label_deltas) {
    if (row >= n) continue;  // no node row reads it
    while (g.node_label_deltas_.len() < row) g.node_label_deltas_.push(LabelDelta::none());
    if (g.node_label_deltas_.len() == row) {
      g.node_label_deltas_.push(LabelDelta::of(labels));
    } else {
      g.node_label_deltas_.index_mut(row) = LabelDelta::of(labels);
    }
  }
  g.node_properties_ = std::move(p.node_properties);
  g.node_deleted_ = std::move(p.node_deleted);
  g.node_tombstones_ = std::move(p.node_tombstones);
  g.edge_lookup_ = std::move(p.edge_lookup);
  g.edge_ids_ = std::move(p.edge_ids);
  g.edge_sources_ = std::move(p.edge_sources);
  g.edge_targets_ = std::move(p.edge_targets);
  g.edge_types_ = std::move(p.edge_types);
  g.edge_layers_ = std::move(p.edge_layers);
  g.edge_revisions_ = std::move(p.edge_revisions);
  g.edge_properties_ = std::move(p.edge_properties);
  g.edge_deleted_ = std::move(p.edge_deleted);
  g.edge_tombstones_ = std::move(p.edge_tombstones);
  if (p.adjacency) g.adjacency_ = std::move(p.adjacency);
  g.layout_version_ = p.layout_version;
  return g;
}

GraphStore::Parts GraphStore::to_parts() const {
  Parts p;
  p.revision = revision_;
  p.catalog = catalog_;
  p.node_lookup = node_lookup_;
  p.node_ids = node_ids_;
  p.node_layers = node_layers_;
  p.node_revisions = node_revisions_;
  p.node_labels = node_labels_;
  std::uint32_t row = 0;
  for (const LabelDelta& d : node_label_deltas_) {
    if (d.present()) {
      auto labels = d.labels();
      p.node_label_deltas.emplace_back(row, std::vector<StoreLabelId>(labels.begin(), labels.end()));
    }
    ++row;
  }
  p.node_properties = node_properties_;
  p.node_deleted = node_deleted_;
  p.node_tombstones = node_tombstones_;
  p.edge_lookup = edge_lookup_;
  p.edge_ids = edge_ids_;
  p.edge_sources = edge_sources_;
  p.edge_targets = edge_targets_;
  p.edge_types = edge_types_;
  p.edge_layers = edge_layers_;
  p.edge_revisions = edge_revisions_;
  p.edge_properties = edge_properties_;
  p.edge_deleted = edge_deleted_;
  p.edge_tombstones = edge_tombstones_;
  p.adjacency = adjacency_;
  p.layout_version = layout_version_;
  return p;
}

NameCatalog& GraphStore::catalog_mut() { return catalog_.make_mut().value; }

Adjacency& GraphStore::adjacency_mut() { return adjacency_.make_mut().value; }

// ---------------------------------------------------------------------------
// Views

NodeId NodeView::id() const { return at(graph_->node_ids_, row_); }
Layer NodeView::layer() const { return at(graph_->node_layers_, row_); }
std::uint64_t NodeView::revision() const { return at(graph_->node_revisions_, row_); }
std::span<const StoreLabelId> NodeView::labels() const { return graph_->node_labels(row_); }
std::vector<PropertyPair> NodeView::properties() const {
  return graph_->row_properties(graph_->node_properties_, row_);
}

EdgeId EdgeView::id() const { return at(graph_->edge_ids_, row_); }
NodeId EdgeView::source() const { return at(graph_->node_ids_, at(graph_->edge_sources_, row_)); }
NodeId EdgeView::target() const { return at(graph_->node_ids_, at(graph_->edge_targets_, row_)); }
StoreRelationshipTypeId EdgeView::relationship_type() const { return at(graph_->edge_types_, row_); }
Layer EdgeView::layer() const { return at(graph_->edge_layers_, row_); }
std::uint64_t EdgeView::revision() const { return at(graph_->edge_revisions_, row_); }
std::vector<PropertyPair> EdgeView::properties() const {
  return graph_->row_properties(graph_->edge_properties_, row_);
}

std::vector<PropertyPair> GraphStore::row_properties(const PropertyColumns& table, std::uint32_t row) const {
  std::vector<PropertyPair> out;
  for (const auto& [property, column] : table.columns()) {
    std::optional<ScalarValue> v = table.get(row, property);
    if (v && !v->is_null()) out.emplace_back(property, std::move(*v));
  }
  return out;
}

std::optional<NodeView> GraphStore::node(NodeId id) const {
  std::optional<std::uint32_t> row = live_node_row_of(id);
  if (!row) return std::nullopt;
  return NodeView(*this, *row);
}

std::optional<EdgeView> GraphStore::edge(EdgeId id) const {
  std::optional<std::uint32_t> row = live_edge_row(id);
  if (!row) return std::nullopt;
  return EdgeView(*this, *row);
}

std::span<const StoreLabelId> GraphStore::node_labels(std::uint32_t row) const {
  if (const LabelDelta* d = node_label_deltas_.get(row); d != nullptr && d->present()) return d->labels();
  if (row < node_labels_->row_count()) {
    if (auto list = node_labels_->get(row)) return *list;
  }
  return {};
}

// A lookup entry past the row count (a damaged stored graph) names no node:
// writing through it would touch rows that do not exist.
std::optional<std::uint32_t> GraphStore::live_node_row_of(NodeId id) const {
  std::optional<std::uint32_t> row = node_row(id);
  if (!row || *row >= node_rows() || node_is_deleted(*row)) return std::nullopt;
  return row;
}

Result<std::uint32_t> GraphStore::live_node_row(NodeId id) const {
  std::optional<std::uint32_t> row = live_node_row_of(id);
  if (!row) return fail(ErrorCode::QueryType, "node does not exist");
  return *row;
}

std::optional<std::uint32_t> GraphStore::live_edge_row(EdgeId id) const {
  std::optional<std::uint32_t> row = edge_row(id);
  if (!row || *row >= edge_rows() || edge_is_deleted(*row)) return std::nullopt;
  return row;
}

Result<Expansion> GraphStore::expand(bool outgoing, NodeId node, std::optional<StoreRelationshipTypeId> type,
                                     LayerMask layers) const {
  const std::uint32_t r = QV_TRY(live_node_row(node));
  const std::uint64_t n_rows = node_rows();
  const std::uint64_t m_rows = edge_rows();
  Expansion out;
  if (r >= n_rows || !layers.contains(at(node_layers_, r))) return out;
  std::vector<NeighborEdge> pairs;
  if (outgoing) {
    adjacency().expand_out(r, pairs);
  } else {
    adjacency().expand_in(r, pairs);
  }
  struct Kept {
    std::uint64_t node_id;
    std::uint64_t edge_id;
    std::uint32_t node_row;
    std::uint32_t edge_row;
  };
  std::vector<Kept> kept;
  kept.reserve(pairs.size());
  for (const NeighborEdge& p : pairs) {
    if (p.edge >= m_rows || edge_is_deleted(p.edge)) continue;
    if (p.neighbor >= n_rows || node_is_deleted(p.neighbor)) continue;
    if (!layers.contains(at(edge_layers_, p.edge)) || !layers.contains(at(node_layers_, p.neighbor))) continue;
    if (type && at(edge_types_, p.edge) != *type) continue;
    kept.push_back({at(node_ids_, p.neighbor).value, at(edge_ids_, p.edge).value, p.neighbor, p.edge});
  }
  std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return std::tie(a.node_id, a.edge_id) < std::tie(b.node_id, b.edge_id);
  });
  out.reserve(kept.size());
  for (const Kept& k : kept) out.emplace_back(EdgeView(*this, k.edge_row), NodeView(*this, k.node_row));
  return out;
}

Result<Expansion> GraphStore::expand_out(NodeId node, std::optional<StoreRelationshipTypeId> type,
                                         LayerMask layers) const {
  return expand(true, node, type, layers);
}

Result<Expansion> GraphStore::expand_in(NodeId node, std::optional<StoreRelationshipTypeId> type,
                                        LayerMask layers) const {
  return expand(false, node, type, layers);
}

std::vector<std::uint32_t> GraphStore::incident_rows(std::uint32_t row) const {
  std::vector<NeighborEdge> out_pairs;
  std::vector<NeighborEdge> in_pairs;
  adjacency().expand_out(row, out_pairs);
  adjacency().expand_in(row, in_pairs);
  std::vector<std::uint32_t> rows;
  rows.reserve(out_pairs.size() + in_pairs.size());
  for (const NeighborEdge& p : out_pairs) rows.push_back(p.edge);
  for (const NeighborEdge& p : in_pairs) rows.push_back(p.edge);
  std::sort(rows.begin(), rows.end());
  rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
  const std::uint64_t m_rows = edge_rows();
  std::erase_if(rows, [&](std::uint32_t e) { return e >= m_rows || edge_is_deleted(e); });
  return rows;
}

Result<std::vector<EdgeId>> GraphStore::incident_edge_ids(NodeId node) const {
  const std::uint32_t r = QV_TRY(live_node_row(node));
  std::vector<EdgeId> ids;
  for (std::uint32_t e : incident_rows(r)) ids.push_back(at(edge_ids_, e));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

bool GraphStore::node_property_kind_is(StorePropertyId p, ColumnKind kind) const {
  if (node_properties_.is_mixed(p)) return false;
  const TypedColumn* column = node_properties_.column(p);
  return column != nullptr && column->kind() == kind;
}

// ---------------------------------------------------------------------------
// Change journal

GraphChangeJournal& GraphStore::journal_mut() { return change_journal_.make_mut(); }

void GraphStore::begin_device_change(std::uint64_t revision) {
  if (change_journal_->revision == revision) return;
  auto fresh = types::Rc<GraphChangeJournal>::make();
  fresh->revision = revision;
  change_journal_ = std::move(fresh);
}

void GraphStore::record_node_change(std::uint64_t revision, std::uint32_t row) {
  begin_device_change(revision);
  journal_mut().nodes.add(row);
}

void GraphStore::record_edge_change(std::uint64_t revision, std::uint32_t row, std::uint32_t source,
                                    std::uint32_t target) {
  begin_device_change(revision);
  GraphChangeJournal& j = journal_mut();
  j.relationships.add(row);
  j.outgoing.add(source);
  j.incoming.add(target);
}

AdjacencyRowDeviceDelta GraphStore::device_adjacency_row(std::uint32_t row, bool outgoing) const {
  std::vector<NeighborEdge> pairs;
  if (outgoing) {
    adjacency().expand_out(row, pairs);
  } else {
    adjacency().expand_in(row, pairs);
  }
  const std::uint64_t n_rows = node_rows();
  const std::uint64_t m_rows = edge_rows();
  std::erase_if(pairs, [&](const NeighborEdge& p) {
    return p.edge >= m_rows || edge_is_deleted(p.edge) || p.neighbor >= n_rows || node_is_deleted(p.neighbor);
  });
  std::sort(pairs.begin(), pairs.end());
  AdjacencyRowDeviceDelta out;
  out.row = row;
  out.neighbors.reserve(pairs.size());
  out.edges.reserve(pairs.size());
  for (const NeighborEdge& p : pairs) {
    out.neighbors.push_back(p.neighbor);
    out.edges.push_back(p.edge);
  }
  return out;
}

Result<GraphDeviceDelta> GraphStore::device_delta(std::uint64_t revision) const {
  const GraphChangeJournal& j = *change_journal_;
  if (j.revision != revision) {
    return fail(ErrorCode::InvalidData, "graph change journal holds revision {}, not the requested revision {}",
                j.revision, revision);
  }
  GraphDeviceDelta d;
  d.revision = revision_;
  d.node_rows = node_rows();
  d.edge_rows = edge_rows();
  d.nodes.reserve(j.nodes.cardinality());
  for (std::uint32_t row : j.nodes) {
    NodeDeviceDelta rec;
    auto labels = node_labels(row);
    rec.labels.assign(labels.begin(), labels.end());
    rec.properties = row_properties(node_properties_, row);
    rec.id = at(node_ids_, row);
    rec.revision = at(node_revisions_, row);
    rec.row = row;
    rec.live = !node_is_deleted(row);
    rec.complete = true;
    rec.layer = at(node_layers_, row);
    d.nodes.push_back(std::move(rec));
  }
  d.relationships.reserve(j.relationships.cardinality());
  for (std::uint32_t row : j.relationships) {
    EdgeDeviceDelta rec;
    rec.properties = row_properties(edge_properties_, row);
    rec.id = at(edge_ids_, row);
    rec.relationship_type = at(edge_types_, row);
    rec.revision = at(edge_revisions_, row);
    rec.row = row;
    rec.source = at(edge_sources_, row);
    rec.target = at(edge_targets_, row);
    rec.live = !edge_is_deleted(row);
    rec.complete = true;
    rec.layer = at(edge_layers_, row);
    d.relationships.push_back(std::move(rec));
  }
  for (std::uint32_t row : j.outgoing) d.outgoing.push_back(device_adjacency_row(row, true));
  for (std::uint32_t row : j.incoming) d.incoming.push_back(device_adjacency_row(row, false));
  return d;
}

Result<ChangeIds> GraphStore::change_ids(std::uint64_t revision) const {
  ChangeIds out;
  const GraphChangeJournal& j = *change_journal_;
  if (j.revision != revision) return out;
  for (std::uint32_t row : j.nodes) {
    const NodeId* id = node_ids_.get(row);
    if (id == nullptr) return fail(ErrorCode::CorruptStorage, "graph change journal references a missing node row");
    out.nodes.push_back(*id);
  }
  for (std::uint32_t row : j.relationships) {
    const EdgeId* id = edge_ids_.get(row);
    if (id == nullptr) {
      return fail(ErrorCode::CorruptStorage, "graph change journal references a missing relationship row");
    }
    out.relationships.push_back(*id);
  }
  return out;
}

}  // namespace qv::graph

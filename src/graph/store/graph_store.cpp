#include "graph/store/graph_store.h"

#include "graph/store/store_internal.h"

namespace qv::graph {

using namespace store_detail;
using types::ErrorCode;
using types::Result;
using types::fail;

GraphStore::GraphStore() : change_journal_(types::Rc<GraphChangeJournal>::make()) {
  s_.catalog = types::Rc<CatalogBox>::make();
  s_.adjacency = types::Rc<AdjacencyBox>::make();
}

GraphStore GraphStore::from_parts(Parts p) {
  p.nodes.settle_filing();
  p.edges.settle_filing();
  return from_settled_parts(std::move(p));
}

GraphStore GraphStore::from_settled_parts(Parts p) {
  GraphStore g;
  if (!p.catalog) p.catalog = g.s_.catalog;
  if (!p.adjacency) p.adjacency = g.s_.adjacency;
  if (!p.nodes.labels) p.nodes.labels = std::make_shared<const LabelLists>();
  // Overrides past the rows name no node; drop them so that they are not
  // written back either.
  const std::uint64_t n = p.nodes.rows();
  if (p.nodes.label_deltas.len() > n) {
    PagedVec<LabelDelta> kept;
    for (std::uint64_t r = 0; r < n; ++r) kept.push(p.nodes.label_deltas.index(r));
    p.nodes.label_deltas = std::move(kept);
  }
  g.s_ = std::move(p);
  return g;
}

NameCatalog& GraphStore::catalog_mut() { return s_.catalog.make_mut().value; }

Adjacency& GraphStore::adjacency_mut() { return s_.adjacency.make_mut().value; }

// ---------------------------------------------------------------------------
// Views

NodeId NodeView::id() const { return graph_->s_.nodes.id_at(row_); }
Layer NodeView::layer() const { return graph_->s_.nodes.layer_at(row_); }
std::uint64_t NodeView::revision() const { return graph_->s_.nodes.revision_at(row_); }
std::span<const StoreLabelId> NodeView::labels() const { return graph_->node_labels(row_); }
std::vector<PropertyPair> NodeView::properties() const { return graph_->s_.nodes.row_properties(row_); }

EdgeId EdgeView::id() const { return graph_->s_.edges.id_at(row_); }
NodeId EdgeView::source() const { return graph_->s_.nodes.id_at(graph_->s_.edges.source_at(row_)); }
NodeId EdgeView::target() const { return graph_->s_.nodes.id_at(graph_->s_.edges.target_at(row_)); }
StoreRelationshipTypeId EdgeView::relationship_type() const { return graph_->s_.edges.type_at(row_); }
Layer EdgeView::layer() const { return graph_->s_.edges.layer_at(row_); }
std::uint64_t EdgeView::revision() const { return graph_->s_.edges.revision_at(row_); }
std::vector<PropertyPair> EdgeView::properties() const { return graph_->s_.edges.row_properties(row_); }

std::optional<NodeView> GraphStore::node(NodeId id) const {
  std::optional<std::uint32_t> row = s_.nodes.live_row(id);
  if (!row) return std::nullopt;
  return NodeView(*this, *row);
}

std::optional<EdgeView> GraphStore::edge(EdgeId id) const {
  std::optional<std::uint32_t> row = s_.edges.live_row(id);
  if (!row) return std::nullopt;
  return EdgeView(*this, *row);
}

Result<std::uint32_t> GraphStore::live_node_row(NodeId id) const {
  std::optional<std::uint32_t> row = s_.nodes.live_row(id);
  if (!row) return fail(ErrorCode::QueryType, "node does not exist");
  return *row;
}

std::optional<ColumnKind> GraphStore::node_property_kind(StorePropertyId p) const {
  if (s_.nodes.properties.is_mixed(p)) return std::nullopt;
  const TypedColumn* column = s_.nodes.properties.column(p);
  if (column == nullptr) return std::nullopt;
  return column->kind();
}

}  // namespace qv::graph

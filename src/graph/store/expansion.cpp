// Expanding a node through the adjacency, and the relationships incident to
// a node.

#include <algorithm>
#include <tuple>

#include "graph/store/graph_store.h"
#include "graph/store/store_internal.h"

namespace qv::graph {

using namespace store_detail;
using types::ErrorCode;
using types::Result;
using types::fail;

const ExpansionColumns& GraphStore::expansion_columns() const {
  return *expansion_columns_.get_or_init([this] {
    auto c = std::make_shared<ExpansionColumns>();
    c->node_ids = ColumnPages<NodeId>(s_.nodes.ids);
    c->node_layers = ColumnPages<Layer>(s_.nodes.layers);
    c->edge_ids = ColumnPages<EdgeId>(s_.edges.ids);
    c->edge_layers = ColumnPages<Layer>(s_.edges.layers);
    c->edge_types = ColumnPages<StoreRelationshipTypeId>(s_.edges.types);
    return std::shared_ptr<const ExpansionColumns>(std::move(c));
  });
}

namespace {

bool outside_mask_empty(const LayerCounts& totals, LayerMask layers) noexcept {
  for (std::size_t l = 0; l < types::kLayerCount; ++l) {
    if (!((layers.bits >> l) & 1u) && totals[l] != 0) return false;
  }
  return true;
}

}  // namespace

bool GraphStore::nodes_need_layer_test(LayerMask layers) const noexcept {
  if (layers.is_all()) return false;
  const types::Rc<LabelCounts>* counts = label_counts_cache_.get();
  return counts == nullptr || !outside_mask_empty((*counts)->totals, layers);
}

bool GraphStore::edges_need_layer_test(LayerMask layers) const noexcept {
  if (layers.is_all()) return false;
  const types::Rc<RelationshipCounts>* counts = relationship_counts_cache_.get();
  return counts == nullptr || !outside_mask_empty((*counts)->totals, layers);
}

void GraphStore::expand_rows(std::span<const std::uint32_t> rows, Direction direction,
                             std::optional<StoreRelationshipTypeId> type, LayerMask layers, ExpansionBatch& out) const {
  out.clear();
  const ExpansionColumns& columns = expansion_columns();
  const std::uint64_t n_rows = node_rows();
  const std::uint64_t m_rows = edge_rows();
  const bool outgoing = direction == Direction::Outgoing;
  const bool node_layers = nodes_need_layer_test(layers);
  const bool edge_layers = edges_need_layer_test(layers);
  const bool node_deletions = s_.nodes.deleted.len() != 0 || !s_.nodes.tombstones.empty();
  const bool edge_deletions = s_.edges.deleted.len() != 0 || !s_.edges.tombstones.empty();
  const Adjacency& adjacency = this->adjacency();
  // First every candidate pair in adjacency order, a sequential copy; then,
  // only when some test applies, one filtering pass that prefetches the
  // scattered column entries a few pairs ahead.
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const std::uint32_t r = rows[i];
    if (r >= n_rows || (node_deletions && s_.nodes.is_deleted(r))) continue;
    if (node_layers && !layers.contains(columns.node_layers.at(r))) continue;
    const auto input = static_cast<std::uint32_t>(i);
    adjacency.for_each(outgoing, r, out.scratch, [&](std::uint32_t neighbor, std::uint32_t edge) {
      out.inputs.push_back(input);
      out.neighbors.push_back(neighbor);
      out.edges.push_back(edge);
    });
  }
  const bool bounds =
      std::any_of(out.neighbors.begin(), out.neighbors.end(), [&](std::uint32_t v) { return v >= n_rows; }) ||
      std::any_of(out.edges.begin(), out.edges.end(), [&](std::uint32_t e) { return e >= m_rows; });
  if (!bounds && !node_deletions && !edge_deletions && !node_layers && !edge_layers && !type) return;
  constexpr std::size_t kAhead = 16;
  const std::size_t count = out.size();
  std::size_t kept = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (k + kAhead < count) {
      const std::uint32_t e = out.edges[k + kAhead];
      const std::uint32_t v = out.neighbors[k + kAhead];
      if (type && e < m_rows) __builtin_prefetch(&columns.edge_types.at(e));
      if (edge_layers && e < m_rows) __builtin_prefetch(&columns.edge_layers.at(e));
      if (node_layers && v < n_rows) __builtin_prefetch(&columns.node_layers.at(v));
    }
    const std::uint32_t neighbor = out.neighbors[k];
    const std::uint32_t edge = out.edges[k];
    if (edge >= m_rows || neighbor >= n_rows) continue;
    if (edge_deletions && s_.edges.is_deleted(edge)) continue;
    if (node_deletions && s_.nodes.is_deleted(neighbor)) continue;
    if (edge_layers && !layers.contains(columns.edge_layers.at(edge))) continue;
    if (node_layers && !layers.contains(columns.node_layers.at(neighbor))) continue;
    if (type && columns.edge_types.at(edge) != *type) continue;
    out.inputs[kept] = out.inputs[k];
    out.neighbors[kept] = neighbor;
    out.edges[kept] = edge;
    ++kept;
  }
  out.inputs.resize(kept);
  out.neighbors.resize(kept);
  out.edges.resize(kept);
}

Result<Expansion> GraphStore::expand(bool outgoing, NodeId node, std::optional<StoreRelationshipTypeId> type,
                                     LayerMask layers) const {
  const std::uint32_t r = QV_TRY(live_node_row(node));
  thread_local ExpansionBatch batch;
  expand_rows(std::span<const std::uint32_t>(&r, 1), outgoing ? Direction::Outgoing : Direction::Incoming, type, layers,
              batch);
  Expansion out;
  out.reserve(batch.size());
  if (s_.nodes.ids_ascend && s_.edges.ids_ascend) {
    // Ordering rows orders ids: an adjacency run that ascends by (neighbour
    // row, relationship row) is the answer as it stands, no id read.
    bool rows_ordered = true;
    for (std::size_t k = 1; k < batch.size() && rows_ordered; ++k) {
      rows_ordered =
          std::tie(batch.neighbors[k - 1], batch.edges[k - 1]) < std::tie(batch.neighbors[k], batch.edges[k]);
    }
    if (rows_ordered) {
      for (std::size_t k = 0; k < batch.size(); ++k) {
        out.emplace_back(EdgeView(*this, batch.edges[k]), NodeView(*this, batch.neighbors[k]));
      }
      return out;
    }
  }
  // Rows ascend with ids after a compaction, so the adjacency order usually
  // is the id order already; only a run that is not pays for a sort.
  const ExpansionColumns& columns = expansion_columns();
  struct Kept {
    std::uint64_t node_id;
    std::uint64_t edge_id;
    std::uint32_t node_row;
    std::uint32_t edge_row;
  };
  thread_local std::vector<Kept> kept;
  kept.clear();
  bool ordered = true;
  for (std::size_t k = 0; k < batch.size(); ++k) {
    if (k + 8 < batch.size()) {
      __builtin_prefetch(&columns.node_ids.at(batch.neighbors[k + 8]));
      __builtin_prefetch(&columns.edge_ids.at(batch.edges[k + 8]));
    }
    const Kept next{columns.node_ids.at(batch.neighbors[k]).value, columns.edge_ids.at(batch.edges[k]).value,
                    batch.neighbors[k], batch.edges[k]};
    if (!kept.empty() && std::tie(next.node_id, next.edge_id) < std::tie(kept.back().node_id, kept.back().edge_id)) {
      ordered = false;
    }
    kept.push_back(next);
  }
  if (!ordered) {
    std::stable_sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
      return std::tie(a.node_id, a.edge_id) < std::tie(b.node_id, b.edge_id);
    });
  }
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
  for (std::uint32_t e : incident_rows(r)) ids.push_back(s_.edges.id_at(e));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace qv::graph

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

Result<Expansion> GraphStore::expand(bool outgoing, NodeId node, std::optional<StoreRelationshipTypeId> type,
                                     LayerMask layers) const {
  const std::uint32_t r = QV_TRY(live_node_row(node));
  const std::uint64_t n_rows = node_rows();
  const std::uint64_t m_rows = edge_rows();
  Expansion out;
  if (r >= n_rows || !layers.contains(s_.nodes.layer_at(r))) return out;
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
    if (!layers.contains(s_.edges.layer_at(p.edge)) || !layers.contains(s_.nodes.layer_at(p.neighbor))) continue;
    if (type && s_.edges.type_at(p.edge) != *type) continue;
    kept.push_back({s_.nodes.id_at(p.neighbor).value, s_.edges.id_at(p.edge).value, p.neighbor, p.edge});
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
  for (std::uint32_t e : incident_rows(r)) ids.push_back(s_.edges.id_at(e));
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace qv::graph

#include "gpu/metal/resident_rebuild.h"

#include <algorithm>
#include <map>

#include <fmt/format.h>

namespace qv::gpu {

using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

types::Error bad_delta(std::string_view what) {
  return types::Error(ErrorCode::CorruptStorage, fmt::format("resident delta {} lies outside its graph", what));
}

// Sets the row's properties from the entry's pairs; a complete entry first
// clears every property the pairs do not name.
Result<void> lay_properties(graph::PropertyColumns& table, std::uint64_t row,
                            const std::vector<graph::PropertyPair>& pairs, bool complete) {
  if (complete) {
    std::vector<types::PropertyId> present;
    for (const auto& [p, column] : table.columns()) present.push_back(p);
    for (types::PropertyId p : present) {
      const bool named = std::any_of(pairs.begin(), pairs.end(), [&](const auto& pair) { return pair.first == p; });
      if (!named && table.get(row, p)) QV_CHECK(table.set(row, p, types::ScalarValue()));
    }
  }
  for (const auto& [p, v] : pairs) QV_CHECK(table.set(row, p, v));
  return {};
}

// The entries by row, the last of a row winning, as the resident reads them.
template <typename E>
std::map<std::uint32_t, const E*> by_row(std::span<const E> entries) {
  std::map<std::uint32_t, const E*> out;
  for (const E& e : entries) out[e.row] = &e;
  return out;
}

Result<graph::Csr> lay_adjacency(const graph::Csr& base, std::uint64_t nodes,
                                 const std::vector<graph::AdjacencyRowDeviceDelta>& rows) {
  const auto changed = by_row(std::span(rows));
  if (!changed.empty() && changed.rbegin()->first >= nodes) return fail(bad_delta("adjacency row"));
  const graph::CsrView view = base.view();
  std::vector<std::uint32_t> offsets{0}, neighbors, edges;
  offsets.reserve(nodes + 1);
  for (std::uint64_t r = 0; r < nodes; ++r) {
    if (auto it = changed.find(static_cast<std::uint32_t>(r)); it != changed.end()) {
      if (it->second->neighbors.size() != it->second->edges.size()) return fail(bad_delta("adjacency row"));
      neighbors.insert(neighbors.end(), it->second->neighbors.begin(), it->second->neighbors.end());
      edges.insert(edges.end(), it->second->edges.begin(), it->second->edges.end());
    } else if (std::uint32_t b = 0, e = 0; view.row_range(r, b, e)) {
      neighbors.insert(neighbors.end(), view.neighbors.begin() + b, view.neighbors.begin() + e);
      edges.insert(edges.end(), view.edges.begin() + b, view.edges.begin() + e);
    }
    if (neighbors.size() > UINT32_MAX) return fail(ErrorCode::ResultBudgetExceeded, "relationship row exceeds u32");
    offsets.push_back(static_cast<std::uint32_t>(neighbors.size()));
  }
  return graph::Csr::from_columns(std::move(offsets), std::move(neighbors), std::move(edges));
}

}  // namespace

namespace {

template <typename E>
void lay_entries(std::map<std::uint32_t, E>& out, std::span<const E> entries) {
  for (const auto& [row, e] : by_row(entries)) {
    auto it = out.find(row);
    if (it == out.end() || e->complete) {
      out.insert_or_assign(row, *e);
      continue;
    }
    // The earlier entry's properties stay under the later ones'.
    E laid = *e;
    laid.complete = it->second.complete;
    laid.properties = it->second.properties;
    laid.properties.insert(laid.properties.end(), e->properties.begin(), e->properties.end());
    it->second = std::move(laid);
  }
}

}  // namespace

execution::ResidentProjectDelta merged_deltas(std::span<const execution::ResidentProjectDelta* const> deltas) {
  execution::ResidentProjectDelta out;
  std::map<std::uint32_t, graph::NodeDeviceDelta> nodes;
  std::map<std::uint32_t, graph::EdgeDeviceDelta> edges;
  std::map<std::uint32_t, graph::AdjacencyRowDeviceDelta> outgoing, incoming;
  for (const execution::ResidentProjectDelta* d : deltas) {
    lay_entries(nodes, d->node_entries());
    lay_entries(edges, std::span<const graph::EdgeDeviceDelta>(d->relationships));
    for (const auto& a : d->outgoing_adjacency) outgoing.insert_or_assign(a.row, a);
    for (const auto& a : d->incoming_adjacency) incoming.insert_or_assign(a.row, a);
    out.node_count = std::max(out.node_count, d->node_count);
    out.edge_count = std::max(out.edge_count, d->edge_count);
    out.graph_revision = d->graph_revision;
    out.project = d->project;
    out.bookmark = d->bookmark;
    out.temporal.insert(out.temporal.end(), d->temporal.begin(), d->temporal.end());
    out.vectors.insert(out.vectors.end(), d->vectors.begin(), d->vectors.end());
  }
  for (auto& [row, e] : nodes) out.nodes.push_back(std::move(e));
  for (auto& [row, e] : edges) out.relationships.push_back(std::move(e));
  for (auto& [row, a] : outgoing) out.outgoing_adjacency.push_back(std::move(a));
  for (auto& [row, a] : incoming) out.incoming_adjacency.push_back(std::move(a));
  return out;
}

Result<types::Rc<graph::GraphSnapshot>> snapshot_after_delta(const graph::GraphSnapshot& base,
                                                             const execution::ResidentProjectDelta& delta) {
  auto g = types::Rc<graph::GraphSnapshot>::make(base);
  graph::GraphSnapshot& s = *g;
  const std::uint64_t nodes = std::max<std::uint64_t>(delta.node_count, s.node_ids.size());
  const std::uint64_t edges = std::max<std::uint64_t>(delta.edge_count, s.edge_ids.size());

  const auto node_entries = by_row(delta.node_entries());
  if (!node_entries.empty() && node_entries.rbegin()->first >= nodes) return fail(bad_delta("node row"));
  for (std::uint64_t r = s.node_ids.size(); r < nodes; ++r) {
    // Rows the delta appends, in row order; one it does not name stays an
    // inactive row without labels or properties.
    const auto it = node_entries.find(static_cast<std::uint32_t>(r));
    const graph::NodeDeviceDelta* e = it == node_entries.end() ? nullptr : it->second;
    s.node_ids.push_back(e ? e->id : graph::NodeId{});
    s.node_layers.push_back(e ? e->layer : types::Layer::OBSERVED);
    s.node_revisions.push_back(e ? e->revision : 0);
    s.node_live.push_back(e && e->live ? 1 : 0);
    QV_CHECK(s.node_labels.push(e ? std::span<const graph::StoreLabelId>(e->labels)
                                  : std::span<const graph::StoreLabelId>{}));
    QV_CHECK(s.node_properties.push_row({}));
  }
  for (const auto& [row, e] : node_entries) {
    s.node_ids.set(row, e->id);
    s.node_layers[row] = e->layer;
    s.node_revisions.set(row, e->revision);
    s.node_live[row] = e->live ? 1 : 0;
    QV_CHECK(s.node_labels.replace(row, e->labels));
    QV_CHECK(lay_properties(s.node_properties, row, e->properties, e->complete));
  }

  const auto edge_entries = by_row(std::span<const graph::EdgeDeviceDelta>(delta.relationships));
  if (!edge_entries.empty() && edge_entries.rbegin()->first >= edges) return fail(bad_delta("relationship row"));
  for (std::uint64_t r = s.edge_ids.size(); r < edges; ++r) {
    const auto it = edge_entries.find(static_cast<std::uint32_t>(r));
    const graph::EdgeDeviceDelta* e = it == edge_entries.end() ? nullptr : it->second;
    s.edge_ids.push_back(e ? e->id : graph::EdgeId{});
    s.edge_sources.push_back(e ? e->source : 0);
    s.edge_targets.push_back(e ? e->target : 0);
    s.edge_types.push_back(e ? e->relationship_type : graph::StoreRelationshipTypeId{});
    s.edge_layers.push_back(e ? e->layer : types::Layer::OBSERVED);
    s.edge_revisions.push_back(e ? e->revision : 0);
    s.edge_live.push_back(e && e->live ? 1 : 0);
    QV_CHECK(s.edge_properties.push_row({}));
  }
  for (const auto& [row, e] : edge_entries) {
    if (e->source >= nodes || e->target >= nodes) return fail(bad_delta("relationship endpoint"));
    s.edge_ids.set(row, e->id);
    s.edge_sources.set(row, e->source);
    s.edge_targets.set(row, e->target);
    s.edge_types.set(row, e->relationship_type);
    s.edge_layers[row] = e->layer;
    s.edge_revisions.set(row, e->revision);
    s.edge_live[row] = e->live ? 1 : 0;
    QV_CHECK(lay_properties(s.edge_properties, row, e->properties, e->complete));
  }

  s.outgoing = QV_TRY(lay_adjacency(base.outgoing, nodes, delta.outgoing_adjacency));
  s.incoming = QV_TRY(lay_adjacency(base.incoming, nodes, delta.incoming_adjacency));
  s.revision = delta.graph_revision;
  return g;
}

}  // namespace qv::gpu

#include "execution/cpu/cpu_compaction.h"

#include <algorithm>
#include <vector>

namespace qv::execution {

namespace {

std::uint32_t overlay_row(graph::MapKey key) noexcept { return static_cast<std::uint32_t>(key >> 96); }

// The capture's adjacency of a node row: (neighbors, relationships).
std::pair<std::span<const std::uint32_t>, std::span<const std::uint32_t>> base_adjacency(const graph::GraphSnapshot& g,
                                                                                         bool outgoing,
                                                                                         std::uint32_t row) {
  const graph::CsrView csr = (outgoing ? g.outgoing : g.incoming).view();
  std::uint32_t b = 0, e = 0;
  if (!csr.row_range(row, b, e)) return {};
  return {csr.neighbors.subspan(b, e - b), csr.edges.subspan(b, e - b)};
}

// The rows a base captured at `at` does not hold as the resident does. A
// patch keeps every property written since the old base, so over a later
// base it still gives the current row.
ResidentProjectDelta newer_rows(const ResidentReference& old, const graph::GraphSnapshot& base, std::uint64_t at) {
  ResidentProjectDelta d;
  auto nodes = old.node_overlay.iter();
  while (const auto* e = nodes.next())
    if (e->value->revision > at) d.nodes.push_back(*e->value);
  auto edges = old.edge_overlay.iter();
  while (const auto* e = edges.next())
    if (e->value->revision > at) d.relationships.push_back(*e->value);
  for (const bool outgoing : {true, false}) {
    auto rows = (outgoing ? old.out_adjacency_overlay : old.in_adjacency_overlay).iter();
    auto& into = outgoing ? d.outgoing_adjacency : d.incoming_adjacency;
    while (const auto* e = rows.next()) {
      const auto [neighbors, relationships] = base_adjacency(base, outgoing, overlay_row(e->key));
      if (std::ranges::equal(neighbors, e->value->neighbors) && std::ranges::equal(relationships, e->value->edges))
        continue;
      into.push_back(*e->value);
    }
  }
  d.graph_revision = old.graph_revision;
  d.node_count = old.node_count;
  // The rows as the resident reads them already, laid out as a capture's.
  if (old.node_columns_current) d.node_properties = old.node_columns;
  d.edge_count = old.edge_count;
  return d;
}

}  // namespace

types::Result<bool> compact_cpu_project(CpuBackend& backend, ResidentProjectImage image) {
  const types::ProjectId project = image.project_id;
  const std::shared_ptr<const ResidentReference> old = backend.resident(project);
  if (!old || !image.graph) return false;
  const std::uint64_t at = image.graph->revision;
  if (!old->temporal_deltas.empty() || !old->vectors.empty() || !image.indexes.vectors.empty()) return false;
  if (at < old->base().revision || at > old->graph_revision || image.graph->layout_version != old->layout_version)
    return false;
  ResidentProjectDelta rest = newer_rows(*old, *image.graph, at);
  const bool moved = rest.entry_count() > 0 || at != old->graph_revision;
  // The capture is admitted just behind the resident's bookmark, and what
  // came after it is the delta that reaches the bookmark again.
  if (moved && old->bookmark.index == 0) return false;
  image.bookmark = moved ? types::Bookmark{old->bookmark.term, old->bookmark.index - 1} : old->bookmark;
  QV_CHECK(backend.admit_project(std::move(image)));
  if (moved) {
    rest.project = project;
    rest.bookmark = old->bookmark;
    std::vector<ResidentProjectDelta> run;
    run.push_back(std::move(rest));
    QV_CHECK(backend.apply_project_deltas(run));
  }
  return true;
}

}  // namespace qv::execution

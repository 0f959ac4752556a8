// Compaction: the graph rebuilt from its live rows, renumbered by id.

#include <algorithm>

#include "graph/store/graph_store.h"
#include "graph/store/store_internal.h"

namespace qv::graph {

using namespace store_detail;
using types::ErrorCode;
using types::Result;
using types::fail;

namespace {

struct Kept {
  std::uint64_t id;
  std::uint32_t row;
};

// The table's live rows, ordered by id: the position is the new row.
template <typename Id>
std::vector<Kept> kept_rows(const EntityTable<Id>& table) {
  std::vector<Kept> kept;
  const std::uint64_t n = table.rows();
  for (std::uint64_t r = 0; r < n && r <= UINT32_MAX; ++r) {
    const auto row = static_cast<std::uint32_t>(r);
    if (!table.is_deleted(row)) kept.push_back({table.id_at(row).value, row});
  }
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.id < b.id; });
  return kept;
}

// Appends one kept row to the new table: its id, layer, revision and the
// values it holds.
template <typename Id>
Result<void> copy_row(const EntityTable<Id>& from, EntityTable<Id>& to, const Kept& k) {
  QV_CHECK(to.properties.push_row(from.row_properties(k.row)));
  to.append(Id(k.id), from.layer_at(k.row), from.revision_at(k.row));
  return {};
}

}  // namespace

Result<void> GraphStore::compact() {
  if (s_.layout_version == UINT64_MAX) {
    return fail(ErrorCode::ResultBudgetExceeded, "graph dense-layout version exhausted");
  }
  GraphStore g;
  g.s_.catalog = s_.catalog;
  g.s_.revision = s_.revision;
  g.s_.layout_version = s_.layout_version + 1;

  auto labels = std::make_shared<LabelLists>();
  // Sorted by id, so the compaction map is this array: id -> new row.
  std::vector<Kept> new_rows;
  const std::vector<Kept> nodes = kept_rows(s_.nodes);
  new_rows.reserve(nodes.size());
  for (const Kept& k : nodes) {
    const std::uint64_t next = g.s_.nodes.rows();
    if (next > UINT32_MAX) return fail(ErrorCode::ResultBudgetExceeded, "dense node ID space exhausted");
    const auto new_row = static_cast<std::uint32_t>(next);
    QV_CHECK(labels->push(node_labels(k.row)));
    QV_CHECK(copy_row(s_.nodes, g.s_.nodes, k));
    if (!new_rows.empty() && new_rows.back().id == k.id) {
      new_rows.back().row = new_row;  // a repeated id keeps the later row
    } else {
      new_rows.push_back({k.id, new_row});
    }
  }
  g.s_.nodes.labels = std::move(labels);
  auto lookup = [&](std::uint64_t id) -> std::optional<std::uint32_t> {
    auto it = std::lower_bound(new_rows.begin(), new_rows.end(), id,
                               [](const Kept& k, std::uint64_t v) { return k.id < v; });
    if (it == new_rows.end() || it->id != id) return std::nullopt;
    return it->row;
  };

  for (const Kept& k : kept_rows(s_.edges)) {
    std::optional<std::uint32_t> s = lookup(s_.nodes.id_at(s_.edges.source_at(k.row)).value);
    std::optional<std::uint32_t> t = lookup(s_.nodes.id_at(s_.edges.target_at(k.row)).value);
    if (!s || !t) continue;
    if (g.s_.edges.rows() > UINT32_MAX) {
      return fail(ErrorCode::ResultBudgetExceeded, "dense relationship ID space exhausted");
    }
    QV_CHECK(copy_row(s_.edges, g.s_.edges, k));
    g.s_.edges.sources.push(*s);
    g.s_.edges.targets.push(*t);
    g.s_.edges.types.push(s_.edges.type_at(k.row));
  }

  const std::vector<EdgeTriple> triples = g.visible_edge_triples();
  QV_CHECK(g.adjacency_mut().compact(g.node_rows(), triples));
  g.set_live_counts(g.node_rows(), g.edge_rows());
  (void)g.label_counts();
  (void)g.edge_type_counts();
  *this = std::move(g);
  return {};
}

}  // namespace qv::graph

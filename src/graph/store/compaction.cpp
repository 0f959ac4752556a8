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
  kept.reserve(table.rows());
  std::uint64_t r = 0;
  for (PagedVecIter<Id> it = table.ids.iter(); !(it == std::default_sentinel) && r <= UINT32_MAX; ++it, ++r) {
    const auto row = static_cast<std::uint32_t>(r);
    if (!table.is_deleted(row)) kept.push_back({it->value, row});
  }
  if (!std::is_sorted(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.id < b.id; })) {
    std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) { return a.id < b.id; });
  }
  return kept;
}

// The fixed columns of the kept rows, gathered into flat arrays and turned
// into paged columns at the end: one pass over each old column through its
// page table, one page-sized copy per new page, and the id lookup filled in
// ascending key order.
template <typename Id>
struct TableBuilder {
  explicit TableBuilder(const EntityTable<Id>& from, std::size_t expected)
      : layers(from.layers), revisions(from.revisions) {
    ids.reserve(expected);
    new_layers.reserve(expected);
    new_revisions.reserve(expected);
    with_properties = !from.properties.columns().empty();
  }

  Result<void> copy(const EntityTable<Id>& from, EntityTable<Id>& to, const Kept& k) {
    if (with_properties) {
      QV_CHECK(to.properties.push_row(from.row_properties(k.row)));
    } else {
      QV_CHECK(to.properties.push_row({}));
    }
    to.lookup.insert_cow(id_row_key(k.id), static_cast<std::uint32_t>(ids.size()));
    ids.push_back(Id(k.id));
    new_layers.push_back(layers.at(k.row));
    new_revisions.push_back(revisions.at(k.row));
    return {};
  }

  void finish(EntityTable<Id>& to) {
    to.ids = store_detail::paged_from<Id>(ids);
    to.layers = store_detail::paged_from<Layer>(new_layers);
    to.revisions = store_detail::paged_from<std::uint64_t>(new_revisions);
  }

  std::size_t rows() const noexcept { return ids.size(); }

  ColumnPages<Layer> layers;
  ColumnPages<std::uint64_t> revisions;
  bool with_properties = false;
  std::vector<Id> ids;
  std::vector<Layer> new_layers;
  std::vector<std::uint64_t> new_revisions;
};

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
  const std::vector<Kept> nodes = kept_rows(s_.nodes);
  TableBuilder<NodeId> node_builder(s_.nodes, nodes.size());
  // Sorted by id, so the compaction map is this array: id -> new row.
  std::vector<Kept> new_rows;
  new_rows.reserve(nodes.size());
  for (const Kept& k : nodes) {
    const std::uint64_t next = node_builder.rows();
    if (next > UINT32_MAX) return fail(ErrorCode::ResultBudgetExceeded, "dense node ID space exhausted");
    const auto new_row = static_cast<std::uint32_t>(next);
    QV_CHECK(labels->push(node_labels(k.row)));
    QV_CHECK(node_builder.copy(s_.nodes, g.s_.nodes, k));
    if (!new_rows.empty() && new_rows.back().id == k.id) {
      new_rows.back().row = new_row;  // a repeated id keeps the later row
    } else {
      new_rows.push_back({k.id, new_row});
    }
  }
  node_builder.finish(g.s_.nodes);
  g.s_.nodes.labels = std::move(labels);
  // The same map by old row, for the endpoints of kept nodes: one load per
  // endpoint instead of a search. Every row of a repeated id maps to the row
  // that id keeps.
  constexpr std::uint32_t kNotKept = UINT32_MAX;
  std::vector<std::uint32_t> by_old_row(
      static_cast<std::size_t>(std::min<std::uint64_t>(node_rows(), std::uint64_t{UINT32_MAX} + 1)), kNotKept);
  {
    std::size_t m = 0;
    for (const Kept& k : nodes) {
      while (new_rows[m].id != k.id) ++m;
      by_old_row[k.row] = new_rows[m].row;
    }
  }
  auto lookup = [&](std::uint32_t old_row) -> std::optional<std::uint32_t> {
    if (old_row < by_old_row.size() && by_old_row[old_row] != kNotKept) return by_old_row[old_row];
    // A row that was not kept may still share its id with one that was.
    const std::uint64_t id = s_.nodes.id_at(old_row).value;
    auto it = std::lower_bound(new_rows.begin(), new_rows.end(), id,
                               [](const Kept& k, std::uint64_t v) { return k.id < v; });
    if (it == new_rows.end() || it->id != id) return std::nullopt;
    return it->row;
  };

  const std::vector<Kept> edges = kept_rows(s_.edges);
  TableBuilder<EdgeId> edge_builder(s_.edges, edges.size());
  const ColumnPages<std::uint32_t> sources(s_.edges.sources);
  const ColumnPages<std::uint32_t> targets(s_.edges.targets);
  const ColumnPages<StoreRelationshipTypeId> types(s_.edges.types);
  std::vector<StoreRelationshipTypeId> new_types;
  // Relationships are renumbered in the order they are kept, so the triples
  // for the adjacency come out in ascending relationship row, as the visible
  // triples of the new graph (which has no deleted row) would.
  std::vector<EdgeTriple> triples;
  new_types.reserve(edges.size());
  triples.reserve(edges.size());
  for (const Kept& k : edges) {
    std::optional<std::uint32_t> s = lookup(sources.at(k.row));
    std::optional<std::uint32_t> t = lookup(targets.at(k.row));
    if (!s || !t) continue;
    const std::uint64_t next = edge_builder.rows();
    if (next > UINT32_MAX) return fail(ErrorCode::ResultBudgetExceeded, "dense relationship ID space exhausted");
    QV_CHECK(edge_builder.copy(s_.edges, g.s_.edges, k));
    triples.push_back({*s, *t, static_cast<std::uint32_t>(next)});
    new_types.push_back(types.at(k.row));
  }
  edge_builder.finish(g.s_.edges);
  g.s_.edges.types = store_detail::paged_from<StoreRelationshipTypeId>(new_types);
  {
    std::vector<std::uint32_t> column(triples.size());
    for (std::size_t i = 0; i < triples.size(); ++i) column[i] = triples[i].source;
    g.s_.edges.sources = store_detail::paged_from<std::uint32_t>(column);
    for (std::size_t i = 0; i < triples.size(); ++i) column[i] = triples[i].target;
    g.s_.edges.targets = store_detail::paged_from<std::uint32_t>(column);
  }

  QV_CHECK(g.adjacency_mut().compact(g.node_rows(), triples));
  g.set_live_counts(g.node_rows(), g.edge_rows());
  (void)g.label_counts();
  (void)g.edge_type_counts();
  *this = std::move(g);
  return {};
}

}  // namespace qv::graph

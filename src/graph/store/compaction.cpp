// Compaction: the graph rebuilt from its live rows, renumbered by id.

#include <algorithm>
#include <cstdint>

#include "graph/store/graph_store.h"
#include "graph/store/store_internal.h"
#include "types/huge_pages.h"

namespace qv::graph {

using namespace store_detail;
using types::ErrorCode;
using types::Result;
using types::fail;

namespace {

using types::advise_huge_pages;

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

// The kept rows of a table in id order. When nothing is deleted and the ids
// strictly ascend with the rows, that is every row in its own place, read
// off the ids column without an array (16 bytes a row at 10M relationships).
template <typename Id>
class KeptRows {
 public:
  explicit KeptRows(const EntityTable<Id>& table) {
    if (!table.deleted.any() && table.tombstones.empty() && table.ids_ascend &&
        table.rows() <= std::uint64_t{UINT32_MAX} + 1) {
      identity_ = true;
      ids_ = ColumnPages<Id>(table.ids);
      count_ = table.rows();
    } else {
      rows_ = kept_rows(table);
      count_ = rows_.size();
    }
  }
  std::size_t size() const noexcept { return count_; }
  // Every row kept at its own number, ids strictly ascending.
  bool identity() const noexcept { return identity_; }
  Kept operator[](std::size_t i) const {
    return identity_ ? Kept{ids_.at(i).value, static_cast<std::uint32_t>(i)} : rows_[i];
  }

 private:
  bool identity_ = false;
  std::size_t count_ = 0;
  ColumnPages<Id> ids_;
  std::vector<Kept> rows_;
};

// Whether compaction keeps every row of the table at its own number: nothing
// deleted, ids ascending with the rows and never repeated, and the filing
// holding exactly one (id, 0) -> row entry per row. The table's fixed columns
// and filing are then already what compaction would build, and are shared.
template <typename Id>
bool keeps_every_row_in_place(const EntityTable<Id>& table, const KeptRows<Id>& kept) {
  if (kept.size() != table.rows()) return false;
  for (std::size_t i = 0; !kept.identity() && i < kept.size(); ++i) {
    if (kept[i].row != i || (i > 0 && kept[i - 1].id == kept[i].id)) return false;
  }
  if (table.lookup.empty() && table.ordered_rows == kept.size()) return true;
  if (table.ordered_rows != 0 || table.lookup.len() != kept.size()) return false;
  std::size_t i = 0;
  PersistentMapIter<std::uint32_t> it = table.lookup.iter();
  while (const RadixEntry<std::uint32_t>* e = it.next()) {
    if (i >= kept.size() || e->key != id_row_key(kept[i].id) || e->value != i) return false;
    ++i;
  }
  return i == kept.size();
}

// The fixed columns of the kept rows, gathered into flat arrays and turned
// into paged columns at the end: one pass over each old column through its
// page table and one page-sized copy per new page. Rows come in ascending id
// order, so the new table files them as ordered rows; only a repeated id (a
// damaged table) goes to the map, where the later row wins.
template <typename Id>
struct TableBuilder {
  TableBuilder(const EntityTable<Id>& from, const KeptRows<Id>& kept, bool may_keep_in_place = true)
      : in_place(may_keep_in_place && keeps_every_row_in_place(from, kept)),
        layers(from.layers),
        revisions(from.revisions) {
    const std::size_t expected = in_place ? 0 : kept.size();
    ids.reserve(expected);
    new_layers.reserve(expected);
    new_revisions.reserve(expected);
    with_properties = !from.properties.columns().empty();
  }

  Result<void> copy(const EntityTable<Id>& from, EntityTable<Id>& to, const Kept& k) {
    if (with_properties) QV_CHECK(to.properties.push_row(from.row_properties(k.row)));
    if (in_place) {
      ++shared_rows;
      return {};
    }
    if (ids.size() == ordered && (ids.empty() || ids.back().value < k.id)) {
      ++ordered;
    } else {
      to.lookup.insert_cow(id_row_key(k.id), static_cast<std::uint32_t>(ids.size()));
    }
    ids.push_back(Id(k.id));
    new_layers.push_back(layers.at(k.row));
    new_revisions.push_back(revisions.at(k.row));
    return {};
  }

  void finish(const EntityTable<Id>& from, EntityTable<Id>& to) {
    // Without any column every pushed row would be empty: the table is its
    // row count and a fresh dictionary.
    if (!with_properties) to.properties = PropertyColumns::from_parts(types::Rc<Dictionary>::make(), rows(), {}, {});
    if (in_place) {
      to.lookup = from.lookup;
      to.ordered_rows = from.ordered_rows;
      to.dense_rows = from.dense_rows;
      to.ids = from.ids;
      to.layers = store_detail::elide_uniform_pages(from.layers);
      to.revisions = store_detail::elide_uniform_pages(from.revisions);
      to.ids_ascend = true;  // checked strictly ascending on the way in
      return;
    }
    to.ids = store_detail::paged_from<Id>(ids);
    to.ordered_rows = ordered;
    to.settle_dense_rows();
    to.ids_ascend =
        std::adjacent_find(ids.begin(), ids.end(), [](const Id& a, const Id& b) { return !(a < b); }) == ids.end();
    to.layers = store_detail::paged_from<Layer>(new_layers, true);
    to.revisions = store_detail::paged_from<std::uint64_t>(new_revisions, true);
  }

  std::size_t rows() const noexcept { return in_place ? shared_rows : ids.size(); }

  bool in_place = false;
  std::size_t shared_rows = 0;
  std::size_t ordered = 0;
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
  const KeptRows<NodeId> nodes(s_.nodes);
  TableBuilder<NodeId> node_builder(s_.nodes, nodes);
  // Sorted by id, so the compaction map is this array: id -> new row.
  std::vector<Kept> new_rows;
  new_rows.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const Kept k = nodes[i];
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
  node_builder.finish(s_.nodes, g.s_.nodes);
  g.s_.nodes.labels = std::move(labels);
  // The same map by old row, for the endpoints of kept nodes: one load per
  // endpoint instead of a search. Every row of a repeated id maps to the row
  // that id keeps.
  // When every node row stays in place the map is the identity, and no
  // array is built.
  constexpr std::uint32_t kNotKept = UINT32_MAX;
  const bool rows_in_place = node_builder.in_place;
  std::vector<std::uint32_t> by_old_row;
  if (!rows_in_place) {
    by_old_row.assign(static_cast<std::size_t>(std::min<std::uint64_t>(node_rows(), std::uint64_t{UINT32_MAX} + 1)),
                      kNotKept);
    std::size_t m = 0;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const Kept k = nodes[i];
      while (new_rows[m].id != k.id) ++m;
      by_old_row[k.row] = new_rows[m].row;
    }
  }
  const std::uint64_t old_node_rows = node_rows();
  auto lookup = [&](std::uint32_t old_row) -> std::optional<std::uint32_t> {
    if (rows_in_place) {
      if (old_row < old_node_rows) return old_row;
    } else if (old_row < by_old_row.size() && by_old_row[old_row] != kNotKept) {
      return by_old_row[old_row];
    }
    // A row that was not kept may still share its id with one that was.
    const std::uint64_t id = s_.nodes.id_at(old_row).value;
    auto it =
        std::lower_bound(new_rows.begin(), new_rows.end(), id, [](const Kept& k, std::uint64_t v) { return k.id < v; });
    if (it == new_rows.end() || it->id != id) return std::nullopt;
    return it->row;
  };

  const KeptRows<EdgeId> edges(s_.edges);
  const ColumnPages<std::uint32_t> sources(s_.edges.sources);
  const ColumnPages<std::uint32_t> targets(s_.edges.targets);
  const ColumnPages<StoreRelationshipTypeId> types(s_.edges.types);
  // Endpoints first: a relationship whose endpoint was not kept gets no row.
  // Relationships are renumbered in the order they are kept, so the triples
  // for the adjacency come out in ascending relationship row, as the visible
  // triples of the new graph (which has no deleted row) would.
  std::vector<EdgeTriple> triples;
  triples.reserve(edges.size());
  advise_huge_pages(triples.data(), triples.capacity() * sizeof(EdgeTriple));
  bool endpoints_in_place = node_builder.in_place;
  for (std::size_t i = 0; i < edges.size(); ++i) {
    const Kept k = edges[i];
    std::optional<std::uint32_t> s = lookup(sources.at(k.row));
    std::optional<std::uint32_t> t = lookup(targets.at(k.row));
    if (!s || !t) {
      endpoints_in_place = false;
      continue;
    }
    triples.push_back({*s, *t, static_cast<std::uint32_t>(i)});  // the position among the kept, for now
  }
  TableBuilder<EdgeId> edge_builder(s_.edges, edges, endpoints_in_place);
  std::vector<StoreRelationshipTypeId> new_types;
  if (!edge_builder.in_place) new_types.reserve(triples.size());
  for (EdgeTriple& triple : triples) {
    const Kept k = edges[triple.edge];
    const std::uint64_t next = edge_builder.rows();
    if (next > UINT32_MAX) return fail(ErrorCode::ResultBudgetExceeded, "dense relationship ID space exhausted");
    QV_CHECK(edge_builder.copy(s_.edges, g.s_.edges, k));
    triple.edge = static_cast<std::uint32_t>(next);
    if (!edge_builder.in_place) new_types.push_back(types.at(k.row));
  }
  edge_builder.finish(s_.edges, g.s_.edges);
  if (edge_builder.in_place) {
    // Every endpoint kept its node row as well.
    g.s_.edges.types = store_detail::elide_uniform_pages(s_.edges.types);
    g.s_.edges.sources = s_.edges.sources;
    g.s_.edges.targets = s_.edges.targets;
  } else {
    g.s_.edges.types = store_detail::paged_from<StoreRelationshipTypeId>(new_types, true);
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

#include "graph/store/graph_snapshot.h"

#include <algorithm>
#include <optional>

#include <tbb/blocked_range.h>

#include "graph/store/graph_store.h"
#include "graph/persistent/shared_allocation.h"
#include "graph/store/store_internal.h"
#include "types/parallel.h"

namespace qv::graph {

using namespace store_detail;
using types::Result;

namespace {

// Below this many rows a snapshot is built on the calling thread: starting
// the pool costs more than it saves.
constexpr std::uint64_t kSideBySideRows = std::uint64_t{1} << 16;
// Rows of one piece of a parallel pass over the relationship columns.
constexpr std::uint64_t kPieceRows = std::uint64_t{1} << 16;

template <typename T>
std::vector<T> copy_column(const PagedVec<T>& column) {
  std::vector<T> out;
  out.reserve(column.len());
  for (const T& v : column) out.push_back(v);
  return out;
}

// A column the store holds in one block it has not changed is shared with
// it; any other is copied.
template <typename T>
SnapshotColumn<T> share_column(const PagedVec<T>& column) {
  if (std::optional<SharedFlat<T>> view = column.one_view()) return SnapshotColumn<T>::viewing(*view);
  return copy_column(column);
}

}  // namespace

namespace {

// The visible relationships in row order: in `vec`, or, when asked for and
// long, in a fresh block (zero pages the writers fault in side by side,
// instead of a vector cleared on one thread first).
struct VisibleTriples {
  std::vector<EdgeTriple> vec;
  types::Rc<HostAllocation> block;
  std::span<const EdgeTriple> triples;
};

constexpr std::uint64_t kBlockFromTriples = kSideBySideRows;

VisibleTriples visible_triples(const GraphStore& g, bool in_block) {
  const PagedVec<std::uint32_t>& sources = g.parts().edges.sources;
  const PagedVec<std::uint32_t>& targets = g.parts().edges.targets;
  // Rows are 32-bit: a longer column is read no further than they reach.
  const std::uint64_t rows = std::min({sources.len(), targets.len(), std::uint64_t{UINT32_MAX} + 1});
  const auto visible = [&g](std::uint32_t row, std::uint32_t s, std::uint32_t t) {
    return !(g.edge_is_deleted(row) || g.node_is_deleted(s) || g.node_is_deleted(t));
  };
  VisibleTriples out;
  // Pieces read from their own first row; that reads what the scan from the
  // start reads only when no page is missing.
  if (rows < kSideBySideRows || !sources.every_page_readable() || !targets.every_page_readable()) {
    PagedVecIter<std::uint32_t> s = sources.iter();
    PagedVecIter<std::uint32_t> t = targets.iter();
    for (std::uint64_t e = 0; !(s == std::default_sentinel) && !(t == std::default_sentinel); ++s, ++t, ++e) {
      if (e > UINT32_MAX) break;
      const auto row = static_cast<std::uint32_t>(e);
      if (visible(row, *s, *t)) out.vec.push_back(EdgeTriple{*s, *t, row});
    }
    out.triples = out.vec;
    return out;
  }
  // Two passes over pieces of rows: count each piece's visible rows, then
  // write each piece at its place, so the rows keep their order.
  const std::uint64_t pieces = (rows + kPieceRows - 1) / kPieceRows;
  const auto each_piece = [&](auto&& body) {
    types::parallel_for(tbb::blocked_range<std::uint64_t>(0, pieces, 1),
                        [&](const tbb::blocked_range<std::uint64_t>& r) {
                          for (std::uint64_t k = r.begin(); k < r.end(); ++k) {
                            const std::uint64_t from = k * kPieceRows;
                            const std::uint64_t to = std::min(rows, from + kPieceRows);
                            PagedVecIter<std::uint32_t> s = sources.iter_from(from);
                            PagedVecIter<std::uint32_t> t = targets.iter_from(from);
                            body(k, from, to, s, t);
                          }
                        });
  };
  std::vector<std::uint64_t> starts(pieces + 1, 0);
  each_piece([&](std::uint64_t k, std::uint64_t from, std::uint64_t to, PagedVecIter<std::uint32_t>& s,
                 PagedVecIter<std::uint32_t>& t) {
    std::uint64_t n = 0;
    for (std::uint64_t e = from; e < to; ++e, ++s, ++t) n += visible(static_cast<std::uint32_t>(e), *s, *t) ? 1 : 0;
    starts[k + 1] = n;
  });
  for (std::uint64_t k = 0; k < pieces; ++k) starts[k + 1] += starts[k];
  const std::uint64_t total = starts[pieces];
  EdgeTriple* base = nullptr;
  if (in_block && total >= kBlockFromTriples) {
    out.block = HostAllocation::create(total * sizeof(EdgeTriple));
    base = reinterpret_cast<EdgeTriple*>(out.block->data());
  } else {
    out.vec.resize(total);
    base = out.vec.data();
  }
  each_piece([&](std::uint64_t k, std::uint64_t from, std::uint64_t to, PagedVecIter<std::uint32_t>& s,
                 PagedVecIter<std::uint32_t>& t) {
    EdgeTriple* at = base + starts[k];
    for (std::uint64_t e = from; e < to; ++e, ++s, ++t) {
      const auto row = static_cast<std::uint32_t>(e);
      if (visible(row, *s, *t)) *at++ = EdgeTriple{*s, *t, row};
    }
  });
  out.triples = std::span<const EdgeTriple>(base, total);
  return out;
}

}  // namespace

std::vector<EdgeTriple> GraphStore::visible_edge_triples() const {
  return std::move(visible_triples(*this, false).vec);
}

Result<GraphSnapshot> GraphStore::snapshot() const {
  const std::uint64_t n = node_rows();
  // Only a damaged stored graph can hold more rows than 32-bit rows address.
  if (n > std::uint64_t{UINT32_MAX} + 1) {
    return types::fail(types::ErrorCode::ResultBudgetExceeded, "node row count {} exceeds u32 rows", n);
  }
  if (edge_rows() > std::uint64_t{UINT32_MAX} + 1) {
    return types::fail(types::ErrorCode::ResultBudgetExceeded, "relationship row count {} exceeds u32 rows",
                       edge_rows());
  }
  const std::uint64_t m = edge_rows();
  GraphSnapshot s;
  std::optional<Result<Csr>> outgoing;
  std::optional<Result<Csr>> incoming;
  // Every part reads the immutable store and writes only its own member.
  const auto adjacency = [&](bool side_by_side) {
    const VisibleTriples visible = visible_triples(*this, side_by_side);
    const auto out = [&] { outgoing.emplace(Csr::build_from(n, visible.triples, false)); };
    const auto in = [&] { incoming.emplace(Csr::build_from(n, visible.triples, true)); };
    if (side_by_side) {
      types::parallel_invoke(out, in);
    } else {
      out();
      in();
    }
  };
  std::optional<Result<void>> labelled;
  const auto labels = [&] {
    labelled.emplace();
    for (std::uint64_t r = 0; r < n && *labelled; ++r) *labelled = s.node_labels.push(node_labels(to_row(r)));
  };
  const auto node_columns = [&] {
    s.node_ids = share_column(s_.nodes.ids);
    s.node_layers = copy_column(s_.nodes.layers);
    s.node_revisions = share_column(s_.nodes.revisions);
    s.node_live.resize(n);
    for (std::uint64_t r = 0; r < n; ++r) s.node_live[r] = node_is_deleted(to_row(r)) ? 0 : 1;
  };
  const auto edge_live = [&] {
    s.edge_live.resize(m);
    for (std::uint64_t e = 0; e < m; ++e) s.edge_live[e] = edge_is_deleted(to_row(e)) ? 0 : 1;
  };
  if (n + m < kSideBySideRows) {
    adjacency(false);
    labels();
    node_columns();
    s.edge_ids = share_column(s_.edges.ids);
    s.edge_sources = share_column(s_.edges.sources);
    s.edge_targets = share_column(s_.edges.targets);
    s.edge_types = share_column(s_.edges.types);
    s.edge_layers = copy_column(s_.edges.layers);
    s.edge_revisions = share_column(s_.edges.revisions);
    edge_live();
  } else {
    types::parallel_invoke(
        [&] { adjacency(true); }, labels, node_columns, [&] { s.edge_ids = share_column(s_.edges.ids); },
        [&] { s.edge_sources = share_column(s_.edges.sources); },
        [&] { s.edge_targets = share_column(s_.edges.targets); }, [&] { s.edge_types = share_column(s_.edges.types); },
        [&] { s.edge_layers = copy_column(s_.edges.layers); },
        [&] { s.edge_revisions = share_column(s_.edges.revisions); }, edge_live);
  }
  // Reported in the order the parts were built in before they ran side by side.
  if (!*outgoing) return types::fail(std::move(outgoing->error()));
  s.outgoing = std::move(**outgoing);
  if (!*incoming) return types::fail(std::move(incoming->error()));
  s.incoming = std::move(**incoming);
  if (!*labelled) return types::fail(std::move(labelled->error()));
  s.node_properties = s_.nodes.properties;
  s.edge_properties = s_.edges.properties;
  s.revision = s_.revision;
  s.layout_version = s_.layout_version;
  return s;
}

std::uint64_t GraphSnapshot::resident_bytes() const {
  std::uint64_t total = types::sat_mul(18, node_ids.size());
  total = types::sat_add(total, types::sat_mul(34, edge_ids.size()));
  for (const Csr* c : {&outgoing, &incoming}) {
    total = types::sat_add(total, types::sat_mul(4, c->offsets().size()));
    total = types::sat_add(total, types::sat_mul(4, c->neighbors().size()));
    total = types::sat_add(total, types::sat_mul(4, c->edges().size()));
  }
  if (const auto& base = node_labels.shared_base()) {
    total = types::sat_add(total, types::sat_mul(4, base->offsets.len()));
    total = types::sat_add(total, types::sat_mul(8, base->values.len()));
  }
  total = types::sat_add(total, types::sat_mul(8, node_labels.appended_len()));
  total = types::sat_add(total, types::sat_mul(8, node_labels.delta_value_count()));
  total = types::sat_add(total, node_properties.estimated_bytes());
  return types::sat_add(total, edge_properties.estimated_bytes());
}

static bool property_present(const PropertyColumns& table, std::uint64_t rows, std::uint32_t row,
                             StorePropertyId property) {
  if (row >= rows) return false;
  const auto& columns = table.columns();
  auto it = std::lower_bound(columns.begin(), columns.end(), property,
                             [](const auto& entry, StorePropertyId p) { return entry.first < p; });
  if (it == columns.end() || it->first != property) return false;
  return it->second->validity().is_set(row);
}

bool GraphSnapshot::node_property_is_present(std::uint32_t row, StorePropertyId property) const {
  return property_present(node_properties, node_ids.size(), row, property);
}

bool GraphSnapshot::edge_property_is_present(std::uint32_t row, StorePropertyId property) const {
  return property_present(edge_properties, edge_ids.size(), row, property);
}

}  // namespace qv::graph

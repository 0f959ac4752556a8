// Compaction and the load-time checks and repair of a stored graph.

#include <algorithm>
#include <array>
#include <unordered_set>

#include "graph/store/graph_store.h"
#include "graph/store/store_internal.h"

namespace qv::graph {

using namespace store_detail;
using types::ErrorCode;
using types::Result;
using types::fail;

// ---------------------------------------------------------------------------
// Compaction

Result<void> GraphStore::compact() {
  if (layout_version_ == UINT64_MAX) {
    return fail(ErrorCode::ResultBudgetExceeded, "graph dense-layout version exhausted");
  }
  GraphStore g;
  g.catalog_ = catalog_;
  g.revision_ = revision_;
  g.layout_version_ = layout_version_ + 1;

  struct Kept {
    std::uint64_t id;
    std::uint32_t row;
  };
  std::vector<Kept> nodes;
  const std::uint64_t n = node_rows();
  for (std::uint64_t r = 0; r < n && r <= UINT32_MAX; ++r) {
    const auto row = static_cast<std::uint32_t>(r);
    if (!node_is_deleted(row)) nodes.push_back({at(node_ids_, row).value, row});
  }
  std::sort(nodes.begin(), nodes.end(), [](const Kept& a, const Kept& b) { return a.id < b.id; });

  auto labels = std::make_shared<LabelLists>();
  // Sorted by id, so the compaction map is this array: id -> new row.
  std::vector<Kept> new_rows;
  new_rows.reserve(nodes.size());
  for (const Kept& k : nodes) {
    const std::uint64_t next = g.node_ids_.len();
    if (next > UINT32_MAX) return fail(ErrorCode::ResultBudgetExceeded, "dense node ID space exhausted");
    const auto new_row = static_cast<std::uint32_t>(next);
    g.node_lookup_.insert_cow(id_row_key(k.id), new_row);
    g.node_ids_.push(NodeId(k.id));
    g.node_layers_.push(at(node_layers_, k.row));
    g.node_revisions_.push(at(node_revisions_, k.row));
    QV_CHECK(labels->push(node_labels(k.row)));
    QV_CHECK(g.node_properties_.push_row(row_properties(node_properties_, k.row)));
    if (!new_rows.empty() && new_rows.back().id == k.id) {
      new_rows.back().row = new_row;  // a repeated id keeps the later row
    } else {
      new_rows.push_back({k.id, new_row});
    }
  }
  g.node_labels_ = std::move(labels);
  auto lookup = [&](std::uint64_t id) -> std::optional<std::uint32_t> {
    auto it = std::lower_bound(new_rows.begin(), new_rows.end(), id,
                               [](const Kept& k, std::uint64_t v) { return k.id < v; });
    if (it == new_rows.end() || it->id != id) return std::nullopt;
    return it->row;
  };

  std::vector<Kept> edges;
  const std::uint64_t m = edge_rows();
  for (std::uint64_t e = 0; e < m && e <= UINT32_MAX; ++e) {
    const auto row = static_cast<std::uint32_t>(e);
    if (!edge_is_deleted(row)) edges.push_back({at(edge_ids_, row).value, row});
  }
  std::sort(edges.begin(), edges.end(), [](const Kept& a, const Kept& b) { return a.id < b.id; });
  for (const Kept& k : edges) {
    const std::uint64_t source_id = at(node_ids_, at(edge_sources_, k.row)).value;
    const std::uint64_t target_id = at(node_ids_, at(edge_targets_, k.row)).value;
    std::optional<std::uint32_t> s = lookup(source_id);
    std::optional<std::uint32_t> t = lookup(target_id);
    if (!s || !t) continue;
    const std::uint64_t next = g.edge_ids_.len();
    if (next > UINT32_MAX) return fail(ErrorCode::ResultBudgetExceeded, "dense relationship ID space exhausted");
    const auto new_row = static_cast<std::uint32_t>(next);
    g.edge_lookup_.insert_cow(id_row_key(k.id), new_row);
    g.edge_ids_.push(EdgeId(k.id));
    g.edge_sources_.push(*s);
    g.edge_targets_.push(*t);
    g.edge_types_.push(at(edge_types_, k.row));
    g.edge_layers_.push(at(edge_layers_, k.row));
    g.edge_revisions_.push(at(edge_revisions_, k.row));
    QV_CHECK(g.edge_properties_.push_row(row_properties(edge_properties_, k.row)));
  }

  const std::vector<EdgeTriple> triples = g.visible_edge_triples();
  QV_CHECK(g.adjacency_mut().compact(g.node_rows(), triples));
  g.set_live_counts(g.node_rows(), g.edge_rows());
  (void)g.label_counts();
  (void)g.edge_type_counts();
  *this = std::move(g);
  return {};
}

// ---------------------------------------------------------------------------
// Load-time checks

namespace {

// How many elements page-wise iteration yields: a page that is missing with
// no fill value yields none, so a broken directory shows as a short column.
template <typename T>
std::uint64_t yielded(const PagedVec<T>& column) {
  std::uint64_t count = 0;
  for (PagedVecIter<T> it = column.iter(); !(it == std::default_sentinel); ++it) ++count;
  return count;
}

template <typename T>
bool has_exactly(const PagedVec<T>& column, std::uint64_t n) {
  return column.len() == n && yielded(column) == n;
}

}  // namespace

Result<void> GraphStore::validate_fixed_column_cardinality() const {
  const std::uint64_t n = node_rows();
  const bool nodes_ok = (n == 0 || yielded(node_ids_) == n) && has_exactly(node_layers_, n) &&
                        has_exactly(node_revisions_, n) && node_labels_->row_count() <= n &&
                        node_properties_.rows() == n;
  if (!nodes_ok) return fail(ErrorCode::CorruptStorage, "canonical node fixed columns have different cardinalities");
  const std::uint64_t m = edge_rows();
  const bool edges_ok = yielded(edge_ids_) == m && has_exactly(edge_sources_, m) && has_exactly(edge_targets_, m) &&
                        has_exactly(edge_types_, m) && has_exactly(edge_layers_, m) &&
                        has_exactly(edge_revisions_, m) && edge_properties_.rows() == m;
  if (!edges_ok) {
    return fail(ErrorCode::CorruptStorage, "canonical relationship fixed columns have different cardinalities");
  }
  if (n > std::uint64_t{UINT32_MAX} + 1 || m > std::uint64_t{UINT32_MAX} + 1) {
    return fail(ErrorCode::CorruptStorage, "canonical graph row count exceeds u32 rows");
  }
  return {};
}

Result<void> GraphStore::validate_node_identity() const {
  std::unordered_set<std::uint64_t> seen;
  const std::uint64_t n = node_rows();
  for (std::uint64_t r = 0; r < n; ++r) {
    const auto row = static_cast<std::uint32_t>(r);
    if (node_is_deleted(row)) continue;
    const std::uint64_t id = at(node_ids_, row).value;
    const std::uint32_t* mapped = node_lookup_.get(id_row_key(id));
    if (!seen.insert(id).second || mapped == nullptr || *mapped != row) {
      return fail(ErrorCode::CorruptStorage, "canonical node ID columns or lookup are inconsistent");
    }
  }
  return {};
}

Result<void> GraphStore::validate_structure() const {
  QV_CHECK(validate_fixed_column_cardinality());
  QV_CHECK(validate_node_identity());
  const std::uint64_t n = node_rows();
  const std::uint64_t m = edge_rows();
  using Entry = std::array<std::uint32_t, 3>;  // (row, neighbour, relationship)
  std::vector<Entry> expected_out;
  std::vector<Entry> expected_in;
  std::unordered_set<std::uint64_t> seen;
  const NameCatalog& c = catalog();
  for (std::uint64_t i = 0; i < m; ++i) {
    const auto e = static_cast<std::uint32_t>(i);
    if (edge_is_deleted(e)) continue;
    const std::uint64_t id = at(edge_ids_, e).value;
    const std::uint32_t s = at(edge_sources_, e);
    const std::uint32_t t = at(edge_targets_, e);
    if (s >= n || t >= n || node_is_deleted(s) || node_is_deleted(t)) {
      return fail(ErrorCode::CorruptStorage,
                  "canonical relationship row {} has an out-of-bounds endpoint: source={} target={} nodes={}", e, s,
                  t, n);
    }
    const std::uint32_t* mapped = edge_lookup_.get(id_row_key(id));
    if (!seen.insert(id).second || mapped == nullptr || *mapped != e ||
        !relationship_type_declared(c, at(edge_types_, e))) {
      return fail(ErrorCode::CorruptStorage, "canonical relationship row {} has invalid identity or schema", e);
    }
    expected_out.push_back({s, t, e});
    expected_in.push_back({t, s, e});
  }
  std::sort(expected_out.begin(), expected_out.end());
  std::sort(expected_in.begin(), expected_in.end());
  std::vector<NeighborEdge> actual;
  std::size_t out_pos = 0;
  std::size_t in_pos = 0;
  for (std::uint64_t j = 0; j < n; ++j) {
    const auto row = static_cast<std::uint32_t>(j);
    for (int dir = 0; dir < 2; ++dir) {
      const bool outgoing = dir == 0;
      const std::vector<Entry>& expected = outgoing ? expected_out : expected_in;
      std::size_t& pos = outgoing ? out_pos : in_pos;
      actual.clear();
      if (outgoing) {
        adjacency().expand_out(row, actual);
      } else {
        adjacency().expand_in(row, actual);
      }
      std::size_t end = pos;
      while (end < expected.size() && expected[end][0] == row) ++end;
      bool same = actual.size() == end - pos;
      for (std::size_t k = 0; same && k < actual.size(); ++k) {
        same = actual[k].neighbor == expected[pos + k][1] && actual[k].edge == expected[pos + k][2];
      }
      if (!same) {
        return fail(ErrorCode::CorruptStorage, "canonical {} adjacency differs at node row {}",
                    outgoing ? "outgoing" : "incoming", j);
      }
      pos = end;
    }
  }
  return {};
}

Result<std::uint64_t> GraphStore::quarantine_invalid_relationships() {
  QV_CHECK(validate_fixed_column_cardinality());
  QV_CHECK(validate_node_identity());
  const std::uint64_t n = node_rows();
  const std::uint64_t m = edge_rows();
  const NameCatalog& c = catalog();
  std::unordered_set<std::uint64_t> seen;
  std::vector<std::uint32_t> invalid;
  for (std::uint64_t i = 0; i < m; ++i) {
    const auto e = static_cast<std::uint32_t>(i);
    if (edge_is_deleted(e)) continue;
    const std::uint64_t id = at(edge_ids_, e).value;
    const std::uint32_t* mapped = edge_lookup_.get(id_row_key(id));
    const bool first = seen.insert(id).second;
    const bool identity = first && mapped != nullptr && *mapped == e;
    const std::uint32_t s = at(edge_sources_, e);
    const std::uint32_t t = at(edge_targets_, e);
    const bool endpoints = s < n && t < n && !node_is_deleted(s) && !node_is_deleted(t);
    const bool schema = relationship_type_declared(c, at(edge_types_, e));
    if (!(identity && endpoints && schema)) invalid.push_back(e);
  }
  if (!invalid.empty()) {
    for (std::uint32_t e : invalid) edge_tombstones_.insert_cow(row_key(e), Unit{});
    QV_CHECK(compact());
  } else {
    const std::vector<EdgeTriple> triples = visible_edge_triples();
    QV_CHECK(adjacency_mut().compact(n, triples));
  }
  QV_CHECK(validate_structure());
  return static_cast<std::uint64_t>(invalid.size());
}

}  // namespace qv::graph

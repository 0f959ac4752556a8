// The load-time checks and repair of a stored graph.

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
  const bool nodes_ok = (n == 0 || yielded(s_.nodes.ids) == n) && has_exactly(s_.nodes.layers, n) &&
                        has_exactly(s_.nodes.revisions, n) && s_.nodes.labels->row_count() <= n &&
                        s_.nodes.properties.rows() == n;
  if (!nodes_ok) return fail(ErrorCode::CorruptStorage, "canonical node fixed columns have different cardinalities");
  const std::uint64_t m = edge_rows();
  const bool edges_ok = yielded(s_.edges.ids) == m && has_exactly(s_.edges.sources, m) && has_exactly(s_.edges.targets, m) &&
                        has_exactly(s_.edges.types, m) && has_exactly(s_.edges.layers, m) &&
                        has_exactly(s_.edges.revisions, m) && s_.edges.properties.rows() == m;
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
    const std::uint64_t id = s_.nodes.id_at(row).value;
    const std::optional<std::uint32_t> mapped = s_.nodes.filed_row(id);
    if (!seen.insert(id).second || mapped != row) {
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
    const std::uint64_t id = s_.edges.id_at(e).value;
    const std::uint32_t s = s_.edges.source_at(e);
    const std::uint32_t t = s_.edges.target_at(e);
    if (s >= n || t >= n || node_is_deleted(s) || node_is_deleted(t)) {
      return fail(ErrorCode::CorruptStorage,
                  "canonical relationship row {} has an out-of-bounds endpoint: source={} target={} nodes={}", e, s,
                  t, n);
    }
    const std::optional<std::uint32_t> mapped = s_.edges.filed_row(id);
    if (!seen.insert(id).second || mapped != e ||
        !relationship_type_declared(c, s_.edges.type_at(e))) {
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
    const std::uint64_t id = s_.edges.id_at(e).value;
    const std::optional<std::uint32_t> mapped = s_.edges.filed_row(id);
    const bool first = seen.insert(id).second;
    const bool identity = first && mapped == e;
    const std::uint32_t s = s_.edges.source_at(e);
    const std::uint32_t t = s_.edges.target_at(e);
    const bool endpoints = s < n && t < n && !node_is_deleted(s) && !node_is_deleted(t);
    const bool schema = relationship_type_declared(c, s_.edges.type_at(e));
    if (!(identity && endpoints && schema)) invalid.push_back(e);
  }
  if (!invalid.empty()) {
    for (std::uint32_t e : invalid) s_.edges.tombstones.insert_cow(row_key(e), Unit{});
    QV_CHECK(compact());
  } else {
    const std::vector<EdgeTriple> triples = visible_edge_triples();
    QV_CHECK(adjacency_mut().compact(n, triples));
  }
  QV_CHECK(validate_structure());
  return static_cast<std::uint64_t>(invalid.size());
}

}  // namespace qv::graph

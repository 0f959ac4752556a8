#include "graph/store/graph_snapshot.h"

#include <algorithm>

#include "graph/store/graph_store.h"
#include "graph/store/store_internal.h"

namespace qv::graph {

using namespace store_detail;
using types::Result;

std::vector<EdgeTriple> GraphStore::visible_edge_triples() const {
  std::vector<EdgeTriple> out;
  PagedVecIter<std::uint32_t> s = s_.edges.sources.iter();
  PagedVecIter<std::uint32_t> t = s_.edges.targets.iter();
  for (std::uint64_t e = 0; !(s == std::default_sentinel) && !(t == std::default_sentinel); ++s, ++t, ++e) {
    if (e > UINT32_MAX) break;
    const auto row = static_cast<std::uint32_t>(e);
    if (edge_is_deleted(row) || node_is_deleted(*s) || node_is_deleted(*t)) continue;
    out.push_back(EdgeTriple{*s, *t, row});
  }
  return out;
}

template <typename T>
static std::vector<T> copy_column(const PagedVec<T>& column) {
  std::vector<T> out;
  out.reserve(column.len());
  for (const T& v : column) out.push_back(v);
  return out;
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
  const std::vector<EdgeTriple> triples = visible_edge_triples();
  GraphSnapshot s;
  s.outgoing = QV_TRY(Csr::build_from(n, triples, false));
  s.incoming = QV_TRY(Csr::build_from(n, triples, true));
  for (std::uint64_t r = 0; r < n; ++r) QV_CHECK(s.node_labels.push(node_labels(to_row(r))));
  s.node_ids = copy_column(s_.nodes.ids);
  s.node_layers = copy_column(s_.nodes.layers);
  s.node_revisions = copy_column(s_.nodes.revisions);
  s.node_live.resize(n);
  for (std::uint64_t r = 0; r < n; ++r) s.node_live[r] = node_is_deleted(to_row(r)) ? 0 : 1;
  s.node_properties = s_.nodes.properties;
  s.edge_ids = copy_column(s_.edges.ids);
  s.edge_sources = copy_column(s_.edges.sources);
  s.edge_targets = copy_column(s_.edges.targets);
  s.edge_types = copy_column(s_.edges.types);
  s.edge_layers = copy_column(s_.edges.layers);
  s.edge_revisions = copy_column(s_.edges.revisions);
  const std::uint64_t m = edge_rows();
  s.edge_live.resize(m);
  for (std::uint64_t e = 0; e < m; ++e) s.edge_live[e] = edge_is_deleted(to_row(e)) ? 0 : 1;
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

// Graph mutations: every check runs before the first change, so a refused
// mutation leaves the store as it was (apart from caches filled from it).

#include <algorithm>

#include "graph/store/graph_store.h"
#include "graph/store/past_last_id.h"
#include "graph/store/store_internal.h"

namespace qv::graph {

using namespace store_detail;
using types::ErrorCode;
using types::Result;
using types::fail;

namespace {

// Inputs mostly come strictly ascending already (a bulk load's every row):
// then one pass decides.
void sort_labels(std::vector<StoreLabelId>& labels) {
  if (std::adjacent_find(labels.begin(), labels.end(), [](StoreLabelId a, StoreLabelId b) { return !(a < b); }) ==
      labels.end())
    return;
  std::sort(labels.begin(), labels.end());
  labels.erase(std::unique(labels.begin(), labels.end()), labels.end());
}

// Stable by id; false when an id repeats.
bool sort_properties(std::vector<PropertyPair>& pairs) {
  const auto not_before = [](const PropertyPair& a, const PropertyPair& b) { return !(a.first < b.first); };
  if (std::adjacent_find(pairs.begin(), pairs.end(), not_before) == pairs.end()) return true;
  if (pairs.size() > 1) {
    const bool sorted = std::is_sorted(pairs.begin(), pairs.end(),
                                       [](const PropertyPair& a, const PropertyPair& b) { return a.first < b.first; });
    if (!sorted) {
      std::stable_sort(pairs.begin(), pairs.end(),
                       [](const PropertyPair& a, const PropertyPair& b) { return a.first < b.first; });
    }
  }
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    if (pairs[i].first == pairs[i - 1].first) return false;
  }
  return true;
}

Result<void> revision_rule(std::uint64_t graph_revision, std::uint64_t revision, const char* message) {
  if (revision < graph_revision) return fail(ErrorCode::InvalidData, message);
  return {};
}

constexpr const char* kMutationBackwards = "mutation revision moves graph state backwards";

}  // namespace

Result<void> GraphStore::apply(GraphMutation m) { return apply_in_place(m); }

Result<void> GraphStore::apply_in_place(GraphMutation& m) {
  return std::visit(
      [&](auto&& v) -> Result<void> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, mutation::DeclareLabel>) {
          NameCatalog& c = catalog_mut();
          c.invalidate_generation();
          return c.declare_label(std::move(v.name), LabelId{v.id.value});
        } else if constexpr (std::is_same_v<T, mutation::DeclareProperty>) {
          NameCatalog& c = catalog_mut();
          c.invalidate_generation();
          return c.declare_property(std::move(v.name), PropertyId{v.id.value});
        } else if constexpr (std::is_same_v<T, mutation::DeclareRelationshipType>) {
          NameCatalog& c = catalog_mut();
          c.invalidate_generation();
          return c.declare_relationship_type(std::move(v.name), RelationshipTypeId{v.id.value});
        } else if constexpr (std::is_same_v<T, mutation::InsertNode>) {
          QV_CHECK(insert_node_from(v.input));
          return {};
        } else if constexpr (std::is_same_v<T, mutation::InsertEdge>) {
          QV_CHECK(insert_edge_from(v.input));
          return {};
        } else if constexpr (std::is_same_v<T, mutation::SetNodeProperty>) {
          return set_node_property(v.node, v.property, v.value, v.revision);
        } else if constexpr (std::is_same_v<T, mutation::AddNodeLabels>) {
          return add_node_labels(v.node, std::move(v.labels), v.revision);
        } else if constexpr (std::is_same_v<T, mutation::RemoveNodeLabels>) {
          return remove_node_labels(v.node, std::move(v.labels), v.revision);
        } else if constexpr (std::is_same_v<T, mutation::SetEdgeProperty>) {
          return set_edge_property(v.edge, v.property, v.value, v.revision);
        } else if constexpr (std::is_same_v<T, mutation::DeleteNode>) {
          return delete_node(v.node, v.detach, v.revision);
        } else {
          static_assert(std::is_same_v<T, mutation::DeleteEdge>);
          return delete_edge(v.edge, v.revision);
        }
      },
      m);
}

Result<std::uint32_t> GraphStore::insert_node(NodeInput input) { return insert_node_from(input); }

Result<std::uint32_t> GraphStore::insert_edge(EdgeInput input) { return insert_edge_from(input); }

Result<std::uint32_t> GraphStore::insert_node_from(NodeInput& input) {
  const LiveCounts live = live_counts();
  // A new id past the last row's (every insert of a bulk load) needs no row search.
  if (!past_last_id(s_.nodes, input.id) && node_row(input.id)) {
    return fail(ErrorCode::TransactionConflict, "node ID already exists");
  }
  QV_CHECK(revision_rule(s_.revision, input.revision, "node revision moves graph state backwards"));
  sort_labels(input.labels);
  if (!sort_properties(input.properties)) {
    return fail(ErrorCode::InvalidData, "node input contains a duplicate property");
  }
  const NameCatalog& c = catalog();
  for (StoreLabelId l : input.labels) {
    if (!label_declared(c, l)) return fail(ErrorCode::InvalidData, "node input references undeclared schema IDs");
  }
  for (const PropertyPair& p : input.properties) {
    if (!property_declared(c, p.first)) {
      return fail(ErrorCode::InvalidData, "node input references undeclared schema IDs");
    }
  }
  const std::uint64_t n = node_rows();
  if (n > UINT32_MAX) return fail(ErrorCode::ResultBudgetExceeded, "dense node ID space exhausted");

  // The property append validates the row before it changes anything, so it
  // doubles as the last check; the count cache filled first is no change.
  if (!label_counts_filled()) (void)label_counts();
  QV_CHECK(s_.nodes.properties.push_row(input.properties));
  const auto row = static_cast<std::uint32_t>(n);
  adjust_label_counts(input.layer, input.labels, true, true);
  s_.nodes.set_labels(row, input.labels);
  s_.nodes.append(input.id, input.layer, input.revision);
  expansion_columns_.reset();
  s_.revision = input.revision;
  set_live_counts(types::sat_inc(live.nodes), live.relationships);
  record_node_change(input.revision, row);
  return row;
}

Result<std::uint32_t> GraphStore::insert_edge_from(EdgeInput& input) {
  const LiveCounts live = live_counts();
  if (edge_row(input.id)) return fail(ErrorCode::TransactionConflict, "relationship ID already exists");
  QV_CHECK(revision_rule(s_.revision, input.revision, "relationship revision moves graph state backwards"));
  const std::uint32_t s = QV_TRY(live_node_row(input.source));
  const std::uint32_t t = QV_TRY(live_node_row(input.target));
  if (!sort_properties(input.properties)) {
    return fail(ErrorCode::InvalidData, "relationship input contains a duplicate property");
  }
  const NameCatalog& c = catalog();
  if (!relationship_type_declared(c, input.relationship_type)) {
    return fail(ErrorCode::InvalidData, "relationship input references undeclared schema IDs");
  }
  for (const PropertyPair& p : input.properties) {
    if (!property_declared(c, p.first)) {
      return fail(ErrorCode::InvalidData, "relationship input references undeclared schema IDs");
    }
  }
  const std::uint64_t m = edge_rows();
  if (m > UINT32_MAX) return fail(ErrorCode::ResultBudgetExceeded, "dense relationship ID space exhausted");

  // As for nodes: the append validates the row before its first change.
  (void)edge_type_counts();
  QV_CHECK(s_.edges.properties.push_row(input.properties));
  const auto row = static_cast<std::uint32_t>(m);
  adjust_edge_type_counts(input.layer, input.relationship_type, true);
  s_.edges.append(input.id, input.layer, input.revision);
  expansion_columns_.reset();
  s_.edges.sources.push(s);
  s_.edges.targets.push(t);
  s_.edges.types.push(input.relationship_type);
  adjacency_mut().append_delta(AdjacencyDelta::insert(s, t, row));
  s_.revision = input.revision;
  set_live_counts(live.nodes, types::sat_inc(live.relationships));
  record_edge_change(input.revision, row, s, t);
  return row;
}

Result<void> GraphStore::set_node_property(NodeId node, StorePropertyId property, const ScalarValue& value,
                                           std::uint64_t revision) {
  QV_CHECK(revision_rule(s_.revision, revision, kMutationBackwards));
  if (!property_declared(catalog(), property)) {
    return fail(ErrorCode::InvalidData, "node property ID is undeclared");
  }
  const std::uint32_t row = QV_TRY(live_node_row(node));
  QV_CHECK(s_.nodes.properties.set(row, property, value));
  s_.nodes.touch(row, revision);
  s_.revision = revision;
  record_node_change(revision, row);
  return {};
}

Result<void> GraphStore::set_edge_property(EdgeId edge, StorePropertyId property, const ScalarValue& value,
                                           std::uint64_t revision) {
  QV_CHECK(revision_rule(s_.revision, revision, kMutationBackwards));
  if (!property_declared(catalog(), property)) {
    return fail(ErrorCode::InvalidData, "relationship property ID is undeclared");
  }
  std::optional<std::uint32_t> row = s_.edges.live_row(edge);
  if (!row) return fail(ErrorCode::QueryType, "relationship does not exist");
  QV_CHECK(s_.edges.properties.set(*row, property, value));
  s_.edges.touch(*row, revision);
  s_.revision = revision;
  record_edge_change(revision, *row, s_.edges.source_at(*row), s_.edges.target_at(*row));
  return {};
}

Result<void> GraphStore::add_node_labels(NodeId node, std::vector<StoreLabelId> labels, std::uint64_t revision) {
  QV_CHECK(revision_rule(s_.revision, revision, kMutationBackwards));
  sort_labels(labels);
  for (StoreLabelId l : labels) {
    if (!label_declared(catalog(), l)) return fail(ErrorCode::InvalidData, "node label ID is undeclared");
  }
  const std::uint32_t row = QV_TRY(live_node_row(node));
  auto current = node_labels(row);
  std::vector<StoreLabelId> next(current.begin(), current.end());
  const Layer layer = s_.nodes.layer_at(row);
  for (StoreLabelId l : labels) {
    auto pos = std::lower_bound(next.begin(), next.end(), l);
    if (pos != next.end() && *pos == l) continue;
    next.insert(pos, l);
    adjust_label_counts(layer, std::span<const StoreLabelId>(&l, 1), true, false);
  }
  s_.nodes.set_labels(row, next);
  s_.nodes.touch(row, revision);
  s_.revision = revision;
  record_node_change(revision, row);
  return {};
}

Result<void> GraphStore::remove_node_labels(NodeId node, std::vector<StoreLabelId> labels, std::uint64_t revision) {
  QV_CHECK(revision_rule(s_.revision, revision, kMutationBackwards));
  sort_labels(labels);
  for (StoreLabelId l : labels) {
    if (!label_declared(catalog(), l)) return fail(ErrorCode::InvalidData, "node label ID is undeclared");
  }
  const std::uint32_t row = QV_TRY(live_node_row(node));
  std::vector<StoreLabelId> kept;
  std::vector<StoreLabelId> removed;
  for (StoreLabelId l : node_labels(row)) {
    (std::binary_search(labels.begin(), labels.end(), l) ? removed : kept).push_back(l);
  }
  adjust_label_counts(s_.nodes.layer_at(row), removed, false, false);
  s_.nodes.set_labels(row, kept);
  s_.nodes.touch(row, revision);
  s_.revision = revision;
  record_node_change(revision, row);
  return {};
}

Result<void> GraphStore::delete_node(NodeId node, bool detach, std::uint64_t revision) {
  QV_CHECK(revision_rule(s_.revision, revision, kMutationBackwards));
  const std::uint32_t row = QV_TRY(live_node_row(node));
  const LiveCounts live = live_counts();
  std::vector<std::uint32_t> incident = incident_rows(row);
  if (!incident.empty() && !detach) return fail(ErrorCode::QueryType, "node still has relationships");
  std::vector<EdgeId> ids;
  ids.reserve(incident.size());
  for (std::uint32_t e : incident) ids.push_back(s_.edges.id_at(e));
  for (EdgeId id : ids) QV_CHECK(delete_edge(id, revision));

  auto labels = node_labels(row);
  const std::vector<StoreLabelId> copy(labels.begin(), labels.end());
  adjust_label_counts(s_.nodes.layer_at(row), copy, false, true);
  s_.nodes.mark_deleted(row, revision);
  s_.revision = revision;
  set_live_counts(types::sat_dec(live.nodes), live_counts().relationships);
  begin_device_change(revision);
  journal_mut().nodes.add(row);
  return {};
}

Result<void> GraphStore::delete_edge(EdgeId edge, std::uint64_t revision) {
  QV_CHECK(revision_rule(s_.revision, revision, kMutationBackwards));
  std::optional<std::uint32_t> found = s_.edges.live_row(edge);
  if (!found) return fail(ErrorCode::QueryType, "relationship does not exist");
  const std::uint32_t e = *found;
  const LiveCounts live = live_counts();
  adjust_edge_type_counts(s_.edges.layer_at(e), s_.edges.type_at(e), false);
  s_.edges.mark_deleted(e, revision);
  const std::uint32_t s = s_.edges.source_at(e);
  const std::uint32_t t = s_.edges.target_at(e);
  adjacency_mut().append_delta(AdjacencyDelta::remove(s, t, e));
  s_.revision = revision;
  set_live_counts(live.nodes, types::sat_dec(live.relationships));
  record_edge_change(revision, e, s, t);
  return {};
}

}  // namespace qv::graph

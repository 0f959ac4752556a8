#include "graph/store/shared_backing.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "graph/store/graph_store.h"
#include "graph/store/store_internal.h"

namespace qv::graph {

using namespace store_detail;
using types::ErrorCode;
using types::Result;
using types::fail;

namespace {

// Equal as stored: same kind, floats bit for bit, every other kind by value.
bool holds_same(const std::optional<ScalarValue>& current, const ScalarValue& value) {
  if (value.is_null()) return !current.has_value() || current->is_null();
  if (!current || current->kind() != value.kind()) return false;
  if (value.kind() == types::ValueKind::Float) {
    return std::bit_cast<std::uint64_t>(current->as_float()) == std::bit_cast<std::uint64_t>(value.as_float());
  }
  return *current == value;
}

Result<void> corrupt(const char* message) { return fail(ErrorCode::CorruptStorage, message); }

}  // namespace

Result<void> replace_property_row(PropertyColumns& columns, std::uint32_t row, std::span<const PropertyPair> values,
                                  bool replace) {
  if (replace) {
    std::vector<StorePropertyId> clear;
    for (const auto& [property, column] : columns.columns()) {
      const bool named =
          std::any_of(values.begin(), values.end(), [&](const PropertyPair& p) { return p.first == property; });
      if (named) continue;
      std::optional<ScalarValue> v = columns.get(row, property);
      if (v && !v->is_null()) clear.push_back(property);
    }
    for (StorePropertyId p : clear) QV_CHECK(columns.set(row, p, ScalarValue::null()));
  }
  for (const PropertyPair& pair : values) {
    if (holds_same(columns.get(row, pair.first), pair.second)) continue;
    QV_CHECK(columns.set(row, pair.first, pair.second));
  }
  return {};
}

Result<void> GraphSharedBacking::apply_device_delta_inner(const GraphDeviceDelta& d) {
  if (d.revision < revision || d.node_rows < node_ids.len() || d.edge_rows < edge_ids.len()) {
    return corrupt("graph delta moves a shared generation backwards");
  }
  std::vector<const NodeDeviceDelta*> nodes;
  nodes.reserve(d.nodes.size());
  for (const NodeDeviceDelta& rec : d.nodes) nodes.push_back(&rec);
  std::sort(nodes.begin(), nodes.end(), [](auto* a, auto* b) { return a->row < b->row; });
  for (const NodeDeviceDelta* rec : nodes) {
    const std::uint64_t n = node_ids.len();
    if (rec->row >= d.node_rows || rec->row > n) return corrupt("graph delta contains a non-contiguous node row");
    const std::uint8_t live = rec->live ? 1 : 0;
    if (rec->row == n) {
      // Check what can fail before the fixed columns grow.
      if (!node_labels.can_push(rec->labels.size())) {
        return fail(ErrorCode::ResultBudgetExceeded, "packed list exhausted");
      }
      QV_CHECK(node_properties.validate_push_row(rec->properties));
      node_ids.push(rec->id);
      node_layers.push(rec->layer);
      node_revisions.push(rec->revision);
      node_live.push(live);
      QV_CHECK(node_labels.push(rec->labels));
      QV_CHECK(node_properties.push_row(rec->properties));
    } else {
      const NodeId* stored = node_ids.get(rec->row);
      if (stored == nullptr || *stored != rec->id) {
        return corrupt("graph delta attempts to replace a stable node ID");
      }
      QV_CHECK(replace_fixed_row(node_layers, rec->row, rec->layer));
      QV_CHECK(replace_fixed_row(node_revisions, rec->row, rec->revision));
      QV_CHECK(replace_fixed_row(node_live, rec->row, live));
      auto current = node_labels.get(rec->row);
      const bool same_labels =
          current && std::equal(current->begin(), current->end(), rec->labels.begin(), rec->labels.end());
      if (!same_labels) QV_CHECK(node_labels.replace(rec->row, rec->labels));
      QV_CHECK(replace_property_row(node_properties, rec->row, rec->properties, rec->complete));
    }
  }
  if (node_ids.len() != d.node_rows || node_layers.len() != d.node_rows || node_revisions.len() != d.node_rows ||
      node_live.len() != d.node_rows || node_labels.row_count() != d.node_rows ||
      node_properties.rows() != d.node_rows) {
    return corrupt("graph delta omits an appended node row");
  }

  std::vector<const EdgeDeviceDelta*> edges;
  edges.reserve(d.relationships.size());
  for (const EdgeDeviceDelta& rec : d.relationships) edges.push_back(&rec);
  std::sort(edges.begin(), edges.end(), [](auto* a, auto* b) { return a->row < b->row; });
  for (const EdgeDeviceDelta* rec : edges) {
    const std::uint64_t m = edge_ids.len();
    if (rec->row >= d.edge_rows || rec->row > m || rec->source >= d.node_rows || rec->target >= d.node_rows) {
      return corrupt("graph delta contains an invalid relationship row");
    }
    const std::uint8_t live = rec->live ? 1 : 0;
    if (rec->row == m) {
      QV_CHECK(edge_properties.validate_push_row(rec->properties));
      edge_ids.push(rec->id);
      edge_sources.push(rec->source);
      edge_targets.push(rec->target);
      edge_types.push(rec->relationship_type);
      edge_layers.push(rec->layer);
      edge_revisions.push(rec->revision);
      edge_live.push(live);
      QV_CHECK(edge_properties.push_row(rec->properties));
    } else {
      const EdgeId* stored = edge_ids.get(rec->row);
      if (stored == nullptr || *stored != rec->id) {
        return corrupt("graph delta attempts to replace a stable relationship ID");
      }
      QV_CHECK(replace_fixed_row(edge_sources, rec->row, rec->source));
      QV_CHECK(replace_fixed_row(edge_targets, rec->row, rec->target));
      QV_CHECK(replace_fixed_row(edge_types, rec->row, rec->relationship_type));
      QV_CHECK(replace_fixed_row(edge_layers, rec->row, rec->layer));
      QV_CHECK(replace_fixed_row(edge_revisions, rec->row, rec->revision));
      QV_CHECK(replace_fixed_row(edge_live, rec->row, live));
      QV_CHECK(replace_property_row(edge_properties, rec->row, rec->properties, rec->complete));
    }
  }
  const std::uint64_t e = d.edge_rows;
  if (edge_ids.len() != e || edge_sources.len() != e || edge_targets.len() != e || edge_types.len() != e ||
      edge_layers.len() != e || edge_revisions.len() != e || edge_live.len() != e || edge_properties.rows() != e) {
    return corrupt("graph delta omits an appended relationship row");
  }
  revision = d.revision;
  return {};
}

Result<void> GraphStore::rebind_shared(GraphSharedBacking b) {
  const std::uint64_t n = b.node_ids.len();
  const std::uint64_t e = b.edge_ids.len();
  const std::uint64_t offsets_wanted = n == UINT64_MAX ? n : n + 1;
  const bool ok = b.revision == s_.revision && b.layout_version == s_.layout_version && b.node_layers.len() == n &&
                  b.node_revisions.len() == n && b.node_live.len() == n && b.node_labels.row_count() == n &&
                  b.node_properties.rows() == n && b.edge_sources.len() == e && b.edge_targets.len() == e &&
                  b.edge_types.len() == e && b.edge_layers.len() == e && b.edge_revisions.len() == e &&
                  b.edge_live.len() == e && b.edge_properties.rows() == e &&
                  b.outgoing.offsets().size() == offsets_wanted &&
                  b.incoming.offsets().size() == b.outgoing.offsets().size();
  if (!ok) return corrupt("shared graph backing does not match the published graph generation");
  s_.nodes.ids = std::move(b.node_ids);
  s_.nodes.layers = std::move(b.node_layers);
  s_.nodes.revisions = std::move(b.node_revisions);
  expansion_columns_.reset();
  s_.nodes.labels = std::make_shared<const LabelLists>(std::move(b.node_labels));
  s_.nodes.label_deltas = PagedVec<LabelDelta>();
  s_.nodes.properties = std::move(b.node_properties);
  s_.edges.ids = std::move(b.edge_ids);
  s_.edges.sources = std::move(b.edge_sources);
  s_.edges.targets = std::move(b.edge_targets);
  s_.edges.types = std::move(b.edge_types);
  s_.edges.layers = std::move(b.edge_layers);
  s_.edges.revisions = std::move(b.edge_revisions);
  s_.edges.properties = std::move(b.edge_properties);
  s_.nodes.settle_filing();
  s_.edges.settle_filing();
  return {};
}

}  // namespace qv::graph

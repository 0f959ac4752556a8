#include "execution/temporal/history_target.h"

#include <span>
#include <vector>

namespace qv::execution {

using types::EntityKind;
using types::ErrorCode;
using types::Result;

Result<TemporalTarget> temporal_target_for_binding(const BindingValue& binding, types::PropertyId property,
                                                   const ReadView& view, const graph::TemporalStore* temporal_store) {
  TemporalTarget out;
  std::vector<std::uint64_t> candidates;
  if (const NodeRef* n = binding.as_node()) {
    // The view answers for the statement's own creations and deletions
    // before the store snapshot, so a node deleted earlier in the statement
    // has no history target.
    auto node = view.node_dense(n->row);
    if (!node) return types::fail(ErrorCode::QueryType, "temporal node is deleted");
    out.id = node->id.value;
    out.kind = EntityKind::Node;
    candidates.reserve(node->labels.size());
    for (types::LabelId l : node->labels) candidates.push_back(l.value);
  } else if (const RelationshipRef* r = binding.as_relationship()) {
    auto edge = view.edge_dense(r->row);
    if (!edge) return types::fail(ErrorCode::QueryType, "temporal relationship is deleted");
    out.id = edge->id.value;
    out.kind = EntityKind::Relationship;
    candidates.push_back(edge->relationship_type.value);
  } else {
    return types::fail(ErrorCode::QueryType, "temporal target must be a node or relationship");
  }
  if (temporal_store) {
    out.target = QV_TRY(temporal_store->resolve_target(graph::entity_kind_code(out.kind),
                                                       std::span<const std::uint64_t>(candidates), property));
  }
  return out;
}

}  // namespace qv::execution

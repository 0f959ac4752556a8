// SET and REMOVE: property and label changes per row and item, in order.
// Both return their rows unchanged; their effects are mutations, temporal
// samples on the statement's temporal view, and counters.
#include <algorithm>
#include <bit>
#include <cmath>
#include <set>

#include "cypher/exec/writes.h"
#include "execution/backend/resident_mutation_program.h"
#include "cypher/view/render_view.h"

namespace qv::cypher::exec {

using types::ErrorCode;
using types::Result;

namespace {

namespace mu = graph::mutation;

// Whether writing the value would change nothing (floats by their bits).
bool same_value(const ScalarValue& a, const ScalarValue& b) {
  return execution::node_mutation::unchanged_property_value(a, b);
}

bool skips(const BindingValue& binding) {
  const ResultValue* value = binding.as_value();
  return binding.is_absent() || (value && value->is_null());
}

GraphMutation property_write(const PropertyMutationTarget& target, PropertyId property, ScalarValue value,
                             std::uint64_t revision) {
  if (target.node) return mu::SetNodeProperty{NodeId(target.id), property, std::move(value), revision};
  return mu::SetEdgeProperty{EdgeId(target.id), property, std::move(value), revision};
}

const graph::PropertyColumns& columns_for(const ExecutionState& state, bool node) {
  const GraphStore& graph = state.view().graph();
  return node ? graph.nodes().properties : graph.edges().properties;
}

// Where a property of a bound entity lives in the temporal store: the
// entity's kind and id, and the declaration's target when the property is
// declared temporal for one of its labels (or its type).
struct TemporalTarget {
  types::EntityKind kind = types::EntityKind::Node;
  std::uint64_t entity = 0;
  std::optional<std::uint64_t> declared;
};

Result<TemporalTarget> temporal_target_for_binding(const BindingValue& binding, PropertyId property,
                                                   const ExecutionState& state) {
  TemporalTarget out;
  std::vector<std::uint64_t> candidates;
  if (const auto* n = binding.as_node()) {
    auto node = state.view().node_dense(n->row);
    if (!node) return types::fail(ErrorCode::QueryType, "temporal node is deleted");
    out.entity = node->id().value;
    for (LabelId label : node->labels()) candidates.push_back(label.value);
  } else if (const auto* r = binding.as_relationship()) {
    auto edge = state.view().edge_dense(r->row);
    if (!edge) return types::fail(ErrorCode::QueryType, "temporal relationship is deleted");
    out.kind = types::EntityKind::Relationship;
    out.entity = edge->id().value;
    candidates.push_back(edge->relationship_type().value);
  } else {
    return types::fail(ErrorCode::QueryType, "temporal target must be a node or relationship");
  }
  const TemporalReadView* temporal = state.temporal();
  if (temporal && temporal->store()) {
    out.declared = QV_TRY(temporal->store()->resolve_target(graph::entity_kind_code(out.kind), candidates, property));
  }
  return out;
}

// An AT TIME instant in nanoseconds since the epoch.
Result<std::int64_t> event_time_nanos(const ResultValue& value) {
  const ScalarValue* s = value.as_scalar();
  auto instant = [](std::int64_t seconds, std::uint32_t nanos) -> Result<std::int64_t> {
    std::int64_t out;
    if (__builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &out) ||
        __builtin_add_overflow(out, static_cast<std::int64_t>(nanos), &out)) {
      return types::fail(ErrorCode::TemporalRange, "timestamp overflow");
    }
    return out;
  };
  if (s) {
    switch (s->kind()) {
      case types::ValueKind::Integer: return s->as_integer();
      case types::ValueKind::LocalDateTime: {
        auto t = s->as_local_date_time();
        return instant(t.seconds, t.nanos);
      }
      case types::ValueKind::ZonedDateTime: {
        auto t = s->as_zoned_date_time();
        return instant(t.seconds, t.nanos);
      }
      default: break;
    }
  }
  return types::fail(ErrorCode::QueryType, "temporal instant is required");
}

Result<void> set_property(const set_item::Property& item, const Row& row, ExecutionState& state,
                          const ExecutionContext& context) {
  const BindingValue* bound = row.get(item.target.variable);
  if (!bound) return types::fail(ErrorCode::QueryType, "SET target is missing");
  if (skips(*bound)) return {};
  EvalEnv env = EvalEnv::of(state, context);
  ResultValue evaluated = QV_TRY(evaluate_with_temporal(item.value, row, env));
  ScalarValue value = QV_TRY(ResultValue::into_property(std::move(evaluated)));
  // Clearing a key nobody ever declared changes nothing and declares nothing.
  if (!item.event_time && value.is_null() && !state.view().property(item.target.property)) return {};
  PropertyId property = QV_TRY(intern_property(item.target.property, state));
  bool node = bound->as_node() != nullptr;
  if (!node && !bound->as_relationship()) {
    return types::fail(ErrorCode::QueryType, "SET target must be a node or relationship");
  }
  QV_CHECK(columns_for(state, node).validate_value(property, value));
  TemporalTarget temporal = QV_TRY(temporal_target_for_binding(*bound, property, state));

  if (!item.event_time && !temporal.declared) {
    auto target = QV_TRY(PropertyMutationTarget::from_binding(*bound, state, "SET"));
    if (!target) return types::fail(ErrorCode::Internal, "non-null SET target disappeared");
    std::optional<ScalarValue> current = QV_TRY(target->property(state, property));
    if (!current && value.is_null()) return {};
    if (current && same_value(*current, value)) return {};
    QV_CHECK(apply_mutation(property_write(*target, property, std::move(value), state.write_revision), state));
    state.count(UpdateCounter::PropertiesSet);
    return {};
  }

  if (!temporal.declared) {
    return types::fail(ErrorCode::QueryType, "AT TIME is legal only for a declared temporal property");
  }
  std::int64_t at = context.statement_clock;
  if (item.event_time) {
    ResultValue instant = QV_TRY(evaluate_with_temporal(*item.event_time, row, env));
    at = QV_TRY(event_time_nanos(instant));
  }
  // A declared target implies a temporal view with a store.
  graph::TemporalSample sample{temporal.entity, property, at, state.write_revision, std::move(value)};
  QV_CHECK(state.temporal()->append(temporal.kind, *temporal.declared, std::move(sample), context.statement_clock,
                                    !item.event_time));
  state.count(UpdateCounter::PropertiesSet);
  return {};
}

// The node's stable id and labels, as the statement sees them now.
struct NodeLabels {
  NodeId id;
  std::vector<LabelId> labels;
};

Result<NodeLabels> node_labels(std::uint32_t dense, const ExecutionState& state, const char* deleted) {
  auto node = state.view().node_dense(dense);
  if (!node) return types::fail(ErrorCode::QueryType, std::string(deleted));
  auto labels = node->labels();
  return NodeLabels{node->id(), {labels.begin(), labels.end()}};
}

bool has(const std::vector<LabelId>& labels, LabelId label) {
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

void sort_unique(std::vector<LabelId>& ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
}

Result<void> set_labels(const set_item::Labels& item, const Row& row, ExecutionState& state,
                        const ExecutionContext& context) {
  const BindingValue* bound = row.get(item.variable);
  if (!bound) return types::fail(ErrorCode::QueryType, "SET label target is missing");
  if (skips(*bound)) return {};
  const auto* ref = bound->as_node();
  if (!ref) return types::fail(ErrorCode::QueryType, "SET labels target must be a node");
  NodeLabels node = QV_TRY(node_labels(ref->row, state, "SET node is deleted"));
  auto names = QV_TRY(evaluate_label_names(item.labels, row, EvalEnv::of(state, context)));
  std::vector<LabelId> ids;
  for (const auto& name : names) {
    if (auto known = state.view().label(name)) {
      if (!has(node.labels, *known)) ids.push_back(*known);
    } else {
      ids.push_back(QV_TRY(intern_label(name, state)));
    }
  }
  sort_unique(ids);
  if (ids.empty()) return {};
  std::uint64_t added = ids.size();
  QV_CHECK(apply_mutation(mu::AddNodeLabels{node.id, std::move(ids), state.write_revision}, state));
  state.count(UpdateCounter::LabelsAdded, added);
  return {};
}

Result<void> remove_property(const remove_item::Property& item, const Row& row, ExecutionState& state) {
  auto property = state.view().property(item.target.property);
  if (!property) return {};
  const BindingValue* bound = row.get(item.target.variable);
  if (!bound) return types::fail(ErrorCode::QueryType, "REMOVE target is missing");
  if (skips(*bound)) return {};
  auto target = QV_TRY(PropertyMutationTarget::from_binding(*bound, state, "REMOVE"));
  if (!target) return types::fail(ErrorCode::Internal, "non-null REMOVE target disappeared");
  std::optional<ScalarValue> current = QV_TRY(target->property(state, *property));
  if (!current) return {};
  QV_CHECK(apply_mutation(property_write(*target, *property, ScalarValue::null(), state.write_revision), state));
  state.count(UpdateCounter::PropertiesSet);
  return {};
}

Result<void> remove_labels(const remove_item::Labels& item, const Row& row, ExecutionState& state,
                           const ExecutionContext& context) {
  const BindingValue* bound = row.get(item.variable);
  if (!bound) return types::fail(ErrorCode::QueryType, "REMOVE labels target is missing");
  if (skips(*bound)) return {};
  const auto* ref = bound->as_node();
  if (!ref) return types::fail(ErrorCode::QueryType, "REMOVE labels target must be a node");
  NodeLabels node = QV_TRY(node_labels(ref->row, state, "REMOVE node is deleted"));
  auto names = QV_TRY(evaluate_label_names(item.labels, row, EvalEnv::of(state, context)));
  std::vector<LabelId> ids;
  for (const auto& name : names) {
    // Unknown names are on no node; they are never declared here.
    if (auto known = state.view().label(name); known && has(node.labels, *known)) ids.push_back(*known);
  }
  sort_unique(ids);
  if (ids.empty()) return {};
  std::uint64_t removed = ids.size();
  QV_CHECK(apply_mutation(mu::RemoveNodeLabels{node.id, std::move(ids), state.write_revision}, state));
  state.count(UpdateCounter::LabelsRemoved, removed);
  return {};
}

}  // namespace

Result<void> set_map_item(const std::string& variable, const Expression& value, bool replace, const Row& row,
                          ExecutionState& state, const ExecutionContext& context) {
  const BindingValue* bound = row.get(variable);
  if (!bound) return types::fail(ErrorCode::QueryType, "SET map target is missing");
  auto target = QV_TRY(PropertyMutationTarget::from_binding(*bound, state, "SET map"));
  if (!target) return {};
  BindingValue source =
      normalize_untrusted_container(QV_TRY(evaluate_binding_with_temporal(value, row, EvalEnv::of(state, context))));

  std::vector<PropertyPair> writes;
  if (const auto* map = source.as_map()) {
    RenderView render(state.view());
    writes.reserve(map->size());
    for (const auto& [key, entry] : *map) {
      ResultValue v = QV_TRY(execution::binding_to_result(entry, render));
      ScalarValue property = QV_TRY(ResultValue::into_property(std::move(v)));
      PropertyId id = QV_TRY(intern_property(key, state));
      writes.emplace_back(id, std::move(property));
    }
  } else if (const auto* r = source.as_relationship()) {
    auto edge = state.view().edge_dense(r->row);
    if (!edge) return types::fail(ErrorCode::QueryType, "SET map source relationship is deleted");
    writes = edge->properties();
  } else if (const auto* n = source.as_node()) {
    auto node = state.view().node_dense(n->row);
    if (!node) return types::fail(ErrorCode::QueryType, "SET map source node is deleted");
    writes = node->properties();
  } else {
    return types::fail(ErrorCode::QueryType, "SET map value must be a map, node, or relationship");
  }

  const graph::PropertyColumns& columns = columns_for(state, target->node);
  std::set<PropertyId> written;
  for (const auto& [id, v] : writes) {
    QV_CHECK(columns.validate_value(id, v));
    written.insert(id);
  }
  if (replace) {
    std::vector<PropertyPair> current = QV_TRY(target->properties(state));
    for (const auto& [id, v] : current) {
      if (!written.contains(id)) writes.emplace_back(id, ScalarValue::null());
    }
  }
  for (auto& [id, v] : writes) {
    QV_CHECK(apply_mutation(property_write(*target, id, std::move(v), state.write_revision), state));
    state.count(UpdateCounter::PropertiesSet);
  }
  return {};
}

Result<Rows> set_items(Rows rows, std::span<const SetItem> items, ExecutionState& state,
                       const ExecutionContext& context) {
  if (rows.empty() || items.empty()) return rows;
  std::uint64_t index = 0;
  for (const Row& row : rows) {
    QV_CHECK(poll_row(index++, context));
    for (const SetItem& item : items) {
      Result<void> done = std::visit(
          [&](const auto& it) -> Result<void> {
            using T = std::decay_t<decltype(it)>;
            if constexpr (std::is_same_v<T, set_item::Property>) {
              return set_property(it, row, state, context);
            } else if constexpr (std::is_same_v<T, set_item::MergeMap>) {
              return set_map_item(it.variable, it.value, false, row, state, context);
            } else if constexpr (std::is_same_v<T, set_item::ReplaceMap>) {
              return set_map_item(it.variable, it.value, true, row, state, context);
            } else {
              return set_labels(it, row, state, context);
            }
          },
          item);
      QV_CHECK(done);
    }
  }
  return rows;
}

Result<Rows> remove_items(Rows rows, std::span<const RemoveItem> items, ExecutionState& state,
                          const ExecutionContext& context) {
  if (rows.empty() || items.empty()) return rows;
  std::uint64_t index = 0;
  for (const Row& row : rows) {
    QV_CHECK(poll_row(index++, context));
    for (const RemoveItem& item : items) {
      Result<void> done = std::visit(
          [&](const auto& it) -> Result<void> {
            using T = std::decay_t<decltype(it)>;
            if constexpr (std::is_same_v<T, remove_item::Property>) {
              return remove_property(it, row, state);
            } else {
              return remove_labels(it, row, state, context);
            }
          },
          item);
      QV_CHECK(done);
    }
  }
  return rows;
}

}  // namespace qv::cypher::exec

// Applying produced mutations to the statement, name interning, property
// checks and the targets of SET and REMOVE.
#include <type_traits>

#include "cypher/exec/writes.h"

namespace qv::cypher::exec {

using types::ErrorCode;
using types::Result;

namespace {

namespace mu = graph::mutation;

// The existing entity a mutation changes; declarations and inserts name none.
std::optional<EntityDependency> write_target(const GraphMutation& mutation) {
  return std::visit(
      [](const auto& m) -> std::optional<EntityDependency> {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, mu::SetNodeProperty> || std::is_same_v<T, mu::AddNodeLabels> ||
                      std::is_same_v<T, mu::RemoveNodeLabels> || std::is_same_v<T, mu::DeleteNode>) {
          return EntityDependency::node(m.node.value);
        } else if constexpr (std::is_same_v<T, mu::SetEdgeProperty> || std::is_same_v<T, mu::DeleteEdge>) {
          return EntityDependency::relationship(m.edge.value);
        } else {
          return std::nullopt;
        }
      },
      mutation);
}

// Appends the creation stamp unless the insert sets "created_at" itself.
// `given` is the stamp's key where the caller knows it already (a name's id
// never changes within a statement).
Result<void> stamp_insert(std::vector<PropertyPair>& properties, ExecutionState& state,
                          std::optional<PropertyId>* given = nullptr) {
  const ScalarValue* stamp = state.statement_time ? state.statement_time->as_scalar() : nullptr;
  if (!stamp || stamp->is_null()) return {};
  PropertyId key;
  if (given != nullptr && *given) {
    key = **given;
  } else {
    // The memo answers the name's id after the first insert of a statement
    // (a bulk CREATE stamps every row) without a catalog lookup each time.
    static const std::string kStamp = "created_at";
    const std::optional<PropertyId> known = state.memo.property(state.view(), kStamp);
    key = known ? *known : QV_TRY(intern_property(kStamp, state));
    if (given != nullptr) *given = key;
  }
  for (const auto& [id, value] : properties) {
    if (id == key) return {};
  }
  properties.emplace_back(key, *stamp);
  return {};
}

template <typename Id, typename Lookup, typename Intern, typename Declare>
Result<Id> intern_name(std::string_view name, ExecutionState& state, Lookup lookup, Intern intern, Declare declare) {
  if (auto known = lookup(state.view(), name)) return *known;
  Id id = QV_TRY(intern(state.view(), name));
  state.graph_mutations.push_back(declare(std::string(name), id));
  return id;
}

Result<void> validate_pairs(const graph::PropertyColumns& columns, std::span<const PropertyPair> properties) {
  for (const auto& [id, value] : properties) QV_CHECK(columns.validate_value(id, value));
  return {};
}

}  // namespace

Result<void> try_apply_mutation(GraphMutation& mutation, ExecutionState& state) {
  if (auto* insert = std::get_if<mu::InsertNode>(&mutation)) {
    QV_CHECK(stamp_insert(insert->input.properties, state));
  } else if (auto* insert_edge = std::get_if<mu::InsertEdge>(&mutation)) {
    QV_CHECK(stamp_insert(insert_edge->input.properties, state));
  }
  std::optional<EntityDependency> target = write_target(mutation);
  QV_CHECK(state.view().apply(mutation));
  if (target) state.dependencies.write_targets.insert(*target);
  state.graph_mutations.push_back(std::move(mutation));
  return {};
}

Result<void> record_unviewed_insert(GraphMutation&& mutation, ExecutionState& state, StampChecks& checked) {
  // The stamp's value is checked against the store's columns as the view
  // would check it (its zone's text may not fit a full dictionary).
  const GraphStore& graph = state.view().graph();
  if (auto* insert = std::get_if<mu::InsertNode>(&mutation)) {
    const std::size_t given = insert->input.properties.size();
    QV_CHECK(stamp_insert(insert->input.properties, state, &checked.key));
    if (!checked.nodes && insert->input.properties.size() > given) {
      QV_CHECK(validate_node_properties(graph, std::span<const PropertyPair>(insert->input.properties).subspan(given)));
      checked.nodes = true;
    }
  } else if (auto* insert_edge = std::get_if<mu::InsertEdge>(&mutation)) {
    const std::size_t given = insert_edge->input.properties.size();
    QV_CHECK(stamp_insert(insert_edge->input.properties, state, &checked.key));
    if (!checked.relationships && insert_edge->input.properties.size() > given) {
      QV_CHECK(
          validate_edge_properties(graph, std::span<const PropertyPair>(insert_edge->input.properties).subspan(given)));
      checked.relationships = true;
    }
  } else {
    types::panic("record_unviewed_insert takes inserts only");
  }
  state.graph_mutations.push_back(std::move(mutation));
  return {};
}

Result<void> apply_mutation(GraphMutation mutation, ExecutionState& state) {
  return try_apply_mutation(mutation, state);
}

Result<LabelId> intern_label(std::string_view name, ExecutionState& state) {
  return intern_name<LabelId>(
      name, state, [](const GraphReadView& v, std::string_view n) { return v.label(n); },
      [](GraphReadView& v, std::string_view n) { return v.intern_label(n); },
      [](std::string n, LabelId id) {
        return GraphMutation(mu::DeclareLabel{std::move(n), id});
      });
}

Result<PropertyId> intern_property(std::string_view name, ExecutionState& state) {
  return intern_name<PropertyId>(
      name, state, [](const GraphReadView& v, std::string_view n) { return v.property(n); },
      [](GraphReadView& v, std::string_view n) { return v.intern_property(n); },
      [](std::string n, PropertyId id) {
        return GraphMutation(mu::DeclareProperty{std::move(n), id});
      });
}

Result<RelationshipTypeId> intern_relationship_type(std::string_view name, ExecutionState& state) {
  return intern_name<RelationshipTypeId>(
      name, state, [](const GraphReadView& v, std::string_view n) { return v.relationship_type(n); },
      [](GraphReadView& v, std::string_view n) { return v.intern_relationship_type(n); },
      [](std::string n, RelationshipTypeId id) {
        return GraphMutation(mu::DeclareRelationshipType{std::move(n), id});
      });
}

Result<void> validate_node_properties(const GraphStore& graph, std::span<const PropertyPair> properties) {
  return validate_pairs(graph.nodes().properties, properties);
}

Result<void> validate_edge_properties(const GraphStore& graph, std::span<const PropertyPair> properties) {
  return validate_pairs(graph.edges().properties, properties);
}

std::optional<ScalarValue> resolved_created_at(std::int64_t nanos) {
  if (nanos == 0) return std::nullopt;
  constexpr std::int64_t kSecond = 1'000'000'000;
  std::int64_t seconds = nanos / kSecond;
  std::int64_t rest = nanos % kSecond;
  if (rest < 0) {
    rest += kSecond;
    --seconds;
  }
  static const types::SharedText utc = types::SharedText::copy_of(std::string_view("UTC"));
  return ScalarValue::zoned_date_time(types::ZonedDateTime{seconds, static_cast<std::uint32_t>(rest), utc});
}

// ---------------------------------------------------------------------------
// SET and REMOVE targets

Result<std::optional<PropertyMutationTarget>> PropertyMutationTarget::from_binding(const BindingValue& binding,
                                                                                   const ExecutionState& state,
                                                                                   std::string_view clause) {
  using Target = std::optional<PropertyMutationTarget>;
  if (const auto* n = binding.as_node()) {
    auto node = state.view().node_dense(n->row);
    if (!node) return types::fail(ErrorCode::QueryType, "SET node is deleted");
    return Target(PropertyMutationTarget{true, node->id().value});
  }
  if (const auto* r = binding.as_relationship()) {
    auto edge = state.view().edge_dense(r->row);
    if (!edge) return types::fail(ErrorCode::QueryType, "SET relationship is deleted");
    return Target(PropertyMutationTarget{false, edge->id().value});
  }
  const ResultValue* value = binding.as_value();
  if (binding.is_absent() || (value && value->is_null())) return Target();
  return types::fail(ErrorCode::QueryType, "{} target must be a node or relationship", clause);
}

Result<std::vector<PropertyPair>> PropertyMutationTarget::properties(const ExecutionState& state) const {
  if (node) {
    auto n = state.view().node(NodeId(id));
    if (!n) return types::fail(ErrorCode::QueryType, "SET node is deleted");
    return n->properties();
  }
  auto e = state.view().edge(EdgeId(id));
  if (!e) return types::fail(ErrorCode::QueryType, "SET relationship is deleted");
  return e->properties();
}

Result<std::optional<ScalarValue>> PropertyMutationTarget::property(const ExecutionState& state, PropertyId key) const {
  if (node) {
    auto n = state.view().node(NodeId(id));
    if (!n) return types::fail(ErrorCode::QueryType, "SET node is deleted");
    return n->property(key);
  }
  auto e = state.view().edge(EdgeId(id));
  if (!e) return types::fail(ErrorCode::QueryType, "SET relationship is deleted");
  return e->property(key);
}

}  // namespace qv::cypher::exec

// DELETE and DETACH DELETE: every target of every row is checked first, then
// each relationship and each node is deleted once, relationships first, in
// ascending id order. MERGE: per row, match the pattern with its property
// values fixed, else create it; then the ON MATCH or ON CREATE items.
#include <algorithm>
#include <set>

#include "cypher/exec/match.h"
#include "cypher/exec/writes.h"

namespace qv::cypher::exec {

using types::ErrorCode;
using types::Result;

namespace {

namespace mu = graph::mutation;

std::unexpected<types::Error> not_deletable() {
  return types::fail(ErrorCode::QueryType, "DELETE expression must resolve to a node, relationship, or path");
}

struct DeleteTargets {
  std::set<std::uint64_t> relationships;
  std::set<std::uint64_t> nodes;
};

Result<void> add_node(std::uint32_t dense, const GraphReadView& view, DeleteTargets& targets) {
  auto node = view.node_dense(dense);
  if (!node) return types::fail(ErrorCode::QueryType, "DELETE node is missing");
  targets.nodes.insert(node->id().value);
  return {};
}

Result<void> add_relationship(std::uint32_t dense, const GraphReadView& view, DeleteTargets& targets) {
  auto edge = view.edge_dense(dense);
  if (!edge) return types::fail(ErrorCode::QueryType, "DELETE relationship is missing");
  targets.relationships.insert(edge->id().value);
  return {};
}

Result<void> add_target(const BindingValue& value, const GraphReadView& view, DeleteTargets& targets) {
  if (const auto* n = value.as_node()) return add_node(n->row, view, targets);
  if (const auto* r = value.as_relationship()) return add_relationship(r->row, view, targets);
  if (const auto* p = value.as_path()) {
    for (std::uint32_t n : p->nodes) QV_CHECK(add_node(n, view, targets));
    for (std::uint32_t r : p->relationships) QV_CHECK(add_relationship(r, view, targets));
    return {};
  }
  const ResultValue* v = value.as_value();
  if (value.is_absent() || (v && v->is_null())) return {};
  return not_deletable();
}

// The relationships a DETACH DELETE of the node takes with it: every one the
// statement still sees at the node, whatever its layer, each once.
Result<std::vector<std::uint64_t>> attached_relationships(NodeId node, const GraphReadView& view) {
  std::vector<std::uint64_t> ids;
  for (bool outgoing : {true, false}) {
    auto pairs = QV_TRY(view.expand(node, LayerMask::all(), outgoing));
    for (const auto& [edge, other] : pairs) ids.push_back(edge.id().value);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

void add_pattern_scope(std::set<std::string, std::less<>>& visible, const Pattern& pattern) {
  if (pattern.variable) visible.insert(*pattern.variable);
  if (pattern.start.variable) visible.insert(*pattern.start.variable);
  for (const auto& step : pattern.steps) {
    if (step.relationship.variable) visible.insert(*step.relationship.variable);
    if (step.node.variable) visible.insert(*step.node.variable);
  }
}

void append_stripped(Rows& out, Rows rows) {
  for (Row& row : rows) out.push_back(strip_merge_bindings(std::move(row)));
}

}  // namespace

Result<Rows> delete_rows(Rows rows, const op::Delete& operation, ExecutionState& state,
                         const ExecutionContext& context) {
  DeleteTargets targets;
  std::uint64_t index = 0;
  for (const Row& row : rows) {
    QV_CHECK(poll_row(index++, context));
    for (const Expression& expression : operation.expressions) {
      // A plain variable is read from the row, so an entity the statement
      // already deleted is reported as missing instead of failing to evaluate.
      if (const auto* variable = expression.get<expr::Variable>()) {
        const BindingValue* bound = row.get(variable->name);
        if (!bound) return not_deletable();
        QV_CHECK(add_target(*bound, state.view(), targets));
        continue;
      }
      BindingValue value = QV_TRY(evaluate_binding_with_temporal(expression, row, EvalEnv::of(state, context)));
      QV_CHECK(add_target(value, state.view(), targets));
    }
  }

  for (std::uint64_t id : targets.relationships) {
    QV_CHECK(apply_mutation(mu::DeleteEdge{EdgeId(id), state.write_revision}, state));
    state.count(UpdateCounter::RelationshipsDeleted);
  }
  for (std::uint64_t id : targets.nodes) {
    std::vector<std::uint64_t> attached;
    if (operation.detach) attached = QV_TRY(attached_relationships(NodeId(id), state.view()));
    auto deleted = apply_mutation(mu::DeleteNode{NodeId(id), operation.detach, state.write_revision}, state);
    if (!deleted) {
      const types::Error& e = deleted.error();
      if (!operation.detach && e.code() == ErrorCode::QueryType && e.message() == "node still has relationships") {
        return types::fail(ErrorCode::QueryType, "DeleteConnectedNode: node still has relationships");
      }
      return std::unexpected(deleted.error());
    }
    state.count(UpdateCounter::NodesDeleted);
    // The relationships a detaching delete removes are deleted as surely as
    // named ones: they count, and a concurrent change to one conflicts.
    state.count(UpdateCounter::RelationshipsDeleted, attached.size());
    for (std::uint64_t edge : attached) state.dependencies.write_targets.insert(EntityDependency::relationship(edge));
  }
  return rows;
}

Result<Rows> merge_rows(Rows rows, const op::Merge& operation, ExecutionState& state, const ExecutionContext& context) {
  Rows out;
  out.reserve(rows.size());
  std::uint64_t index = 0;
  for (Row& row : rows) {
    QV_CHECK(poll_row(index++, context));
    Pattern fixed = operation.pattern;
    QV_CHECK(evaluate_merge_pattern(fixed, row, state, context));
    Rows probe;
    probe.push_back(row);
    Rows matched = QV_TRY(match_pattern(std::move(probe), fixed, false, state, context));
    Rows result;
    if (!matched.empty()) {
      append_stripped(result, std::move(matched));
      result = QV_TRY(set_items(std::move(result), operation.on_match, state, context));
    } else {
      Rows single;
      single.push_back(std::move(row));
      Rows created = QV_TRY(create_pattern(std::move(single), fixed, state, context));
      append_stripped(result, std::move(created));
      result = QV_TRY(set_items(std::move(result), operation.on_create, state, context));
    }
    for (Row& r : result) out.push_back(std::move(r));
  }
  add_pattern_scope(state.visible, operation.pattern);
  return out;
}

}  // namespace qv::cypher::exec

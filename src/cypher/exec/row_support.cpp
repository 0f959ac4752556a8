#include "cypher/exec/row_support.h"

#include <algorithm>

#include "cypher/syntax/expression_rules.h"
#include "cypher/view/render_view.h"

namespace qv::cypher::exec {

types::Result<BindingValue> evaluate_row_binding(const Expression& expression, const Row& row, const EvalEnv& env) {
  return evaluate_binding_with_temporal(expression, row, env);
}

types::Result<ResultValue> evaluate_row_value(const Expression& expression, const Row& row, const EvalEnv& env) {
  return evaluate_with_temporal(expression, row, env);
}

bool pure_scalar_form(const Expression& root) {
  std::vector<const Expression*> stack{&root};
  std::vector<const Expression*> children;
  while (!stack.empty()) {
    const Expression* e = stack.back();
    stack.pop_back();
    switch (e->kind()) {
      case ExpressionKind::Literal:
      case ExpressionKind::Parameter:
      case ExpressionKind::Variable:
      case ExpressionKind::Property:
      case ExpressionKind::Unary:
      case ExpressionKind::Binary:
      case ExpressionKind::IsNull: break;
      default: return false;
    }
    children.clear();
    append_children(*e, children);
    stack.insert(stack.end(), children.begin(), children.end());
  }
  return true;
}

const types::ScalarValue* plain_scalar(const ResultValue& v) {
  const types::ScalarValue* s = v.as_scalar();
  if (!s) return nullptr;
  const auto k = s->kind();
  return k == types::ValueKind::List || k == types::ValueKind::Map ? nullptr : s;
}

types::Result<void> append_binding_key(equality_key::KeyBuffer& buffer, const BindingValue& binding,
                                       const GraphReadView& view) {
  if (const ResultValue* v = binding.as_value()) {
    if (const auto* scalar = v->as_scalar()) {
      equality_key::append_scalar(buffer, *scalar);
    } else {
      equality_key::append_value(buffer, *v);
    }
    return {};
  }
  if (binding.is_absent()) {
    equality_key::append_value(buffer, ResultValue());
    return {};
  }
  // An entity keys by its id alone, and materialising it can only fail when
  // the statement no longer sees it: a visible one is keyed without copying
  // its labels and properties.
  if (const auto* node = binding.as_node()) {
    if (auto n = view.node_dense(node->row)) {
      execution::ResultNode key;
      key.id = n->id();
      equality_key::append_value(buffer, ResultValue(std::move(key)));
      return {};
    }
  } else if (const auto* edge = binding.as_relationship()) {
    if (auto e = view.edge_dense(edge->row)) {
      execution::ResultEdge key;
      key.id = e->id();
      equality_key::append_value(buffer, ResultValue(std::move(key)));
      return {};
    }
  }
  ResultValue value = QV_TRY(execution::binding_to_result(binding, RenderView(view)));
  equality_key::append_value(buffer, value);
  return {};
}

types::Result<BindingValue> projection_binding(const Expression& expression, const Row& row, const EvalEnv& env) {
  if (const auto* v = expression.get<expr::Variable>()) {
    const BindingValue* b = row.get(v->name);
    return b ? *b : BindingValue::absent();
  }
  return evaluate_row_binding(expression, row, env);
}

std::vector<std::string> star_variables(const Rows& rows, const ExecutionState& state) {
  std::vector<std::string> out;
  for (const auto& name : state.visible) {
    if (!is_hidden_name(name)) out.push_back(name);
  }
  // Rows of one operator usually share their names: only a row that differs
  // from the one before is walked.
  const Row* previous = nullptr;
  for (const Row& row : rows) {
    bool same = previous && previous->size() == row.size();
    for (std::size_t i = 0; same && i < row.size(); ++i) same = (*previous)[i].first == row[i].first;
    previous = &row;
    if (same) continue;
    for (const auto& [name, binding] : row) {
      if (!is_hidden_name(name)) out.push_back(name);
    }
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> projection_columns(const Projection& projection, const std::vector<std::string>& star) {
  std::vector<std::string> columns;
  auto add = [&](std::string name) {
    if (std::find(columns.begin(), columns.end(), name) == columns.end()) columns.push_back(std::move(name));
  };
  for (const auto& item : projection.items) {
    if (item.expression.kind() == ExpressionKind::Star) {
      for (const auto& name : star) add(name);
    } else {
      add(item.column_name());
    }
  }
  return columns;
}

}  // namespace qv::cypher::exec

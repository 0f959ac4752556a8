#include "cypher/exec/subquery.h"

#include <utility>
#include <vector>

#include "cypher/exec/existential.h"
#include "cypher/exec/match.h"
#include "cypher/exec/resident_overlay.h"
#include "cypher/syntax/expression_rules.h"
#include "cypher/syntax/pattern_calls.h"
#include "cypher/view/render_view.h"
#include "execution/row/render.h"
#include "types/saturating.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;

// Depth first, the node before its children; EXISTS bodies are not entered
// (they are not children of the expression tree).
template <typename Test>
bool expression_tree_contains(const Expression& expression, Test&& test) {
  std::vector<const Expression*> stack{&expression};
  while (!stack.empty()) {
    const Expression* e = stack.back();
    stack.pop_back();
    if (test(*e)) return true;
    auto children = expression::children(*e);
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return false;
}

types::Result<bool> pattern_exists(const Pattern& pattern, const Row& row, ExecutionState& state,
                                   const ExecutionContext& context) {
  QV_CHECK(refresh_resident_overlay(state, context));
  return pattern_has_path(row, pattern, state, context);
}

types::Result<BindingValue> evaluate_pattern_comprehension(const Expression::ComprehensionParts& parts, const Row& row,
                                                           ExecutionState& state, const ExecutionContext& context) {
  // Evaluated here whatever backend is attached: the host's answer is the
  // statement's on every road, and no device program takes these.
  std::vector<Row> seed;
  seed.push_back(row);
  std::vector<Row> matched = QV_TRY(match_pattern(std::move(seed), parts.pattern, false, state, context));
  BindingValue::List out;
  out.reserve(matched.size());
  for (const Row& path_row : matched) {
    QV_CHECK(types::check_execution(context));
    if (parts.where) {
      BindingValue keep = QV_TRY(evaluate_correlated_binding_state(*parts.where, path_row, state, context));
      ResultValue v = QV_TRY(execution::binding_to_result(keep, RenderView(state.view())));
      const types::ScalarValue* s = v.as_scalar();
      if (!s || (!s->is_null() && s->kind() != types::ValueKind::Boolean)) {
        return types::fail(ErrorCode::QueryType, "predicate expression must be BOOLEAN or NULL");
      }
      if (s->is_null() || !s->as_boolean()) continue;
    }
    out.push_back(QV_TRY(evaluate_correlated_binding_state(*parts.projection, path_row, state, context)));
  }
  return BindingValue(std::move(out));
}

}  // namespace

bool contains_pattern_predicate(const Expression& expression) {
  return expression_tree_contains(
      expression, [](const Expression& e) { return Expression::pattern_predicate_pattern(e).has_value(); });
}

bool contains_pattern_comprehension(const Expression& expression) {
  return expression_tree_contains(
      expression, [](const Expression& e) { return Expression::pattern_comprehension_parts(e).has_value(); });
}

bool contains_existential_subquery(const Expression& expression) {
  return expression_tree_contains(expression,
                                  [](const Expression& e) { return e.get<expr::Existential>() != nullptr; });
}

types::Result<Expression> resolve_pattern_predicates(const Expression& expression, const Row& row,
                                                     ExecutionState& state, const ExecutionContext& context) {
  Expression out = expression;
  std::vector<Expression*> stack{&out};
  std::vector<Expression*> children;
  while (!stack.empty()) {
    Expression* e = stack.back();
    stack.pop_back();
    if (is_reserved_call(*e, kPatternPredicateName)) {
      if (auto pattern = Expression::pattern_predicate_pattern(*e)) {
        QV_CHECK(types::check_execution(context));
        QV_CHECK(refresh_resident_overlay(state, context));
        *e = Expression::boolean(QV_TRY(pattern_has_path(row, *pattern, state, context)));
        continue;
      }
    }
    children.clear();
    if (auto* c = e->get<expr::ListComprehension>()) {
      if (c->list) children.push_back(c->list.get());
    } else if (auto* p = e->get<expr::ListPredicate>()) {
      if (p->list) children.push_back(p->list.get());
    } else if (auto* r = e->get<expr::Reduce>()) {
      if (r->initial) children.push_back(r->initial.get());
      if (r->list) children.push_back(r->list.get());
    } else {
      for (const Expression* child : expression::children(*e)) children.push_back(const_cast<Expression*>(child));
    }
    // Last child first on the stack, so predicates resolve in field order.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
  return out;
}

types::Result<BindingValue> evaluate_correlated_binding_state(const Expression& expression, const Row& row,
                                                              ExecutionState& state, const ExecutionContext& context) {
  EvalEnv env = EvalEnv::of(state, context);
  if (is_reserved_call(expression, kPatternComprehensionName)) {
    if (auto parts = Expression::pattern_comprehension_parts(expression)) {
      return evaluate_pattern_comprehension(*parts, row, state, context);
    }
  }
  if (is_reserved_call(expression, kPatternPredicateName)) {
    if (auto pattern = Expression::pattern_predicate_pattern(expression)) {
      bool found = QV_TRY(pattern_exists(*pattern, row, state, context));
      return BindingValue(ResultValue(types::ScalarValue::boolean(found)));
    }
  }
  // Everything else goes through the ordinary evaluator, which hands every
  // correlated call back here at the place it occurs.
  return evaluate_binding_with_temporal(expression, row, env);
}

types::Result<ResultValue> evaluate_correlated_state(const Expression& expression, const Row& row,
                                                     ExecutionState& state, const ExecutionContext& context) {
  BindingValue b = QV_TRY(evaluate_correlated_binding_state(expression, row, state, context));
  return execution::binding_to_result(b, RenderView(state.view()));
}

namespace {

bool correlated(const Expression& e) {
  return contains_pattern_predicate(e) || contains_pattern_comprehension(e) || contains_existential_subquery(e);
}

}  // namespace

types::Result<std::optional<ResultValue>> evaluate_correlated_list_comprehension(
    const expr::ListComprehension& comprehension, const Row& row, const EvalEnv& env) {
  if ((!comprehension.predicate || !correlated(*comprehension.predicate)) &&
      (!comprehension.projection || !correlated(*comprehension.projection))) {
    return std::optional<ResultValue>();
  }
  BindingValue list = QV_TRY(evaluate_binding_list_comprehension(comprehension, row, env));
  return std::optional<ResultValue>(QV_TRY(execution::binding_to_result(list, RenderView(env.view))));
}

types::Result<std::optional<ResultValue>> evaluate_correlated_list_predicate(const expr::ListPredicate& predicate,
                                                                             const Row& row, const EvalEnv& env) {
  if (!correlated(*predicate.predicate)) return std::optional<ResultValue>();
  BindingValue input = normalize_untrusted_container(QV_TRY(evaluate_binding_with_temporal(*predicate.list, row, env)));
  if (input.is_absent() || (input.as_value() && input.as_value()->is_null())) {
    return std::optional<ResultValue>(ResultValue());
  }
  BindingValue::List* list = input.as_list();
  if (!list) return types::fail(ErrorCode::QueryType, "list predicate input must be a list");
  auto answer = [](std::optional<bool> b) {
    return std::optional<ResultValue>(b ? ResultValue(types::ScalarValue::boolean(*b)) : ResultValue());
  };
  std::uint64_t trues = 0, nulls = 0;
  for (auto& element : *list) {
    QV_CHECK(types::check_execution(env.context));
    Row inner = row;
    inner.insert(predicate.variable, std::move(element));
    ResultValue v = QV_TRY(evaluate_with_temporal(*predicate.predicate, inner, env));
    const types::ScalarValue* s = v.as_scalar();
    if (!v.is_null() && (!s || s->kind() != types::ValueKind::Boolean)) {
      return types::fail(ErrorCode::QueryType, "predicate expression must be BOOLEAN or NULL");
    }
    const bool is_true = !v.is_null() && s->as_boolean();
    if (v.is_null()) nulls = types::sat_add(nulls, std::uint64_t{1});
    if (is_true) trues = types::sat_add(trues, std::uint64_t{1});
    switch (predicate.kind) {
      case ListPredicateKind::All:
        if (!v.is_null() && !is_true) return answer(false);
        break;
      case ListPredicateKind::Any:
        if (is_true) return answer(true);
        break;
      case ListPredicateKind::None:
        if (is_true) return answer(false);
        break;
      case ListPredicateKind::Single:
        if (trues > 1) return answer(false);
        break;
    }
  }
  if (nulls > 0) return answer(std::nullopt);
  switch (predicate.kind) {
    case ListPredicateKind::All:
    case ListPredicateKind::None: return answer(true);
    case ListPredicateKind::Any: return answer(false);
    case ListPredicateKind::Single: return answer(trues == 1);
  }
  return answer(std::nullopt);
}

types::Result<std::optional<BindingValue>> evaluate_correlated_call(const Expression& expression, const Row& row,
                                                                    const EvalEnv& env) {
  const bool comprehension = is_reserved_call(expression, kPatternComprehensionName) &&
                             Expression::pattern_comprehension_parts(expression).has_value();
  const bool predicate = !comprehension && is_reserved_call(expression, kPatternPredicateName) &&
                         Expression::pattern_predicate_pattern(expression).has_value();
  if (!comprehension && !predicate) return std::optional<BindingValue>();
  // Inside a statement the MATCH engine reads through the statement's own
  // state: its layers apply and what it reads joins the statement's
  // dependencies. It only reads, so the state's scope is not touched.
  if (env.state && &env.state->view() == &env.view) {
    BindingValue out = QV_TRY(evaluate_correlated_binding_state(expression, row, *env.state, env.context));
    return std::optional<BindingValue>(std::move(out));
  }
  ExecutionState state(const_cast<GraphReadView&>(env.view), const_cast<TemporalReadView*>(env.temporal));
  state.sequence_bound = env.sequence_bound;
  for (const auto& entry : row) state.visible.insert(entry.first);
  BindingValue out = QV_TRY(evaluate_correlated_binding_state(expression, row, state, env.context));
  return std::optional<BindingValue>(std::move(out));
}

}  // namespace qv::cypher::exec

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

// Whether the expression's value is the same wherever it is evaluated in
// one statement: literals and parameters under operators, lists and maps,
// no variable, no call (a call may differ between evaluations).
bool constant_expression(const Expression& e) {
  if (!e.get<expr::Literal>() && !e.get<expr::Parameter>() && !e.get<expr::List>() && !e.get<expr::Map>() &&
      !e.get<expr::Unary>() && !e.get<expr::Binary>())
    return false;
  for (const Expression* child : expression::children(e)) {
    if (!constant_expression(*child)) return false;
  }
  return true;
}

types::Result<BindingValue> evaluate_pattern_comprehension(const Expression::ComprehensionParts& parts, const Row& row,
                                                           ExecutionState& state, const ExecutionContext& context) {
  // Evaluated here whatever backend is attached: the host's answer is the
  // statement's on every road, and no device program takes these.
  if (!parts.where && constant_expression(*parts.projection)) {
    // Every path projects one value: the paths are counted, not made into
    // rows, and the value is evaluated once (its error, if any, is the one
    // every path would raise).
    const std::uint64_t paths = QV_TRY(count_pattern_paths(row, parts.pattern, state, context));
    BindingValue::List out;
    if (paths == 0) return BindingValue(std::move(out));
    QV_CHECK(types::check_execution(context));
    BindingValue value = QV_TRY(evaluate_correlated_binding_state(*parts.projection, row, state, context));
    out.assign(paths, value);
    return BindingValue(std::move(out));
  }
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

namespace {

// A correlated call whose pattern is decoded once: a comprehension's parts,
// or a predicate's pattern.
struct DecodedCall {
  std::optional<Expression::ComprehensionParts> comprehension;
  std::optional<Pattern> predicate;
};

DecodedCall decode_call(const Expression& expression) {
  DecodedCall out;
  if (is_reserved_call(expression, kPatternComprehensionName)) {
    out.comprehension = Expression::pattern_comprehension_parts(expression);
    if (out.comprehension) return out;
  }
  if (is_reserved_call(expression, kPatternPredicateName))
    out.predicate = Expression::pattern_predicate_pattern(expression);
  return out;
}

types::Result<BindingValue> evaluate_decoded(const DecodedCall& call, const Expression& expression, const Row& row,
                                             ExecutionState& state, const ExecutionContext& context) {
  if (call.comprehension) return evaluate_pattern_comprehension(*call.comprehension, row, state, context);
  if (call.predicate) {
    bool found = QV_TRY(pattern_exists(*call.predicate, row, state, context));
    return BindingValue(ResultValue(types::ScalarValue::boolean(found)));
  }
  // Everything else goes through the ordinary evaluator, which hands every
  // correlated call back here at the place it occurs.
  EvalEnv env = EvalEnv::of(state, context);
  return evaluate_binding_with_temporal(expression, row, env);
}

}  // namespace

types::Result<BindingValue> evaluate_correlated_binding_state(const Expression& expression, const Row& row,
                                                              ExecutionState& state, const ExecutionContext& context) {
  return evaluate_decoded(decode_call(expression), expression, row, state, context);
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
  const DecodedCall call = decode_call(expression);
  if (!call.comprehension && !call.predicate) return std::optional<BindingValue>();
  // Inside a statement the MATCH engine reads through the statement's own
  // state: its layers apply and what it reads joins the statement's
  // dependencies. It only reads, so the state's scope is not touched.
  if (env.state && &env.state->view() == &env.view) {
    BindingValue out = QV_TRY(evaluate_decoded(call, expression, row, *env.state, env.context));
    return std::optional<BindingValue>(std::move(out));
  }
  ExecutionState state(const_cast<GraphReadView&>(env.view), const_cast<TemporalReadView*>(env.temporal));
  state.sequence_bound = env.sequence_bound;
  for (const auto& entry : row) state.visible.insert(entry.first);
  BindingValue out = QV_TRY(evaluate_decoded(call, expression, row, state, env.context));
  return std::optional<BindingValue>(std::move(out));
}

}  // namespace qv::cypher::exec

// reduce, the list predicates all/any/none/single and list comprehensions,
// on values. Each form binds its variables in one copy of the caller's row
// and rebinds them per element (element_slot.h).

#include "cypher/exec/element_slot.h"
#include "cypher/exec/evaluator.h"

namespace qv::cypher::exec {

using types::ErrorCode;
using types::Result;
using types::ScalarValue;
using types::ValueKind;

namespace {

std::unexpected<types::Error> query_type(std::string message) {
  return types::fail(ErrorCode::QueryType, std::move(message));
}

// The iterated list, or null for a null input; anything else is the form's
// error. A parameter or a variable bound to a plain value is read where it
// is (neither changes while the form runs); any other input is evaluated
// into `own`.
Result<const ResultValue::List*> list_input(const Expression& e, const Row& row, const EvalEnv& env,
                                            const char* message, ResultValue& own) {
  const ResultValue* v = nullptr;
  if (e.kind() == ExpressionKind::Parameter) {
    const auto& name = e.get<expr::Parameter>()->name;
    auto it = env.context.parameters.find(name);
    if (it == env.context.parameters.end()) return query_type(fmt::format("parameter `${}` is missing", name));
    v = &it->second;
  } else if (e.kind() == ExpressionKind::Variable) {
    if (const BindingValue* b = row.get(e.get<expr::Variable>()->name)) v = b->as_value();
  }
  if (!v) {
    own = QV_TRY(evaluate_with_temporal(e, row, env));
    v = &own;
  }
  if (v->is_null()) return nullptr;
  const ResultValue::List* l = v->as_list();
  if (!l) return query_type(message);
  return l;
}

// -1 false, 1 true, 0 null.
Result<int> predicate_value(const ResultValue& v) {
  if (v.is_null()) return 0;
  const ScalarValue* s = v.as_scalar();
  if (!s || s->kind() != ValueKind::Boolean) return query_type("predicate expression must be BOOLEAN or NULL");
  return s->as_boolean() ? 1 : -1;
}

std::uint64_t sat_inc(std::uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

}  // namespace

Result<ResultValue> evaluate_reduce(const expr::Reduce& reduce, const Row& row, const EvalEnv& env) {
  ResultValue acc = QV_TRY(evaluate_with_temporal(*reduce.initial, row, env));
  ResultValue own;
  const ResultValue::List* list = QV_TRY(list_input(*reduce.list, row, env, "reduce input must be a list", own));
  if (!list) return ResultValue();
  if (list->empty()) return acc;
  Row inner = row;
  inner.reserve(2);
  inner.insert(reduce.accumulator, BindingValue());
  inner.insert(reduce.variable, BindingValue());
  // With equal names the element hides the accumulator.
  ElementSlot element(inner, reduce.variable);
  std::optional<ElementSlot> accumulator;
  if (reduce.accumulator != reduce.variable) accumulator.emplace(inner, reduce.accumulator);
  for (const auto& item : *list) {
    if (accumulator) accumulator->set(std::move(acc));
    element.set(item);
    acc = QV_TRY(evaluate_with_temporal(*reduce.expression, inner, env));
  }
  return acc;
}

Result<ResultValue> evaluate_list_predicate(const expr::ListPredicate& predicate, const Row& row, const EvalEnv& env) {
  ResultValue own;
  const ResultValue::List* list =
      QV_TRY(list_input(*predicate.list, row, env, "list predicate input must be a list", own));
  if (!list) return ResultValue();
  std::uint64_t trues = 0, nulls = 0;
  auto boolean = [](bool b) { return ResultValue(ScalarValue::boolean(b)); };
  if (list->empty())
    return predicate.kind == ListPredicateKind::Any || predicate.kind == ListPredicateKind::Single ? boolean(false)
                                                                                                   : boolean(true);
  Row inner = row;
  inner.insert(predicate.variable, BindingValue());
  ElementSlot slot(inner, predicate.variable);
  for (const auto& element : *list) {
    slot.set(element);
    int t = QV_TRY(predicate_value(QV_TRY(evaluate_with_temporal(*predicate.predicate, inner, env))));
    if (t == 1) trues = sat_inc(trues);
    if (t == 0) nulls = sat_inc(nulls);
    switch (predicate.kind) {
      case ListPredicateKind::All:
        if (t == -1) return boolean(false);
        break;
      case ListPredicateKind::Any:
        if (t == 1) return boolean(true);
        break;
      case ListPredicateKind::None:
        if (t == 1) return boolean(false);
        break;
      case ListPredicateKind::Single:
        if (trues > 1) return boolean(false);
        break;
    }
  }
  if (nulls > 0) return ResultValue();
  switch (predicate.kind) {
    case ListPredicateKind::All:
    case ListPredicateKind::None: return boolean(true);
    case ListPredicateKind::Any: return boolean(false);
    case ListPredicateKind::Single: return boolean(trues == 1);
  }
  return ResultValue();
}

Result<ResultValue> evaluate_list_comprehension(const expr::ListComprehension& comprehension, const Row& row,
                                                const EvalEnv& env) {
  ResultValue own;
  const ResultValue::List* list =
      QV_TRY(list_input(*comprehension.list, row, env, "list comprehension input must be a list", own));
  if (!list) return ResultValue();
  ResultValue::List out;
  out.reserve(list->size());
  if (list->empty()) return ResultValue(std::move(out));
  Row inner = row;
  inner.insert(comprehension.variable, BindingValue());
  ElementSlot slot(inner, comprehension.variable);
  for (const auto& element : *list) {
    slot.set(element);
    if (comprehension.predicate) {
      int t = QV_TRY(predicate_value(QV_TRY(evaluate_with_temporal(*comprehension.predicate, inner, env))));
      if (t != 1) continue;
    }
    if (comprehension.projection) {
      out.push_back(QV_TRY(evaluate_with_temporal(*comprehension.projection, inner, env)));
    } else {
      out.push_back(element);
    }
  }
  return ResultValue(std::move(out));
}

}  // namespace qv::cypher::exec

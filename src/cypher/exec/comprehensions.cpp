// reduce, the list predicates all/any/none/single and list comprehensions:
// each element is bound in a clone of the caller's row, so inner variables
// hide outer ones only for one iteration.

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

// The iterated list, or none for null; anything else is the form's error.
Result<std::optional<ResultValue::List>> list_input(const Expression& e, const Row& row, const EvalEnv& env,
                                                    const char* message) {
  ResultValue v = QV_TRY(evaluate_with_temporal(e, row, env));
  if (v.is_null()) return std::optional<ResultValue::List>();
  ResultValue::List* l = v.as_list();
  if (!l) return query_type(message);
  return std::optional<ResultValue::List>(std::move(*l));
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
  auto list = QV_TRY(list_input(*reduce.list, row, env, "reduce input must be a list"));
  if (!list) return ResultValue();
  for (auto& element : *list) {
    Row inner = row;
    // Accumulator first, element second: with equal names the element wins.
    inner.insert(reduce.accumulator, BindingValue(std::move(acc)));
    inner.insert(reduce.variable, BindingValue(std::move(element)));
    acc = QV_TRY(evaluate_with_temporal(*reduce.expression, inner, env));
  }
  return acc;
}

Result<ResultValue> evaluate_list_predicate(const expr::ListPredicate& predicate, const Row& row, const EvalEnv& env) {
  auto list = QV_TRY(list_input(*predicate.list, row, env, "list predicate input must be a list"));
  if (!list) return ResultValue();
  std::uint64_t trues = 0, nulls = 0;
  auto boolean = [](bool b) { return ResultValue(ScalarValue::boolean(b)); };
  for (auto& element : *list) {
    Row inner = row;
    inner.insert(predicate.variable, BindingValue(std::move(element)));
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
  auto list = QV_TRY(list_input(*comprehension.list, row, env, "list comprehension input must be a list"));
  if (!list) return ResultValue();
  ResultValue::List out;
  out.reserve(list->size());
  for (auto& element : *list) {
    Row inner = row;
    inner.insert(comprehension.variable, BindingValue(element));
    if (comprehension.predicate) {
      int t = QV_TRY(predicate_value(QV_TRY(evaluate_with_temporal(*comprehension.predicate, inner, env))));
      if (t != 1) continue;
    }
    if (comprehension.projection) {
      out.push_back(QV_TRY(evaluate_with_temporal(*comprehension.projection, inner, env)));
    } else {
      out.push_back(std::move(element));
    }
  }
  return ResultValue(std::move(out));
}

}  // namespace qv::cypher::exec

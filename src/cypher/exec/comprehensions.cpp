// reduce, the list predicates all/any/none/single and list comprehensions,
// on values. Each form binds its variables in one copy of the caller's row
// and rebinds them per element (element_slot.h); a predicate, projection or
// step the element tree takes (element_program.h) reads the element
// directly, and the row is only written for an element the tree leaves to
// the general evaluator.

#include "cypher/exec/element_program.h"
#include "cypher/exec/element_slot.h"
#include "cypher/exec/evaluator.h"
#include "cypher/exec/operators.h"

namespace qv::cypher::exec {

using types::ErrorCode;
using types::Result;
using types::ScalarValue;
using types::ValueKind;
using value::ScalarRef;

namespace {

std::unexpected<types::Error> query_type(std::string message) {
  return types::fail(ErrorCode::QueryType, std::move(message));
}

// The iterated elements of a value form: a list read in place, or the
// integers of range(...) without the list.
struct Elements {
  const ResultValue::List* list = nullptr;
  bool ranged = false;
  RangeSpec range;
  ResultValue own;
  bool is_null() const noexcept { return !list && !ranged; }
  std::uint64_t size() const noexcept { return list ? list->size() : range.count; }
};

// The iterated list, or null for a null input; anything else is the form's
// error. A parameter or a variable bound to a plain value is read where it
// is (neither changes while the form runs); range(...) is iterated without
// being built; any other input is evaluated into `own`.
Result<void> list_input(const Expression& e, const Row& row, const EvalEnv& env, const char* message, Elements& in) {
  if (QV_TRY(range_input(e, row, env, in.ranged, in.range))) return {};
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
    in.own = QV_TRY(evaluate_with_temporal(e, row, env));
    v = &in.own;
  }
  if (v->is_null()) return {};
  in.list = v->as_list();
  if (!in.list) return query_type(message);
  return {};
}

// Calls f(view, value) for each element in order until it gives false.
// A range's integers are polled as range() polls while it builds its list.
template <typename F>
Result<void> each(const Elements& in, const EvalEnv& env, F&& f) {
  if (in.list) {
    for (const ResultValue& item : *in.list) {
      if (!QV_TRY(f(ElementView::of(item), item))) return {};
    }
    return {};
  }
  std::int64_t x = in.range.start;
  for (std::uint64_t i = 0; i < in.range.count; ++i) {
    if (i % kPollStride == 0) QV_CHECK(types::check_execution(env.context));
    const ResultValue item(ScalarValue::integer(x));
    if (!QV_TRY(f(ElementView::of(*item.as_scalar()), item))) return {};
    if (i + 1 < in.range.count) x += in.range.step;
  }
  return {};
}

// -1 false, 1 true, 0 null.
Result<int> predicate_value(const ResultValue& v) {
  if (v.is_null()) return 0;
  const ScalarValue* s = v.as_scalar();
  if (!s || s->kind() != ValueKind::Boolean) return query_type("predicate expression must be BOOLEAN or NULL");
  return s->as_boolean() ? 1 : -1;
}

std::uint64_t sat_inc(std::uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

// A predicate's truth for one element: by its tree when it answers, else
// by the general evaluator over the row with the element bound.
struct Predicate {
  const Expression& expression;
  LazyElementProgram lazy;

  Result<int> operator()(const ElementView& view, const ResultValue& item, ElementSlot& slot, const Row& row,
                         const Row& inner, const EvalEnv& env) {
    if (const ElementProgram* program = lazy.next(row, env)) {
      ScalarRef out;
      if (QV_TRY(program->run(view, ElementView{}, env, out))) return ElementProgram::truth(out);
    }
    slot.set(item);
    return predicate_value(QV_TRY(evaluate_with_temporal(expression, inner, env)));
  }
};

// A comprehension's kept elements, to a list or only counted; a projection
// is evaluated either way, so its errors are the same.
template <typename Keep>
Result<bool> comprehend(const expr::ListComprehension& comprehension, const Elements& in, const Row& row,
                        const EvalEnv& env, LazyElementProgram predicate_program, LazyElementProgram projection_program,
                        Keep&& keep) {
  Row inner = row;
  inner.insert(comprehension.variable, BindingValue());
  ElementSlot slot(inner, comprehension.variable);
  std::optional<Predicate> predicate;
  if (comprehension.predicate) predicate.emplace(Predicate{*comprehension.predicate, std::move(predicate_program)});
  QV_CHECK(each(in, env, [&](const ElementView& view, const ResultValue& item) -> Result<bool> {
    if (predicate && QV_TRY((*predicate)(view, item, slot, row, inner, env)) != 1) return true;
    if (!comprehension.projection) {
      keep(item);
      return true;
    }
    if (const ElementProgram* projection = projection_program.next(row, env)) {
      ScalarRef out;
      if (QV_TRY(projection->run(view, ElementView{}, env, out))) {
        keep(ResultValue(std::move(out).take()));
        return true;
      }
    }
    slot.set(item);
    keep(QV_TRY(evaluate_with_temporal(*comprehension.projection, inner, env)));
    return true;
  }));
  return true;
}

std::optional<ElementProgram> compile_part(const Expression* e, const std::string& variable, const Row& row,
                                           const EvalEnv& env) {
  if (!e) return std::nullopt;
  return ElementProgram::compile(*e, variable, {}, row, env);
}

LazyElementProgram lazy_part(const Expression* e, const std::string& variable) {
  return e ? LazyElementProgram(e, variable, {}) : LazyElementProgram();
}

}  // namespace

Result<bool> range_input(const Expression& e, const Row& row, const EvalEnv& env, bool& ranged, RangeSpec& spec) {
  const auto* f = e.get<expr::Function>();
  if (!f) return false;
  const BuiltinFunction fn = f->builtin == BuiltinFunction::Unresolved ? resolve_builtin(f->name) : f->builtin;
  if (fn != BuiltinFunction::Range) return false;
  // The arguments in order, a null one making the whole input null, as the
  // call of range() has them.
  std::vector<ResultValue> args;
  args.reserve(f->arguments.size());
  for (const auto& a : f->arguments) args.push_back(QV_TRY(evaluate_with_temporal(a, row, env)));
  for (const auto& a : args) {
    if (a.is_null()) {
      ranged = false;
      return true;
    }
  }
  spec = QV_TRY(cypher_range_spec(args, env.context.row_budget, std::nullopt));
  ranged = true;
  return true;
}

Result<ResultValue> evaluate_reduce(const expr::Reduce& reduce, const Row& row, const EvalEnv& env) {
  ResultValue acc = QV_TRY(evaluate_with_temporal(*reduce.initial, row, env));
  Elements in;
  QV_CHECK(list_input(*reduce.list, row, env, "reduce input must be a list", in));
  if (in.is_null()) return ResultValue();
  if (in.size() == 0) return acc;
  Row inner = row;
  inner.reserve(2);
  inner.insert(reduce.accumulator, BindingValue());
  inner.insert(reduce.variable, BindingValue());
  // With equal names the element hides the accumulator.
  const bool hidden = reduce.accumulator == reduce.variable;
  ElementSlot element(inner, reduce.variable);
  std::optional<ElementSlot> accumulator;
  if (!hidden) accumulator.emplace(inner, reduce.accumulator);
  LazyElementProgram lazy(reduce.expression.get(), reduce.variable,
                          hidden ? std::string_view() : std::string_view(reduce.accumulator));
  QV_CHECK(each(in, env, [&](const ElementView& view, const ResultValue& item) -> Result<bool> {
    if (const ElementProgram* program = lazy.next(row, env)) {
      ScalarRef out;
      if (QV_TRY(program->run(view, hidden ? ElementView{} : ElementView::of(acc), env, out))) {
        // take() copies a string the result borrows from acc before acc changes.
        acc = ResultValue(std::move(out).take());
        return true;
      }
    }
    if (accumulator) accumulator->set(std::move(acc));
    element.set(item);
    acc = QV_TRY(evaluate_with_temporal(*reduce.expression, inner, env));
    return true;
  }));
  return acc;
}

Result<ResultValue> evaluate_list_predicate(const expr::ListPredicate& predicate, const Row& row, const EvalEnv& env) {
  Elements in;
  QV_CHECK(list_input(*predicate.list, row, env, "list predicate input must be a list", in));
  if (in.is_null()) return ResultValue();
  std::uint64_t trues = 0, nulls = 0;
  auto boolean = [](bool b) { return ResultValue(ScalarValue::boolean(b)); };
  if (in.size() == 0)
    return predicate.kind == ListPredicateKind::Any || predicate.kind == ListPredicateKind::Single ? boolean(false)
                                                                                                   : boolean(true);
  Row inner = row;
  inner.insert(predicate.variable, BindingValue());
  ElementSlot slot(inner, predicate.variable);
  Predicate test{*predicate.predicate, lazy_part(predicate.predicate.get(), predicate.variable)};
  std::optional<bool> decided;
  QV_CHECK(each(in, env, [&](const ElementView& view, const ResultValue& item) -> Result<bool> {
    int t = QV_TRY(test(view, item, slot, row, inner, env));
    if (t == 1) trues = sat_inc(trues);
    if (t == 0) nulls = sat_inc(nulls);
    switch (predicate.kind) {
      case ListPredicateKind::All:
        if (t == -1) decided = false;
        break;
      case ListPredicateKind::Any:
        if (t == 1) decided = true;
        break;
      case ListPredicateKind::None:
        if (t == 1) decided = false;
        break;
      case ListPredicateKind::Single:
        if (trues > 1) decided = false;
        break;
    }
    return !decided;
  }));
  if (decided) return boolean(*decided);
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
  Elements in;
  QV_CHECK(list_input(*comprehension.list, row, env, "list comprehension input must be a list", in));
  if (in.is_null()) return ResultValue();
  ResultValue::List out;
  out.reserve(in.list ? in.list->size() : static_cast<std::size_t>(std::min<std::uint64_t>(in.size(), 1 << 20)));
  if (in.size() == 0) return ResultValue(std::move(out));
  QV_CHECK(comprehend(comprehension, in, row, env, lazy_part(comprehension.predicate.get(), comprehension.variable),
                      lazy_part(comprehension.projection.get(), comprehension.variable),
                      [&](auto&& item) { out.push_back(std::forward<decltype(item)>(item)); }));
  return ResultValue(std::move(out));
}

Result<std::optional<ResultValue>> count_list_comprehension(const expr::ListComprehension& comprehension,
                                                            const Row& row, const EvalEnv& env) {
  // Only a form whose parts the tree takes: nothing else (a correlated
  // pattern among them) is counted here.
  auto predicate = compile_part(comprehension.predicate.get(), comprehension.variable, row, env);
  auto projection = compile_part(comprehension.projection.get(), comprehension.variable, row, env);
  if ((comprehension.predicate && !predicate) || (comprehension.projection && !projection)) {
    return std::optional<ResultValue>();
  }
  Elements in;
  QV_CHECK(list_input(*comprehension.list, row, env, "list comprehension input must be a list", in));
  if (in.is_null()) return std::optional<ResultValue>(ResultValue());
  std::int64_t n = 0;
  if (comprehension.predicate || comprehension.projection) {
    QV_CHECK(comprehend(comprehension, in, row, env, LazyElementProgram(std::move(predicate)),
                        LazyElementProgram(std::move(projection)), [&](auto&&) { ++n; }));
  } else {
    n = static_cast<std::int64_t>(in.size());
  }
  return std::optional<ResultValue>(ResultValue(ScalarValue::integer(n)));
}

}  // namespace qv::cypher::exec

#include "cypher/plan/expression_analysis.h"

#include <bit>

#include "cypher/bind/deep.h"
#include "cypher/syntax/expression_rules.h"
#include "cypher/value/compare.h"
#include "cypher/value/literal.h"
#include "types/ascii.h"

namespace qv::cypher {

namespace {

using detail::deep_call;

const LiteralValue* literal_of(const Expression& e) {
  auto* l = e.get<expr::Literal>();
  return l ? &l->value : nullptr;
}

bool null_or_bool(const LiteralValue& v) {
  return v.kind() == LiteralValue::Kind::Null || v.kind() == LiteralValue::Kind::Boolean;
}

std::optional<Expression> fold_logic(BinaryOperator op, const LiteralValue& l, const LiteralValue& r) {
  if (!null_or_bool(l) || !null_or_bool(r)) return std::nullopt;
  const bool ln = l.is_null();
  const bool rn = r.is_null();
  switch (op) {
    case BinaryOperator::Or:
      if ((!ln && l.as_bool()) || (!rn && r.as_bool())) return Expression::boolean(true);
      if (ln || rn) return Expression::null();
      return Expression::boolean(false);
    case BinaryOperator::And:
      if ((!ln && !l.as_bool()) || (!rn && !r.as_bool())) return Expression::boolean(false);
      if (ln || rn) return Expression::null();
      return Expression::boolean(true);
    default:  // Xor
      if (ln || rn) return Expression::null();
      return Expression::boolean(l.as_bool() != r.as_bool());
  }
}

Expression fold(Expression e, std::size_t depth);

Expression fold_sub(Expression e, std::size_t depth) {
  return deep_call(depth, [&] { return fold(std::move(e), depth + 1); });
}

Expression fold(Expression e, std::size_t depth) {
  switch (e.kind()) {
    case ExpressionKind::List:
      for (auto& item : e.get<expr::List>()->items) item = fold_sub(std::move(item), depth);
      return e;
    case ExpressionKind::Map:
      for (auto& entry : e.get<expr::Map>()->entries) entry.value = fold_sub(std::move(entry.value), depth);
      return e;
    case ExpressionKind::Unary: {
      auto& u = *e.get<expr::Unary>();
      *u.operand = fold_sub(std::move(*u.operand), depth);
      const LiteralValue* v = literal_of(*u.operand);
      if (!v) return e;
      switch (u.operation) {
        case UnaryOperator::Not:
          if (v->is_null()) return Expression::null();
          if (v->kind() == LiteralValue::Kind::Boolean) return Expression::boolean(!v->as_bool());
          return e;
        case UnaryOperator::Positive:
          if (v->kind() == LiteralValue::Kind::Integer || v->kind() == LiteralValue::Kind::Float)
            return Expression(*u.operand);
          return e;
        case UnaryOperator::Negative:
          if (v->kind() == LiteralValue::Kind::Integer && v->as_int() != INT64_MIN)
            return Expression::integer(-v->as_int());
          if (v->kind() == LiteralValue::Kind::Float) {
            double flipped =
                std::bit_cast<double>(std::bit_cast<std::uint64_t>(v->as_float()) ^ (std::uint64_t{1} << 63));
            return Expression::literal(LiteralValue::real(flipped));
          }
          return e;
      }
      return e;
    }
    case ExpressionKind::IsNull: {
      auto& n = *e.get<expr::IsNull>();
      *n.expression = fold_sub(std::move(*n.expression), depth);
      if (const LiteralValue* v = literal_of(*n.expression)) return Expression::boolean(v->is_null() != n.negated);
      return e;
    }
    case ExpressionKind::Binary: {
      auto& b = *e.get<expr::Binary>();
      *b.left = fold_sub(std::move(*b.left), depth);
      *b.right = fold_sub(std::move(*b.right), depth);
      const LiteralValue* l = literal_of(*b.left);
      const LiteralValue* r = literal_of(*b.right);
      if (!l || !r) return e;
      switch (b.operation) {
        case BinaryOperator::Or:
        case BinaryOperator::Xor:
        case BinaryOperator::And:
          if (auto folded = fold_logic(b.operation, *l, *r)) return std::move(*folded);
          return e;
        case BinaryOperator::Equal:
        case BinaryOperator::NotEqual: {
          auto truth = value::equal_plain_scalars(value::scalar_of_literal(*l), value::scalar_of_literal(*r));
          if (truth == value::Truth::Null) return Expression::null();
          return Expression::boolean((truth == value::Truth::True) == (b.operation == BinaryOperator::Equal));
        }
        case BinaryOperator::Less:
        case BinaryOperator::LessOrEqual:
        case BinaryOperator::Greater:
        case BinaryOperator::GreaterOrEqual: {
          auto order = value::compare_plain_scalars(value::scalar_of_literal(*l), value::scalar_of_literal(*r));
          switch (order) {
            case value::Ordering::Unknown: return Expression::null();
            case value::Ordering::Unordered: return Expression::boolean(false);
            case value::Ordering::Less:
              return Expression::boolean(b.operation == BinaryOperator::Less ||
                                         b.operation == BinaryOperator::LessOrEqual);
            case value::Ordering::Equal:
              return Expression::boolean(b.operation == BinaryOperator::LessOrEqual ||
                                         b.operation == BinaryOperator::GreaterOrEqual);
            case value::Ordering::Greater:
              return Expression::boolean(b.operation == BinaryOperator::Greater ||
                                         b.operation == BinaryOperator::GreaterOrEqual);
          }
          return e;
        }
        default:  // arithmetic, string operators, IN and regular expressions are left to the executor
          return e;
      }
    }
    default: return e;
  }
}

bool all_of_children(const Expression& e, bool (*pred)(const Expression&)) {
  for (const Expression* c : expression::children(e))
    if (!pred(*c)) return false;
  return true;
}

void collect(const Expression& e, VariableSet& out, const VariableSet& bound, std::size_t depth);

void collect_sub(const Expression& e, VariableSet& out, const VariableSet& bound, std::size_t depth) {
  deep_call(depth, [&] {
    collect(e, out, bound, depth + 1);
    return true;
  });
}

VariableSet plus(const VariableSet& s, std::initializer_list<std::string_view> names) {
  VariableSet out = s;
  for (auto n : names) out.emplace(n);
  return out;
}

void collect(const Expression& e, VariableSet& out, const VariableSet& bound, std::size_t depth) {
  switch (e.kind()) {
    case ExpressionKind::Variable: {
      const auto& name = e.get<expr::Variable>()->name;
      if (!bound.contains(name)) out.insert(name);
      return;
    }
    case ExpressionKind::Literal:
    case ExpressionKind::Parameter:
    case ExpressionKind::Star:
    case ExpressionKind::ExistentialSubquery: return;
    case ExpressionKind::MapProjection: {
      const auto& m = *e.get<expr::MapProjection>();
      if (m.source) collect_sub(*m.source, out, bound, depth);
      for (const auto& item : m.items) {
        if (item.kind == MapProjectionItem::Kind::Variable && !bound.contains(item.name)) out.insert(item.name);
        if (item.value) collect_sub(*item.value, out, bound, depth);
      }
      return;
    }
    case ExpressionKind::ListComprehension: {
      const auto& c = *e.get<expr::ListComprehension>();
      if (c.list) collect_sub(*c.list, out, bound, depth);
      auto inner = plus(bound, {c.variable});
      if (c.predicate) collect_sub(*c.predicate, out, inner, depth);
      if (c.projection) collect_sub(*c.projection, out, inner, depth);
      return;
    }
    case ExpressionKind::ListPredicate: {
      const auto& p = *e.get<expr::ListPredicate>();
      if (p.list) collect_sub(*p.list, out, bound, depth);
      if (p.predicate) collect_sub(*p.predicate, out, plus(bound, {p.variable}), depth);
      return;
    }
    case ExpressionKind::Reduce: {
      const auto& r = *e.get<expr::Reduce>();
      if (r.initial) collect_sub(*r.initial, out, bound, depth);
      if (r.list) collect_sub(*r.list, out, bound, depth);
      if (r.expression) collect_sub(*r.expression, out, plus(bound, {r.accumulator, r.variable}), depth);
      return;
    }
    default:
      for (const Expression* c : expression::children(e)) collect_sub(*c, out, bound, depth);
      return;
  }
}

bool last_part_is(const std::vector<std::string>& name, std::string_view word) {
  return !name.empty() && types::ascii_iequals(name.back(), word);
}

bool is_aggregate_last_part(const std::vector<std::string>& name) {
  static constexpr std::string_view kNames[] = {
      "avg",    "min",     "max",      "sum",       "count",          "stdev",
      "stdevp", "collect", "variance", "variancep", "percentilecont", "percentiledisc"};
  for (auto n : kNames)
    if (last_part_is(name, n)) return true;
  return false;
}

// The walk that finds aggregates in a projection: it enters property bases,
// list elements, map values, function arguments, unary and IS NULL operands
// and both binary sides, and nothing else (no CASE, comprehension or
// subquery bodies).
template <typename Pred>
bool limited_walk(const Expression& e, Pred&& at_function) {
  std::vector<const Expression*> stack{&e};
  while (!stack.empty()) {
    const Expression* x = stack.back();
    stack.pop_back();
    switch (x->kind()) {
      case ExpressionKind::Property: stack.push_back(x->get<expr::Property>()->base.get()); break;
      case ExpressionKind::List:
        for (const auto& i : x->get<expr::List>()->items) stack.push_back(&i);
        break;
      case ExpressionKind::Map:
        for (const auto& en : x->get<expr::Map>()->entries) stack.push_back(&en.value);
        break;
      case ExpressionKind::Function: {
        const auto& f = *x->get<expr::Function>();
        if (at_function(f)) return true;
        for (const auto& a : f.arguments) stack.push_back(&a);
        break;
      }
      case ExpressionKind::Unary: stack.push_back(x->get<expr::Unary>()->operand.get()); break;
      case ExpressionKind::IsNull: stack.push_back(x->get<expr::IsNull>()->expression.get()); break;
      case ExpressionKind::Binary:
        stack.push_back(x->get<expr::Binary>()->left.get());
        stack.push_back(x->get<expr::Binary>()->right.get());
        break;
      default: break;
    }
  }
  return false;
}

void add_pattern_variables(const Pattern& p, VariableSet& out) {
  if (p.variable) out.insert(*p.variable);
  if (p.start.variable) out.insert(*p.start.variable);
  for (const auto& s : p.steps) {
    if (s.relationship.variable) out.insert(*s.relationship.variable);
    if (s.node.variable) out.insert(*s.node.variable);
  }
}

}  // namespace

Expression fold_expression(Expression e) { return fold(std::move(e), 0); }

bool is_pushdown_safe(const Expression& e) {
  switch (e.kind()) {
    case ExpressionKind::Literal:
    case ExpressionKind::Parameter:
    case ExpressionKind::Variable: return true;
    case ExpressionKind::Property:
    case ExpressionKind::List:
    case ExpressionKind::Map:
    case ExpressionKind::Unary:
    case ExpressionKind::IsNull:
    case ExpressionKind::Binary:
    case ExpressionKind::Index:
    case ExpressionKind::Slice: return all_of_children(e, is_pushdown_safe);
    default: return false;
  }
}

bool is_constant_expression(const Expression& e) {
  switch (e.kind()) {
    case ExpressionKind::Literal:
    case ExpressionKind::Parameter: return true;
    case ExpressionKind::List:
    case ExpressionKind::Map:
    case ExpressionKind::Unary:
    case ExpressionKind::Binary: return all_of_children(e, is_constant_expression);
    default: return false;
  }
}

bool is_static_pattern_value(const Expression& e) {
  switch (e.kind()) {
    case ExpressionKind::Literal:
    case ExpressionKind::Parameter: return true;
    case ExpressionKind::List:
    case ExpressionKind::Map: return all_of_children(e, is_static_pattern_value);
    default: return false;
  }
}

std::vector<Expression> split_conjunction(Expression e) {
  std::vector<Expression> out;
  std::vector<Expression> stack;
  stack.push_back(std::move(e));
  while (!stack.empty()) {
    Expression x = std::move(stack.back());
    stack.pop_back();
    auto* b = x.get<expr::Binary>();
    if (b && b->operation == BinaryOperator::And) {
      stack.push_back(std::move(*b->right));
      stack.push_back(std::move(*b->left));
      continue;
    }
    out.push_back(std::move(x));
  }
  return out;
}

void collect_expression_variables(const Expression& e, VariableSet& out, const VariableSet& bound) {
  collect(e, out, bound, 0);
}

VariableSet expression_variables(const Expression& e) {
  VariableSet out;
  collect(e, out, {}, 0);
  return out;
}

VariableSet pattern_variables(const Pattern& p) {
  VariableSet out;
  add_pattern_variables(p, out);
  return out;
}

void update_scope(const PhysicalOperator& o, VariableSet& scope) {
  if (auto* m = o.get<op::Match>()) return add_pattern_variables(m->pattern, scope);
  if (auto* c = o.get<op::Create>()) return add_pattern_variables(c->pattern, scope);
  if (auto* m = o.get<op::Merge>()) return add_pattern_variables(m->pattern, scope);
  if (auto* j = o.get<op::CyclicJoin>()) {
    for (const auto& [p, access] : j->patterns) add_pattern_variables(p, scope);
    return;
  }
  if (auto* u = o.get<op::Unwind>()) {
    scope.insert(u->variable);
    return;
  }
  if (auto* p = o.get<op::Project>()) {
    bool star = false;
    for (const auto& item : p->projection.items) star = star || item.expression.kind() == ExpressionKind::Star;
    if (!p->extends_scope && !star) scope.clear();
    for (std::size_t i = 0; i < p->projection.items.size(); ++i) {
      const auto& item = p->projection.items[i];
      if (item.expression.kind() == ExpressionKind::Star) continue;
      if (item.alias) {
        scope.insert(*item.alias);
      } else if (auto* v = item.expression.get<expr::Variable>()) {
        scope.insert(v->name);
      } else {
        scope.insert("expression_" + std::to_string(i));
      }
    }
  }
}

bool expression_contains_function(const Expression& e) {
  return limited_walk(e, [](const expr::Function& f) { return last_part_is(f.name, "collect"); });
}

bool expression_contains_aggregate(const Expression& e) {
  return limited_walk(e, [](const expr::Function& f) { return is_aggregate_last_part(f.name); });
}

bool expression_calls_collect_anywhere(const Expression& e) {
  std::vector<const Expression*> stack{&e};
  while (!stack.empty()) {
    const Expression* x = stack.back();
    stack.pop_back();
    if (auto* f = x->get<expr::Function>(); f && last_part_is(f->name, "collect")) return true;
    append_children(*x, stack);
  }
  return false;
}

std::optional<std::string> immutable_dynamic_property_key(const Expression& e, const Parameters& parameters,
                                                          Parameters& used) {
  if (const LiteralValue* l = literal_of(e)) {
    if (l->kind() == LiteralValue::Kind::String) return std::string(l->as_string());
    return std::nullopt;
  }
  if (auto* p = e.get<expr::Parameter>()) {
    auto it = parameters.find(p->name);
    if (it == parameters.end()) return std::nullopt;
    auto* s = it->second.as_scalar();
    if (!s || s->kind() != types::ValueKind::String) return std::nullopt;
    used.insert_or_assign(p->name, it->second);
    return std::string(s->as_string().view());
  }
  if (auto* b = e.get<expr::Binary>();
      b && (b->operation == BinaryOperator::Concat || b->operation == BinaryOperator::Add)) {
    Parameters side_used;
    auto left = deep_call(0, [&] { return immutable_dynamic_property_key(*b->left, parameters, side_used); });
    if (!left) return std::nullopt;
    auto right = immutable_dynamic_property_key(*b->right, parameters, side_used);
    if (!right) return std::nullopt;
    for (auto& [k, v] : side_used) used.insert_or_assign(k, std::move(v));
    return *left + *right;
  }
  return std::nullopt;
}

VariableSet pattern_external_requirements(const Pattern& p) {
  VariableSet reads;
  auto add_map = [&](const std::vector<MapEntry>& entries) {
    for (const auto& entry : entries) collect(entry.value, reads, {}, 0);
  };
  add_map(p.start.properties);
  for (const auto& s : p.steps) {
    add_map(s.relationship.properties);
    add_map(s.node.properties);
  }
  VariableSet own = pattern_variables(p);
  for (const auto& name : own) reads.erase(name);
  return reads;
}

VariableSet operator_referenced_variables(const PhysicalOperator& o) {
  VariableSet out;
  if (auto* p = o.get<op::Project>()) {
    for (const auto& item : p->projection.items) collect(item.expression, out, {}, 0);
  } else if (auto* ob = o.get<op::OrderBy>()) {
    for (const auto& s : ob->items) collect(s.expression, out, {}, 0);
  } else if (auto* t = o.get<op::TopK>()) {
    for (const auto& s : t->items) collect(s.expression, out, {}, 0);
  }
  return out;
}

bool keep_projection_item(VariableSet& live, const ProjectionItem& item) {
  const std::string* name = nullptr;
  if (item.alias) {
    name = &*item.alias;
  } else if (auto* v = item.expression.get<expr::Variable>()) {
    name = &v->name;
  }
  const bool simple =
      item.expression.kind() == ExpressionKind::Literal || item.expression.kind() == ExpressionKind::Variable;
  const bool keep = !name || live.contains(*name) || !simple;
  if (keep) collect(item.expression, live, {}, 0);
  return keep;
}

}  // namespace qv::cypher

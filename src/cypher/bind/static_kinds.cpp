#include "cypher/bind/static_kinds.h"

#include "cypher/bind/deep.h"
#include "cypher/syntax/pattern_calls.h"
#include "types/ascii.h"

namespace qv::cypher {

namespace {

using detail::deep_call;
using K = StaticExpressionKind;

constexpr std::string_view kPredicateKind = "InvalidArgumentType: predicate expression must produce BOOLEAN or NULL";

types::Result<K> kind_of(const Expression& e, StaticTypeScope& scope, std::size_t depth);

types::Result<K> sub(const Expression& e, StaticTypeScope& scope, std::size_t depth) {
  return deep_call(depth, [&] { return kind_of(e, scope, depth + 1); });
}

K literal_kind(const LiteralValue& v) {
  switch (v.kind()) {
    case LiteralValue::Kind::Null: return K::Null;
    case LiteralValue::Kind::Boolean: return K::Boolean;
    case LiteralValue::Kind::Integer:
    case LiteralValue::Kind::Float: return K::Number;
    case LiteralValue::Kind::String: return K::String;
    case LiteralValue::Kind::Bytes: return K::Bytes;
  }
  return K::Unknown;
}

types::Result<K> homogeneous(const Expression& e, StaticTypeScope& scope, std::size_t depth) {
  auto* list = e.get<expr::List>();
  if (!list || list->items.empty()) return K::Unknown;
  K first = K::Unknown;
  for (std::size_t i = 0; i < list->items.size(); ++i) {
    K k = QV_TRY(sub(list->items[i], scope, depth));
    if (k == K::Unknown) return K::Unknown;
    if (i == 0) {
      first = k;
    } else if (k != first) {
      return K::Unknown;
    }
  }
  return first;
}

std::optional<K> bind_scoped(StaticTypeScope& scope, const std::string& name, K kind) {
  std::optional<K> previous;
  if (auto it = scope.find(name); it != scope.end()) previous = it->second;
  scope.insert_or_assign(name, kind);
  return previous;
}

types::Result<K> function_kind(const Expression& e, const expr::Function& f, StaticTypeScope& scope,
                               std::size_t depth) {
  std::vector<K> args;
  args.reserve(f.arguments.size());
  for (const auto& a : f.arguments) args.push_back(QV_TRY(sub(a, scope, depth)));
  if (f.name.size() == 1 && !f.distinct &&
      (f.name[0] == kPatternPredicateName || f.name[0] == kEntityLabelPredicateName))
    return K::Boolean;
  (void)e;
  std::string name = lower_function_name(f.name);
  if (is_temporal_clock_function(name)) {
    for (K k : args)
      if (k == K::Null) return K::Null;
    for (K k : args)
      if (k == K::Unknown) return K::Unknown;
    return K::Temporal;
  }
  static constexpr std::string_view kNumbers[] = {"abs",   "ceil",   "sign",    "size",     "floor",
                                                  "round", "length", "tofloat", "tointeger"};
  static constexpr std::string_view kStrings[] = {"lower", "upper", "tolower", "tostring"};
  static constexpr std::string_view kLists[] = {"tail", "range", "nodes", "collect", "relationships"};
  for (auto n : kNumbers)
    if (name == n) return K::Number;
  for (auto n : kStrings)
    if (name == n) return K::String;
  for (auto n : kLists)
    if (name == n) return K::List;
  if (name == "toboolean") return K::Boolean;
  return K::Unknown;
}

types::Result<K> kind_of(const Expression& e, StaticTypeScope& scope, std::size_t depth) {
  if (is_pattern_comprehension_call(e)) return K::List;
  switch (e.kind()) {
    case ExpressionKind::Literal: return literal_kind(e.get<expr::Literal>()->value);
    case ExpressionKind::Parameter:
    case ExpressionKind::Star: return K::Unknown;
    case ExpressionKind::Variable: {
      auto it = scope.find(e.get<expr::Variable>()->name);
      return it == scope.end() ? K::Unknown : it->second;
    }
    case ExpressionKind::Property:
      if (auto& base = e.get<expr::Property>()->base) QV_TRY(sub(*base, scope, depth));
      return K::Unknown;
    case ExpressionKind::List:
      for (const auto& item : e.get<expr::List>()->items) QV_TRY(sub(item, scope, depth));
      return K::List;
    case ExpressionKind::Map:
      for (const auto& entry : e.get<expr::Map>()->entries) QV_TRY(sub(entry.value, scope, depth));
      return K::Map;
    case ExpressionKind::MapProjection: {
      const auto& m = *e.get<expr::MapProjection>();
      if (m.source) QV_TRY(sub(*m.source, scope, depth));
      for (const auto& item : m.items)
        if (item.value) QV_TRY(sub(*item.value, scope, depth));
      return K::Map;
    }
    case ExpressionKind::Case: {
      const auto& c = *e.get<expr::Case>();
      if (c.operand) QV_TRY(sub(*c.operand, scope, depth));
      for (const auto& alt : c.alternatives) {
        QV_TRY(sub(alt.when, scope, depth));
        QV_TRY(sub(alt.then, scope, depth));
      }
      if (c.default_) QV_TRY(sub(*c.default_, scope, depth));
      return K::Unknown;
    }
    case ExpressionKind::ListComprehension: {
      const auto& c = *e.get<expr::ListComprehension>();
      QV_TRY(sub(*c.list, scope, depth));
      K element = QV_TRY(homogeneous(*c.list, scope, depth));
      auto previous = bind_scoped(scope, c.variable, element);
      if (c.predicate) {
        K w = QV_TRY(sub(*c.predicate, scope, depth));
        if (w > K::Boolean) return types::fail(types::ErrorCode::QuerySyntax, std::string(kPredicateKind));
      }
      if (c.projection) QV_TRY(sub(*c.projection, scope, depth));
      restore_static_type(scope, c.variable, previous);
      return K::List;
    }
    case ExpressionKind::Reduce: {
      const auto& r = *e.get<expr::Reduce>();
      K initial = QV_TRY(sub(*r.initial, scope, depth));
      QV_TRY(sub(*r.list, scope, depth));
      K element = QV_TRY(homogeneous(*r.list, scope, depth));
      auto previous_acc = bind_scoped(scope, r.accumulator, initial);
      const bool distinct_names = r.variable != r.accumulator;
      std::optional<K> previous_var;
      if (distinct_names) previous_var = bind_scoped(scope, r.variable, element);
      K body = QV_TRY(sub(*r.expression, scope, depth));
      if (distinct_names) restore_static_type(scope, r.variable, previous_var);
      restore_static_type(scope, r.accumulator, previous_acc);
      return body;
    }
    case ExpressionKind::ListPredicate: {
      const auto& p = *e.get<expr::ListPredicate>();
      QV_TRY(sub(*p.list, scope, depth));
      K element = QV_TRY(homogeneous(*p.list, scope, depth));
      auto previous = bind_scoped(scope, p.variable, element);
      K w = K::Unknown;
      if (p.predicate) w = QV_TRY(sub(*p.predicate, scope, depth));
      restore_static_type(scope, p.variable, previous);
      if (w > K::Boolean) return types::fail(types::ErrorCode::QuerySyntax, std::string(kPredicateKind));
      return K::Boolean;
    }
    case ExpressionKind::ExistentialSubquery: return K::Boolean;
    case ExpressionKind::IsNull: QV_TRY(sub(*e.get<expr::IsNull>()->expression, scope, depth)); return K::Boolean;
    case ExpressionKind::Function: return function_kind(e, *e.get<expr::Function>(), scope, depth);
    case ExpressionKind::Unary: {
      const auto& u = *e.get<expr::Unary>();
      K k = QV_TRY(sub(*u.operand, scope, depth));
      if (u.operation == UnaryOperator::Not) {
        if (k <= K::Boolean) return K::Boolean;
        return types::fail(types::ErrorCode::QuerySyntax, std::string(kPredicateKind));
      }
      return (k == K::Number || k == K::Null) ? k : K::Unknown;
    }
    case ExpressionKind::Binary: {
      const auto& b = *e.get<expr::Binary>();
      K l = QV_TRY(sub(*b.left, scope, depth));
      K r = QV_TRY(sub(*b.right, scope, depth));
      switch (b.operation) {
        case BinaryOperator::Or:
        case BinaryOperator::Xor:
        case BinaryOperator::And:
          if (l <= K::Boolean && r <= K::Boolean) return K::Boolean;
          return types::fail(types::ErrorCode::QuerySyntax, std::string(kPredicateKind));
        case BinaryOperator::Equal:
        case BinaryOperator::NotEqual:
        case BinaryOperator::Less:
        case BinaryOperator::LessOrEqual:
        case BinaryOperator::Greater:
        case BinaryOperator::GreaterOrEqual:
        case BinaryOperator::In:
        case BinaryOperator::StartsWith:
        case BinaryOperator::EndsWith:
        case BinaryOperator::Contains:
        case BinaryOperator::RegexMatch: return K::Boolean;
        case BinaryOperator::Modulo:
          if (l == K::Null || r == K::Null) return K::Null;
          if (l == K::Unknown || r == K::Unknown) return K::Unknown;
          if (l == K::Number && r == K::Number) return K::Number;
          return types::fail(types::ErrorCode::QuerySyntax, "InvalidArgumentType: modulo requires numeric operands");
        default: return K::Unknown;
      }
    }
    case ExpressionKind::Index: {
      const auto& i = *e.get<expr::Index>();
      QV_TRY(sub(*i.expression, scope, depth));
      QV_TRY(sub(*i.index, scope, depth));
      return K::Unknown;
    }
    case ExpressionKind::Slice: {
      const auto& s = *e.get<expr::Slice>();
      QV_TRY(sub(*s.expression, scope, depth));
      if (s.start) QV_TRY(sub(*s.start, scope, depth));
      if (s.end) QV_TRY(sub(*s.end, scope, depth));
      return K::Unknown;
    }
  }
  return K::Unknown;
}

}  // namespace

StaticExpressionKind static_kind_of_shape(StaticSourceShape shape) noexcept {
  switch (shape) {
    case StaticSourceShape::Unknown:
    case StaticSourceShape::Scalar: return K::Unknown;
    case StaticSourceShape::Null: return K::Null;
    case StaticSourceShape::List: return K::List;
    case StaticSourceShape::Map: return K::Map;
    case StaticSourceShape::Node: return K::Node;
    case StaticSourceShape::Relationship: return K::Relationship;
    case StaticSourceShape::Path: return K::Path;
    case StaticSourceShape::Temporal: return K::Temporal;
    case StaticSourceShape::Duration: return K::Duration;
  }
  return K::Unknown;
}

types::Result<StaticExpressionKind> conservative_static_expression_kind(const Expression& e, StaticTypeScope& scope) {
  return kind_of(e, scope, 0);
}

types::Result<StaticExpressionKind> homogeneous_literal_list_element_kind(const Expression& e, StaticTypeScope& scope) {
  return homogeneous(e, scope, 0);
}

void restore_static_type(StaticTypeScope& scope, const std::string& name,
                         std::optional<StaticExpressionKind> previous) {
  if (previous) {
    scope.insert_or_assign(name, *previous);
  } else {
    scope.erase(name);
  }
}

bool statically_non_list(const Expression& e) {
  const Expression* x = &e;
  while (auto* u = x->get<expr::Unary>()) {
    if (u->operation == UnaryOperator::Not) return false;
    x = u->operand.get();
  }
  if (x->kind() == ExpressionKind::Map) return true;
  if (auto* l = x->get<expr::Literal>()) return !l->value.is_null();
  return false;
}

std::optional<double> static_numeric_literal(const Expression& e) {
  const Expression* x = &e;
  bool negate = false;
  while (auto* u = x->get<expr::Unary>()) {
    if (u->operation == UnaryOperator::Not) return std::nullopt;
    if (u->operation == UnaryOperator::Negative) negate = !negate;
    x = u->operand.get();
  }
  auto* l = x->get<expr::Literal>();
  if (!l) return std::nullopt;
  double v;
  if (l->value.kind() == LiteralValue::Kind::Integer) {
    v = static_cast<double>(l->value.as_int());
  } else if (l->value.kind() == LiteralValue::Kind::Float) {
    v = l->value.as_float();
  } else {
    return std::nullopt;
  }
  return negate ? -v : v;
}

bool is_temporal_clock_function(std::string_view name) noexcept {
  auto dot = name.find('.');
  if (dot == std::string_view::npos) return false;
  auto base = name.substr(0, dot);
  auto clock = name.substr(dot + 1);
  bool base_ok =
      base == "date" || base == "time" || base == "datetime" || base == "localtime" || base == "localdatetime";
  bool clock_ok = clock == "realtime" || clock == "statement" || clock == "transaction";
  return base_ok && clock_ok;
}

bool is_pattern_comprehension_call(const Expression& e) {
  return Expression::pattern_comprehension_parts(e).has_value();
}

}  // namespace qv::cypher

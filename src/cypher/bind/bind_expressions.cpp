// Binding of expressions in the current scope, their inferred binding kinds,
// the static source shapes of the binder, and the bind-time checks that
// expressions are subject to whatever the execution class.

#include <algorithm>
#include <array>
#include <set>

#include <fmt/format.h>

#include "cypher/bind/binder.h"
#include "cypher/bind/deep.h"
#include "cypher/syntax/expression_rules.h"
#include "cypher/syntax/pattern_calls.h"

namespace qv::cypher {

namespace {

using detail::deep_call;
using types::ErrorCode;

constexpr std::string_view kLogicalOperands =
    "InvalidArgumentType: logical expressions require BOOLEAN or NULL operands";

// Ordinary function names the binder accepts (lower case, parts joined by ".").
constexpr std::array<std::string_view, 91> kKnownFunctions = {
    "abs",
    "acos",
    "asin",
    "atan",
    "atan2",
    "avg",
    "ceil",
    "coalesce",
    "collect",
    "cos",
    "cot",
    "count",
    "date",
    "date.truncate",
    "datetime",
    "datetime.fromepoch",
    "datetime.fromepochmillis",
    "datetime.truncate",
    "degrees",
    "duration",
    "duration.between",
    "duration.indays",
    "duration.inmonths",
    "duration.inseconds",
    "e",
    "endnode",
    "exp",
    "floor",
    "head",
    "id",
    "keys",
    "labels",
    "last",
    "left",
    "length",
    "isempty",
    "localdatetime",
    "localdatetime.truncate",
    "localtime",
    "localtime.truncate",
    "log",
    "log10",
    "lower",
    "ltrim",
    "max",
    "min",
    "nodes",
    "percentilecont",
    "percentiledisc",
    "pi",
    "power",
    "properties",
    "rand",
    "radians",
    "range",
    "relationships",
    "replace",
    "reverse",
    "revision",
    "right",
    "round",
    "rtrim",
    "sign",
    "sin",
    "size",
    "split",
    "sqrt",
    "startnode",
    "stdev",
    "stdevp",
    "substring",
    "sum",
    "tail",
    "tan",
    "time",
    "time.truncate",
    "toboolean",
    "tofloat",
    "tointeger",
    "tolist",
    "tolower",
    "tostring",
    "trim",
    "type",
    "upper",
    "variance",
    "variancep",
    "vector.cosine",
    "vector.distance",
    "vector.dot",
    "vector.normalize",
};

types::Result<void> undefined_variable(std::string_view name) {
  return types::fail(ErrorCode::QuerySyntax, "UndefinedVariable: variable `{}` is not defined", name);
}

bool is_known_function(std::string_view name) {
  return std::find(kKnownFunctions.begin(), kKnownFunctions.end(), name) != kKnownFunctions.end();
}

bool is_literal_non_boolean(const Expression& e) {
  if (e.kind() == ExpressionKind::List || e.kind() == ExpressionKind::Map) return true;
  if (auto* l = e.get<expr::Literal>())
    return l->value.kind() != LiteralValue::Kind::Null && l->value.kind() != LiteralValue::Kind::Boolean;
  return false;
}

types::Result<void> reject_aggregate_in_iteration_scope(const Expression& e, std::string_view context) {
  if (expression::contains_aggregate(e))
    return types::fail(ErrorCode::QuerySyntax, "InvalidAggregation: aggregate functions are not allowed in a {}",
                       context);
  return {};
}

types::Result<void> validate_temporal_clock_call(std::string_view name, const std::vector<Expression>& args) {
  if (!is_temporal_clock_function(name) || args.empty()) return {};
  if (args.size() > 1)
    return types::fail(ErrorCode::QuerySyntax,
                       "InvalidArgumentCount: temporal clock function `{}` accepts zero or one timezone argument",
                       name);
  const Expression& a = args[0];
  bool bad = a.kind() == ExpressionKind::List || a.kind() == ExpressionKind::Map;
  if (auto* l = a.get<expr::Literal>())
    bad = l->value.kind() != LiteralValue::Kind::Null && l->value.kind() != LiteralValue::Kind::String;
  if (bad)
    return types::fail(ErrorCode::QuerySyntax,
                       "InvalidArgumentType: temporal clock function `{}` requires a STRING timezone or NULL", name);
  return {};
}

types::Result<void> validate_static_list_predicate_types(const std::string& variable, const Expression& list,
                                                         const Expression* where) {
  StaticTypeScope scope;
  auto element = QV_TRY(homogeneous_literal_list_element_kind(list, scope));
  scope.insert_or_assign(variable, element);
  StaticExpressionKind w = StaticExpressionKind::Unknown;
  if (where) w = QV_TRY(conservative_static_expression_kind(*where, scope));
  if (w > StaticExpressionKind::Boolean)
    return types::fail(ErrorCode::QuerySyntax, "InvalidArgumentType: list predicate must produce BOOLEAN or NULL");
  return {};
}

// ----- SKIP and LIMIT -----

using LocalNames = std::set<std::string, std::less<>>;

bool independent(const Expression& e, const LocalNames& locals, std::size_t depth);

bool independent_sub(const Expression& e, const LocalNames& locals, std::size_t depth) {
  return deep_call(depth, [&] { return independent(e, locals, depth + 1); });
}

LocalNames with(const LocalNames& locals, std::initializer_list<std::string_view> names) {
  LocalNames out = locals;
  for (auto n : names) out.emplace(n);
  return out;
}

bool independent(const Expression& e, const LocalNames& locals, std::size_t depth) {
  switch (e.kind()) {
    case ExpressionKind::Literal:
    case ExpressionKind::Parameter: return true;
    case ExpressionKind::Variable: return locals.contains(e.get<expr::Variable>()->name);
    case ExpressionKind::ExistentialSubquery:
    case ExpressionKind::Star: return false;
    case ExpressionKind::Function: {
      const auto& f = *e.get<expr::Function>();
      if (expression::is_aggregate_function(f.name)) return false;
      for (const auto& a : f.arguments)
        if (!independent_sub(a, locals, depth)) return false;
      return true;
    }
    case ExpressionKind::ListComprehension: {
      const auto& c = *e.get<expr::ListComprehension>();
      if (!independent_sub(*c.list, locals, depth)) return false;
      auto inner = with(locals, {c.variable});
      if (c.predicate && !independent_sub(*c.predicate, inner, depth)) return false;
      return !c.projection || independent_sub(*c.projection, inner, depth);
    }
    case ExpressionKind::ListPredicate: {
      const auto& p = *e.get<expr::ListPredicate>();
      if (!independent_sub(*p.list, locals, depth)) return false;
      return !p.predicate || independent_sub(*p.predicate, with(locals, {p.variable}), depth);
    }
    case ExpressionKind::Reduce: {
      const auto& r = *e.get<expr::Reduce>();
      if (!independent_sub(*r.initial, locals, depth) || !independent_sub(*r.list, locals, depth)) return false;
      return independent_sub(*r.expression, with(locals, {r.accumulator, r.variable}), depth);
    }
    case ExpressionKind::MapProjection: {
      const auto& m = *e.get<expr::MapProjection>();
      if (m.source && !independent_sub(*m.source, locals, depth)) return false;
      for (const auto& item : m.items) {
        if (item.kind == MapProjectionItem::Kind::Variable && !locals.contains(item.name)) return false;
        if (item.value && !independent_sub(*item.value, locals, depth)) return false;
      }
      return true;
    }
    default:
      for (const Expression* c : expression::children(e))
        if (!independent_sub(*c, locals, depth)) return false;
      return true;
  }
}

struct RowCount {
  enum class Kind : std::uint8_t { Constant, Integer, NonInteger, Unknown };
  Kind kind;
  std::int64_t value = 0;
};

RowCount classify(const Expression& e, std::size_t depth);

RowCount classify_sub(const Expression& e, std::size_t depth) {
  return deep_call(depth, [&] { return classify(e, depth + 1); });
}

RowCount classify_function(const expr::Function& f, std::size_t depth) {
  using RK = RowCount::Kind;
  std::string name = lower_function_name(f.name);
  if (name == "id" || name == "size" || name == "length" || name == "revision" || name == "tointeger")
    return {RK::Integer};
  if (name == "rand" || name == "ceil" || name == "floor" || name == "round" || name == "tofloat")
    return {RK::NonInteger};
  if (name == "abs") {
    if (f.arguments.empty()) return {RK::Unknown};
    RowCount a = classify_sub(f.arguments[0], depth);
    if (a.kind != RK::Constant) return a;
    if (a.value == INT64_MIN) return {RK::Integer};
    return {RK::Constant, a.value < 0 ? -a.value : a.value};
  }
  if (name == "sign") {
    if (f.arguments.empty()) return {RK::Unknown};
    RowCount a = classify_sub(f.arguments[0], depth);
    if (a.kind == RK::Constant) return {RK::Constant, a.value < 0 ? -1 : (a.value > 0 ? 1 : 0)};
    if (a.kind == RK::Unknown) return a;
    return {RK::Integer};
  }
  return {RK::Unknown};
}

RowCount fold(BinaryOperator op, std::int64_t a, std::int64_t b) {
  using RK = RowCount::Kind;
  std::int64_t r = 0;
  switch (op) {
    case BinaryOperator::Add:
      if (__builtin_add_overflow(a, b, &r)) return {RK::Integer};
      return {RK::Constant, r};
    case BinaryOperator::Subtract:
      if (__builtin_sub_overflow(a, b, &r)) return {RK::Integer};
      return {RK::Constant, r};
    case BinaryOperator::Multiply:
      if (__builtin_mul_overflow(a, b, &r)) return {RK::Integer};
      return {RK::Constant, r};
    case BinaryOperator::Divide:
      if (b == 0 || (a == INT64_MIN && b == -1)) return {RK::Integer};
      return {RK::Constant, a / b};
    default:  // Modulo
      if (b == 0 || (a == INT64_MIN && b == -1)) return {RK::Integer};
      return {RK::Constant, a % b};
  }
}

RowCount classify(const Expression& e, std::size_t depth) {
  using RK = RowCount::Kind;
  switch (e.kind()) {
    case ExpressionKind::Literal: {
      const auto& v = e.get<expr::Literal>()->value;
      if (v.kind() == LiteralValue::Kind::Integer) return {RK::Constant, v.as_int()};
      return {RK::NonInteger};
    }
    case ExpressionKind::Parameter:
    case ExpressionKind::Variable:
    case ExpressionKind::Property:
    case ExpressionKind::Case:
    case ExpressionKind::Reduce:
    case ExpressionKind::Index: return {RK::Unknown};
    case ExpressionKind::Unary: {
      const auto& u = *e.get<expr::Unary>();
      if (u.operation == UnaryOperator::Not) return {RK::NonInteger};
      RowCount o = classify_sub(*u.operand, depth);
      if (u.operation == UnaryOperator::Positive || o.kind != RK::Constant) return o;
      if (o.value == INT64_MIN) return {RK::Integer};
      return {RK::Constant, -o.value};
    }
    case ExpressionKind::Binary: {
      const auto& b = *e.get<expr::Binary>();
      switch (b.operation) {
        case BinaryOperator::Add:
        case BinaryOperator::Subtract:
        case BinaryOperator::Multiply:
        case BinaryOperator::Divide:
        case BinaryOperator::Modulo: break;
        default: return {RK::NonInteger};
      }
      RowCount l = classify_sub(*b.left, depth);
      RowCount r = classify_sub(*b.right, depth);
      if (l.kind == RK::NonInteger) return {RK::NonInteger};
      if (l.kind == RK::Constant) {
        if (r.kind == RK::Constant) return fold(b.operation, l.value, r.value);
        if (r.kind == RK::Integer) return {RK::Integer};
        if (r.kind == RK::NonInteger) return {RK::NonInteger};
        return {RK::Unknown};
      }
      if (r.kind == RK::NonInteger) return {RK::NonInteger};
      if (l.kind == RK::Unknown || r.kind == RK::Unknown) return {RK::Unknown};
      return {RK::Integer};
    }
    case ExpressionKind::Function: return classify_function(*e.get<expr::Function>(), depth);
    default: return {RK::NonInteger};
  }
}

struct StaticRequirement {
  std::string_view name;
  std::string_view text;
  std::array<bool, 10> fails;  // by StaticSourceShape
};

// Unknown, Null, Scalar, List, Map, Node, Relationship, Path, Temporal, Duration
constexpr std::array<StaticRequirement, 5> kStaticRequirements = {{
    {"labels", "a NODE or NULL", {false, false, true, true, true, false, true, true, true, true}},
    {"type", "a RELATIONSHIP or NULL", {false, false, true, true, true, true, false, true, true, true}},
    {"length",
     "a compatible scalar, container, PATH, or NULL",
     {false, false, false, false, false, true, true, false, false, false}},
    {"size",
     "a LIST, MAP, STRING, dynamically typed value, or NULL (use length() for PATH values)",
     {false, false, false, false, false, false, false, true, false, false}},
    {"properties",
     "a MAP, NODE, RELATIONSHIP, or NULL",
     {false, false, true, true, false, false, false, true, true, true}},
}};

BindingKind collection_binding_kind(const Binder& b, const Expression& element) {
  switch (b.expression_binding_kind(element)) {
    case BindingKind::Node: return BindingKind::NodeList;
    case BindingKind::Relationship: return BindingKind::RelationshipList;
    case BindingKind::NodeList:
    case BindingKind::RelationshipList:
    case BindingKind::ValueList:
    case BindingKind::Path:
    case BindingKind::ElementValue: return BindingKind::ValueList;
    case BindingKind::DynamicValue: return BindingKind::Value;
    case BindingKind::Value:
      if (b.static_source_shape(element) != StaticSourceShape::Unknown) return BindingKind::ValueList;
      switch (element.kind()) {
        case ExpressionKind::Property:
        case ExpressionKind::MapProjection:
        case ExpressionKind::ListPredicate:
        case ExpressionKind::Unary:
        case ExpressionKind::Binary:
        case ExpressionKind::IsNull:
        case ExpressionKind::Slice: return BindingKind::ValueList;
        default: return BindingKind::Value;
      }
  }
  return BindingKind::Value;
}

BindingKind slice_kind(BindingKind base) {
  if (base == BindingKind::NodeList || base == BindingKind::RelationshipList || base == BindingKind::ValueList)
    return base;
  return BindingKind::Value;
}

bool is_list_kind(BindingKind k) {
  return k == BindingKind::NodeList || k == BindingKind::RelationshipList || k == BindingKind::ValueList;
}

bool is_empty_list_literal(const Expression& e) {
  auto* l = e.get<expr::List>();
  return l && l->items.empty();
}

BindingKind concat_kind(const Binder& b, const expr::Binary& bin) {
  const bool plus = bin.operation == BinaryOperator::Add;
  const BindingKind l = b.expression_binding_kind(*bin.left);
  const BindingKind r = b.expression_binding_kind(*bin.right);
  using BK = BindingKind;
  if (plus && l == BK::Node && r == BK::NodeList) return BK::NodeList;
  if (plus && l == BK::Relationship && r == BK::RelationshipList) return BK::RelationshipList;
  if (l == BK::NodeList) {
    if (r == BK::NodeList || (r == BK::Node && plus)) return BK::NodeList;
  }
  if (l == BK::RelationshipList) {
    if (r == BK::RelationshipList || (r == BK::Relationship && plus)) return BK::RelationshipList;
  }
  if (l == BK::ValueList && r == BK::ValueList) return BK::ValueList;
  if (is_empty_list_literal(*bin.left)) {
    if (is_list_kind(r)) return r;
    if (r == BK::Relationship && plus) return BK::RelationshipList;
    if (r == BK::Node && plus) return BK::NodeList;
  }
  if (is_empty_list_literal(*bin.right)) {
    if (is_list_kind(l)) return l;
    if (l == BK::Relationship) return plus ? BK::RelationshipList : BK::Value;
    if (l == BK::Node) return plus ? BK::NodeList : BK::Value;
  }
  return BK::Value;
}

StaticSourceShape literal_shape(const LiteralValue& v) {
  switch (v.kind()) {
    case LiteralValue::Kind::Null: return StaticSourceShape::Null;
    default: return StaticSourceShape::Scalar;
  }
}

StaticSourceShape shape_of_binding(BindingKind kind) {
  switch (kind) {
    case BindingKind::Node: return StaticSourceShape::Node;
    case BindingKind::Relationship: return StaticSourceShape::Relationship;
    case BindingKind::NodeList:
    case BindingKind::RelationshipList:
    case BindingKind::ValueList: return StaticSourceShape::List;
    case BindingKind::Path: return StaticSourceShape::Path;
    default: return StaticSourceShape::Unknown;
  }
}

}  // namespace

// ----- static descriptions -----

StaticSourceShape Binder::static_source_shape(const Expression& e) const {
  if (is_pattern_comprehension_call(e)) return StaticSourceShape::List;
  switch (e.kind()) {
    case ExpressionKind::Literal: return literal_shape(e.get<expr::Literal>()->value);
    case ExpressionKind::List: return StaticSourceShape::List;
    case ExpressionKind::Map:
    case ExpressionKind::MapProjection: return StaticSourceShape::Map;
    case ExpressionKind::ExistentialSubquery:
    case ExpressionKind::IsNull: return StaticSourceShape::Scalar;
    case ExpressionKind::Variable: {
      const auto& name = e.get<expr::Variable>()->name;
      auto it = bindings_.find(name);
      if (it == bindings_.end()) return StaticSourceShape::Unknown;
      if (it->second == BindingKind::Value) {
        auto s = static_source_shapes_.find(name);
        return s == static_source_shapes_.end() ? StaticSourceShape::Unknown : s->second;
      }
      return shape_of_binding(it->second);
    }
    case ExpressionKind::Unary: {
      StaticSourceShape s = static_source_shape(*e.get<expr::Unary>()->operand);
      return (s == StaticSourceShape::Null || s == StaticSourceShape::Scalar) ? s : StaticSourceShape::Unknown;
    }
    case ExpressionKind::Case: {
      const auto& c = *e.get<expr::Case>();
      if (!c.default_) return StaticSourceShape::Unknown;
      if (c.alternatives.empty()) return static_source_shape(*c.default_);
      StaticSourceShape s = static_source_shape(c.alternatives[0].then);
      if (s == StaticSourceShape::Unknown) return s;
      for (std::size_t i = 1; i < c.alternatives.size(); ++i)
        if (static_source_shape(c.alternatives[i].then) != s) return StaticSourceShape::Unknown;
      if (static_source_shape(*c.default_) != s) return StaticSourceShape::Unknown;
      return s;
    }
    case ExpressionKind::Function: {
      const auto& f = *e.get<expr::Function>();
      std::string name = lower_function_name(f.name);
      if (name == "coalesce") return uniform_static_source_shape(f.arguments);
      if (f.name.size() == 1 && (f.name[0] == kPatternPredicateName || f.name[0] == kEntityLabelPredicateName))
        return StaticSourceShape::Scalar;
      static constexpr std::string_view kTemporal[] = {"date",
                                                       "time",
                                                       "datetime",
                                                       "localtime",
                                                       "localdatetime",
                                                       "date.truncate",
                                                       "time.truncate",
                                                       "datetime.truncate",
                                                       "localtime.truncate",
                                                       "localdatetime.truncate",
                                                       "datetime.fromepoch",
                                                       "datetime.fromepochmillis"};
      if (is_temporal_clock_function(name)) return StaticSourceShape::Temporal;
      for (auto t : kTemporal)
        if (name == t) return StaticSourceShape::Temporal;
      if (name == "duration" || name == "duration.between" || name == "duration.indays" ||
          name == "duration.inmonths" || name == "duration.inseconds")
        return StaticSourceShape::Duration;
      if (name == "startnode" || name == "endnode") return StaticSourceShape::Node;
      if (name == "properties") return StaticSourceShape::Map;
      return StaticSourceShape::Unknown;
    }
    default: return StaticSourceShape::Unknown;
  }
}

StaticSourceShape Binder::uniform_static_source_shape(const std::vector<Expression>& es) const {
  if (es.empty()) return StaticSourceShape::Unknown;
  StaticSourceShape s = static_source_shape(es[0]);
  if (s == StaticSourceShape::Unknown) return s;
  for (std::size_t i = 1; i < es.size(); ++i)
    if (static_source_shape(es[i]) != s) return StaticSourceShape::Unknown;
  return s;
}

StaticTypeScope Binder::static_type_scope() const {
  StaticTypeScope scope;
  for (const auto& [name, kind] : bindings_) {
    StaticExpressionKind k = StaticExpressionKind::Unknown;
    switch (kind) {
      case BindingKind::Node: k = StaticExpressionKind::Node; break;
      case BindingKind::Relationship: k = StaticExpressionKind::Relationship; break;
      case BindingKind::NodeList:
      case BindingKind::RelationshipList:
      case BindingKind::ValueList: k = StaticExpressionKind::List; break;
      case BindingKind::Path: k = StaticExpressionKind::Path; break;
      case BindingKind::DynamicValue:
      case BindingKind::ElementValue: break;
      case BindingKind::Value:
        if (auto s = static_source_shapes_.find(name); s != static_source_shapes_.end())
          k = static_kind_of_shape(s->second);
        break;
    }
    scope.emplace_hint(scope.end(), name, k);
  }
  return scope;
}

std::optional<std::vector<StaticExpressionKind>> Binder::static_list_shape(const Expression& e) const {
  if (!native_execution_) return std::nullopt;
  if (auto* v = e.get<expr::Variable>()) {
    auto it = static_list_shapes_.find(v->name);
    if (it == static_list_shapes_.end()) return std::nullopt;
    return it->second;
  }
  auto* list = e.get<expr::List>();
  if (!list) return std::nullopt;
  StaticTypeScope scope = static_type_scope();
  std::vector<StaticExpressionKind> out;
  out.reserve(list->items.size());
  for (const auto& item : list->items) {
    auto k = conservative_static_expression_kind(item, scope);
    if (!k) return std::nullopt;
    out.push_back(*k);
  }
  return out;
}

void Binder::set_static_list_shape(const std::string& name, std::optional<std::vector<StaticExpressionKind>> shape) {
  if (shape) {
    static_list_shapes_.insert_or_assign(name, std::move(*shape));
  } else {
    static_list_shapes_.erase(name);
  }
}

// ----- binding kinds -----

BindingKind Binder::expression_binding_kind(const Expression& e) const {
  switch (e.kind()) {
    case ExpressionKind::Variable: {
      auto it = bindings_.find(e.get<expr::Variable>()->name);
      return it == bindings_.end() ? BindingKind::Value : it->second;
    }
    case ExpressionKind::Case: {
      const auto& c = *e.get<expr::Case>();
      if (c.alternatives.empty()) return c.default_ ? expression_binding_kind(*c.default_) : BindingKind::Value;
      BindingKind k = expression_binding_kind(c.alternatives[0].then);
      for (std::size_t i = 1; i < c.alternatives.size(); ++i)
        if (expression_binding_kind(c.alternatives[i].then) != k) return BindingKind::Value;
      if (c.default_ && expression_binding_kind(*c.default_) != k) return BindingKind::Value;
      return k;
    }
    case ExpressionKind::List: {
      const auto& items = e.get<expr::List>()->items;
      if (items.empty()) return BindingKind::Value;
      BindingKind k = collection_binding_kind(*this, items[0]);
      for (std::size_t i = 1; i < items.size(); ++i)
        if (collection_binding_kind(*this, items[i]) != k) return BindingKind::Value;
      return k;
    }
    case ExpressionKind::Index: return element_binding_kind(expression_binding_kind(*e.get<expr::Index>()->expression));
    case ExpressionKind::Slice: return slice_kind(expression_binding_kind(*e.get<expr::Slice>()->expression));
    case ExpressionKind::Function: {
      const auto& f = *e.get<expr::Function>();
      std::string name = lower_function_name(f.name);
      if (name == "coalesce") {
        if (f.arguments.empty()) return BindingKind::Value;
        BindingKind k = expression_binding_kind(f.arguments[0]);
        for (std::size_t i = 1; i < f.arguments.size(); ++i)
          if (expression_binding_kind(f.arguments[i]) != k) return BindingKind::Value;
        return k;
      }
      if (name == "startnode" || name == "endnode") return BindingKind::Node;
      if (name == "nodes") return BindingKind::NodeList;
      if (name == "relationships") return BindingKind::RelationshipList;
      if (name == "keys" || name == "labels" || name == "range" || name == "split" || name == "tolist")
        return BindingKind::ValueList;
      if (name == "tail" && !f.arguments.empty()) return slice_kind(expression_binding_kind(f.arguments[0]));
      if (name == "collect")
        return f.arguments.empty() ? BindingKind::ValueList : collection_binding_kind(*this, f.arguments[0]);
      return BindingKind::Value;
    }
    case ExpressionKind::Binary: {
      const auto& b = *e.get<expr::Binary>();
      if (b.operation == BinaryOperator::Add || b.operation == BinaryOperator::Concat) return concat_kind(*this, b);
      return BindingKind::Value;
    }
    default: return BindingKind::Value;
  }
}

// ----- binding -----

template <typename F>
types::Result<void> Binder::with_iteration_variable(const std::string& name, BindingKind kind, F&& inner) {
  std::optional<BindingKind> previous;
  std::optional<StaticSourceShape> previous_shape;
  std::optional<std::vector<StaticExpressionKind>> previous_list;
  if (auto it = bindings_.find(name); it != bindings_.end()) previous = it->second;
  if (auto it = static_source_shapes_.find(name); it != static_source_shapes_.end()) previous_shape = it->second;
  if (auto it = static_list_shapes_.find(name); it != static_list_shapes_.end()) previous_list = it->second;
  bind_plain(name, kind);
  QV_CHECK(inner());
  restore_binding(bindings_, name, previous);
  if (previous_shape) static_source_shapes_.insert_or_assign(name, *previous_shape);
  set_static_list_shape(name, std::move(previous_list));
  return {};
}

types::Result<void> Binder::bind_predicate_expression(const Expression& e) {
  if (expression::contains_aggregate(e))
    return types::fail(ErrorCode::QuerySyntax,
                       "InvalidAggregation: aggregate functions are not allowed in predicate expressions");
  QV_CHECK(bind_expression(e));
  bool bad = is_literal_non_boolean(e);
  if (auto* v = e.get<expr::Variable>()) {
    auto it = bindings_.find(v->name);
    bad = it != bindings_.end() && it->second <= BindingKind::Path;
  }
  if (bad)
    return types::fail(ErrorCode::QuerySyntax,
                       "InvalidArgumentType: predicate expression must produce BOOLEAN or NULL");
  return {};
}

types::Result<void> Binder::bind_existential_subquery(const QueryBody& body) {
  bool writes = false;
  auto scan = [&](const std::vector<Clause>& clauses) {
    for (const auto& c : clauses)
      writes = writes || std::holds_alternative<clause::Create>(c) || std::holds_alternative<clause::Merge>(c) ||
               std::holds_alternative<clause::Set>(c) || std::holds_alternative<clause::Remove>(c) ||
               std::holds_alternative<clause::Delete>(c);
  };
  scan(body.clauses);
  for (const auto& b : body.unions) scan(b.body);
  if (writes)
    return types::fail(ErrorCode::QuerySyntax, "InvalidClauseComposition: existential subqueries are read-only");
  Scope outer = save_scope();
  const bool was_read_only = read_only_;
  types::Result<void> r = bind_clauses(body.clauses);
  for (std::size_t i = 0; r && i < body.unions.size(); ++i) {
    restore_scope(outer);
    r = bind_clauses(body.unions[i].body);
  }
  restore_scope(std::move(outer));
  read_only_ = was_read_only;
  return r;
}

types::Result<void> Binder::bind_pattern_comprehension(const Pattern& pattern, const Expression* filter,
                                                       const Expression& projection) {
  dependency(DependencyKind::FullNodeScan, "*");
  QV_CHECK(bind_pattern(pattern, PatternContext::Match));
  if (filter) {
    QV_CHECK(reject_aggregate_in_iteration_scope(*filter, "pattern comprehension filter"));
    QV_CHECK(bind_predicate_expression(*filter));
  }
  QV_CHECK(reject_aggregate_in_iteration_scope(projection, "pattern comprehension projection"));
  return bind_expression(projection);
}

types::Result<void> Binder::bind_function(const Expression& e, const expr::Function& f) {
  (void)e;
  std::string name = lower_function_name(f.name);
  if (!is_known_function(name) && !is_temporal_clock_function(name))
    return types::fail(ErrorCode::QuerySyntax, "UnknownFunction: function `{}` is not defined", name);
  for (const auto& a : f.arguments) QV_CHECK(bind_expression(a));
  QV_CHECK(validate_temporal_clock_call(name, f.arguments));
  if (native_execution_) QV_CHECK(validate_native_indexed_function_type_precedence(name, f.arguments));
  if (f.arguments.size() == 1) {
    for (const auto& req : kStaticRequirements) {
      if (req.name != name) continue;
      StaticSourceShape s = static_source_shape(f.arguments[0]);
      if (req.fails[static_cast<std::size_t>(s)])
        return types::fail(ErrorCode::QuerySyntax, "InvalidArgumentType: {}() requires {}", name, req.text);
    }
  }
  return {};
}

types::Result<void> Binder::bind_expression(const Expression& e) {
  // Each level costs a few frames; very deep trees continue on a new segment.
  if (auto left = detail::remaining_stack(); !left || *left < detail::kStackRedZone) {
    return detail::with_sufficient_stack([&] { return bind_expression(e); });
  }
  switch (e.kind()) {
    case ExpressionKind::Literal:
    case ExpressionKind::Parameter:
    case ExpressionKind::Star: return {};
    case ExpressionKind::Variable: {
      const auto& name = e.get<expr::Variable>()->name;
      if (!bindings_.contains(name)) return undefined_variable(name);
      return {};
    }
    case ExpressionKind::Property: {
      const auto& p = *e.get<expr::Property>();
      QV_CHECK(bind_expression(*p.base));
      StaticSourceShape s = static_source_shape(*p.base);
      if (s == StaticSourceShape::Path)
        return types::fail(ErrorCode::QuerySyntax,
                           "InvalidArgumentType: property access is not defined for PATH values");
      if (s == StaticSourceShape::Scalar || s == StaticSourceShape::List)
        return types::fail(
            ErrorCode::QueryType,
            "InvalidArgumentType: property access requires a MAP, NODE, RELATIONSHIP, temporal value, or NULL");
      dependency(DependencyKind::Property, p.key);
      return {};
    }
    case ExpressionKind::List:
      for (const auto& item : e.get<expr::List>()->items) QV_CHECK(bind_expression(item));
      return {};
    case ExpressionKind::Map:
      for (const auto& entry : e.get<expr::Map>()->entries) QV_CHECK(bind_expression(entry.value));
      return {};
    case ExpressionKind::MapProjection: {
      const auto& m = *e.get<expr::MapProjection>();
      if (m.source) QV_CHECK(bind_expression(*m.source));
      for (const auto& item : m.items) {
        if (item.kind == MapProjectionItem::Kind::Variable && !bindings_.contains(item.name))
          return undefined_variable(item.name);
        if (item.value) QV_CHECK(bind_expression(*item.value));
      }
      return {};
    }
    case ExpressionKind::Case: {
      const auto& c = *e.get<expr::Case>();
      if (c.operand) QV_CHECK(bind_expression(*c.operand));
      for (const auto& alt : c.alternatives) {
        QV_CHECK(bind_expression(alt.when));
        QV_CHECK(bind_expression(alt.then));
      }
      if (c.default_) QV_CHECK(bind_expression(*c.default_));
      return {};
    }
    case ExpressionKind::ListComprehension: {
      const auto& c = *e.get<expr::ListComprehension>();
      QV_CHECK(bind_expression(*c.list));
      if (native_execution_ && !c.predicate)
        QV_CHECK(validate_native_list_projection_type_precedence(c.variable, *c.list, c.projection.get()));
      return with_iteration_variable(
          c.variable, element_binding_kind(expression_binding_kind(*c.list)), [&]() -> types::Result<void> {
            if (c.predicate) {
              QV_CHECK(reject_aggregate_in_iteration_scope(*c.predicate, "list comprehension predicate"));
              QV_CHECK(bind_expression(*c.predicate));
            }
            if (c.projection) {
              QV_CHECK(reject_aggregate_in_iteration_scope(*c.projection, "list comprehension projection"));
              QV_CHECK(bind_expression(*c.projection));
            }
            return {};
          });
    }
    case ExpressionKind::ListPredicate: {
      const auto& p = *e.get<expr::ListPredicate>();
      QV_CHECK(bind_expression(*p.list));
      return with_iteration_variable(
          p.variable, element_binding_kind(expression_binding_kind(*p.list)), [&]() -> types::Result<void> {
            if (p.predicate) {
              QV_CHECK(reject_aggregate_in_iteration_scope(*p.predicate, "list predicate"));
              QV_CHECK(bind_expression(*p.predicate));
            }
            return validate_static_list_predicate_types(p.variable, *p.list, p.predicate.get());
          });
    }
    case ExpressionKind::Reduce: {
      const auto& r = *e.get<expr::Reduce>();
      QV_CHECK(bind_expression(*r.initial));
      QV_CHECK(bind_expression(*r.list));
      return with_iteration_variable(r.accumulator, BindingKind::Value, [&]() -> types::Result<void> {
        auto body = [&]() -> types::Result<void> {
          QV_CHECK(reject_aggregate_in_iteration_scope(*r.expression, "reduce expression"));
          return bind_expression(*r.expression);
        };
        if (r.variable == r.accumulator) return body();
        return with_iteration_variable(r.variable, BindingKind::Value, body);
      });
    }
    case ExpressionKind::Function: {
      const auto& f = *e.get<expr::Function>();
      if (f.name.size() == 1 && !f.distinct) {
        if (auto parts = Expression::pattern_comprehension_parts(e)) {
          if (parts->pattern.steps.empty())
            return types::fail(ErrorCode::QuerySyntax,
                               "UnexpectedSyntax: a pattern comprehension requires a relationship pattern");
          Scope saved = save_scope();
          auto r = bind_pattern_comprehension(parts->pattern, parts->where, *parts->projection);
          restore_scope(std::move(saved));
          return r;
        }
        if (auto pattern = Expression::pattern_predicate_pattern(e)) return bind_pattern_predicate(*pattern);
        if (f.name[0] == kEntityLabelPredicateName && f.arguments.size() >= 2) {
          bool labels_ok = true;
          for (std::size_t i = 1; i < f.arguments.size(); ++i) {
            auto* l = f.arguments[i].get<expr::Literal>();
            labels_ok = labels_ok && l && l->value.kind() == LiteralValue::Kind::String;
          }
          if (labels_ok) {
            QV_CHECK(bind_expression(f.arguments[0]));
            for (std::size_t i = 1; i < f.arguments.size(); ++i) {
              auto text = f.arguments[i].get<expr::Literal>()->value.as_string();
              dependency(DependencyKind::Label, text);
              dependency(DependencyKind::RelationshipType, text);
            }
            return {};
          }
        }
      }
      return bind_function(e, f);
    }
    case ExpressionKind::ExistentialSubquery: {
      const auto& ex = *e.get<expr::Existential>();
      if (!ex.subquery) return {};
      return detail::with_sufficient_stack([&] { return bind_existential_subquery(ex.subquery->body); });
    }
    case ExpressionKind::Unary: {
      const auto& u = *e.get<expr::Unary>();
      QV_CHECK(bind_expression(*u.operand));
      if (u.operation == UnaryOperator::Not && is_literal_non_boolean(*u.operand))
        return types::fail(ErrorCode::QuerySyntax, std::string(kLogicalOperands));
      return {};
    }
    case ExpressionKind::Binary: {
      const auto& b = *e.get<expr::Binary>();
      QV_CHECK(bind_expression(*b.left));
      QV_CHECK(bind_expression(*b.right));
      if (b.operation == BinaryOperator::Or || b.operation == BinaryOperator::Xor ||
          b.operation == BinaryOperator::And) {
        if (is_literal_non_boolean(*b.left) || is_literal_non_boolean(*b.right))
          return types::fail(ErrorCode::QuerySyntax, std::string(kLogicalOperands));
      }
      if (b.operation == BinaryOperator::In && statically_non_list(*b.right))
        return types::fail(ErrorCode::QuerySyntax, "InvalidArgumentType: IN right operand must be a LIST or NULL");
      return {};
    }
    case ExpressionKind::IsNull: return bind_expression(*e.get<expr::IsNull>()->expression);
    case ExpressionKind::Index: {
      const auto& i = *e.get<expr::Index>();
      QV_CHECK(bind_expression(*i.expression));
      return bind_expression(*i.index);
    }
    case ExpressionKind::Slice: {
      const auto& s = *e.get<expr::Slice>();
      QV_CHECK(bind_expression(*s.expression));
      if (s.start) QV_CHECK(bind_expression(*s.start));
      if (s.end) QV_CHECK(bind_expression(*s.end));
      return {};
    }
  }
  return {};
}

types::Result<void> Binder::bind_row_count_expression(const Expression& e, std::string_view word) {
  if (!independent(e, {}, 0))
    return types::fail(ErrorCode::QuerySyntax,
                       "NonConstantExpression: {} must not depend on row variables or aggregation", word);
  QV_CHECK(bind_expression(e));
  RowCount c = classify(e, 0);
  if (c.kind == RowCount::Kind::Constant && c.value < 0)
    return types::fail(ErrorCode::QuerySyntax, "NegativeIntegerArgument: {} must be non-negative", word);
  if (c.kind == RowCount::Kind::NonInteger)
    return types::fail(ErrorCode::QuerySyntax, "InvalidArgumentType: {} requires an INTEGER", word);
  return {};
}

}  // namespace qv::cypher

#include "cypher/bind/native_precedence.h"

#include <array>
#include <cmath>
#include <map>
#include <set>

#include "cypher/bind/binder.h"
#include "types/ascii.h"

namespace qv::cypher {

namespace {

using K = StaticExpressionKind;
using types::ErrorCode;

struct Contract {
  std::string_view name;
  std::initializer_list<K> passing;
  std::string_view message;
};

const std::array<Contract, 6>& contracts() {
  static const std::array<Contract, 6> kContracts = {{
      {"type", {K::Relationship}, "InvalidArgumentValue: type requires a relationship"},
      {"labels", {K::Node}, "InvalidArgumentValue: labels requires a node"},
      {"tofloat", {K::Number, K::String}, "InvalidArgumentValue: toFloat requires an INTEGER, FLOAT, or STRING"},
      {"tostring",
       {K::Boolean, K::Number, K::String, K::Temporal, K::Duration},
       "InvalidArgumentValue: toString received an unsupported value type"},
      {"toboolean", {K::Boolean, K::String}, "InvalidArgumentValue: toBoolean requires a BOOLEAN or STRING"},
      {"tointeger",
       {K::Boolean, K::Number, K::String},
       "InvalidArgumentValue: toInteger requires a BOOLEAN, INTEGER, FLOAT, or STRING"},
  }};
  return kContracts;
}

bool one_part_call(const Expression& e, std::string_view name, std::size_t arguments) {
  auto* f = e.get<expr::Function>();
  return f && !f->distinct && f->name.size() == 1 && types::ascii_iequals(f->name[0], name) &&
         f->arguments.size() == arguments;
}

const std::string* plain_variable(const Expression& e) {
  auto* v = e.get<expr::Variable>();
  return v ? &v->name : nullptr;
}

types::Result<void> deleted_entity_access_error(std::string_view kind) {
  return types::fail(ErrorCode::QueryType, "DeletedEntityAccess: {} was deleted in this query", kind);
}

}  // namespace

std::optional<std::int64_t> inline_integer_literal(const Expression& e) {
  if (auto* u = e.get<expr::Unary>()) {
    if (u->operation == UnaryOperator::Not) return std::nullopt;
    auto inner = inline_integer_literal(*u->operand);
    if (!inner) return std::nullopt;
    if (u->operation == UnaryOperator::Positive) return inner;
    if (*inner == INT64_MIN) return std::nullopt;
    return -*inner;
  }
  auto* l = e.get<expr::Literal>();
  if (!l || l->value.kind() != LiteralValue::Kind::Integer) return std::nullopt;
  return l->value.as_int();
}

bool has_static_runtime_argument_contract(std::string_view name) noexcept {
  for (const auto& c : contracts())
    if (c.name == name) return true;
  return false;
}

std::optional<std::string_view> static_runtime_argument_error(std::string_view name,
                                                              StaticExpressionKind kind) noexcept {
  if (kind == K::Unknown || kind == K::Null) return std::nullopt;
  for (const auto& c : contracts()) {
    if (c.name != name) continue;
    for (K k : c.passing)
      if (k == kind) return std::nullopt;
    return c.message;
  }
  return std::nullopt;
}

std::optional<std::string> static_out_of_percentile_range_variable(const Expression& e) {
  auto* b = e.get<expr::Binary>();
  if (!b) return std::nullopt;
  const std::string* x = plain_variable(*b->left);
  auto c = static_numeric_literal(*b->right);
  bool variable_left = x && c;
  if (!variable_left) {
    x = plain_variable(*b->right);
    c = static_numeric_literal(*b->left);
    if (!x || !c) return std::nullopt;
  }
  if (!std::isfinite(*c)) return std::nullopt;
  const auto op = b->operation;
  if (variable_left) {
    if ((op == BinaryOperator::Greater && *c >= 1) || (op == BinaryOperator::GreaterOrEqual && *c > 1)) return *x;
  } else {
    if ((op == BinaryOperator::Less && *c >= 1) || (op == BinaryOperator::LessOrEqual && *c > 1)) return *x;
  }
  return std::nullopt;
}

types::Result<void> Binder::validate_native_deleted_return_error_precedence(const std::vector<Clause>& clauses,
                                                                            std::size_t return_index) {
  if (return_index != 2 || clauses.size() < 3) return {};
  auto* match = std::get_if<clause::Match>(&clauses[0]);
  auto* del = std::get_if<clause::Delete>(&clauses[1]);
  auto* ret = std::get_if<clause::Return>(&clauses[2]);
  if (!match || match->optional || !del || !ret) return {};
  std::set<std::string, std::less<>> declared;
  for (const auto& p : match->patterns) {
    if (p.start.variable) declared.insert(*p.start.variable);
    for (const auto& s : p.steps) {
      if (s.relationship.variable) declared.insert(*s.relationship.variable);
      if (s.node.variable) declared.insert(*s.node.variable);
    }
  }
  std::map<std::string, bool, std::less<>> deleted;  // name -> is a node
  for (const auto& e : del->expressions) {
    const std::string* v = plain_variable(e);
    if (!v || !declared.contains(*v)) continue;
    auto it = bindings_.find(*v);
    if (it == bindings_.end()) continue;
    if (it->second == BindingKind::Node) deleted.emplace(*v, true);
    if (it->second == BindingKind::Relationship) deleted.emplace(*v, false);
  }
  for (const auto& item : ret->projection.items) {
    if (auto* p = item.expression.get<expr::Property>()) {
      const std::string* v = p->base ? plain_variable(*p->base) : nullptr;
      if (v)
        if (auto it = deleted.find(*v); it != deleted.end())
          return deleted_entity_access_error(it->second ? "node" : "relationship");
    }
    if (one_part_call(item.expression, "labels", 1)) {
      const std::string* v = plain_variable(item.expression.get<expr::Function>()->arguments[0]);
      if (v)
        if (auto it = deleted.find(*v); it != deleted.end()) {
          if (it->second) return deleted_entity_access_error("node");
          return {};
        }
    }
  }
  return {};
}

types::Result<void> Binder::validate_native_percentile_range_error_precedence(const std::vector<Clause>& clauses) {
  if (clauses.size() != 6) return {};
  auto* match = std::get_if<clause::Match>(&clauses[0]);
  auto* with1 = std::get_if<clause::With>(&clauses[1]);
  auto* where = std::get_if<clause::Where>(&clauses[2]);
  auto* with2 = std::get_if<clause::With>(&clauses[3]);
  auto* limit = std::get_if<clause::Limit>(&clauses[4]);
  auto* ret = std::get_if<clause::Return>(&clauses[5]);
  if (!match || match->optional || !with1 || !where || !with2 || !limit || !ret) return {};
  if (with1->projection.items.size() != 2 || with2->projection.items.size() != 1 || ret->projection.items.size() != 2 ||
      ret->projection.distinct)
    return {};
  auto n = inline_integer_literal(limit->expression);
  if (!n || *n < 1) return {};
  auto v = static_out_of_percentile_range_variable(where->expression);
  if (!v) return {};
  bool sized = false;
  for (const auto& item : with1->projection.items)
    sized = sized || (item.alias == *v && one_part_call(item.expression, "size", 1));
  if (!sized || with1->projection.distinct || with2->projection.distinct) return {};
  const auto& only = with2->projection.items[0];
  const std::string* ov = plain_variable(only.expression);
  if (!ov || *ov != *v) return {};
  const std::string y = only.alias ? *only.alias : *v;
  bool plain = false, percentile = false;
  for (const auto& item : ret->projection.items) {
    if (const std::string* iv = plain_variable(item.expression); iv && *iv == y) plain = true;
    if (one_part_call(item.expression, "percentilecont", 2) || one_part_call(item.expression, "percentiledisc", 2)) {
      const auto& args = item.expression.get<expr::Function>()->arguments;
      const std::string* second = plain_variable(args[1]);
      auto first = static_numeric_literal(args[0]);
      if (second && *second == y && first && std::isfinite(*first)) percentile = true;
    }
  }
  if (plain && percentile)
    return types::fail(ErrorCode::QueryType, "NumberOutOfRange: percentile must be finite and in 0..=1");
  return {};
}

types::Result<void> Binder::validate_native_list_projection_type_precedence(const std::string& variable,
                                                                            const Expression& list,
                                                                            const Expression* projection) {
  auto* items = list.get<expr::List>();
  if (!projection || !items) return {};
  auto* f = projection->get<expr::Function>();
  if (!f || f->distinct || f->arguments.size() != 1) return {};
  const std::string* arg = plain_variable(f->arguments[0]);
  if (!arg || *arg != variable) return {};
  const std::string name = lower_function_name(f->name);
  if (!has_static_runtime_argument_contract(name)) return {};
  StaticTypeScope scope = static_type_scope();
  scope.erase(variable);
  for (const auto& element : items->items) {
    auto kind = QV_TRY(conservative_static_expression_kind(element, scope));
    if (auto message = static_runtime_argument_error(name, kind))
      return types::fail(ErrorCode::QueryType, std::string(*message));
  }
  return {};
}

types::Result<void> Binder::validate_native_indexed_function_type_precedence(std::string_view name,
                                                                             const std::vector<Expression>& arguments) {
  if (!has_static_runtime_argument_contract(name) || arguments.size() != 1) return {};
  auto* index = arguments[0].get<expr::Index>();
  if (!index) return {};
  auto shape = static_list_shape(*index->expression);
  if (!shape) return {};
  auto i = inline_integer_literal(*index->index);
  if (!i) return {};
  const auto length = static_cast<std::int64_t>(shape->size());
  const std::int64_t position = *i >= 0 ? *i : *i + length;
  const K kind = position >= 0 && position < length ? (*shape)[static_cast<std::size_t>(position)] : K::Null;
  if (auto message = static_runtime_argument_error(name, kind))
    return types::fail(ErrorCode::QueryType, std::string(*message));
  return {};
}

}  // namespace qv::cypher

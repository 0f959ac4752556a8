#include "cypher/plan/projection_rules.h"

#include <fmt/format.h>

#include "cypher/bind/deep.h"
#include "cypher/syntax/expression_rules.h"

namespace qv::cypher {

namespace {

using detail::deep_call;

types::Error syntax(std::string_view message) {
  return types::Error(types::ErrorCode::QuerySyntax, std::string(message));
}

constexpr std::string_view kUnionShape =
    "InvalidClauseComposition: every UNION branch must end with RETURN, optionally followed by ORDER BY, SKIP, or "
    "LIMIT";
constexpr std::string_view kUnionStar =
    "UnsupportedUnionStarProjection: RETURN * cannot be used in UNION until its exact expanded branch schema is "
    "available to the planner";
constexpr std::string_view kDistinctOrder = "UndefinedVariable: ORDER BY after DISTINCT may only use projected values";
constexpr std::string_view kIntroducedAggregate =
    "InvalidAggregation: ORDER BY cannot introduce aggregation after a non-aggregating projection";
constexpr std::string_view kAmbiguousGrouping =
    "AmbiguousAggregationExpression: a complex grouping expression must be referenced through an alias inside "
    "aggregate ORDER BY";
constexpr std::string_view kNotGroupingKey =
    "UndefinedVariable: aggregate ORDER BY uses a value which is not a projected grouping key";

bool is_star_item(const ProjectionItem& item) { return item.expression.kind() == ExpressionKind::Star; }

void append_quoted(std::string& out, std::string_view name) {
  out += '"';
  for (unsigned char c : name) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string column_list(const std::vector<std::string>& columns) {
  std::string out = "[";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ", ";
    append_quoted(out, columns[i]);
  }
  out += ']';
  return out;
}

const Projection* projection_of(const Clause& c) {
  if (auto* w = std::get_if<clause::With>(&c)) return &w->projection;
  if (auto* r = std::get_if<clause::Return>(&c)) return &r->projection;
  return nullptr;
}

bool any_item_aggregates(const Projection& p) {
  for (const auto& item : p.items)
    if (expression::contains_aggregate(item.expression)) return true;
  return false;
}

types::Result<void> leaf_rule(const Expression& e, const Projection& p) {
  if (expression_contains_only_constants(e)) return {};
  if (auto* v = e.get<expr::Variable>()) {
    for (const auto& item : p.items)
      if (item.alias && *item.alias == v->name) return {};
  }
  for (const auto& item : p.items) {
    if (expression::contains_aggregate(item.expression) || !(item.expression == e)) continue;
    if (e.kind() == ExpressionKind::Variable || e.kind() == ExpressionKind::Property) return {};
    return std::unexpected(syntax(kAmbiguousGrouping));
  }
  return std::unexpected(syntax(kNotGroupingKey));
}

types::Result<void> aggregate_order(const Expression& e, const Projection& p, std::size_t depth) {
  if (auto* f = e.get<expr::Function>()) {
    if (expression::is_aggregate_function(f->name)) return {};
    if (!expression::contains_aggregate(e)) return leaf_rule(e, p);
    for (const auto& a : f->arguments) {
      auto r = deep_call(depth, [&] { return aggregate_order(a, p, depth + 1); });
      if (!r) return r;
    }
    return {};
  }
  if (!expression::contains_aggregate(e)) return leaf_rule(e, p);
  for (const Expression* c : expression::children(e)) {
    auto r = deep_call(depth, [&] { return aggregate_order(*c, p, depth + 1); });
    if (!r) return r;
  }
  return {};
}

bool variable_derived(std::string_view name, const Projection& p) {
  for (const auto& item : p.items) {
    if (item.alias && *item.alias == name) return true;
    if (auto* v = item.expression.get<expr::Variable>(); v && v->name == name) return true;
    if (is_star_item(item)) return true;
  }
  return false;
}

bool derived(const Expression& e, const Projection& p, std::size_t depth) {
  for (const auto& item : p.items)
    if (item.expression == e) return true;
  switch (e.kind()) {
    case ExpressionKind::Literal:
    case ExpressionKind::Parameter:
    case ExpressionKind::Star: return true;
    case ExpressionKind::Variable: return variable_derived(e.get<expr::Variable>()->name, p);
    case ExpressionKind::ExistentialSubquery: return false;
    case ExpressionKind::MapProjection: {
      const auto& m = *e.get<expr::MapProjection>();
      if (m.source && !deep_call(depth, [&] { return derived(*m.source, p, depth + 1); })) return false;
      for (const auto& item : m.items) {
        if (item.kind == MapProjectionItem::Kind::Variable && !variable_derived(item.name, p)) return false;
        if (item.value && !deep_call(depth, [&] { return derived(*item.value, p, depth + 1); })) return false;
      }
      return true;
    }
    default:
      for (const Expression* c : expression::children(e))
        if (!deep_call(depth, [&] { return derived(*c, p, depth + 1); })) return false;
      return true;
  }
}

bool only_constants(const Expression& e, std::size_t depth) {
  switch (e.kind()) {
    case ExpressionKind::Literal:
    case ExpressionKind::Parameter: return true;
    case ExpressionKind::Variable:
    case ExpressionKind::Property:
    case ExpressionKind::MapProjection:
    case ExpressionKind::ListComprehension:
    case ExpressionKind::Reduce:
    case ExpressionKind::ListPredicate:
    case ExpressionKind::ExistentialSubquery:
    case ExpressionKind::Star: return false;
    default:
      for (const Expression* c : expression::children(e))
        if (!deep_call(depth, [&] { return only_constants(*c, depth + 1); })) return false;
      return true;
  }
}

ShadowedNames plus(const ShadowedNames& s, std::initializer_list<std::string_view> names) {
  ShadowedNames out = s;
  for (auto n : names) out.emplace(n);
  return out;
}

void substitute_in_place(Expression& e, const AliasMap& aliases, const ShadowedNames& shadowed, std::size_t depth) {
  auto sub = [&](Expression& child, const ShadowedNames& names) {
    deep_call(depth, [&] {
      substitute_in_place(child, aliases, names, depth + 1);
      return true;
    });
  };
  switch (e.kind()) {
    case ExpressionKind::Variable: {
      const auto& name = e.get<expr::Variable>()->name;
      if (shadowed.contains(name)) return;
      if (auto it = aliases.find(name); it != aliases.end()) e = it->second;
      return;
    }
    case ExpressionKind::ListComprehension: {
      auto& n = *e.get<expr::ListComprehension>();
      if (n.list) sub(*n.list, shadowed);
      if (n.predicate || n.projection) {
        auto inner = plus(shadowed, {n.variable});
        if (n.predicate) sub(*n.predicate, inner);
        if (n.projection) sub(*n.projection, inner);
      }
      return;
    }
    case ExpressionKind::Reduce: {
      auto& n = *e.get<expr::Reduce>();
      if (n.initial) sub(*n.initial, shadowed);
      if (n.list) sub(*n.list, shadowed);
      if (n.expression) sub(*n.expression, plus(shadowed, {n.accumulator, n.variable}));
      return;
    }
    case ExpressionKind::ListPredicate: {
      auto& n = *e.get<expr::ListPredicate>();
      if (n.list) sub(*n.list, shadowed);
      if (n.predicate) sub(*n.predicate, plus(shadowed, {n.variable}));
      return;
    }
    case ExpressionKind::MapProjection: {
      auto& n = *e.get<expr::MapProjection>();
      if (n.source) sub(*n.source, shadowed);
      for (auto& item : n.items)
        if (item.value) sub(*item.value, shadowed);
      return;
    }
    case ExpressionKind::Literal:
    case ExpressionKind::Parameter:
    case ExpressionKind::ExistentialSubquery:
    case ExpressionKind::Star: return;
    default: {
      std::vector<const Expression*> kids = expression::children(e);
      for (const Expression* c : kids) sub(const_cast<Expression&>(*c), shadowed);
      return;
    }
  }
}

}  // namespace

types::Result<std::vector<std::string>> terminal_return_columns(const std::vector<Clause>& clauses) {
  for (auto it = clauses.rbegin(); it != clauses.rend(); ++it) {
    if (std::holds_alternative<clause::OrderBy>(*it) || std::holds_alternative<clause::Skip>(*it) ||
        std::holds_alternative<clause::Limit>(*it))
      continue;
    auto* ret = std::get_if<clause::Return>(&*it);
    if (!ret) break;
    std::vector<std::string> columns;
    for (const auto& item : ret->projection.items) {
      if (is_star_item(item)) return std::unexpected(syntax(kUnionStar));
      columns.push_back(item.column_name());
    }
    return columns;
  }
  return std::unexpected(syntax(kUnionShape));
}

types::Result<void> validate_union_schemas(const QueryBody& body) {
  if (body.unions.empty()) return {};
  auto first = QV_TRY(terminal_return_columns(body.clauses));
  for (std::size_t i = 0; i < body.unions.size(); ++i) {
    auto columns = QV_TRY(terminal_return_columns(body.unions[i].body));
    if (columns != first) {
      return std::unexpected(
          syntax(fmt::format("DifferentColumnsInUnion: branch {} exposes {}, but the first branch exposes {}", i + 2,
                             column_list(columns), column_list(first))));
    }
  }
  return {};
}

types::Result<void> validate_order_by_projections(const std::vector<Clause>& clauses) {
  for (std::size_t i = 0; i + 1 < clauses.size(); ++i) {
    const Projection* p = projection_of(clauses[i]);
    auto* order = std::get_if<clause::OrderBy>(&clauses[i + 1]);
    if (!p || !order) continue;
    if (p->distinct) {
      for (const auto& s : order->items)
        if (!expression_is_derived_from_projection(s.expression, *p)) return std::unexpected(syntax(kDistinctOrder));
    }
    if (any_item_aggregates(*p)) {
      for (const auto& s : order->items) {
        if (expression::contains_aggregate(s.expression)) {
          QV_CHECK(validate_aggregate_order_expression(s.expression, *p));
        } else if (!expression_is_derived_from_projection(s.expression, *p)) {
          // Sorting by a value the projection does not carry would make it a
          // hidden grouping key and change the groups.
          return std::unexpected(syntax(kNotGroupingKey));
        }
      }
    } else {
      for (const auto& s : order->items)
        if (expression::contains_aggregate(s.expression)) return std::unexpected(syntax(kIntroducedAggregate));
    }
  }
  return {};
}

types::Result<void> validate_aggregate_order_expression(const Expression& e, const Projection& p) {
  return aggregate_order(e, p, 0);
}

bool expression_is_derived_from_projection(const Expression& e, const Projection& p) { return derived(e, p, 0); }

bool expression_contains_only_constants(const Expression& e) { return only_constants(e, 0); }

Expression substitute_projection_aliases(const Expression& e, const AliasMap& aliases, const ShadowedNames& shadowed) {
  Expression out = e;
  substitute_in_place(out, aliases, shadowed, 0);
  return out;
}

}  // namespace qv::cypher

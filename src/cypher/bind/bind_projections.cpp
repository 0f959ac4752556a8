// WITH and RETURN: which variables survive and under which names, and the
// rules for aliases, column names and aggregating projections. A WITH
// replaces the scope; the WHERE or ORDER BY right after it still sees the
// older variables.

#include <set>

#include <fmt/format.h>

#include "cypher/bind/binder.h"
#include "cypher/syntax/expression_rules.h"

namespace qv::cypher {

namespace {

using types::ErrorCode;

// The outermost aggregate calls of e, in syntax order.
void collect_aggregate_expressions(const Expression& e, std::vector<const Expression*>& out) {
  std::vector<const Expression*> stack{&e};
  while (!stack.empty()) {
    const Expression* x = stack.back();
    stack.pop_back();
    if (auto* f = x->get<expr::Function>(); f && expression::is_aggregate_function(f->name)) {
      out.push_back(x);
      continue;
    }
    if (!expression::contains_aggregate(*x)) continue;
    auto kids = expression::children(*x);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
}

types::Result<void> validate_nesting_as_syntax(const Expression& e) {
  auto r = expression::validate_nesting(e);
  if (!r && r.error().code() == ErrorCode::QueryType)
    return types::fail(ErrorCode::QuerySyntax, "NestedAggregation: aggregate functions cannot be nested");
  return r;
}

bool is_star(const ProjectionItem& item) { return item.expression.kind() == ExpressionKind::Star; }

bool is_variable_or_property(const Expression& e) {
  return e.kind() == ExpressionKind::Variable || e.kind() == ExpressionKind::Property;
}

// A grouping expression without alias that the ORDER BY combines with an
// aggregate is admitted.
bool alias_waiver(const Projection& p, const Clause* next) {
  auto* order = next ? std::get_if<clause::OrderBy>(next) : nullptr;
  if (!order) return false;
  bool aggregates = false;
  for (const auto& item : p.items) aggregates = aggregates || expression::contains_aggregate(item.expression);
  if (!aggregates) return false;
  for (const auto& s : order->items) {
    auto* b = s.expression.get<expr::Binary>();
    if (!b || expression::contains_aggregate(*b->left) || !expression::contains_aggregate(*b->right)) continue;
    for (const auto& item : p.items) {
      if (item.alias || expression::contains_aggregate(item.expression) || is_variable_or_property(item.expression))
        continue;
      if (item.expression == *b->left) return true;
    }
  }
  return false;
}

}  // namespace

types::Result<void> Binder::bind_projection(const Projection& p, bool is_return, bool waiver) {
  if (p.items.empty()) return types::fail(ErrorCode::QueryType, "projection is empty");
  if (is_return && bindings_.empty()) {
    for (const auto& item : p.items)
      if (is_star(item))
        return types::fail(ErrorCode::QuerySyntax,
                           "NoVariablesInScope: RETURN * requires at least one variable in scope");
  }
  std::set<std::string, std::less<>> columns;
  auto add_column = [&](const std::string& name) -> types::Result<void> {
    if (!columns.insert(name).second)
      return types::fail(ErrorCode::QuerySyntax,
                         "ColumnNameConflict: projection column `{}` is specified more than once", name);
    return {};
  };
  bool any_aggregate = false;
  for (const auto& item : p.items) {
    if (!is_return && !waiver && !item.alias && item.expression.kind() != ExpressionKind::Variable && !is_star(item))
      return types::fail(ErrorCode::QuerySyntax,
                         "NoExpressionAlias: WITH expression `{}` must be explicitly aliased with AS",
                         item.column_name());
    if (is_star(item)) {
      for (const auto& [name, kind] : bindings_) QV_CHECK(add_column(name));
    } else {
      QV_CHECK(add_column(item.column_name()));
    }
    QV_CHECK(validate_nesting_as_syntax(item.expression));
    QV_CHECK(bind_expression(item.expression));
    any_aggregate = any_aggregate || expression::contains_aggregate(item.expression);
  }
  if (!any_aggregate) return {};
  expression::GroupingContext ctx;
  bool star = false;
  for (const auto& item : p.items) {
    star = star || is_star(item);
    if (!expression::contains_aggregate(item.expression) && is_variable_or_property(item.expression))
      ctx.grouping_keys.push_back(&item.expression);
  }
  if (star)
    for (const auto& [name, kind] : bindings_) ctx.grouping_names.push_back(name);
  for (const auto& item : p.items) {
    if (!expression::contains_aggregate(item.expression)) continue;
    QV_CHECK(expression::validate_aggregate_argument_stability(item.expression));
    if (!expression::mixed_aggregate_expression_is_legal(item.expression, ctx))
      return types::fail(
          ErrorCode::QuerySyntax,
          "AmbiguousAggregationExpression: non-aggregate fragments inside an aggregating projection must "
          "be separately projected as simple grouping keys");
  }
  return {};
}

types::Result<void> Binder::bind_return(const Projection& projection) {
  return bind_projection(projection, true, false);
}

types::Result<void> Binder::bind_with(const Projection& p, const Clause* next) {
  Scope before = save_scope();
  QV_CHECK(bind_projection(p, false, alias_waiver(p, next)));

  Scope projected;
  for (const auto& item : p.items) {
    if (is_star(item)) {
      for (const auto& [name, kind] : bindings_) projected.bindings.insert_or_assign(name, kind);
      for (const auto& [name, shape] : static_source_shapes_) projected.shapes.insert_or_assign(name, shape);
      if (native_execution_)
        for (const auto& [name, list] : static_list_shapes_) projected.lists.insert_or_assign(name, list);
    } else if (item.alias) {
      const std::string& name = *item.alias;
      projected.bindings.insert_or_assign(name, expression_binding_kind(item.expression));
      if (auto shape = static_source_shape(item.expression); shape != StaticSourceShape::Unknown)
        projected.shapes.insert_or_assign(name, shape);
      if (auto list = static_list_shape(item.expression)) projected.lists.insert_or_assign(name, std::move(*list));
    } else if (auto* v = item.expression.get<expr::Variable>()) {
      if (auto it = bindings_.find(v->name); it != bindings_.end())
        projected.bindings.insert_or_assign(v->name, it->second);
      if (auto it = static_source_shapes_.find(v->name); it != static_source_shapes_.end())
        projected.shapes.insert_or_assign(v->name, it->second);
      if (native_execution_)
        if (auto it = static_list_shapes_.find(v->name); it != static_list_shapes_.end())
          projected.lists.insert_or_assign(v->name, it->second);
    }
  }
  auto overlay = [&](Scope base) {
    for (const auto& [n, k] : projected.bindings) base.bindings.insert_or_assign(n, k);
    for (const auto& [n, s] : projected.shapes) base.shapes.insert_or_assign(n, s);
    for (const auto& [n, l] : projected.lists) base.lists.insert_or_assign(n, l);
    return base;
  };

  if (auto* order = next ? std::get_if<clause::OrderBy>(next) : nullptr) {
    std::vector<const Expression*> with_aggregates;
    for (const auto& item : p.items) collect_aggregate_expressions(item.expression, with_aggregates);
    if (!with_aggregates.empty()) {
      for (const auto& s : order->items) {
        QV_CHECK(validate_nesting_as_syntax(s.expression));
        std::vector<const Expression*> sort_aggregates;
        collect_aggregate_expressions(s.expression, sort_aggregates);
        for (const Expression* a : sort_aggregates) {
          bool present = false;
          for (const Expression* w : with_aggregates) present = present || *w == *a;
          if (!present)
            return types::fail(ErrorCode::QuerySyntax,
                               "UndefinedVariable: ORDER BY aggregate is not present in the aggregating projection");
        }
      }
    }
    restore_scope(overlay(std::move(before)));
    for (const auto& s : order->items) QV_CHECK(bind_expression(s.expression));
  } else if (auto* where = next ? std::get_if<clause::Where>(next) : nullptr) {
    restore_scope(overlay(save_scope()));
    QV_CHECK(bind_predicate_expression(where->expression));
  }
  restore_scope(std::move(projected));
  return {};
}

}  // namespace qv::cypher

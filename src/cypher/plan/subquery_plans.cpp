#include "cypher/plan/subquery_plans.h"

#include "cypher/plan/planner.h"
#include "cypher/plan/projection_rules.h"
#include "cypher/syntax/expression_rules.h"
#include "cypher/syntax/stack_growth.h"

namespace qv::cypher {

namespace {

bool writes(const Clause& c) {
  return std::holds_alternative<clause::Create>(c) || std::holds_alternative<clause::Merge>(c) ||
         std::holds_alternative<clause::Set>(c) || std::holds_alternative<clause::Remove>(c) ||
         std::holds_alternative<clause::Delete>(c);
}

types::Result<void> labels_rule(const std::vector<LabelName>& labels) {
  for (const auto& l : labels)
    if (l.expression) QV_CHECK(validate_expression_existential_subqueries(*l.expression));
  return {};
}

types::Result<void> history_rule(const HistoryClause& h) {
  QV_CHECK(validate_expression_existential_subqueries(h.from));
  return validate_expression_existential_subqueries(h.to);
}

}  // namespace

types::Result<void> check_existential_subquery_read_only(const QueryBody& body) {
  bool any = false;
  for (const auto& c : body.clauses) any = any || writes(c);
  for (const auto& b : body.unions)
    for (const auto& c : b.body) any = any || writes(c);
  if (any)
    return types::fail(types::ErrorCode::QuerySyntax, "InvalidClauseComposition: existential subqueries are read-only");
  return {};
}

types::Result<ExistentialSubqueryPlan> plan_existential_subquery(const QueryBody& body) {
  QV_CHECK(check_existential_subquery_read_only(body));
  QV_CHECK(validate_union_schemas(body));
  QV_CHECK(validate_order_by_projections(body.clauses));
  ExistentialSubqueryPlan out;
  out.operators = lower(body.clauses);
  for (const auto& branch : body.unions) {
    QV_CHECK(validate_order_by_projections(branch.body));
    out.union_branches.push_back(UnionPlanBranch{branch.all, lower(branch.body)});
  }
  QV_CHECK(validate_operator_existential_subqueries(out.operators));
  for (const auto& branch : out.union_branches) QV_CHECK(validate_operator_existential_subqueries(branch.operators));
  return out;
}

types::Result<void> validate_expression_existential_subqueries(const Expression& e) {
  // Subquery bodies are the only recursion here; plain sub-expressions are
  // walked with a heap stack.
  std::vector<const Expression*> stack{&e};
  while (!stack.empty()) {
    const Expression* x = stack.back();
    stack.pop_back();
    if (auto* ex = x->get<expr::Existential>()) {
      if (!ex->subquery) continue;
      const QueryBody& body = ex->subquery->body;
      auto r = detail::with_sufficient_stack([&]() -> types::Result<void> {
        auto planned = plan_existential_subquery(body);
        if (!planned) return std::unexpected(std::move(planned).error());
        return {};
      });
      if (!r) return r;
      continue;
    }
    // Children in reverse so they are visited in syntax order.
    auto kids = expression::children(*x);
    for (auto it = kids.rbegin(); it != kids.rend(); ++it) stack.push_back(*it);
  }
  return {};
}

types::Result<void> validate_pattern_existential_subqueries(const Pattern& pattern) {
  for (const auto& entry : pattern.start.properties) QV_CHECK(validate_expression_existential_subqueries(entry.value));
  for (const auto& step : pattern.steps) {
    for (const auto& entry : step.relationship.properties)
      QV_CHECK(validate_expression_existential_subqueries(entry.value));
    for (const auto& entry : step.node.properties) QV_CHECK(validate_expression_existential_subqueries(entry.value));
  }
  return {};
}

types::Result<void> validate_set_item_existential_subqueries(const SetItem& item) {
  return std::visit(
      [](const auto& it) -> types::Result<void> {
        using T = std::decay_t<decltype(it)>;
        if constexpr (std::is_same_v<T, set_item::Property>) {
          QV_CHECK(validate_expression_existential_subqueries(it.value));
          if (it.event_time) QV_CHECK(validate_expression_existential_subqueries(*it.event_time));
          return {};
        } else if constexpr (std::is_same_v<T, set_item::Labels>) {
          return labels_rule(it.labels);
        } else {
          return validate_expression_existential_subqueries(it.value);
        }
      },
      item);
}

types::Result<void> validate_window_existential_subqueries(const WindowClause& w) {
  QV_CHECK(validate_expression_existential_subqueries(w.width));
  if (w.every) QV_CHECK(validate_expression_existential_subqueries(*w.every));
  QV_CHECK(validate_expression_existential_subqueries(w.event_expression));
  if (w.align) QV_CHECK(validate_expression_existential_subqueries(*w.align));
  return {};
}

types::Result<void> validate_operator_existential_subqueries(const OperatorSequence& operators) {
  auto e = [](const Expression& x) { return validate_expression_existential_subqueries(x); };
  for (const auto& o : operators) {
    types::Result<void> r = std::visit(
        [&](const auto& n) -> types::Result<void> {
          using T = std::decay_t<decltype(n)>;
          if constexpr (std::is_same_v<T, op::Match> || std::is_same_v<T, op::Create>) {
            return validate_pattern_existential_subqueries(n.pattern);
          } else if constexpr (std::is_same_v<T, op::CyclicJoin>) {
            for (const auto& [p, access] : n.patterns) QV_CHECK(validate_pattern_existential_subqueries(p));
            return {};
          } else if constexpr (std::is_same_v<T, op::Filter>) {
            return e(n.predicate);
          } else if constexpr (std::is_same_v<T, op::Unwind>) {
            return e(n.expression);
          } else if constexpr (std::is_same_v<T, op::Merge>) {
            QV_CHECK(validate_pattern_existential_subqueries(n.pattern));
            for (const auto& s : n.on_create) QV_CHECK(validate_set_item_existential_subqueries(s));
            for (const auto& s : n.on_match) QV_CHECK(validate_set_item_existential_subqueries(s));
            return {};
          } else if constexpr (std::is_same_v<T, op::Set>) {
            for (const auto& s : n.items) QV_CHECK(validate_set_item_existential_subqueries(s));
            return {};
          } else if constexpr (std::is_same_v<T, op::Remove>) {
            for (const auto& item : n.items)
              if (auto* labels = std::get_if<remove_item::Labels>(&item)) QV_CHECK(labels_rule(labels->labels));
            return {};
          } else if constexpr (std::is_same_v<T, op::Delete>) {
            for (const auto& x : n.expressions) QV_CHECK(e(x));
            return {};
          } else if constexpr (std::is_same_v<T, op::Project>) {
            for (const auto& item : n.projection.items) QV_CHECK(e(item.expression));
            return {};
          } else if constexpr (std::is_same_v<T, op::OrderBy> || std::is_same_v<T, op::TopK>) {
            for (const auto& s : n.items) QV_CHECK(e(s.expression));
            return {};
          } else if constexpr (std::is_same_v<T, op::Skip> || std::is_same_v<T, op::Limit>) {
            return e(n.count);
          } else if constexpr (std::is_same_v<T, op::History>) {
            return history_rule(n.history);
          } else if constexpr (std::is_same_v<T, op::Window>) {
            return validate_window_existential_subqueries(n.window);
          } else if constexpr (std::is_same_v<T, op::HistoryWindow>) {
            QV_CHECK(history_rule(n.history));
            return validate_window_existential_subqueries(n.window);
          } else if constexpr (std::is_same_v<T, op::Search>) {
            QV_CHECK(e(n.search.input.expression));
            return e(n.search.limit);
          } else if constexpr (std::is_same_v<T, op::Call>) {
            for (const auto& a : n.call.arguments) QV_CHECK(e(a));
            for (const auto& y : n.call.yields) QV_CHECK(e(y.expression));
            return {};
          } else {
            return {};
          }
        },
        o.node);
    if (!r) return r;
  }
  return {};
}

}  // namespace qv::cypher

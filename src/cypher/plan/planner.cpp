#include "cypher/plan/planner.h"

#include "cypher/plan/projection_rules.h"
#include "cypher/plan/subquery_plans.h"

namespace qv::cypher {

namespace {

PhysicalOperator project(Projection projection, bool extends_scope) {
  return op::Project{std::move(projection), extends_scope};
}

bool has_star(const Projection& p) {
  for (const auto& item : p.items)
    if (item.expression.kind() == ExpressionKind::Star) return true;
  return false;
}

// WITH/RETURN then ORDER BY: sort items that the projection does not carry
// become hidden columns, dropped again after sorting.
void lower_ordered_projection(const Projection& p, const clause::OrderBy& order, OperatorSequence& out) {
  AliasMap aliases;
  for (const auto& item : p.items)
    if (item.alias) aliases.insert_or_assign(*item.alias, item.expression);
  Projection extended{p.distinct, p.items};
  std::vector<SortItem> sorts;
  sorts.reserve(order.items.size());
  const bool star = has_star(p);
  for (std::size_t k = 0; k < order.items.size(); ++k) {
    const SortItem& s = order.items[k];
    SortItem sorted{s.expression, s.ascending};
    if (star) {
      sorts.push_back(std::move(sorted));
      continue;
    }
    if (auto* v = s.expression.get<expr::Variable>()) {
      bool named = false;
      for (const auto& item : p.items) {
        // The sort key names a column: an alias, or a variable kept under
        // its own name (`x AS y` drops x, so ORDER BY x sorts by y below).
        auto* iv = item.expression.get<expr::Variable>();
        if ((item.alias && *item.alias == v->name) || (iv && !item.alias && iv->name == v->name)) {
          named = true;
          break;
        }
      }
      if (named) {
        sorts.push_back(std::move(sorted));
        continue;
      }
    }
    const ProjectionItem* same = nullptr;
    for (const auto& item : p.items) {
      if (item.expression == s.expression) {
        same = &item;
        break;
      }
    }
    if (same) {
      sorted.expression = Expression::variable(same->column_name());
    } else {
      std::string name = hidden_sort_column_name(k);
      extended.items.push_back(ProjectionItem{substitute_projection_aliases(s.expression, aliases, {}), name, nullptr});
      sorted.expression = Expression::variable(std::move(name));
    }
    sorts.push_back(std::move(sorted));
  }
  const bool hidden = extended.items.size() > p.items.size();
  out.push_back(project(std::move(extended), false));
  out.push_back(op::OrderBy{std::move(sorts)});
  if (hidden) out.push_back(project(projection_binding_projection(p.items), false));
}

void lower_one(const Clause& c, std::uint32_t& match_scope, OperatorSequence& out) {
  std::visit(
      [&](const auto& cl) {
        using T = std::decay_t<decltype(cl)>;
        if constexpr (std::is_same_v<T, clause::Match>) {
          for (const auto& pattern : cl.patterns)
            out.push_back(op::Match{pattern, ScanAccessPath{}, match_scope, cl.optional});
          ++match_scope;
        } else if constexpr (std::is_same_v<T, clause::Where> || std::is_same_v<T, clause::Filter>) {
          out.push_back(op::Filter{cl.expression});
        } else if constexpr (std::is_same_v<T, clause::Unwind> || std::is_same_v<T, clause::For>) {
          out.push_back(op::Unwind{cl.variable, cl.expression});
        } else if constexpr (std::is_same_v<T, clause::Let>) {
          for (const auto& item : cl.items) {
            Projection p;
            p.items.push_back(ProjectionItem{item.expression, item.variable, nullptr});
            out.push_back(project(std::move(p), true));
          }
        } else if constexpr (std::is_same_v<T, clause::Create>) {
          for (const auto& pattern : cl.patterns) out.push_back(op::Create{pattern});
        } else if constexpr (std::is_same_v<T, clause::Merge>) {
          out.push_back(op::Merge{cl.pattern, cl.on_create, cl.on_match});
        } else if constexpr (std::is_same_v<T, clause::Set>) {
          out.push_back(op::Set{cl.items});
        } else if constexpr (std::is_same_v<T, clause::Remove>) {
          out.push_back(op::Remove{cl.items});
        } else if constexpr (std::is_same_v<T, clause::Delete>) {
          out.push_back(op::Delete{cl.expressions, cl.detach});
        } else if constexpr (std::is_same_v<T, clause::With> || std::is_same_v<T, clause::Return>) {
          out.push_back(project(cl.projection, false));
        } else if constexpr (std::is_same_v<T, clause::OrderBy>) {
          out.push_back(op::OrderBy{cl.items});
        } else if constexpr (std::is_same_v<T, clause::Skip>) {
          out.push_back(op::Skip{cl.expression});
        } else if constexpr (std::is_same_v<T, clause::Limit>) {
          out.push_back(op::Limit{cl.expression});
        } else if constexpr (std::is_same_v<T, clause::History>) {
          out.push_back(op::History{cl.history});
        } else if constexpr (std::is_same_v<T, clause::Window>) {
          out.push_back(op::Window{cl.window});
        } else if constexpr (std::is_same_v<T, clause::Search>) {
          out.push_back(op::Search{cl.search, SearchPlan{}});
        } else if constexpr (std::is_same_v<T, clause::Call>) {
          out.push_back(op::Call{cl.call});
        } else {
          static_assert(std::is_same_v<T, clause::Finish>);
          out.push_back(op::Finish{});
        }
      },
      c);
}

bool has_return(const std::vector<Clause>& clauses) {
  for (const auto& c : clauses)
    if (std::holds_alternative<clause::Return>(c)) return true;
  return false;
}

}  // namespace

std::string hidden_sort_column_name(std::size_t position) {
  std::string name(1, '\0');
  name += "order_";
  name += std::to_string(position);
  return name;
}

Projection projection_binding_projection(const std::vector<ProjectionItem>& items) {
  Projection out;
  out.items.reserve(items.size());
  for (const auto& item : items) {
    if (item.expression.kind() == ExpressionKind::Star) {
      out.items.push_back(item);
      continue;
    }
    std::string name = item.column_name();
    out.items.push_back(ProjectionItem{Expression::variable(name), std::move(name), nullptr});
  }
  return out;
}

OperatorSequence lower(const std::vector<Clause>& clauses) {
  OperatorSequence out;
  out.reserve(clauses.size() + 2);
  std::uint32_t match_scope = 0;
  std::size_t i = 0;
  while (i < clauses.size()) {
    if (i + 1 < clauses.size()) {
      const Clause& a = clauses[i];
      const Clause& b = clauses[i + 1];
      const Projection* p = nullptr;
      if (auto* w = std::get_if<clause::With>(&a)) p = &w->projection;
      if (auto* r = std::get_if<clause::Return>(&a)) p = &r->projection;
      if (auto* order = std::get_if<clause::OrderBy>(&b); p && order) {
        lower_ordered_projection(*p, *order, out);
        i += 2;
        continue;
      }
      auto* history = std::get_if<clause::History>(&a);
      auto* window = std::get_if<clause::Window>(&b);
      if (history && window) {
        out.push_back(op::HistoryWindow{history->history, window->window});
        i += 2;
        continue;
      }
      auto* with = std::get_if<clause::With>(&a);
      auto* where = std::get_if<clause::Where>(&b);
      if (with && where) {
        out.push_back(project(Projection{false, with->projection.items}, true));
        out.push_back(op::Filter{where->expression});
        Projection narrowed = projection_binding_projection(with->projection.items);
        narrowed.distinct = with->projection.distinct;
        out.push_back(project(std::move(narrowed), false));
        i += 2;
        continue;
      }
    }
    lower_one(clauses[i], match_scope, out);
    ++i;
  }
  return out;
}

types::Result<PhysicalPlan> plan(BoundQuery bound) {
  PhysicalPlan out;
  Query& q = bound.query;
  if (auto* query = std::get_if<stmt::Query>(&q.statement)) {
    const QueryBody& body = query->body;
    QV_CHECK(validate_union_schemas(body));
    QV_CHECK(validate_order_by_projections(body.clauses));
    out.operators = lower(body.clauses);
    if (!has_return(body.clauses) && !bound.read_only) out.operators.push_back(op::Finish{});
    out.union_branches.reserve(body.unions.size());
    for (const auto& branch : body.unions) {
      QV_CHECK(validate_order_by_projections(branch.body));
      out.union_branches.push_back(UnionPlanBranch{branch.all, lower(branch.body)});
    }
  } else {
    out.operators.push_back(op::Statement{std::move(q.statement)});
  }
  if (q.at_time) QV_CHECK(validate_expression_existential_subqueries(*q.at_time));
  QV_CHECK(validate_operator_existential_subqueries(out.operators));
  for (const auto& branch : out.union_branches) QV_CHECK(validate_operator_existential_subqueries(branch.operators));
  out.dependencies = std::move(bound.dependencies);
  out.project = std::move(q.project);
  out.at_time = std::move(q.at_time);
  out.read_only = bound.read_only;
  out.write_layer = q.write_layer;
  out.visible_layers = q.read_layers;
  return out;
}

}  // namespace qv::cypher

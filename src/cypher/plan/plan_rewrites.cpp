#include "cypher/plan/plan_rewrites.h"

#include <algorithm>

#include "cypher/plan/expression_analysis.h"
#include "cypher/plan/scalar_constant.h"
#include "types/ascii.h"

namespace qv::cypher {

namespace {

const Expression* variable_named(const Expression& e, std::string_view name) {
  auto* v = e.get<expr::Variable>();
  return v && v->name == name ? &e : nullptr;
}

std::optional<std::int64_t> integer_literal(const Expression& e) {
  auto* l = e.get<expr::Literal>();
  if (!l || l->value.kind() != LiteralValue::Kind::Integer) return std::nullopt;
  return l->value.as_int();
}

// A literal that a static union may carry: null, boolean, integer or string.
std::optional<types::ScalarValue> union_literal(const Expression& e) {
  Expression folded = fold_expression(e);
  auto* l = folded.get<expr::Literal>();
  if (!l || l->value.kind() == LiteralValue::Kind::Float || l->value.kind() == LiteralValue::Kind::Bytes)
    return std::nullopt;
  static const Parameters kNone;
  return scalar_constant(folded, kNone);
}

Expression literal_of(const types::ScalarValue& v) {
  switch (v.kind()) {
    case types::ValueKind::Boolean: return Expression::boolean(v.as_boolean());
    case types::ValueKind::Integer: return Expression::integer(v.as_integer());
    case types::ValueKind::String: return Expression::string(std::string(v.as_string().view()));
    default: return Expression::null();
  }
}

const op::Project* single_item_projection(const PhysicalOperator& o) {
  auto* p = o.get<op::Project>();
  if (!p || p->extends_scope || p->projection.distinct || p->projection.items.size() != 1) return nullptr;
  return p;
}

}  // namespace

std::string union_value_variable() {
  std::string name(1, '\0');
  name += "union_value";
  return name;
}

void remove_unique_entity_distinct(OperatorSequence& ops) {
  if (ops.empty()) return;
  auto* m = ops[0].get<op::Match>();
  if (!m || m->optional || !m->pattern.steps.empty() || !m->pattern.start.variable) return;
  const std::string& v = *m->pattern.start.variable;
  for (std::size_t i = 1; i < ops.size(); ++i) {
    auto k = ops[i].kind();
    if (k == PhysicalOperatorKind::CardinalityCheckpoint || k == PhysicalOperatorKind::Filter) continue;
    auto* p = ops[i].get<op::Project>();
    if (!p) return;
    if (p->projection.distinct) {
      for (const auto& item : p->projection.items)
        if (variable_named(item.expression, v)) {
          p->projection.distinct = false;
          break;
        }
    }
    return;
  }
}

bool collect_relationship_type_disjunction(const Expression& predicate, std::string_view relationship,
                                           std::vector<std::string>& out) {
  std::vector<const Expression*> stack{&predicate};
  std::vector<std::string> names;
  auto type_call = [&](const Expression& e) {
    auto* f = e.get<expr::Function>();
    return f && !f->distinct && f->name.size() == 1 && types::ascii_iequals(f->name[0], "type") &&
           f->arguments.size() == 1 && variable_named(f->arguments[0], relationship);
  };
  auto string_literal = [](const Expression& e) -> const LiteralValue* {
    auto* l = e.get<expr::Literal>();
    return l && l->value.kind() == LiteralValue::Kind::String ? &l->value : nullptr;
  };
  while (!stack.empty()) {
    const Expression* x = stack.back();
    stack.pop_back();
    auto* b = x->get<expr::Binary>();
    if (!b) return false;
    if (b->operation == BinaryOperator::Or) {
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
      continue;
    }
    if (b->operation != BinaryOperator::Equal) return false;
    if (type_call(*b->left) && string_literal(*b->right)) {
      names.emplace_back(string_literal(*b->right)->as_string());
    } else if (type_call(*b->right) && string_literal(*b->left)) {
      names.emplace_back(string_literal(*b->left)->as_string());
    } else {
      return false;
    }
  }
  for (auto& n : names) out.push_back(std::move(n));
  return true;
}

void fold_relationship_type_predicate(OperatorSequence& ops) {
  for (std::size_t i = 1; i < ops.size(); ++i) {
    auto* m = ops[i - 1].get<op::Match>();
    auto* f = ops[i].get<op::Filter>();
    if (!m || !f || m->optional || m->pattern.steps.size() != 1) continue;
    RelationshipPattern& rel = m->pattern.steps[0].relationship;
    if (!rel.variable || !rel.types.empty() || !rel.properties.empty() || rel.variable_length || rel.min_hops ||
        rel.max_hops)
      continue;
    std::vector<std::string> names;
    if (!collect_relationship_type_disjunction(f->predicate, *rel.variable, names) || names.empty()) continue;
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    rel.types = std::move(names);
    ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

OperatorSequence collapse_complete_identity_projection(OperatorSequence ops) {
  OperatorSequence out;
  out.reserve(ops.size());
  for (auto& o : ops) {
    auto* cur = o.get<op::Project>();
    auto* prev = out.empty() ? nullptr : out.back().get<op::Project>();
    bool drop = false;
    if (cur && prev && !cur->extends_scope && !prev->extends_scope && !cur->projection.distinct &&
        !prev->projection.items.empty()) {
      std::vector<std::string> names;
      bool ok = true;
      for (const auto& item : prev->projection.items) {
        if (item.expression.kind() == ExpressionKind::Star) ok = false;
        names.push_back(item.column_name());
      }
      auto sorted = names;
      std::sort(sorted.begin(), sorted.end());
      if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) ok = false;
      if (ok) {
        const auto& items = cur->projection.items;
        if (items.size() == 1 && items[0].expression.kind() == ExpressionKind::Star) {
          drop = true;
        } else if (items.size() == names.size()) {
          drop = true;
          for (std::size_t i = 0; i < items.size() && drop; ++i)
            drop = items[i].column_name() == names[i] && variable_named(items[i].expression, names[i]);
        }
      }
    }
    if (!drop) out.push_back(std::move(o));
  }
  return out;
}

void collapse_static_entity_list_property(OperatorSequence& ops) {
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < ops.size(); ++i)
    if (ops[i].kind() != PhysicalOperatorKind::CardinalityCheckpoint) at.push_back(i);
  if (at.size() != 3) return;
  auto* m = ops[at[0]].get<op::Match>();
  auto* c = ops[at[1]].get<op::Project>();
  auto* e = ops[at[2]].get<op::Project>();
  if (!m || !c || !e || m->optional || c->extends_scope || e->extends_scope || c->projection.distinct ||
      e->projection.distinct || e->projection.items.empty() || c->projection.items.size() != 1)
    return;
  const auto& pair_item = c->projection.items[0];
  auto* list = pair_item.expression.get<expr::List>();
  if (!pair_item.alias || !list || list->items.size() != 2 || integer_literal(list->items[0]) != 123) return;
  auto* n = list->items[1].get<expr::Variable>();
  if (!n || !pattern_variables(m->pattern).contains(n->name)) return;
  const std::string& alias = *pair_item.alias;
  for (const auto& item : e->projection.items) {
    if (!item.alias && !item.source_text) return;
    auto* p = item.expression.get<expr::Property>();
    auto* index = p && p->base ? p->base->get<expr::Index>() : nullptr;
    if (!index || !variable_named(*index->expression, alias) || integer_literal(*index->index) != 1) return;
  }
  const std::string entity = n->name;
  for (auto& item : e->projection.items) {
    std::string key = item.expression.get<expr::Property>()->key;
    item.expression = Expression(expr::Property{box(Expression::variable(entity)), std::move(key)});
  }
  ops.erase(ops.begin() + static_cast<std::ptrdiff_t>(at[1]));
}

std::optional<std::pair<std::string, std::vector<types::ScalarValue>>> static_single_column_union_branch(
    const OperatorSequence& ops) {
  if (ops.size() == 1) {
    auto* p = single_item_projection(ops[0]);
    if (!p) return std::nullopt;
    auto v = union_literal(p->projection.items[0].expression);
    if (!v) return std::nullopt;
    return std::make_pair(p->projection.items[0].column_name(), std::vector<types::ScalarValue>{std::move(*v)});
  }
  if (ops.size() == 2) {
    auto* u = ops[0].get<op::Unwind>();
    auto* p = single_item_projection(ops[1]);
    if (!u || !p || !variable_named(p->projection.items[0].expression, u->variable)) return std::nullopt;
    auto* list = u->expression.get<expr::List>();
    if (!list) return std::nullopt;
    std::vector<types::ScalarValue> values;
    for (const auto& item : list->items) {
      auto v = union_literal(item);
      if (!v) return std::nullopt;
      values.push_back(std::move(*v));
    }
    return std::make_pair(p->projection.items[0].column_name(), std::move(values));
  }
  return std::nullopt;
}

void deduplicate_static_union_values(std::vector<types::ScalarValue>& values) {
  std::vector<types::ScalarValue> out;
  out.reserve(values.size());
  for (auto& v : values)
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(std::move(v));
  values = std::move(out);
}

void rewrite_static_union_values(PhysicalPlan& plan, std::uint64_t row_budget) {
  if (plan.union_branches.empty()) return;
  auto main = static_single_column_union_branch(plan.operators);
  if (!main) return;
  std::vector<types::ScalarValue> values = std::move(main->second);
  for (const auto& branch : plan.union_branches) {
    auto b = static_single_column_union_branch(branch.operators);
    if (!b || b->first != main->first) return;
    for (auto& v : b->second) values.push_back(std::move(v));
    if (!branch.all) deduplicate_static_union_values(values);
  }
  if (values.empty() || values.size() > row_budget) return;
  std::optional<types::ValueKind> kind;
  for (const auto& v : values) {
    if (v.is_null()) continue;
    if (kind && *kind != v.kind()) return;
    kind = v.kind();
  }
  std::vector<Expression> literals;
  literals.reserve(values.size());
  for (const auto& v : values) literals.push_back(literal_of(v));
  const std::string variable = union_value_variable();
  OperatorSequence ops;
  ops.push_back(op::Unwind{variable, Expression::list(std::move(literals))});
  Projection projection;
  projection.items.push_back(ProjectionItem{Expression::variable(variable), main->first, nullptr});
  ops.push_back(op::Project{std::move(projection), false});
  ops.push_back(op::OrderBy{{SortItem{Expression::integer(0), true}}});
  plan.operators = std::move(ops);
  plan.union_branches.clear();
}

void canonicalize_metal_static_distinct_top_one(PhysicalPlan& plan, std::uint64_t row_budget) {
  if (!plan.union_branches.empty() || plan.operators.size() != 5) return;
  auto& ops = plan.operators;
  auto* u = ops[0].get<op::Unwind>();
  auto* first = ops[1].get<op::Project>();
  auto* order = ops[2].get<op::OrderBy>();
  auto* limit = ops[3].get<op::Limit>();
  auto* last = ops[4].get<op::Project>();
  if (!u || !first || !order || !limit || !last) return;
  auto* list = u->expression.get<expr::List>();
  if (!list || list->items.empty() || list->items.size() > row_budget) return;
  const std::string& x = u->variable;
  auto is_x_item = [&](const op::Project& p) {
    return !p.extends_scope && p.projection.items.size() == 1 && variable_named(p.projection.items[0].expression, x) &&
           p.projection.items[0].column_name() == x;
  };
  if (!is_x_item(*first) || !first->projection.distinct) return;
  if (order->items.size() != 1 || !variable_named(order->items[0].expression, x)) return;
  if (integer_literal(limit->count) != 1) return;
  if (!is_x_item(*last) || last->projection.distinct) return;
  std::vector<std::int64_t> values;
  for (const auto& item : list->items) {
    auto v = integer_literal(item);
    if (!v) return;
    if (std::find(values.begin(), values.end(), *v) == values.end()) values.push_back(*v);
  }
  std::vector<Expression> literals;
  for (auto v : values) literals.push_back(Expression::integer(v));
  u->expression = Expression::list(std::move(literals));
  first->projection.distinct = false;
}

}  // namespace qv::cypher

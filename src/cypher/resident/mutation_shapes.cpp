// The SET and REMOVE statement shapes read before a program is built
// (mutation_shapes.h).
#include "cypher/resident/mutation_shapes.h"

#include <algorithm>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include "cypher/plan/expression_analysis.h"
#include "cypher/syntax/builtin.h"
#include "cypher/syntax/pattern_calls.h"
#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/mutation_continuation_compile.h"
#include "cypher/resident/segmented_compile.h"
#include "types/ascii.h"

namespace qv::cypher::resident::mutation_detail {

using execution::ResidentEntityBinding;

bool is_variable(const Expression& e, const std::string& name) {
  const auto* v = e.get<expr::Variable>();
  return v && v->name == name;
}

// A text literal or a parameter bound to text.
bool text_constant(const Expression& e, const Parameters& parameters) {
  if (const auto* l = e.get<expr::Literal>()) return l->value.kind() == LiteralValue::Kind::String;
  if (!std::holds_alternative<expr::Parameter>(e.node)) return false;
  const types::ScalarValue* v = bound_parameter_scalar(e, parameters);
  return v && v->kind() == types::ValueKind::String;
}

Expression property_of(const std::string& variable, const std::string& key) {
  return Expression(expr::Property{std::make_unique<Expression>(Expression::variable(variable)), key});
}

std::optional<CollectedSet> collected_entity_set(const PhysicalPlan& plan, const Parameters& parameters) {
  std::vector<const PhysicalOperator*> ops;
  for (const auto& o : plan.operators)
    if (!o.get<op::CardinalityCheckpoint>() && !o.get<op::Finish>()) ops.push_back(&o);
  if (ops.empty() || !plan.union_branches.empty() || plan.at_time) return std::nullopt;
  const auto* match = ops[0]->get<op::Match>();
  if (!match || match->optional || !match->pattern.steps.empty() || match->pattern.variable ||
      !match->pattern.start.variable)
    return std::nullopt;
  const std::string& a = *match->pattern.start.variable;
  std::size_t k = 1;
  while (k < ops.size() && ops[k]->get<op::Filter>()) ++k;
  if (ops.size() != k + 5) return std::nullopt;

  // WITH collect(a) AS c
  const auto* collect = ops[k]->get<op::Project>();
  if (!collect || collect->extends_scope || collect->projection.distinct || collect->projection.items.size() != 1)
    return std::nullopt;
  const auto& collected = collect->projection.items[0];
  const auto call = segmented_aggregate(collected.expression);
  if (!call || call->kind != execution::ResidentSegmentedAggregateKind::Collect || call->distinct || !call->input ||
      !is_variable(*call->input, a))
    return std::nullopt;
  const std::string c = collected.column_name();

  // WITH c, [x IN c | x.p] AS d, or [x IN c WHERE x.p = <text>] AS d
  const auto* derive = ops[k + 1]->get<op::Project>();
  if (!derive || derive->extends_scope || derive->projection.distinct || derive->projection.items.size() != 2)
    return std::nullopt;
  // The two items in either order.
  const bool kept_first = is_variable(derive->projection.items[0].expression, c);
  const auto& kept = derive->projection.items[kept_first ? 0 : 1];
  const auto& derived = derive->projection.items[kept_first ? 1 : 0];
  if (!is_variable(kept.expression, c) || kept.column_name() != c) return std::nullopt;
  const auto* comprehension = derived.expression.get<expr::ListComprehension>();
  if (!comprehension || !comprehension->list || !is_variable(*comprehension->list, c)) return std::nullopt;
  const std::string d = derived.column_name();
  if (d == c) return std::nullopt;
  const auto key_of = [&](const Expression& e) -> const std::string* {
    const auto* p = e.get<expr::Property>();
    return p && p->base && is_variable(*p->base, comprehension->variable) ? &p->key : nullptr;
  };
  CollectedSet out;
  std::optional<Expression> filter;
  if (comprehension->projection && !comprehension->predicate) {
    const std::string* key = key_of(*comprehension->projection);
    if (!key) return std::nullopt;
    out.listed = true;
    ProjectionItem item;
    item.expression = Expression::function({"collect"}, {}, false);
    item.expression.get<expr::Function>()->arguments.push_back(property_of(a, *key));
    item.alias = d;
    Projection projection;
    projection.items.push_back(std::move(item));
    out.read.operators.push_back(op::Project{std::move(projection), false});
  } else if (comprehension->predicate && !comprehension->projection) {
    const auto* eq = comprehension->predicate->get<expr::Binary>();
    if (!eq || eq->operation != BinaryOperator::Equal || !eq->left || !eq->right) return std::nullopt;
    const std::string* key = key_of(*eq->left);
    const Expression* text = eq->right.get();
    if (!key) {
      key = key_of(*eq->right);
      text = eq->left.get();
    }
    if (!key || !text_constant(*text, parameters)) return std::nullopt;
    filter = Expression::binary(property_of(a, *key), BinaryOperator::Equal, Expression(*text));
    ProjectionItem item;
    item.expression = Expression::function({"count"}, {}, false);
    item.expression.get<expr::Function>()->arguments.push_back(Expression(expr::Star{}));
    item.alias = d;
    Projection projection;
    projection.items.push_back(std::move(item));
    out.read.operators.push_back(op::Project{std::move(projection), false});
  } else {
    return std::nullopt;
  }

  // UNWIND c AS u
  const auto* unwind = ops[k + 2]->get<op::Unwind>();
  if (!unwind || !is_variable(unwind->expression, c)) return std::nullopt;
  const std::string& u = unwind->variable;
  if (u == c || u == d) return std::nullopt;

  // SET u.q = <text>
  const auto* set = ops[k + 3]->get<op::Set>();
  if (!set || set->items.size() != 1) return std::nullopt;
  const auto* assign = std::get_if<set_item::Property>(&set->items[0]);
  if (!assign || assign->target.variable != u || assign->event_time || !text_constant(assign->value, parameters))
    return std::nullopt;

  // RETURN u.q, d or size(d)
  const auto* ret = ops[k + 4]->get<op::Project>();
  if (!ret || ret->extends_scope || ret->projection.distinct || ret->projection.items.size() != 2) return std::nullopt;
  // The two items in either order.
  const auto reads_written = [&](const ProjectionItem& item) {
    const auto* p = item.expression.get<expr::Property>();
    return p && p->base && is_variable(*p->base, u);
  };
  out.read_first = !reads_written(ret->projection.items[0]);
  const auto& first = ret->projection.items[out.read_first ? 1 : 0];
  const auto& second = ret->projection.items[out.read_first ? 0 : 1];
  const auto* returned = first.expression.get<expr::Property>();
  if (!returned || !returned->base || !is_variable(*returned->base, u) || returned->key != assign->target.property)
    return std::nullopt;
  if (out.listed) {
    if (!is_variable(second.expression, d)) return std::nullopt;
  } else {
    const auto* size = second.expression.get<expr::Function>();
    if (!size || size->name.size() != 1 || !types::ascii_iequals(size->name[0], "size") || size->distinct ||
        size->arguments.size() != 1 || !is_variable(size->arguments[0], d))
      return std::nullopt;
  }
  out.written_column = first.column_name();
  out.read_column = second.column_name();
  if (out.written_column == out.read_column) return std::nullopt;

  // The MATCH part once for the writes, once for the read.
  out.writes = plan;
  out.writes.route_memo = std::make_shared<PlanRouteMemo>();
  out.writes.operators.clear();
  for (std::size_t i = 0; i < k; ++i) out.writes.operators.push_back(*ops[i]);
  PhysicalOperator write = *ops[k + 3];
  auto& item = std::get<set_item::Property>(write.get<op::Set>()->items[0]);
  item.target.variable = a;
  out.writes.operators.push_back(std::move(write));

  std::vector<PhysicalOperator> tail = std::move(out.read.operators);
  out.read = plan;
  out.read.route_memo = std::make_shared<PlanRouteMemo>();
  out.read.read_only = true;
  out.read.operators.clear();
  for (std::size_t i = 0; i < k; ++i) out.read.operators.push_back(*ops[i]);
  if (filter) out.read.operators.push_back(op::Filter{std::move(*filter)});
  for (auto& o : tail) out.read.operators.push_back(std::move(o));
  return out;
}

// A value the host gives the same on every row: a literal, a negated number
// literal or a parameter.
bool row_constant(const Expression& e) {
  if (e.get<expr::Literal>() || e.get<expr::Parameter>()) return true;
  const auto* u = e.get<expr::Unary>();
  return u && u->operation == UnaryOperator::Negative && u->operand && u->operand->get<expr::Literal>();
}

// The WHERE of an OPTIONAL MATCH as the pattern's own tests: the host nulls a
// row's optional names where no match passes it, as where no match passes
// the pattern. `w.k = c` (either way round, c constant) on the reached node
// or the walked relationship is the test `{k: c}` (both keep a match only
// where the equality is true), `true` is no test. False for any other
// conjunct, or a key tested twice. `m:L` is the pattern's label.
bool fold_optional_where(PatternStep& step, std::span<const PhysicalOperator> filters) {
  for (const auto& o : filters) {
    for (auto& conjunct : split_conjunction(o.get<op::Filter>()->predicate)) {
      if (const auto* l = conjunct.get<expr::Literal>();
          l && l->value.kind() == LiteralValue::Kind::Boolean && l->value.as_bool())
        continue;
      // `m:L`: the label in the pattern (the host reads the reached node
      // before either test).
      if (const auto* f = conjunct.get<expr::Function>();
          f && !f->distinct && f->name.size() == 1 && f->name[0] == kEntityLabelPredicateName) {
        const auto* subject = f->arguments.empty() ? nullptr : f->arguments[0].get<expr::Variable>();
        if (!subject || step.node.variable != subject->name || f->arguments.size() < 2) return false;
        for (std::size_t i = 1; i < f->arguments.size(); ++i) {
          const auto* label = f->arguments[i].get<expr::Literal>();
          if (!label || label->value.kind() != LiteralValue::Kind::String) return false;
          const std::string name(label->value.as_string());
          if (std::find(step.node.labels.begin(), step.node.labels.end(), name) == step.node.labels.end())
            step.node.labels.push_back(name);
        }
        continue;
      }
      const auto* eq = conjunct.get<expr::Binary>();
      if (!eq || eq->operation != BinaryOperator::Equal || !eq->left || !eq->right) return false;
      const Expression* read = eq->left.get();
      const Expression* value = eq->right.get();
      if (!read->get<expr::Property>()) std::swap(read, value);
      const auto* p = read->get<expr::Property>();
      const auto* base = p && p->base ? p->base->get<expr::Variable>() : nullptr;
      if (!base || !row_constant(*value)) return false;
      std::vector<MapEntry>* tests = nullptr;
      if (step.node.variable == base->name) {
        tests = &step.node.properties;
        step.node.property_predicate_present = true;
      } else if (step.relationship.variable == base->name) {
        tests = &step.relationship.properties;
      }
      if (!tests || std::any_of(tests->begin(), tests->end(), [&](const MapEntry& e) { return e.key == p->key; }))
        return false;
      tests->push_back(MapEntry{p->key, Expression(*value)});
    }
  }
  return true;
}

// `known` picks the walked part among those whose names the catalog knows.
std::optional<NullHop> null_hop(const PhysicalPlan& plan, const graph::NameCatalog& names, std::size_t known) {
  const auto& ops = plan.operators;
  if (ops.empty()) return std::nullopt;
  const auto* match = ops[0].get<op::Match>();
  if (!match || match->optional || !match->pattern.steps.empty() || match->pattern.variable ||
      !match->pattern.start.variable)
    return std::nullopt;
  const std::string& n = *match->pattern.start.variable;
  std::size_t at = 1;
  while (at < ops.size() && (ops[at].get<op::Filter>() || ops[at].get<op::CardinalityCheckpoint>())) ++at;
  // One or more OPTIONAL MATCH parts, each one step from n with its WHERE
  // right after it, then the writes.
  std::vector<OptionalPart> parts;
  std::vector<std::string> nulls;
  std::size_t next = at, end = at;
  for (;;) {
    const auto* hop = next < ops.size() ? ops[next].get<op::Match>() : nullptr;
    if (!hop || !hop->optional) break;
    std::size_t where = next + 1;
    while (where < ops.size() && ops[where].get<op::Filter>()) ++where;
    const Pattern& pattern = hop->pattern;
    if (pattern.variable || !(pattern.selector == PathSelector{}) || pattern.mode != PathMode::DifferentRelationships ||
        pattern.start.variable != n || !bare_node_pattern(pattern.start) || pattern.steps.size() != 1)
      return std::nullopt;
    OptionalPart part;
    part.walked = pattern.steps[0];
    part.hop = *hop;
    PatternStep& step = part.hop.pattern.steps[0];
    const RelationshipPattern& r = step.relationship;
    if (r.variable_length || r.min_hops || r.max_hops) return std::nullopt;
    if (!fold_optional_where(step, std::span(ops).subspan(next + 1, where - next - 1))) return std::nullopt;
    for (const auto* name : {&r.variable, &std::as_const(step).node.variable}) {
      if (!*name) continue;
      if (**name == n || std::find(nulls.begin(), nulls.end(), **name) != nulls.end()) return std::nullopt;
      nulls.push_back(**name);
      part.names.push_back(**name);
    }
    for (const auto& l : step.node.labels)
      if (!names.label_id(l)) part.empty_by_names = true;
    if (!r.types.empty() && std::none_of(r.types.begin(), r.types.end(),
                                         [&](const std::string& t) { return names.relationship_type_id(t); }))
      part.empty_by_names = true;
    parts.push_back(std::move(part));
    end = where;
    next = where;
    while (next < ops.size() && ops[next].get<op::CardinalityCheckpoint>()) ++next;
  }
  if (parts.empty() || next == ops.size() || !(ops[next].get<op::Set>() || ops[next].get<op::Remove>()))
    return std::nullopt;
  std::size_t walked = parts.size();
  std::size_t known_parts = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (parts[i].empty_by_names) continue;
    if (known_parts++ == known) walked = i;
  }
  if (walked == parts.size()) {
    if (known > 0) return std::nullopt;
    walked = 0;
  }
  NullHop out;
  out.known_parts = known_parts;
  static_cast<OptionalPart&>(out) = parts[walked];
  out.nulls = std::move(nulls);
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i == walked) continue;
    out.other_nulls.insert(out.other_nulls.end(), parts[i].names.begin(), parts[i].names.end());
    out.others.push_back(std::move(parts[i]));
  }
  out.plan = plan;
  out.plan.route_memo = std::make_shared<PlanRouteMemo>();
  out.plan.operators[at] = out.hop;
  out.plan.operators.erase(out.plan.operators.begin() + static_cast<std::ptrdiff_t>(at + 1),
                           out.plan.operators.begin() + static_cast<std::ptrdiff_t>(end));
  out.writes = out.plan;
  out.writes.route_memo = std::make_shared<PlanRouteMemo>();
  out.writes.operators.erase(out.writes.operators.begin() + static_cast<std::ptrdiff_t>(at));
  out.at = at;
  return out;
}

// Whether an expression of the operators names one of `names`.
bool names_any(std::vector<const Expression*> stack, const std::vector<std::string>& names) {
  while (!stack.empty()) {
    const Expression* e = stack.back();
    stack.pop_back();
    if (const auto* v = e->get<expr::Variable>(); v && std::find(names.begin(), names.end(), v->name) != names.end())
      return true;
    append_children(*e, stack);
  }
  return false;
}
bool names_any(std::span<const PhysicalOperator> ops, const std::vector<std::string>& names) {
  std::vector<const Expression*> stack;
  for (const auto& o : ops) push_row_expressions(o, stack);
  return names_any(std::move(stack), names);
}

// The tail after the writes with the names null on every row read as null:
// an item naming one keeps its column name. False where another operator
// names one, or the value programs take no such form.
bool read_nulls_as_null(std::vector<PhysicalOperator>& tail, const std::vector<std::string>& nulls) {
  for (auto& o : tail) {
    if (auto* project = o.get<op::Project>()) {
      for (auto& item : project->projection.items) {
        if (!names_any({&item.expression}, nulls)) continue;
        auto substituted = substitute_null_names(item.expression, nulls);
        if (!substituted) return false;
        if (!item.alias) item.alias = item.column_name();
        item.expression = std::move(*substituted);
      }
    } else if (auto* filter = o.get<op::Filter>()) {
      if (!names_any({&filter->predicate}, nulls)) continue;
      auto substituted = substitute_null_names(filter->predicate, nulls);
      if (!substituted) return false;
      filter->predicate = std::move(*substituted);
    } else if (names_any(std::span(&o, 1), nulls)) {
      return false;
    }
  }
  return true;
}

// The names a MATCH binds, each once, in the pattern's order.
std::vector<std::string> names_bound(const op::Match& match) {
  std::vector<std::string> bound;
  const auto bind = [&](const std::optional<std::string>& name) {
    if (name && std::find(bound.begin(), bound.end(), *name) == bound.end()) bound.push_back(*name);
  };
  bind(match.pattern.variable);
  bind(match.pattern.start.variable);
  for (const auto& step : match.pattern.steps) {
    bind(step.relationship.variable);
    bind(step.node.variable);
  }
  return bound;
}

// `MATCH ... [WHERE ...] WITH a, b [WHERE ...]` before the writes, where the
// WITH passes on every name the MATCH binds, each as itself: it changes no
// row, no order and no scope, so the statement is the one without it.
// None where there is no such WITH.
std::optional<PhysicalPlan> without_passing_with(const PhysicalPlan& plan) {
  const auto& ops = plan.operators;
  const auto* match = ops.empty() ? nullptr : ops[0].get<op::Match>();
  if (!match || match->optional) return std::nullopt;
  const std::vector<std::string> bound = names_bound(*match);
  std::vector<std::size_t> passing;
  for (std::size_t i = 1; i < ops.size(); ++i) {
    if (ops[i].get<op::Filter>() || ops[i].get<op::CardinalityCheckpoint>()) continue;
    const auto* project = ops[i].get<op::Project>();
    if (!project) break;
    const auto& items = project->projection.items;
    if (project->projection.distinct || items.size() != bound.size()) return std::nullopt;
    for (const auto& item : items) {
      const auto* v = item.expression.get<expr::Variable>();
      if (!v || (item.alias && *item.alias != v->name) || std::find(bound.begin(), bound.end(), v->name) == bound.end())
        return std::nullopt;
    }
    for (std::size_t a = 0; a < items.size(); ++a)
      for (std::size_t b = a + 1; b < items.size(); ++b)
        if (items[a].column_name() == items[b].column_name()) return std::nullopt;
    passing.push_back(i);
  }
  if (passing.empty()) return std::nullopt;
  PhysicalPlan out = plan;
  out.route_memo = std::make_shared<PlanRouteMemo>();
  for (auto it = passing.rbegin(); it != passing.rend(); ++it)
    out.operators.erase(out.operators.begin() + static_cast<std::ptrdiff_t>(*it));
  const std::size_t next = [&] {
    std::size_t k = 1;
    while (k < out.operators.size() &&
           (out.operators[k].get<op::Filter>() || out.operators[k].get<op::CardinalityCheckpoint>()))
      ++k;
    return k;
  }();
  // Only before the writes or the OPTIONAL MATCH parts before them: after
  // them a WITH is the tail's.
  const auto* optional = next < out.operators.size() ? out.operators[next].get<op::Match>() : nullptr;
  if (next == out.operators.size() || !(out.operators[next].get<op::Set>() || out.operators[next].get<op::Remove>() ||
                                        (optional && optional->optional)))
    return std::nullopt;
  return out;
}

// `MATCH ... [WHERE ...] WITH n AS m, ...` before the writes, where the WITH
// passes on every name the MATCH binds once, some under a new name: the
// rows are the same, so the MATCH part binds the new names instead and the
// WITH passes each on as itself. None where there is no such WITH, or a
// name the MATCH part reads cannot be renamed.
std::optional<PhysicalPlan> with_renamed_match(const PhysicalPlan& plan) {
  const auto& ops = plan.operators;
  const auto* match = ops.empty() ? nullptr : ops[0].get<op::Match>();
  if (!match || match->optional) return std::nullopt;
  const std::vector<std::string> bound = names_bound(*match);
  std::size_t with = 1;
  while (with < ops.size() && (ops[with].get<op::Filter>() || ops[with].get<op::CardinalityCheckpoint>())) ++with;
  const auto* project = with < ops.size() ? ops[with].get<op::Project>() : nullptr;
  if (!project || project->projection.distinct || project->projection.items.size() != bound.size()) return std::nullopt;
  std::vector<std::pair<std::string, std::string>> renames;
  std::vector<std::string> seen, names;
  for (const auto& item : project->projection.items) {
    const auto* v = item.expression.get<expr::Variable>();
    if (!v || std::find(bound.begin(), bound.end(), v->name) == bound.end() ||
        std::find(seen.begin(), seen.end(), v->name) != seen.end())
      return std::nullopt;
    seen.push_back(v->name);
    // The name the rows carry on: the alias, else the variable itself (its
    // source text may be spelled otherwise, `n` in backticks).
    const std::string name = item.alias ? *item.alias : v->name;
    if (std::find(names.begin(), names.end(), name) != names.end()) return std::nullopt;
    names.push_back(name);
    if (name != v->name) renames.emplace_back(v->name, name);
  }
  if (renames.empty()) return std::nullopt;
  // A WITH with its own WHERE: the planner's projection keeps the old
  // names beside the new ones for the WHERE, which may read either, up to
  // the WITH's own projection. A new name that is an old one would be two
  // things there.
  std::size_t scope_end = with + 1;
  if (project->extends_scope) {
    for (const auto& [from, to] : renames)
      if (std::find(bound.begin(), bound.end(), to) != bound.end()) return std::nullopt;
    while (scope_end < ops.size() &&
           (ops[scope_end].get<op::Filter>() || ops[scope_end].get<op::CardinalityCheckpoint>()))
      ++scope_end;
    const auto* closing = scope_end < ops.size() ? ops[scope_end].get<op::Project>() : nullptr;
    if (!closing || closing->extends_scope) return std::nullopt;
  }
  const auto renamed = [&](std::optional<std::string>& name) {
    if (!name) return;
    for (const auto& [from, to] : renames)
      if (*name == from) {
        *name = to;
        return;
      }
  };
  const auto rename = [&](Expression& e) {
    auto out = rename_variables(e, renames);
    if (!out) return false;
    e = std::move(*out);
    return true;
  };
  const auto rename_map = [&](std::vector<MapEntry>& entries) {
    for (auto& entry : entries)
      if (!rename(entry.value)) return false;
    return true;
  };
  PhysicalPlan out = plan;
  out.route_memo = std::make_shared<PlanRouteMemo>();
  auto& m = *out.operators[0].get<op::Match>();
  renamed(m.pattern.variable);
  renamed(m.pattern.start.variable);
  if (!rename_map(m.pattern.start.properties)) return std::nullopt;
  for (auto& step : m.pattern.steps) {
    renamed(step.relationship.variable);
    renamed(step.node.variable);
    if (!rename_map(step.relationship.properties) || !rename_map(step.node.properties)) return std::nullopt;
  }
  // How the MATCH finds its start nodes may name them too.
  if (auto* seek = m.access_path.get<access::StableIdSeek>()) {
    std::optional<std::string> name = seek->variable;
    renamed(name);
    seek->variable = *name;
    if (!rename(seek->id)) return std::nullopt;
  } else if (auto* scan = m.access_path.get<access::PropertyComparisonScan>()) {
    std::optional<std::string> name = scan->variable;
    renamed(name);
    scan->variable = *name;
    if (!rename(scan->value)) return std::nullopt;
  } else if (auto* index = m.access_path.get<access::IndexSeek>()) {
    for (auto& key : index->keys)
      if (!rename(key.second)) return std::nullopt;
  }
  for (std::size_t i = 1; i < scope_end; ++i)
    if (auto* filter = out.operators[i].get<op::Filter>(); filter && !rename(filter->predicate)) return std::nullopt;
  for (auto& item : out.operators[with].get<op::Project>()->projection.items) {
    const std::string name = item.alias ? *item.alias : item.expression.get<expr::Variable>()->name;
    item.expression = Expression::variable(name);
    item.alias.reset();
    item.source_text.reset();
  }
  return out;
}

}  // namespace qv::cypher::resident::mutation_detail

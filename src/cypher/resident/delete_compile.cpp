// The DELETE family's shapes around the request body: a first node or hop
// whose rows the rest repeats, the keys of an UNWIND, a hop that must be
// absent; and the family's entry points (the run is in delete_run.cpp).
#include "cypher/resident/delete_compile.h"

#include <algorithm>
#include <string>

#include "cypher/plan/projection_rules.h"
#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/delete_compile_internal.h"
#include "cypher/resident/pipeline_plan.h"
#include "execution/result/value.h"

namespace qv::cypher::resident {

using namespace delete_detail;

namespace {

// `UNWIND <list> AS i MATCH (n:L {k: i}) [DETACH] DELETE n`, or the key in
// a WHERE (`MATCH (n:L) WHERE n.k = i`, either side), or a field of rows
// the list holds as maps (`{k: row.id}`, a missing field null), nothing
// after the DELETE but FINISH. The host's rows are, per item of the list, the nodes
// whose k equals it, and its DELETE removes each node of any row once, in
// id order: what `MATCH (n:L) WHERE n.k IN <list>` deletes. Only what the
// host reads depends on the spelling: a key in the pattern is tested before
// a candidate is read, so only the nodes some item matches are; a WHERE
// runs after the MATCH read every candidate, on every row (none over an
// empty list).
struct KeyedUnwind {
  PhysicalPlan plan;  // the selection of every item's nodes at once
  bool reads_candidates = false;
  // The rows' fields as the list the selection's IN reads, under a name no
  // statement can spell, in place of the list of rows.
  std::optional<std::pair<std::string, execution::ResultValue>> fields;
  std::string rows_parameter;
};

std::optional<KeyedUnwind> keyed_unwind(const PhysicalPlan& plan, const Parameters& parameters) {
  if (plan.read_only || !plan.union_branches.empty() || plan.at_time) return std::nullopt;
  std::vector<const PhysicalOperator*> ops;
  for (const auto& o : plan.operators)
    if (!o.get<op::CardinalityCheckpoint>()) ops.push_back(&o);
  if (ops.size() < 3) return std::nullopt;
  const auto* unwind = ops[0]->get<op::Unwind>();
  const auto* match = ops[1]->get<op::Match>();
  if (!unwind || !match || match->optional) return std::nullopt;
  // A list the statement gives: a parameter holding one, or a list literal
  // (whose items the IN below takes as constants or not at all).
  bool empty = false;
  const execution::ResultValue::List* rows = nullptr;
  if (const auto* p = unwind->expression.get<expr::Parameter>()) {
    const auto it = parameters.find(p->name);
    rows = it == parameters.end() ? nullptr : it->second.as_list();
    if (!rows) return std::nullopt;
    empty = rows->empty();
  } else if (const auto* l = unwind->expression.get<expr::List>()) {
    empty = l->items.empty();
  } else {
    return std::nullopt;
  }
  const std::string& item = unwind->variable;
  const Pattern& pattern = match->pattern;
  const NodePattern& node = pattern.start;
  if (!pattern.steps.empty() || pattern.variable || !(pattern.selector == PathSelector{}) || !node.variable ||
      *node.variable == item)
    return std::nullopt;
  const std::string& name = *node.variable;
  // The access path is the pattern's own scan: a seek or a narrowed scan
  // would read otherwise.
  if (!match->access_path.get<access::Unplanned>() && !match->access_path.get<access::LabelScan>() &&
      !match->access_path.get<access::AllNodes>())
    return std::nullopt;
  // The item itself (no field) or a field of it.
  std::optional<std::string> field;
  const auto is_item = [&](const Expression& e) {
    if (const auto* v = e.get<expr::Variable>(); v && v->name == item) {
      field.reset();
      return true;
    }
    const auto* p = e.get<expr::Property>();
    const auto* v = p ? p->base->get<expr::Variable>() : nullptr;
    if (!v || v->name != item || !rows) return false;
    field = p->key;
    return true;
  };
  const auto key_of = [&](const Expression& e) -> std::optional<std::string> {
    const auto* p = e.get<expr::Property>();
    const auto* v = p ? p->base->get<expr::Variable>() : nullptr;
    if (!v || v->name != name) return std::nullopt;
    return p->key;
  };
  Pattern selected = pattern;
  std::optional<std::string> key;
  std::size_t next = 2;
  const auto keyed = std::find_if(node.properties.begin(), node.properties.end(),
                                  [&](const MapEntry& entry) { return is_item(entry.value); });
  bool in_where = false;
  if (keyed != node.properties.end()) {
    key = keyed->key;
    selected.start.properties.erase(selected.start.properties.begin() + (keyed - node.properties.begin()));
    selected.start.property_predicate_present = !selected.start.properties.empty();
  } else if (const auto* f = ops[2]->get<op::Filter>()) {
    const auto* b = f->predicate.get<expr::Binary>();
    if (!b || b->operation != BinaryOperator::Equal) return std::nullopt;
    if (is_item(*b->right)) key = key_of(*b->left);
    else if (is_item(*b->left)) key = key_of(*b->right);
    if (!key) return std::nullopt;
    in_where = true;
    next = 3;
  } else {
    return std::nullopt;
  }
  // The key once, and the item nowhere else.
  if (mentions(selected, item)) return std::nullopt;
  if (next >= ops.size()) return std::nullopt;
  const auto* deletion = ops[next]->get<op::Delete>();
  if (!deletion || deletion->expressions.size() != 1 || !deletion->expressions.front().get<expr::Variable>() ||
      deletion->expressions.front().get<expr::Variable>()->name != name)
    return std::nullopt;
  for (std::size_t i = next + 1; i < ops.size(); ++i)
    if (!ops[i]->get<op::Finish>()) return std::nullopt;

  KeyedUnwind out;
  Expression keys = unwind->expression;
  if (field) {
    // Each row's field; a row that is not a map (a null, whose field the
    // host reads as null, or a value it fails to read a field of) is the
    // host's.
    execution::ResultValue::List values;
    values.reserve(rows->size());
    for (const execution::ResultValue& row : *rows) {
      const auto* map = row.as_map();
      if (!map) return std::nullopt;
      const execution::ResultValue* value = map->find(*field);
      values.push_back(value ? *value : execution::ResultValue());
    }
    std::string hidden(1, '\0');
    hidden += "resident_delete_keys";
    out.fields.emplace(hidden, execution::ResultValue(std::move(values)));
    out.rows_parameter = unwind->expression.get<expr::Parameter>()->name;
    keys = Expression(expr::Parameter{hidden});
  }
  out.plan = reading_plan(plan);
  out.plan.read_only = false;
  out.plan.route_memo = std::make_shared<PlanRouteMemo>();
  op::Match m = *match;
  m.pattern = std::move(selected);
  out.plan.operators.push_back(std::move(m));
  Expression in = Expression::binary(Expression(expr::Property{box(Expression::variable(name)), *key}),
                                     BinaryOperator::In, std::move(keys));
  out.plan.operators.push_back(op::Filter{std::move(in)});
  for (std::size_t i = next; i < ops.size(); ++i) out.plan.operators.push_back(*ops[i]);
  out.reads_candidates = in_where && !empty;
  return out;
}

// `MATCH (n ...) WHERE NOT (n)-[:R]->(:M) [DETACH] DELETE n`: the nodes
// without such a hop (of any direction, types the catalog knows, far
// labels it knows), nothing after the DELETE but FINISH. The MATCH alone
// and the pattern as the OPTIONAL hop its absence keeps, unnamed in the
// statement (`OPTIONAL MATCH (n)-[h:R]->(:M) WITH n WHERE h IS NULL`).
struct AbsentHop {
  PhysicalPlan deletion;   // the MATCH and the DELETE
  PhysicalPlan selection;  // the MATCH, the OPTIONAL hop and its null test
};

std::optional<AbsentHop> absent_hop(const PhysicalPlan& plan, const graph::NameCatalog& names) {
  if (plan.read_only || !plan.union_branches.empty() || plan.at_time) return std::nullopt;
  std::vector<const PhysicalOperator*> ops;
  for (const auto& o : plan.operators)
    if (!o.get<op::CardinalityCheckpoint>()) ops.push_back(&o);
  if (ops.size() < 3) return std::nullopt;
  const auto* match = ops[0]->get<op::Match>();
  const auto* filter = ops[1]->get<op::Filter>();
  const auto* deletion = ops[2]->get<op::Delete>();
  if (!match || match->optional || !filter || !deletion) return std::nullopt;
  for (std::size_t i = 3; i < ops.size(); ++i)
    if (!ops[i]->get<op::Finish>()) return std::nullopt;
  const Pattern& first = match->pattern;
  if (!first.steps.empty() || first.variable || !(first.selector == PathSelector{}) || !first.start.variable)
    return std::nullopt;
  const std::string& name = *first.start.variable;
  if (deletion->expressions.size() != 1 || !deletion->expressions.front().get<expr::Variable>() ||
      deletion->expressions.front().get<expr::Variable>()->name != name)
    return std::nullopt;
  const auto* negation = filter->predicate.get<expr::Unary>();
  if (!negation || negation->operation != UnaryOperator::Not || !negation->operand) return std::nullopt;
  auto pattern = Expression::pattern_predicate_pattern(*negation->operand);
  if (!pattern || pattern->steps.size() != 1 || pattern->variable || !(pattern->selector == PathSelector{}) ||
      pattern->start.variable != name || !pattern->start.labels.empty() || !pattern->start.properties.empty() ||
      pattern->start.property_predicate_present)
    return std::nullopt;
  PatternStep step = pattern->steps.front();
  const RelationshipPattern& r = step.relationship;
  if (r.variable || r.variable_length || r.min_hops || r.max_hops || !r.properties.empty() || step.node.variable ||
      !step.node.properties.empty() || step.node.property_predicate_present)
    return std::nullopt;
  // A name the catalog does not know would drop out of the hop's tests.
  for (const auto& t : r.types)
    if (!names.relationship_type_id(t)) return std::nullopt;
  for (const auto& l : step.node.labels)
    if (!names.label_id(l)) return std::nullopt;

  AbsentHop out;
  out.deletion = plan;
  out.deletion.route_memo = std::make_shared<PlanRouteMemo>();
  std::erase_if(out.deletion.operators, [](const PhysicalOperator& o) { return o.get<op::Filter>() != nullptr; });
  out.selection = reading_plan(plan);
  out.selection.operators.push_back(*match);
  std::string hop(1, '\0');
  hop += "resident_delete_absent";
  step.relationship.variable = hop;
  Pattern walk;
  walk.start.variable = name;
  walk.steps.push_back(std::move(step));
  op::Match optional{std::move(walk), ScanAccessPath{access::BoundStart{}}, match->scope + 1, true};
  out.selection.operators.push_back(std::move(optional));
  // A WHERE right after an OPTIONAL MATCH would be the hop's own: the test
  // comes after the rows are made.
  out.selection.operators.push_back(project_names({name, hop}));
  out.selection.operators.push_back(op::Filter{Expression(expr::IsNull{box(Expression::variable(hop)), false})});
  out.selection.operators.push_back(project_names({name}));
  return out;
}

}  // namespace

namespace delete_detail {

types::Result<std::optional<GuardedDelete>> compile_guarded_delete(const PhysicalPlan& plan,
                                                                   const CompileInputs& inputs,
                                                                   const execution::ResidentWriteGeneration& target,
                                                                   bool sealed) {
  using Out = std::optional<GuardedDelete>;
  if (auto absent = absent_hop(plan, *inputs.catalog)) {
    std::optional<types::EntityKind> deleted_count;
    Ordering ordering;
    auto q = QV_TRY(compile_delete_body(absent->deletion, inputs, target, deleted_count, ordering, false, sealed));
    if (!q || q->selection.hop_count() != 0 || q->variable_path_selection || q->continuation ||
        !q->selection_filters.empty() || !q->read_selections.empty() || ordering.paged)
      return Out();
    auto compiled = QV_TRY(compile_selection(absent->selection, inputs));
    if (!compiled) return Out();
    execution::ResidentNodePipelineRequest s = std::move(compiled->pipeline);
    // The starts are the MATCH's own (its tests before the hop), each kept
    // where the hop found nothing.
    if (s.hop_count() != 1 || !s.expansion->optional || s.relationship_null_filter != std::optional<bool>(true) ||
        s.initial_optional || s.correlated_optional || !s.property_filters.empty() ||
        !s.expansion->end_predicates.empty() || !s.expansion->relationship_predicates.empty() ||
        s.labels != q->selection.labels || s.predicates != q->selection.predicates ||
        !q->selection.property_filters.empty())
      return Out();
    read_only_selection(s, q->project);
    s.max_output_rows = q->selection.max_output_rows;
    QV_CHECK(s.validate_mutation());
    q->selection = std::move(s);
    if (sealed) {
      q->seal();
      QV_CHECK(q->validate());
    }
    Out out(std::in_place);
    out->request = std::move(*q);
    return out;
  }
  if (auto keyed = keyed_unwind(plan, *inputs.parameters)) {
    std::optional<types::EntityKind> deleted_count;
    Ordering ordering;
    // The rows' fields stand for the rows, which nothing else reads.
    Parameters fields;
    CompileInputs keyed_inputs = inputs;
    if (keyed->fields) {
      for (const auto& [name, value] : *inputs.parameters)
        if (name != keyed->rows_parameter) fields.emplace(name, value);
      fields.insert(std::move(*keyed->fields));
      keyed_inputs.parameters = &fields;
    }
    // The host reads every candidate only where the WHERE ran on a row.
    auto q = QV_TRY(compile_delete_body(keyed->plan, keyed_inputs, target, deleted_count, ordering,
                                        !keyed->reads_candidates, sealed));
    if (!q || q->selection.hop_count() != 0 || q->variable_path_selection || q->continuation ||
        !q->selection_filters.empty() || ordering.paged ||
        (keyed->reads_candidates && (q->read_selections.size() != 1 || q->read_selections.front().hop_count() != 0)))
      return Out();
    Out out(std::in_place);
    out->request = std::move(*q);
    return out;
  }
  const auto guard = independent_first_node(plan);
  std::optional<types::EntityKind> deleted_count;
  Ordering ordering;
  // The answer for a request of the rest, with what its ordering leaves
  // for after the deletion.
  const auto answer = [&](ResidentDeleteRequest q) {
    Out out(std::in_place);
    out->request = std::move(q);
    out->deleted_count = deleted_count;
    out->ascending = ordering.ascending;
    out->after_aggregate = std::move(ordering.after_aggregate);
    out->constant = ordering.constant;
    return out;
  };
  // The read selection of a first MATCH's start candidates alone, which
  // the host reads before anything of the rest.
  const auto start_reads =
      [&](op::Match m,
          types::ProjectId project) -> types::Result<std::optional<execution::ResidentNodePipelineRequest>> {
    std::string hidden(1, '\0');
    hidden += "resident_delete_guard";
    if (!m.pattern.start.variable) m.pattern.start.variable = hidden;
    const std::string name = *m.pattern.start.variable;
    PhysicalPlan p = reading_plan(plan);
    p.operators.push_back(std::move(m));
    p.operators.push_back(project_names({name}));
    auto compiled = QV_TRY(compile_selection(p, inputs));
    if (!compiled) return std::nullopt;
    execution::ResidentNodePipelineRequest s = std::move(compiled->pipeline);
    if (s.hop_count() != 0 || s.offset != 0 || s.initial_optional || s.correlated_optional) return std::nullopt;
    read_only_selection(s, project);
    s.max_output_rows = std::max<std::uint64_t>(
        QV_TRY(s.maximum_pipeline_rows(inputs.graph->node_rows(), inputs.graph->edge_rows())), 1);
    QV_CHECK(s.validate_mutation());
    return std::optional(std::move(s));
  };
  const bool type_guard = plan.operators.size() >= 3 && unknown_type_guard(plan, *inputs.catalog);
  if (!guard && !type_guard) {
    auto q = QV_TRY(compile_delete_body(plan, inputs, target, deleted_count, ordering, false, sealed));
    if (!q) return Out();
    Out out = answer(std::move(*q));
    out->tail.paging = std::move(ordering.paging);
    out->paged = ordering.paged;
    out->before = std::move(ordering.before);
    return out;
  }
  if (plan.read_only || !plan.union_branches.empty() || plan.at_time) return Out();
  PhysicalPlan rest = plan;
  rest.operators.erase(rest.operators.begin());
  if (type_guard || unknown_lone_node(plan, 0, *inputs.catalog)) {
    // A first node of a label the catalog does not know, or a first hop
    // over only unknown types: no row, and the host reads nothing of the
    // rest, whose selection and read selections then carry a label no node
    // carries.
    auto q = QV_TRY(compile_delete_body(rest, inputs, target, deleted_count, ordering, false, false));
    if (!q || q->variable_path_selection || q->selection_is_statically_empty || ordering.paged) return Out();
    const auto carry_none = [&](execution::ResidentNodePipelineRequest& s) {
      s.labels.push_back(types::LabelId(inputs.catalog->next_label()));
      std::sort(s.labels.begin(), s.labels.end());
    };
    carry_none(q->selection);
    for (auto& s : q->read_selections) carry_none(s);
    if (type_guard) {
      // The host reads the hop's start candidates, then walks nothing.
      op::Match m = *plan.operators[0].get<op::Match>();
      m.pattern.steps.clear();
      auto s = QV_TRY(start_reads(std::move(m), q->project));
      if (!s) return Out();
      q->read_selections.insert(q->read_selections.begin(), std::move(*s));
    }
    if (sealed) {
      q->seal();
      QV_CHECK(q->validate());
    }
    Out out = answer(std::move(*q));
    out->tail.paging = std::move(ordering.paging);
    return out;
  }
  auto q = QV_TRY(compile_delete_body(rest, inputs, target, deleted_count, ordering, false, sealed));
  // Paging before the DELETE would page the repeated rows.
  if (!q || ordering.paged) return Out();
  // Each row of the rest comes once per guard node: counts of the rows and
  // a sum over them scale by the guard's nodes, and the rows' values repeat
  // before their paging (run_delete_plan).
  GuardTail tail;
  if (q->continuation && !guard_scaled(*q->continuation)) {
    auto taken = guard_paging(*q->continuation, q->selection.max_output_rows, inputs.row_budget);
    if (!taken) return Out();
    tail = std::move(*taken);
  }
  // An ORDER BY left only the rows' values to the continuation.
  if (ordering.ascending) tail.paging = std::move(ordering.paging);
  for (const auto& c : q->commands)
    if (c.selector.kind != ResidentDeleteTargetSelector::Kind::EachSelectedRow) return Out();
  auto s = QV_TRY(start_reads(*guard, q->project));
  if (!s) return Out();
  // The host reads the guard's nodes before anything of the rest.
  q->read_selections.insert(q->read_selections.begin(), *s);
  if (sealed) {
    q->seal();
    QV_CHECK(q->validate());
  }
  Out out = answer(std::move(*q));
  out->guard = std::move(*s);
  out->tail = std::move(tail);
  return out;
}

}  // namespace delete_detail

types::Result<std::optional<ResidentDeleteRequest>> compile_delete(const PhysicalPlan& plan,
                                                                   const CompileInputs& inputs,
                                                                   const execution::ResidentWriteGeneration& target) {
  auto guarded = QV_TRY(compile_guarded_delete(plan, inputs, target));
  // The request alone would count what the host fails to read, or give
  // the values a count or sum after the guard's paging folds.
  if (!guarded || guarded->deleted_count || guarded->ascending || guarded->tail.aggregate ||
      !guarded->after_aggregate.empty() || guarded->paged)
    return declined<ResidentDeleteRequest>();
  return std::optional<ResidentDeleteRequest>(std::move(guarded->request));
}

std::vector<std::string> deleted_rows_count_columns(const PhysicalPlan& plan) {
  const auto& ops = plan.operators;
  std::vector<std::string> out;
  for (std::size_t at = 0; at < ops.size(); ++at) {
    if (!ops[at].get<op::Delete>()) continue;
    const auto project = count_after(ops, at + 1, nullptr);
    if (project && *project)
      for (const auto& item : (*project)->projection.items) out.push_back(item.column_name());
    break;
  }
  return out;
}

}  // namespace qv::cypher::resident

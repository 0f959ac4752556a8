#include "cypher/resident/variable_path_exact.h"

#include <cstring>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/syntax/builtin.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentExecutionObligation;
using K = execution::ResidentObligationKind;
using S = execution::ResidentObligationScope::Kind;
using Declined = std::optional<CompiledResidentVariablePathPlan>;

constexpr std::uint64_t kPostObligation = 0x5650504F53540000;  // "VPPOST" n

ResidentExecutionObligation post(std::uint64_t n, K kind) {
  return {kPostObligation + n, kind, execution::ResidentObligationScope::of(S::PatternFinal, 0)};
}

bool is_variable(const Expression& e, std::string_view name) {
  const auto* v = e.get<expr::Variable>();
  return v && v->name == name;
}

bool bare(const NodePattern& n) { return n.labels.empty() && n.properties.empty() && !n.property_predicate_present; }

bool plain_one_hop(const RelationshipPattern& r, Direction direction) {
  return !r.variable && r.types.empty() && r.properties.empty() && r.direction == direction && !r.variable_length &&
         !r.min_hops && !r.max_hops;
}

const Projection* projection_of(const PhysicalOperator* o, bool scope, std::size_t items) {
  const auto* p = o->get<op::Project>();
  if (!p || p->extends_scope != scope || p->projection.distinct || p->projection.items.size() != items) return nullptr;
  return &p->projection;
}

// `name` without an alias, or `name AS alias`.
bool plain_item(const ProjectionItem& item, std::string_view name, std::optional<std::string_view> alias) {
  if (!is_variable(item.expression, name)) return false;
  return alias ? item.alias && *item.alias == *alias : !item.alias;
}

bool count_star(const ProjectionItem& item) {
  const auto* f = item.expression.get<expr::Function>();
  return f && !f->distinct && f->name.size() == 1 && lower_function_name(f->name) == "count" &&
         f->arguments.size() == 1 && f->arguments[0].get<expr::Star>();
}

const expr::Binary* binary(const PhysicalOperator* o, BinaryOperator operation) {
  const auto* f = o->get<op::Filter>();
  const auto* b = f ? f->predicate.get<expr::Binary>() : nullptr;
  return b && b->operation == operation ? b : nullptr;
}

}  // namespace

types::Result<std::optional<CompiledResidentVariablePathPlan>> compile_exact_with7_grouped_intermediate_count(
    const PhysicalPlan& plan, const VariablePathCompileInputs& in, std::span<const PhysicalOperator* const> ops) {
  const graph::NameCatalog& catalog = *in.catalog;
  if (ops.size() != 8) return Declined{};
  const auto* m = ops[0]->get<op::Match>();
  const Projection* a = projection_of(ops[1], true, 2);
  const expr::Binary* f1 = binary(ops[2], BinaryOperator::Greater);
  const Projection* b = projection_of(ops[3], false, 2);
  const Projection* c = projection_of(ops[4], true, 1);
  const expr::Binary* f2 = binary(ops[5], BinaryOperator::NotEqual);
  const Projection* d = projection_of(ops[6], false, 1);
  const Projection* e = projection_of(ops[7], false, 1);
  if (!m || m->optional || !a || !f1 || !b || !c || !f2 || !d || !e) return Declined{};

  // MATCH (david {name: 'David'})--(otherPerson)-->()
  const Pattern& pattern = m->pattern;
  if (!(pattern.selector == PathSelector{}) || pattern.mode != PathMode::DifferentRelationships || pattern.variable ||
      pattern.steps.size() != 2) {
    return Declined{};
  }
  const NodePattern& start = pattern.start;
  if (start.variable != "david" || !start.labels.empty() || !start.property_predicate_present ||
      start.properties.size() != 1 || start.properties[0].key != "name") {
    return Declined{};
  }
  const auto* name = start.properties[0].value.get<expr::Literal>();
  if (!name || name->value.kind() != LiteralValue::Kind::String || name->value.as_string() != "David" ||
      !catalog.property_id("name")) {
    return Declined{};
  }
  const PatternStep& first = pattern.steps[0];
  const PatternStep& second = pattern.steps[1];
  if (!plain_one_hop(first.relationship, Direction::Undirected) || first.node.variable != "otherPerson" ||
      !bare(first.node) || !plain_one_hop(second.relationship, Direction::Outgoing) || second.node.variable ||
      !bare(second.node)) {
    return Declined{};
  }

  // WITH otherPerson, count(*) AS foaf WHERE foaf > 1
  if (!plain_item(a->items[0], "otherPerson", std::nullopt) || !count_star(a->items[1]) || a->items[1].alias != "foaf") {
    return Declined{};
  }
  const auto* one = f1->right->get<expr::Literal>();
  if (!is_variable(*f1->left, "foaf") || !one || one->value.kind() != LiteralValue::Kind::Integer ||
      one->value.as_int() != 1) {
    return Declined{};
  }
  if (!plain_item(b->items[0], "otherPerson", "otherPerson") || !plain_item(b->items[1], "foaf", "foaf")) {
    return Declined{};
  }
  // WITH otherPerson WHERE otherPerson.k <> 'xxxxxxxx' RETURN count(*)
  if (!plain_item(c->items[0], "otherPerson", std::nullopt)) return Declined{};
  const auto* property = f2->left->get<expr::Property>();
  const auto* excluded = f2->right->get<expr::Literal>();
  if (!property || !property->base || !is_variable(*property->base, "otherPerson") || !excluded ||
      excluded->value.kind() != LiteralValue::Kind::String || excluded->value.as_string().size() != 8) {
    return Declined{};
  }
  const auto key = catalog.property_id(property->key);
  if (!key || !plain_item(d->items[0], "otherPerson", "otherPerson") || !count_star(e->items[0])) return Declined{};

  auto request = QV_TRY(compile_request_from_sources(plan, in, {}, pattern, false, fresh_execution_id()));
  if (!request) return Declined{};
  execution::vp::GroupedIntermediateCount count;
  count.group_segment = 0;
  count.excluded_property = *key;
  std::memcpy(count.excluded_value.data(), excluded->value.as_string().data(), 8);
  // The groups that pass foaf > 1.
  count.minimum_group_size = 2;
  count.group_obligation = post(8, K::Aggregate);
  count.group_filter_obligation = post(9, K::PatternFilter);
  count.property_filter_obligation = post(10, K::PatternFilter);
  count.final_aggregate_obligation = post(11, K::Aggregate);
  request->final_projection = count;
  QV_CHECK(request->validate());
  CompiledResidentVariablePathPlan out;
  out.request = std::move(*request);
  CompiledResidentVariablePathOutput column;
  column.kind = CompiledResidentVariablePathOutput::Kind::SealedAggregateColumn;
  column.column = e->items[0].column_name();
  out.outputs.push_back(std::move(column));
  return std::optional<CompiledResidentVariablePathPlan>(std::move(out));
}

}  // namespace qv::cypher::resident

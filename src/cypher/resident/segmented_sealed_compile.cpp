#include "cypher/resident/segmented_sealed_compile.h"

#include <algorithm>
#include <set>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/decline.h"
#include "cypher/resident/nullable_relation_plan.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/resident/quantifier_compile.h"
#include "cypher/resident/range_plan.h"
#include "cypher/resident/segmented_compile.h"
#include "cypher/syntax/expression_rules.h"
#include "types/ascii.h"
#include "cypher/view/graph_read_view.h"
#include "execution/backend/backend_road.h"
#include "execution/backend/execution_backend.h"
#include "execution/backend/resident_segmented.h"
#include "execution/row/binding.h"
#include "execution/row/row.h"

namespace qv::cypher::resident {
namespace {

namespace x = execution;
namespace src = execution::segmented_source;
namespace sop = execution::segmented_operation;
using types::ErrorCode;
using Scope = execution::ResidentObligationScope;
using ObligationKind = execution::ResidentObligationKind;
using Variant = execution::ResidentNullableRelationOutputSource::Variant;
using Compiled = types::Result<std::optional<CompiledSealedSegmentedPlan>>;
using Attempt = types::Result<std::optional<ResidentReadOutput>>;

Compiled declined() { return std::optional<CompiledSealedSegmentedPlan>(); }

// The high 32 bits of the obligation ids of each form: "SEGR", "SEGN".
constexpr std::uint64_t kRangeTag = std::uint64_t{0x53454752} << 32;
constexpr std::uint64_t kNullableTag = std::uint64_t{0x5345474e} << 32;

x::ResidentExecutionObligation source_obligation(std::uint64_t tag) {
  return {tag | 1, ObligationKind::Expression, Scope::of(Scope::Kind::Expression, x::kSegmentedSourceScope)};
}
x::ResidentExecutionObligation aggregate_obligation(std::uint64_t tag) {
  return {tag | 2, ObligationKind::Aggregate, Scope::of(Scope::Kind::PatternFinal)};
}
x::ResidentExecutionObligation reduction_obligation(std::uint64_t tag) {
  return {tag | 3, ObligationKind::Aggregate, Scope::of(Scope::Kind::Expression, 0)};
}

bool names_variable(const Expression& e, const std::string& name) {
  const auto* v = e.get<expr::Variable>();
  return v && v->name == name;
}

bool has_optional_match(const PhysicalPlan& plan) {
  return std::any_of(plan.operators.begin(), plan.operators.end(), [](const auto& o) {
    const auto* m = o.template get<op::Match>();
    return m && m->optional;
  });
}

// The value of a scalar cell of a validated relation; none for entities and
// lists.
std::optional<x::ResultValue> scalar_result(const x::ResidentSegmentedRelation& r, const x::ResidentSegmentedCell& c) {
  using Tag = x::ResidentSegmentedValueTag;
  switch (c.tag) {
    case Tag::Null: return x::ResultValue();
    case Tag::Integer: return x::ResultValue(types::ScalarValue::integer(static_cast<std::int64_t>(c.payload)));
    case Tag::Float: return x::ResultValue(types::ScalarValue::float_(std::bit_cast<double>(c.payload)));
    case Tag::Boolean: return x::ResultValue(types::ScalarValue::boolean(c.payload != 0));
    case Tag::String:
      return x::ResultValue(types::ScalarValue::string(
          std::string_view(reinterpret_cast<const char*>(r.arena.data()) + c.payload, c.auxiliary)));
    default: return std::nullopt;
  }
}

bool skipped(const PhysicalOperator& o) {
  return o.kind() == PhysicalOperatorKind::CardinalityCheckpoint || o.kind() == PhysicalOperatorKind::Finish;
}

}  // namespace

// The request of a program with an aggregate stage: the generation of the
// statement and the descriptor of its last aggregate.
x::ResidentSegmentedAggregationRequest sealed_segmented_request(x::ResidentSegmentedAggregationProgram program,
                                                                const ResidentInputs& in) {
  x::ResidentSegmentedAggregationRequest q;
  q.project = in.project;
  q.expected_bookmark = in.expected_bookmark;
  q.expected_graph_revision = in.graph->revision();
  q.expected_layout_version = in.graph->layout_version();
  q.execution = x::ResidentExecutionId::random();
  // The descriptor mirrors the last aggregate stage.
  const auto last = std::find_if(program.stages.rbegin(), program.stages.rend(), [](const auto& stage) {
    return std::holds_alternative<sop::Aggregate>(stage.operation);
  });
  if (last == program.stages.rend()) types::panic("a sealed segmented program without an aggregate stage");
  const auto& aggregate = std::get<sop::Aggregate>(last->operation);
  q.segmentation_obligation = last->obligation;
  for (std::uint16_t k = 0; k < aggregate.groups.size(); ++k) q.grouping_columns.push_back(k);
  for (const auto& r : aggregate.reductions) {
    q.aggregate_obligations.push_back(r.obligation);
    q.aggregates.push_back(
        {r.kind, r.input ? std::optional<std::uint16_t>(0) : std::nullopt, r.distinct, r.percentile});
  }
  program.catalog_generation = in.names->optimizer_generation();
  q.program = std::move(program);
  return q;
}

// The relation sized for the rows its program can produce on the image
// rather than for the statement's budget: the bound the program's groups,
// cells and scratch are sized by.
types::Result<void> size_nested_relation_for_image(x::ResidentNullableRelationRequest& request) {
  const auto& c = request.capacities;
  const std::uint64_t rows =
      std::min<std::uint64_t>(c.stage_output_rows.empty() ? 0 : c.stage_output_rows.back(), kLargeRowBudget);
  auto capacities = QV_TRY(x::ResidentNullableRelationCapacities::derive(
      request.program, c.node_slot_count, c.relationship_slot_count, c.visible_node_rows, c.visible_relationship_rows,
      rows, c.stage_walk_bounds));
  request = QV_TRY(x::ResidentNullableRelationRequest::build_with_predicates(
      request.generation, request.execution, std::move(request.program), std::move(request.predicate_program),
      std::move(capacities), 1));
  return {};
}

// Whether every aggregate of the program has no keys and nothing after the
// last makes rows: its answer is one row, however many rows enter it (the
// output's group bound also bounds each aggregate's groups).
bool keyless_last_aggregate(const x::ResidentSegmentedAggregationProgram& p) {
  bool aggregated = false;
  for (const auto& stage : p.stages) {
    if (std::holds_alternative<sop::Unwind>(stage.operation) && aggregated) return false;
    if (const auto* a = std::get_if<sop::Aggregate>(&stage.operation)) {
      if (!a->groups.empty()) return false;
      aggregated = true;
    }
  }
  return aggregated;
}

// Whether the CPU program takes the range's values straight into a keyless
// count, sum, average, minimum or maximum of them, past the LIMITs and the
// renames (WITH x AS y) between: it makes no row of the range then, so the
// range's length bounds no cells.
bool range_streams_into_aggregate(const x::ResidentSegmentedAggregationProgram& p) {
  const auto* range = std::get_if<src::Range>(&p.source);
  if (!range) return false;
  std::vector<x::ResidentQuantifierSlot> held{range->output};
  const auto holds = [&](const x::ResidentQuantifierExpression& e) {
    return e.kind == x::ResidentQuantifierExpression::Kind::Slot && std::ranges::find(held, e.slot) != held.end();
  };
  using K = x::ResidentSegmentedAggregateKind;
  for (const auto& stage : p.stages) {
    if (std::holds_alternative<sop::Limit>(stage.operation)) continue;
    if (const auto* o = std::get_if<sop::Project>(&stage.operation)) {
      if (o->bindings.empty() || !std::ranges::all_of(o->bindings, [&](const auto& b) { return holds(b.expression); }))
        return false;
      std::vector<x::ResidentQuantifierSlot> next = o->keep_scope ? held : std::vector<x::ResidentQuantifierSlot>{};
      for (const auto& b : o->bindings) {
        std::erase(next, b.output);
        next.push_back(b.output);
      }
      held = std::move(next);
      continue;
    }
    const auto* a = std::get_if<sop::Aggregate>(&stage.operation);
    if (!a || !a->groups.empty() || a->reductions.empty()) return false;
    return std::ranges::all_of(a->reductions, [&](const auto& r) {
      if (r.distinct) return false;
      if (r.kind == K::CountAll) return true;
      const bool streamed = r.kind == K::CountValue || r.kind == K::Sum || r.kind == K::Average ||
                            r.kind == K::Minimum || r.kind == K::Maximum;
      return streamed && r.input && holds(*r.input);
    });
  }
  return false;
}

Compiled compile_segmented_range_aggregation(const PhysicalPlan& plan, const ResidentInputs& in) {
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty() || in.row_budget == 0) return declined();
  std::optional<x::ResidentRangeProgramRequest> range;
  std::optional<std::string> variable;  // the range's values, renamed by WITH x AS y
  std::vector<std::uint32_t> limits;
  std::optional<std::string> output;
  for (const PhysicalOperator& o : plan.operators) {
    if (skipped(o)) continue;
    if (output) return declined();  // nothing may follow the sum
    if (const auto* u = o.get<op::Unwind>()) {
      if (range) return declined();
      range = compile_range_call(u->expression, *in.parameters, UINT64_MAX);
      if (!range) return declined();
      variable = u->variable;
    } else if (const auto* p = o.get<op::Project>()) {
      if (!range || p->projection.distinct || p->projection.items.size() != 1) return declined();
      const ProjectionItem& item = p->projection.items[0];
      if (!expression::contains_aggregate(item.expression)) {
        if (!names_variable(item.expression, *variable)) return declined();
        variable = item.column_name();
        continue;
      }
      const auto call = segmented_aggregate(item.expression);
      if (p->extends_scope || !call || call->kind != x::ResidentSegmentedAggregateKind::Sum || call->distinct ||
          !call->input || !names_variable(*call->input, *variable)) {
        return declined();
      }
      output = item.column_name();
    } else if (const auto* l = o.get<op::Limit>()) {
      if (!range) return declined();
      const auto rows = non_negative_count(l->count, *in.parameters);
      // A LIMIT past 32 bits has no stage; the host answers it.
      if (!rows || *rows > UINT32_MAX) return declined();
      limits.push_back(static_cast<std::uint32_t>(*rows));
    } else {
      return declined();
    }
  }
  if (!output || limits.empty() || limits.size() > 63) return declined();
  // The host cuts the range to its first LIMIT and checks that against the
  // row budget; where that fails, its error is the answer.
  if (const auto values = range->value_count()) {
    if (std::min<std::uint64_t>(*values, limits[0]) > in.row_budget) return declined();
  }

  x::ResidentSegmentedAggregationProgram p;
  p.slot_count = 2;  // the range's value, the sum
  p.source = src::Range{*range, 0, source_obligation(kRangeTag)};
  for (std::size_t i = 0; i < limits.size(); ++i) {
    const auto index = static_cast<std::uint16_t>(i);
    p.stages.push_back(
        {sop::Limit{limits[i]},
         {kRangeTag | (0x100 + i), ObligationKind::Expression, Scope::of(Scope::Kind::Expression, index)}});
  }
  sop::Aggregate sum;
  sum.reductions.push_back({1, x::ResidentSegmentedAggregateKind::Sum, x::ResidentQuantifierExpression::of_slot(0),
                            false, std::nullopt, reduction_obligation(kRangeTag)});
  p.stages.push_back({std::move(sum), aggregate_obligation(kRangeTag)});
  p.outputs = {{*output, 1}};
  // A budget past 32 bits bounds nothing the first LIMIT has not.
  p.maximum_intermediate_rows = static_cast<std::uint32_t>(std::min<std::uint64_t>(in.row_budget, UINT32_MAX));
  CompiledSealedSegmentedPlan compiled{sealed_segmented_request(std::move(p), in), {*output}};
  compiled.request.maximum_output_groups = 1;
  compiled.request.maximum_output_cells = 1;
  QV_CHECK(x::ResidentSegmentedAggregationRequest::validate(compiled.request));
  return std::optional(std::move(compiled));
}

Compiled compile_segmented_nullable_is_null_count(const PhysicalPlan& plan, const ResidentInputs& in,
                                                  const execution::ResidentReference& image) {
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty() || in.row_budget < kLargeRowBudget) {
    return declined();
  }
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < plan.operators.size(); ++i) {
    const auto* p = plan.operators[i].get<op::Project>();
    if (!p || p->extends_scope) continue;
    const auto& items = p->projection.items;
    if (std::none_of(items.begin(), items.end(),
                     [](const auto& item) { return expression::contains_aggregate(item.expression); })) {
      continue;
    }
    if (at) return declined();
    at = i;
  }
  if (!at) return declined();
  const Projection& projection = plan.operators[*at].get<op::Project>()->projection;
  if (projection.distinct || projection.items.size() != 2) return declined();
  std::optional<std::size_t> count, key;
  std::string variable;
  for (std::size_t i = 0; i < 2; ++i) {
    const ProjectionItem& item = projection.items[i];
    const auto call = segmented_aggregate(item.expression);
    const auto* test = item.expression.get<expr::IsNull>();
    const auto* tested = test ? test->expression->get<expr::Variable>() : nullptr;
    if (call && call->kind == x::ResidentSegmentedAggregateKind::CountAll && !count) {
      count = i;
    } else if (test && !test->negated && tested && !key) {
      key = i;
      variable = tested->name;
    } else {
      return declined();
    }
  }
  std::vector<std::string> columns{projection.items[0].column_name(), projection.items[1].column_name()};
  if (!count || !key || columns[0] == columns[1]) return declined();

  // The relation returns the tested binding alone.
  PhysicalPlan rows = plan;
  auto& rewritten = rows.operators[*at].get<op::Project>()->projection;
  ProjectionItem relationship;
  relationship.expression = Expression::variable(variable);
  relationship.alias = "__quorvanta_nullable_relationship";
  rewritten.items = {std::move(relationship)};
  auto compiled = compile_nullable_relation_plan(rows, in, image);
  if (!compiled && leaves_to_host(compiled.error())) return declined();
  auto relation = QV_TRY(std::move(compiled));
  if (!relation || relation->outputs.size() != 1) return declined();
  const auto& out = relation->outputs[0];
  using Derived = CompiledResidentNullableRelationOutput::Derived;
  if (out.kind != x::ResidentNullableRelationBindingKind::Relationship || out.property || out.unknown_property ||
      out.derived != Derived::None || out.hidden || out.typed) {
    return declined();
  }
  const auto* last = x::resident_segmented_final_projection(relation->request);
  if (!last || last->bindings.size() != 1 ||
      last->bindings[0].source.variant != x::ResidentNullableRelationOutputSource::Variant::Entity ||
      last->bindings[0].source.kind() != x::ResidentNullableRelationBindingKind::Relationship) {
    return declined();
  }

  if (auto tight = size_nested_relation_for_image(relation->request); !tight) {
    if (leaves_to_host(tight.error())) return declined();
    return std::unexpected(tight.error());
  }
  x::ResidentSegmentedAggregationProgram p;
  p.slot_count = 3;  // the relationship, whether it is null, the count
  p.maximum_intermediate_rows = relation->request.capacities.max_output_rows;
  p.source = src::NullableRelationship{std::move(relation->request), 0, 0, source_obligation(kNullableTag)};
  x::ResidentQuantifierExpression is_null;
  is_null.kind = x::ResidentQuantifierExpression::Kind::IsNull;
  is_null.children.push_back(x::ResidentQuantifierExpression::of_slot(0));
  sop::Aggregate aggregate;
  aggregate.groups.push_back({1, std::move(is_null)});
  aggregate.reductions.push_back({2, x::ResidentSegmentedAggregateKind::CountAll, std::nullopt, false, std::nullopt,
                                  reduction_obligation(kNullableTag)});
  p.stages.push_back({std::move(aggregate), aggregate_obligation(kNullableTag)});
  for (std::size_t i = 0; i < 2; ++i) p.outputs.push_back({columns[i], static_cast<std::uint16_t>(i == *key ? 1 : 2)});
  // Result column i reads item i; positions are 16-bit.
  if (columns.size() > 65536) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "resident nullable-count output mapping exceeds u16");
  }
  CompiledSealedSegmentedPlan compiled_plan{sealed_segmented_request(std::move(p), in), std::move(columns)};
  compiled_plan.request.maximum_output_groups = static_cast<std::uint32_t>(std::min<std::uint64_t>(in.row_budget, 2));
  compiled_plan.request.maximum_output_cells = 2 * compiled_plan.request.maximum_output_groups;
  QV_CHECK(x::ResidentSegmentedAggregationRequest::validate(compiled_plan.request));
  return std::optional(std::move(compiled_plan));
}

Compiled compile_segmented_graph_aggregation(const PhysicalPlan& plan, const ResidentInputs& in,
                                             const execution::ResidentReference& image) {
  // Plain MATCH reads are the node pipeline's, and the host-built route's.
  if (!has_optional_match(plan) || in.row_budget < kLargeRowBudget) return declined();
  const auto shape = segmented_aggregation_shape(plan);
  if (!shape) return declined();
  for (const auto& a : shape->aggregates) {
    if (a.kind == x::ResidentSegmentedAggregateKind::Collect) return declined();
  }
  auto compiled = compile_nullable_relation_plan(shape->rows, in, image);
  if (!compiled && leaves_to_host(compiled.error())) return declined();
  auto relation = QV_TRY(std::move(compiled));
  if (!relation) return declined();
  const auto* last = x::resident_segmented_final_projection(relation->request);
  const std::size_t width = relation->outputs.size();
  if (!last || last->bindings.size() != width || width > 256) return declined();
  using Derived = CompiledResidentNullableRelationOutput::Derived;
  for (const auto& o : relation->outputs) {
    // Text and mixed properties are read on the graph, which a program
    // does not do; entities and number columns are the relation's own.
    if (o.hidden || o.derived != Derived::None || o.unknown_property || (o.property && !o.typed)) return declined();
  }
  // A graph source binds entities and stored property columns only: a
  // converted column (toString, toFloat, toInteger of a property) is refused.
  for (const auto& b : last->bindings) {
    switch (b.source.variant) {
      case Variant::Entity:
      case Variant::IntegerProperty:
      case Variant::FloatProperty:
      case Variant::StringProperty:
      case Variant::NullProperty: continue;
      default: return declined();
    }
  }

  if (auto tight = size_nested_relation_for_image(relation->request); !tight) {
    if (leaves_to_host(tight.error())) return declined();
    return std::unexpected(tight.error());
  }
  const std::uint64_t tag = std::uint64_t{0x53454747} << 32;  // "SEGG"
  const auto keys = shape->keys;
  const auto slot_count = width + keys + shape->aggregates.size();
  if (slot_count > 128) return declined();
  x::ResidentSegmentedAggregationProgram p;
  p.slot_count = static_cast<std::uint16_t>(slot_count);
  p.maximum_intermediate_rows = relation->request.capacities.max_output_rows;
  src::GraphRelation source;
  for (std::size_t c = 0; c < width; ++c) {
    source.bindings.push_back({static_cast<std::uint16_t>(c), static_cast<x::ResidentQuantifierSlot>(c)});
  }
  source.obligation = source_obligation(tag);
  sop::Aggregate aggregate;
  // The relation's columns are the keys, then the aggregates' arguments.
  for (std::uint16_t k = 0; k < keys; ++k) {
    aggregate.groups.push_back(
        {static_cast<x::ResidentQuantifierSlot>(width + k), x::ResidentQuantifierExpression::of_slot(k)});
  }
  for (std::size_t j = 0; j < shape->aggregates.size(); ++j) {
    const auto& a = shape->aggregates[j];
    std::optional<x::ResidentQuantifierExpression> input;
    if (a.input_column) input = x::ResidentQuantifierExpression::of_slot(*a.input_column);
    aggregate.reductions.push_back({static_cast<x::ResidentQuantifierSlot>(width + keys + j),
                                    a.kind,
                                    std::move(input),
                                    a.distinct,
                                    a.percentile,
                                    {tag | (0x100 + j), ObligationKind::Aggregate,
                                     Scope::of(Scope::Kind::Expression, static_cast<std::uint16_t>(j))}});
  }
  const std::uint64_t rows = relation->request.capacities.max_output_rows;
  source.request = std::move(relation->request);
  p.source = std::move(source);
  p.stages.push_back({std::move(aggregate), aggregate_obligation(tag)});
  std::vector<std::string> columns;
  for (const auto& o : shape->outputs) {
    p.outputs.push_back({o.name, static_cast<x::ResidentQuantifierSlot>(width + o.column)});
    columns.push_back(o.name);
  }
  CompiledSealedSegmentedPlan compiled_plan{sealed_segmented_request(std::move(p), in), std::move(columns)};
  // More groups than the cells hold fail the run, and the host answers.
  const std::uint64_t groups =
      keys == 0 ? 1 : std::clamp<std::uint64_t>(rows, 1, x::kSegmentedMaxCells / shape->outputs.size());
  compiled_plan.request.maximum_output_groups = static_cast<std::uint32_t>(groups);
  compiled_plan.request.maximum_output_cells = static_cast<std::uint32_t>(groups * shape->outputs.size());
  // A request past the program form's admission is the host's to answer.
  if (auto valid = x::ResidentSegmentedAggregationRequest::validate(compiled_plan.request); !valid) {
    if (leaves_to_host(valid.error())) return declined();
    return std::unexpected(valid.error());
  }
  return std::optional(std::move(compiled_plan));
}

namespace {

// MATCH (n) UNWIND keys(n) AS k RETURN DISTINCT k, or the same over the
// relationships of one type matched undirected between anonymous nodes.
struct PropertyKeysShape {
  std::size_t match = 0, unwind = 0;  // operator positions
  std::string entity;
  x::ResidentQuantifierEntityKind kind = x::ResidentQuantifierEntityKind::Node;
  std::string output;
};

std::optional<PropertyKeysShape> property_keys_shape(const PhysicalPlan& plan) {
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty()) return std::nullopt;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < plan.operators.size(); ++i) {
    if (!skipped(plan.operators[i])) at.push_back(i);
  }
  if (at.size() != 3) return std::nullopt;
  const auto* match = plan.operators[at[0]].get<op::Match>();
  const auto* unwind = plan.operators[at[1]].get<op::Unwind>();
  const auto* project = plan.operators[at[2]].get<op::Project>();
  if (!match || !unwind || !project || project->extends_scope) return std::nullopt;

  PropertyKeysShape shape;
  shape.match = at[0];
  shape.unwind = at[1];
  const Pattern& pattern = match->pattern;
  const auto plain = [](const NodePattern& n) {
    return n.labels.empty() && n.properties.empty() && !n.property_predicate_present;
  };
  if (pattern.variable || pattern.selector.kind != PathSelector::Kind::All ||
      pattern.mode != PathMode::DifferentRelationships || !plain(pattern.start)) {
    return std::nullopt;
  }
  if (pattern.steps.empty()) {
    if (!pattern.start.variable) return std::nullopt;
    shape.entity = *pattern.start.variable;
  } else if (pattern.steps.size() == 1) {
    const PatternStep& step = pattern.steps[0];
    const RelationshipPattern& r = step.relationship;
    if (pattern.start.variable || step.node.variable || !plain(step.node) || !r.variable || r.types.size() != 1 ||
        !r.properties.empty() || r.variable_length || r.min_hops || r.max_hops ||
        r.direction != Direction::Undirected) {
      return std::nullopt;
    }
    shape.entity = *r.variable;
    shape.kind = x::ResidentQuantifierEntityKind::Relationship;
  } else {
    return std::nullopt;
  }
  const auto* keys = unwind->expression.get<expr::Function>();
  if (!keys || keys->distinct || keys->name.size() != 1 || keys->arguments.size() != 1 ||
      !names_variable(keys->arguments[0], shape.entity)) {
    return std::nullopt;
  }
  std::string name = keys->name[0];
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  if (name != "keys") return std::nullopt;
  const Projection& projection = project->projection;
  if (!projection.distinct || projection.items.size() != 1 ||
      !names_variable(projection.items[0].expression, unwind->variable)) {
    return std::nullopt;
  }
  shape.output = projection.items[0].column_name();
  if (shape.output.empty()) return std::nullopt;
  return shape;
}

}  // namespace

Compiled compile_segmented_property_keys_distinct(const PhysicalPlan& plan, const ResidentInputs& in,
                                                  const execution::ResidentReference& image) {
  if (in.row_budget < kLargeRowBudget) return declined();
  const auto shape = property_keys_shape(plan);
  if (!shape) return declined();
  const auto kind = shape->kind;
  const std::string& output = shape->output;

  // The relation returns the entity alone. An optional entity's null row
  // has no keys, so the MATCH may as well be mandatory.
  PhysicalPlan rows = plan;
  rows.operators.erase(rows.operators.begin() + static_cast<std::ptrdiff_t>(shape->unwind), rows.operators.end());
  rows.operators[shape->match].get<op::Match>()->optional = false;
  ProjectionItem item;
  item.expression = Expression::variable(shape->entity);
  item.alias = std::string("\0quorvanta_property_keys_entity", 31);
  Projection only;
  only.items.push_back(std::move(item));
  rows.operators.push_back(op::Project{std::move(only), false});
  auto compiled = compile_nullable_relation_plan(rows, in, image, true);
  if (!compiled && leaves_to_host(compiled.error())) return declined();
  auto relation = QV_TRY(std::move(compiled));
  if (!relation || relation->outputs.size() != 1) return declined();
  const auto& out = relation->outputs[0];
  using Derived = CompiledResidentNullableRelationOutput::Derived;
  const auto binding = kind == x::ResidentQuantifierEntityKind::Node
                           ? x::ResidentNullableRelationBindingKind::Node
                           : x::ResidentNullableRelationBindingKind::Relationship;
  if (out.kind != binding || out.property || out.unknown_property || out.derived != Derived::None || out.hidden ||
      out.typed) {
    return declined();
  }
  if (auto tight = size_nested_relation_for_image(relation->request); !tight) {
    if (leaves_to_host(tight.error())) return declined();
    return std::unexpected(tight.error());
  }

  std::vector<x::ResidentSegmentedPropertyKeyDescriptor> descriptors;
  for (const auto& [property, text] : in.names->properties()) {
    if (text.empty()) return declined();
    descriptors.push_back({property, std::string(text)});
  }
  if (descriptors.size() > x::kSegmentedProgramMaxListItems) return declined();
  // Past these bounds the form fails; the runner leaves the statement to
  // the host, which answers it with its own value or error.
  const std::uint64_t rows_in = relation->request.capacities.max_output_rows;
  std::uint64_t unwound = 0;
  if (__builtin_mul_overflow(rows_in, std::uint64_t{descriptors.size()}, &unwound) || unwound > UINT32_MAX) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "property-keys UNWIND capacity exceeds u32");
  }
  std::uint64_t arena = 0;
  for (const auto& d : descriptors) {
    if (__builtin_add_overflow(arena, std::uint64_t{d.name.size()}, &arena)) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "property-keys output byte capacity overflow");
    }
  }
  if (arena > UINT32_MAX) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "property-keys output byte capacity exceeds u32");
  }

  const std::uint64_t tag = std::uint64_t{0x5345474b} << 32;  // "SEGK"
  x::ResidentSegmentedAggregationProgram p;
  p.slot_count = 5;  // the entity, its keys, one key, the key as group, the count
  p.maximum_intermediate_rows = static_cast<std::uint32_t>(unwound);
  p.maximum_list_items = static_cast<std::uint32_t>(descriptors.size());
  src::GraphRelation source;
  source.bindings.push_back({0, 0});
  source.obligation = source_obligation(tag);
  source.request = std::move(relation->request);
  p.source = std::move(source);
  const auto expression_obligation = [&](std::uint64_t low, std::uint16_t scope) {
    return x::ResidentExecutionObligation{tag | low, ObligationKind::Expression,
                                          Scope::of(Scope::Kind::Expression, scope)};
  };
  const std::size_t key_count = descriptors.size();
  p.stages.push_back({sop::PropertyKeys{0, kind, std::move(descriptors), 1}, expression_obligation(2, 0)});
  p.stages.push_back({sop::Unwind{x::ResidentQuantifierExpression::of_slot(1), 2}, expression_obligation(3, 1)});
  sop::Aggregate distinct;
  distinct.groups.push_back({3, x::ResidentQuantifierExpression::of_slot(2)});
  distinct.reductions.push_back({4,
                                 x::ResidentSegmentedAggregateKind::CountAll,
                                 std::nullopt,
                                 false,
                                 std::nullopt,
                                 {tag | 5, ObligationKind::Aggregate, Scope::of(Scope::Kind::Expression, 0)}});
  p.stages.push_back({std::move(distinct), {tag | 4, ObligationKind::Aggregate, Scope::of(Scope::Kind::PatternFinal)}});
  p.outputs.push_back({output, 3});
  CompiledSealedSegmentedPlan compiled_plan{sealed_segmented_request(std::move(p), in), {output}};
  const auto groups =
      static_cast<std::uint32_t>(std::max<std::uint64_t>(std::min<std::uint64_t>(in.row_budget, key_count), 1));
  compiled_plan.request.maximum_output_groups = groups;
  compiled_plan.request.maximum_output_cells = groups;
  compiled_plan.request.maximum_output_arena_bytes = static_cast<std::uint32_t>(arena);
  QV_CHECK(x::ResidentSegmentedAggregationRequest::validate(compiled_plan.request));
  return std::optional(std::move(compiled_plan));
}

namespace {

// MATCH ()-[r:T]->() RETURN [k IN keys(r) | k + '->' + r[k]]: every
// relationship of one type, directed, between anonymous nodes, listing its
// properties as key-value texts.
struct KeyValueListShape {
  std::size_t match = 0, project = 0;  // operator positions
  std::string relationship;
  std::string output;
};

bool string_literal(const Expression& e, std::string_view text) {
  const auto* l = e.get<expr::Literal>();
  return l && l->value.kind() == LiteralValue::Kind::String && l->value.as_string() == text;
}

std::optional<KeyValueListShape> key_value_list_shape(const PhysicalPlan& plan) {
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty()) return std::nullopt;
  std::vector<std::size_t> at;
  for (std::size_t i = 0; i < plan.operators.size(); ++i) {
    if (!skipped(plan.operators[i])) at.push_back(i);
  }
  if (at.size() != 2) return std::nullopt;
  const auto* match = plan.operators[at[0]].get<op::Match>();
  const auto* project = plan.operators[at[1]].get<op::Project>();
  if (!match || !project || match->optional || project->extends_scope) return std::nullopt;
  const Pattern& pattern = match->pattern;
  const auto anonymous = [](const NodePattern& n) {
    return !n.variable && n.labels.empty() && n.properties.empty() && !n.property_predicate_present;
  };
  if (pattern.variable || pattern.selector.kind != PathSelector::Kind::All ||
      pattern.mode != PathMode::DifferentRelationships || !anonymous(pattern.start) || pattern.steps.size() != 1) {
    return std::nullopt;
  }
  const PatternStep& step = pattern.steps[0];
  const RelationshipPattern& r = step.relationship;
  if (!anonymous(step.node) || !r.variable || r.types.size() != 1 || !r.properties.empty() || r.variable_length ||
      r.min_hops || r.max_hops || r.direction == Direction::Undirected) {
    return std::nullopt;
  }
  const Projection& projection = project->projection;
  if (projection.distinct || projection.items.size() != 1) return std::nullopt;
  const auto* c = projection.items[0].expression.get<expr::ListComprehension>();
  if (!c || !c->list || c->predicate || !c->projection) return std::nullopt;
  const auto* keys = c->list->get<expr::Function>();
  if (!keys || keys->distinct || keys->name.size() != 1 || !types::ascii_iequals(keys->name[0], "keys") ||
      keys->arguments.size() != 1 || !names_variable(keys->arguments[0], *r.variable)) {
    return std::nullopt;
  }
  // (k + '->') + r[k]
  const auto* outer = c->projection->get<expr::Binary>();
  const auto* inner = outer && outer->operation == BinaryOperator::Add ? outer->left->get<expr::Binary>() : nullptr;
  const auto* index = outer ? outer->right->get<expr::Index>() : nullptr;
  if (!inner || inner->operation != BinaryOperator::Add || !names_variable(*inner->left, c->variable) ||
      !string_literal(*inner->right, "->") || !index || !names_variable(*index->expression, *r.variable) ||
      !names_variable(*index->index, c->variable)) {
    return std::nullopt;
  }
  KeyValueListShape shape{at[0], at[1], *r.variable, projection.items[0].column_name()};
  if (shape.output.empty()) return std::nullopt;
  return shape;
}

// A width no text reaches, for a key no live relationship holds.
constexpr std::uint64_t kNoLiveValue = std::uint64_t{1} << 32;

// The widest text of the key over the live relationships (the overlay's
// values applied); none when one holds anything but text. A text past 32
// bits is an error, which the runner leaves to the host.
types::Result<std::optional<std::uint64_t>> live_relationship_text_width(const execution::ResidentReference& image,
                                                                         types::PropertyId property,
                                                                         const types::CancellationToken& cancel) {
  bool held = false;
  std::uint64_t widest = 0;
  const std::uint64_t rows = std::min<std::uint64_t>(image.edge_count, std::uint64_t{1} << 32);
  for (std::uint64_t row = 0; row < rows; ++row) {
    if (row % 65536 == 65535 && cancel.is_cancelled()) return types::fail(x::backend_cancelled());
    const auto dense = static_cast<std::uint32_t>(row);
    if (!image.edge_is_live(dense)) continue;
    const auto value = QV_TRY(image.edge_property_value(dense, property));
    if (!value || value->is_null()) continue;
    if (value->kind() != types::ValueKind::String) return std::optional<std::uint64_t>();
    const std::uint64_t bytes = value->as_string().view().size();
    held = true;
    widest = std::max(widest, bytes);
  }
  if (widest > UINT32_MAX) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "segmented graph scalar string property width exceeds u32");
  }
  return std::optional(held ? widest : kNoLiveValue);
}

// The relationship property keys of the image with the widest text each
// holds, by name in byte order; none when a key holds anything but text
// on some relationship, or when there are too many.
types::Result<std::optional<std::vector<std::pair<x::ResidentSegmentedPropertyKeyDescriptor, std::uint32_t>>>>
key_value_descriptors(const ResidentInputs& in, const execution::ResidentReference& image) {
  using Descriptors = std::vector<std::pair<x::ResidentSegmentedPropertyKeyDescriptor, std::uint32_t>>;
  std::set<types::PropertyId> used;
  for (const auto& [property, column] : image.base().edge_properties.columns()) used.insert(property);
  for (const types::PropertyId property : image.base().edge_properties.mixed()) used.insert(property);
  for (const auto& [key, entry] : image.edge_overlay) {
    for (const auto& [property, value] : entry->properties) {
      if (!value.is_null()) used.insert(property);
    }
  }
  Descriptors descriptors;
  for (const auto& [property, name] : in.names->properties()) {
    if (!used.contains(property)) continue;
    std::optional<std::uint64_t> width = QV_TRY(resident_text_width(image, true, property, in.execution->cancellation));
    // The column's bound counts deleted relationships too; only live ones
    // are listed, so where it refuses, the live values decide.
    if (!width) width = QV_TRY(live_relationship_text_width(image, property, in.execution->cancellation));
    if (!width) return std::optional<Descriptors>();
    if (*width == kNoLiveValue) continue;
    descriptors.push_back({{property, std::string(name)}, static_cast<std::uint32_t>(*width)});
  }
  std::sort(descriptors.begin(), descriptors.end(),
            [](const auto& a, const auto& b) { return a.first.name < b.first.name; });
  if (descriptors.size() > 31) return std::optional<Descriptors>();
  for (std::size_t i = 0; i < descriptors.size(); ++i) {
    if (descriptors[i].first.name.empty() || (i > 0 && descriptors[i].first.name == descriptors[i - 1].first.name)) {
      return std::optional<Descriptors>();
    }
  }
  return std::optional(std::move(descriptors));
}

}  // namespace

types::Result<KeyValueListSizes> relationship_key_value_sizes(
    std::uint64_t row_budget, std::uint64_t relation_rows,
    std::span<const std::pair<std::uint64_t, std::uint32_t>> texts) {
  const auto budget = [](const char* message) -> types::Result<KeyValueListSizes> {
    return types::fail(ErrorCode::ResultBudgetExceeded, message);
  };
  const std::uint64_t rows = std::max<std::uint64_t>(std::min(row_budget, relation_rows), 1);
  std::uint64_t row_bytes = 0;
  for (const auto& [name_bytes, width] : texts) {
    // The 2 is the two bytes of "->".
    std::uint64_t text = 0;
    if (__builtin_add_overflow(name_bytes, std::uint64_t{2} + width, &text) ||
        __builtin_add_overflow(row_bytes, text, &row_bytes)) {
      return budget("relationship key/value output byte capacity overflow");
    }
  }
  std::uint64_t arena = 0;
  if (__builtin_mul_overflow(rows, row_bytes, &arena)) {
    return budget("relationship key/value output arena capacity overflow");
  }
  const std::uint64_t n = texts.size();
  std::uint64_t cells = 0;
  if (__builtin_mul_overflow(rows, n + 2, &cells))
    return budget("relationship key/value output cell capacity exceeds u32");
  // Values take slots 1 to N, their grouping keys N + 2 to 2N + 1, and the
  // program's last slot, the list, is 2N + 4.
  if (n > 65535) return budget("relationship key/value source property slot exceeds u16");
  if (2 * n + 4 > 65535) return budget("relationship key/value grouped property slot exceeds u16");
  if (cells > UINT32_MAX) return budget("relationship key/value output cell capacity exceeds u32");
  if (arena > UINT32_MAX) return budget("relationship key/value output byte capacity exceeds u32");
  return KeyValueListSizes{static_cast<std::uint32_t>(std::min<std::uint64_t>(rows, UINT32_MAX)),
                           static_cast<std::uint32_t>(cells), static_cast<std::uint32_t>(arena)};
}

Compiled compile_segmented_relationship_key_value_list(const PhysicalPlan& plan, const ResidentInputs& in,
                                                       const execution::ResidentReference& image) {
  if (in.row_budget == 0) return declined();
  const auto shape = key_value_list_shape(plan);
  if (!shape) return declined();
  auto found = QV_TRY(key_value_descriptors(in, image));
  if (!found) return declined();
  const auto& descriptors = *found;
  const std::size_t n = descriptors.size();

  // The relation returns the relationship and each key's value, under names
  // no query variable can carry.
  const auto property_column = [](std::size_t i) {
    return std::string("\0quorvanta_relationship_key_value_property_", 43) + std::to_string(i);
  };
  PhysicalPlan rows = plan;
  rows.operators.erase(rows.operators.begin() + static_cast<std::ptrdiff_t>(shape->project), rows.operators.end());
  Projection values;
  ProjectionItem entity;
  entity.expression = Expression::variable(shape->relationship);
  entity.alias = std::string("\0quorvanta_relationship_key_value_entity", 40);
  values.items.push_back(std::move(entity));
  for (std::size_t i = 0; i < n; ++i) {
    ProjectionItem item;
    item.expression = Expression(expr::Property{std::make_unique<Expression>(Expression::variable(shape->relationship)),
                                                descriptors[i].first.name});
    item.alias = property_column(i);
    values.items.push_back(std::move(item));
  }
  rows.operators.push_back(op::Project{std::move(values), false});
  auto compiled = compile_nullable_relation_plan(rows, in, image, true);
  if (!compiled && leaves_to_host(compiled.error())) return declined();
  auto relation = QV_TRY(std::move(compiled));
  if (!relation || relation->outputs.size() != n + 1) return declined();
  const auto* last = x::resident_segmented_final_projection(relation->request);
  if (!last || last->bindings.size() != n + 1 || last->bindings[0].source.variant != Variant::Entity ||
      last->bindings[0].source.kind() != x::ResidentNullableRelationBindingKind::Relationship) {
    return declined();
  }
  for (std::size_t i = 1; i <= n; ++i) {
    const auto& source = last->bindings[i].source;
    if (source.variant != Variant::StringProperty ||
        source.kind() != x::ResidentNullableRelationBindingKind::Relationship ||
        source.maximum_bytes != descriptors[i - 1].second) {
      return declined();
    }
  }
  if (auto tight = size_nested_relation_for_image(relation->request); !tight) {
    if (leaves_to_host(tight.error())) return declined();
    return std::unexpected(tight.error());
  }

  const std::uint64_t relation_rows = relation->request.capacities.max_output_rows;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> texts;
  for (const auto& [descriptor, width] : descriptors) texts.emplace_back(descriptor.name.size(), width);
  const auto sizes = QV_TRY(relationship_key_value_sizes(in.row_budget, relation_rows, texts));

  using X = x::ResidentQuantifierExpression;
  using V = x::ResidentQuantifierValue;
  const auto slot = [](std::size_t s) { return static_cast<x::ResidentQuantifierSlot>(s); };
  const std::uint64_t tag = std::uint64_t{0x53454743} << 32;  // "SEGC"
  x::ResidentSegmentedAggregationProgram p;
  p.slot_count = static_cast<std::uint16_t>(2 * n + 5);
  p.maximum_intermediate_rows = static_cast<std::uint32_t>(relation_rows);
  p.maximum_list_items = static_cast<std::uint32_t>(n);
  src::GraphRelation source;
  for (std::size_t i = 0; i <= n; ++i) source.bindings.push_back({static_cast<std::uint16_t>(i), slot(i)});
  source.obligation = source_obligation(tag);
  source.request = std::move(relation->request);
  p.source = std::move(source);
  // One row per relationship with its values, as grouping keys.
  sop::Aggregate per_relationship;
  for (std::size_t i = 0; i <= n; ++i) per_relationship.groups.push_back({slot(n + 1 + i), X::of_slot(slot(i))});
  per_relationship.reductions.push_back({slot(2 * n + 2), x::ResidentSegmentedAggregateKind::CountAll, std::nullopt,
                                         false, std::nullopt, reduction_obligation(tag)});
  p.stages.push_back({std::move(per_relationship), aggregate_obligation(tag)});
  // [k IN names WHERE the relationship has k | k + '->' + its value of k]
  const auto key = slot(2 * n + 3);
  std::vector<V> names;
  X has, value;
  has.kind = value.kind = X::Kind::Case;
  has.operand = std::make_unique<X>(X::of_slot(key));
  value.operand = std::make_unique<X>(X::of_slot(key));
  for (std::size_t i = 0; i < n; ++i) {
    const std::string& name = descriptors[i].first.name;
    names.push_back(V::of_string(name));
    X present;
    present.kind = X::Kind::IsNull;
    present.negated = true;
    present.children.push_back(X::of_slot(slot(n + 2 + i)));
    has.children.push_back(X::of_literal(V::of_string(name)));
    has.children.push_back(std::move(present));
    value.children.push_back(X::of_literal(V::of_string(name)));
    value.children.push_back(X::of_slot(slot(n + 2 + i)));
  }
  has.default_ = std::make_unique<X>(X::of_literal(V::of_boolean(false)));
  value.default_ = std::make_unique<X>(X::of_literal(V::null()));
  X listed;
  listed.kind = X::Kind::ListComprehension;
  listed.slot = key;
  listed.children.push_back(X::of_literal(V::of_list(std::move(names))));
  listed.predicate = std::make_unique<X>(std::move(has));
  listed.projection = std::make_unique<X>(
      X::of_binary(X::of_binary(X::of_slot(key), x::ResidentQuantifierBinary::Add, X::of_literal(V::of_string("->"))),
                   x::ResidentQuantifierBinary::Add, std::move(value)));
  sop::Project pairs;
  pairs.bindings.push_back({slot(2 * n + 4), std::move(listed)});
  p.stages.push_back(
      {std::move(pairs), {tag | 0x200, ObligationKind::Expression, Scope::of(Scope::Kind::Expression, 1)}});
  p.outputs.push_back({shape->output, slot(2 * n + 4)});

  CompiledSealedSegmentedPlan compiled_plan{sealed_segmented_request(std::move(p), in), {shape->output}};
  compiled_plan.request.maximum_output_groups = sizes.rows;
  compiled_plan.request.maximum_output_cells = sizes.cells;
  compiled_plan.request.maximum_output_arena_bytes = sizes.arena_bytes;
  if (auto valid = x::ResidentSegmentedAggregationRequest::validate(compiled_plan.request); !valid) {
    if (leaves_to_host(valid.error())) return declined();
    return std::unexpected(valid.error());
  }
  return std::optional(std::move(compiled_plan));
}

Attempt run_sealed_segmented_aggregation_plan(const PhysicalPlan& plan, const ResidentInputs& statement,
                                              const execution::ResultSink* sink, SealedSegmentedForms forms) {
  if (!plan.read_only || statement.row_budget == 0) return decline(DeclineReason::Budget);
  // The CPU backend runs every sealed program, a device the ones it takes.
  // There the program is the CPU road's, sized by the statement's own
  // budget: the backend admits its scratch, and what it cannot hold or run
  // it refuses, for the host.
  const bool device = x::admits_program_scratch(*statement.backend);
  if (!x::runs_reference_programs(*statement.backend) && !device) return decline();
  ResidentInputs in = statement;
  if (device) in.row_budget = statement.statement_row_budget;
  std::optional<CompiledSealedSegmentedPlan> compiled;
  // The forms over the graph read the pinned image; the others only the
  // statement, so plans of no graph form never pin before they compile.
  std::unique_ptr<x::ExecutionBackend> pinned;
  const auto pin = [&]() -> types::Result<bool> {
    if (!pinned) pinned = QV_TRY(device ? pin_snapshot(in) : pin_reference_snapshot(in));
    return pinned != nullptr;
  };
  const bool patterns = forms == SealedSegmentedForms::Patterns;
  const bool graph = forms == SealedSegmentedForms::Graph;
  if ((patterns && (has_optional_match(plan) || property_keys_shape(plan) || key_value_list_shape(plan))) ||
      (graph && has_optional_match(plan))) {
    if (!QV_TRY(pin())) return decline(DeclineReason::NotTheSnapshot);
    if (!pinned->supports_native_segmented_aggregation()) return decline(DeclineReason::BackendLacksCapability);
    // A device backend offers no reference image to the read families; the
    // one it compiles its own programs against is the same generation's.
    if (const auto image = x::program_image(*pinned, in.project)) {
      if (graph) {
        compiled = QV_TRY(compile_segmented_graph_aggregation(plan, in, *image));
      } else {
        compiled = QV_TRY(compile_segmented_nullable_is_null_count(plan, in, *image));
        if (!compiled) {
          // Its limits are errors of the form; past them the host answers.
          auto listed = compile_segmented_relationship_key_value_list(plan, in, *image);
          if (!listed && leaves_to_host(listed.error())) return decline(DeclineReason::Budget);
          compiled = QV_TRY(std::move(listed));
        }
        if (!compiled) {
          auto keys = compile_segmented_property_keys_distinct(plan, in, *image);
          if (!keys && leaves_to_host(keys.error())) return decline(DeclineReason::Budget);
          compiled = QV_TRY(std::move(keys));
        }
      }
    }
  }
  if (forms != SealedSegmentedForms::Values) {
    if (!compiled) return decline();
    return run_compiled_sealed_segmented_plan(plan, in, sink, *compiled, *pinned, false);
  }
  compiled = QV_TRY(compile_segmented_range_aggregation(plan, in));
  // A Unit program's every failure is the host's to answer, with its own
  // value or error: its evaluator leaves to the host what it does not
  // reproduce.
  bool unit = false;
  if (!compiled) {
    if (auto lowered = compile_segmented_unit_aggregation(plan, *in.parameters, in.row_budget)) {
      auto request = sealed_segmented_request(std::move(lowered->program), in);
      const auto bounds = x::ResidentSegmentedAggregationProgram::aggregate_capacity_bounds(*request.program);
      if (!bounds) return decline();
      // The rows entering stay within the cell bound either way where a
      // stage that is not streamed makes them.
      const std::uint64_t groups =
          keyless_last_aggregate(*request.program) &&
                  (bounds->first <= x::kSegmentedMaxCells || range_streams_into_aggregate(*request.program))
              ? 1
              : std::clamp<std::uint64_t>(bounds->first, 1, request.program->maximum_intermediate_rows);
      const std::uint64_t cells = groups * request.program->outputs.size() + bounds->second;
      if (cells > x::kSegmentedMaxCells) return decline();
      request.maximum_output_groups = static_cast<std::uint32_t>(groups);
      request.maximum_output_cells = static_cast<std::uint32_t>(cells);
      request.maximum_output_arena_bytes = static_cast<std::uint32_t>(x::kSegmentedMaxArenaBytes);
      if (!x::ResidentSegmentedAggregationRequest::validate(request)) return decline();
      compiled = CompiledSealedSegmentedPlan{std::move(request), std::move(lowered->columns)};
      unit = true;
    }
  }
  if (!compiled) return decline();
  if (!QV_TRY(pin())) return decline(DeclineReason::NotTheSnapshot);
  const x::ExecutionBackend* cpu = pinned.get();
  if (!cpu->supports_native_segmented_aggregation()) return decline(DeclineReason::BackendLacksCapability);
  return run_compiled_sealed_segmented_plan(plan, in, sink, *compiled, *cpu, unit);
}

Attempt run_compiled_sealed_segmented_plan(const PhysicalPlan& plan, const ResidentInputs& in,
                                           const execution::ResultSink* sink,
                                           const CompiledSealedSegmentedPlan& compiled_plan,
                                           const execution::ExecutionBackend& cpu, bool host_on_failure) {
  const CompiledSealedSegmentedPlan* compiled = &compiled_plan;
  QV_CHECK(types::check_execution(*in.execution));
  auto ran = cpu.execute_segmented_aggregation(compiled->request, in.execution->cancellation);
  // Budgets past the program's own bounds are the host's to answer, with
  // the host's error where it fails; nothing was published yet. A value
  // the program refuses is the host's to answer too: the program words
  // its type errors its own way, and refuses some values the host takes.
  if (!ran && (leaves_to_host(ran.error()) || ran.error().code() == ErrorCode::QueryType ||
               (host_on_failure && ran.error().code() != ErrorCode::Cancelled &&
                ran.error().code() != ErrorCode::DeadlineExceeded))) {
    return decline();
  }
  const auto result = QV_TRY(x::ResidentSegmentedAggregationResult::validate_for_publication(
      QV_TRY(std::move(ran)), compiled->request, cpu.kind()));
  QV_CHECK(types::check_execution(*in.execution));
  const x::ResidentSegmentedRelation& out = result.output;
  if (out.row_count > in.row_budget) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "query row budget exceeded");
  }
  const std::vector<std::string>& columns = compiled->columns;
  if (out.column_count != columns.size()) {
    return types::fail(ErrorCode::CorruptStorage, "sealed segmented result changed its column count");
  }
  // Entities travel as their dense rows; each must be live in the
  // statement's graph, in the plan's layers.
  GraphReadView view(*in.graph);
  const x::Row base;
  x::RowMaker maker(base, columns.size());
  x::ValueMaker values;
  std::vector<x::Row> rows;
  for (std::uint64_t r = 0; r < out.row_count; ++r) {
    if (r % 4096 == 4095) QV_CHECK(types::check_execution(*in.execution));
    x::Row row = maker.make();
    for (std::size_t c = 0; c < columns.size(); ++c) {
      const x::ResidentSegmentedCell& cell = out.cells[r * columns.size() + c];
      using Tag = x::ResidentSegmentedValueTag;
      const auto dense = static_cast<std::uint32_t>(cell.payload);
      if (auto value = scalar_result(out, cell)) {
        row.insert(columns[c], value->is_null() ? x::BindingValue() : values.make(std::move(*value)));
        continue;
      }
      switch (cell.tag) {
        case Tag::List: {
          // A validated relation's list elements are scalars.
          x::ResultValue::List items;
          for (std::uint64_t e = cell.payload; e < cell.payload + cell.auxiliary; ++e) {
            auto item = scalar_result(out, out.cells[e]);
            if (!item) return types::fail(ErrorCode::CorruptStorage, "sealed segmented result list holds no value");
            items.push_back(std::move(*item));
          }
          row.insert(columns[c], values.make(x::ResultValue(std::move(items))));
          continue;
        }
        case Tag::Node: {
          const auto node = cell.payload > UINT32_MAX ? std::nullopt : view.node_dense(dense);
          if (!node || !plan.visible_layers.contains(node->layer())) {
            return types::fail(ErrorCode::CorruptStorage,
                               "sealed segmented result names a node outside the statement's graph");
          }
          row.insert(columns[c], x::BindingValue::node(dense));
          continue;
        }
        case Tag::Relationship:
          if (cell.payload > UINT32_MAX || !view.edge_dense(dense)) {
            return types::fail(ErrorCode::CorruptStorage,
                               "sealed segmented result names a relationship outside the statement's graph");
          }
          row.insert(columns[c], x::BindingValue::relationship(dense));
          continue;
        default: break;
      }
      return types::fail(ErrorCode::CorruptStorage, "sealed segmented result holds a value it was not asked for");
    }
    rows.push_back(std::move(row));
  }
  auto published =
      QV_TRY(publish_resident_rows(plan, in, sink, view, rows, columns, ResidentFamily::SegmentedAggregation));
  return std::optional<ResidentReadOutput>(std::move(published));
}

}  // namespace qv::cypher::resident

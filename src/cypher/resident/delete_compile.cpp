#include "cypher/resident/delete_compile.h"

#include <algorithm>
#include <map>
#include <string>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/pipeline_plan.h"
#include "execution/cpu/cpu_delete.h"

namespace qv::cypher::resident {
namespace {

using execution::CompareOp;
using execution::ResidentDeleteCommand;
using execution::ResidentDeleteRequest;
using execution::ResidentDeleteSelectionFilter;
using execution::ResidentEntityBinding;
using execution::ResidentNodeBinding;
using Obligation = execution::ResidentExecutionObligation;
using OKind = execution::ResidentObligationKind;
using Scope = execution::ResidentObligationScope;

using Bindings = std::map<std::string, ResidentEntityBinding, std::less<>>;

// The pattern's named entities by column: start, then the hop's
// relationship and end node. None for a shape the selection cannot carry.
std::optional<Bindings> pattern_bindings(const Pattern& pattern) {
  if (pattern.variable || pattern.steps.size() > 1 || !(pattern.selector == PathSelector{}) ||
      pattern.mode != PathMode::DifferentRelationships)
    return std::nullopt;
  Bindings out;
  auto bind = [&](const std::optional<std::string>& name, ResidentEntityBinding b) {
    return !name || out.emplace(*name, b).second;
  };
  if (!bind(pattern.start.variable, ResidentEntityBinding::of_node(ResidentNodeBinding::start()))) return std::nullopt;
  if (!pattern.steps.empty()) {
    const PatternStep& step = pattern.steps.front();
    if (step.relationship.variable_length) return std::nullopt;
    if (!bind(step.relationship.variable, ResidentEntityBinding::relationship(0)) ||
        !bind(step.node.variable, ResidentEntityBinding::of_node(ResidentNodeBinding::end())))
      return std::nullopt;
  }
  return out;
}

CompareOp mirrored(CompareOp op) {
  switch (op) {
    case CompareOp::Less: return CompareOp::Greater;
    case CompareOp::LessOrEqual: return CompareOp::GreaterOrEqual;
    case CompareOp::Greater: return CompareOp::Less;
    case CompareOp::GreaterOrEqual: return CompareOp::LessOrEqual;
    default: return op;
  }
}

// `x.k` or `x.k % m` (m a non-zero integer) of a pattern entity.
struct FilterSide {
  std::string variable;
  std::string key;
  std::optional<std::int64_t> modulus;
};

std::optional<FilterSide> filter_side(const Expression& e, const Parameters& parameters) {
  const Expression* subject = &e;
  std::optional<std::int64_t> modulus;
  if (const auto* b = e.get<expr::Binary>(); b && b->operation == BinaryOperator::Modulo) {
    modulus = integer_literal_or_parameter(*b->right, parameters);
    if (!modulus || *modulus == 0) return std::nullopt;
    subject = b->left.get();
  }
  const auto* p = subject->get<expr::Property>();
  if (!p) return std::nullopt;
  const auto* v = p->base->get<expr::Variable>();
  if (!v) return std::nullopt;
  return FilterSide{v->name, p->key, modulus};
}

// An integer comparison the request's selection filters evaluate; none
// leaves the conjunct to the selection pipeline.
std::optional<ResidentDeleteSelectionFilter> selection_filter(const Expression& e, const Bindings& bindings,
                                                              const graph::NameCatalog& names,
                                                              const Parameters& parameters) {
  const auto* b = e.get<expr::Binary>();
  if (!b) return std::nullopt;
  auto op = compare_op_of(b->operation);
  if (!op) return std::nullopt;
  auto side = filter_side(*b->left, parameters);
  auto operand = integer_literal_or_parameter(*b->right, parameters);
  if (!side || !operand) {
    side = filter_side(*b->right, parameters);
    operand = integer_literal_or_parameter(*b->left, parameters);
    if (!side || !operand) return std::nullopt;
    op = mirrored(*op);
  }
  auto bound = bindings.find(side->variable);
  if (bound == bindings.end()) return std::nullopt;
  ResidentDeleteSelectionFilter f;
  f.binding = bound->second;
  f.property = names.property_id(side->key);
  f.modulus = side->modulus;
  f.operation = *op;
  f.operand = *operand;
  return f;
}

void conjuncts(const Expression& e, std::vector<const Expression*>& out) {
  if (const auto* b = e.get<expr::Binary>(); b && b->operation == BinaryOperator::And) {
    conjuncts(*b->left, out);
    conjuncts(*b->right, out);
    return;
  }
  out.push_back(&e);
}

// `count(*)` or `count(x)` of a pattern variable (every `bound` name when
// none is given), in any case of its name. A pattern variable is never null
// in the rows a MATCH yields, so both count the rows the DELETE passes on.
bool row_count(const Expression& e, const Bindings* bound) {
  const auto* f = e.get<expr::Function>();
  if (!f || f->distinct || f->name.size() != 1 || f->arguments.size() != 1) return false;
  if (!f->arguments[0].get<expr::Star>()) {
    const auto* v = f->arguments[0].get<expr::Variable>();
    if (!v || (bound && !bound->contains(v->name))) return false;
  }
  std::string name = f->name[0];
  for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return name == "count";
}

// Whether no row's `binding` can be an entity the DELETE removes: the host
// fails a count of a deleted entity (DeletedEntityAccess). A node of one row
// may be another row's deleted node, and a DETACH takes relationships along.
bool never_deleted(const ResidentEntityBinding& binding, const std::vector<ResidentEntityBinding>& targets,
                   bool detach) {
  const bool relationship = binding.kind == ResidentEntityBinding::Kind::Relationship;
  for (const auto& t : targets) {
    const bool node_target = t.kind != ResidentEntityBinding::Kind::Relationship;
    if (relationship ? (t == binding || (node_target && detach)) : node_target) return false;
  }
  return true;
}

// What follows the DELETE at `at`: nothing (a null projection) or a
// `RETURN` of counts of its rows (its projection); none for anything else.
std::optional<const op::Project*> count_after(const std::vector<PhysicalOperator>& ops, std::size_t at,
                                              const Bindings* bound) {
  const op::Project* project = nullptr;
  for (; at < ops.size(); ++at) {
    if (ops[at].get<op::Finish>() || ops[at].get<op::CardinalityCheckpoint>()) continue;
    const auto* p = ops[at].get<op::Project>();
    if (!p || project || p->extends_scope || p->projection.distinct || p->projection.items.empty()) return std::nullopt;
    for (const auto& item : p->projection.items)
      if (!row_count(item.expression, bound)) return std::nullopt;
    project = p;
  }
  return project;
}

Obligation obligation(std::uint64_t id, OKind kind, Scope::Kind scope, std::size_t index = 0) {
  return {id, kind, Scope::of(scope, static_cast<std::uint16_t>(index))};
}

}  // namespace

types::Result<std::optional<ResidentDeleteRequest>> compile_delete(const PhysicalPlan& plan,
                                                                   const CompileInputs& inputs,
                                                                   const execution::ResidentWriteGeneration& target) {
  const auto& ops = plan.operators;
  if (plan.read_only || !plan.union_branches.empty() || plan.at_time || ops.empty())
    return declined<ResidentDeleteRequest>();
  const auto* match = ops[0].get<op::Match>();
  if (!match || match->optional) return declined<ResidentDeleteRequest>();
  auto bindings = pattern_bindings(match->pattern);
  if (!bindings) return declined<ResidentDeleteRequest>();

  PhysicalPlan selection_plan;
  selection_plan.dependencies = plan.dependencies;
  selection_plan.project = plan.project;
  selection_plan.write_layer = plan.write_layer;
  selection_plan.visible_layers = plan.visible_layers;
  selection_plan.read_only = true;
  selection_plan.operators.push_back(ops[0]);
  std::vector<ResidentDeleteSelectionFilter> filters;
  const op::Delete* deletion = nullptr;
  std::size_t at = 1;
  for (; at < ops.size(); ++at) {
    if (const auto* d = ops[at].get<op::Delete>()) {
      deletion = d;
      ++at;
      break;
    }
    if (ops[at].get<op::CardinalityCheckpoint>()) {
      selection_plan.operators.push_back(ops[at]);
      continue;
    }
    const auto* filter = ops[at].get<op::Filter>();
    if (!filter) return declined<ResidentDeleteRequest>();
    std::vector<const Expression*> parts;
    conjuncts(filter->predicate, parts);
    for (const Expression* part : parts) {
      if (auto f = selection_filter(*part, *bindings, *inputs.catalog, *inputs.parameters)) {
        filters.push_back(std::move(*f));
      } else {
        selection_plan.operators.push_back(op::Filter{*part});
      }
    }
  }
  // One DELETE clause and nothing after it but counts of its rows: a
  // second clause could see what the first one deleted, and any other
  // continuation would read deleted entities.
  if (!deletion || !count_after(ops, at, &*bindings)) return declined<ResidentDeleteRequest>();

  std::vector<ResidentEntityBinding> targets;
  std::vector<std::string> projected;
  for (const Expression& e : deletion->expressions) {
    const auto* v = e.get<expr::Variable>();
    if (!v) return declined<ResidentDeleteRequest>();
    auto bound = bindings->find(v->name);
    if (bound == bindings->end()) return declined<ResidentDeleteRequest>();
    targets.push_back(bound->second);
    projected.push_back(v->name);
  }
  // A count of a variable the DELETE may have removed is the host's error.
  if (const auto project = count_after(ops, at, &*bindings); *project)
    for (const auto& item : (*project)->projection.items) {
      const auto* v = item.expression.get<expr::Function>()->arguments[0].get<expr::Variable>();
      if (v && !never_deleted(bindings->find(v->name)->second, targets, deletion->detach))
        return declined<ResidentDeleteRequest>();
    }
  for (const auto& f : filters)
    for (const auto& [name, b] : *bindings)
      if (b == f.binding) projected.push_back(name);
  std::sort(projected.begin(), projected.end());
  projected.erase(std::unique(projected.begin(), projected.end()), projected.end());
  Projection projection;
  for (const auto& name : projected) {
    ProjectionItem item;
    item.expression = Expression::variable(name);
    item.alias = name;
    projection.items.push_back(std::move(item));
  }
  selection_plan.operators.push_back(op::Project{std::move(projection), false});

  CompileInputs selection_inputs = inputs;
  selection_inputs.row_budget = UINT64_MAX;
  auto compiled = QV_TRY(compile(selection_plan, selection_inputs));
  if (!compiled || compiled->temporal || compiled->group || !compiled->additional_groups.empty() ||
      !store_serves(*compiled, *inputs.graph))
    return declined<ResidentDeleteRequest>();
  // Every projected name must stand for the column the pattern gives it.
  for (const auto& name : projected) {
    auto out = std::find_if(compiled->outputs.begin(), compiled->outputs.end(),
                            [&](const ResidentOutput& o) { return o.name == name; });
    if (out == compiled->outputs.end()) return declined<ResidentDeleteRequest>();
    const ResidentEntityBinding& b = bindings->find(name)->second;
    const bool agrees = b.kind == ResidentEntityBinding::Kind::Relationship
                            ? out->kind == ResidentOutput::Kind::Relationship && out->index == b.hop
                            : out->kind == ResidentOutput::Kind::Node && out->binding == b.node;
    if (!agrees) return declined<ResidentDeleteRequest>();
  }

  ResidentDeleteRequest q;
  static_cast<execution::ResidentWriteGeneration&>(q) = target;
  q.selection = std::move(compiled->pipeline);
  if (q.selection.hop_count() != match->pattern.steps.size() || q.selection.offset != 0)
    return declined<ResidentDeleteRequest>();
  q.selection.project = q.project;
  q.selection.limit = execution::kResidentNoLimit;
  const std::uint64_t node_rows = inputs.graph->node_rows(), edge_rows = inputs.graph->edge_rows();
  const std::uint64_t bound = QV_TRY(q.selection.maximum_pipeline_rows(node_rows, edge_rows));
  if (bound >= (std::uint64_t{1} << 32))
    return types::fail(types::ErrorCode::ResultBudgetExceeded, "resident DELETE selection exceeds its compact row ABI");
  q.selection.max_output_rows = std::max<std::uint64_t>(bound, 1);

  std::uint64_t id = 1;
  q.selection_obligation = obligation(id++, OKind::MutationSelect, Scope::Kind::Selection);
  for (std::size_t k = 0; k < filters.size(); ++k) {
    filters[k].obligation = obligation(id++, OKind::Filter, Scope::Kind::Filter, k);
    q.selection_filters.push_back(filters[k]);
  }
  q.read_dependency_obligation = obligation(id++, OKind::MutationReadSet, Scope::Kind::Selection);
  for (std::size_t c = 0; c < targets.size(); ++c) {
    ResidentDeleteCommand command;
    command.target = targets[c];
    command.detach = deletion->detach;
    command.rhs_obligation = obligation(id++, OKind::MutationRhs, Scope::Kind::MutationCommand, c);
    command.effect_obligation = obligation(id++, OKind::MutationEffect, Scope::Kind::MutationCommand, c);
    q.commands.push_back(command);
  }
  std::uint64_t reads = 0, intents = 0;
  if (__builtin_add_overflow(node_rows, edge_rows, &reads))
    return types::fail(types::ErrorCode::ResultBudgetExceeded, "resident DELETE read-dependency capacity overflow");
  if (__builtin_mul_overflow(bound, std::uint64_t{targets.size()}, &intents) ||
      (deletion->detach && __builtin_add_overflow(intents, edge_rows, &intents)))
    return types::fail(types::ErrorCode::ResultBudgetExceeded, "resident DELETE intent capacity overflow");
  q.maximum_read_dependencies = reads;
  q.maximum_delete_intents = std::max<std::uint64_t>(intents, 1);
  q.seal();
  QV_CHECK(q.validate());
  return std::optional<ResidentDeleteRequest>(std::move(q));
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

types::Result<std::optional<ResidentDeleteWrite>> run_delete_plan(const PhysicalPlan& plan, const ResidentInputs& in) {
  // The shape first, against a placeholder generation: pinning settles the
  // image's held changes, so it is asked only for a DELETE of this family.
  const CompileInputs inputs = compile_inputs(in);
  execution::ResidentWriteGeneration probe;
  probe.project = in.project;
  probe.expected_bookmark = in.expected_bookmark;
  probe.catalog_generation = in.names->optimizer_generation();
  probe.execution = {1, 1};
  auto shape = compile_delete(plan, inputs, probe);
  if (!shape) {
    if (leaves_to_host(shape.error())) return declined<ResidentDeleteWrite>();
    return types::fail(std::move(shape.error()));
  }
  if (!*shape) return declined<ResidentDeleteWrite>();

  const auto image = write_image(in);
  if (!image) return declined<ResidentDeleteWrite>();
  const execution::CpuBackend* cpu = image->backend;
  const auto& resident = image->resident;
  ResidentDeleteRequest q = std::move(**shape);
  q.expected_graph_revision = resident->graph_revision;
  q.expected_layout_version = resident->layout_version;
  q.execution = fresh_execution_id();
  q.seal();
  QV_CHECK(types::check_execution(*in.execution));
  auto raw = execution::execute_cpu_delete_pipeline(*cpu, q, in.execution->cancellation);
  if (!raw) {
    if (leaves_to_host(raw.error())) return declined<ResidentDeleteWrite>();
    return types::fail(std::move(raw.error()));
  }
  ResidentDeleteWrite out;
  out.result = QV_TRY(execution::ResidentDeleteResult::validate_for_publication(
      std::move(*raw), q, execution::ResidentMutationBackend::Cpu));
  out.request = std::make_shared<const ResidentDeleteRequest>(std::move(q));
  return std::optional<ResidentDeleteWrite>(std::move(out));
}

}  // namespace qv::cypher::resident

// SEARCH over the candidates of one node pattern: the compile, and the
// candidates selected on the backend for the executor.

#include "cypher/resident/vector_plan.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/syntax/row_reads.h"
#include "cypher/view/graph_read_view.h"

namespace qv::cypher::resident {
namespace {

using execution::ResidentI64Predicate;
using execution::ResidentNodeBinding;
using types::ErrorCode;
using Compiled = std::optional<CompiledResidentVectorPlan>;

// `v.key <op> constant` (either side) with v the matched node and constant
// an integer literal or integer parameter.
std::optional<ResidentI64Predicate> predicate(const Expression& e, const std::string& variable,
                                              const graph::NameCatalog& catalog, const Parameters& parameters) {
  const auto* b = e.get<expr::Binary>();
  if (!b || !b->left || !b->right || !compare_op_of(b->operation)) return std::nullopt;
  const auto attempt = [&](const Expression& property, BinaryOperator op,
                           const Expression& value) -> std::optional<ResidentI64Predicate> {
    const auto* p = property.get<expr::Property>();
    if (!p || !p->base) return std::nullopt;
    const auto* v = p->base->get<expr::Variable>();
    if (!v || v->name != variable) return std::nullopt;
    const auto id = catalog.property_id(p->key);
    const auto constant = integer_literal_or_parameter(value, parameters);
    if (!id || !constant) return std::nullopt;
    return ResidentI64Predicate{ResidentNodeBinding::start(), *id, *compare_op_of(op), *constant};
  };
  if (auto p = attempt(*b->left, b->operation, *b->right)) return p;
  return attempt(*b->right, *mirrored_comparison(b->operation), *b->left);
}

// A WHERE of integer comparisons joined by AND: a row passes exactly when
// every comparison holds (an absent property makes its comparison null,
// which no conjunction turns true), so each becomes one predicate.
bool conjunction(const Expression& root, const std::string& variable, const graph::NameCatalog& catalog,
                 const Parameters& parameters, std::vector<ResidentI64Predicate>& out) {
  std::vector<const Expression*> stack{&root};
  while (!stack.empty()) {
    const Expression& e = *stack.back();
    stack.pop_back();
    if (const auto* b = e.get<expr::Binary>(); b && b->operation == BinaryOperator::And && b->left && b->right) {
      stack.push_back(b->right.get());
      stack.push_back(b->left.get());
      continue;
    }
    auto p = predicate(e, variable, catalog, parameters);
    if (!p) return false;
    out.push_back(*p);
  }
  return true;
}

bool follows_search(const PhysicalOperator& o) {
  return o.get<op::CardinalityCheckpoint>() || o.get<op::Filter>() || o.get<op::Project>() || o.get<op::OrderBy>() ||
         o.get<op::TopK>() || o.get<op::Skip>() || o.get<op::Limit>() || o.get<op::Finish>();
}

}  // namespace

Compiled compile_vector(const PhysicalPlan& plan, types::ProjectId project, const graph::NameCatalog& catalog,
                        const Parameters& parameters) {
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty() || plan.operators.empty()) return Compiled();
  const auto* match = plan.operators.front().get<op::Match>();
  if (!match || match->optional) return Compiled();
  const Pattern& pattern = match->pattern;
  if (!pattern.steps.empty() || pattern.variable || pattern.selector.kind != PathSelector::Kind::All ||
      pattern.mode != PathMode::DifferentRelationships || !pattern.start.variable) {
    return Compiled();
  }
  const std::string& variable = *pattern.start.variable;

  CompiledResidentVectorPlan out;
  auto& request = out.pipeline;
  request.project = project;
  request.layers = plan.visible_layers;
  request.initial_optional = false;
  request.offset = 0;
  request.limit = execution::kResidentNoLimit;
  request.max_output_rows = UINT64_MAX;
  for (const std::string& name : pattern.start.labels) {
    if (name.empty()) return Compiled();
    const auto id = catalog.label_id(name);
    if (!id) return Compiled();
    request.labels.push_back(*id);
  }
  for (std::size_t i = 0; i < pattern.start.properties.size(); ++i) {
    const MapEntry& entry = pattern.start.properties[i];
    // A key the map names twice: which of its values the pattern tests is
    // the host's to say.
    for (std::size_t j = 0; j < i; ++j) {
      if (pattern.start.properties[j].key == entry.key) return Compiled();
    }
    const auto id = catalog.property_id(entry.key);
    const auto value = integer_literal_or_parameter(entry.value, parameters);
    if (!id || !value) return Compiled();
    request.predicates.push_back({ResidentNodeBinding::start(), *id, execution::CompareOp::Eq, *value});
  }

  const auto& ops = plan.operators;
  for (std::size_t i = 1; i < ops.size(); ++i) {
    const PhysicalOperator& o = ops[i];
    if (o.get<op::CardinalityCheckpoint>()) continue;
    if (const auto* f = o.get<op::Filter>()) {
      if (!conjunction(f->predicate, variable, catalog, parameters, request.predicates)) return Compiled();
      continue;
    }
    const auto* search = o.get<op::Search>();
    if (!search || search->search.variable != variable) return Compiled();
    // A query or limit that reads the row searches once per row, in the
    // MATCH's row order, which the pipeline need not keep.
    if (expression::reads_row(search->search.input.expression) || expression::reads_row(search->search.limit)) {
      return Compiled();
    }
    if (!std::all_of(ops.begin() + static_cast<std::ptrdiff_t>(i) + 1, ops.end(), follows_search)) return Compiled();
    out.search = search->search;
    out.search_state = search->search_plan;
    out.operators.assign(ops.begin() + static_cast<std::ptrdiff_t>(i) + 1, ops.end());
    const auto key = [](const ResidentI64Predicate& p) {
      return std::make_tuple(p.binding, p.property.value, static_cast<std::uint8_t>(p.operation), p.operand);
    };
    std::stable_sort(request.predicates.begin(), request.predicates.end(),
                     [&](const auto& a, const auto& b) { return key(a) < key(b); });
    return out;
  }
  return Compiled();
}

types::Result<std::optional<ResidentReadOutput>> run_vector_plan(const PhysicalPlan& plan, const ResidentInputs& in) {
  using Attempt = std::optional<ResidentReadOutput>;
  // Under a bounded budget a MATCH's rows could fail the host's row budget
  // before the search runs (the pipeline's limits do not).
  if (in.row_budget < kLargeRowBudget || !in.backend->supports_native_node_pipeline()) return Attempt();
  auto compiled = compile_vector(plan, in.project, *in.names, *in.parameters);
  if (!compiled) return Attempt();
  // The pipeline compares integers only: its selection is the host's only
  // while every stored value of a tested property is an integer.
  for (const auto& p : compiled->pipeline.predicates) {
    if (in.graph->node_property_kind(p.property) != graph::ColumnKind::Integer) return Attempt();
  }
  auto pinned = QV_TRY(pin_reference_snapshot(in));
  if (!pinned) return Attempt();
  auto ran = pinned->execute_node_pipeline(compiled->pipeline, in.execution->cancellation);
  if (!ran && ran.error().code() == ErrorCode::GpuAdmissionFailure) return Attempt();
  auto result = QV_TRY(std::move(ran));
  QV_CHECK(execution::validate_node_pipeline_result(compiled->pipeline, result));
  QV_CHECK(types::check_execution(*in.execution));

  // The search takes each candidate once, live and in the statement's
  // layers; anything else is a backend fault.
  GraphReadView view(*in.graph);
  for (const std::uint32_t row : result.start_rows) {
    auto node = view.node_dense(row);
    if (!node) return types::fail(ErrorCode::CorruptStorage, "resident node pipeline selected a deleted node");
    if (!plan.visible_layers.contains(node->layer())) {
      return types::fail(ErrorCode::CorruptStorage,
                         "resident node pipeline selected a node outside the query's visible layers");
    }
  }
  std::vector<std::uint32_t> sorted = result.start_rows;
  std::sort(sorted.begin(), sorted.end());
  if (std::adjacent_find(sorted.begin(), sorted.end()) != sorted.end()) {
    return types::fail(ErrorCode::CorruptStorage, "resident node pipeline selected a node twice");
  }

  ResidentReadOutput out;
  out.family = ResidentFamily::Vector;
  out.dependencies = stamp_dependencies(plan, in);
  out.vector = std::make_shared<const ResidentVectorSelection>(
      ResidentVectorSelection{std::move(*compiled), std::move(result.start_rows)});
  return Attempt(std::move(out));
}

}  // namespace qv::cypher::resident

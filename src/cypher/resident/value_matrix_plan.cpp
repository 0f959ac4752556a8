#include "cypher/resident/value_matrix_plan.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "cypher/resident/compiler_helpers.h"
#include "cypher/resident/decline.h"
#include "cypher/resident/literal_sort_plan.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/view/graph_read_view.h"
#include "execution/backend/backend_road.h"
#include "execution/row/binding.h"
#include "execution/row/row.h"

namespace qv::cypher::resident {
namespace {

using execution::BindingValue;
using execution::CompareOp;
using execution::ResidentNodeBinding;
using execution::ResidentValueMatrixValue;
using execution::ResultValue;
using types::ErrorCode;
using Output = ResidentValueMatrixOutput;
using Compiled = types::Result<std::optional<CompiledResidentValueMatrixPlan>>;
using Attempt = types::Result<std::optional<ResidentReadOutput>>;

Compiled none() { return std::optional<CompiledResidentValueMatrixPlan>(); }

const std::string* variable_name(const Expression& e) {
  const auto* v = e.get<expr::Variable>();
  return v ? &v->name : nullptr;
}

bool is_variable(const Expression& e, std::string_view name) {
  const std::string* v = variable_name(e);
  return v && *v == name;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A call of the named function (ASCII case-insensitive, not DISTINCT) with
// `arity` arguments.
const expr::Function* call_of(const Expression& e, std::string_view name, std::size_t arity) {
  const auto* f = e.get<expr::Function>();
  if (!f || f->distinct || f->name.size() != 1 || !ascii_iequals(f->name[0], name) || f->arguments.size() != arity)
    return nullptr;
  return f;
}

bool constant_equals(const Expression& e, std::int64_t value, const Parameters& parameters) {
  const auto v = integer_literal_or_parameter(e, parameters);
  return v && *v == value;
}

// range(0, size(values) - 1)
bool value_matrix_range(const Expression& e, std::string_view values, const Parameters& parameters) {
  const auto* range = call_of(e, "range", 2);
  if (!range || !constant_equals(range->arguments[0], 0, parameters)) return false;
  const auto* minus = range->arguments[1].get<expr::Binary>();
  if (!minus || minus->operation != BinaryOperator::Subtract || !constant_equals(*minus->right, 1, parameters))
    return false;
  const auto* size = call_of(*minus->left, "size", 1);
  return size && is_variable(size->arguments[0], values);
}

// values[index]
bool value_matrix_index_item(const ProjectionItem& item, std::string_view values, std::string_view index) {
  const auto* at = item.expression.get<expr::Index>();
  return at && is_variable(*at->expression, values) && is_variable(*at->index, index);
}

// A projection of exactly the named variables, each under its own name.
bool value_matrix_binding_projection(const op::Project& p, bool keeps_scope,
                                     std::initializer_list<std::string_view> names) {
  if (p.extends_scope != keeps_scope || p.projection.distinct || p.projection.items.size() != names.size())
    return false;
  std::size_t i = 0;
  for (std::string_view name : names) {
    const ProjectionItem& item = p.projection.items[i++];
    if (!is_variable(item.expression, name) || (item.alias && *item.alias != name)) return false;
  }
  return true;
}

std::optional<CompareOp> ordering_op(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Less: return CompareOp::Less;
    case BinaryOperator::LessOrEqual: return CompareOp::LessOrEqual;
    case BinaryOperator::Greater: return CompareOp::Greater;
    case BinaryOperator::GreaterOrEqual: return CompareOp::GreaterOrEqual;
    default: return std::nullopt;
  }
}

// The match's start selection and hop as the basic compiler lowers them
// (labels, integer equalities, the expansion), from a plan of the match
// alone.
types::Result<std::optional<execution::ResidentNodePipelineRequest>> lower_match(const PhysicalPlan& plan,
                                                                                 const op::Match& m,
                                                                                 const CompileInputs& in) {
  using Request = std::optional<execution::ResidentNodePipelineRequest>;
  PhysicalPlan match;
  match.read_only = true;
  match.visible_layers = plan.visible_layers;
  match.operators.emplace_back(m);
  op::Project start;
  start.projection.items.push_back(ProjectionItem{Expression::variable(*m.pattern.start.variable), std::nullopt, {}});
  match.operators.emplace_back(std::move(start));
  auto compiled = QV_TRY(compile(match, in));
  if (!compiled || compiled->group || compiled->temporal || !store_serves(*compiled, *in.graph)) return Request();
  execution::ResidentNodePipelineRequest r = std::move(compiled->pipeline);
  if (!r.expansion || !r.continuations.empty() || r.correlated_optional || r.initial_optional ||
      r.relationship_null_filter || !r.property_filters.empty() || r.mutation || !r.orders.empty())
    return Request();
  r.integer_projections.clear();
  r.property_null_projections.clear();
  r.offset = 0;
  r.limit = UINT64_MAX;
  r.max_output_rows = in.row_budget;
  return Request(std::move(r));
}

}  // namespace

std::optional<ResidentValueMatrixValue> resident_value_matrix_literal(const ResultValue& root) {
  using K = ResidentValueMatrixValue::Kind;
  ResidentValueMatrixValue out;
  // Nested lists are filled from a heap stack: every list is sized before
  // its items are pushed, so the slots stay where they are.
  std::vector<std::pair<const ResultValue*, ResidentValueMatrixValue*>> stack{{&root, &out}};
  while (!stack.empty()) {
    auto [v, slot] = stack.back();
    stack.pop_back();
    if (const auto* list = v->as_list()) {
      slot->kind = K::List;
      slot->list.resize(list->size());
      for (std::size_t i = 0; i < list->size(); ++i) stack.emplace_back(&(*list)[i], &slot->list[i]);
      continue;
    }
    if (v->as_map()) {
      slot->kind = K::Map;
      continue;
    }
    const types::ScalarValue* s = v->as_scalar();
    if (!s) return std::nullopt;
    switch (s->kind()) {
      case types::ValueKind::Null: slot->kind = K::Null; break;
      case types::ValueKind::Boolean: *slot = ResidentValueMatrixValue::of_boolean(s->as_boolean()); break;
      case types::ValueKind::Integer: *slot = ResidentValueMatrixValue::of_integer(s->as_integer()); break;
      case types::ValueKind::Float: *slot = ResidentValueMatrixValue::of_float(s->as_float()); break;
      case types::ValueKind::String:
        *slot = ResidentValueMatrixValue::of_string(std::string(s->as_string().view()));
        break;
      default: return std::nullopt;  // temporal values, bytes, stored documents
    }
  }
  return out;
}

Compiled compile_value_matrix(const PhysicalPlan& plan, const CompileInputs& in) {
  const auto read = plain_read_operators(plan);
  if (!read || read->size() != 11 || !in.parameters || !in.graph || !in.catalog) return none();
  const auto& ops = *read;
  const Parameters& parameters = *in.parameters;

  // 1. MATCH p = (a ...)-[r ...]->(b ...)
  const auto* m = ops[0]->get<op::Match>();
  if (!m || m->optional) return none();
  const Pattern& pattern = m->pattern;
  if (pattern.selector.kind != PathSelector::Kind::All || pattern.mode != PathMode::DifferentRelationships ||
      pattern.steps.size() != 1 || !pattern.variable || !pattern.start.variable ||
      !pattern.steps[0].relationship.variable || !access_follows_pattern(m->access_path, pattern.start))
    return none();
  for (const auto& entry : pattern.start.properties)
    if (!integer_literal_or_parameter(entry.value, parameters)) return none();
  const std::string& start = *pattern.start.variable;
  const std::string& relationship = *pattern.steps[0].relationship.variable;
  const std::string& path = *pattern.variable;
  const std::optional<std::string>& end = pattern.steps[0].node.variable;

  // 2. WITH [...] AS values
  const auto* list_projection = ops[1]->get<op::Project>();
  if (!list_projection || list_projection->extends_scope || list_projection->projection.distinct ||
      list_projection->projection.items.size() != 1)
    return none();
  const ProjectionItem& list_item = list_projection->projection.items[0];
  const auto* list = list_item.expression.get<expr::List>();
  if (!list_item.alias || !list) return none();
  const std::string& values = *list_item.alias;
  execution::ResidentValueMatrixProgram program;
  std::vector<Output> outputs;
  program.values.reserve(list->items.size());
  outputs.reserve(list->items.size());
  for (const Expression& e : list->items) {
    Output o;
    const std::string* name = variable_name(e);
    if (name && *name == start) {
      o.kind = Output::Kind::Node;
      o.binding = ResidentNodeBinding::start();
      program.values.push_back(ResidentValueMatrixValue::of_kind(ResidentValueMatrixValue::Kind::Node));
    } else if (name && *name == relationship) {
      o.kind = Output::Kind::Relationship;
      program.values.push_back(ResidentValueMatrixValue::of_kind(ResidentValueMatrixValue::Kind::Relationship));
    } else if (name && *name == path) {
      o.kind = Output::Kind::Path;
      program.values.push_back(ResidentValueMatrixValue::of_kind(ResidentValueMatrixValue::Kind::Path));
    } else if (name && end && *name == *end) {
      o.kind = Output::Kind::Node;
      o.binding = ResidentNodeBinding::end();
      program.values.push_back(ResidentValueMatrixValue::of_kind(ResidentValueMatrixValue::Kind::Node));
    } else {
      auto value = literal_sort_value(e, nullptr, 0, parameters);
      if (!value) return none();
      auto literal = resident_value_matrix_literal(*value);
      if (!literal) return none();
      o.literal = std::move(*value);
      program.values.push_back(std::move(*literal));
    }
    outputs.push_back(std::move(o));
  }

  // 3. and 4. UNWIND range(0, size(values) - 1) AS i, then AS j
  const auto* unwind_i = ops[2]->get<op::Unwind>();
  const auto* unwind_j = ops[3]->get<op::Unwind>();
  if (!unwind_i || !unwind_j || unwind_i->variable == unwind_j->variable ||
      !value_matrix_range(unwind_i->expression, values, parameters) ||
      !value_matrix_range(unwind_j->expression, values, parameters))
    return none();
  const std::string& i = unwind_i->variable;
  const std::string& j = unwind_j->variable;

  // 5. WITH values[i] AS lhs, values[j] AS rhs (keeping scope for the WHERE)
  const auto* pair = ops[4]->get<op::Project>();
  if (!pair || !pair->extends_scope || pair->projection.distinct || pair->projection.items.size() != 2 ||
      !value_matrix_index_item(pair->projection.items[0], values, i) ||
      !value_matrix_index_item(pair->projection.items[1], values, j))
    return none();
  const std::string lhs = pair->projection.items[0].column_name();
  const std::string rhs = pair->projection.items[1].column_name();
  if (lhs == rhs) return none();

  // 6. WHERE i <> j
  const auto* distinct = ops[5]->get<op::Filter>();
  const auto* unequal = distinct ? distinct->predicate.get<expr::Binary>() : nullptr;
  if (!unequal || unequal->operation != BinaryOperator::NotEqual ||
      !((is_variable(*unequal->left, i) && is_variable(*unequal->right, j)) ||
        (is_variable(*unequal->left, j) && is_variable(*unequal->right, i))))
    return none();

  // 7. the WITH's own columns
  const auto* narrowed = ops[6]->get<op::Project>();
  if (!narrowed || !value_matrix_binding_projection(*narrowed, false, {lhs, rhs})) return none();

  // 8. WITH lhs, rhs, lhs < rhs AS result (keeping scope for the WHERE)
  const auto* compared = ops[7]->get<op::Project>();
  if (!compared || !compared->extends_scope || compared->projection.distinct || compared->projection.items.size() != 3)
    return none();
  const auto& items = compared->projection.items;
  if (!is_variable(items[0].expression, lhs) || (items[0].alias && *items[0].alias != lhs) ||
      !is_variable(items[1].expression, rhs) || (items[1].alias && *items[1].alias != rhs))
    return none();
  const auto* comparison = items[2].expression.get<expr::Binary>();
  if (!comparison || !is_variable(*comparison->left, lhs) || !is_variable(*comparison->right, rhs)) return none();
  const auto op = ordering_op(comparison->operation);
  if (!op) return none();
  const std::string result = items[2].column_name();
  if (result == lhs || result == rhs) return none();

  // 9. WHERE result; 10. its WITH's columns; 11. RETURN lhs, rhs
  const auto* kept = ops[8]->get<op::Filter>();
  if (!kept || !is_variable(kept->predicate, result)) return none();
  const auto* with_result = ops[9]->get<op::Project>();
  const auto* returned = ops[10]->get<op::Project>();
  if (!with_result || !value_matrix_binding_projection(*with_result, false, {lhs, rhs, result}) || !returned ||
      !value_matrix_binding_projection(*returned, false, {lhs, rhs}))
    return none();

  program.comparison = *op;
  program.exclude_same_index = true;
  QV_CHECK(program.validate());
  auto request = QV_TRY(lower_match(plan, *m, in));
  if (!request) return none();
  request->value_matrix = std::move(program);
  CompiledResidentValueMatrixPlan out;
  out.request = std::move(*request);
  out.outputs = std::move(outputs);
  out.left_column = lhs;
  out.right_column = rhs;
  return std::optional<CompiledResidentValueMatrixPlan>(std::move(out));
}

types::Result<void> check_value_matrix_answer(const PhysicalPlan& plan, const CompiledResidentValueMatrixPlan& compiled,
                                              const GraphReadView& view,
                                              const execution::ResidentNodePipelineResult& result,
                                              std::uint64_t row_budget) {
  const auto inconsistent = [] {
    return types::fail(ErrorCode::CorruptStorage, "resident value matrix returned inconsistent row columns");
  };
  const auto& request = compiled.request;
  const std::size_t n = result.start_rows.size();
  const bool one_step = request.expansion ? request.continuations.empty() : request.continuations.size() == 1;
  if (n > row_budget || !one_step) return inconsistent();
  if (result.end_rows.size() != n || result.final_relationship_rows.size() != n ||
      result.value_matrix_left.size() != n || result.value_matrix_right.size() != n)
    return inconsistent();
  if (!result.intermediate_rows.empty() || !result.relationship_rows.empty() || !result.integer_projections.empty() ||
      !result.property_null_projections.empty() || result.mutation)
    return inconsistent();
  const std::size_t values = compiled.outputs.size();
  for (std::size_t r = 0; r < n; ++r) {
    if (result.value_matrix_left[r] >= values || result.value_matrix_right[r] >= values) return inconsistent();
  }
  // Then the pipeline's own answer rules, and every entity must still be
  // the statement's to read.
  QV_CHECK(execution::validate_node_pipeline_result(request, result));
  for (const auto* column : {&result.start_rows, &result.end_rows}) {
    for (std::uint32_t row : *column) {
      auto node = row == execution::kResidentNullRow ? std::nullopt : view.node_dense(row);
      if (!node) return types::fail(ErrorCode::CorruptStorage, "resident value matrix selected a deleted node");
      if (!plan.visible_layers.contains(node->layer()))
        return types::fail(ErrorCode::CorruptStorage,
                           "resident node pipeline selected a node outside the query's visible layers");
    }
  }
  for (std::uint32_t row : result.final_relationship_rows) {
    if (row == execution::kResidentNullRow || !view.edge_dense(row))
      return types::fail(ErrorCode::CorruptStorage, "resident value matrix selected a deleted relationship");
  }
  return {};
}

Attempt run_value_matrix_plan(const PhysicalPlan& plan, const ResidentInputs& statement,
                              const execution::ResultSink* sink) {
  // A device's row budget is a general plan's estimate of its scratch; the
  // matrix is sized by the statement's own budget, and the device admits
  // the scratch of the rows it actually pairs or refuses them, for the host.
  ResidentInputs in = statement;
  if (execution::admits_program_scratch(*in.backend)) in.row_budget = statement.statement_row_budget;
  // As for the basic compiler: the host checks a small row budget after
  // every operator, where the pipeline's rows could stay within it.
  if (!in.backend->supports_native_node_pipeline()) return decline(DeclineReason::BackendLacksCapability);
  if (in.row_budget < kLargeRowBudget) return decline(DeclineReason::Budget);
  // A list past the program's bounds is the host's to answer.
  auto compiling = compile_value_matrix(plan, compile_inputs(in));
  if (!compiling && leaves_to_host(compiling.error())) return decline(DeclineReason::HostAnswerDiffers);
  auto compiled = QV_TRY(std::move(compiling));
  if (!compiled) return decline();
  QV_CHECK(types::check_execution(*in.execution));
  auto pin = in.backend->pin_project(in.project);
  if (!pin && pin.error().code() == ErrorCode::GpuAdmissionFailure) return decline(DeclineReason::Budget);
  auto pinned = QV_TRY(std::move(pin));
  if (!owns_snapshot(*pinned, in)) return decline(DeclineReason::NotTheSnapshot);
  const auto& request = compiled->request;
  auto ran = pinned->execute_node_pipeline(request, in.execution->cancellation);
  // A backend without the stage, or rows past its bounds: the host answers
  // with its own bounds and words.
  if (!ran && leaves_to_host(ran.error())) return decline(DeclineReason::HostAnswerDiffers);
  auto result = QV_TRY(std::move(ran));
  QV_CHECK(types::check_execution(*in.execution));
  GraphReadView view(*in.graph);
  QV_CHECK(check_value_matrix_answer(plan, *compiled, view, result, in.row_budget));
  const std::size_t n = result.start_rows.size();

  // Each literal's binding is made once and shared by the rows.
  const auto& outputs = compiled->outputs;
  std::vector<BindingValue> literals(outputs.size());
  for (std::size_t k = 0; k < outputs.size(); ++k)
    if (outputs[k].kind == Output::Kind::Literal) literals[k] = BindingValue(outputs[k].literal);
  execution::PathMaker paths;
  // The answer's checks keep every index inside the list.
  const auto binding = [&](std::uint32_t index, std::size_t r, bool left) -> types::Result<BindingValue> {
    if (index >= outputs.size()) {
      return types::fail(ErrorCode::Internal,
                         left ? "resident matrix left value disappeared" : "resident matrix right value disappeared");
    }
    const Output& o = outputs[index];
    switch (o.kind) {
      case Output::Kind::Literal: return literals[index];
      case Output::Kind::Node:
        return BindingValue::node(o.binding.kind == ResidentNodeBinding::Kind::Start ? result.start_rows[r]
                                                                                     : result.end_rows[r]);
      case Output::Kind::Relationship: return BindingValue::relationship(result.final_relationship_rows[r]);
      case Output::Kind::Path: {
        const std::uint32_t nodes[2] = {result.start_rows[r], result.end_rows[r]};
        const std::uint32_t relationships[1] = {result.final_relationship_rows[r]};
        return paths.make(nodes, relationships);
      }
    }
    return types::fail(ErrorCode::Internal, "unknown resident value matrix output");
  };
  const execution::Row base;
  execution::RowMaker maker(base, 2);
  std::vector<execution::Row> rows;
  rows.reserve(n);
  for (std::size_t r = 0; r < n; ++r) {
    if (r % 4096 == 0) QV_CHECK(types::check_execution(*in.execution));
    execution::Row row = maker.make();
    row.insert(compiled->left_column, QV_TRY(binding(result.value_matrix_left[r], r, true)));
    row.insert(compiled->right_column, QV_TRY(binding(result.value_matrix_right[r], r, false)));
    rows.push_back(std::move(row));
  }
  const std::vector<std::string> names{compiled->left_column, compiled->right_column};
  return std::optional<ResidentReadOutput>(
      QV_TRY(publish_resident_rows(plan, in, sink, view, rows, names, ResidentFamily::ValueMatrix)));
}

}  // namespace qv::cypher::resident

// CALL of stored table-backed procedures on the host, and the CALL operator
// that resolves a call to a built-in or a stored procedure.
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <utility>

#include "cypher/exec/evaluator.h"
#include "cypher/exec/grouping.h"
#include "cypher/exec/procedures.h"
#include "cypher/exec/row_support.h"
#include "cypher/syntax/expression_rules.h"
#include "execution/row/deferred_release.h"

namespace qv::cypher::exec {

using types::ErrorCode;
using types::Result;

namespace {

constexpr std::uint64_t kProcedurePollStride = 256;

}  // namespace

Result<std::vector<std::vector<ResultValue>>> execute_procedure(const ProcedureDefinition& definition,
                                                                std::vector<ResultValue> arguments) {
  if (arguments.size() != definition.inputs.size()) {
    return types::fail(ErrorCode::QuerySyntax,
                       "InvalidNumberOfArguments: procedure {} expects {} arguments, received {}", definition.name,
                       definition.inputs.size(), arguments.size());
  }
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const ProcedureField& field = definition.inputs[i];
    arguments[i] =
        QV_TRY(normalize_procedure_value(field.type, std::move(arguments[i]), field.nullable, ErrorCode::QueryType));
  }
  std::vector<std::vector<ResultValue>> out;
  if (definition.inputs.empty() && definition.outputs.empty()) {
    out.resize(definition.row_count);
    return out;
  }
  const std::size_t inputs = definition.inputs.size();
  for (const auto& row : definition.rows) {
    // A stored row shorter than its fields is damaged: it matches nothing
    // rather than being read past its end.
    if (row.size() < inputs) continue;
    bool match = true;
    for (std::size_t i = 0; i < inputs && match; ++i) match = procedure_value_equal(row[i], arguments[i]);
    if (match) out.emplace_back(row.begin() + static_cast<std::ptrdiff_t>(inputs), row.end());
  }
  return out;
}

Result<Rows> execution_scoped_procedure(const CallClause& call, const ProcedureDefinition& definition, Rows rows,
                                        ExecutionState& state, const ExecutionContext& context) {
  const execution::ExecutionBackend* backend = state.backend_allowed ? context.backend : nullptr;
  if (backend && backend->kind() != execution::BackendKind::Cpu) {
    const auto bookmark = backend->resident_bookmark(context.project_id);
    const auto revision = backend->resident_graph_revision(context.project_id);
    if (bookmark && *bookmark == context.expected_bookmark && revision && *revision == state.view().revision()) {
      return types::fail(
          ErrorCode::GpuAdmissionFailure,
          "procedure {} has no native constant-relation implementation in the active GPU execution class",
          definition.name);
    }
  }
  // (output position, column name)
  std::vector<std::pair<std::size_t, std::string>> mapping;
  const bool all =
      call.yield_mode == CallYieldMode::All || (call.yield_mode == CallYieldMode::Omitted && call.standalone);
  if (all) {
    for (std::size_t i = 0; i < definition.outputs.size(); ++i) mapping.emplace_back(i, definition.outputs[i].name);
  } else if (call.yield_mode == CallYieldMode::Explicit) {
    for (const auto& item : call.yields) {
      const auto* v = item.expression.get<expr::Variable>();
      if (!v) continue;
      for (std::size_t i = 0; i < definition.outputs.size(); ++i) {
        if (definition.outputs[i].name == v->name) {
          mapping.emplace_back(i, item.alias ? *item.alias : v->name);
          break;
        }
      }
    }
  }
  state.columns.clear();
  for (const auto& [position, name] : mapping) state.columns.push_back(name);

  const EvalEnv env = EvalEnv::of(state, context);
  Rows out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r % kProcedurePollStride == 0) QV_CHECK(types::check_execution(context));
    std::vector<ResultValue> arguments;
    if (call.argument_mode == CallArgumentMode::Implicit) {
      for (const auto& field : definition.inputs) {
        auto it = context.parameters.find(field.name);
        if (it == context.parameters.end()) {
          return types::fail(ErrorCode::QueryType, "MissingParameter: implicit procedure argument `${}` is missing",
                             field.name);
        }
        arguments.push_back(it->second);
      }
    } else {
      for (const auto& argument : call.arguments) {
        arguments.push_back(QV_TRY(evaluate_with_temporal(argument, rows[r], env)));
      }
    }
    auto results = QV_TRY(execute_procedure(definition, std::move(arguments)));
    for (auto& result : results) {
      if (out.size() >= context.row_budget) {
        return types::fail(ErrorCode::ResultBudgetExceeded, "procedure result exceeds the query row budget");
      }
      Row copy = rows[r];
      for (const auto& [position, name] : mapping) {
        if (position >= result.size()) {
          return types::fail(ErrorCode::Internal, "typed procedure result omitted a declared output");
        }
        copy.insert(name, BindingValue(std::move(result[position])));
      }
      out.push_back(std::move(copy));
    }
  }
  QV_CHECK(types::check_execution(context));
  return out;
}

Result<Rows> call_rows(Rows rows, const CallClause& call, ExecutionState& state, const ExecutionContext& context,
                       const ProcedureDefinitions* procedures) {
  QV_CHECK(types::check_execution(context));
  const procedure::ValidatedProcedure resolved =
      QV_TRY(procedure::validate_call(call, procedures, &context.parameters));
  Rows out;
  if (const auto* builtin = std::get_if<procedure::Builtin>(&resolved)) {
    const auto& outputs = builtin->signature->outputs;
    out = QV_TRY(builtin_graph_procedure(std::move(rows), call, outputs, state, context));
  } else {
    out = QV_TRY(execution_scoped_procedure(call, *std::get<procedure::Stored>(resolved).definition, std::move(rows),
                                            state, context));
  }
  for (const auto& column : state.columns) state.visible.insert(column);
  return out;
}

namespace {
std::atomic<bool> into_groups_declined{false};
}  // namespace

void set_call_into_groups_declined_for_testing(bool declined) noexcept {
  into_groups_declined.store(declined, std::memory_order_relaxed);
}

Result<std::optional<SequenceStep>> call_into_groups(std::span<const PhysicalOperator> operators, std::uint64_t index,
                                                     Rows& rows, ExecutionState& state, const ExecutionContext& context,
                                                     const ProcedureDefinitions* procedures) {
  const auto* c = operators[index].get<op::Call>();
  if (!c || index + 1 >= operators.size() || into_groups_declined.load(std::memory_order_relaxed)) return std::nullopt;
  const auto* p = operators[index + 1].get<op::Project>();
  if (!p) return std::nullopt;
  const Projection& projection = p->projection;
  bool aggregates = false;
  for (const auto& item : projection.items) {
    if (item.expression.kind() == ExpressionKind::Star) return std::nullopt;
    aggregates = aggregates || expression::contains_aggregate(item.expression);
  }
  if (!aggregates) return std::nullopt;
  // call_rows' own checks, in its order.
  QV_CHECK(types::check_execution(context));
  const procedure::ValidatedProcedure resolved =
      QV_TRY(procedure::validate_call(c->call, procedures, &context.parameters));
  const auto* builtin = std::get_if<procedure::Builtin>(&resolved);
  if (!builtin) return std::nullopt;
  const auto& outputs = builtin->signature->outputs;

  HeldProcedureAnswers held;
  auto answered = hold_builtin_graph_procedure(rows, c->call, outputs, state, context, held);
  if (!answered) {
    if (execution::stops_the_statement(answered.error())) execution::release_later(std::move(rows));
    return std::unexpected(std::move(answered).error());
  }
  for (const auto& column : state.columns) state.visible.insert(column);

  // The projection as project_rows runs it over the CALL's rows.
  const SelectedColumns selected = selected_procedure_columns(c->call, outputs);
  std::vector<std::string> names;
  names.reserve(projection.items.size());
  for (const auto& item : projection.items) names.push_back(item.column_name());
  std::vector<std::string> columns = projection_columns(projection, {});
  GroupingSink groups(projection, p->extends_scope, std::move(names), std::vector<std::string>{}, state, context);
  auto fed = [&]() -> Result<void> {
    for (std::size_t r = 0; r < held.results.size(); ++r)
      QV_CHECK(add_procedure_rows(groups, rows[r], held.results[r], selected, held.graph, context));
    return {};
  }();
  if (!fed) {
    if (execution::stops_the_statement(fed.error())) {
      groups.release_groups_later();
      execution::release_later(std::move(held.graph));
      execution::release_later(std::move(rows));
    }
    return std::unexpected(std::move(fed).error());
  }
  Rows out = QV_TRY(groups.finish());
  if (p->extends_scope) {
    for (const auto& column : columns) state.visible.insert(column);
  } else {
    state.visible = std::set<std::string, std::less<>>(columns.begin(), columns.end());
    state.columns = std::move(columns);
  }
  return SequenceStep{std::move(out), 2};
}

}  // namespace qv::cypher::exec

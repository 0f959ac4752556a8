// CALL of a stored table procedure: its compile, the selection on the
// backend, and the selected rows published as the host publishes them.

#include "cypher/resident/decline.h"
#include "cypher/resident/procedure_table_plan.h"

#include <algorithm>
#include <bit>
#include <cmath>

#include "cypher/bind/procedure_call.h"
#include "cypher/resident/pipeline_plan.h"
#include "cypher/value/literal.h"
#include "cypher/view/graph_read_view.h"
#include "execution/row/binding.h"
#include "execution/row/row.h"
#include "types/ascii.h"
#include "types/float_bits.h"

namespace qv::cypher::resident {
namespace {

using execution::ResultValue;
using types::ErrorCode;
using types::Result;
using Compiled = std::optional<CompiledResidentProcedureTablePlan>;
using Read = std::optional<CompiledProcedureTableRead>;

// A stored float the column form would publish otherwise (-0.0 as 0.0, a
// NaN payload as the canonical one): the host publishes what is stored.
bool stores_uncanonical_float(const ProcedureDefinition& definition) {
  for (const auto& row : definition.rows) {
    for (const auto& v : row) {
      const auto* s = v.as_scalar();
      if (!s || s->kind() != types::ValueKind::Float) continue;
      const double d = s->as_float();
      if ((d == 0.0 && std::signbit(d)) ||
          (std::isnan(d) && std::bit_cast<std::uint64_t>(d) != types::kCanonicalNanBits)) {
        return true;
      }
    }
  }
  return false;
}

bool is_count_star(const Expression& e) {
  const auto* f = e.get<expr::Function>();
  return f && !f->distinct && f->name.size() == 1 && types::ascii_iequals(f->name[0], "count") &&
         f->arguments.size() == 1 && f->arguments[0].kind() == ExpressionKind::Star;
}

// The outputs after one projection over `current`; none when the
// projection is not a renaming of current outputs.
std::optional<std::vector<ResidentProcedureTableOutput>> project(
    const op::Project& p, const std::vector<ResidentProcedureTableOutput>& current) {
  if (p.projection.distinct || p.projection.items.empty()) return std::nullopt;
  std::vector<ResidentProcedureTableOutput> out;
  if (p.extends_scope) out = current;
  auto taken = [&](const std::string& column) {
    return std::any_of(out.begin(), out.end(), [&](const auto& o) { return o.column == column; });
  };
  for (const auto& item : p.projection.items) {
    if (item.expression.kind() == ExpressionKind::Star) {
      // The host expands `*` to the names in scope in byte order.
      if (p.extends_scope) return std::nullopt;
      auto names = current;
      std::sort(names.begin(), names.end(), [](const auto& a, const auto& b) { return a.column < b.column; });
      for (const auto& o : names) {
        if (!taken(o.column)) out.push_back(o);
      }
      continue;
    }
    const auto* v = item.expression.get<expr::Variable>();
    if (!v) return std::nullopt;
    const auto it = std::find_if(current.begin(), current.end(), [&](const auto& o) { return o.column == v->name; });
    std::string column = item.column_name();
    if (it == current.end() || taken(column)) return std::nullopt;
    out.push_back({std::move(column), it->field_index});
  }
  return out;
}

bool plain_single(const op::Project* p) {
  return p && !p->extends_scope && !p->projection.distinct && p->projection.items.size() == 1;
}

// CALL, WITH count(*) AS n, the same CALL, RETURN *.
Result<Read> repeated_count(const PhysicalPlan& plan, const ProcedureDefinitions& procedures,
                            const Parameters& parameters) {
  const auto& ops = plan.operators;
  if (ops.size() != 4) return Read();
  const auto* first = ops[0].get<op::Call>();
  const auto* count = ops[1].get<op::Project>();
  const auto* second = ops[2].get<op::Call>();
  const auto* star = ops[3].get<op::Project>();
  if (!first || !second || !plain_single(count) || !plain_single(star)) return Read();
  const auto& counted = count->projection.items[0];
  if (!counted.alias || !is_count_star(counted.expression) ||
      star->projection.items[0].expression.kind() != ExpressionKind::Star) {
    return Read();
  }
  auto a = QV_TRY(compile_procedure_table_invocation(first->call, procedures, parameters));
  auto b = QV_TRY(compile_procedure_table_invocation(second->call, procedures, parameters));
  if (!a || !b || !(*a->table == *b->table) || !(a->arguments == b->arguments) || !(a->outputs == b->outputs)) {
    return Read();
  }
  // `*` is the count and the second call's outputs, in byte order.
  auto outputs = b->outputs;
  for (const auto& o : outputs) {
    if (o.column == *counted.alias) return Read();
  }
  outputs.push_back({*counted.alias, kCountColumn});
  std::sort(outputs.begin(), outputs.end(), [](const auto& x, const auto& y) { return x.column < y.column; });
  return Read(CompiledProcedureTableRead{std::move(*b), std::move(outputs)});
}

}  // namespace

Result<std::vector<ResidentProcedureTableOutput>> resident_procedure_selected_outputs(
    const CallClause& call, const ResidentProcedureTable& table) {
  std::vector<ResidentProcedureTableOutput> out;
  if (call.yield_mode == CallYieldMode::Explicit) {
    for (const auto& item : call.yields) {
      const auto* v = item.expression.get<expr::Variable>();
      if (!v) return types::fail(ErrorCode::QuerySyntax, "procedure YIELD item must name one declared output");
      const auto field = std::find_if(table.outputs.begin(), table.outputs.end(),
                                      [&](const ResidentProcedureField& f) { return f.name == v->name; });
      if (field == table.outputs.end()) {
        return types::fail(ErrorCode::QueryType, "procedure {} does not declare output `{}`", table.name, v->name);
      }
      out.push_back({item.column_name(), static_cast<std::size_t>(field - table.outputs.begin())});
    }
  } else if (call.yield_mode == CallYieldMode::All || call.standalone) {
    for (std::size_t i = 0; i < table.outputs.size(); ++i) out.push_back({table.outputs[i].name, i});
  }
  return out;
}

Result<Compiled> compile_procedure_table_invocation(const CallClause& call, const ProcedureDefinitions& procedures,
                                                    const Parameters& parameters) {
  const auto resolved = QV_TRY(procedure::validate_call(call, &procedures, &parameters));
  const auto* stored = std::get_if<procedure::Stored>(&resolved);
  if (!stored || !stored->definition) return Compiled();
  const ProcedureDefinition& definition = *stored->definition;
  // A table the column form cannot hold (too many rows, a damaged
  // definition) or would publish differently is the host's to answer.
  if (stores_uncanonical_float(definition)) return Compiled();
  auto built = resident_table(definition);
  if (!built || !built->validate()) return Compiled();
  std::vector<ResultValue> arguments;
  if (call.argument_mode == CallArgumentMode::Implicit) {
    for (const auto& field : built->inputs) {
      const auto it = parameters.find(field.name);
      if (it == parameters.end()) {
        return types::fail(ErrorCode::QueryType, "MissingParameter: implicit procedure argument `${}` is missing",
                           field.name);
      }
      arguments.push_back(it->second);
    }
  } else {
    for (const auto& argument : call.arguments) {
      if (const auto* literal = argument.get<expr::Literal>()) {
        arguments.emplace_back(value::scalar_of_literal(literal->value));
      } else if (const auto* parameter = argument.get<expr::Parameter>()) {
        const auto it = parameters.find(parameter->name);
        if (it == parameters.end()) {
          return types::fail(ErrorCode::QueryType, "MissingParameter: parameter `${}` is missing", parameter->name);
        }
        arguments.push_back(it->second);
      } else {
        return Compiled();
      }
    }
  }
  CompiledResidentProcedureTablePlan out;
  out.arguments = QV_TRY(built->normalize_arguments(std::move(arguments)));
  out.outputs = QV_TRY(resident_procedure_selected_outputs(call, *built));
  out.table = std::make_shared<const ResidentProcedureTable>(std::move(*built));
  return Compiled(std::move(out));
}

Result<Read> compile_procedure_table_read(const PhysicalPlan& plan, const ProcedureDefinitions& procedures,
                                          const Parameters& parameters) {
  if (!plan.read_only || plan.at_time || !plan.union_branches.empty()) return Read();
  if (auto counted = QV_TRY(repeated_count(plan, procedures, parameters))) return counted;
  const op::Call* call = nullptr;
  Compiled compiled;
  std::vector<ResidentProcedureTableOutput> outputs;
  for (const auto& o : plan.operators) {
    if (o.kind() == PhysicalOperatorKind::Finish) break;
    if (const auto* c = o.get<op::Call>()) {
      if (call) return Read();
      call = c;
      compiled = QV_TRY(compile_procedure_table_invocation(c->call, procedures, parameters));
      if (!compiled) return Read();
      outputs = compiled->outputs;
      continue;
    }
    const auto* p = o.get<op::Project>();
    if (!p || !call) return Read();
    auto next = project(*p, outputs);
    if (!next) return Read();
    outputs = std::move(*next);
  }
  if (!compiled) return Read();
  return Read(CompiledProcedureTableRead{std::move(*compiled), std::move(outputs)});
}

Result<std::optional<PhysicalPlan>> erase_in_query_unit_procedure(const PhysicalPlan& plan,
                                                                  const ProcedureDefinitions& procedures,
                                                                  const Parameters& parameters,
                                                                  std::uint64_t row_budget) {
  using Erased = std::optional<PhysicalPlan>;
  if (!plan.union_branches.empty() || row_budget == 0) return Erased();
  std::optional<std::size_t> at;
  bool first = true;  // nothing but checkpoints before the operator
  for (std::size_t i = 0; i < plan.operators.size(); ++i) {
    const auto& o = plan.operators[i];
    if (o.get<op::Call>()) {
      if (at || !first) return Erased();
      at = i;
    } else if (!o.get<op::CardinalityCheckpoint>()) {
      first = false;
    }
  }
  if (!at) return Erased();
  const CallClause& call = plan.operators[*at].get<op::Call>()->call;
  if (call.standalone || call.argument_mode != CallArgumentMode::Explicit || !call.arguments.empty() ||
      call.yield_mode != CallYieldMode::Omitted || !call.yields.empty())
    return Erased();
  const auto resolved = QV_TRY(procedure::validate_call(call, &procedures, &parameters));
  const auto* stored = std::get_if<procedure::Stored>(&resolved);
  if (!stored || !stored->definition->inputs.empty() || !stored->definition->outputs.empty() ||
      stored->definition->row_count != 1)
    return Erased();
  PhysicalPlan rest = plan;
  rest.operators.erase(rest.operators.begin() + static_cast<std::ptrdiff_t>(*at));
  return Erased(std::move(rest));
}

bool plan_has_call(const PhysicalPlan& plan) {
  const auto holds = [](const OperatorSequence& sequence) {
    return std::any_of(sequence.begin(), sequence.end(), [](const auto& o) { return o.template get<op::Call>(); });
  };
  return holds(plan.operators) || std::any_of(plan.union_branches.begin(), plan.union_branches.end(),
                                              [&](const auto& branch) { return holds(branch.operators); });
}

Result<std::optional<ResidentReadOutput>> run_procedure_table_plan(const PhysicalPlan& plan, const ResidentInputs& in,
                                                                   const execution::ResultSink* sink) {
  if (!in.procedures || in.procedures->empty()) return decline();
  if (!in.backend || !in.backend->supports_native_procedure_table())
    return decline(DeclineReason::BackendLacksCapability);
  auto compiled = QV_TRY(compile_procedure_table_read(plan, *in.procedures, *in.parameters));
  if (!compiled) return decline();
  QV_CHECK(types::check_execution(*in.execution));
  const auto& call = compiled->call;
  // Every row can match; the row budget is checked when the rows are
  // published, with the host's message.
  const execution::ResidentExecutionObligation obligation{
      kProcedureObligationId, execution::ResidentObligationKind::Procedure,
      execution::ResidentObligationScope::of(execution::ResidentObligationScope::Kind::Expression, 0xFFFF)};
  // A table or an argument past the selection's bounds, or scratch the
  // governor will not grant, is the host's to answer.
  auto made = ResidentProcedureTableRequest::make(call.table, call.arguments, execution::ResidentExecutionId::random(),
                                                  obligation, call.table->row_count);
  if (!made && made.error().code() == ErrorCode::GpuAdmissionFailure) return decline(DeclineReason::Budget);
  const auto request = QV_TRY(std::move(made));
  QV_CHECK(types::check_execution(*in.execution));
  auto ran = execute_procedure_table(*in.backend, request, in.execution->cancellation);
  if (!ran && ran.error().code() == ErrorCode::GpuAdmissionFailure) return decline(DeclineReason::Budget);
  const auto result = QV_TRY(std::move(ran));
  const auto selected = QV_TRY(result.validate_for_publication(request, in.backend->kind()));
  QV_CHECK(types::check_execution(*in.execution));
  if (selected.size() > in.row_budget) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "procedure result exceeds the query row budget");
  }
  const auto values = QV_TRY(call.table->materialize_output_rows(selected));
  std::vector<std::string> columns;
  for (const auto& o : compiled->outputs) columns.push_back(o.column);
  if (values.size() > static_cast<std::uint64_t>(INT64_MAX)) {
    return types::fail(ErrorCode::ResultBudgetExceeded,
                       "resident procedure-table cardinality exceeds signed integer output");
  }
  const ResultValue count(types::ScalarValue::integer(static_cast<std::int64_t>(values.size())));
  std::vector<execution::Row> rows;
  rows.reserve(values.size());
  for (const auto& value_row : values) {
    if (rows.size() % 4096 == 0) QV_CHECK(types::check_execution(*in.execution));
    execution::Row row;
    for (const auto& o : compiled->outputs) {
      if (o.field_index == kCountColumn) {
        row.insert(o.column, execution::BindingValue(count));
        continue;
      }
      if (o.field_index >= value_row.size()) {
        return types::fail(ErrorCode::CorruptStorage, "resident procedure table omitted one projected output column");
      }
      row.insert(o.column, execution::BindingValue(value_row[o.field_index]));
    }
    rows.push_back(std::move(row));
  }
  auto out = QV_TRY(
      publish_resident_rows(plan, in, sink, GraphReadView(*in.graph), rows, columns, ResidentFamily::ProcedureTable));
  return std::optional<ResidentReadOutput>(std::move(out));
}

}  // namespace qv::cypher::resident

// HISTORY: one row per temporal sample of a bound entity's property within a
// time range.
#include "cypher/exec/history.h"

#include <utility>

#include "cypher/exec/plan_driver.h"
#include "cypher/view/render_view.h"
#include "execution/temporal/history_target.h"

namespace qv::cypher::exec {

using types::ErrorCode;

types::Result<HistoryRowSamples> history_samples_for_row(const HistoryClause& history, types::PropertyId property,
                                                         const Row& row, const EvalEnv& env, const RenderView& render,
                                                         const TemporalReadView* temporal,
                                                         const ExecutionState& state) {
  HistoryRowSamples out;
  out.from = QV_TRY(instant_of_value(QV_TRY(evaluate_with_temporal(history.from, row, env))));
  out.to = QV_TRY(instant_of_value(QV_TRY(evaluate_with_temporal(history.to, row, env))));
  const BindingValue* binding = row.get(history.target.variable);
  if (!binding) return types::fail(ErrorCode::QueryType, "HISTORY target is missing");
  auto target = QV_TRY(
      execution::temporal_target_for_binding(*binding, property, render, temporal ? temporal->store() : nullptr));
  if (!target.target || !temporal) {
    return types::fail(ErrorCode::QueryType, "HISTORY property is not declared temporal for the entity target");
  }
  out.samples = QV_TRY(
      temporal->history(target.kind, *target.target, target.id, property, out.from, out.to, state.sequence_bound));
  return out;
}

types::Result<Rows> history_rows(Rows rows, const HistoryClause& history, ExecutionState& state,
                                 const ExecutionContext& context) {
  // Resolved once per application, before any row.
  auto property = state.view().property(history.target.property);
  if (!property) return types::fail(ErrorCode::QueryType, "temporal property is unknown");
  const TemporalReadView* temporal = state.temporal();
  RenderView render(state.view());
  EvalEnv env = EvalEnv::of(state, context);
  Rows out;
  for (Row& row : rows) {
    auto range = QV_TRY(history_samples_for_row(history, *property, row, env, render, temporal, state));
    for (auto& sample : range.samples) {
      ResultValue::Map entry;
      entry.insert("time", ResultValue(types::ScalarValue::integer(sample.event_time_nanos)));
      entry.insert("value", QV_TRY(ResultValue::from_property(std::move(sample.value))));
      Row copy = row;
      copy.insert(history.variable, BindingValue(ResultValue(std::move(entry))));
      out.push_back(std::move(copy));
    }
  }
  state.visible.insert(history.variable);
  return out;
}

}  // namespace qv::cypher::exec

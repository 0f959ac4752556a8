#include "cypher/exec/window_operators.h"

#include <utility>

#include "cypher/exec/history.h"
#include "cypher/exec/plan_driver.h"
#include "cypher/exec/row_support.h"
#include "cypher/exec/temporal_window.h"
#include "cypher/view/render_view.h"
#include "execution/temporal/history_target.h"

namespace qv::cypher::exec {

using types::ErrorCode;

types::Result<Rows> history_window_rows(Rows rows, const HistoryClause& history, const WindowClause& window,
                                        ExecutionState& state, const ExecutionContext& context) {
  // Resolved once per application, before any row.
  auto property = state.view().property(history.target.property);
  if (!property) return types::fail(ErrorCode::QueryType, "temporal property is unknown");
  const TemporalReadView* temporal = state.temporal();
  RenderView render(state.view());
  EvalEnv env = EvalEnv::of(state, context);
  Rows out;
  std::uint64_t index = 0;
  for (Row& row : rows) {
    QV_CHECK(poll_row(index++, context));
    const auto range = QV_TRY(history_samples_for_row(history, *property, row, env, render, temporal, state));
    const auto& samples = range.samples;
    const graph::WindowSpec spec = QV_TRY(resolved_window_spec(window, row, state, context));
    const auto buckets = QV_TRY(graph::window_boundaries(range.from, range.to, spec));
    for (const auto& bucket : buckets) {
      bool any = false;
      for (const auto& sample : samples) {
        if (sample.event_time_nanos < bucket.start_nanos || sample.event_time_nanos >= bucket.end_nanos) continue;
        Row copy = row;
        copy.insert(history.variable, BindingValue(sample_result(sample)));
        bind_bucket(copy, window.variable, bucket.start_nanos, bucket.end_nanos);
        out.push_back(std::move(copy));
        any = true;
      }
      if (!any && spec.emit_empty) {
        Row copy = row;
        copy.insert(history.variable, BindingValue::absent());
        bind_bucket(copy, window.variable, bucket.start_nanos, bucket.end_nanos);
        copy.insert(std::string(kWindowEmptyMarker), BindingValue::absent());
        out.push_back(std::move(copy));
      }
      if (out.size() > context.row_budget) {
        return types::fail(ErrorCode::ResultBudgetExceeded, "query row budget exceeded");
      }
    }
  }
  state.visible.insert(history.variable);
  state.visible.insert(window.variable);
  return out;
}

}  // namespace qv::cypher::exec

#include "cypher/exec/resident_vector.h"

#include <span>
#include <utility>

#include "cypher/exec/operator_loop.h"
#include "cypher/exec/plan_driver.h"
#include "cypher/exec/temporal_writes.h"
#include "cypher/exec/vector_search.h"
#include "cypher/view/render_view.h"
#include "execution/row/render.h"
#include "types/saturating.h"

namespace qv::cypher::exec {

using types::ErrorCode;

types::Result<ExecutionOutput> execute_resident_vector_plan(const PhysicalPlan& plan,
                                                            const resident::ResidentVectorSelection& selection,
                                                            ExecutionContext& context,
                                                            const ProcedureDefinitions* procedures,
                                                            const execution::ResultSink* sink) {
  QV_CHECK(check_execution(context));
  auto view = QV_TRY(transaction_graph_view(context));
  auto temporal = QV_TRY(transaction_temporal_view(context));
  ExecutionState state(*view, &temporal);
  start_statement_state(state, plan, context);
  state.record_reads = !plan.read_only;
  // The MATCH the pipeline stood for put its node in scope.
  state.visible.insert(selection.plan.search.variable);

  const op::Search search{selection.plan.search, selection.plan.search_state};
  Rows rows = QV_TRY(vector_search_nodes(selection.candidates, search, state, context));
  // The host's checks after each step of its operator loop.
  if (rows.size() > context.row_budget) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "query row budget exceeded");
  }
  const std::span<const PhysicalOperator> ops(selection.plan.operators);
  std::uint64_t index = 0;
  while (index < ops.size()) {
    QV_CHECK(check_execution(context));
    SequenceStep step = QV_TRY(apply_operator_sequence_step(ops, index, std::move(rows), state, context, procedures));
    rows = std::move(step.rows);
    index = types::sat_add(index, step.consumed);
    if (rows.size() > context.row_budget) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "query row budget exceeded");
    }
  }

  RenderView render(*view);
  ExecutionOutput out;
  out.result = QV_TRY(execution::rows_to_result(rows, state.columns, render, context.expected_bookmark, state.counters,
                                                context.result_batch_rows, sink ? *sink : execution::ResultSink{}));
  out.graph_mutations = std::move(state.graph_mutations);
  out.temporal_mutations = prepared_temporal_mutations(temporal);
  out.statement = std::move(state.statement);
  state.file_entity_reads();
  out.dependencies = std::move(state.dependencies);
  out.vector_search_traces = std::move(state.vector_search_traces);
  return out;
}

}  // namespace qv::cypher::exec

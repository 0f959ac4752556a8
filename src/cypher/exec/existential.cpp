#include "cypher/exec/existential.h"

#include <utility>

#include "cypher/exec/operator_loop.h"
#include "cypher/plan/subquery_plans.h"
#include "cypher/syntax/stack_growth.h"
#include "types/saturating.h"

namespace qv::cypher::exec {
namespace {

types::Result<Rows> run_sequence(const OperatorSequence& ops, Rows rows, ExecutionState& state,
                                 const ExecutionContext& context) {
  std::uint64_t index = 0;
  while (index < ops.size()) {
    QV_CHECK(check_execution(context));
    SequenceStep step = QV_TRY(apply_operator_sequence_step(ops, index, std::move(rows), state, context, nullptr));
    if (step.consumed == 0) {
      return types::fail(types::ErrorCode::Internal, "existential-subquery operator execution made no progress");
    }
    rows = std::move(step.rows);
    index = types::sat_add(index, step.consumed);
    // Only the presence of a row matters, but a body that multiplies rows
    // is bounded like any other query.
    if (rows.size() > context.row_budget) {
      return types::fail(types::ErrorCode::ResultBudgetExceeded, "existential subquery row budget exceeded");
    }
  }
  QV_CHECK(check_execution(context));
  return rows;
}

types::Result<ResultValue> evaluate_existential_body(const expr::Existential& existential, const Row& row,
                                                     const EvalEnv& env) {
  // Evaluated here whatever backend is attached: the host's answer is the
  // statement's on every road.
  QV_CHECK(check_execution(env.context));
  // Planned anew at each evaluation: the body is small and the statement's
  // plan does not carry it in executable form.
  ExistentialSubqueryPlan plan = QV_TRY(plan_existential_subquery(existential.subquery->body));
  // The body only reads (the binder refuses writes inside it), so the
  // statement's view is never changed through this state.
  ExecutionState state(const_cast<GraphReadView&>(env.view), const_cast<TemporalReadView*>(env.temporal));
  state.sequence_bound = env.sequence_bound;
  ExecutionState* outer = env.state && &env.state->view() == &env.view ? env.state : nullptr;
  if (outer) {
    // The body sees the statement's layers, and what it reads is part of
    // what the statement read.
    state.layers = outer->layers;
    state.record_reads = outer->record_reads;
    state.backend_allowed = outer->backend_allowed;
  }
  for (const auto& entry : row) state.visible.insert(entry.first);
  auto hand_back = [&] {
    if (!outer) return;
    state.file_entity_reads();
    for (auto& [entity, revision] : state.dependencies.entities) outer->record_entity(entity, revision);
    state.dependencies.entities.clear();
  };
  Rows start;
  start.push_back(row);
  auto rows = run_sequence(plan.operators, std::move(start), state, env.context);
  hand_back();
  if (!rows) return std::unexpected(std::move(rows).error());
  if (!rows->empty()) return ResultValue(types::ScalarValue::boolean(true));
  for (const auto& branch : plan.union_branches) {
    Rows seed;
    seed.push_back(row);
    auto more = run_sequence(branch.operators, std::move(seed), state, env.context);
    hand_back();
    if (!more) return std::unexpected(std::move(more).error());
    if (!more->empty()) return ResultValue(types::ScalarValue::boolean(true));
  }
  return ResultValue(types::ScalarValue::boolean(false));
}

}  // namespace

types::Result<ResultValue> evaluate_existential_subquery(const expr::Existential& existential, const Row& row,
                                                         const EvalEnv& env) {
  // Nested bodies recurse through planning and the operator loop; a deep
  // nesting continues on a fresh stack segment instead of overflowing.
  return detail::with_sufficient_stack([&] { return evaluate_existential_body(existential, row, env); });
}

}  // namespace qv::cypher::exec

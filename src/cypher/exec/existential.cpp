#include "cypher/exec/existential.h"

#include <string>
#include <utility>
#include <vector>

#include "cypher/exec/match.h"
#include "cypher/exec/operator_loop.h"
#include "cypher/exec/resident_overlay.h"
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

// The pattern of a body that is one MATCH of one pattern and nothing else
// (but a plain RETURN), the names it alone introduces left out: its
// rows exist exactly when the pattern has a path for the outer row, the
// question a pattern predicate asks. None for any other body, for a name
// the pattern repeats or its property maps might read, and for a name the
// row binds to anything but a node.
std::optional<Pattern> lone_pattern(const QueryBody& body, const Row& row) {
  if (body.clauses.empty() || body.clauses.size() > 2 || !body.unions.empty()) return std::nullopt;
  // A RETURN of names and literals neither fails nor changes whether a row
  // exists.
  if (body.clauses.size() == 2) {
    const auto* ret = std::get_if<clause::Return>(&body.clauses[1]);
    if (!ret || ret->projection.items.empty()) return std::nullopt;
    for (const auto& item : ret->projection.items) {
      if (!item.expression.get<expr::Literal>() && !item.expression.get<expr::Variable>()) return std::nullopt;
    }
  }
  const auto* match = std::get_if<clause::Match>(&body.clauses[0]);
  if (!match || match->optional || match->patterns.size() != 1) return std::nullopt;
  Pattern pattern = match->patterns[0];
  std::vector<std::optional<std::string>*> names{&pattern.variable, &pattern.start.variable};
  bool maps = !pattern.start.properties.empty();
  for (auto& step : pattern.steps) {
    names.push_back(&step.relationship.variable);
    names.push_back(&step.node.variable);
    maps = maps || !step.relationship.properties.empty() || !step.node.properties.empty();
  }
  std::vector<std::optional<std::string>*> fresh;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (!*names[i]) continue;
    if (const BindingValue* bound = row.get(**names[i])) {
      // Only ends are read from the row here; a bound path or relationship
      // name is a constraint the walk keeps.
      const bool end = i == 1 || (i >= 2 && i % 2 == 1);
      if (!end || !bound->as_node()) return std::nullopt;
      continue;
    }
    for (std::size_t j = 0; j < names.size(); ++j) {
      if (j != i && *names[j] == *names[i]) return std::nullopt;
    }
    fresh.push_back(names[i]);
  }
  if (maps && !fresh.empty()) return std::nullopt;
  for (auto* name : fresh) name->reset();
  return pattern;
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
  // An existence question about one variable-length step is decided by a
  // search over the reachable nodes, not by walking every trail.
  if (auto pattern = lone_pattern(existential.subquery->body, row)) {
    auto found = [&]() -> types::Result<std::optional<bool>> {
      QV_CHECK(refresh_resident_overlay(state, env.context));
      return pattern_reaches(row, *pattern, state, env.context);
    }();
    if (!found || found->has_value()) {
      hand_back();
      if (!found) return std::unexpected(std::move(found).error());
      return ResultValue(types::ScalarValue::boolean(**found));
    }
  }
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

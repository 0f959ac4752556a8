#pragma once
// Running a prepared plan: what can be settled before any row exists (the
// AT TIME instant, SKIP and LIMIT counts), then placement: count fast paths,
// host reads that need no device, the resident dispatcher, and last the host
// interpreter.

#include <cstdint>
#include <string_view>
#include <optional>
#include <variant>

#include "cypher/bind/binder.h"
#include "cypher/exec/evaluator.h"
#include "cypher/exec/query_engine.h"
#include "cypher/plan/physical_plan.h"

namespace qv::cypher::exec {

// A SKIP or LIMIT count: a non-negative Integer, evaluated against the row
// when one is given, else against an empty row.
types::Result<std::uint64_t> evaluate_non_negative_usize(const Expression& expression, const Row* row,
                                                         ExecutionState& state, const ExecutionContext& context);

// The instant a value names, in nanoseconds since the epoch: an Integer as
// it is, a local or zoned datetime by its seconds and nanoseconds.
types::Result<std::int64_t> instant_of_value(const ResultValue& value);

// Whether an expression (or value) can be evaluated before execution,
// without a row: no variables, graph entities, subqueries, patterns, rand()
// or aggregates.
bool preflight_expression_is_context_free(const Expression& expression, const Parameters& parameters);
bool preflight_value_is_context_free(const ResultValue& value);

// The state every run of a statement's plan starts from: the plan's
// dependency stamps at their versions, the statement time, layers, id
// cursors and write revision.
void start_statement_state(ExecutionState& state, const PhysicalPlan& plan, const ExecutionContext& context);

// The dispatcher's answer when no resident compiler takes the plan.
struct NoResidentForm {};
using ResidentAttempt = std::variant<NoResidentForm, ExecutionOutput>;

// The one door into resident execution: the dispatcher's answer for the
// plan (cypher/resident/dispatch.h); no resident form sends it to the host.
// set_resident_route_declined_for_testing declines every plan.
types::Result<ResidentAttempt> execute_resident_plan(const PhysicalPlan& plan, ExecutionContext& context,
                                                     const ProcedureDefinitions* procedures,
                                                     const execution::ResultSink* sink);

// The engine's one diagnostic: a warning when a plan with no resident form
// runs on the host under a GPU backend. The system installs no receiver; a
// host (or a test) may.
struct EngineTraceEvent {
  std::string_view target;  // "quorvanta_cypher::executor"
  std::string_view level;   // "warning"
  std::string_view message;
  std::uint8_t backend = 0;
  bool read_only = true;
};
using EngineTraceReceiver = void (*)(const EngineTraceEvent&);
// Returns the receiver it replaces; none drops events.
EngineTraceReceiver set_engine_trace_receiver(EngineTraceReceiver receiver) noexcept;

// Settles the time override, SKIP/LIMIT and preflights, then places and runs
// the plan; the context's time override is restored on every outcome. The
// plan is not changed: a run that must settle a count or a constant in it
// works on its own copy.
types::Result<ExecutionOutput> execute_plan_with_selected_backend(const PhysicalPlan& plan, ExecutionContext& context,
                                                                  const ProcedureDefinitions* procedures,
                                                                  const execution::ResultSink* sink, bool host_plan);
types::Result<ExecutionOutput> execute_plan_inner(const PhysicalPlan& plan, ExecutionContext& context,
                                                  const ProcedureDefinitions* procedures,
                                                  const execution::ResultSink* sink, bool host_plan);

// The host interpreter's run of a whole plan: budgets, one re-optimisation
// at a checkpoint far off its estimate, UNION branches, rendering.
types::Result<ExecutionOutput> run_host_plan(const PhysicalPlan& plan, ExecutionContext& context,
                                             const ProcedureDefinitions* procedures, const execution::ResultSink* sink,
                                             bool host_plan);

// What a statement's cached plan becomes after one of its runs re-optimised
// at a checkpoint: the cached plan (as cached, before any run settled its
// counts) optimised again with the observed count, carrying a checkpoint at
// that count, so that later runs re-optimise only when their own count is far
// from it. None when the result would depend on parameter values or does
// not fit the device.
std::optional<PhysicalPlan> adapted_cached_plan(const PhysicalPlan& cached,
                                                const std::pair<std::array<std::uint8_t, 32>, std::uint64_t>& observed,
                                                const ExecutionContext& context, bool host_plan);

}  // namespace qv::cypher::exec

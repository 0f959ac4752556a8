#include "cypher/exec/query_engine.h"

#include <new>
#include <utility>

#include "cypher/exec/fast_paths.h"
#include "cypher/exec/plan_driver.h"
#include "cypher/exec/prepared_plan.h"
#include "cypher/plan/plan_cache.h"
#include "cypher/plan/planner.h"

namespace qv::cypher::exec {
namespace {

types::Result<ExecutionOutput> run(std::string_view text, ExecutionContext& context,
                                   const execution::ResultSink* sink) {
  QV_CHECK(check_execution(context));
  // A registry bypasses the plan cache (its plans are keyed without it), so
  // an empty one is passed as none.
  const ProcedureDefinitions* procedures =
      context.procedures && !context.procedures->empty() ? context.procedures : nullptr;
  PreparedPlan prepared = QV_TRY(prepared_plan(text, context, procedures));
  if (sink && !prepared.plan->read_only) {
    return types::fail(types::ErrorCode::QueryType,
                       "stream-before-commit execution is restricted to read-only queries");
  }
  // The rows of the run are admitted from the governor of the statement's
  // backend, host plan or not.
  struct RestoreMemory {
    ExecutionContext& context;
    const execution::ExecutionBackend* backend;
    ~RestoreMemory() { context.memory_backend = backend; }
  } restore_memory{context, context.memory_backend};
  if (!context.memory_backend) context.memory_backend = context.backend;
  types::Result<ExecutionOutput> out;
  if (!prepared.host) {
    out = execute_plan_with_selected_backend(*prepared.plan, context, procedures, sink, false);
  } else {
    // A host plan runs with no backend visible; the caller gets it back.
    struct Restore {
      ExecutionContext& context;
      execution::ExecutionBackend* backend;
      ~Restore() { context.backend = backend; }
    } restore{context, context.backend};
    context.backend = nullptr;
    out = execute_plan_with_selected_backend(*prepared.plan, context, procedures, sink, true);
  }
  // A re-optimised statement keeps what it learned: its cached plan is
  // optimised again with the observed count, so later runs re-optimise only
  // when their count is far from it.
  if (out && out->observed_checkpoint && prepared.cache_key) {
    const auto observed = *out->observed_checkpoint;
    const bool host = prepared.host;
    plan_cache::adapt(*prepared.cache_key,
                      [&](const PhysicalPlan& cached) { return adapted_cached_plan(cached, observed, context, host); });
  }
  return out;
}

}  // namespace

types::Result<void> check_execution(const ExecutionContext& context) { return types::check_execution(context); }

types::Result<std::unique_ptr<GraphReadView>> transaction_graph_view(const ExecutionContext& context) {
  if (!context.graph) return types::fail(types::ErrorCode::Internal, "execution context has no graph");
  auto view = std::make_unique<GraphReadView>(*context.graph);
  for (const auto& mutation : context.pending_graph_mutations) QV_CHECK(view->apply(mutation));
  return view;
}

types::Result<TemporalReadView> transaction_temporal_view(const ExecutionContext& context) {
  TemporalReadView view(context.temporal_store);
  for (const auto& write : context.pending_temporal_writes) {
    QV_CHECK(view.append(write.kind, write.target, write.sample, context.statement_clock));
  }
  return view;
}

namespace {

// Memory that runs out in spite of the admission of rows (a list built by
// an expression, a sort's buffers) fails the statement with the governor's
// refusal; nothing of it is kept, and the unwinding has freed what it held.
types::Result<ExecutionOutput> run_within_memory(std::string_view text, ExecutionContext& context,
                                                 const execution::ResultSink* sink) {
  try {
    return run(text, context, sink);
  } catch (const std::bad_alloc&) {
    return types::fail(types::Error(types::ErrorCode::GpuAdmissionFailure,
                                    "insufficient admitted query scratch beside graph and model allocations: the "
                                    "host ran out of memory for this query; free memory on the host, or return "
                                    "fewer rows")
                           .with_retry_after_ms(10));
  }
}

}  // namespace

types::Result<ExecutionOutput> QueryEngine::execute(std::string_view text, ExecutionContext& context) {
  return run_within_memory(text, context, nullptr);
}

types::Result<ExecutionOutput> QueryEngine::execute_streaming(std::string_view text, ExecutionContext& context,
                                                              const execution::ResultSink& sink) {
  return run_within_memory(text, context, &sink);
}

types::Result<bool> QueryEngine::uses_direct_node_scan(const BoundQuery& bound) {
  PhysicalPlan plan = QV_TRY(cypher::plan(bound));
  if (!plan.operators.empty()) {
    if (auto* m = plan.operators[0].get<op::Match>(); m && m->access_path.kind() == ScanAccessKind::Unplanned) {
      m->access_path.node = access::AllNodes{};
    }
  }
  return plan_direct_node_scan(plan).has_value();
}

}  // namespace qv::cypher::exec

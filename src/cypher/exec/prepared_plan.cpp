#include "cypher/exec/prepared_plan.h"

#include <memory>
#include <optional>
#include <utility>

#include "cypher/exec/fast_paths.h"
#include "cypher/exec/query_engine.h"
#include "cypher/plan/optimizer.h"
#include "cypher/plan/plan_cache.h"
#include "cypher/plan/planner.h"
#include "cypher/syntax/parser.h"
#include "graph/store_index/store_index_graph.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;

OptimizedPlan optimize_for(PhysicalPlan plan, const ExecutionContext& context,
                           const graph::StatisticsSnapshot& statistics, std::uint8_t backend_kind,
                           std::uint64_t scratch, bool no_pending) {
  OptimizerContext oc;
  oc.index_catalog = context.index_catalog;
  oc.scratch_byte_budget = scratch;
  oc.row_budget = backend_kind == 0 ? context.row_budget : context.resident_row_budget();
  oc.statistics = &statistics;
  oc.catalog = context.names ? context.names : &context.graph->catalog();
  oc.parameters = &context.parameters;
  oc.backend_kind = backend_kind;
  oc.checkpoints = no_pending;
  return optimize(std::move(plan), oc);
}

}  // namespace

types::Result<PreparedPlan> prepared_plan(std::string_view text, const ExecutionContext& context,
                                          const ProcedureDefinitions* procedures) {
  if (!context.graph) return types::fail(ErrorCode::Internal, "execution context has no graph");
  const graph::NameCatalog& names = context.names ? *context.names : context.graph->catalog();
  const std::uint8_t backend_kind = context.backend ? static_cast<std::uint8_t>(context.backend->kind()) : 0;
  const std::uint64_t scratch = context.backend ? context.backend->available_query_scratch_bytes() : UINT64_MAX;
  const bool no_pending = context.pending_graph_mutations.empty() && context.pending_temporal_writes.empty();
  PlanCacheInputs inputs;
  inputs.project_id = context.project_id;
  inputs.catalog = &names;
  inputs.index_catalog = context.index_catalog;
  inputs.parameters = &context.parameters;
  inputs.statistics_revision = context.statistics ? context.statistics->count_revision : context.graph->revision();
  inputs.backend_kind = backend_kind;
  inputs.scratch_bytes = scratch;
  inputs.binder_flags = binder_flags(context.capabilities, context.gpu_execution_class);
  inputs.no_pending_writes = no_pending;
  inputs.row_budget = context.resident_row_budget();

  QV_CHECK(check_execution(context));
  std::optional<EarlyPlanCacheKey> early;
  if (!procedures) {
    early = early_plan_cache_key(text, inputs);
    if (auto hit = plan_cache::get_exact_source_shared(*early, context.parameters)) {
      return PreparedPlan{std::move(hit->plan), hit->host_execution, std::move(early)};
    }
  }
  Query parsed = QV_TRY(parser::parse(text));
  QV_CHECK(check_execution(context));
  // The full-key probe renames columns after this text's own spelling.
  std::optional<Query> spelled;
  if (!procedures) spelled = parsed;
  BoundQuery bound = QV_TRY(bind_internal(std::move(parsed), procedures, &context.parameters, context.capabilities,
                                          context.gpu_execution_class));
  PhysicalPlan planned = QV_TRY(cypher::plan(std::move(bound)));

  std::optional<graph::StatisticsSnapshot> collected;
  const graph::StatisticsSnapshot* statistics = context.statistics;
  if (!statistics) {
    collected = graph::StatisticsSnapshot::collect_project(graph::StoreIndexGraph(*context.graph), nullptr, nullptr);
    statistics = &*collected;
  }
  std::optional<PhysicalPlan> retarget;
  if (no_pending && !context.gpu_execution_class && backend_kind == 1) retarget = planned;

  std::optional<PlanCacheKey> key;
  if (!procedures) {
    key = QV_TRY(plan_cache_key(*early, statistics->count_revision, planned));
    if (auto hit = plan_cache::get_for_query(*key, context.parameters, *spelled)) {
      return PreparedPlan{std::make_shared<const PhysicalPlan>(std::move(hit->plan)), hit->host_execution,
                          std::nullopt};
    }
  }
  OptimizedPlan optimized = optimize_for(std::move(planned), context, *statistics, backend_kind, scratch, no_pending);
  bool host = false;
  if (retarget) {
    // Seeks by id, or through an index asked for another value than an
    // integer or a text, stay the host's: the device would scan every node
    // for what the host finds at once (it starts from its image of an index
    // of one property for such a key). Scans run on the device, unless
    // their device plan does not fit its scratch, which the host's always
    // does.
    const bool scan = plan_is_host_fast_read(optimized.plan) || plan_direct_node_scan(optimized.plan);
    if (plan_is_host_indexed_seek_read(optimized.plan, context) || (scan && !optimized.fits_scratch_budget)) {
      optimized = optimize_for(std::move(*retarget), context, *statistics, 0, UINT64_MAX, no_pending);
      host = true;
    }
  }
  if (context.backend && !optimized.fits_scratch_budget) {
    return types::fail(types::Error(ErrorCode::GpuAdmissionFailure,
                                    fmt::format("query plan requires an estimated {} scratch bytes but only {} are "
                                                "available",
                                                optimized.peak_scratch_bytes, scratch))
                           .with_retry_after_ms(10));
  }
  auto shared = std::make_shared<const PhysicalPlan>(std::move(optimized.plan));
  if (key) {
    if (!early) return types::fail(ErrorCode::Internal, "cacheable physical plan has no exact-source key");
    plan_cache::insert(*early, std::move(*key), shared, host, std::move(optimized.parameter_values));
  }
  return PreparedPlan{std::move(shared), host, std::move(early)};
}

}  // namespace qv::cypher::exec

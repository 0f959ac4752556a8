// The host interpreter's run of a whole plan.
#include <cmath>
#include <utility>

#include "cypher/exec/fast_paths.h"
#include "cypher/exec/operator_loop.h"
#include "cypher/exec/plan_driver.h"
#include "cypher/exec/subquery.h"
#include "cypher/exec/temporal_writes.h"
#include "cypher/plan/optimizer.h"
#include "cypher/view/render_view.h"
#include "graph/store_index/store_index_graph.h"
#include "types/saturating.h"

namespace qv::cypher::exec {
namespace {

using types::ErrorCode;

// A checkpoint far enough off its estimate to plan again: one side zero and
// the other not, or a ratio of at least 8.
bool far_off(std::uint64_t actual, std::uint64_t estimate) {
  if (actual == 0 || estimate == 0) return actual != estimate;
  const double hi = static_cast<double>(std::max(actual, estimate));
  const double lo = static_cast<double>(std::min(actual, estimate));
  return hi / lo >= 8.0;
}

std::optional<ResultValue> statement_time_value(std::int64_t nanos) {
  if (nanos == 0) return std::nullopt;
  std::int64_t seconds = nanos / 1'000'000'000;
  std::int64_t rest = nanos % 1'000'000'000;
  if (rest < 0) {
    rest += 1'000'000'000;
    --seconds;
  }
  return ResultValue(types::ScalarValue::zoned_date_time(
      {seconds, static_cast<std::uint32_t>(rest), types::SharedText::copy_of("UTC")}));
}

OptimizedPlan optimize_observed(PhysicalPlan plan, const PatternDigest& digest, std::uint64_t actual,
                                const ExecutionContext& context, bool host_plan, bool checkpoints) {
  std::optional<graph::StatisticsSnapshot> collected;
  const graph::StatisticsSnapshot* statistics = context.statistics;
  if (!statistics) {
    collected = graph::StatisticsSnapshot::collect_project(graph::StoreIndexGraph(*context.graph),
                                                           context.temporal_store, context.index_catalog);
    statistics = &*collected;
  }
  ObservedCardinalities observed{{digest, actual}};
  std::uint8_t kind = 0;
  std::uint64_t scratch = UINT64_MAX;
  if (!host_plan && context.backend) {
    kind = static_cast<std::uint8_t>(context.backend->kind());
    scratch = context.backend->available_query_scratch_bytes();
  }
  OptimizerContext oc;
  oc.index_catalog = context.index_catalog;
  oc.scratch_byte_budget = scratch;
  oc.row_budget = kind == 0 ? context.row_budget : context.resident_row_budget();
  oc.observed = &observed;
  oc.statistics = statistics;
  oc.catalog = context.names ? context.names : &context.graph->catalog();
  oc.parameters = &context.parameters;
  oc.backend_kind = kind;
  oc.checkpoints = checkpoints;
  return optimize(std::move(plan), oc);
}

types::Result<PhysicalPlan> reoptimize(const PhysicalPlan& plan, std::uint64_t actual,
                                       const op::CardinalityCheckpoint& checkpoint, const ExecutionContext& context,
                                       bool host_plan) {
  const bool device = !host_plan && context.backend && context.backend->kind() != execution::BackendKind::Cpu;
  OptimizedPlan optimized = optimize_observed(plan, checkpoint.pattern_digest, actual, context, host_plan, false);
  if (device && !optimized.fits_scratch_budget) {
    return types::fail(types::Error(ErrorCode::GpuAdmissionFailure,
                                    "runtime cardinality requires more device scratch than is available")
                           .with_retry_after_ms(10));
  }
  return std::move(optimized.plan);
}

}  // namespace

namespace {

// Whether one of the CREATE's own values reads the graph (a pattern
// predicate, a pattern comprehension, EXISTS): a later row's value must see
// the relationships earlier rows created, so they have to be on the view.
bool create_reads_graph(const Pattern& pattern) {
  auto reads = [](const std::vector<MapEntry>& properties) {
    for (const auto& entry : properties) {
      if (contains_pattern_predicate(entry.value) || contains_pattern_comprehension(entry.value) ||
          contains_existential_subquery(entry.value)) {
        return true;
      }
    }
    return false;
  };
  if (reads(pattern.start.properties)) return true;
  for (const auto& step : pattern.steps) {
    if (reads(step.relationship.properties) || reads(step.node.properties)) return true;
  }
  return false;
}

}  // namespace

// Whether the plan's only write is a CREATE that ends it: reads, then the
// CREATE, then FINISH. Every operator runs over all rows before the next, so
// the reads are done before the first creation, and nothing reads after.
bool ends_in_only_create(std::span<const PhysicalOperator> ops) {
  if (ops.size() < 2 || ops.back().kind() != PhysicalOperatorKind::Finish ||
      ops[ops.size() - 2].kind() != PhysicalOperatorKind::Create ||
      create_reads_graph(std::get<op::Create>(ops[ops.size() - 2].node).pattern)) {
    return false;
  }
  for (std::size_t i = 0; i + 2 < ops.size(); ++i) {
    switch (ops[i].kind()) {
      case PhysicalOperatorKind::Match:
      case PhysicalOperatorKind::CardinalityCheckpoint:
      case PhysicalOperatorKind::Filter:
      case PhysicalOperatorKind::Project:
      case PhysicalOperatorKind::Unwind: break;
      default: return false;
    }
  }
  return true;
}

void start_statement_state(ExecutionState& state, const PhysicalPlan& plan, const ExecutionContext& context) {
  for (const auto& stamp : plan.dependencies) {
    auto it = context.dependency_versions.find(stamp);
    state.dependencies.predicates[stamp] =
        it != context.dependency_versions.end() ? it->second : context.expected_bookmark.index;
  }
  state.statement_time = statement_time_value(context.statement_clock);
  state.layers = plan.visible_layers;
  state.write_layer = plan.write_layer;
  state.next_node_id = context.next_node_id;
  state.next_edge_id = context.next_edge_id;
  state.write_revision = context.write_revision;
}

types::Result<ExecutionOutput> run_host_plan(const PhysicalPlan& given, ExecutionContext& context,
                                             const ProcedureDefinitions* procedures, const execution::ResultSink* sink,
                                             bool host_plan) {
  // The given plan may be shared; a re-optimised one is this run's own.
  std::optional<PhysicalPlan> reoptimized_plan;
  const PhysicalPlan* current = &given;
  bool may_reoptimize = true;
  bool reoptimized = false;
  std::optional<std::pair<PatternDigest, std::uint64_t>> observed_checkpoint;
  const bool no_pending = context.pending_graph_mutations.empty() && context.pending_temporal_writes.empty();
  for (;;) {
    const PhysicalPlan& plan = *current;
    auto view = QV_TRY(transaction_graph_view(context));
    auto temporal = QV_TRY(transaction_temporal_view(context));
    ExecutionState state(*view, &temporal);
    start_statement_state(state, plan, context);
    state.backend_allowed = !host_plan;
    state.unread_relationships = no_pending && plan.union_branches.empty() && ends_in_only_create(plan.operators);
    // A device backend's image is pinned for the statement, so that its
    // pending writes can be laid over it; the CPU backend's reads are answered
    // from the shared image while it matches the statement. A project the
    // device does not hold leaves the statement to the host, not failed.
    if (!host_plan && context.backend && context.backend->kind() != execution::BackendKind::Cpu &&
        context.backend->resident_bookmark(context.project_id)) {
      state.overlay_backend = QV_TRY(context.backend->pin_project(context.project_id));
    }
    state.record_reads = !plan.read_only;
    const auto direct = plan_direct_node_scan(plan);
    state.direct_node_scan = direct.has_value();
    state.direct_node_scan_limit = direct && direct->limit ? *direct->limit : UINT64_MAX;

    Rows rows(1);
    const std::span<const PhysicalOperator> ops(plan.operators);
    std::uint64_t index = 0;
    bool restart = false;
    while (index < ops.size()) {
      QV_CHECK(check_execution(context));
      const std::uint64_t start = index;
      if (index == 0 && !context.gpu_execution_class && direct && direct->needs_filtering) {
        rows = QV_TRY(direct_filtered_read(plan.operators, state, context));
        index = ops.size();
      } else {
        SequenceStep step =
            QV_TRY(apply_operator_sequence_step(ops, index, std::move(rows), state, context, procedures));
        rows = std::move(step.rows);
        index = types::sat_add(index, step.consumed);
      }
      if (const auto* checkpoint = ops[start].get<op::CardinalityCheckpoint>();
          checkpoint && may_reoptimize && plan.read_only && plan.union_branches.empty() && no_pending &&
          state.graph_mutations.empty() && far_off(rows.size(), checkpoint->estimated_rows)) {
        observed_checkpoint.emplace(checkpoint->pattern_digest, rows.size());
        PhysicalPlan next = QV_TRY(reoptimize(plan, rows.size(), *checkpoint, context, host_plan));
        reoptimized_plan = std::move(next);
        current = &*reoptimized_plan;
        may_reoptimize = false;
        reoptimized = true;
        restart = true;
        break;
      }
      if (rows.size() > context.row_budget) {
        return types::fail(ErrorCode::ResultBudgetExceeded, "query row budget exceeded");
      }
    }
    if (restart) continue;

    for (const auto& branch : plan.union_branches) {
      QV_CHECK(check_execution(context));
      state.visible.clear();
      Rows branch_rows(1);
      const std::span<const PhysicalOperator> bops(branch.operators);
      std::uint64_t bi = 0;
      while (bi < bops.size()) {
        QV_CHECK(check_execution(context));
        SequenceStep step =
            QV_TRY(apply_operator_sequence_step(bops, bi, std::move(branch_rows), state, context, procedures));
        branch_rows = std::move(step.rows);
        bi = types::sat_add(bi, step.consumed);
      }
      rows.reserve(rows.size() + branch_rows.size());
      for (Row& r : branch_rows) rows.push_back(std::move(r));
      if (!branch.all) rows = QV_TRY(distinct_rows(std::move(rows), state, context));
    }

    RenderView render(*view);
    ExecutionOutput out;
    out.result =
        QV_TRY(execution::rows_to_result_taking(rows, state.columns, render, context.expected_bookmark, state.counters,
                                                context.result_batch_rows, sink ? *sink : execution::ResultSink{}));
    out.graph_mutations = std::move(state.graph_mutations);
    out.temporal_mutations = prepared_temporal_mutations(temporal);
    out.statement = std::move(state.statement);
    state.file_entity_reads();
    out.dependencies = std::move(state.dependencies);
    out.vector_search_traces = std::move(state.vector_search_traces);
    out.reoptimized = reoptimized;
    out.observed_checkpoint = observed_checkpoint;
    return out;
  }
}

std::optional<PhysicalPlan> adapted_cached_plan(const PhysicalPlan& cached,
                                                const std::pair<PatternDigest, std::uint64_t>& observed,
                                                const ExecutionContext& context, bool host_plan) {
  if (!cached.read_only || !cached.union_branches.empty()) return std::nullopt;
  // The old checkpoints go: each cuts the pattern run it sits in, and the
  // new plan places its own at the observed count.
  PhysicalPlan plan = cached;
  std::erase_if(plan.operators,
                [](const PhysicalOperator& o) { return o.get<op::CardinalityCheckpoint>() != nullptr; });
  OptimizedPlan optimized =
      optimize_observed(std::move(plan), observed.first, observed.second, context, host_plan, true);
  const bool device = !host_plan && context.backend && context.backend->kind() != execution::BackendKind::Cpu;
  if (!optimized.parameter_values.empty() || (device && !optimized.fits_scratch_budget)) return std::nullopt;
  return std::move(optimized.plan);
}

}  // namespace qv::cypher::exec

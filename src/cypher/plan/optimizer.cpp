#include "cypher/plan/optimizer.h"

#include <cmath>
#include <limits>

#include "execution/backend/backend_kind.h"
#include "graph/index/catalog.h"
#include "graph/index/statistics.h"
#include "types/saturating.h"

namespace qv::cypher {

namespace {

double sum_capped(double a, double b) {
  double r = a + b;
  return std::isfinite(r) ? r : std::numeric_limits<double>::max();
}

std::uint32_t sum_u32(std::uint32_t a, std::uint32_t b) {
  std::uint64_t r = static_cast<std::uint64_t>(a) + b;
  return r > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(r);
}

void start_summary(OptimizedPlan& out, OptimizedSequence& s) {
  out.pattern_input_rows = s.pattern_input_rows;
  out.estimated_rows = s.estimated_rows;
  out.weighted_work = s.weighted_work;
  out.seek_work = s.seek_work;
  out.temporal_rows = s.temporal_rows;
  out.device_search_candidates = s.device_search_candidates;
  out.expansion_work = s.expansion_work;
  out.graph_bytes = s.graph_bytes;
  out.peak_scratch_bytes = s.peak_scratch_bytes;
  out.device_row_bytes = s.device_row_bytes;
  out.materialized_bytes = s.materialized_bytes;
  out.dispatch_count = s.dispatch_count;
  out.barrier_count = s.barrier_count;
  out.device_backend = s.device_backend;
  out.parameter_values = std::move(s.parameter_values);
}

void merge_summary(OptimizedPlan& out, OptimizedSequence& s) {
  out.pattern_input_rows = sum_capped(out.pattern_input_rows, s.pattern_input_rows);
  out.estimated_rows = sum_capped(out.estimated_rows, s.estimated_rows);
  out.weighted_work = sum_capped(out.weighted_work, s.weighted_work);
  out.seek_work = sum_capped(out.seek_work, s.seek_work);
  out.temporal_rows = sum_capped(out.temporal_rows, s.temporal_rows);
  out.device_search_candidates = sum_capped(out.device_search_candidates, s.device_search_candidates);
  out.expansion_work = sum_capped(out.expansion_work, s.expansion_work);
  out.graph_bytes = std::max(out.graph_bytes, s.graph_bytes);
  out.peak_scratch_bytes = std::max(out.peak_scratch_bytes, s.peak_scratch_bytes);
  out.device_row_bytes = types::sat_add(out.device_row_bytes, s.device_row_bytes);
  out.materialized_bytes = types::sat_add(out.materialized_bytes, s.materialized_bytes);
  out.dispatch_count = sum_u32(out.dispatch_count, s.dispatch_count);
  out.barrier_count = sum_u32(out.barrier_count, s.barrier_count);
  out.device_backend = sum_u32(out.device_backend, s.device_backend);
  for (auto& [name, value] : s.parameter_values) out.parameter_values.insert_or_assign(name, std::move(value));
}

}  // namespace

OptimizedPlan optimize(PhysicalPlan plan, const OptimizerContext& context) {
  OptimizedPlan out;
  const bool checkpoints = context.checkpoints && plan.read_only && plan.union_branches.empty();
  OptimizedSequence main = optimize_sequence(std::move(plan.operators), plan.visible_layers, context, checkpoints);
  plan.operators = std::move(main.operators);
  start_summary(out, main);
  for (auto& branch : plan.union_branches) {
    OptimizedSequence s = optimize_sequence(std::move(branch.operators), plan.visible_layers, context, false);
    branch.operators = std::move(s.operators);
    merge_summary(out, s);
  }
  if (context.statistics) {
    out.schema_generation = context.statistics->schema_generation;
    out.statistics_revision = context.statistics->count_revision;
    out.index_generation = context.statistics->index_generation;
  }
  if (context.index_catalog) out.index_generation = context.index_catalog->optimizer_generation();
  out.backend_kind = context.backend_kind;
  out.backend_features = execution::backend_features(context.backend_kind);
  out.fits_scratch_budget = out.peak_scratch_bytes <= context.scratch_byte_budget;
  out.plan = std::move(plan);
  return out;
}

}  // namespace qv::cypher

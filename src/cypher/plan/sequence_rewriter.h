#pragma once
// Rewrites one operator sequence through the optimizer's fixed series of
// passes (each once, in a fixed order) and measures what the result will
// cost.

#include <cstdint>

#include "cypher/plan/cardinality.h"
#include "cypher/plan/physical_plan.h"

namespace qv::cypher {

struct OptimizedSequence {
  OperatorSequence operators;
  double pattern_input_rows = 1.0;
  double estimated_rows = 1.0;
  double weighted_work = 0.0;
  std::uint64_t graph_bytes = 0;
  std::uint64_t peak_scratch_bytes = 0;
  std::uint64_t device_row_bytes = 0;
  double seek_work = 0.0;
  double temporal_rows = 0.0;
  double device_search_candidates = 0.0;
  double expansion_work = 0.0;
  std::uint64_t materialized_bytes = 0;
  std::uint32_t dispatch_count = 0;
  std::uint32_t barrier_count = 0;
  std::uint32_t device_backend = 0;
  // Parameters whose values a rewrite relied on: the plan holds only for them.
  Parameters parameter_values;
};

OptimizedSequence optimize_sequence(OperatorSequence operators, LayerMask mask, const OptimizerContext& context,
                                    bool checkpoints_enabled);

// The single passes, in the order the rewriter runs them.
OperatorSequence rewrite_dynamic_property_keys(OperatorSequence ops, const Parameters& parameters,
                                               Parameters& parameter_values);
OperatorSequence fold_sequence(OperatorSequence ops);
OperatorSequence drop_order_before_aggregation(OperatorSequence ops);
OperatorSequence prune_dead_scope_projections(OperatorSequence ops);
OperatorSequence fuse_top_k(OperatorSequence ops);
// Fills the cost fields of `out` from its operators.
void summarize_sequence(OptimizedSequence& out, LayerMask mask, const OptimizerContext& context);

}  // namespace qv::cypher

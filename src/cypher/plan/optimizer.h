#pragma once
// The optimizer entry: rewrites a planned statement as a whole (the main
// sequence and every union branch) and stamps the result with the
// generations and the estimates the plan cache and the executor rely on.

#include <array>
#include <cstdint>

#include "cypher/plan/sequence_rewriter.h"

namespace qv::cypher {

struct OptimizedPlan {
  PhysicalPlan plan;
  std::array<std::uint8_t, 32> schema_generation{};
  std::array<std::uint8_t, 32> index_generation{};
  std::uint64_t statistics_revision = 0;
  std::uint64_t backend_features = 0;
  double pattern_input_rows = 0, estimated_rows = 0, weighted_work = 0, seek_work = 0, temporal_rows = 0,
         device_search_candidates = 0, expansion_work = 0;
  std::uint64_t graph_bytes = 0, peak_scratch_bytes = 0;
  std::uint64_t device_row_bytes = 0, materialized_bytes = 0;
  std::uint32_t dispatch_count = 0, barrier_count = 0, device_backend = 0;
  Parameters parameter_values;
  std::uint8_t backend_kind = 0;
  bool fits_scratch_budget = true;
};

// Pure: the same plan, context and statistics give the same result. Never fails.
OptimizedPlan optimize(PhysicalPlan plan, const OptimizerContext& context);

}  // namespace qv::cypher

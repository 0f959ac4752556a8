#pragma once
// What the segmented packet targets share: the fixed parts of a request
// grouped by its first column (its project, bookmark, revisions and
// obligations, one per aggregate), and the checks every decoded answer
// must pass.

#include <array>
#include <cstdint>

#include "execution/backend/resident_segmented.h"
#include "fuzz_check.h"

namespace qv::fuzz {

inline void finish_segmented_request(execution::ResidentSegmentedAggregationRequest& q, std::uint64_t groups,
                                     std::uint64_t cells, std::uint64_t arena_bytes) {
  using namespace qv::execution;
  q.project = types::ProjectId{types::Uuid(std::array<std::uint8_t, 16>{7})};
  q.expected_bookmark = {1, 5};
  q.expected_graph_revision = 3;
  q.expected_layout_version = 1;
  q.execution = {1, 2};
  q.segmentation_obligation = {100, ResidentObligationKind::Aggregate,
                               ResidentObligationScope::of(ResidentObligationScope::Kind::PatternFinal)};
  for (std::uint16_t j = 0; j < q.aggregates.size(); ++j) {
    q.aggregate_obligations.push_back({200u + j, ResidentObligationKind::Aggregate,
                                       ResidentObligationScope::of(ResidentObligationScope::Kind::Expression, j)});
  }
  q.grouping_columns = {0};
  q.maximum_output_groups = groups;
  q.maximum_output_cells = cells;
  q.maximum_output_arena_bytes = arena_bytes;
}

// At most one group per input row, the key and one column per aggregate,
// one receipt per obligation, a relation of a valid shape.
inline void check_segmented_answer(const execution::ResidentSegmentedAggregationRequest& q,
                                   const execution::ResidentSegmentedAggregationResult& r) {
  using namespace qv::execution;
  QV_FUZZ_CHECK(r.output.row_count <= q.input.row_count);
  QV_FUZZ_CHECK(r.output.column_count == q.grouping_columns.size() + q.aggregates.size());
  QV_FUZZ_CHECK(r.receipts.size() == ResidentSegmentedAggregationRequest::obligations(q).size());
  QV_FUZZ_CHECK(ResidentSegmentedRelation::validate_shape(r.output, true).has_value());
}

}  // namespace qv::fuzz

#pragma once
// What the segmented packet targets check of every decoded answer (their
// requests come from segmented_builders.h).

#include <cstdint>

#include "execution/backend/resident_segmented.h"
#include "fuzz_check.h"

namespace qv::fuzz {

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

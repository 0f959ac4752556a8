#pragma once
// A MERGE request's candidate limits: per clause, at most how many stored
// entities one row of it can match (a node clause: the stored nodes with its
// labels and literal keys; a relationship clause: the stored relationships
// of its type and literal keys between one pair of nodes). The request
// holds them to its clauses; a result is held to them.

#include <span>

#include "execution/backend/resident_merge.h"

namespace qv::execution {

// A request's clause streams that do not line up: candidate limits beside
// its clauses, or SET items out of their clauses' order.
// clang-format off
inline constexpr const char* kMergeStreamsUnaligned = "resident bound-relationship semantics and candidate bounds must align with one output-free generalized command stream";
// clang-format on

// The request's limits are absent, or one per clause: a CREATE clause's 1
// and a MERGE clause's at least 1 (it may match what the statement itself
// created). GpuAdmissionFailure otherwise.
types::Result<void> validate_merge_candidate_limits(const ResidentMergeRequest& q);

// Whether the outcomes (clause-major, as the result carries them) match no
// more stored entities per clause than its limit allows: a node clause's
// distinct stored nodes over every row, a relationship clause's distinct
// stored relationships between each pair of nodes the rows join (a pair
// either way round for a clause without a direction). CorruptStorage
// otherwise. A request without limits holds nothing.
types::Result<void> check_merge_candidate_limits(const ResidentMergeRequest& q,
                                                 std::span<const ResidentMergeOutcome> outcomes);

}  // namespace qv::execution

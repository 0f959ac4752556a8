#pragma once
// A MERGE request's candidate limits: per clause, at most how many stored
// entities one row of it can match (a node clause: the stored nodes with its
// labels and literal keys; a relationship clause: the stored relationships
// of its type and literal keys between one pair of nodes). The request
// holds them to its clauses; a result is held to them.

#include <cstdint>
#include <span>
#include <vector>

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

// One stored entity a row of a clause matched: its row in the image and,
// for a relationship clause, the identities of the nodes the row joins as
// the clause names them (0 and 0 for a node clause).
struct ResidentMergeStoredMatch {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint32_t row = 0;
  friend auto operator<=>(const ResidentMergeStoredMatch&, const ResidentMergeStoredMatch&) = default;
};

// Whether clause `c`'s stored matches (over every row, repeats allowed; in
// any order, sorted here) are no more than its limit allows: a node
// clause's distinct stored nodes, a relationship clause's distinct stored
// relationships between each pair of nodes (a pair either way round for a
// clause without a direction). CorruptStorage otherwise, with the clause's
// text; limits not one per clause are refused. A request without limits
// holds nothing. Every road's answer is held to this one rule.
types::Result<void> check_merge_clause_candidates(const ResidentMergeRequest& q, std::size_t c,
                                                  std::vector<ResidentMergeStoredMatch>& matches);

// `check_merge_clause_candidates` of every clause over the outcomes
// (clause-major, as the result carries them).
types::Result<void> check_merge_candidate_limits(const ResidentMergeRequest& q,
                                                 std::span<const ResidentMergeOutcome> outcomes);

}  // namespace qv::execution

#pragma once
// The CPU reference of segmented aggregation over a host-built relation.
//
// Groups and DISTINCT follow the host's value equality: an integer and a
// float of the same value are one key (1 and 1.0, 0 and -0.0), every NaN is
// one key, and other floats are keyed by their bits. Keys are hashed, and
// groups come out in the order their first rows arrive. MIN and MAX order
// values as the host's total order does, sums and means use the host's
// compensated summation, so every aggregate is the host's bit for bit.

#include <array>
#include <cstdint>
#include <string>

#include "execution/backend/resident_segmented.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {

class CpuBackend;
struct ResidentReference;

// Appends the equality key of one cell of a validated relation; equal keys
// are exactly the cells the host's grouping puts together.
void cpu_segmented_append_key(std::string& key, const ResidentSegmentedRelation& relation, std::uint64_t cell);

// The same equality without building keys: equal cells hash alike, and
// `cpu_segmented_key_equal` holds exactly where the appended keys are equal.
std::uint64_t cpu_segmented_key_hash(const ResidentSegmentedRelation& relation, std::uint64_t cell);
bool cpu_segmented_key_equal(const ResidentSegmentedRelation& a, std::uint64_t a_cell,
                             const ResidentSegmentedRelation& b, std::uint64_t b_cell);

// The host's total order between two cells of validated relations.
std::weak_ordering cpu_segmented_compare(const ResidentSegmentedRelation& a, std::uint64_t a_cell,
                                         const ResidentSegmentedRelation& b, std::uint64_t b_cell);

// The backend slot: checks the request and the pinned image's generation,
// reserves the request's scratch on the backend's governor for the run.
// A sealed program runs on the program executor
// (`cpu_segmented_program.h`). `digest`: the request's, where the caller
// took it (it stands for the request's validation, and a host-built
// request's result takes its fingerprint in place of hashing the relation
// again).
types::Result<ResidentSegmentedAggregationResult> execute_cpu_backend_segmented_aggregation(
    const CpuBackend& backend, const ResidentSegmentedAggregationRequest& request,
    const types::CancellationToken& cancel, const ResidentSegmentedRequestDigest* digest = nullptr);

// Runs a host-built request; polls the token every 4096 input rows.
types::Result<ResidentSegmentedAggregationResult> execute_cpu_segmented_aggregation(
    const ResidentSegmentedAggregationRequest& request, const types::CancellationToken& cancel);

// Runs a request of either form on the image of its generation (a sealed
// program reads its source there).
types::Result<ResidentSegmentedAggregationResult> execute_cpu_segmented_aggregation(
    const ResidentReference& resident, const ResidentSegmentedAggregationRequest& request,
    const types::CancellationToken& cancel);

}  // namespace qv::execution

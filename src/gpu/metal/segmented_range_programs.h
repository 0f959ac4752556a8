#pragma once
// The sealed segmented program over a range on the device: UNWIND of a
// range, LIMITs, projections that only rename its value and filters that
// compare it with integers (each keeps a run of the range), then a global
// count(*), count, sum, avg, min or max of it, taken as the reference takes
// them in range order without making rows; any other aggregate (keys that
// compute over the value, collect, DISTINCT, the stages after it) runs over
// the kept values as the graph program's aggregate does. The device adds the values
// exactly in 128 bits and finds whether the reference's running sum leaves
// the 64-bit range (its error) and whether the mean is exact in doubles;
// counts, minimum and maximum are the range's own. A mean whose
// compensated sum could round is added again on one thread in range
// order, as the reference adds it, over at most
// kSegmentedRangeReplayedMeanValues values. A program of another shape,
// and such a mean over more values, is refused with `GpuAdmissionFailure`,
// for the host. Internal to gpu/metal.

#include <cstdint>
#include <span>
#include <vector>

#include "execution/backend/resident_segmented.h"
#include "gpu/tensor/tensor.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::gpu {

struct SegmentedRangePlan {
  // Receipts of the source and the stages before the aggregate:
  // (input, output) cardinalities in program order.
  std::vector<std::pair<std::uint64_t, std::uint64_t>> cardinalities;
  std::int64_t start = 0;  // the first value kept
  std::int64_t step = 1;
  std::uint64_t count = 0;  // values after the LIMITs and filters
  std::uint64_t turn = 0;   // leading values of the first value's sign
  std::size_t aggregate_stage = 0;
  std::uint64_t block_values = 0;
  std::uint64_t blocks = 0;
  // The slots that hold the value when the aggregate reads it.
  std::vector<execution::ResidentQuantifierSlot> slots;
  // Whether the aggregate is one the streamed kernels do not take (keys,
  // DISTINCT, collect, an input that computes, stages after it): its rows
  // are then the run's values, grouped as a graph program's rows are.
  bool grouped = false;
};

// The plan of a validated request: the range's errors (types, a zero step,
// its budget) and the row budget are the reference's; a program of another
// shape is refused.
types::Result<SegmentedRangePlan> plan_segmented_range_program(
    const execution::ResidentSegmentedAggregationRequest& request, std::uint64_t block_values = 16384);

inline constexpr std::uint64_t kSegmentedRangePacketWords = 5;
inline constexpr std::uint64_t kSegmentedRangeReplayedMeanValues = 65536;

// The result a packet (magic, flags, count, sum, mean bits) gives: every
// word checked against the plan first; the reference's overflow error
// where it sums, a refusal where its mean is not exact and was not added
// again.
types::Result<execution::ResidentSegmentedAggregationResult> decode_segmented_range_packet(
    const execution::ResidentSegmentedAggregationRequest& request, const SegmentedRangePlan& plan,
    std::span<const std::uint64_t> packet);

std::uint64_t segmented_range_device_bytes(const SegmentedRangePlan& plan);

types::Result<execution::ResidentSegmentedAggregationResult> device_segmented_range_program(
    const tensor::MetalDevice& device, const execution::ResidentSegmentedAggregationRequest& request,
    const SegmentedRangePlan& plan, const types::CancellationToken& cancel);

// The sealed SUM of a range after one or more LIMITs (nothing else before
// it, one global SUM of the value), run by one kernel from a descriptor of
// the range, the budgets, the execution and the request's fingerprint. Its
// packet holds a status, the range's count, the count after each LIMIT and
// the sum; the host checks each against what it knows (the header, the
// range's count, the LIMITs' arithmetic) and turns a status into the
// reference's error. The kernel's sum fails where the reference's running
// sum leaves the 64-bit range, not only where the whole sum does. A
// program of another form is refused with `GpuAdmissionFailure`.
inline constexpr std::uint64_t kSegmentedRangeSumHeaderWords = 14;

std::uint64_t segmented_range_sum_device_bytes(std::size_t limits);

types::Result<execution::ResidentSegmentedAggregationResult> decode_segmented_range_sum_packet(
    const execution::ResidentSegmentedAggregationRequest& request, std::span<const std::uint64_t> packet);

types::Result<execution::ResidentSegmentedAggregationResult> device_segmented_range_sum_program(
    const tensor::MetalDevice& device, const execution::ResidentSegmentedAggregationRequest& request,
    const types::CancellationToken& cancel);

}  // namespace qv::gpu

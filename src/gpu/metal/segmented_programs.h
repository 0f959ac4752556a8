#pragma once
// Segmented aggregation on the device, over a host-built relation: count(*),
// count, sum, avg, min, max, collect and the percentiles, without keys or grouped by keys whose cells
// are nulls, truth values, integers, floats (as the reference equals them), texts, byte strings, nodes or
// relationships, over values of any kind for a count (DISTINCT too, below), integers or floats
// for the others, and texts too for min and max (by their bytes). Groups come in the order they first appear, and every
// aggregate is the CPU reference's bit for bit (float sums in row order).
// What the device does not answer is refused with `GpuAdmissionFailure`, so
// the host answers it: the sealed program form (two of its shapes have
// programs of their own: segmented_graph_programs.h and
// segmented_range_programs.h), collected values that are lists, keys of other kinds (lists, maps), sums,
// averages and percentiles of values other than numbers, minima and maxima of values other than
// numbers and texts, a minimum or maximum over values of several kinds, and an integer sum that overflows (the
// host's error). Internal to gpu/metal.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "execution/backend/resident_segmented.h"
#include "gpu/tensor/tensor.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::gpu {

// What the kernels read of a request: the key columns, then a (kind, input
// column) pair per aggregate; and the sizes of the run.
struct SegmentedDevicePlan {
  std::vector<std::uint32_t> words;
  std::uint64_t rows = 0;
  std::uint64_t columns = 0;
  std::uint64_t keys = 0;
  std::uint64_t aggregates = 0;
  std::uint64_t arena_bytes = 0;  // of the relation's texts
  std::uint64_t table_slots = 0;  // a power of two, at least twice the rows
  // The keys' first table (a power of two, at most `table_slots`): most
  // groupings have few keys, and a small table is cleared and probed in
  // cache; more keys than half its slots take the full table again.
  std::uint64_t first_table_slots = 0;
  std::uint64_t block_rows = 0;
  std::uint64_t blocks = 0;
  // The request's aggregates the packet carries (`aggregates` of them), and
  // the collected ones, which come as lists of rows instead, with their
  // input columns.
  std::vector<std::size_t> packed;
  std::vector<std::size_t> collected;
  std::vector<std::uint32_t> collect_words;  // their count, then their columns
  // The value columns of DISTINCT aggregates, each with its mask of the
  // rows whose value is the first of its (group, value) pair.
  std::vector<std::uint16_t> distinct_columns;
  // The percentiles, packed as the others: their count, then their
  // columns; and per percentile its packed index, kind and argument's bits.
  std::vector<std::uint32_t> percentile_words;
  std::vector<std::uint64_t> percentile_picks;
  // A grouping whose blocks' partials of every group take at most these
  // words a row is reduced block by block, its rows not placed by group.
  std::uint64_t group_block_words = 2;
};

// The collected lists' words: per group and collected aggregate its count
// and first element, and the rows of the elements.
struct SegmentedCollectWords {
  std::span<const std::uint64_t> counts;
  std::span<const std::uint64_t> offsets;
  std::span<const std::uint64_t> rows;
};

// The plan of a validated host-built request, or the refusal of one whose
// shape the device does not answer. The cells' kinds are checked on the
// device as it reads them.
types::Result<SegmentedDevicePlan> plan_segmented_aggregation(
    const execution::ResidentSegmentedAggregationRequest& request, std::uint64_t block_rows = 4096);

// Device bytes the run takes at the most.
std::uint64_t segmented_device_bytes(const SegmentedDevicePlan& plan);

// Words of the output packet: a header ("QVSEGAG1", groups, aggregates),
// then per group its status, its first row and a (tag, payload) pair per
// packed aggregate; collected lists come in their own words.
inline constexpr std::uint64_t kSegmentedPacketHeaderWords = 3;
std::uint64_t segmented_packet_words(const SegmentedDevicePlan& plan, std::uint64_t groups);

// The result a packet gives: every word checked against the request before
// anything is decoded; a corrupt packet is an error, a refusal the device
// reported is `GpuAdmissionFailure`.
types::Result<execution::ResidentSegmentedAggregationResult> decode_segmented_packet(
    const execution::ResidentSegmentedAggregationRequest& request, const SegmentedDevicePlan& plan,
    std::span<const std::uint64_t> packet, const SegmentedCollectWords& collected = {});

// `fingerprint`: the request's, where the caller took it; else it is taken
// here.
types::Result<execution::ResidentSegmentedAggregationResult> device_segmented_aggregation(
    const tensor::MetalDevice& device, const execution::ResidentSegmentedAggregationRequest& request,
    const SegmentedDevicePlan& plan, const types::CancellationToken& cancel,
    const std::array<std::uint8_t, 32>* fingerprint = nullptr);
// The same run's relation alone, for a caller that makes its own result
// (no fingerprint of the request's rows, no receipts).
types::Result<execution::ResidentSegmentedRelation> device_segmented_relation(
    const tensor::MetalDevice& device, const execution::ResidentSegmentedAggregationRequest& request,
    const SegmentedDevicePlan& plan, const types::CancellationToken& cancel);

// The entries above run DISTINCT aggregates in the same run over the rows:
// per DISTINCT value
// column, a table of (group, value) pairs marks each row that is its
// pair's first (equal values as the host's DISTINCT has them: 1 and 1.0
// one value, -0.0 and 0.0 one, every NaN one), and the column's DISTINCT
// aggregates read only those rows' values. So each group meets each of its
// values once, in the order the reference first meets it (a
// collect(DISTINCT ...) lists them so, each the cell of its first row),
// and the groups, budgets and layout are the run's, as the reference's.
// Refused as the run refuses, and for DISTINCT values that are lists or
// maps.

}  // namespace qv::gpu

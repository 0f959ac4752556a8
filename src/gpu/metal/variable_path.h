#pragma once
// Variable-length paths on the Metal device: the program packet the kernels
// read, the sealed publication frame they write and its decoding, and one
// run over a device image. What the device does not carry (independent
// scans, a bound terminal but behind a correlated path disjunction,
// relationship integer predicates on a column of mixed kinds, distinct
// endpoints over more than one segment, final projections other than the publications, per-path label
// counts, length groups, one-hop path equalities, cycle chords and
// correlated path disjunctions, trails longer than the path store's stride)
// is refused (GpuAdmissionFailure) before any device work, so the host
// answers it.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "execution/backend/resident_path_refusals.h"
#include "execution/backend/resident_variable_path.h"
#include "gpu/tensor/tensor.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {
class DeviceMemoryGovernor;
}

namespace qv::gpu {

struct GpuResident;

inline constexpr std::uint64_t kVariablePathAbi = 0x0000000647435650ULL;  // "GCVP", version 6
inline constexpr std::uint64_t kVariablePathHeaderWords = 24;
inline constexpr std::uint64_t kVariablePathReceiptWords = 7;
inline constexpr std::uint64_t kVariablePathDescriptorWords = 7;
// The longest trail the device's path store holds.
inline constexpr std::uint64_t kVariablePathMaximumTrail = 1024;

struct MetalVariablePathPlan {
  std::vector<std::int64_t> packet;
  // (minimum, effective maximum) hops per segment.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> hop_bounds;
  std::array<std::uint8_t, 32> fingerprint{};
  std::uint64_t input_row_count = 0;
  std::uint64_t scan_obligation_id = 0;
  std::uint64_t cartesian_obligation_id = 0;
  std::uint64_t final_obligation_id = 0;
  std::uint32_t source_mode = 0;  // 1 a visible-node scan, 0 explicit rows
  // The longest path the request can publish: the trail stride of the path
  // store and of the frame.
  std::uint32_t trail = 0;

  static types::Result<MetalVariablePathPlan> build(const execution::ResidentVariablePathRequest& request);
};

// Kind code, scope code << 8 and scope payload << 16.
types::Result<std::uint64_t> metal_variable_path_obligation_metadata(const execution::ResidentExecutionObligation& o);

// Why the device does not run the request; empty when it does.
std::string_view metal_variable_path_refusal(const execution::ResidentVariablePathRequest& request);

// The frame's words for `rows` publication rows; fails on overflow.
types::Result<std::uint64_t> metal_variable_path_frame_words(const execution::ResidentVariablePathRequest& request,
                                                             std::uint64_t trail, std::uint64_t rows);

// The frame's words checked against the request and its plan and turned
// into a result (the caller's publication check follows).
types::Result<execution::ResidentVariablePathResult> decode_metal_variable_path(
    std::span<const std::uint64_t> frame, const execution::ResidentVariablePathRequest& request,
    const MetalVariablePathPlan& plan);

// What the publication check reads of the statement's graph, from the
// image the walk read: a flag byte (1 live) and a layer byte per node row,
// a flag byte per relationship row. A row past a span is not live.
struct MetalPathVisibility {
  std::span<const std::uint8_t> node_active, node_layers, edge_active;
};

// The frame's words of `request` (publications) counted against `counted`
// (the same request counting its publications): each row checked as the
// decoder and the publication check would check it, none made: its nodes
// live in the request's layers and its relationships live in `visible`,
// refused in the publication check's words. The result is `counted`'s;
// cancellation is seen between blocks of rows. A run that tallied its last
// segment's paths per parent (`parent_ends`, one word a parent) names their sum
// in its header: the two must agree, the parents they mark have a path, and
// a frame naming tallied paths without its tallies is refused.
types::Result<execution::ResidentVariablePathResult> count_metal_variable_path(
    std::span<const std::uint64_t> frame, const execution::ResidentVariablePathRequest& request,
    const MetalVariablePathPlan& plan, const execution::ResidentVariablePathRequest& counted,
    const MetalPathVisibility& visible, const types::CancellationToken& cancel,
    std::span<const std::uint32_t> parent_ends = {});

// The words of the length groups a device pass writes behind `rows`
// publications of a frame of trail `trail`; fails on overflow.
types::Result<std::uint64_t> metal_path_length_group_words(std::uint32_t trail, std::uint64_t rows);
// Those words checked against the decoded publication rows and turned into
// the groups: ascending lengths, each group's rows in publication order,
// every row in exactly one group.
types::Result<execution::vpr::NodeLengthGroups> decode_metal_path_length_groups(
    std::span<const std::uint64_t> words, const std::vector<execution::ResidentVariablePathPublicationRow>& rows,
    std::uint32_t trail);
// What the device counts for the equalities of one-hop paths with every
// one-hop path into a labelled node: the selected starts, the secondary
// paths, and the pairs left once those sharing a relationship are dropped.
struct MetalPathPairCounts {
  std::uint64_t selected_starts = 0, secondary_paths = 0, kept_pairs = 0;
};
// The device's five summary words (status, starts, secondary paths, pairs
// sharing a relationship, marker) checked against the node slots, the
// published rows and the projection's bounds, the reference's budget
// errors first.
types::Result<MetalPathPairCounts> decode_metal_path_pair_counts(
    std::span<const std::uint64_t> words, std::uint64_t node_slots, std::uint64_t rows,
    const execution::vp::IndependentOneHopPathEquality& projection);
// The chords the device counted behind four-hop cycles: the fourth nodes
// kept, one per chord, in row order, and every chord counted.
struct MetalPathChords {
  execution::vpr::NodeSlots nodes;
  std::uint64_t traversal = 0;
};
// The device's per-row chord counts (the rows' counts, then their kept
// counts) checked against the decoded rows, with the reference's bounds in
// its order.
types::Result<MetalPathChords> decode_metal_path_chords(
    std::span<const std::uint64_t> words, const std::vector<execution::ResidentVariablePathPublicationRow>& rows,
    std::uint64_t maximum_chord_rows);
// Runs a valid request the device carries, whose generation and slot counts
// are the image's, and decodes its frame. With a governor, each pass behind
// the frame reserves its scratch there before it is encoded, and a refusal
// fails the run with the governor's error.
types::Result<execution::ResidentVariablePathResult> run_device_variable_path(
    const tensor::MetalDevice& device, const GpuResident& image, const execution::ResidentVariablePathRequest& request,
    const types::CancellationToken& cancel, const execution::DeviceMemoryGovernor* governor = nullptr);

}  // namespace qv::gpu

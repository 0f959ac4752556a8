#pragma once
// Pattern predicates on the Metal device: the program packet the kernels
// read, the sealed result frame they write and its decoding, and one run
// over a device image; and the paired predicates' run. What the device cannot reproduce exactly (a property
// equality over a column that is not integer everywhere) is refused
// (GpuAdmissionFailure) before any device work, so the host answers it.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "execution/backend/resident_pattern.h"
#include "gpu/tensor/tensor.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {
class DeviceMemoryGovernor;
}

namespace qv::gpu {

struct GpuResident;

inline constexpr std::uint64_t kPatternFrameMagic = 0x5156504154544552ULL;  // "QVPATTER"
inline constexpr std::uint64_t kPatternPacketVersion = 2;
inline constexpr std::uint64_t kPatternLeafWords = 11;
inline constexpr std::uint64_t kPatternHeaderWords = 12;
inline constexpr std::uint64_t kPatternReceiptWords = 9;

// The argument record the pattern kernels declare (natural alignment): the
// predicate, pair and count runs all bind it.
struct PatternArgs {
  std::uint64_t execution_high, execution_low, bookmark_term, bookmark_index, graph_revision, layout_version,
      scan_obligation_id, row_count, output_word_count;
  std::uint64_t out_offset_count, out_neighbor_count, out_edge_count, in_offset_count, in_neighbor_count, in_edge_count;
  std::uint64_t node_active_count, node_layer_count, edge_active_count, edge_layer_count, edge_type_count, bank_count;
  std::uint64_t tile_count, node_count, edge_count, output_capacity;
  std::uint32_t leaf_count, instruction_count, packet_word_count, layer_mask, receipt_count, source_mode, lane_count,
      leaf_passes;
  std::uint64_t out_overlay_word_count, out_overlay_row_count, in_overlay_word_count, in_overlay_row_count;
};
static_assert(sizeof(PatternArgs) == 29 * 8 + 8 * 4);

// The program as the kernels read it: header, leaf records, instructions,
// the leaves' type ids and the property lanes.
types::Result<std::vector<std::int64_t>> encode_metal_pattern_predicate(
    const execution::ResidentPatternPredicateProgram& program);

// Every property a leaf's equality names, ascending, once each.
std::vector<types::PropertyId> resident_pattern_property_ids(
    const std::vector<execution::ResidentPatternPredicateLeaf>& leaves);

// The frame's words checked against the request and turned into a result.
types::Result<execution::ResidentPatternPredicateResult> decode_metal_pattern_predicate(
    std::span<const std::uint64_t> frame, const execution::ResidentPatternPredicateRequest& request);

// Runs a valid request, whose explicit rows lie below the image's node
// count, over the device image and decodes its frame. The leaves'
// relationship passes, when the rows are many, hold their bytes from the
// governor, or are left out when it cannot spare them.
types::Result<execution::ResidentPatternPredicateResult> run_device_pattern_predicate(
    const tensor::MetalDevice& device, const GpuResident& image,
    const execution::ResidentPatternPredicateRequest& request, const types::CancellationToken& cancel,
    const execution::DeviceMemoryGovernor* governor = nullptr);

// Runs a valid paired request whose node-slot count is the image's over
// the device image: every pair of seen nodes the pattern leads from n to m,
// in row-major order, with its receipts.
types::Result<execution::ResidentPatternPairPredicateResult> run_device_pattern_pairs(
    const tensor::MetalDevice& device, const GpuResident& image,
    const execution::ResidentPatternPairPredicateRequest& request, const types::CancellationToken& cancel);

// Runs a valid count request whose node and relationship counts are the
// image's over the device image: every start's one-hop count, in slot order.
types::Result<execution::ResidentPatternCountResult> run_device_pattern_count(
    const tensor::MetalDevice& device, const GpuResident& image, const execution::ResidentPatternCountRequest& request,
    const types::CancellationToken& cancel);

// Per node slot `counted` marks (one byte a slot, 1 to count): its live
// outgoing relationships of any type, in `layers`, to live nodes there
// carrying `label` (any, without one); the others 0. Slot order.
types::Result<std::vector<std::uint32_t>> run_device_outgoing_label_counts(
    const tensor::MetalDevice& device, const GpuResident& image, std::span<const std::uint8_t> counted,
    std::optional<types::LabelId> label, std::uint8_t layers, execution::ResidentExecutionId execution,
    const types::CancellationToken& cancel);

}  // namespace qv::gpu

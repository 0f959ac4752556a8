// Variable-length paths on the device: the packet, the hop-by-hop command
// stream over the path store, the sealed frame and its decoding. The host
// reads one control word after each pass to size the next frontier, so a
// frontier is allocated for the paths it holds, not for the admitted worst
// case (a small frontier's level of ends excepted: it is read with the
// next pass's word); the order of the paths is the CPU reference's.

#include "gpu/metal/variable_path.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <limits>

#include "execution/backend/execution_backend.h"
#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_path_refusals.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/basic_operators.h"
#include "gpu/metal/device_gate.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/kept_pass.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/nullable_relation.h"
#include "gpu/metal/pattern_predicate.h"
#include "gpu/metal/prefaulted.h"
#include "gpu/metal/property_filter.h"
#include "gpu/shaders/graph_operator_pipelines.h"
#include "gpu/shaders/path_pipelines.h"
#include "types/parallel.h"
#include "types/saturating.h"

namespace qv::gpu {

using execution::ResidentExecutionObligation;
using execution::ResidentVariablePathRequest;
using execution::ResidentVariablePathResult;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace {
// A threadgroup no wider than the dispatch's threads (a power of two up to
// 256): the device runs every lane of a group, so a run of a few paths
// would otherwise pay for hundreds of idle lanes in each kernel. No path
// kernel dispatched this way shares threadgroup memory or a barrier, so
// the width is only scheduling.
std::uint64_t group_of(std::uint64_t threads) {
  return std::min<std::uint64_t>(256, std::bit_ceil(std::max<std::uint64_t>(threads, 1)));
}
}  // namespace

namespace variable_path {

constexpr std::uint64_t kNone = 0xffffffffULL;
constexpr std::uint64_t kAll = ~std::uint64_t{0};
constexpr std::uint64_t kTileRows = 1024;
constexpr std::uint64_t kSuccess = 1 | (std::uint64_t{3} << 32);
constexpr std::uint64_t kFrontierCapacity = 3;
constexpr std::uint64_t kOutputCapacity = 4;
constexpr std::uint64_t kInvisibleInput = 6;

// The argument record the path kernels declare (natural alignment).
struct Args {
  std::uint64_t execution_high, execution_low, bookmark_term, bookmark_index, graph_revision, layout_version;
  std::uint64_t out_offset_count, out_neighbor_count, out_edge_count, in_offset_count, in_neighbor_count, in_edge_count;
  std::uint64_t node_active_count, node_layer_count, edge_active_count, edge_layer_count, edge_type_count;
  std::uint64_t node_count, edge_count;
  std::uint64_t row_count, capacity, expect, base, output_word_count, frame_rows, output_capacity, output_limit,
      scan_slots;
  std::uint32_t segment, depth, slot, overflow_status, accumulate, stride, trail, segment_count, packet_word_count,
      layer_mask, source_mode, optional_mode, receipt_count, cartesian, control_words, relationship_masks;
  std::uint64_t out_overlay_word_count, out_overlay_row_count, in_overlay_word_count, in_overlay_row_count;
  std::uint64_t counted_rows;
  std::uint32_t target_mode, reserved;
};
static_assert(sizeof(Args) == 33 * 8 + 18 * 4);

std::unexpected<types::Error> corrupt(const char* message) { return fail(ErrorCode::CorruptStorage, message); }

std::uint64_t tiles_of(std::uint64_t rows) { return std::max<std::uint64_t>((rows + kTileRows - 1) / kTileRows, 1); }

// A sealed publication frame left in its batch for a pass behind it.
struct Frame {
  MetalVariablePathPlan plan;
  mtl::Rc<mtl::Buffer> buffer;
  std::uint64_t words = 0;
  // A count's paths of its last segment per parent (`parents` words), when
  // the run tallied them instead of publishing them.
  mtl::Rc<mtl::Buffer> parent_ends;
  std::uint64_t parents = 0;
  std::span<const std::uint64_t> words_of() const;
  std::span<const std::uint32_t> parent_ends_of() const;
};

// With `tally_last_hop`, the paths that end the last segment are counted
// per parent where they are found (the last hop's in the walk itself) and
// left out of the frame (its header word 20 says how many); only a count
// may ask for it.
Result<Frame> run_frame(DeviceWork& work, const GpuResident& image, const ResidentVariablePathRequest& request,
                        const types::CancellationToken& cancel, const execution::DeviceMemoryGovernor* governor,
                        bool tally_last_hop = false);

// The argument record of the distinct-endpoint kernels.
struct DistinctArgs {
  std::uint64_t parents, rows, capacity, node_count;
  std::uint32_t stride, trail;
};
static_assert(sizeof(DistinctArgs) == 4 * 8 + 2 * 4);

// The argument record of the start scan's tile kernels.
struct StartArgs {
  std::uint64_t row_count, active_count, layer_count, label_count, total_slot;
  std::uint32_t stride, layer_mask, use_label, from_mask;
};
static_assert(sizeof(StartArgs) == 5 * 8 + 4 * 4);

// The argument record of the length-grouping kernels.
struct LengthArgs {
  std::uint64_t rows, tiles, descriptor_base, metadata_base, output_words;
  std::uint32_t bins, reserved;
};
static_assert(sizeof(LengthArgs) == 5 * 8 + 2 * 4);

// The argument record of the pair kernels.
struct PairArgs {
  std::uint64_t in_offset_count, in_neighbor_count, in_edge_count, node_active_count, node_layer_count,
      edge_active_count, edge_layer_count, node_count, edge_count, rows, tiles, descriptor_base, edge_base,
      metadata_base;
  std::uint32_t layer_mask, trail;
  std::uint64_t in_overlay_word_count, in_overlay_row_count;
};
static_assert(sizeof(PairArgs) == 16 * 8 + 2 * 4);

constexpr std::uint64_t kPairWords = 5;

// The argument record of the chord kernel.
struct ChordArgs {
  std::uint64_t out_offset_count, out_neighbor_count, out_edge_count, in_offset_count, in_neighbor_count, in_edge_count,
      node_active_count, node_layer_count, edge_active_count, edge_layer_count, value_count, node_count, edge_count,
      rows, descriptor_base, edge_base, node_base, segment_base, metadata_base;
  std::int64_t start_value, second_value;
  std::uint32_t layer_mask, trail, segment_count, reserved;
  std::uint64_t out_overlay_word_count, out_overlay_row_count, in_overlay_word_count, in_overlay_row_count;
};
static_assert(sizeof(ChordArgs) == 25 * 8 + 4 * 4);

constexpr std::uint64_t kChordBad = 0xffffffffULL;

// The argument record of the relationship mask kernel.
struct RelationshipMaskArgs {
  std::uint64_t edge_count, value_count, base;
  std::int64_t value;
  std::uint32_t first, reserved;
};
static_assert(sizeof(RelationshipMaskArgs) == 4 * 8 + 2 * 4);

// The argument record of the correlated reachability kernel.
struct ReachArgs {
  std::uint64_t out_offset_count, out_neighbor_count, out_edge_count, node_active_count, node_layer_count,
      edge_active_count, edge_layer_count, edge_type_count, value_count, node_count, edge_count, parents, base, chunk;
  std::int64_t relationship_type, start_value;
  std::uint32_t layer_mask, labelled;
  std::uint64_t out_overlay_word_count, out_overlay_row_count;
};
static_assert(sizeof(ReachArgs) == 18 * 8 + 2 * 4);

// The walk tables of the threads of one reachability chunk, reused chunk
// after chunk.
constexpr std::uint64_t kReachChunkBytes = std::uint64_t{64} << 20;
constexpr std::uint64_t kChordNull = 0xfffffffeULL;

constexpr std::uint64_t kLengthHead = 4;
constexpr std::uint64_t kLengthShape = 5;

// A segment's relationship pass kept with the image generation: one byte a
// relationship, as the walk decides it from the flag, layer and type (2 for
// a damaged byte), for the layer mask and type set in `key`.
using KeptRelationshipPass = KeptPass;

// What a segment's pass depends on beyond the generation (the layer mask,
// the segment's type word and its types), or none when the packet does not
// hold them (the validation then fails the run).
std::optional<std::vector<std::int64_t>> relationship_pass_key(std::span<const std::int64_t> packet,
                                                               std::uint32_t segment, std::uint32_t layers) {
  const std::uint64_t at = 24 + 7 * std::uint64_t{segment};
  if (packet.size() < 11 || at + 5 > packet.size()) return std::nullopt;
  const auto word = static_cast<std::uint64_t>(packet[at + 4]);
  const std::uint64_t count = word & 0xffffffffULL;
  const auto base = static_cast<std::uint64_t>(packet[10]) + static_cast<std::uint64_t>(packet[at + 3]);
  if (base > packet.size() || count > packet.size() - base) return std::nullopt;
  std::vector<std::int64_t> key{static_cast<std::int64_t>(layers), packet[at + 4]};
  key.insert(key.end(), packet.begin() + static_cast<std::ptrdiff_t>(base),
             packet.begin() + static_cast<std::ptrdiff_t>(base + count));
  return key;
}

std::uint64_t relationship_pass_hash(std::span<const std::int64_t> key) {
  std::uint64_t h = 0xcbf29ce484222325ULL;
  for (const std::int64_t w : key) {
    for (int b = 0; b < 8; ++b) {
      h ^= (static_cast<std::uint64_t>(w) >> (8 * b)) & 0xff;
      h *= 0x100000001b3ULL;
    }
  }
  return h;
}

// A pass behind the frame holds its scratch from the governor before it is
// encoded, as the frame's run holds the request's; without a governor (a
// direct run) nothing is accounted.
Result<std::optional<execution::ScratchReservation>> reserve_pass(const execution::DeviceMemoryGovernor* governor,
                                                                  std::uint64_t bytes) {
  if (!governor) return std::optional<execution::ScratchReservation>();
  return std::optional<execution::ScratchReservation>(QV_TRY(governor->reserve_scratch(bytes)));
}

}  // namespace variable_path

Result<std::uint64_t> metal_variable_path_obligation_metadata(const ResidentExecutionObligation& o) {
  using K = execution::ResidentObligationScope::Kind;
  std::uint64_t payload = 0;
  switch (o.scope.kind) {
    case K::Expression:
    case K::PatternLeaf: payload = o.scope.index; break;
    case K::PatternFinal:
    case K::PatternScan:
    case K::PatternScanN:
    case K::PatternCartesian: break;
    default: return fail(ErrorCode::GpuAdmissionFailure, "variable-path obligation uses an unsupported Metal scope");
  }
  // Kind codes count from 1; scope codes are the scope's place.
  const std::uint64_t kind = static_cast<std::uint64_t>(o.kind) + 1;
  const std::uint64_t scope = static_cast<std::uint64_t>(o.scope.kind);
  return kind | (scope << 8) | (payload << 16);
}

std::string_view metal_variable_path_refusal(const ResidentVariablePathRequest& request) {
  if (!request.multiplicity_scans.empty()) return "Metal variable paths carry no independent node scans";
  if (request.bound_terminal_scan &&
      !std::holds_alternative<execution::vp::CorrelatedOutgoingPathDisjunction>(request.final_projection))
    return "Metal variable paths carry a bound terminal only behind a correlated path disjunction";
  if (request.distinct_endpoints && request.segments.size() != 1)
    return "Metal variable paths carry distinct-endpoint rows over one segment only";
  if (!std::holds_alternative<execution::vp::Publications>(request.final_projection) &&
      !std::holds_alternative<execution::vp::PathNodeOutgoingLabelCounts>(request.final_projection) &&
      !std::holds_alternative<execution::vp::GroupedNodePathsByLength>(request.final_projection) &&
      !std::holds_alternative<execution::vp::IndependentOneHopPathEquality>(request.final_projection) &&
      !std::holds_alternative<execution::vp::UndirectedCycleChordNodeFilter>(request.final_projection) &&
      !std::holds_alternative<execution::vp::CorrelatedOutgoingPathDisjunction>(request.final_projection) &&
      !std::holds_alternative<execution::vp::CountPublications>(request.final_projection))
    return "Metal variable paths carry the publications or their count, path-node label counts, length groups, "
           "one-hop path equalities, cycle chords or correlated path disjunctions only as their final projection";
  return {};
}

Result<MetalVariablePathPlan> MetalVariablePathPlan::build(const ResidentVariablePathRequest& request) {
  QV_CHECK(request.validate());
  MetalVariablePathPlan plan;
  plan.fingerprint = QV_TRY(request.fingerprint());
  if (const std::string_view why = metal_variable_path_refusal(request); !why.empty())
    return fail(ErrorCode::GpuAdmissionFailure, std::string(why));
  // The path program's frame carries publications; counts and length
  // groups behind them are a second device pass (run_device_variable_path).
  if (!std::holds_alternative<execution::vp::Publications>(request.final_projection) || request.bound_terminal_scan)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal variable-path frames carry the publications only");
  const std::uint64_t s = request.segments.size();
  std::uint64_t types = 0;
  for (const auto& segment : request.segments)
    if (__builtin_add_overflow(types, segment.relationship_types.size(), &types))
      return fail(ErrorCode::ResultBudgetExceeded, "variable-path type count overflow");
  const std::uint64_t descriptor_base = kVariablePathHeaderWords;
  std::uint64_t type_base = 0, words = 0;
  if (__builtin_mul_overflow(s, kVariablePathDescriptorWords, &type_base) ||
      __builtin_add_overflow(type_base, descriptor_base, &type_base) ||
      __builtin_add_overflow(type_base, types, &words) || words > UINT32_MAX)
    return fail(ErrorCode::ResultBudgetExceeded, "variable-path packet shape overflow");
  plan.packet.assign(words, 0);
  auto put = [&](std::uint64_t at, std::uint64_t v) { plan.packet[at] = static_cast<std::int64_t>(v); };
  put(0, kVariablePathAbi);
  put(1, s);
  put(2, types);
  for (std::size_t w = 0; w < 4; ++w) {
    std::uint64_t v = 0;
    std::memcpy(&v, plan.fingerprint.data() + 8 * w, 8);
    put(3 + w, v);
  }
  put(7, request.final_obligation.id);
  put(8, QV_TRY(metal_variable_path_obligation_metadata(request.final_obligation)));
  put(9, descriptor_base);
  put(10, type_base);
  put(11, words);
  put(12, 0);
  put(13, variable_path::kNone);
  const std::uint64_t edges = request.expected_edge_slots;
  std::uint64_t start = 0, trail = 0;
  for (std::uint64_t k = 0; k < s; ++k) {
    const auto& segment = request.segments[k];
    const std::uint64_t maximum = segment.maximum_hops ? std::min<std::uint64_t>(*segment.maximum_hops, edges) : edges;
    plan.hop_bounds.emplace_back(segment.minimum_hops, static_cast<std::uint32_t>(maximum));
    const std::uint64_t count = segment.relationship_types.size();
    if (count >= (std::uint64_t{1} << 32) || (segment.relationship_types_known_empty && count != 0))
      return fail(ErrorCode::GpuAdmissionFailure, "variable-path relationship domain cannot be encoded for Metal");
    const std::uint64_t d = descriptor_base + kVariablePathDescriptorWords * k;
    put(d, static_cast<std::uint64_t>(segment.direction));
    put(d + 1, segment.minimum_hops);
    put(d + 2, maximum | (segment.minimum_hops > maximum ? std::uint64_t{1} << 63 : 0));
    put(d + 3, start);
    put(d + 4, count | (segment.relationship_types_known_empty ? std::uint64_t{1} << 63 : 0));
    put(d + 5, segment.target_equals_path_start ? 1 : 0);
    put(d + 6, segment.obligation.id);
    for (std::uint64_t t = 0; t < count; ++t) put(type_base + start + t, segment.relationship_types[t].value);
    start += count;
    if (segment.minimum_hops <= maximum) trail = std::min(edges, trail + maximum);
  }
  if (trail > kVariablePathMaximumTrail)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal variable-path trail exceeds the device's path store stride");
  plan.trail = static_cast<std::uint32_t>(trail);
  if (const auto* scan = std::get_if<execution::ResidentVariablePathVisibleNodeScan>(&request.input)) {
    plan.source_mode = 1;
    plan.input_row_count = scan->node_slots;
    plan.scan_obligation_id = scan->obligation.id;
  } else {
    plan.input_row_count = std::get<execution::ResidentVariablePathRows>(request.input).rows.size();
  }
  if (request.cartesian_obligation) plan.cartesian_obligation_id = request.cartesian_obligation->id;
  plan.final_obligation_id = request.final_obligation.id;
  return plan;
}

Result<std::uint64_t> metal_variable_path_frame_words(const ResidentVariablePathRequest& request, std::uint64_t trail,
                                                      std::uint64_t rows) {
  const auto overflow = [](const char* message) { return fail(ErrorCode::Internal, message); };
  const std::uint64_t receipts = request.obligations().size(), segments = request.segments.size();
  // Each area's base in the areas' order: descriptors (three words a row),
  // relationship trails, node trails (one longer), segment ends and row
  // metadata (three words); these frames carry no final relation words.
  std::uint64_t base = 0, size = 0, nodes = 0;
  if (__builtin_mul_overflow(kVariablePathReceiptWords, receipts, &base) ||
      __builtin_add_overflow(base, kVariablePathHeaderWords, &base))
    return overflow("Metal variable-path output boundary overflow");
  if (__builtin_mul_overflow(rows, 3, &size) || __builtin_add_overflow(base, size, &base))
    return overflow("Metal variable-path edge boundary overflow");
  if (__builtin_mul_overflow(rows, trail, &size) || __builtin_add_overflow(base, size, &base))
    return overflow("Metal variable-path node boundary overflow");
  if (__builtin_add_overflow(trail, 1, &nodes) || __builtin_mul_overflow(rows, nodes, &size) ||
      __builtin_add_overflow(base, size, &base))
    return overflow("Metal variable-path segment boundary overflow");
  if (__builtin_mul_overflow(rows, segments, &size) || __builtin_add_overflow(base, size, &base))
    return overflow("Metal variable-path metadata boundary overflow");
  if (__builtin_mul_overflow(rows, 3, &size) || __builtin_add_overflow(base, size, &base))
    return overflow("Metal variable-path final boundary overflow");
  return base;
}

namespace variable_path {

// A frame's header and receipts, checked; its rows' areas.
struct FrameHead {
  std::uint64_t parents = 0, published = 0, rows = 0;
  // The paths a count's run tallied and left out of the rows.
  std::uint64_t counted = 0;
  std::uint64_t descriptor_base = 0, edge_base = 0, node_base = 0, segment_base = 0, metadata_base = 0;
  std::vector<execution::ResidentExecutionReceipt> receipts;
};

Result<FrameHead> decode_frame_head(std::span<const std::uint64_t> frame, const ResidentVariablePathRequest& request,
                                    const MetalVariablePathPlan& plan, bool counting = false) {
  if (frame.size() < kVariablePathHeaderWords) return corrupt("native Metal variable-path output is truncated");
  const std::uint64_t seal = frame[1];
  if (seal != variable_path::kSuccess) {
    const std::uint64_t status = seal & 0xffffffffULL, phase = seal >> 32;
    if (status == variable_path::kFrontierCapacity || status == variable_path::kOutputCapacity)
      return fail(ErrorCode::ResultBudgetExceeded,
                  "native Metal variable-path program exceeded an admitted capacity at phase " + std::to_string(phase));
    if (status == variable_path::kInvisibleInput)
      return fail(ErrorCode::GpuAdmissionFailure,
                  "native Metal variable-path explicit input contains an invisible node");
    return fail(ErrorCode::CorruptStorage,
                "native Metal variable-path program rejected its resident packet with status " +
                    std::to_string(status) + " at phase " + std::to_string(phase));
  }
  if (frame[0] != kVariablePathAbi || frame[2] != request.execution.high || frame[3] != request.execution.low ||
      frame[4] != request.expected_bookmark.term || frame[5] != request.expected_bookmark.index ||
      frame[6] != request.expected_graph_revision || frame[7] != request.expected_layout_version)
    return corrupt("native Metal variable-path publication changed its generation metadata");
  for (std::size_t w = 0; w < 4; ++w) {
    std::uint64_t v = 0;
    std::memcpy(&v, plan.fingerprint.data() + 8 * w, 8);
    if (frame[8 + w] != v) return corrupt("native Metal variable-path publication changed its request fingerprint");
  }
  const auto obligations = request.obligations();
  const std::uint64_t parents = frame[12], published = frame[13], rows = frame[14];
  const std::uint64_t segments = request.segments.size(), trail = plan.trail;
  if (rows > request.maximum_output_rows || frame[15] != trail || frame[16] != obligations.size() || frame[17] != 2 ||
      frame[18] != 2 || frame[19] != (std::uint64_t{request.optional} << 32) || published > rows)
    return corrupt("native Metal variable-path publication has an invalid completion header");
  if ((!counting && frame[20] != 0) || frame[21] != 0 || frame[22] != 0 || frame[23] != kNone)
    return corrupt("native Metal variable-path publication has an invalid final relation header");
  const auto words = metal_variable_path_frame_words(request, trail, rows);
  if (!words || frame.size() != *words)
    return corrupt("native Metal variable-path tensor has an invalid v6 frame shape");

  std::vector<execution::ResidentExecutionReceipt> receipts;
  receipts.reserve(obligations.size());
  for (std::size_t i = 0; i < obligations.size(); ++i) {
    const std::uint64_t metadata = QV_TRY(metal_variable_path_obligation_metadata(obligations[i]));
    const std::uint64_t* r = frame.data() + kVariablePathHeaderWords + kVariablePathReceiptWords * i;
    if (r[0] != request.execution.high || r[1] != request.execution.low || r[2] != obligations[i].id ||
        r[3] != metadata || r[6] != 2)
      return corrupt("native Metal variable-path publication returned a forged receipt");
    receipts.push_back({request.execution, obligations[i], r[4], r[5], execution::ResidentDeviceCompletion::Metal});
  }
  FrameHead head;
  head.parents = parents;
  head.published = published;
  head.rows = rows;
  head.counted = frame[20];
  head.descriptor_base = kVariablePathHeaderWords + kVariablePathReceiptWords * obligations.size();
  head.edge_base = head.descriptor_base + 3 * rows;
  head.node_base = head.edge_base + rows * trail;
  head.segment_base = head.node_base + rows * (trail + 1);
  head.metadata_base = head.segment_base + rows * segments;
  head.receipts = std::move(receipts);
  return head;
}

bool u32(std::uint64_t v) { return v <= 0xffffffffULL; }

// A row's descriptor and metadata words: the first fault in the decoder's
// order, or none.
const char* row_head_fault(const std::uint64_t* d, const std::uint64_t* m, std::uint64_t trail) {
  if (!u32(m[0])) return "Metal variable-path parent row exceeds u32";
  if (!u32(d[0])) return "Metal variable-path start exceeds u32";
  if (!u32(d[1])) return "Metal variable-path end exceeds u32";
  if (d[2] > trail) return "native Metal variable-path publication exceeds its trail stride";
  if (m[1] != kNone) return "Metal variable-path publication invented a bound terminal";
  if (m[2] > 1) return "Metal variable-path publication has an invalid match marker";
  return nullptr;
}

// A path row's trail words appended to its relationships, nodes and segment
// boundaries, then held to its descriptor: the first fault, or none.
const char* read_trail(std::span<const std::uint64_t> frame, const FrameHead& head, std::uint64_t r,
                       const std::uint64_t* d, std::uint64_t trail, std::uint64_t segments,
                       std::vector<std::uint32_t>& relationships, std::vector<std::uint32_t>& nodes,
                       std::vector<std::uint32_t>& lineage) {
  const std::uint64_t length = d[2];
  for (std::uint64_t k = 0; k < length; ++k) {
    const std::uint64_t v = frame[head.edge_base + r * trail + k];
    if (!u32(v)) return "Metal variable-path relationship row exceeds u32";
    relationships.push_back(static_cast<std::uint32_t>(v));
  }
  for (std::uint64_t k = 0; k <= length; ++k) {
    const std::uint64_t v = frame[head.node_base + r * (trail + 1) + k];
    if (!u32(v)) return "Metal variable-path node row exceeds u32";
    nodes.push_back(static_cast<std::uint32_t>(v));
  }
  for (std::uint64_t k = 0; k < segments; ++k) {
    const std::uint64_t v = frame[head.segment_base + r * segments + k];
    if (!u32(v)) return "Metal variable-path segment boundary exceeds u32";
    lineage.push_back(static_cast<std::uint32_t>(v));
  }
  if (nodes.front() != d[0] || nodes.back() != d[1])
    return "native Metal variable-path descriptor disagrees with its node trail";
  return nullptr;
}

}  // namespace variable_path

Result<ResidentVariablePathResult> decode_metal_variable_path(std::span<const std::uint64_t> frame,
                                                              const ResidentVariablePathRequest& request,
                                                              const MetalVariablePathPlan& plan) {
  using variable_path::corrupt;
  using variable_path::kNone;
  using variable_path::u32;
  variable_path::FrameHead head = QV_TRY(variable_path::decode_frame_head(frame, request, plan));
  const std::uint64_t parents = head.parents, published = head.published;
  const std::uint64_t segments = request.segments.size(), trail = plan.trail;
  const std::uint64_t descriptor_base = head.descriptor_base, metadata_base = head.metadata_base;
  // One row from its descriptor, metadata and trail words: the first fault
  // in the checks' order, or none.
  const auto decode_row = [&](std::uint64_t r, execution::ResidentVariablePathPublicationRow& row) -> const char* {
    const std::uint64_t* d = frame.data() + descriptor_base + 3 * r;
    const std::uint64_t* m = frame.data() + metadata_base + 3 * r;
    if (const char* fault = variable_path::row_head_fault(d, m, trail)) return fault;
    row.parent_row = static_cast<std::uint32_t>(m[0]);
    row.start = static_cast<std::uint32_t>(d[0]);
    if (m[2] == 1) {
      const std::uint64_t length = d[2];
      execution::ResidentVariablePath path;
      path.relationships.reserve(length);
      path.nodes.reserve(length + 1);
      path.segment_lineage.reserve(segments);
      if (const char* fault = variable_path::read_trail(frame, head, r, d, trail, segments, path.relationships,
                                                        path.nodes, path.segment_lineage))
        return fault;
      row.path = std::move(path);
    } else if (!request.optional || d[1] != kNone || d[2] != 0) {
      return "Metal variable-path null-extension row has an invalid descriptor";
    }
    return nullptr;
  };
  // The rows are independent: blocks of them decode at once, each to its
  // first fault, and the earliest block's fault is the one a pass in row
  // order would meet first.
  // At 2M rows, faulting the rows' fresh pages on one thread was most of
  // the decoding's time.
  std::vector<execution::ResidentVariablePathPublicationRow> out;
  resize_prefaulted(out, published);
  constexpr std::uint64_t kDecodeBlock = 8192;
  const std::uint64_t blocks = (published + kDecodeBlock - 1) / kDecodeBlock;
  std::vector<const char*> faults(blocks, nullptr);
  const auto decode_blocks = [&](const tbb::blocked_range<std::uint64_t>& b) {
    for (std::uint64_t block = b.begin(); block < b.end(); ++block) {
      const std::uint64_t end = std::min(published, (block + 1) * kDecodeBlock);
      for (std::uint64_t r = block * kDecodeBlock; r < end && !faults[block]; ++r)
        faults[block] = decode_row(r, out[r]);
    }
  };
  // One block decodes on this thread: handing it to the pool costs more
  // than a small run's whole decoding.
  if (blocks <= 1) decode_blocks(tbb::blocked_range<std::uint64_t>(0, blocks));
  else types::parallel_for(tbb::blocked_range<std::uint64_t>(0, blocks), decode_blocks);
  for (const char* fault : faults)
    if (fault) return corrupt(fault);
  return ResidentVariablePathResult::completed(request, parents, std::move(out), execution::vpr::Publications{},
                                               execution::ResidentDeviceCompletion::Metal, std::move(head.receipts));
}

Result<ResidentVariablePathResult> count_metal_variable_path(
    std::span<const std::uint64_t> frame, const ResidentVariablePathRequest& request, const MetalVariablePathPlan& plan,
    const ResidentVariablePathRequest& counted, const MetalPathVisibility& visible,
    const types::CancellationToken& cancel, std::span<const std::uint32_t> parent_ends) {
  using variable_path::corrupt;
  using variable_path::kNone;
  using variable_path::u32;
  const auto* projection = std::get_if<execution::vp::CountPublications>(&counted.final_projection);
  if (!projection) return fail(ErrorCode::Internal, "Metal variable-path count needs a counted request");
  variable_path::FrameHead head = QV_TRY(variable_path::decode_frame_head(frame, request, plan, true));
  const std::uint64_t parents = head.parents, published = head.published;
  const std::uint64_t segments = request.segments.size(), trail = plan.trail;
  if (parents > request.maximum_frontier_paths)
    return corrupt("native Metal variable-path publication has an invalid completion header");
  // The tallied paths: the header's number is their parents' sum, and with
  // the rows they stay within the answer's bound.
  if (head.counted != 0 || !parent_ends.empty()) {
    std::uint64_t tallied = 0;
    if (parent_ends.size() == parents)
      for (const std::uint32_t n : parent_ends) tallied += n;
    if (parent_ends.size() != parents || tallied != head.counted ||
        head.counted > request.maximum_output_rows - std::min(published, request.maximum_output_rows))
      return corrupt("native Metal variable-path count disagrees with its parents' tallied paths");
  }
  // Per parent: bit 0 a path, the rest its null rows.
  std::vector<std::uint32_t> parent_rows(parents, 0);
  // Starts are node slots, below 2^32 - 1.
  constexpr std::uint32_t kFree = UINT32_MAX;
  std::vector<std::uint32_t> parent_starts(parents, kFree);
  struct Scratch {
    std::vector<std::uint32_t> nodes, relationships, lineage;
  };
  // The publication check's reading of the statement's graph, which runs
  // once every row is decoded and checked: its first refusal in row order
  // answers only where no row is malformed.
  const auto live = [](std::span<const std::uint8_t> flags, std::uint32_t row) {
    return row < flags.size() && flags[row] == 1;
  };
  const auto shown = [&](std::uint32_t n) -> const char* {
    if (!live(visible.node_active, n)) return execution::kPathDeletedNode;
    const unsigned layer = n < visible.node_layers.size() ? visible.node_layers[n] : 8u;
    if (layer >= 8 || ((request.layers >> layer) & 1u) == 0) return execution::kPathNodeOutsideGraph;
    return nullptr;
  };
  const auto hidden_in = [&](const Scratch& s) -> const char* {
    for (const std::uint32_t n : s.nodes)
      if (const char* why = shown(n)) return why;
    for (const std::uint32_t e : s.relationships)
      if (!live(visible.edge_active, e)) return execution::kPathDeletedRelationship;
    return nullptr;
  };
  // A block's rows keep their parent's marks to themselves until the parent
  // changes or the block ends: a parent's rows mostly come together, and
  // the shared words written per row (false sharing with the neighbouring
  // blocks) were most of the count's time.
  struct Parent {
    std::uint64_t row = UINT64_MAX;
    std::uint32_t start = kFree, nulls = 0;
    bool matched = false;
  };
  const auto flush = [&](const Parent& p) {
    if (p.row == UINT64_MAX) return;
    std::atomic_ref<std::uint32_t> rows(parent_rows[p.row]);
    if (p.nulls) rows.fetch_add(2 * p.nulls, std::memory_order_relaxed);
    if (p.matched) rows.fetch_or(1, std::memory_order_relaxed);
  };
  struct Tally {
    std::uint64_t paths = 0;
    const char* hidden = nullptr;
  };
  // One row, as decode_metal_variable_path reads it and the publication
  // check checks it: the first fault in that order, or none; `t.hidden`
  // keeps the block's first row the graph does not show.
  const auto check_row = [&](std::uint64_t r, Scratch& s, Parent& p, Tally& t) -> const char* {
    const std::uint64_t* d = frame.data() + head.descriptor_base + 3 * r;
    const std::uint64_t* m = frame.data() + head.metadata_base + 3 * r;
    if (const char* fault = variable_path::row_head_fault(d, m, trail)) return fault;
    if (m[0] >= parents || d[0] >= request.expected_node_slots)
      return "variable-path publication row exceeds its parent or node domain";
    // Every row of a parent carries its one start; once set, a parent's
    // start never changes, so the block's parent is held to the start it saw.
    if (m[0] != p.row) {
      flush(p);
      p = Parent{};
      std::uint32_t first = kFree;
      if (!std::atomic_ref<std::uint32_t>(parent_starts[m[0]])
               .compare_exchange_strong(first, static_cast<std::uint32_t>(d[0]), std::memory_order_relaxed) &&
          first != d[0])
        return "variable-path rows for one parent disagree on retained bindings";
      p.row = m[0];
      p.start = static_cast<std::uint32_t>(d[0]);
    } else if (p.start != d[0]) {
      return "variable-path rows for one parent disagree on retained bindings";
    }
    if (m[2] == 0) {
      if (!request.optional || d[1] != kNone || d[2] != 0)
        return "Metal variable-path null-extension row has an invalid descriptor";
      ++p.nulls;
      if (!t.hidden && !live(visible.node_active, static_cast<std::uint32_t>(d[0])))
        t.hidden = execution::kPathDeletedNode;
      return nullptr;
    }
    s.nodes.clear();
    s.relationships.clear();
    s.lineage.clear();
    if (const char* fault =
            variable_path::read_trail(frame, head, r, d, trail, segments, s.relationships, s.nodes, s.lineage))
      return fault;
    if (!execution::validate_path_trail(request, s.nodes, s.relationships, s.lineage))
      return "variable-path backend published an invalid relationship trail";
    if (!t.hidden) t.hidden = hidden_in(s);
    p.matched = true;
    ++t.paths;
    return nullptr;
  };
  constexpr std::uint64_t kCountBlock = 8192;
  const std::uint64_t blocks = (published + kCountBlock - 1) / kCountBlock;
  std::vector<const char*> faults(blocks, nullptr), hidden(blocks, nullptr);
  std::vector<std::uint64_t> paths(blocks, 0);
  std::atomic<bool> cancelled = false;
  const auto count_blocks = [&](const tbb::blocked_range<std::uint64_t>& b) {
    Scratch s;
    s.nodes.reserve(trail + 1);
    s.relationships.reserve(trail);
    s.lineage.reserve(segments);
    for (std::uint64_t block = b.begin(); block < b.end(); ++block) {
      if (cancel.is_cancelled()) {
        cancelled.store(true, std::memory_order_relaxed);
        return;
      }
      const std::uint64_t end = std::min(published, (block + 1) * kCountBlock);
      Parent p;
      Tally t;
      const char* fault = nullptr;
      for (std::uint64_t r = block * kCountBlock; r < end && !fault; ++r) fault = check_row(r, s, p, t);
      flush(p);
      faults[block] = fault;
      hidden[block] = t.hidden;
      paths[block] = t.paths;
    }
  };
  if (blocks <= 1) count_blocks(tbb::blocked_range<std::uint64_t>(0, blocks));
  else types::parallel_for(tbb::blocked_range<std::uint64_t>(0, blocks), count_blocks);
  if (cancelled.load() || cancel.is_cancelled()) return fail(execution::backend_cancelled());
  for (const char* fault : faults)
    if (fault) return corrupt(fault);
  execution::vpr::PublicationCount count;
  count.paths = head.counted;
  for (const std::uint64_t p : paths) count.paths += p;
  for (std::uint64_t parent = 0; parent < parents; ++parent) {
    const std::uint32_t rows = parent_rows[parent];
    const bool matched = (rows & 1) != 0 || (!parent_ends.empty() && parent_ends[parent] != 0);
    const std::uint32_t nulls = rows >> 1;
    if (request.optional && (matched ? nulls != 0 : nulls != 1))
      return corrupt("OPTIONAL variable-path publication is missing a parent or mixes matched and null rows");
    count.matched_parents += matched ? 1 : 0;
    count.null_rows += nulls;
  }
  for (const char* why : hidden)
    if (why) return corrupt(why);
  std::vector<execution::ResidentExecutionReceipt> receipts = std::move(head.receipts);
  receipts.push_back({counted.execution, projection->obligation, published + head.counted, 1,
                      execution::ResidentDeviceCompletion::Metal});
  return ResidentVariablePathResult::completed(counted, parents, {},
                                               execution::ResidentVariablePathFinalRelation(count),
                                               execution::ResidentDeviceCompletion::Metal, std::move(receipts));
}

Result<std::uint64_t> metal_path_length_group_words(std::uint32_t trail, std::uint64_t rows) {
  std::uint64_t words = 0;
  if (__builtin_mul_overflow(std::uint64_t{trail}, 3, &words) ||
      __builtin_add_overflow(words, variable_path::kLengthHead, &words) || __builtin_add_overflow(words, rows, &words))
    return fail(ErrorCode::Internal, "Metal grouped path-length output boundary overflow");
  return words;
}

Result<execution::vpr::NodeLengthGroups> decode_metal_path_length_groups(
    std::span<const std::uint64_t> words, const std::vector<execution::ResidentVariablePathPublicationRow>& rows,
    std::uint32_t trail) {
  using variable_path::corrupt;
  const std::uint64_t n = rows.size();
  const auto expected = metal_path_length_group_words(trail, n);
  if (!expected || words.size() != *expected || words.size() < variable_path::kLengthHead)
    return corrupt("Metal grouped path lengths returned an invalid sealed-relation header");
  if (words[0] == variable_path::kLengthShape) {
    const std::uint64_t kind = words[3] >> 32, row = words[3] & 0xffffffffULL;
    if (row < n && kind == 1) return corrupt("Metal grouped path lineage selected a null trail");
    if (row < n && kind == 2) return corrupt("Metal grouped path-length aggregation received an empty trail");
  }
  if (words[0] != 1) return corrupt("Metal grouped path lengths returned an invalid sealed-relation header");
  const std::uint64_t groups = words[1];
  if (groups > trail || words[2] != n || words[3] != variable_path::kAll)
    return corrupt("Metal grouped path lengths returned an invalid sealed-relation header");
  const std::uint64_t map = variable_path::kLengthHead + 3 * std::uint64_t{trail};
  execution::vpr::NodeLengthGroups out;
  out.groups.reserve(groups);
  std::uint64_t next = 0, previous = 0;
  for (std::uint64_t g = 0; g < trail; ++g) {
    const std::uint64_t* d = words.data() + variable_path::kLengthHead + 3 * g;
    if (g >= groups) {
      if (d[0] != 0 || d[1] != 0 || d[2] != 0) return corrupt("Metal grouped path-length descriptor is not canonical");
      continue;
    }
    const std::uint64_t length = d[0], start = d[1], members = d[2];
    if (length > UINT32_MAX) return corrupt("Metal grouped path length exceeds u32");
    if (length <= previous || length > trail || start != next || members == 0 || members > n - next)
      return corrupt("Metal grouped path-length descriptor is not canonical");
    execution::vpr::NodeLengthGroup group;
    group.length = static_cast<std::uint32_t>(length);
    group.paths.reserve(members);
    std::uint64_t last = 0;
    for (std::uint64_t k = 0; k < members; ++k) {
      const std::uint64_t r = words[map + start + k];
      if (r >= n || (k > 0 && r <= last)) return corrupt("Metal grouped path lineage is foreign or duplicate");
      if (!rows[r].path) return corrupt("Metal grouped path lineage selected a null trail");
      if (rows[r].path->relationships.size() != length)
        return corrupt("Metal grouped path lineage changed its length key");
      group.paths.push_back(*rows[r].path);
      last = r;
    }
    out.groups.push_back(std::move(group));
    previous = length;
    next = start + members;
  }
  if (next != n) return corrupt("Metal grouped path-length map is incomplete");
  return out;
}

Result<MetalPathPairCounts> decode_metal_path_pair_counts(std::span<const std::uint64_t> words,
                                                          std::uint64_t node_slots, std::uint64_t rows,
                                                          const execution::vp::IndependentOneHopPathEquality& p) {
  using variable_path::corrupt;
  const auto budget = [](const char* message) { return fail(ErrorCode::ResultBudgetExceeded, message); };
  if (words.size() != variable_path::kPairWords || words[0] != 1 || words[4] > 2)
    return corrupt("Metal path equality returned an invalid sealed-relation header");
  if (words[4] == 2) return corrupt("Metal path equality met a malformed adjacency or mask row");
  const std::uint64_t starts = words[1], secondary = words[2], shared = words[3];
  if (starts > node_slots || (starts == 0 && secondary != 0))
    return corrupt("Metal path equality returned an invalid sealed-relation header");
  if (secondary > p.maximum_secondary_paths)
    return budget("Metal independent path traversal exceeded its admitted capacity");
  std::uint64_t pairs = 0;
  if (__builtin_mul_overflow(rows, secondary, &pairs))
    return budget("Metal independent path Cartesian product overflowed");
  if (pairs > p.maximum_pair_rows)
    return budget("Metal independent path Cartesian product exceeded its admitted capacity");
  if (words[4] == 1) return corrupt("Metal path equality received a null primary path");
  // A published relationship is one secondary path's at most.
  if (shared > rows || shared > pairs) return corrupt("Metal path equality returned an invalid sealed-relation header");
  return MetalPathPairCounts{starts, secondary, pairs - shared};
}

Result<MetalPathChords> decode_metal_path_chords(std::span<const std::uint64_t> words,
                                                 const std::vector<execution::ResidentVariablePathPublicationRow>& rows,
                                                 std::uint64_t maximum_chord_rows) {
  using variable_path::corrupt;
  const auto budget = [](const char* message) { return fail(ErrorCode::ResultBudgetExceeded, message); };
  const std::uint64_t n = rows.size();
  if (words.size() != 2 * n) return corrupt("Metal cycle-chord returned an invalid sealed-relation header");
  MetalPathChords out;
  for (std::uint64_t r = 0; r < n; ++r) {
    const std::uint64_t chords = words[r], kept = words[n + r];
    if (chords == variable_path::kChordNull || !rows[r].path)
      return corrupt("Metal cycle-chord projection received a null primary path");
    if (chords == variable_path::kChordBad) return corrupt("Metal cycle-chord met a malformed row");
    if (kept > chords) return corrupt("Metal cycle-chord returned an invalid sealed-relation header");
    const auto& path = *rows[r].path;
    if (path.segment_lineage.size() < 3 || path.segment_lineage[2] >= path.nodes.size())
      return corrupt("Metal cycle-chord node exceeds its node trail");
    if (__builtin_add_overflow(out.traversal, chords, &out.traversal))
      return budget("Metal cycle-chord traversal cardinality overflowed");
    for (std::uint64_t c = 0; c < kept; ++c) {
      if (out.nodes.nodes.size() >= maximum_chord_rows)
        return budget("Metal cycle-chord output exceeded its admitted capacity");
      out.nodes.nodes.push_back(path.nodes[path.segment_lineage[2]]);
    }
  }
  if (out.traversal > maximum_chord_rows) return budget("Metal cycle-chord traversal exceeded its admitted capacity");
  return out;
}

namespace variable_path {

// The command stream of one run: the graph bound once, the control block,
// and the passes the host sizes from it.
class Stream {
 public:
  Stream(DeviceWork& work, const shaders::MetalPathPipelines& pipelines, const WalkColumns& graph,
         const mtl::Rc<mtl::Buffer>& packet, const mtl::Rc<mtl::Buffer>& control,
         const mtl::Rc<mtl::Buffer>& relationship_mask, Args args)
      : work_(work),
        k_(pipelines),
        g_(graph),
        packet_(packet),
        control_(control),
        relationship_mask_(relationship_mask),
        a_(args) {}

  const Args& args() const noexcept { return a_; }
  Args& args() noexcept { return a_; }
  std::uint64_t word(std::uint64_t i) const { return static_cast<const std::uint64_t*>(control_->contents())[i]; }
  bool failed() const { return word(0) != 0; }
  std::uint64_t total_slot() const { return 4 + a_.segment_count; }

  // Offsets (u32) of `counts` over `rows` rows; the scan's total goes to
  // `slot` and is checked against the capacity and the expected total.
  // Runs the batch and returns the total, or none when the run has failed.
  Result<std::optional<std::uint64_t>> scan(const mtl::Rc<mtl::Buffer>& counts, std::uint64_t rows,
                                            mtl::Rc<mtl::Buffer>& offsets, std::uint32_t slot, bool accumulate,
                                            std::uint64_t capacity, std::uint64_t expect = kAll) {
    QV_CHECK(encode_scan(counts, rows, offsets, slot, accumulate, capacity, expect));
    if (!QV_TRY(run())) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(word(total_slot()));
  }

  // A scan's start paths from the bytes that select them (`active`,
  // `layers` and `label` as StartArgs reads them): the starts listed and
  // counted a tile at a time, the tiles scanned into the parents' slot
  // against `capacity`, then written in row order. Runs the batch; the start count, or none
  // when the run has failed.
  Result<std::optional<std::uint64_t>> scan_starts(StartArgs s, const BoundColumn& active, const BoundColumn& layers,
                                                   const BoundColumn& label, std::uint64_t capacity,
                                                   mtl::Rc<mtl::Buffer>& store, mtl::Rc<mtl::Buffer>& starts) {
    const std::uint64_t tiles = tiles_of(s.row_count);
    s.total_slot = total_slot();
    s.stride = a_.stride;
    Args a = a_;
    a.row_count = s.row_count;
    a.slot = 1;
    a.accumulate = 0;
    a.capacity = capacity;
    a.expect = kAll;
    a.overflow_status = static_cast<std::uint32_t>(kFrontierCapacity);
    const mtl::Rc<mtl::Buffer> tile_words = QV_TRY(work_.scratch(8 * tiles));
    // A slab of a tile's rows per tile; only its starts are written.
    const mtl::Rc<mtl::Buffer> slabs = QV_TRY(work_.scratch(4 * std::max<std::uint64_t>(s.row_count, 1)));
    work_.dispatch(k_[shaders::PathKernel::StartTileSums], {active, layers, label, control_, tile_words, slabs}, s,
                   tiles, group_of(tiles));
    work_.dispatch(k_[shaders::PathKernel::TileScan], {tile_words, control_}, a, 1, 1);
    if (!QV_TRY(run())) return std::optional<std::uint64_t>();
    const std::uint64_t total = word(total_slot());
    store = QV_TRY(paths(total));
    starts = QV_TRY(counts(total));
    if (total > 0)
      work_.dispatch(k_[shaders::PathKernel::StartTileScatter], {slabs, tile_words, control_, store, starts}, s, tiles,
                     group_of(tiles));
    work_.retire(tile_words);
    work_.retire(slabs);
    return std::optional<std::uint64_t>(total);
  }

  // The start paths of explicit rows (`rows` u32 node rows, each of which
  // must be live): flagged, scanned into the parents' slot against
  // `capacity` and `expect`, then written in row order. Runs the batch; the
  // start count, or none when the run has failed.
  Result<std::optional<std::uint64_t>> explicit_starts(const mtl::Rc<mtl::Buffer>& rows_buffer, std::uint64_t rows,
                                                       std::uint64_t capacity, std::uint64_t expect,
                                                       mtl::Rc<mtl::Buffer>& store, mtl::Rc<mtl::Buffer>& starts) {
    const mtl::Rc<mtl::Buffer> flags = QV_TRY(counts(rows));
    Args s = a_;
    s.row_count = rows;
    const std::uint64_t lanes = std::max<std::uint64_t>(rows, 1);
    work_.dispatch(k_[shaders::PathKernel::StartFlags], {rows_buffer, g_.node_active, g_.node_layers, control_, flags},
                   s, lanes, group_of(lanes));
    mtl::Rc<mtl::Buffer> offsets;
    const auto total = QV_TRY(scan(flags, rows, offsets, 1, false, capacity, expect));
    if (!total) return total;
    store = QV_TRY(paths(*total));
    starts = QV_TRY(counts(*total));
    work_.dispatch(k_[shaders::PathKernel::StartScatter], {rows_buffer, flags, offsets, control_, store, starts}, s,
                   lanes, group_of(lanes));
    work_.retire(flags);
    work_.retire(offsets);
    return total;
  }

  // Runs what is encoded and sizes the levels emitted since; whether the
  // run is still going.
  Result<bool> run() {
    QV_CHECK(work_.run());
    if (failed()) {
      pending_.clear();
      return false;
    }
    settle();
    return true;
  }

  // Runs the work encoded behind levels whose sizes are still unread, if
  // any; whether the run is still going.
  Result<bool> settle_levels() {
    if (pending_.empty()) return true;
    return run();
  }

  Result<mtl::Rc<mtl::Buffer>> counts(std::uint64_t rows) {
    return work_.scratch(4 * std::max<std::uint64_t>(rows, 1));
  }
  Result<mtl::Rc<mtl::Buffer>> paths(std::uint64_t rows) {
    return work_.scratch(4 * std::max<std::uint64_t>(rows, 1) * a_.stride);
  }

  // A flag for each path of `frontier` that ends its segment (`a.segment`):
  // at one of `targets`, or, with none, at any visible node. Encoded only.
  Result<mtl::Rc<mtl::Buffer>> end_flags(const mtl::Rc<mtl::Buffer>& frontier, std::uint64_t rows,
                                         const mtl::Rc<mtl::Buffer>& targets, const Args& a) {
    const mtl::Rc<mtl::Buffer> flags = QV_TRY(counts(rows));
    if (targets)
      work_.dispatch(k_[shaders::PathKernel::TargetFlags], {packet_, targets, control_, frontier, flags}, a, rows,
                     group_of(rows));
    else
      work_.dispatch(k_[shaders::PathKernel::VisibleTargetFlags],
                     {packet_, g_.node_active, g_.node_layers, control_, frontier, flags}, a, rows, group_of(rows));
    return flags;
  }

  // The paths of `frontier` that end segment `s`, appended to its levels;
  // a null `targets` takes every visible end.
  Result<bool> emit(const mtl::Rc<mtl::Buffer>& frontier, std::uint64_t rows, const mtl::Rc<mtl::Buffer>& targets,
                    std::uint32_t s, std::uint64_t capacity,
                    std::vector<std::pair<mtl::Rc<mtl::Buffer>, std::uint64_t>>& levels) {
    if (rows == 0) return true;
    Args a = a_;
    a.row_count = rows;
    a.segment = s;
    const mtl::Rc<mtl::Buffer> flags = QV_TRY(end_flags(frontier, rows, targets, a));
    mtl::Rc<mtl::Buffer> offsets;
    // Paths of a level are a subset of the frontier's: when the frontier's
    // records fit the least scratch buffer, a buffer for all of them costs
    // no more than one for the level, and the level's size is read after
    // the next run (from its last flag and offset) instead of after a run
    // of its own.
    if (tiles_of(rows) <= 1 && 4 * rows * a_.stride <= kScratchMinimumBytes) {
      QV_CHECK(encode_scan(flags, rows, offsets, 3 + s, true, capacity, kAll));
      const mtl::Rc<mtl::Buffer> out = QV_TRY(paths(rows));
      work_.dispatch(k_[shaders::PathKernel::Emit], {flags, offsets, control_, frontier, out}, a, rows, group_of(rows));
      pending_.push_back(Pending{&levels, levels.size(), flags, offsets, rows});
      levels.emplace_back(out, rows);
      return true;
    }
    const auto level = QV_TRY(scan(flags, rows, offsets, 3 + s, true, capacity));
    if (!level) return false;
    if (*level == 0) return true;
    const mtl::Rc<mtl::Buffer> out = QV_TRY(paths(*level));
    work_.dispatch(k_[shaders::PathKernel::Emit], {flags, offsets, control_, frontier, out}, a, rows, group_of(rows));
    work_.retire(flags);
    work_.retire(offsets);
    levels.emplace_back(out, *level);
    return true;
  }

  // The paths of `frontier` that end segment `s`, tallied for a count: held
  // to `capacity` and added to the segment's output word as emit adds a
  // level, and to their parents' words in `parent_ends`; no level is made.
  // Encoded only: the next run runs it.
  Result<void> tally_level(const mtl::Rc<mtl::Buffer>& frontier, std::uint64_t rows,
                           const mtl::Rc<mtl::Buffer>& targets, std::uint32_t s, std::uint64_t capacity,
                           const mtl::Rc<mtl::Buffer>& parent_ends) {
    if (rows == 0) return {};
    Args a = a_;
    a.row_count = rows;
    a.segment = s;
    const mtl::Rc<mtl::Buffer> flags = QV_TRY(end_flags(frontier, rows, targets, a));
    mtl::Rc<mtl::Buffer> offsets;
    QV_CHECK(encode_scan(flags, rows, offsets, 3 + s, true, capacity, kAll));
    work_.dispatch(k_[shaders::PathKernel::TallyEnds], {flags, control_, frontier, parent_ends}, a, rows,
                   group_of(rows));
    work_.retire(flags);
    work_.retire(offsets);
    return {};
  }

  // One hop of segment `s` from `frontier`; the next frontier's size, or
  // none when the run has failed.
  // With `edge_pass`, the walks read the segment's relationship pass.
  Result<std::optional<std::uint64_t>> expand(const mtl::Rc<mtl::Buffer>& frontier, std::uint64_t rows, std::uint32_t s,
                                              std::uint64_t capacity, mtl::Rc<mtl::Buffer>& next,
                                              const mtl::Rc<mtl::Buffer>& edge_pass) {
    const mtl::Rc<mtl::Buffer> counts_buffer = QV_TRY(counts(rows));
    Args a = a_;
    a.row_count = rows;
    a.segment = s;
    const mtl::Rc<mtl::Buffer>& relationships = edge_pass ? edge_pass : relationship_mask_;
    if (edge_pass) a.relationship_masks = 2;
    work_.dispatch(
        k_[shaders::PathKernel::ExpandCount],
        {packet_,        g_.out_offsets, g_.out_neighbors, g_.out_edges,   g_.in_offsets, g_.in_neighbors, g_.in_edges,
         g_.node_active, g_.node_layers, g_.edge_active,   g_.edge_layers, g_.edge_types, control_,        frontier,
         counts_buffer,  relationships,  g_.out_overlay,   g_.in_overlay,  g_.out_bits,   g_.in_bits},
        a, rows, group_of(rows));
    mtl::Rc<mtl::Buffer> offsets;
    const auto total =
        QV_TRY(scan(counts_buffer, rows, offsets, static_cast<std::uint32_t>(total_slot()), false, capacity));
    if (!total) return total;
    next = QV_TRY(paths(*total));
    if (*total > 0)
      work_.dispatch(k_[shaders::PathKernel::ExpandWrite],
                     {packet_,       g_.out_offsets, g_.out_neighbors, g_.out_edges,   g_.in_offsets,  g_.in_neighbors,
                      g_.in_edges,   g_.node_active, g_.node_layers,   g_.edge_active, g_.edge_layers, g_.edge_types,
                      control_,      frontier,       offsets,          next,           relationships,  g_.out_overlay,
                      g_.in_overlay, g_.out_bits,    g_.in_bits},
                     a, rows, group_of(rows));
    work_.retire(counts_buffer);
    work_.retire(offsets);
    return total;
  }

  // A count's last hop of segment `s` from `frontier`, walked once: the
  // extensions held to `capacity` as expand holds them, then those that end
  // the segment (`targets`, or any visible end when null) added to the
  // segment's output word, as emit adds a level, and to their parents'
  // words in `parent_ends`. Their total, or none when the run has failed.
  Result<std::optional<std::uint64_t>> tally(const mtl::Rc<mtl::Buffer>& frontier, std::uint64_t rows, std::uint32_t s,
                                             std::uint64_t capacity, const mtl::Rc<mtl::Buffer>& targets,
                                             const mtl::Rc<mtl::Buffer>& edge_pass,
                                             const mtl::Rc<mtl::Buffer>& parent_ends) {
    const mtl::Rc<mtl::Buffer> counts_buffer = QV_TRY(counts(rows));
    const mtl::Rc<mtl::Buffer> ends = QV_TRY(counts(rows));
    Args a = a_;
    a.row_count = rows;
    a.segment = s;
    a.target_mode = targets ? 2 : 1;
    const mtl::Rc<mtl::Buffer>& relationships = edge_pass ? edge_pass : relationship_mask_;
    if (edge_pass) a.relationship_masks = 2;
    work_.dispatch(k_[shaders::PathKernel::ExpandTally], {packet_,        g_.out_offsets, g_.out_neighbors,
                                                          g_.out_edges,   g_.in_offsets,  g_.in_neighbors,
                                                          g_.in_edges,    g_.node_active, g_.node_layers,
                                                          g_.edge_active, g_.edge_layers, g_.edge_types,
                                                          control_,       frontier,       counts_buffer,
                                                          relationships,  g_.out_overlay, g_.in_overlay,
                                                          g_.out_bits,    g_.in_bits,     targets ? targets : packet_,
                                                          ends,           parent_ends},
                   a, rows, group_of(rows));
    mtl::Rc<mtl::Buffer> offsets, end_offsets;
    QV_CHECK(
        encode_scan(counts_buffer, rows, offsets, static_cast<std::uint32_t>(total_slot()), false, capacity, kAll));
    QV_CHECK(encode_scan(ends, rows, end_offsets, 3 + s, true, capacity, kAll));
    work_.retire(counts_buffer);
    work_.retire(ends);
    work_.retire(offsets);
    work_.retire(end_offsets);
    if (!QV_TRY(run())) return std::optional<std::uint64_t>();
    return std::optional<std::uint64_t>(word(total_slot()));
  }

  // The null rows of an OPTIONAL match into `nulls` and `unmatched`: the
  // parents without a path among `current`'s or the tallies in
  // `parent_ends` (when given). Whether the run is still going.
  Result<bool> null_rows(const mtl::Rc<mtl::Buffer>& current, std::uint64_t current_rows, std::uint64_t parents,
                         const mtl::Rc<mtl::Buffer>& parent_ends, mtl::Rc<mtl::Buffer>& nulls,
                         std::uint64_t& unmatched) {
    using shaders::PathKernel;
    const mtl::Rc<mtl::Buffer> matched = QV_TRY(counts(parents));
    const mtl::Rc<mtl::Buffer> flags = QV_TRY(counts(parents));
    const std::uint64_t lanes = std::max<std::uint64_t>(parents, 1);
    Args m = a_;
    m.row_count = parents;
    if (parent_ends)
      work_.dispatch(k_[PathKernel::TalliedParents], {control_, parent_ends, matched}, m, lanes, group_of(lanes));
    else work_.dispatch(k_[PathKernel::Clear], {control_, matched}, m, lanes, group_of(lanes));
    Args p = a_;
    p.row_count = current_rows;
    if (current_rows > 0)
      work_.dispatch(k_[PathKernel::Matched], {control_, current, matched}, p, current_rows, group_of(current_rows));
    work_.dispatch(k_[PathKernel::UnmatchedFlags], {control_, matched, flags}, m, lanes, group_of(lanes));
    mtl::Rc<mtl::Buffer> offsets;
    const auto total = QV_TRY(scan(flags, parents, offsets, 3 + a_.segment_count, false, kAll));
    if (!total) return false;
    unmatched = *total;
    nulls = QV_TRY(counts(unmatched));
    work_.dispatch(k_[PathKernel::NullScatter], {control_, flags, offsets, nulls}, m, lanes, group_of(lanes));
    return true;
  }

  // The levels' paths in level order, in one run of records.
  Result<mtl::Rc<mtl::Buffer>> gather(const std::vector<std::pair<mtl::Rc<mtl::Buffer>, std::uint64_t>>& levels,
                                      std::uint64_t total) {
    if (levels.size() == 1) return levels.front().first;
    mtl::Rc<mtl::Buffer> out = QV_TRY(paths(total));
    std::uint64_t base = 0;
    for (const auto& [chunk, rows] : levels) {
      Args a = a_;
      a.row_count = rows;
      a.base = base;
      work_.dispatch(k_[shaders::PathKernel::Gather], {control_, chunk, out}, a, rows, group_of(rows));
      work_.retire(chunk);
      base += rows;
    }
    return out;
  }

 private:
  using Levels = std::vector<std::pair<mtl::Rc<mtl::Buffer>, std::uint64_t>>;
  // A level emitted into a buffer sized for its whole frontier, its size
  // not yet read.
  struct Pending {
    Levels* levels;
    std::size_t level;
    mtl::Rc<mtl::Buffer> flags, offsets;
    std::uint64_t rows;
  };

  // Offsets (u32) of `counts` over `rows` rows into a new `offsets`, as
  // scan encodes them, without running.
  Result<void> encode_scan(const mtl::Rc<mtl::Buffer>& counts, std::uint64_t rows, mtl::Rc<mtl::Buffer>& offsets,
                           std::uint32_t slot, bool accumulate, std::uint64_t capacity, std::uint64_t expect) {
    const std::uint64_t tiles = tiles_of(rows);
    offsets = QV_TRY(work_.scratch(4 * std::max<std::uint64_t>(rows, 1)));
    Args a = a_;
    a.row_count = rows;
    a.slot = slot;
    a.accumulate = accumulate ? 1 : 0;
    a.capacity = capacity;
    a.expect = expect;
    a.overflow_status = static_cast<std::uint32_t>(kFrontierCapacity);
    if (tiles <= 1) {
      work_.dispatch(k_[shaders::PathKernel::OneTileScan], {counts, control_, offsets}, a, 1, 1);
      return {};
    }
    const mtl::Rc<mtl::Buffer> tile_words = QV_TRY(work_.scratch(8 * tiles));
    work_.dispatch(k_[shaders::PathKernel::TileSums], {counts, control_, tile_words}, a, tiles, group_of(tiles));
    work_.dispatch(k_[shaders::PathKernel::TileScan], {tile_words, control_}, a, 1, 1);
    work_.dispatch(k_[shaders::PathKernel::LocalOffsets], {counts, tile_words, control_, offsets}, a, tiles,
                   group_of(tiles));
    work_.retire(tile_words);
    return {};
  }

  // After a run that did not fail: each pending level's size is its last
  // row's offset and flag (the scan checked every flag); an empty level is
  // dropped, as an emit that read its size would not have kept it.
  void settle() {
    for (auto p = pending_.rbegin(); p != pending_.rend(); ++p) {
      const std::uint64_t last = p->rows - 1;
      const std::uint64_t level = std::uint64_t{static_cast<const std::uint32_t*>(p->offsets->contents())[last]} +
                                  static_cast<const std::uint32_t*>(p->flags->contents())[last];
      Levels& levels = *p->levels;
      if (level == 0) {
        work_.retire(std::move(levels[p->level].first));
        levels.erase(levels.begin() + static_cast<std::ptrdiff_t>(p->level));
      } else {
        levels[p->level].second = level;
      }
      work_.retire(std::move(p->flags));
      work_.retire(std::move(p->offsets));
    }
    pending_.clear();
  }

  DeviceWork& work_;
  const shaders::MetalPathPipelines& k_;
  const WalkColumns& g_;
  const mtl::Rc<mtl::Buffer>& packet_;
  const mtl::Rc<mtl::Buffer>& control_;
  const mtl::Rc<mtl::Buffer>& relationship_mask_;
  Args a_;
  std::vector<Pending> pending_;
};

}  // namespace variable_path

namespace {

// A second pass's walk: the request's paths published on the device in
// `work`, as their frame and as the rows decoded from it.
struct WalkedPaths {
  ResidentVariablePathRequest paths;
  variable_path::Frame frame;
  ResidentVariablePathResult ran;
};

Result<WalkedPaths> walk_publications(DeviceWork& work, const GpuResident& image,
                                      const ResidentVariablePathRequest& request,
                                      const types::CancellationToken& cancel,
                                      const execution::DeviceMemoryGovernor* governor) {
  WalkedPaths walked{request, {}, {}};
  walked.paths.final_projection = execution::vp::Publications{};
  QV_CHECK(walked.paths.validate());
  walked.frame = QV_TRY(variable_path::run_frame(work, image, walked.paths, cancel, governor));
  walked.ran = QV_TRY(decode_metal_variable_path(walked.frame.words_of(), walked.paths, walked.frame.plan));
  return walked;
}

// The paths on the device, then each path node's labelled outgoing
// relationships counted on the device: rows, walk bound, receipts and
// errors in the CPU reference's order.
Result<ResidentVariablePathResult> run_device_path_node_label_counts(
    const tensor::MetalDevice& device, const GpuResident& image, const ResidentVariablePathRequest& request,
    const execution::vp::PathNodeOutgoingLabelCounts& counts, const types::CancellationToken& cancel,
    const execution::DeviceMemoryGovernor* governor) {
  QV_CHECK(request.validate());
  ResidentVariablePathRequest paths = request;
  paths.final_projection = execution::vp::Publications{};
  QV_CHECK(paths.validate());
  ResidentVariablePathResult ran = QV_TRY(run_device_variable_path(device, image, paths, cancel, governor));
  const auto budget = [](const char* message) { return fail(ErrorCode::ResultBudgetExceeded, message); };
  // The rows up to the first the reference would reject are counted; that
  // row then fails in its place, after the walk bound of the rows before it.
  const auto malformed = [&](const execution::ResidentVariablePathPublicationRow& row) -> const char* {
    if (!row.path) return "Metal path-node counts received a null primary path";
    if (row.path->nodes.size() != 2) return "Metal path-node counts require exactly two primary nodes";
    for (const std::uint32_t v : row.path->nodes)
      if (v >= image.node_count) return "Metal path-node count names a node outside the image";
    return nullptr;
  };
  std::vector<std::uint8_t> counted(image.node_count, 0);
  for (const auto& row : ran.rows) {
    if (malformed(row)) break;
    for (const std::uint32_t v : row.path->nodes) counted[v] = 1;
  }
  // The counting pass's slots, end mask, counts and states: a few bytes a
  // node beside its packet.
  const auto held =
      QV_TRY(variable_path::reserve_pass(governor, types::sat_add(types::sat_mul(8, image.node_count), 4096)));
  const std::vector<std::uint32_t> per_node = QV_TRY(run_device_outgoing_label_counts(
      device, image, counted, counts.label, request.layers, request.execution, cancel));
  execution::vpr::NodeLabelCounts out;
  out.rows.reserve(ran.rows.size());
  std::uint64_t traversal = 0;
  for (std::size_t i = 0; i < ran.rows.size(); ++i) {
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    if (const char* why = malformed(ran.rows[i])) return variable_path::corrupt(why);
    const auto& nodes = ran.rows[i].path->nodes;
    const std::uint64_t first = per_node[nodes[0]], second = per_node[nodes[1]];
    if (__builtin_add_overflow(traversal, first + second, &traversal))
      return budget("Metal path-node traversal cardinality overflowed");
    if (traversal > counts.maximum_inner_paths)
      return budget("Metal path-node traversal exceeded its admitted capacity");
    if (i > UINT32_MAX) return budget("Metal path-node publication index exceeds u32");
    out.rows.push_back({first, second, static_cast<std::uint32_t>(i)});
  }
  const std::uint64_t n = ran.rows.size();
  std::vector<execution::ResidentExecutionReceipt> receipts = std::move(ran.receipts);
  const auto metal = execution::ResidentDeviceCompletion::Metal;
  receipts.push_back({request.execution, counts.traversal_obligation, 2 * n, traversal, metal});
  receipts.push_back({request.execution, counts.aggregate_obligation, traversal, n, metal});
  return ResidentVariablePathResult::completed(request, ran.input_cardinality, std::move(ran.rows),
                                               execution::ResidentVariablePathFinalRelation(std::move(out)), metal,
                                               std::move(receipts));
}

// The paths on the device, then grouped by length on the device from the
// sealed frame: groups in ascending length, rows in publication order,
// receipts and errors as the CPU reference's.
Result<ResidentVariablePathResult> run_device_path_length_groups(const tensor::MetalDevice& device,
                                                                 const GpuResident& image,
                                                                 const ResidentVariablePathRequest& request,
                                                                 const execution::vp::GroupedNodePathsByLength& lengths,
                                                                 const types::CancellationToken& cancel,
                                                                 const execution::DeviceMemoryGovernor* governor) {
  QV_CHECK(request.validate());
  DeviceWork work(device);
  WalkedPaths walked = QV_TRY(walk_publications(work, image, request, cancel, governor));
  auto& [paths, frame, ran] = walked;
  auto set = shaders::metal_path_pipelines(device);
  if (!set) return fail(tensor::tensor_error(set.error()));
  const std::uint64_t n = ran.rows.size();
  const std::uint64_t words = QV_TRY(metal_path_length_group_words(frame.plan.trail, n));
  const std::uint64_t receipts = paths.obligations().size();
  const std::uint64_t segments = paths.segments.size(), trail = frame.plan.trail, frame_rows = frame.words_of()[14];
  variable_path::LengthArgs a{};
  a.rows = n;
  a.tiles = variable_path::tiles_of(n);
  a.descriptor_base = kVariablePathHeaderWords + kVariablePathReceiptWords * receipts;
  a.metadata_base = a.descriptor_base + frame_rows * (3 + trail + (trail + 1) + segments);
  a.output_words = words;
  a.bins = frame.plan.trail + 1;
  std::uint64_t bins_of_tiles = 0;
  if (__builtin_mul_overflow(a.tiles, std::uint64_t{a.bins}, &bins_of_tiles) || bins_of_tiles > (UINT64_MAX >> 4))
    return fail(ErrorCode::ResultBudgetExceeded, "Metal grouped path-length scratch overflow");
  const std::uint64_t pass_bytes =
      types::sat_add(types::sat_add(types::sat_mul(8, bins_of_tiles), types::sat_mul(8, a.tiles)),
                     types::sat_add(types::sat_mul(16, std::uint64_t{a.bins}), types::sat_mul(8, words)));
  const auto held = QV_TRY(variable_path::reserve_pass(governor, pass_bytes));
  const mtl::Rc<mtl::Buffer> tile_counts = QV_TRY(work.scratch(8 * bins_of_tiles));
  const mtl::Rc<mtl::Buffer> tile_bad = QV_TRY(work.scratch(8 * a.tiles));
  const mtl::Rc<mtl::Buffer> totals = QV_TRY(work.scratch(8 * std::uint64_t{a.bins}));
  const mtl::Rc<mtl::Buffer> starts = QV_TRY(work.scratch(8 * std::uint64_t{a.bins}));
  const mtl::Rc<mtl::Buffer> out = QV_TRY(work.scratch(8 * words));
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  using shaders::PathKernel;
  work.dispatch((*set)[PathKernel::LengthTileCounts], {frame.buffer, tile_counts, tile_bad}, a, a.tiles,
                group_of(a.tiles));
  work.dispatch((*set)[PathKernel::LengthColumns], {tile_counts, totals}, a, a.bins, group_of(a.bins));
  work.dispatch((*set)[PathKernel::LengthGroups], {tile_bad, totals, starts, out}, a, 1, 1);
  work.dispatch((*set)[PathKernel::LengthScatter], {frame.buffer, tile_counts, starts, out}, a, a.tiles,
                group_of(a.tiles));
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  execution::vpr::NodeLengthGroups groups = QV_TRY(decode_metal_path_length_groups(
      std::span<const std::uint64_t>(static_cast<const std::uint64_t*>(out->contents()), words), ran.rows,
      frame.plan.trail));
  const std::uint64_t g = groups.groups.size();
  std::vector<execution::ResidentExecutionReceipt> sealed = std::move(ran.receipts);
  const auto metal = execution::ResidentDeviceCompletion::Metal;
  sealed.push_back({request.execution, lengths.aggregate_obligation, n, g, metal});
  sealed.push_back({request.execution, lengths.sort_obligation, g, g, metal});
  return ResidentVariablePathResult::completed(request, ran.input_cardinality, std::move(ran.rows),
                                               execution::ResidentVariablePathFinalRelation(std::move(groups)), metal,
                                               std::move(sealed));
}

// The paths on the device, then beside every one-hop path into a node of
// the label: the secondary paths and the pairs that share a relationship
// counted on the device, the pairs left each FALSE (their relationships
// differ), receipts and errors as the CPU reference's.
Result<ResidentVariablePathResult> run_device_path_pair_equalities(
    const tensor::MetalDevice& device, const GpuResident& image, const ResidentVariablePathRequest& request,
    const execution::vp::IndependentOneHopPathEquality& pairs, const types::CancellationToken& cancel,
    const execution::DeviceMemoryGovernor* governor) {
  QV_CHECK(request.validate());
  DeviceWork work(device);
  WalkedPaths walked = QV_TRY(walk_publications(work, image, request, cancel, governor));
  auto& [paths, frame, ran] = walked;
  auto graph = shaders::metal_graph_operator_pipelines(device);
  if (!graph) return fail(tensor::tensor_error(graph.error()));
  auto set = shaders::metal_path_pipelines(device);
  if (!set) return fail(tensor::tensor_error(set.error()));
  const std::uint64_t n = image.node_count, rows = ran.rows.size();
  // The label mask and two counts a node, a count a row, and each count
  // column's tile sums, marks and total.
  const std::uint64_t column_bytes =
      types::sat_add(types::sat_mul(32, variable_path::tiles_of(n)), types::sat_mul(16, variable_path::tiles_of(rows)));
  const auto held = QV_TRY(variable_path::reserve_pass(
      governor, types::sat_add(types::sat_add(types::sat_mul(9, n), types::sat_mul(4, rows)),
                               types::sat_add(column_bytes, 3 * 16 + 3))));
  std::vector<types::LabelId> label;
  if (pairs.secondary_start_label) label.push_back(*pairs.secondary_start_label);
  const mtl::Rc<mtl::Buffer> mask = QV_TRY(
      variable_path_node_selection_mask(work, *graph, image, label, {}, types::LayerMask{request.layers}, cancel));
  const WalkColumns g = QV_TRY(bind_walk_columns(work, image));
  const std::uint64_t receipts = paths.obligations().size();
  const std::uint64_t segments = paths.segments.size(), trail = frame.plan.trail, frame_rows = frame.words_of()[14];
  variable_path::PairArgs a{};
  set_walk_counts(a, g);
  a.node_count = n;
  a.edge_count = image.edge_count;
  a.descriptor_base = kVariablePathHeaderWords + kVariablePathReceiptWords * receipts;
  a.edge_base = a.descriptor_base + 3 * frame_rows;
  a.metadata_base = a.descriptor_base + frame_rows * (3 + trail + (trail + 1) + segments);
  a.layer_mask = request.layers;
  a.trail = frame.plan.trail;
  const mtl::Rc<mtl::Buffer> counts = QV_TRY(work.scratch(4 * std::max<std::uint64_t>(n, 1)));
  const mtl::Rc<mtl::Buffer> selected = QV_TRY(work.scratch(4 * std::max<std::uint64_t>(n, 1)));
  const mtl::Rc<mtl::Buffer> shared = QV_TRY(work.scratch(4 * std::max<std::uint64_t>(rows, 1)));
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  using shaders::PathKernel;
  variable_path::PairArgs nodes = a;
  nodes.rows = n;
  work.dispatch((*set)[PathKernel::PairSecondary],
                {g.in_offsets, g.in_neighbors, g.in_edges, g.node_active, g.node_layers, g.edge_active, g.edge_layers,
                 mask, counts, selected, g.in_overlay, g.in_bits},
                nodes, std::max<std::uint64_t>(n, 1), group_of(std::max<std::uint64_t>(n, 1)));
  variable_path::PairArgs published = a;
  published.rows = rows;
  work.dispatch((*set)[PathKernel::PairShared],
                {frame.buffer, g.in_offsets, g.in_neighbors, g.in_edges, g.node_active, g.node_layers, g.edge_active,
                 g.edge_layers, mask, shared, g.in_overlay, g.in_bits},
                published, std::max<std::uint64_t>(rows, 1), group_of(std::max<std::uint64_t>(rows, 1)));
  // Each count column summed: its total and its marker.
  std::vector<mtl::Rc<mtl::Buffer>> totals;
  for (const auto& [column, length] : {std::pair{&selected, n}, std::pair{&counts, n}, std::pair{&shared, rows}}) {
    variable_path::PairArgs sum = a;
    sum.rows = length;
    sum.tiles = variable_path::tiles_of(length);
    const mtl::Rc<mtl::Buffer> tile_sums = QV_TRY(work.scratch(8 * sum.tiles));
    const mtl::Rc<mtl::Buffer> tile_marks = QV_TRY(work.scratch(8 * sum.tiles));
    totals.push_back(QV_TRY(work.scratch(16)));
    work.dispatch((*set)[PathKernel::PairTileSums], {*column, tile_sums, tile_marks}, sum, sum.tiles,
                  group_of(sum.tiles));
    work.dispatch((*set)[PathKernel::PairTotal], {tile_sums, tile_marks, totals.back()}, sum, 1, 1);
  }
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const auto total = [&](std::size_t k, std::size_t w) {
    return static_cast<const std::uint64_t*>(totals[k]->contents())[w];
  };
  const std::uint64_t words[variable_path::kPairWords] = {1, total(0, 0), total(1, 0), total(2, 0),
                                                          std::max({total(0, 1), total(1, 1), total(2, 1)})};
  const MetalPathPairCounts c = QV_TRY(decode_metal_path_pair_counts(words, n, rows, pairs));
  std::uint64_t product = 0;
  if (__builtin_mul_overflow(rows, c.secondary_paths, &product))
    return fail(ErrorCode::ResultBudgetExceeded, "Metal independent path Cartesian product overflowed");
  execution::vpr::PairEqualities out;
  out.values.assign(c.kept_pairs, false);
  std::vector<execution::ResidentExecutionReceipt> sealed = std::move(ran.receipts);
  const auto metal = execution::ResidentDeviceCompletion::Metal;
  sealed.push_back({request.execution, pairs.scan_obligation, n, c.selected_starts, metal});
  sealed.push_back({request.execution, pairs.traversal_obligation, c.selected_starts, c.secondary_paths, metal});
  sealed.push_back({request.execution, pairs.cartesian_obligation, product, c.kept_pairs, metal});
  sealed.push_back({request.execution, pairs.expression_obligation, c.kept_pairs, c.kept_pairs, metal});
  return ResidentVariablePathResult::completed(request, ran.input_cardinality, std::move(ran.rows),
                                               execution::ResidentVariablePathFinalRelation(std::move(out)), metal,
                                               std::move(sealed));
}

// The four-hop cycles on the device, then each cycle's chords between its
// second and fourth nodes counted and filtered by the two integers on the
// device; the kept ends in row order, receipts and errors as the CPU
// reference's.
Result<ResidentVariablePathResult> run_device_path_chords(const tensor::MetalDevice& device, const GpuResident& image,
                                                          const ResidentVariablePathRequest& request,
                                                          const execution::vp::UndirectedCycleChordNodeFilter& chords,
                                                          const types::CancellationToken& cancel,
                                                          const execution::DeviceMemoryGovernor* governor) {
  QV_CHECK(request.validate());
  const UploadedPropertyColumns& columns = image.node_properties;
  // Integers among other kinds in one column are not read here.
  if (columns.mixed.contains(chords.property))
    return fail(ErrorCode::GpuAdmissionFailure,
                "Metal variable-path final projection requires an INTEGER node "
                "property column");
  DeviceWork work(device);
  WalkedPaths walked = QV_TRY(walk_publications(work, image, request, cancel, governor));
  auto& [paths, frame, ran] = walked;
  auto set = shaders::metal_path_pipelines(device);
  if (!set) return fail(tensor::tensor_error(set.error()));
  const WalkColumns g = QV_TRY(bind_walk_columns(work, image));
  BoundColumn values, validity;
  std::uint64_t value_count = 0;
  if (const auto it = columns.integers.find(chords.property); it != columns.integers.end()) {
    values = QV_TRY(work.column(it->second.values, tensor::DType::I64));
    validity = QV_TRY(work.column(it->second.validity, tensor::DType::U8));
    value_count = std::min({it->second.rows, values.count, validity.count, image.node_count});
  } else {
    values = QV_TRY(work.column(std::nullopt, tensor::DType::I64));
    validity = QV_TRY(work.column(std::nullopt, tensor::DType::U8));
  }
  const std::uint64_t rows = ran.rows.size(), receipts = paths.obligations().size();
  const std::uint64_t segments = paths.segments.size(), trail = frame.plan.trail, frame_rows = frame.words_of()[14];
  // Two counts a row.
  const auto held = QV_TRY(variable_path::reserve_pass(governor, types::sat_mul(8, std::max<std::uint64_t>(rows, 1))));
  variable_path::ChordArgs a{};
  set_walk_counts(a, g);
  a.value_count = value_count;
  a.node_count = image.node_count;
  a.edge_count = image.edge_count;
  a.rows = rows;
  a.descriptor_base = kVariablePathHeaderWords + kVariablePathReceiptWords * receipts;
  a.edge_base = a.descriptor_base + 3 * frame_rows;
  a.node_base = a.edge_base + frame_rows * trail;
  a.segment_base = a.node_base + frame_rows * (trail + 1);
  a.metadata_base = a.segment_base + frame_rows * segments;
  a.start_value = chords.start_value;
  a.second_value = chords.second_value;
  a.layer_mask = request.layers;
  a.trail = frame.plan.trail;
  a.segment_count = static_cast<std::uint32_t>(segments);
  const mtl::Rc<mtl::Buffer> counted = QV_TRY(work.scratch(4 * std::max<std::uint64_t>(rows, 1)));
  const mtl::Rc<mtl::Buffer> kept = QV_TRY(work.scratch(4 * std::max<std::uint64_t>(rows, 1)));
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  if (rows > 0)
    work.dispatch((*set)[shaders::PathKernel::Chords],
                  {frame.buffer, g.out_offsets, g.out_neighbors, g.out_edges, g.in_offsets, g.in_neighbors, g.in_edges,
                   g.node_active, g.node_layers, g.edge_active, g.edge_layers, values, validity, counted, kept,
                   g.out_overlay, g.in_overlay, g.out_bits, g.in_bits},
                  a, rows, group_of(rows));
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  std::vector<std::uint64_t> words(2 * rows);
  const auto* c = static_cast<const std::uint32_t*>(counted->contents());
  const auto* k = static_cast<const std::uint32_t*>(kept->contents());
  for (std::uint64_t r = 0; r < rows; ++r) {
    words[r] = c[r];
    words[rows + r] = k[r];
  }
  MetalPathChords found = QV_TRY(decode_metal_path_chords(words, ran.rows, chords.maximum_chord_rows));
  std::vector<execution::ResidentExecutionReceipt> sealed = std::move(ran.receipts);
  const auto metal = execution::ResidentDeviceCompletion::Metal;
  const std::uint64_t recorded = found.nodes.nodes.size();
  sealed.push_back({request.execution, chords.traversal_obligation, rows, found.traversal, metal});
  sealed.push_back({request.execution, chords.filter_obligation, found.traversal, recorded, metal});
  return ResidentVariablePathResult::completed(request, ran.input_cardinality, std::move(ran.rows),
                                               execution::ResidentVariablePathFinalRelation(std::move(found.nodes)),
                                               metal, std::move(sealed));
}

// Every (start, terminal) parent walks as its start does (the terminal only
// selects the paths published), so the device walks each start once, under
// the frontier bound divided by the terminals, and each start's paths go to
// the parent of the terminal they end at: within one start's run of paths
// of one segment lineage, in terminal order, as the reference orders its
// parents. Then one thread a parent decides on the device whether it is
// kept: its start holds the integer and it has a path, or a walk over the
// type's visible outgoing relationships reaches the terminal carrying the
// label. The kept terminals are listed once each in parent order, with the
// reference's receipts and errors.
Result<ResidentVariablePathResult> run_device_correlated_disjunction(
    const tensor::MetalDevice& device, const GpuResident& image, const ResidentVariablePathRequest& request,
    const execution::vp::CorrelatedOutgoingPathDisjunction& either, const types::CancellationToken& cancel,
    const execution::DeviceMemoryGovernor* governor) {
  using variable_path::corrupt;
  QV_CHECK(request.validate());
  const auto budget = [](const char* message) { return fail(ErrorCode::ResultBudgetExceeded, message); };
  if (!request.bound_terminal_scan || !request.multiplicity_scans.empty())
    return fail(ErrorCode::GpuAdmissionFailure,
                "Metal correlated path disjunctions carry one bound terminal and no independent scans");
  const UploadedPropertyColumns& columns = image.node_properties;
  if (columns.mixed.contains(either.start_property))
    return fail(ErrorCode::GpuAdmissionFailure,
                "Metal variable-path final projection requires an INTEGER node property column");
  const std::uint64_t n = image.node_count;
  if (n > UINT32_MAX || image.edge_count > UINT32_MAX)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal variable-path image exceeds u32 rows");
  auto graph = shaders::metal_graph_operator_pipelines(device);
  if (!graph) return fail(tensor::tensor_error(graph.error()));
  auto set = shaders::metal_path_pipelines(device);
  if (!set) return fail(tensor::tensor_error(set.error()));
  const types::LayerMask layers{request.layers};
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());

  // The terminals (and the scanned starts): the scans' selections on the
  // device, in slot order.
  const auto selected = [&](const std::vector<types::LabelId>& labels,
                            const std::vector<execution::ResidentVariablePathStringSetPredicate>& predicates)
      -> Result<std::vector<std::uint32_t>> {
    DeviceWork scan_work(device);
    const mtl::Rc<mtl::Buffer> mask =
        QV_TRY(variable_path_node_selection_mask(scan_work, *graph, image, labels, predicates, layers, cancel));
    QV_CHECK(scan_work.run());
    const auto* m = static_cast<const std::uint8_t*>(mask->contents());
    std::vector<std::uint32_t> out;
    for (std::uint64_t v = 0; v < n; ++v) {
      if (m[v] > 1) return corrupt("Metal correlated path node selection is malformed");
      if (m[v] == 1) out.push_back(static_cast<std::uint32_t>(v));
    }
    return out;
  };
  const std::vector<std::uint32_t> terminals =
      QV_TRY(selected(request.bound_terminal_scan->labels, request.bound_terminal_scan->predicates));
  std::vector<std::uint32_t> position(n, UINT32_MAX);
  for (std::size_t k = 0; k < terminals.size(); ++k) position[terminals[k]] = static_cast<std::uint32_t>(k);
  std::vector<std::uint32_t> start_of;
  if (const auto* scan = std::get_if<execution::ResidentVariablePathVisibleNodeScan>(&request.input))
    start_of = QV_TRY(selected(scan->labels, scan->predicates));
  else start_of = std::get<execution::ResidentVariablePathRows>(request.input).rows;
  const std::uint64_t t = terminals.size();
  // Each start once.
  ResidentVariablePathRequest starts = request;
  starts.bound_terminal_scan.reset();
  starts.cartesian_obligation.reset();
  starts.final_projection = execution::vp::Publications{};
  starts.optional = false;
  starts.output_limit.reset();
  if (t == 0) {
    // No parent walks: the starts are only counted.
    for (auto& segment : starts.segments) {
      segment.minimum_hops = 1;
      segment.maximum_hops = 0;
    }
    starts.maximum_frontier_paths = std::max<std::uint64_t>(n, 1);
  } else {
    starts.maximum_frontier_paths = std::max<std::uint64_t>(request.maximum_frontier_paths / t, 1);
  }
  starts.maximum_output_rows = starts.maximum_frontier_paths;
  QV_CHECK(starts.validate());
  ResidentVariablePathResult walked = QV_TRY(run_device_variable_path(device, image, starts, cancel, governor));
  const std::uint64_t start_count = walked.input_cardinality;
  std::uint64_t parents = 0;
  if (__builtin_mul_overflow(start_count, t, &parents))
    return budget("Metal variable-path Cartesian parent product overflow");
  if (parents > request.maximum_frontier_paths)
    return budget("Metal variable-path Cartesian parent product exceeded its frontier capacity");
  if (parents > UINT32_MAX) return budget("Metal variable-path parent row exceeds u32");
  if (start_of.size() != start_count) return corrupt("Metal correlated path walk changed its starts");
  for (const auto& row : walked.rows)
    if (row.parent_row >= start_count || row.start != start_of[row.parent_row])
      return corrupt("Metal correlated path start row is outside its parents");

  // The parents' rows: each start's paths in runs of one lineage, sorted
  // stably by the terminal they end at; then the unmatched parents.
  std::vector<execution::ResidentVariablePathPublicationRow> rows;
  std::vector<std::uint8_t> matched(parents, 0);
  std::vector<std::pair<std::uint32_t, std::size_t>> run;
  std::uint64_t walked_paths = 0;
  for (std::size_t i = 0; i < walked.rows.size();) {
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    if (!walked.rows[i].path) {
      ++i;
      continue;
    }
    std::size_t j = i;
    run.clear();
    for (; j < walked.rows.size() && walked.rows[j].path && walked.rows[j].parent_row == walked.rows[i].parent_row &&
           walked.rows[j].path->segment_lineage == walked.rows[i].path->segment_lineage;
         ++j) {
      const std::uint32_t end = walked.rows[j].path->nodes.back();
      if (end >= n) return corrupt("Metal correlated path end is outside the image");
      if (position[end] != UINT32_MAX) run.emplace_back(position[end], j);
    }
    walked_paths += j - i;
    std::stable_sort(run.begin(), run.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    for (const auto& [k, at] : run) {
      auto& from = walked.rows[at];
      const std::uint64_t parent = std::uint64_t{from.parent_row} * t + k;
      matched[parent] = 1;
      rows.push_back({std::move(from.path), static_cast<std::uint32_t>(parent), from.start, terminals[k]});
    }
    i = j;
  }
  std::uint64_t row_count = rows.size();
  if (request.optional)
    for (const std::uint8_t m : matched) row_count += m == 0 ? 1 : 0;
  if (request.output_limit) row_count = std::min(row_count, *request.output_limit);
  if (row_count > request.maximum_output_rows)
    return budget("Metal variable-path publication exceeded its output row capacity");
  if (rows.size() > row_count) rows.resize(row_count);
  for (std::uint64_t p = 0; p < parents && rows.size() < row_count; ++p)
    if (!matched[p]) rows.push_back({std::nullopt, static_cast<std::uint32_t>(p), start_of[p / t], terminals[p % t]});

  // The walk's receipts scaled by the terminals, in the request's order.
  const auto metal = execution::ResidentDeviceCompletion::Metal;
  const bool scanned = std::holds_alternative<execution::ResidentVariablePathVisibleNodeScan>(request.input);
  if (walked.receipts.size() != (scanned ? 1 : 0) + request.segments.size() + 1)
    return corrupt("Metal correlated path walk returned foreign receipts");
  std::vector<execution::ResidentExecutionReceipt> receipts;
  receipts.push_back({request.execution, request.bound_terminal_scan->obligation, n, t, metal});
  if (scanned) receipts.push_back(walked.receipts[0]);
  if (request.cartesian_obligation)
    receipts.push_back({request.execution, *request.cartesian_obligation, parents, parents, metal});
  for (std::size_t k = 0; k < request.segments.size(); ++k) {
    const auto& r = walked.receipts[(scanned ? 1 : 0) + k];
    std::uint64_t in = 0, out = 0;
    if (__builtin_mul_overflow(r.input_cardinality, t, &in) || __builtin_mul_overflow(r.output_cardinality, t, &out))
      return budget("Metal variable-path segment cardinality overflow");
    receipts.push_back({request.execution, request.segments[k].obligation, in, out, metal});
  }
  std::uint64_t final_input = 0;
  if (__builtin_mul_overflow(walked_paths, t, &final_input))
    return budget("Metal variable-path final cardinality overflow");
  receipts.push_back({request.execution, request.final_obligation, final_input, rows.size(), metal});

  // Whether each parent has a row with a path, as published.
  std::vector<std::uint8_t> has_path(std::max<std::uint64_t>(parents, 1), 0), has_row(parents, 0);
  for (const auto& row : rows) {
    has_row[row.parent_row] = 1;
    if (row.path) has_path[row.parent_row] = 1;
  }
  for (const std::uint8_t r : has_row)
    if (!r) return corrupt("Metal correlated path final projection omitted a parent");
  std::vector<std::uint32_t> table(2 * std::max<std::uint64_t>(parents, 1), 0);
  for (std::uint64_t p = 0; p < parents; ++p) {
    table[2 * p] = start_of[p / t];
    table[2 * p + 1] = terminals[p % t];
  }
  // One walk table and stack a thread, a chunk of threads at a time.
  const std::uint64_t per_thread = std::max<std::uint64_t>(5 * n, 1);
  const std::uint64_t chunk =
      std::clamp<std::uint64_t>(variable_path::kReachChunkBytes / per_thread, 1, std::max<std::uint64_t>(parents, 1));
  const auto held = QV_TRY(variable_path::reserve_pass(
      governor, types::sat_add(types::sat_mul(chunk, per_thread),
                               types::sat_add(types::sat_mul(13, std::max<std::uint64_t>(parents, 1)), 2 * n + 2))));
  DeviceWork work(device);
  std::vector<types::LabelId> label;
  if (either.target_label) label.push_back(*either.target_label);
  const mtl::Rc<mtl::Buffer> ends =
      QV_TRY(variable_path_node_selection_mask(work, *graph, image, label, {}, layers, cancel));
  const WalkColumns g = QV_TRY(bind_walk_columns(work, image));
  BoundColumn values, validity;
  std::uint64_t value_count = 0;
  if (const auto it = columns.integers.find(either.start_property); it != columns.integers.end()) {
    values = QV_TRY(work.column(it->second.values, tensor::DType::I64));
    validity = QV_TRY(work.column(it->second.validity, tensor::DType::U8));
    value_count = std::min({it->second.rows, values.count, validity.count, n});
  } else {
    values = QV_TRY(work.column(std::nullopt, tensor::DType::I64));
    validity = QV_TRY(work.column(std::nullopt, tensor::DType::U8));
  }
  const mtl::Rc<mtl::Buffer> parent_table = QV_TRY(work.upload(std::as_bytes(std::span<const std::uint32_t>(table))));
  const mtl::Rc<mtl::Buffer> paths = QV_TRY(work.upload(std::as_bytes(std::span<const std::uint8_t>(has_path))));
  const mtl::Rc<mtl::Buffer> visited = QV_TRY(work.scratch(chunk * std::max<std::uint64_t>(n, 1)));
  const mtl::Rc<mtl::Buffer> stack = QV_TRY(work.scratch(4 * chunk * std::max<std::uint64_t>(n, 1)));
  const mtl::Rc<mtl::Buffer> decided = QV_TRY(work.scratch(4 * std::max<std::uint64_t>(parents, 1)));
  variable_path::ReachArgs a{};
  a.out_offset_count = g.out_offsets.count;
  a.out_neighbor_count = g.out_neighbors.count;
  a.out_edge_count = g.out_edges.count;
  a.out_overlay_word_count = g.out_overlay.count;
  a.out_overlay_row_count = g.out_overlay_rows;
  a.node_active_count = g.node_active.count;
  a.node_layer_count = g.node_layers.count;
  a.edge_active_count = g.edge_active.count;
  a.edge_layer_count = g.edge_layers.count;
  a.edge_type_count = g.edge_types.count;
  a.value_count = value_count;
  a.node_count = n;
  a.edge_count = image.edge_count;
  a.parents = parents;
  a.chunk = chunk;
  a.relationship_type = static_cast<std::int64_t>(either.relationship_type.value);
  a.start_value = either.start_value;
  a.layer_mask = request.layers;
  a.labelled = either.target_label ? 1 : 0;
  for (std::uint64_t base = 0; base < parents; base += chunk) {
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    variable_path::ReachArgs c = a;
    c.base = base;
    work.dispatch(
        (*set)[shaders::PathKernel::Reach],
        {g.out_offsets, g.out_neighbors, g.out_edges, g.node_active, g.node_layers, g.edge_active, g.edge_layers,
         g.edge_types, ends, values, validity, parent_table, paths, visited, stack, decided, g.out_overlay, g.out_bits},
        c, std::min(chunk, parents - base), group_of(std::min(chunk, parents - base)));
  }
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const auto* d = static_cast<const std::uint32_t*>(decided->contents());
  std::uint64_t witnesses = 0, accepted = 0;
  std::vector<std::uint8_t> listed(n, 0);
  execution::vpr::NodeSlots kept;
  for (std::uint64_t p = 0; p < parents; ++p) {
    if (d[p] > 3) return corrupt("Metal correlated path met a malformed adjacency or byte");
    witnesses += d[p] & 1;
    if ((d[p] & 2) == 0) continue;
    ++accepted;
    const std::uint32_t end = terminals[p % t];
    if (!listed[end]) {
      listed[end] = 1;
      kept.nodes.push_back(end);
    }
  }
  if (witnesses > either.maximum_secondary_witnesses)
    return budget("Metal correlated path traversal exceeded its admitted capacity");
  receipts.push_back({request.execution, either.traversal_obligation, parents, witnesses, metal});
  receipts.push_back({request.execution, either.filter_obligation, parents, accepted, metal});
  receipts.push_back({request.execution, either.aggregate_obligation, accepted, kept.nodes.size(), metal});
  return ResidentVariablePathResult::completed(request, parents, std::move(rows),
                                               execution::ResidentVariablePathFinalRelation(std::move(kept)), metal,
                                               std::move(receipts));
}

// Each segment's relationship property predicates as S x E bytes (all ones
// for a segment without any, all zeros when a predicate's property has no
// column), into `relationship_mask`; a byte of scratch when no segment has
// a predicate. Whether there is a mask.
Result<bool> relationship_predicate_mask(DeviceWork& work, const shaders::MetalPathPipelines& set,
                                         const GpuResident& image, const ResidentVariablePathRequest& request,
                                         const types::CancellationToken& cancel,
                                         mtl::Rc<mtl::Buffer>& relationship_mask) {
  using shaders::PathKernel;
  const std::uint32_t segments = static_cast<std::uint32_t>(request.segments.size());
  const std::uint64_t e = image.edge_count;
  bool masked = false;
  for (const auto& s : request.segments) masked = masked || !s.relationship_integer_predicates.empty();
  masked = masked && e > 0;
  if (!masked) {
    relationship_mask = QV_TRY(work.scratch(1));
    return false;
  }
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(std::uint64_t{segments}, e, &bytes))
    return fail(ErrorCode::ResultBudgetExceeded, "Metal variable-path relationship mask overflow");
  relationship_mask = QV_TRY(work.scratch(bytes));
  auto* bytes_of = static_cast<std::uint8_t*>(relationship_mask->contents());
  const UploadedPropertyColumns& columns = image.edge_properties;
  for (std::uint32_t k = 0; k < segments; ++k) {
    const auto& predicates = request.segments[k].relationship_integer_predicates;
    bool absent = false;
    for (const auto& p : predicates) {
      if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
      if (columns.mixed.contains(p.property))
        return fail(ErrorCode::GpuAdmissionFailure,
                    "Metal variable-path relationship predicates require an INTEGER relationship property column");
      const auto it = columns.integers.find(p.property);
      if (it == columns.integers.end()) {
        absent = true;
        continue;
      }
      if (it->second.rows != e)
        return fail(ErrorCode::CorruptStorage, "Metal variable-path relationship property row count changed");
      if (!it->second.values || !it->second.validity)
        return fail(ErrorCode::CorruptStorage, "Metal variable-path relationship property column disappeared");
    }
    if (predicates.empty() || absent) {
      std::memset(bytes_of + std::uint64_t{k} * e, predicates.empty() ? 1 : 0, e);
      continue;
    }
    for (std::size_t j = 0; j < predicates.size(); ++j) {
      const auto& column = columns.integers.find(predicates[j].property)->second;
      const BoundColumn values = QV_TRY(work.column(column.values, tensor::DType::I64));
      const BoundColumn validity = QV_TRY(work.column(column.validity, tensor::DType::U8));
      variable_path::RelationshipMaskArgs m{};
      m.edge_count = e;
      m.value_count = std::min({column.rows, values.count, validity.count, e});
      m.base = std::uint64_t{k} * e;
      m.value = predicates[j].value;
      m.first = j == 0 ? 1 : 0;
      work.dispatch(set[PathKernel::RelationshipMask], {values, validity, relationship_mask}, m, e, group_of(e));
    }
  }
  return true;
}

// The distinct-endpoint pairs kept so far: an open-addressed table of at
// least twice as many slots as the pairs it may hold, grown before a hop
// could fill it; each table is held from the governor.
struct PairTable {
  mtl::Rc<mtl::Buffer> owners, ends;
  std::optional<execution::ScratchReservation> held;
  variable_path::DistinctArgs args{};
  std::uint64_t pairs = 0;

  Result<void> hold(DeviceWork& work, const shaders::MetalPathPipelines& set, const mtl::Rc<mtl::Buffer>& control,
                    const variable_path::Args& a, const execution::DeviceMemoryGovernor* governor, std::uint64_t most) {
    std::uint64_t slots = 64;
    while (slots / 2 < most) {
      if (slots >= (std::uint64_t{1} << 31))
        return fail(ErrorCode::ResultBudgetExceeded, "Metal distinct-endpoint table overflow");
      slots <<= 1;
    }
    if (owners && slots <= args.capacity) return {};
    auto reserved = QV_TRY(variable_path::reserve_pass(governor, 8 * slots));
    mtl::Rc<mtl::Buffer> new_owners = QV_TRY(work.scratch(4 * slots));
    mtl::Rc<mtl::Buffer> new_ends = QV_TRY(work.scratch(4 * slots));
    variable_path::Args c = a;
    c.row_count = slots;
    work.dispatch(set[shaders::PathKernel::Clear], {control, new_owners}, c, slots, group_of(slots));
    if (owners) {
      variable_path::DistinctArgs g = args;
      g.rows = args.capacity;
      g.capacity = slots;
      work.dispatch(set[shaders::PathKernel::DistinctGrow], {control, owners, ends, new_owners, new_ends}, g,
                    args.capacity, group_of(args.capacity));
      work.retire(std::move(owners));
      work.retire(std::move(ends));
    }
    owners = std::move(new_owners);
    ends = std::move(new_ends);
    args.capacity = slots;
    held = std::move(reserved);
    return {};
  }
};

}  // namespace

namespace variable_path {

namespace {
// Whether a scan's starts are read from the node bytes (flag, layer and at
// most one label, as the selection mask reads them) without a mask: no
// string test, no second label (a valid scan names each once).
bool starts_from_node_bytes(const execution::ResidentVariablePathVisibleNodeScan& scan) {
  return scan.predicates.empty() && scan.labels.size() <= 1;
}

// The bytes a scan's start tiles read, and how: the selection mask where
// one was made (`mask`), else the node bytes themselves.
struct StartBytes {
  StartArgs args{};
  BoundColumn active, layers, label;
};

Result<StartBytes> start_bytes(DeviceWork& work, const GpuResident& image,
                               const execution::ResidentVariablePathVisibleNodeScan& scan,
                               const mtl::Rc<mtl::Buffer>& mask, const WalkColumns& g, std::uint64_t rows,
                               std::uint32_t layer_mask) {
  StartBytes out;
  StartArgs& s = out.args;
  s.row_count = rows;
  s.layer_mask = layer_mask;
  if (mask) {
    s.from_mask = 1;
    s.active_count = image.node_count;
    out.active = out.layers = out.label = BoundColumn{mask, 0, image.node_count};
    return out;
  }
  // The bytes are trusted only of a proved image, as the mask's are.
  QV_CHECK(prove_metal_image_generation(work.device(), image));
  out.active = g.node_active;
  out.layers = g.node_layers;
  out.label = out.active;
  const auto bitmap = scan.labels.empty() ? image.label_bitmaps.end() : image.label_bitmaps.find(scan.labels.front());
  // A label no node carries selects nothing (and reads nothing).
  if (scan.labels.empty() || bitmap != image.label_bitmaps.end()) {
    s.active_count = out.active.count;
    s.layer_count = out.layers.count;
  }
  if (bitmap != image.label_bitmaps.end()) {
    out.label = QV_TRY(work.column(bitmap->second, tensor::DType::U8));
    s.use_label = 1;
    s.label_count = out.label.count;
  }
  return out;
}

// Segment `k`'s relationship pass kept for `key`; made in a batch of its
// own when `make` and the governor admits its bytes (the walk's batch has
// not run yet, and its control word may fail it); none otherwise. A pass
// kept for other layers or types is replaced only when `replace` (a frontier
// that would make a pass of its own for the run): walks of two type sets
// taking turns with mid-sized frontiers would otherwise each make one a run.
Result<std::shared_ptr<const KeptRelationshipPass>> kept_relationship_pass(
    DeviceWork& work, const shaders::MetalPathPipelines& set, const GpuResident& image, const WalkColumns& g,
    const mtl::Rc<mtl::Buffer>& packet, const Args& a, std::uint32_t k, std::uint32_t control_words,
    const std::vector<std::int64_t>& key, const execution::DeviceMemoryGovernor* governor, bool make, bool replace) {
  using Kept = std::shared_ptr<const KeptRelationshipPass>;
  const std::uint64_t e = image.edge_count, hash = relationship_pass_hash(key);
  const GenerationMemo& memo = image.path_relationships;
  if (auto kept = memo.find<KeptRelationshipPass>(hash)) return kept->key == key ? kept : Kept();
  if (!make || (!replace && memo.kept_bytes() != 0)) return Kept();
  std::optional<execution::SharedMemoryReservation> account;
  if (governor) {
    auto admitted = governor->reserve_shared(execution::SharedMemoryClass::GraphMemory, e);
    if (!admitted) return Kept();
    account.emplace(std::move(*admitted));
  }
  auto made = memo.get<KeptRelationshipPass>(hash, [&]() -> Result<Kept> {
    auto kept = std::make_shared<KeptRelationshipPass>();
    auto buffer = work.device().new_buffer(e, tensor::DType::U8, "quorvanta Metal path relationship pass");
    if (!buffer) return fail(tensor::tensor_error(buffer.error()));
    kept->pass = std::move(*buffer);
    kept->key = key;
    kept->bytes = e;
    kept->account = std::move(account);
    DeviceWork once(work.device());
    const mtl::Rc<mtl::Buffer> running = QV_TRY(once.scratch(8 * std::uint64_t{control_words}));
    std::memset(running->contents(), 0, 8 * std::uint64_t{control_words});
    Args p = a;
    p.segment = k;
    p.relationship_masks = 0;
    once.dispatch(set[shaders::PathKernel::EdgePass],
                  {packet, g.edge_active, g.edge_layers, g.edge_types, running, running, kept->pass}, p, e,
                  group_of(e));
    QV_CHECK(once.run());
    return Kept(std::move(kept));
  });
  if (!made) return fail(made.error());
  return (*made)->key == key ? *made : Kept();
}

}  // namespace

// Runs the publications of a request the path program's frame carries, in
// `work`; the frame stays in `work` for a pass behind it.
Result<Frame> run_frame(DeviceWork& work, const GpuResident& image, const ResidentVariablePathRequest& request,
                        const types::CancellationToken& cancel, const execution::DeviceMemoryGovernor* governor,
                        bool tally_last_hop) {
  const tensor::MetalDevice& device = work.device();
  using shaders::PathKernel;
  using variable_path::Args;
  using variable_path::Stream;
  constexpr std::uint64_t kAll = variable_path::kAll;
  MetalVariablePathPlan plan = QV_TRY(MetalVariablePathPlan::build(request));
  const std::uint64_t n = image.node_count;
  if (n > UINT32_MAX || image.edge_count > UINT32_MAX)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal variable-path image exceeds u32 rows");
  // The process's sets themselves, not copies: a copy would reference each
  // of their sixty-odd pipelines once a run.
  const auto graph_set = shaders::metal_graph_operator_pipeline_set(device);
  if (!graph_set) return fail(tensor::tensor_error(graph_set.error()));
  const shaders::MetalGraphOperatorPipelines* graph = *graph_set;
  const auto path_set = shaders::metal_path_pipeline_set(device);
  if (!path_set) return fail(tensor::tensor_error(path_set.error()));
  const shaders::MetalPathPipelines* set = *path_set;
  const std::uint32_t segments = static_cast<std::uint32_t>(request.segments.size());
  const auto obligations = request.obligations();
  // Frontier positions are u32 offsets.
  const std::uint64_t capacity = std::min<std::uint64_t>(request.maximum_frontier_paths, UINT32_MAX);
  const types::LayerMask layers{request.layers};

  // The masks first: a string predicate runs its own batches.
  mtl::Rc<mtl::Buffer> start_mask;
  std::uint64_t start_rows = plan.input_row_count;
  const auto* scan = std::get_if<execution::ResidentVariablePathVisibleNodeScan>(&request.input);
  const bool mask_starts = scan && !variable_path::starts_from_node_bytes(*scan);
  if (scan) {
    if (scan->node_slots != n)
      return fail(ErrorCode::GpuAdmissionFailure, "Metal variable-path scan node slots differ from the resident image");
    if (mask_starts)
      start_mask = QV_TRY(
          variable_path_node_selection_mask(work, *graph, image, scan->labels, scan->predicates, layers, cancel));
  }
  std::vector<mtl::Rc<mtl::Buffer>> targets;
  targets.reserve(segments);
  for (const auto& s : request.segments) {
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    if (s.target_labels_known_empty) {
      mtl::Rc<mtl::Buffer> none = QV_TRY(work.scratch(std::max<std::uint64_t>(n, 1)));
      std::memset(none->contents(), 0, std::max<std::uint64_t>(n, 1));
      targets.push_back(std::move(none));
    } else if (s.target_labels.empty() && s.target_predicates.empty()) {
      // Any visible end: the flags read the last node's bytes (none here),
      // under the proof the mask would have asked for.
      QV_CHECK(prove_metal_image_generation(work.device(), image));
      targets.emplace_back();
    } else {
      targets.push_back(QV_TRY(variable_path_node_selection_mask(work, *graph, image, s.target_labels,
                                                                 s.target_predicates, layers, cancel)));
    }
  }
  const WalkColumns g = QV_TRY(bind_walk_columns(work, image));
  const std::uint64_t e = image.edge_count;
  mtl::Rc<mtl::Buffer> relationship_mask;
  const bool masked = QV_TRY(relationship_predicate_mask(work, *set, image, request, cancel, relationship_mask));
  const mtl::Rc<mtl::Buffer> packet = QV_TRY(work.upload(std::as_bytes(std::span<const std::int64_t>(plan.packet))));
  std::vector<std::uint64_t> obligation_words;
  obligation_words.reserve(2 * obligations.size());
  for (const auto& o : obligations) {
    obligation_words.push_back(o.id);
    obligation_words.push_back(QV_TRY(metal_variable_path_obligation_metadata(o)));
  }
  const mtl::Rc<mtl::Buffer> obligation_buffer =
      QV_TRY(work.upload(std::as_bytes(std::span<const std::uint64_t>(obligation_words))));
  const std::uint32_t control_words = 5 + segments;
  const mtl::Rc<mtl::Buffer> control = QV_TRY(work.scratch(8 * control_words));
  const auto* explicit_rows = std::get_if<execution::ResidentVariablePathRows>(&request.input);
  const mtl::Rc<mtl::Buffer> row_buffer =
      explicit_rows && !explicit_rows->rows.empty()
          ? QV_TRY(work.upload(std::as_bytes(std::span<const std::uint32_t>(explicit_rows->rows))))
          : QV_TRY(work.scratch(4));

  Args a{};
  a.execution_high = request.execution.high;
  a.execution_low = request.execution.low;
  a.bookmark_term = request.expected_bookmark.term;
  a.bookmark_index = request.expected_bookmark.index;
  a.graph_revision = request.expected_graph_revision;
  a.layout_version = request.expected_layout_version;
  set_walk_counts(a, g);
  a.node_count = n;
  a.edge_count = image.edge_count;
  a.output_capacity = request.maximum_output_rows;
  a.output_limit = request.output_limit ? *request.output_limit : kAll;
  a.scan_slots = scan ? scan->node_slots : 0;
  a.stride = 4 + 2 * plan.trail + segments;
  a.trail = plan.trail;
  a.segment_count = segments;
  a.packet_word_count = static_cast<std::uint32_t>(plan.packet.size());
  a.layer_mask = request.layers;
  a.source_mode = plan.source_mode;
  a.optional_mode = request.optional ? 1 : 0;
  a.receipt_count = static_cast<std::uint32_t>(obligations.size());
  a.cartesian = request.cartesian_obligation ? 1 : 0;
  a.control_words = control_words;
  a.relationship_masks = masked ? 1 : 0;
  Stream stream(work, *set, g, packet, control, relationship_mask, a);

  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  work.dispatch((*set)[PathKernel::Validate], {packet, control}, a, 1, 1);
  // The start paths, one per parent.
  std::uint64_t current_rows = 0;
  mtl::Rc<mtl::Buffer> current, starts;
  bool running = true;
  if (scan) {
    const StartBytes bytes = QV_TRY(start_bytes(work, image, *scan, mask_starts ? start_mask : mtl::Rc<mtl::Buffer>(),
                                                g, start_rows, request.layers));
    const auto total =
        QV_TRY(stream.scan_starts(bytes.args, bytes.active, bytes.layers, bytes.label, capacity, current, starts));
    if (total) current_rows = *total;
    else running = false;
  } else {
    const auto total = QV_TRY(
        stream.explicit_starts(row_buffer, start_rows, capacity, explicit_rows ? start_rows : kAll, current, starts));
    if (total) current_rows = *total;
    else running = false;
  }
  // Distinct endpoints: the (parent, end) pairs kept so far.
  const bool distinct = request.distinct_endpoints;
  // The paths that end a count's last segment feed nothing but the count:
  // they are tallied per parent where they are found, the last hop's in its
  // walk. A limit keeps the frame's row order, and distinct endpoints their
  // table, so both publish.
  const bool tally = tally_last_hop && running && !distinct && !request.output_limit;
  const std::uint64_t start_parents = running ? current_rows : 0;
  mtl::Rc<mtl::Buffer> parent_ends;
  std::uint64_t counted = 0;
  if (tally) {
    parent_ends = QV_TRY(stream.counts(start_parents));
    Args c = a;
    c.row_count = start_parents;
    work.dispatch((*set)[PathKernel::Clear], {control, parent_ends}, c, std::max<std::uint64_t>(start_parents, 1),
                  group_of(std::max<std::uint64_t>(start_parents, 1)));
  }
  PairTable table;
  variable_path::DistinctArgs& d = table.args;
  std::uint64_t& pairs = table.pairs;
  const auto size_table = [&](std::uint64_t most) { return table.hold(work, *set, control, a, governor, most); };
  if (distinct && running) {
    // A slot's owner word holds its parent plus one.
    if (current_rows >= std::numeric_limits<std::uint32_t>::max())
      return fail(ErrorCode::ResultBudgetExceeded, "Metal distinct-endpoint table overflow");
    d.parents = current_rows;
    d.node_count = n;
    d.stride = a.stride;
    d.trail = a.trail;
    QV_TRY(size_table(d.parents));
    pairs = d.parents;
    if (d.parents > 0)
      work.dispatch((*set)[PathKernel::DistinctBegin], {control, starts, table.owners, table.ends}, d, d.parents,
                    group_of(d.parents));
  }
  // Of a hop's paths, those reaching a node new to their parent, first
  // come; none when the run has failed.
  const auto keep_distinct = [&](mtl::Rc<mtl::Buffer>& frontier, std::uint64_t& rows) -> Result<bool> {
    QV_TRY(size_table(pairs + rows));
    const mtl::Rc<mtl::Buffer> flags = QV_TRY(stream.counts(rows));
    variable_path::DistinctArgs h = d;
    h.rows = rows;
    work.dispatch((*set)[PathKernel::DistinctClear], {control, flags}, h, rows, group_of(rows));
    if (h.parents > 0)
      work.dispatch((*set)[PathKernel::DistinctFlags], {control, frontier, table.owners, table.ends, flags}, h,
                    h.parents, group_of(h.parents));
    mtl::Rc<mtl::Buffer> offsets;
    const auto kept =
        QV_TRY(stream.scan(flags, rows, offsets, static_cast<std::uint32_t>(stream.total_slot()), false, kAll));
    if (!kept) return false;
    const mtl::Rc<mtl::Buffer> out = QV_TRY(stream.paths(*kept));
    if (*kept > 0) {
      Args c = a;
      c.row_count = rows;
      work.dispatch((*set)[PathKernel::Keep], {flags, offsets, control, frontier, out}, c, rows, group_of(rows));
    }
    work.retire(flags);
    work.retire(offsets);
    work.retire(frontier);
    frontier = out;
    rows = *kept;
    pairs += *kept;
    return true;
  };
  // The segments, hop by hop.
  for (std::uint32_t k = 0; k < segments && running; ++k) {
    const auto [minimum, maximum] = plan.hop_bounds[k];
    std::vector<std::pair<mtl::Rc<mtl::Buffer>, std::uint64_t>> levels;
    std::uint64_t emitted = 0;
    // A count tallies every path that ends the last segment where it is
    // found; none is published.
    const bool tally_segment = tally && k + 1 == segments;
    const auto end_level = [&](const mtl::Rc<mtl::Buffer>& paths, std::uint64_t rows,
                               std::uint64_t bound) -> Result<bool> {
      if (!tally_segment) return stream.emit(paths, rows, targets[k], k, bound, levels);
      QV_CHECK(stream.tally_level(paths, rows, targets[k], k, bound, parent_ends));
      return true;
    };
    if (minimum <= maximum) {
      if (minimum == 0) running = QV_TRY(end_level(current, current_rows, kAll));
      mtl::Rc<mtl::Buffer> frontier = current;
      std::uint64_t rows = current_rows;
      // Once a hop's frontier reaches an eighth of the nodes, one pass over
      // the relationships decides each for the segment's remaining hops. It
      // only saves time: a governor that cannot spare its bytes leaves the
      // walks reading the columns.
      std::optional<execution::ScratchReservation> pass_held;
      mtl::Rc<mtl::Buffer> edge_pass;
      bool pass_tried = false, pass_kept = false;
      // Without property predicates the pass is the generation's, kept for
      // later walks from their first hop; a narrower frontier pays for it.
      const auto pass_key = masked || e == 0 ? std::nullopt : relationship_pass_key(plan.packet, k, request.layers);
      std::shared_ptr<const KeptRelationshipPass> kept;
      for (std::uint64_t h = 1; h <= maximum && rows > 0 && running; ++h) {
        if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
        const bool wide = rows >= std::max<std::uint64_t>(n / 64, 1);
        if (!pass_tried && pass_key && (h == 1 || wide)) {
          kept = QV_TRY(kept_relationship_pass(work, *set, image, g, packet, a, k, control_words, *pass_key, governor,
                                               wide, rows >= std::max<std::uint64_t>(n / 8, 1)));
          if (kept) edge_pass = kept->pass, pass_tried = pass_kept = true;
        }
        if (!pass_tried && e > 0 && rows >= std::max<std::uint64_t>(n / 8, 1)) {
          pass_tried = true;
          auto held = variable_path::reserve_pass(governor, e);
          if (held) {
            pass_held = std::move(*held);
            edge_pass = QV_TRY(work.scratch(e));
            Args p = a;
            p.segment = k;
            work.dispatch((*set)[PathKernel::EdgePass],
                          {packet, g.edge_active, g.edge_layers, g.edge_types, relationship_mask, control, edge_pass},
                          p, e, group_of(e));
          }
        }
        if (tally_segment && h == maximum) {
          const auto ends = QV_TRY(stream.tally(frontier, rows, k, capacity, targets[k], edge_pass, parent_ends));
          if (!ends) running = false;
          break;
        }
        mtl::Rc<mtl::Buffer> next;
        const auto total = QV_TRY(stream.expand(frontier, rows, k, capacity, next, edge_pass));
        if (!total) {
          running = false;
          break;
        }
        // The walked frontier is read by nothing after its write pass; the
        // segment's input stays until the segment is gathered.
        if (frontier != current) work.retire(frontier);
        frontier = next;
        rows = *total;
        if (distinct && rows > 0 && !QV_TRY(keep_distinct(frontier, rows))) {
          running = false;
          break;
        }
        if (h >= minimum) running = QV_TRY(end_level(frontier, rows, capacity));
      }
      if (frontier != current) work.retire(frontier);
      if (edge_pass && !pass_kept) work.retire(std::move(edge_pass));
    }
    if (running) running = QV_TRY(tally_segment ? stream.run() : stream.settle_levels());
    if (!running) break;
    // Every path that ends a tallied segment is in its output word.
    if (tally_segment) counted = stream.word(3 + k);
    for (const auto& level : levels) emitted += level.second;
    const mtl::Rc<mtl::Buffer> input = std::move(current);
    current = levels.empty() ? QV_TRY(stream.paths(0)) : QV_TRY(stream.gather(levels, emitted));
    current_rows = emitted;
    work.retire(input);
  }
  // The null rows of an OPTIONAL match: the parents without a path.
  std::uint64_t unmatched = 0;
  mtl::Rc<mtl::Buffer> nulls = QV_TRY(work.scratch(4));
  const std::uint64_t parents = running ? stream.word(1) : 0;
  if (running && request.optional)
    running = QV_TRY(stream.null_rows(current, current_rows, parents, parent_ends, nulls, unmatched));
  // The frame: sized for the rows it publishes, none after a failure or
  // past the output bound (the publishing kernel then seals the status).
  std::uint64_t rows = running ? current_rows + unmatched : 0;
  if (request.output_limit) rows = std::min(rows, *request.output_limit);
  if (!running) counted = 0;
  // The tallied paths are rows of the answer: they count against its bound.
  if (rows + counted > request.maximum_output_rows) rows = 0;
  const std::uint64_t words = QV_TRY(metal_variable_path_frame_words(request, plan.trail, rows));
  const mtl::Rc<mtl::Buffer> frame = QV_TRY(work.scratch(8 * words));
  Args f = a;
  f.row_count = current_rows;
  f.frame_rows = rows;
  f.output_word_count = words;
  f.counted_rows = counted;
  if (!starts) starts = QV_TRY(work.scratch(4));
  if (rows > 0) {
    work.dispatch((*set)[PathKernel::PublishRows], {control, current, nulls, starts, frame}, f, rows, group_of(rows));
  }
  work.dispatch((*set)[PathKernel::Publish], {packet, control, obligation_buffer, frame}, f, 1, 1);
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  return Frame{std::move(plan), frame, words, std::move(parent_ends), parents};
}

std::span<const std::uint64_t> Frame::words_of() const {
  return {static_cast<const std::uint64_t*>(buffer->contents()), words};
}

std::span<const std::uint32_t> Frame::parent_ends_of() const {
  if (!parent_ends) return {};
  return {static_cast<const std::uint32_t*>(parent_ends->contents()), parents};
}

}  // namespace variable_path

Result<ResidentVariablePathResult> run_device_variable_path(const tensor::MetalDevice& device, const GpuResident& image,
                                                            const ResidentVariablePathRequest& request,
                                                            const types::CancellationToken& cancel,
                                                            const execution::DeviceMemoryGovernor* governor) {
  // A second pass over the walks answers every final projection but the
  // publications; each needs the same admission.
  if (!std::holds_alternative<execution::vp::Publications>(request.final_projection))
    if (const std::string_view why = metal_variable_path_refusal(request); !why.empty())
      return fail(ErrorCode::GpuAdmissionFailure, std::string(why));
  if (const auto* counts = std::get_if<execution::vp::PathNodeOutgoingLabelCounts>(&request.final_projection))
    return run_device_path_node_label_counts(device, image, request, *counts, cancel, governor);
  if (const auto* lengths = std::get_if<execution::vp::GroupedNodePathsByLength>(&request.final_projection))
    return run_device_path_length_groups(device, image, request, *lengths, cancel, governor);
  if (const auto* pairs = std::get_if<execution::vp::IndependentOneHopPathEquality>(&request.final_projection))
    return run_device_path_pair_equalities(device, image, request, *pairs, cancel, governor);
  if (const auto* chords = std::get_if<execution::vp::UndirectedCycleChordNodeFilter>(&request.final_projection))
    return run_device_path_chords(device, image, request, *chords, cancel, governor);
  if (const auto* either = std::get_if<execution::vp::CorrelatedOutgoingPathDisjunction>(&request.final_projection))
    return run_device_correlated_disjunction(device, image, request, *either, cancel, governor);
  if (std::holds_alternative<execution::vp::CountPublications>(request.final_projection)) {
    // The walk's frame is counted where it lies: no row is made.
    DeviceWork work(device);
    ResidentVariablePathRequest paths = request;
    paths.final_projection = execution::vp::Publications{};
    QV_CHECK(paths.validate());
    const variable_path::Frame frame = QV_TRY(variable_path::run_frame(work, image, paths, cancel, governor, true));
    // Each row is checked against the flags the walk read, as publication
    // checks it against the statement's graph.
    const BoundColumn node_active = QV_TRY(work.column(image.node_active, tensor::DType::U8));
    const BoundColumn node_layers = QV_TRY(work.column(image.node_layers, tensor::DType::U8));
    const BoundColumn edge_active = QV_TRY(work.column(image.edge_active, tensor::DType::U8));
    const auto bytes = [](const BoundColumn& c) {
      return std::span<const std::uint8_t>(c.count == 0 ? nullptr : c.data<std::uint8_t>(), c.count);
    };
    const MetalPathVisibility visible{bytes(node_active), bytes(node_layers), bytes(edge_active)};
    return count_metal_variable_path(frame.words_of(), paths, frame.plan, request, visible, cancel,
                                     frame.parent_ends_of());
  }
  DeviceWork work(device);
  const variable_path::Frame frame = QV_TRY(variable_path::run_frame(work, image, request, cancel, governor));
  return decode_metal_variable_path(frame.words_of(), request, frame.plan);
}

Result<ResidentVariablePathResult> MetalBackend::execute_variable_path(const ResidentVariablePathRequest& request,
                                                                       const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  QV_CHECK(request.validate());
  if (const std::string_view why = metal_variable_path_refusal(request); !why.empty())
    return fail(ErrorCode::GpuAdmissionFailure, std::string(why));
  const std::shared_ptr<const GpuResident> image = current_device_image(*this, request.project);
  if (!image) return fail(not_resident(request.project));
  if (!(image->bookmark == request.expected_bookmark) || image->graph_revision != request.expected_graph_revision ||
      image->layout_version != request.expected_layout_version || image->node_count != request.expected_node_slots ||
      image->edge_count != request.expected_edge_slots)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal variable-path request targets a stale resident generation");
  const std::uint64_t scratch = QV_TRY(request.scratch_bytes());
  const execution::ScratchReservation reservation = QV_TRY(governor_.reserve_scratch(scratch));
  return run_device_variable_path(device_, *image, request, cancel, &governor_);
}

}  // namespace qv::gpu

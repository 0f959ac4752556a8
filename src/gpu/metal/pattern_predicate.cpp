#include "gpu/metal/pattern_predicate.h"

#include "execution/backend/memory_governor.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "execution/backend/execution_backend.h"
#include "execution/backend/memory_governor.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/kept_pass.h"
#include "gpu/metal/nullable_relation.h"
#include "gpu/shaders/pattern_pipelines.h"

namespace qv::gpu {

using execution::ResidentDirection;
using execution::ResidentExecutionReceipt;
using execution::ResidentObligationKind;
using execution::ResidentObligationScope;
using execution::ResidentPatternLength;
using execution::ResidentPatternPredicateInstruction;
using execution::ResidentPatternPredicateRequest;
using execution::ResidentPatternPredicateResult;
using execution::ResidentPatternTypeFilter;
using shaders::PatternKernel;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

constexpr std::uint64_t kTileRows = 1024;

// A wide scan's relationship pass kept with the image generation: one byte
// a relationship and leaf, as the leaf pass decides them, for the layer mask
// and the leaves' type filters in `key`.
using KeptLeafPass = KeptPass;

// What the pass reads beyond the generation's columns: the layer mask and
// each leaf's type filter.
std::vector<std::int64_t> leaf_pass_key(const ResidentPatternPredicateRequest& request) {
  std::vector<std::int64_t> key{static_cast<std::int64_t>(request.layer_mask),
                                static_cast<std::int64_t>(request.program.leaves.size())};
  for (const auto& leaf : request.program.leaves) {
    const auto& filter = leaf.relationship_types;
    key.push_back(static_cast<std::int64_t>(filter.kind));
    key.push_back(static_cast<std::int64_t>(filter.types.size()));
    for (const auto t : filter.types) key.push_back(static_cast<std::int64_t>(t.value));
  }
  return key;
}

std::uint64_t leaf_pass_hash(const std::vector<std::int64_t>& key) {
  return std::hash<std::string_view>{}(
      std::string_view(reinterpret_cast<const char*>(key.data()), key.size() * sizeof(std::int64_t)));
}
constexpr std::uint64_t kTileGroup = 16;

std::uint64_t direction_code(ResidentDirection d) {
  switch (d) {
    case ResidentDirection::Outgoing: return 0;
    case ResidentDirection::Incoming: return 1;
    case ResidentDirection::Undirected: return 2;
  }
  return 3;
}

std::uint64_t length_code(ResidentPatternLength l) {
  switch (l) {
    case ResidentPatternLength::OneHop: return 0;
    case ResidentPatternLength::VariableLength: return 1;
    case ResidentPatternLength::ExactTwo: return 2;
  }
  return 3;
}

std::uint64_t type_mode(ResidentPatternTypeFilter::Kind k) {
  switch (k) {
    case ResidentPatternTypeFilter::Kind::Any: return 0;
    case ResidentPatternTypeFilter::Kind::Listed: return 1;
    case ResidentPatternTypeFilter::Kind::Impossible: return 2;
  }
  return 3;
}

std::uint64_t op_code(ResidentPatternPredicateInstruction::Op op) {
  using Op = ResidentPatternPredicateInstruction::Op;
  switch (op) {
    case Op::Leaf: return 0;
    case Op::Not: return 1;
    case Op::And: return 2;
    case Op::Or: return 3;
  }
  return 4;
}

// The receipts a request's frame carries: one a leaf, the final one and,
// for a scan of every slot, the scan's.
std::uint64_t receipt_count(const ResidentPatternPredicateRequest& request) {
  return request.program.leaves.size() + 1 + (request.rows ? 0 : 1);
}

// A valid request's capacity is at most its outer rows, so the frame is
// never larger than the rows it could hold.
std::uint64_t frame_capacity(const ResidentPatternPredicateRequest& request) { return request.output_capacity; }

Result<std::uint64_t> frame_words(const ResidentPatternPredicateRequest& request) {
  std::uint64_t words = 0;
  if (__builtin_mul_overflow(receipt_count(request), kPatternReceiptWords, &words) ||
      __builtin_add_overflow(words, kPatternHeaderWords, &words) ||
      __builtin_add_overflow(words, frame_capacity(request), &words))
    return fail(ErrorCode::Internal, "Metal pattern output frame overflow");
  return words;
}

types::Error corrupt(const char* message) { return types::Error(ErrorCode::CorruptStorage, message); }

bool typed_elsewhere(const UploadedPropertyColumns& c, types::PropertyId p) {
  return c.booleans.contains(p) || c.floats.contains(p) || c.strings.contains(p) || c.dates.contains(p) ||
         c.local_times.contains(p) || c.zoned_times.contains(p) || c.local_date_times.contains(p) ||
         c.zoned_date_times.contains(p) || c.durations.contains(p) || c.lists.contains(p) || c.maps.contains(p) ||
         c.bytes.contains(p) || c.mixed.contains(p) || c.composite_properties.contains(p);
}

// The lanes' integer columns, lane-major over max(1, N) rows: one lane's
// column bound as it is, two or more copied side by side, a property no node
// has as an all-null lane.
Result<void> property_bank(DeviceWork& work, const GpuResident& image, const std::vector<types::PropertyId>& lanes,
                           std::vector<BoundColumn>& held, std::vector<mtl::Rc<mtl::Buffer>>& uploads) {
  const std::uint64_t n = image.node_count, d = std::max<std::uint64_t>(n, 1);
  std::vector<const IntegerColumn*> columns;
  for (const auto p : lanes) {
    const auto it = image.node_properties.integers.find(p);
    if (it == image.node_properties.integers.end()) {
      if (typed_elsewhere(image.node_properties, p))
        return fail(ErrorCode::GpuAdmissionFailure, "resident pattern property equality requires integer node columns");
      columns.push_back(nullptr);
      continue;
    }
    if (typed_elsewhere(image.node_properties, p))
      return fail(ErrorCode::GpuAdmissionFailure, "resident pattern property equality requires integer node columns");
    if (it->second.rows != n) return fail(corrupt("resident pattern integer property row count changed"));
    columns.push_back(&it->second);
  }
  std::uint64_t count = 0;
  if (__builtin_mul_overflow(d, lanes.size(), &count))
    return fail(ErrorCode::GpuAdmissionFailure, "Metal pattern property-bank shape overflow");
  std::vector<std::int64_t> values(count, 0);
  std::vector<std::uint8_t> validity(count, 0);
  for (std::size_t k = 0; k < columns.size(); ++k) {
    if (columns[k] == nullptr || n == 0) continue;
    if (!columns[k]->values) return fail(corrupt("resident pattern integer property lost its value tensor"));
    if (!columns[k]->validity) return fail(corrupt("resident pattern integer property lost its validity tensor"));
    const BoundColumn v = QV_TRY(work.column(columns[k]->values, tensor::DType::I64));
    const BoundColumn ok = QV_TRY(work.column(columns[k]->validity, tensor::DType::U8));
    if (v.count < n || ok.count < n) return fail(corrupt("resident pattern integer property row count changed"));
    if (columns.size() == 1) {
      held = {v, ok};
      return {};
    }
    std::copy_n(v.data<std::int64_t>(), n, values.begin() + static_cast<std::ptrdiff_t>(k * d));
    std::copy_n(ok.data<std::uint8_t>(), n, validity.begin() + static_cast<std::ptrdiff_t>(k * d));
  }
  uploads.push_back(QV_TRY(work.upload(std::as_bytes(std::span<const std::int64_t>(values)))));
  uploads.push_back(QV_TRY(work.upload(std::as_bytes(std::span<const std::uint8_t>(validity)))));
  held = {BoundColumn{uploads[uploads.size() - 2], 0, count}, BoundColumn{uploads.back(), 0, count}};
  return {};
}

// The paired kernels' argument record (natural alignment).
struct PairArgs {
  std::uint64_t node_count, edge_count, out_offset_count, out_neighbor_count, out_edge_count, in_offset_count,
      in_neighbor_count, in_edge_count, node_active_count, node_layer_count, edge_active_count, edge_layer_count,
      edge_type_count, row_base, row_count, words;
  std::uint32_t direction, type_mode, type_count, length, layer_mask, reserved;
  std::uint64_t out_overlay_word_count, out_overlay_row_count, in_overlay_word_count, in_overlay_row_count;
};
static_assert(sizeof(PairArgs) == 20 * 8 + 6 * 4);

// Row targets the one- and two-hop slabs may hold at once (1 GiB), and the
// reach bits one batch of one-or-more-hop rows may hold (three words of
// bits a row).
constexpr std::uint64_t kPairSlabEntries = std::uint64_t{1} << 28;
constexpr std::uint64_t kPairReachBytes = execution::kResidentPatternPairTraversalBytes;

// The plan kernel's mark for a corrupt row or a total past 64 bits.
types::Error pair_corrupt() {
  return types::Error(ErrorCode::CorruptStorage,
                      "Metal paired pattern detected an invalid device program or graph shape");
}

}  // namespace

std::vector<types::PropertyId> resident_pattern_property_ids(
    const std::vector<execution::ResidentPatternPredicateLeaf>& leaves) {
  std::vector<types::PropertyId> out;
  for (const auto& leaf : leaves) {
    if (!leaf.property_equality) continue;
    out.push_back(leaf.property_equality->start_property);
    out.push_back(leaf.property_equality->end_property);
  }
  std::sort(out.begin(), out.end(), [](auto a, auto b) { return a.value < b.value; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::vector<std::int64_t>> encode_metal_pattern_predicate(
    const execution::ResidentPatternPredicateProgram& program) {
  QV_CHECK(program.validate());
  const std::vector<types::PropertyId> lanes = resident_pattern_property_ids(program.leaves);
  std::map<std::uint32_t, std::uint64_t> lane_of;
  for (std::size_t k = 0; k < lanes.size(); ++k) lane_of.emplace(lanes[k].value, k);
  std::uint64_t types_total = 0;
  for (const auto& leaf : program.leaves)
    if (__builtin_add_overflow(types_total, leaf.relationship_types.types.size(), &types_total))
      return fail(ErrorCode::GpuAdmissionFailure, "Metal pattern predicate type packet overflow");
  std::uint64_t words = 0;
  if (__builtin_mul_overflow(program.leaves.size(), kPatternLeafWords, &words) ||
      __builtin_add_overflow(words, 6 + 2 * program.instructions.size(), &words) ||
      __builtin_add_overflow(words, types_total, &words) || __builtin_add_overflow(words, lanes.size(), &words))
    return fail(ErrorCode::GpuAdmissionFailure, "Metal pattern predicate packet shape overflow");
  std::vector<std::int64_t> out;
  out.reserve(words);
  const auto put = [&](std::uint64_t w) { out.push_back(static_cast<std::int64_t>(w)); };
  put(kPatternPacketVersion);
  put(program.leaves.size());
  put(program.instructions.size());
  put(types_total);
  put(lanes.size());
  put(program.final_obligation.id);
  std::uint64_t running = 0;
  for (const auto& leaf : program.leaves) {
    const bool listed = leaf.relationship_types.kind == ResidentPatternTypeFilter::Kind::Listed;
    const std::uint64_t count = listed ? leaf.relationship_types.types.size() : 0;
    put(direction_code(leaf.direction));
    put(type_mode(leaf.relationship_types.kind));
    put(running);
    put(count);
    running += count;
    put(length_code(leaf.length));
    put(leaf.obligation.id);
    const auto& eq = leaf.property_equality;
    const bool lanes_known =
        eq && lane_of.contains(eq->start_property.value) && lane_of.contains(eq->end_property.value);
    put(lanes_known ? 1 : 0);
    put(lanes_known ? lane_of.at(eq->start_property.value) : 0);
    put(lanes_known ? lane_of.at(eq->end_property.value) : 0);
    put(leaf.minimum_witnesses);
    put(leaf.maximum_witnesses);
  }
  for (const auto& ins : program.instructions) {
    put(op_code(ins.op));
    put(ins.op == ResidentPatternPredicateInstruction::Op::Leaf ? ins.leaf : 0);
  }
  for (const auto& leaf : program.leaves)
    if (leaf.relationship_types.kind == ResidentPatternTypeFilter::Kind::Listed)
      for (const auto t : leaf.relationship_types.types) put(t.value);
  for (const auto p : lanes) put(p.value);
  if (out.size() != words || running != types_total)
    return fail(ErrorCode::Internal, "Metal pattern predicate packet encoder produced an inconsistent shape");
  return out;
}

Result<ResidentPatternPredicateResult> decode_metal_pattern_predicate(std::span<const std::uint64_t> frame,
                                                                      const ResidentPatternPredicateRequest& request) {
  QV_CHECK(request.validate());
  const std::uint64_t receipts = receipt_count(request);
  const std::uint64_t words = QV_TRY(frame_words(request));
  if (frame.size() != words || frame[0] != kPatternFrameMagic)
    return fail(corrupt("Metal pattern predicate returned an invalid result frame"));
  switch (frame[1]) {
    case 1: break;
    case 2: return fail(corrupt("Metal pattern predicate detected an invalid device program or graph shape"));
    case 3: return fail(ErrorCode::ResultBudgetExceeded, "resident pattern predicate exceeded its output row budget");
    case 4:
      return fail(ErrorCode::QueryType, "resident pattern predicate outer row is not active in the requested layers");
    default: return fail(corrupt("Metal pattern predicate returned an unknown completion status"));
  }
  const auto& e = request.program.execution;
  const std::uint64_t selected = frame[5];
  if (frame[2] != e.high || frame[3] != e.low || frame[8] != request.bookmark.term ||
      frame[9] != request.bookmark.index || frame[10] != request.graph_revision ||
      frame[11] != request.layout_version || selected > frame_capacity(request) ||
      frame[4] != request.input_cardinality() || frame[6] != receipts || frame[7] != 2)
    return fail(corrupt("Metal pattern predicate result header has invalid provenance"));
  ResidentPatternPredicateResult out;
  out.receipts.reserve(receipts);
  for (std::uint64_t i = 0; i < receipts; ++i) {
    const std::span<const std::uint64_t> r = frame.subspan(kPatternHeaderWords + kPatternReceiptWords * i);
    if (r[5] > 65535) return fail(corrupt("Metal pattern predicate receipt scope exceeds u16"));
    ResidentObligationKind kind;
    switch (r[3]) {
      case 5: kind = ResidentObligationKind::PatternTraversal; break;
      case 6: kind = ResidentObligationKind::PatternFilter; break;
      case 7: kind = ResidentObligationKind::PatternScan; break;
      default: return fail(corrupt("Metal pattern predicate receipt has an unknown kind"));
    }
    using Scope = ResidentObligationScope::Kind;
    Scope scope;
    switch (r[4]) {
      case 4: scope = Scope::PatternLeaf; break;
      case 5: scope = Scope::PatternFinal; break;
      case 6: scope = Scope::PatternScan; break;
      default: return fail(corrupt("Metal pattern predicate receipt has an unknown scope"));
    }
    if (scope != Scope::PatternLeaf && r[5] != 0)
      return fail(corrupt("Metal pattern predicate receipt has an unknown scope"));
    if (r[8] != 2) return fail(corrupt("Metal pattern predicate receipt has a non-Metal completion marker"));
    ResidentExecutionReceipt receipt;
    receipt.execution = {r[0], r[1]};
    receipt.obligation.id = r[2];
    receipt.obligation.kind = kind;
    receipt.obligation.scope = ResidentObligationScope::of(scope, static_cast<std::uint16_t>(r[5]));
    receipt.input_cardinality = r[6];
    receipt.output_cardinality = r[7];
    receipt.completion = execution::ResidentDeviceCompletion::Metal;
    out.receipts.push_back(receipt);
  }
  const std::uint64_t first = kPatternHeaderWords + kPatternReceiptWords * receipts;
  out.rows.reserve(selected);
  for (std::uint64_t i = 0; i < selected; ++i) {
    const std::uint64_t row = frame[first + i];
    if (row > UINT32_MAX) return fail(corrupt("Metal pattern predicate returned a row outside u32"));
    out.rows.push_back(static_cast<std::uint32_t>(row));
  }
  out.execution = {frame[2], frame[3]};
  out.bookmark = {frame[8], frame[9]};
  out.graph_revision = frame[10];
  out.layout_version = frame[11];
  return out;
}

Result<ResidentPatternPredicateResult> run_device_pattern_predicate(const tensor::MetalDevice& device,
                                                                    const GpuResident& image,
                                                                    const ResidentPatternPredicateRequest& request,
                                                                    const types::CancellationToken& cancel,
                                                                    const execution::DeviceMemoryGovernor* governor) {
  const std::vector<std::int64_t> packet = QV_TRY(encode_metal_pattern_predicate(request.program));
  const std::vector<types::PropertyId> lanes = resident_pattern_property_ids(request.program.leaves);
  const std::uint64_t rows = request.input_cardinality();
  const std::uint64_t leaves = request.program.leaves.size();
  const std::uint64_t words = QV_TRY(frame_words(request));
  std::uint64_t pairs = 0;
  if (__builtin_mul_overflow(rows, leaves, &pairs) || pairs > UINT32_MAX || image.node_count > UINT32_MAX ||
      image.edge_count > UINT32_MAX || packet.size() > UINT32_MAX)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal pattern mask shape overflow");
  const std::uint64_t tiles = std::max<std::uint64_t>((rows + kTileRows - 1) / kTileRows, 1);

  auto set = shaders::metal_pattern_pipelines(device);
  if (!set) return fail(tensor::tensor_error(set.error()));
  const shaders::MetalPatternPipelines& pipelines = *set;
  // The kernels trust the flags, layers and adjacency only of a proved image.
  QV_CHECK(prove_metal_image_generation(device, image));
  DeviceWork work(device);
  const WalkColumns walk = QV_TRY(bind_walk_columns(work, image));
  std::vector<BoundColumn> bank;
  std::vector<mtl::Rc<mtl::Buffer>> uploads;
  if (lanes.empty()) {
    BoundColumn placeholder = QV_TRY(work.column(std::nullopt, tensor::DType::I64));
    bank = {placeholder, placeholder};
  } else {
    QV_CHECK(property_bank(work, image, lanes, bank, uploads));
  }
  const mtl::Rc<mtl::Buffer> row_buffer =
      request.rows ? QV_TRY(work.upload(std::as_bytes(std::span<const std::uint32_t>(*request.rows))))
                   : QV_TRY(work.scratch(4));
  const mtl::Rc<mtl::Buffer> packet_buffer = QV_TRY(work.upload(std::as_bytes(std::span<const std::int64_t>(packet))));
  const mtl::Rc<mtl::Buffer> masks = QV_TRY(work.scratch(std::max<std::uint64_t>(pairs, 1)));
  const mtl::Rc<mtl::Buffer> states = QV_TRY(work.scratch(std::max<std::uint64_t>(rows, 1)));
  const mtl::Rc<mtl::Buffer> tile_words = QV_TRY(work.scratch(24 * tiles));
  const mtl::Rc<mtl::Buffer> leaf_counts = QV_TRY(work.scratch(8 * tiles * leaves));
  const mtl::Rc<mtl::Buffer> summary = QV_TRY(work.scratch(8 * (leaves + 4)));
  const mtl::Rc<mtl::Buffer> frame = QV_TRY(work.scratch(8 * words));

  PatternArgs a{};
  a.execution_high = request.program.execution.high;
  a.execution_low = request.program.execution.low;
  a.bookmark_term = request.bookmark.term;
  a.bookmark_index = request.bookmark.index;
  a.graph_revision = request.graph_revision;
  a.layout_version = request.layout_version;
  a.scan_obligation_id = request.rows ? 0 : request.scan_obligation.id;
  a.row_count = rows;
  a.output_word_count = words;
  set_walk_counts(a, walk);
  a.bank_count = bank[0].count;
  a.tile_count = tiles;
  a.node_count = image.node_count;
  a.edge_count = image.edge_count;
  a.output_capacity = frame_capacity(request);
  a.leaf_count = static_cast<std::uint32_t>(leaves);
  a.instruction_count = static_cast<std::uint32_t>(request.program.instructions.size());
  a.packet_word_count = static_cast<std::uint32_t>(packet.size());
  a.layer_mask = request.layer_mask;
  a.receipt_count = static_cast<std::uint32_t>(receipt_count(request));
  a.source_mode = request.rows ? 0 : 1;
  a.lane_count = static_cast<std::uint32_t>(lanes.size());

  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  // Rows reaching an eighth of the nodes meet a good share of the
  // relationships: when a leaf lists types (an 8-byte read a relationship
  // met), one pass over them decides each leaf's relationship test into a
  // byte. Untyped leaves mostly stop at their first relationship, which the
  // pass would not repay. The pass is kept with the generation for later
  // scans of those layers and types when the governor admits it as graph
  // memory, else made for this run from scratch; it only saves time, so a
  // governor that can spare neither leaves the traversal reading the columns.
  bool typed = false;
  for (const auto& l : request.program.leaves)
    typed = typed || l.relationship_types.kind == execution::ResidentPatternTypeFilter::Kind::Listed;
  std::optional<execution::ScratchReservation> pass_held;
  mtl::Rc<mtl::Buffer> leaf_pass;
  std::shared_ptr<const KeptLeafPass> kept;
  std::shared_ptr<KeptLeafPass> making;
  std::uint64_t pass_bytes = 0, pass_hash = 0;
  if (typed && image.edge_count > 0 && rows >= std::max<std::uint64_t>(image.node_count / 8, 1) &&
      !__builtin_mul_overflow(leaves, image.edge_count, &pass_bytes)) {
    std::vector<std::int64_t> key = leaf_pass_key(request);
    pass_hash = leaf_pass_hash(key);
    kept = image.pattern_relationships.find<KeptLeafPass>(pass_hash);
    if (kept && kept->key == key) {
      leaf_pass = kept->pass;
      a.leaf_passes = 1;
    } else {
      kept.reset();
      std::optional<execution::SharedMemoryReservation> account;
      bool keep = true, spare = true;
      if (governor) {
        auto admitted = governor->reserve_shared(execution::SharedMemoryClass::GraphMemory, pass_bytes);
        keep = admitted.has_value();
        if (keep) account.emplace(std::move(*admitted));
      }
      if (keep) {
        auto buffer = device.new_buffer(pass_bytes, tensor::DType::U8, "quorvanta Metal pattern relationship pass");
        if (!buffer) return fail(tensor::tensor_error(buffer.error()));
        making = std::make_shared<KeptLeafPass>();
        making->pass = std::move(*buffer);
        making->key = std::move(key);
        making->bytes = pass_bytes;
        making->account = std::move(account);
        leaf_pass = making->pass;
      } else {
        auto held = governor->reserve_scratch(pass_bytes);
        spare = held.has_value();
        if (spare) {
          pass_held.emplace(std::move(*held));
          leaf_pass = QV_TRY(work.scratch(pass_bytes));
        }
      }
      if (spare) {
        a.leaf_passes = 1;
        work.dispatch(pipelines[PatternKernel::LeafPass],
                      {packet_buffer, walk.edge_active, walk.edge_layers, walk.edge_types, leaf_pass}, a,
                      image.edge_count);
      }
    }
  }
  if (!leaf_pass) leaf_pass = QV_TRY(work.scratch(1));
  work.dispatch(pipelines[PatternKernel::Traverse],
                {row_buffer,       packet_buffer,    walk.out_offsets,  walk.out_neighbors,
                 walk.out_edges,   walk.in_offsets,  walk.in_neighbors, walk.in_edges,
                 walk.node_active, walk.node_layers, walk.edge_active,  walk.edge_layers,
                 walk.edge_types,  bank[0],          bank[1],           masks,
                 leaf_pass,        walk.out_overlay, walk.in_overlay,   walk.out_bits,
                 walk.in_bits},
                a, std::max<std::uint64_t>(pairs, 1));
  work.dispatch(pipelines[PatternKernel::Evaluate], {packet_buffer, masks, states}, a,
                std::max<std::uint64_t>(rows, 1));
  work.dispatch(pipelines[PatternKernel::TileCounts], {masks, states, tile_words, leaf_counts}, a, tiles, kTileGroup);
  work.dispatch(pipelines[PatternKernel::BlockScan], {packet_buffer, tile_words, leaf_counts, summary}, a, 1, 1);
  work.dispatch(pipelines[PatternKernel::Scatter], {row_buffer, states, tile_words, summary, frame}, a, tiles,
                kTileGroup);
  work.dispatch(pipelines[PatternKernel::Publish], {packet_buffer, summary, frame}, a, 1, 1);
  QV_CHECK(work.run());
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  const auto* first = static_cast<const std::uint64_t*>(frame->contents());
  auto decoded = decode_metal_pattern_predicate(std::span<const std::uint64_t>(first, words), request);
  // Kept only behind a good answer: every row read every leaf, so the
  // packet the pass was made from held.
  if (decoded && making) {
    auto stored = image.pattern_relationships.get<KeptLeafPass>(
        pass_hash, [&]() -> Result<std::shared_ptr<const KeptLeafPass>> { return making; });
    if (!stored) return fail(stored.error());
  }
  return decoded;
}

Result<execution::ResidentPatternPairPredicateResult> run_device_pattern_pairs(
    const tensor::MetalDevice& device, const GpuResident& image,
    const execution::ResidentPatternPairPredicateRequest& request, const types::CancellationToken& cancel) {
  const auto& program = request.program;
  const std::uint64_t n = image.node_count;
  if (n > UINT32_MAX || image.edge_count > UINT32_MAX)
    return fail(ErrorCode::GpuAdmissionFailure, "Metal paired pattern image exceeds u32 rows");
  auto set = shaders::metal_pattern_pipelines(device);
  if (!set) return fail(tensor::tensor_error(set.error()));
  const shaders::MetalPatternPipelines& pipelines = *set;
  // The kernels trust the flags, layers and adjacency only of a proved image.
  QV_CHECK(prove_metal_image_generation(device, image));
  DeviceWork work(device);
  const WalkColumns walk = QV_TRY(bind_walk_columns(work, image));
  std::vector<std::uint64_t> type_ids;
  if (program.relationship_types.kind == ResidentPatternTypeFilter::Kind::Listed)
    for (const auto t : program.relationship_types.types) type_ids.push_back(t.value);
  const mtl::Rc<mtl::Buffer> types = QV_TRY(work.upload(std::as_bytes(std::span<const std::uint64_t>(type_ids))));
  const mtl::Rc<mtl::Buffer> visible = QV_TRY(work.scratch(std::max<std::uint64_t>(n, 1)));

  PairArgs a{};
  a.node_count = n;
  a.edge_count = image.edge_count;
  set_walk_counts(a, walk);
  a.words = std::max<std::uint64_t>((n + 63) / 64, 1);
  a.direction = static_cast<std::uint32_t>(direction_code(program.direction));
  a.type_mode = static_cast<std::uint32_t>(type_mode(program.relationship_types.kind));
  a.type_count = static_cast<std::uint32_t>(type_ids.size());
  a.length = static_cast<std::uint32_t>(length_code(program.length));
  a.layer_mask = request.layer_mask;
  work.dispatch(pipelines[PatternKernel::PairVisible], {walk.node_active, walk.node_layers, visible}, a,
                std::max<std::uint64_t>(n, 1));

  execution::ResidentPatternPairPredicateResult out;
  std::uint64_t seen = 0;
  const auto summary_of = [](const mtl::Rc<mtl::Buffer>& b) {
    return static_cast<const std::uint64_t*>(b->contents());
  };
  // The rows' pairs from their counts (laid out by the plan kernel into
  // output offsets), appended in row order.
  const auto publish = [&](const mtl::Rc<mtl::Buffer>& slab_offsets, const mtl::Rc<mtl::Buffer>& slabs,
                           const mtl::Rc<mtl::Buffer>& bits, const mtl::Rc<mtl::Buffer>& counts) -> Result<void> {
    const mtl::Rc<mtl::Buffer> offsets = QV_TRY(work.scratch(8 * std::max<std::uint64_t>(a.row_count, 1)));
    const mtl::Rc<mtl::Buffer> summary = QV_TRY(work.scratch(16));
    std::memcpy(offsets->contents(), counts->contents(), 8 * a.row_count);
    work.dispatch(pipelines[PatternKernel::PairPlan], {offsets, visible, summary}, a, 1, 1);
    QV_CHECK(work.run());
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    const std::uint64_t kept = summary_of(summary)[0];
    if (kept == UINT64_MAX) return fail(pair_corrupt());
    seen += summary_of(summary)[1];
    if (kept > request.output_capacity - std::min<std::uint64_t>(out.positions.size(), request.output_capacity))
      return fail(ErrorCode::ResultBudgetExceeded, "resident paired pattern exceeded its output pair budget");
    if (kept == 0) return {};
    const mtl::Rc<mtl::Buffer> positions = QV_TRY(work.scratch(8 * kept));
    const mtl::Rc<mtl::Buffer> n_rows = QV_TRY(work.scratch(4 * kept));
    const mtl::Rc<mtl::Buffer> m_rows = QV_TRY(work.scratch(4 * kept));
    work.dispatch(pipelines[PatternKernel::PairWrite],
                  {slab_offsets, slabs, bits, counts, offsets, positions, n_rows, m_rows}, a,
                  std::max<std::uint64_t>(a.row_count, 1));
    QV_CHECK(work.run());
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    const auto* p = static_cast<const std::uint64_t*>(positions->contents());
    const auto* ns = static_cast<const std::uint32_t*>(n_rows->contents());
    const auto* ms = static_cast<const std::uint32_t*>(m_rows->contents());
    // Checked as they are taken: in the domain, strictly increasing, and
    // each position its pair's.
    for (std::uint64_t i = 0; i < kept; ++i) {
      if (ns[i] >= n || ms[i] >= n || p[i] != std::uint64_t{ns[i]} * n + ms[i] ||
          (!out.positions.empty() && p[i] <= out.positions.back()))
        return fail(corrupt("Metal paired pattern returned pairs out of order or outside the domain"));
      out.positions.push_back(p[i]);
      out.n_rows.push_back(ns[i]);
      out.m_rows.push_back(ms[i]);
    }
    return {};
  };
  if (program.length == ResidentPatternLength::VariableLength) {
    const std::uint64_t per_row = 24 * a.words;
    const std::uint64_t batch = std::max<std::uint64_t>(kPairReachBytes / per_row, 1);
    const mtl::Rc<mtl::Buffer> bits = QV_TRY(work.scratch(per_row * std::min(batch, std::max<std::uint64_t>(n, 1))));
    const mtl::Rc<mtl::Buffer> counts = QV_TRY(work.scratch(8 * std::min(batch, std::max<std::uint64_t>(n, 1))));
    for (std::uint64_t base = 0; base < n; base += batch) {
      a.row_base = base;
      a.row_count = std::min(batch, n - base);
      work.dispatch(
          pipelines[PatternKernel::PairReach],
          {walk.out_offsets, walk.out_neighbors, walk.out_edges, walk.in_offsets, walk.in_neighbors, walk.in_edges,
           walk.node_active, walk.node_layers, walk.edge_active, walk.edge_layers, walk.edge_types, types, visible,
           bits, counts, walk.out_overlay, walk.in_overlay, walk.out_bits, walk.in_bits},
          a, a.row_count);
      QV_CHECK(work.run());
      QV_CHECK(publish(counts, counts, bits, counts));
    }
  } else if (n > 0) {
    a.row_base = 0;
    a.row_count = n;
    const mtl::Rc<mtl::Buffer> bounds = QV_TRY(work.scratch(8 * n));
    const mtl::Rc<mtl::Buffer> summary = QV_TRY(work.scratch(16));
    work.dispatch(pipelines[PatternKernel::PairBounds],
                  {walk.out_offsets, walk.out_neighbors, walk.out_edges, walk.in_offsets, walk.in_neighbors,
                   walk.in_edges, visible, bounds, walk.out_overlay, walk.in_overlay, walk.out_bits, walk.in_bits},
                  a, n);
    work.dispatch(pipelines[PatternKernel::PairPlan], {bounds, visible, summary}, a, 1, 1);
    QV_CHECK(work.run());
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    const std::uint64_t entries = summary_of(summary)[0];
    if (entries == UINT64_MAX) return fail(pair_corrupt());
    if (entries > kPairSlabEntries)
      return fail(ErrorCode::GpuAdmissionFailure, "Metal paired pattern targets exceed the admitted slab");
    const mtl::Rc<mtl::Buffer> slabs = QV_TRY(work.scratch(4 * std::max<std::uint64_t>(entries, 1)));
    const mtl::Rc<mtl::Buffer> counts = QV_TRY(work.scratch(8 * n));
    work.dispatch(pipelines[PatternKernel::PairCollect],
                  {walk.out_offsets,
                   walk.out_neighbors,
                   walk.out_edges,
                   walk.in_offsets,
                   walk.in_neighbors,
                   walk.in_edges,
                   walk.node_active,
                   walk.node_layers,
                   walk.edge_active,
                   walk.edge_layers,
                   walk.edge_types,
                   types,
                   visible,
                   bounds,
                   slabs,
                   counts,
                   walk.out_overlay,
                   walk.in_overlay,
                   walk.out_bits,
                   walk.in_bits},
                  a, n);
    QV_CHECK(work.run());
    QV_CHECK(publish(bounds, slabs, counts, counts));
  } else {
    QV_CHECK(work.run());
  }
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  std::uint64_t pairs = 0;
  if (__builtin_mul_overflow(seen, seen, &pairs))
    return fail(ErrorCode::Internal, "Metal paired Cartesian count overflow");
  const std::uint64_t kept = out.positions.size();
  const auto metal = execution::ResidentDeviceCompletion::Metal;
  const auto& e = program.execution;
  out.receipts = {{e, request.n_scan_obligation, n, seen, metal},
                  {e, request.m_scan_obligation, n, seen, metal},
                  {e, request.cartesian_obligation, pairs, pairs, metal},
                  {e, program.traversal_obligation, pairs, kept, metal},
                  {e, program.final_obligation, pairs, kept, metal}};
  out.execution = e;
  out.bookmark = image.bookmark;
  out.graph_revision = image.graph_revision;
  out.layout_version = image.layout_version;
  return out;
}

}  // namespace qv::gpu

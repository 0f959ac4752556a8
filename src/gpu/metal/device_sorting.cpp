#include "gpu/metal/device_sorting.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <numeric>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "execution/backend/execution_backend.h"
#include "gpu/metal/device_frame.h"
#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu {

using shaders::SortKernel;
using tensor::DType;
using tensor::Tensor;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

constexpr std::uint64_t kTileRows = 1024;
constexpr std::uint64_t kTopKGroupThreads = 16;
constexpr std::uint64_t kRadix = 256;

// Argument records as the kernels declare them (natural alignment).
struct StableRadixArgs {
  std::uint64_t row_count, block_count;
  std::uint32_t digit_pass, descending, nullable, nulls_first, value_type, merged_nulls;
};
static_assert(sizeof(StableRadixArgs) == 40);
struct StableTopKArgs {
  std::uint64_t row_count, candidate_count;
  std::uint32_t limit, descending, nulls_first;
  std::uint32_t every_row;  // the candidates are rows 0..n-1, unread
  std::uint64_t bound_row;  // read where `bounded`
  std::uint32_t tile_rows, tile_stride, bounded, reserved;
};
static_assert(sizeof(StableTopKArgs) == 56);
struct IntegerBoundArgs {
  std::uint64_t sorted_count, needle_count;
  std::uint32_t upper;
};
static_assert(sizeof(IntegerBoundArgs) == 24);
struct BoundedScanArgs {
  std::uint64_t row_count, block_count;
  std::int64_t cap;
};
struct StableSelectionArgs {
  std::uint64_t row_count, block_count, tile_rows;
};
// Rows a selection thread scans, and threads a group: the device runs a
// group on one core, so 1M rows' 245 tiles in small groups reach every core.
constexpr std::uint64_t kSelectionTile = 4096;
constexpr std::uint64_t kSelectionGroup = 8;
struct IntegerGroupSummaryArgs {
  std::uint64_t row_count, group_count;
};

types::Error cancelled() { return execution::backend_cancelled(); }

Result<void> poll(const types::CancellationToken& cancel, Deadline deadline) {
  return execution::ensure_graph_execution(cancel, deadline);
}

types::Error refused(std::string_view message) {
  return types::Error(ErrorCode::GpuAdmissionFailure, std::string(message));
}

// The Metal device of a tensor device, or the operation's CPU refusal.
Result<const tensor::MetalDevice*> metal_of(const tensor::Device& device, std::string_view cpu_refusal) {
  const tensor::MetalDevice* metal = device.as_metal();
  if (metal == nullptr) return fail(refused(cpu_refusal));
  return metal;
}

constexpr std::string_view kRadixCpu = "Metal stable radix pass cannot execute on CPU";
constexpr std::string_view kRadixContract = "Metal stable radix pass tensor contract is invalid";
constexpr std::string_view kRadixColumns = "Metal stable radix sort received invalid columns or source positions";

std::uint32_t radix_type_code(DType t) { return t == DType::U8 ? 0 : t == DType::U32 ? 1 : 2; }

// Tile histograms, digit totals, each chunk of tiles' rows of each digit
// (see qv_stable_radix_chunk_totals), offsets and each position's digit,
// kept across the passes of one sort. Each is written whole by its kernel
// before it is read, so none needs zeroing.
struct RadixScratch {
  Tensor histograms;
  Tensor totals;
  Tensor chunks;
  Tensor offsets;
  Tensor digits;
};

// Tiles a chunk of the offsets' prefix and threads a chunk (digits a
// thread), as the kernels fix them.
constexpr std::uint64_t kChunkTiles = 32;
constexpr std::uint64_t kChunkLanes = 16;

Result<RadixScratch> radix_scratch(const tensor::MetalDevice& metal, std::uint64_t n, std::string_view histograms,
                                   std::string_view offsets) {
  const std::uint64_t tiles = frame::groups_of(n, kTileRows);
  Tensor counts = QV_TRY(scratch_column(metal, tiles * kRadix, DType::U32, histograms));
  Tensor totals = QV_TRY(scratch_column(metal, kRadix, DType::I64, "quorvanta stable radix digit totals"));
  Tensor chunks = QV_TRY(scratch_column(metal, frame::groups_of(tiles, kChunkTiles) * kRadix, DType::I64,
                                        "quorvanta stable radix chunks"));
  Tensor starts = QV_TRY(scratch_column(metal, tiles * kRadix, DType::I64, offsets));
  Tensor digits = QV_TRY(scratch_column(metal, n, DType::U8, "quorvanta stable radix digits"));
  return RadixScratch{std::move(counts), std::move(totals), std::move(chunks), std::move(starts), std::move(digits)};
}

// Counts each tile's digits (one thread a tile), then where each tile's
// rows of a digit start, as a prefix over chunks of tiles: each chunk's
// rows of each digit, the digits' totals (one thread a digit), then each
// chunk's tiles (one group a chunk), in small groups so that a few still
// spread over the cores (see the top-k).
void encode_counts(frame::Encoding& e, const shaders::MetalSortPipelines& set, const shaders::PipelineRef& histogram,
                   std::initializer_list<frame::Operand> histogram_operands, const RadixScratch& scratch,
                   const StableRadixArgs& args) {
  const auto hist = frame::Operand(scratch.histograms), totals = frame::Operand(scratch.totals),
             chunks = frame::Operand(scratch.chunks), off = frame::Operand(scratch.offsets);
  const std::uint64_t chunk_count = frame::groups_of(args.block_count, kChunkTiles);
  e.dispatch(histogram, histogram_operands, args, frame::groups_of(args.block_count, kTopKGroupThreads),
             kTopKGroupThreads);
  e.dispatch(set[SortKernel::StableRadixChunkTotals], {hist, chunks}, args, chunk_count, kChunkLanes);
  e.dispatch(set[SortKernel::StableRadixTotals], {chunks, totals}, args, kRadix / kTopKGroupThreads, kTopKGroupThreads);
  e.dispatch(set[SortKernel::StableRadixOffsets], {hist, totals, chunks, off}, args, chunk_count, kChunkLanes);
}

// Places every tile's rows by the digits its histogram kept.
Result<void> scatter_tiles(const tensor::MetalDevice& metal, const shaders::MetalSortPipelines& set,
                           const RadixScratch& scratch, const Tensor& positions, const Tensor& output,
                           const StableRadixArgs& args) {
  frame::Encoding e(metal);
  e.dispatch(set[SortKernel::StableRadixScatter],
             {frame::Operand(scratch.digits), frame::Operand(positions), frame::Operand(scratch.offsets),
              frame::Operand(output)},
             args, frame::groups_of(args.block_count, kTopKGroupThreads), kTopKGroupThreads);
  return e.commit();
}

// Whether every row of the pass has one digit, from the first tile's digit
// offsets (the rows of smaller digits): a stable pass then keeps the order
// it was given, and its scatter is skipped, as the host's radix sort skips
// such a pass.
Result<bool> uniform_pass(const RadixScratch& scratch, std::uint64_t n) {
  auto first = scratch.offsets.narrow(0, 0, kRadix);
  if (!first) return fail(tensor::tensor_error(first.error()));
  const std::vector<std::uint64_t> before = QV_TRY(read_column<std::uint64_t>(*first));
  for (std::uint64_t d = 0; d < kRadix; ++d) {
    const std::uint64_t end = d + 1 < kRadix ? before[d + 1] : n;
    if (end - before[d] == n) return true;
  }
  return false;
}

// One fixed-width digit pass from `positions` into `output`; false when
// the pass kept the order and wrote nothing.
Result<bool> radix_pass(const tensor::MetalDevice& metal, const shaders::MetalSortPipelines& set, const Tensor& values,
                        const Tensor& validity, const Tensor& positions, RadixScratch& scratch, const Tensor& output,
                        const StableRadixArgs& args) {
  const std::uint64_t n = values.elem_count();
  if (args.value_type > 2) return fail(refused("Metal radix value type is invalid"));
  const DType want = args.value_type == 0 ? DType::U8 : args.value_type == 1 ? DType::U32 : DType::I64;
  const bool ok = n >= 1 && values.dtype() == want && validity.dtype() == DType::U8 &&
                  positions.dtype() == DType::I64 && frame::is_column(values) && frame::is_column(validity) &&
                  frame::is_column(positions) && validity.elem_count() == n && positions.elem_count() == n &&
                  args.digit_pass <= 8 && (args.digit_pass < 8 || args.nullable != 0);
  if (!ok) return fail(refused(kRadixContract));
  frame::Encoding e(metal);
  encode_counts(e, set, set[SortKernel::StableRadixHistogram],
                {frame::Operand(values), frame::Operand(validity), frame::Operand(positions),
                 frame::Operand(scratch.histograms), frame::Operand(scratch.digits)},
                scratch, args);
  QV_CHECK(e.commit());
  if (QV_TRY(uniform_pass(scratch, n))) return false;
  QV_CHECK(scatter_tiles(metal, set, scratch, positions, output, args));
  return true;
}

Result<void> check_radix_inputs(const Tensor& values, const Tensor& validity, const Tensor& positions) {
  const std::uint64_t n = values.elem_count();
  const bool ok = values.dims().size() == 1 && n >= 1 && validity.dtype() == DType::U8 && validity.dims().size() == 1 &&
                  validity.elem_count() == n && positions.dtype() == DType::I64 && positions.dims().size() == 1 &&
                  positions.elem_count() == n;
  if (!ok) return fail(ErrorCode::QueryType, std::string(kRadixColumns));
  return {};
}

}  // namespace

Result<std::uint32_t> checked_u32(std::uint64_t value, std::string_view quantity) {
  if (value > UINT32_MAX) return fail(ErrorCode::ResultBudgetExceeded, "{} size exceeds u32", quantity);
  return static_cast<std::uint32_t>(value);
}

Result<Tensor> scratch_column(const tensor::MetalDevice& device, std::uint64_t count, DType dtype,
                              std::string_view label) {
  auto buffer = device.new_scratch_buffer(std::max<std::uint64_t>(count, 1), dtype, label);
  if (!buffer) return fail(tensor::tensor_error(buffer.error()));
  return Tensor::from_storage(
      tensor::MetalStorage{std::move(*buffer), device, std::max<std::uint64_t>(count, 1), dtype}, dtype, {count},
      tensor::Device::metal(device));
}

Result<Tensor> device_column(const tensor::MetalDevice& device, std::uint64_t count, DType dtype,
                             std::string_view label) {
  // A program is never handed an empty buffer: an empty column keeps one
  // element behind its zero extent.
  auto buffer = device.new_buffer(std::max<std::uint64_t>(count, 1), dtype, label);
  if (!buffer) return fail(tensor::tensor_error(buffer.error()));
  return Tensor::from_storage(
      tensor::MetalStorage{std::move(*buffer), device, std::max<std::uint64_t>(count, 1), dtype}, dtype, {count},
      tensor::Device::metal(device));
}

template <typename T>
Result<Tensor> upload_column(const tensor::MetalDevice& device, std::span<const T> values, DType dtype,
                             std::string_view label) {
  Tensor t = QV_TRY(device_column(device, values.size(), dtype, label));
  if (!values.empty()) {
    auto read = t.storage_and_layout();
    const auto& m = std::get<tensor::MetalStorage>(read.storage);
    std::memcpy(m.buffer->contents(), values.data(), values.size_bytes());
  }
  return t;
}

template <typename T>
Result<std::vector<T>> read_column(const Tensor& column) {
  auto bytes = column.to_host_bytes();
  if (!bytes) return fail(tensor::tensor_error(bytes.error()));
  if (bytes->size() % sizeof(T) != 0) return fail(ErrorCode::Internal, "device column read back a partial element");
  std::vector<T> out(bytes->size() / sizeof(T));
  if (!out.empty()) std::memcpy(out.data(), bytes->data(), bytes->size());
  return out;
}

template Result<Tensor> upload_column<std::uint8_t>(const tensor::MetalDevice&, std::span<const std::uint8_t>, DType,
                                                    std::string_view);
template Result<Tensor> upload_column<std::uint32_t>(const tensor::MetalDevice&, std::span<const std::uint32_t>, DType,
                                                     std::string_view);
template Result<Tensor> upload_column<std::int64_t>(const tensor::MetalDevice&, std::span<const std::int64_t>, DType,
                                                    std::string_view);
template Result<std::vector<std::uint8_t>> read_column<std::uint8_t>(const Tensor&);
template Result<std::vector<std::uint32_t>> read_column<std::uint32_t>(const Tensor&);
template Result<std::vector<std::int64_t>> read_column<std::int64_t>(const Tensor&);
template Result<std::vector<std::uint64_t>> read_column<std::uint64_t>(const Tensor&);
template Result<std::vector<double>> read_column<double>(const Tensor&);
template Result<std::vector<float>> read_column<float>(const Tensor&);
template Result<Tensor> upload_column<float>(const tensor::MetalDevice&, std::span<const float>, DType,
                                             std::string_view);
template Result<Tensor> upload_column<double>(const tensor::MetalDevice&, std::span<const double>, DType,
                                              std::string_view);

Result<Tensor> metal_stable_radix_argsort(const Tensor& values, const Tensor& validity, bool descending, bool nullable,
                                          bool nulls_first, const tensor::Device& device,
                                          const types::CancellationToken& cancel, std::optional<Tensor>* sorted_words) {
  const std::uint64_t n = values.elem_count();
  if (n > static_cast<std::uint64_t>(INT64_MAX))
    return fail(ErrorCode::ResultBudgetExceeded, "Metal stable radix input exceeds i64 addressability");
  const tensor::MetalDevice* metal = QV_TRY(metal_of(device, kRadixCpu));
  Tensor positions = QV_TRY(frame::iota_i64(*metal, n, "quorvanta stable radix positions"));
  return metal_stable_radix_argsort_from_positions(values, validity, positions, descending, nullable, nulls_first,
                                                   device, cancel, sorted_words);
}

Result<Tensor> metal_stable_radix_argsort_from_positions(const Tensor& values, const Tensor& validity,
                                                         const Tensor& positions, bool descending, bool nullable,
                                                         bool nulls_first, const tensor::Device& device,
                                                         const types::CancellationToken& cancel,
                                                         std::optional<Tensor>* sorted_words) {
  if (sorted_words != nullptr) sorted_words->reset();
  QV_CHECK(check_radix_inputs(values, validity, positions));
  const DType t = values.dtype();
  if (t != DType::U8 && t != DType::U32 && t != DType::I64)
    return fail(ErrorCode::QueryType, "Metal stable radix sort requires U8, U32, or I64 values");
  if (nullable && t != DType::I64) return fail(ErrorCode::QueryType, "nullable Metal radix sort requires I64 values");
  const std::uint32_t code = radix_type_code(t);
  const std::uint32_t passes = code == 0 ? 1 : code == 1 ? 4 : 8;
  const tensor::MetalDevice* metal = QV_TRY(metal_of(device, kRadixCpu));
  const auto set = frame::lift(shaders::metal_sort_pipelines(*metal));
  if (!set) return fail(set.error());
  const std::uint64_t n = values.elem_count();
  RadixScratch scratch =
      QV_TRY(radix_scratch(*metal, n, "quorvanta stable radix histograms", "quorvanta stable radix offsets"));
  // Two position columns taken in turn; the caller's is only read. A
  // pass's scatter writes every position before the next reads it.
  Tensor first = QV_TRY(scratch_column(*metal, n, DType::I64, "quorvanta stable radix positions"));
  Tensor second = QV_TRY(scratch_column(*metal, n, DType::I64, "quorvanta stable radix positions"));
  Tensor buffers[2] = {std::move(first), std::move(second)};
  Tensor current = positions;
  std::uint32_t turn = 0;
  const auto pass = [&](std::uint32_t digit, bool merged_nulls) -> Result<void> {
    if (cancel.is_cancelled()) return fail(cancelled());
    const StableRadixArgs args{
        n, frame::groups_of(n, kTileRows), digit, descending, nullable, nulls_first, code, merged_nulls};
    Tensor& next = buffers[turn];
    if (QV_TRY(radix_pass(*metal, *set, values, validity, current, scratch, next, args))) {
      current = next;
      turn ^= 1;
    }
    return {};
  };
  // Bytes every present key shares need no pass at all.
  std::uint64_t varying = ~std::uint64_t{0};
  // Whether the most significant varying byte may carry the nulls too: no
  // present row may have digit 255 there (ascending: a bit no key sets;
  // descending: one every key sets, the digits being complemented).
  bool merge_nulls = false;
  std::uint32_t top = 0;
  if (passes > 1) {
    const std::uint64_t blocks = frame::groups_of(n, 4096);
    const Tensor bits = QV_TRY(device_column(*metal, 2 * blocks, DType::I64, "quorvanta stable radix key bits"));
    const StableRadixArgs args{n, frame::groups_of(n, kTileRows), 0, 0, nullable, 0, code, 0};
    frame::Encoding e(*metal);
    e.dispatch((*set)[SortKernel::SortKeyBits],
               {frame::Operand(values), frame::Operand(validity), frame::Operand(bits)}, args,
               frame::groups_of(blocks, 256));
    QV_CHECK(e.commit());
    const std::vector<std::uint64_t> words = QV_TRY(read_column<std::uint64_t>(bits));
    std::uint64_t all = ~std::uint64_t{0}, any = 0;
    for (std::uint64_t b = 0; b < blocks; ++b) {
      all &= words[2 * b];
      any |= words[2 * b + 1];
    }
    varying = any == 0 && all == ~std::uint64_t{0} ? 0 : (all ^ any);
    if (nullable && varying != 0) {
      top = static_cast<std::uint32_t>(63 - std::countl_zero(varying)) / 8;
      const std::uint64_t byte = ((descending ? ~all : any) >> (8 * top)) & 0xFF;
      merge_nulls = byte != 0xFF;
    }
  }
  std::vector<std::pair<std::uint32_t, bool>> digits;
  for (std::uint32_t p = 0; p < passes; ++p)
    if (((varying >> (8 * p)) & 0xFF) != 0) digits.emplace_back(p, merge_nulls && p == top);
  if (nullable && !merge_nulls) digits.emplace_back(8, false);
  if (digits.size() < 2) {
    for (const auto& [digit, merged] : digits) QV_CHECK(pass(digit, merged));
    if (cancel.is_cancelled()) return fail(cancelled());
    return current;
  }
  // Over several passes each position's key and validity move with it
  // (see qv_stable_radix_carried_scatter): a pass after the first reads
  // them in order, not at its positions across the whole column.
  // A sort without nulls carries no validity: its kernels read none.
  Tensor keys[2] = {validity, validity}, valid[2] = {validity, validity};
  for (Tensor& k : keys) k = QV_TRY(scratch_column(*metal, n, DType::I64, "quorvanta stable radix carried keys"));
  if (nullable)
    for (Tensor& v : valid) v = QV_TRY(scratch_column(*metal, n, DType::U8, "quorvanta stable radix carried validity"));
  std::uint32_t held = 0;
  for (std::size_t j = 0; j < digits.size(); ++j) {
    if (cancel.is_cancelled()) return fail(cancelled());
    const auto [digit, merged] = digits[j];
    const StableRadixArgs args{n,     frame::groups_of(n, kTileRows), digit, descending, nullable, nulls_first, code,
                               merged};
    const auto hist = frame::Operand(scratch.histograms), out_digits = frame::Operand(scratch.digits);
    frame::Encoding e(*metal);
    if (j == 0) {
      encode_counts(e, *set, (*set)[SortKernel::StableRadixLiftHistogram],
                    {frame::Operand(values), frame::Operand(validity), frame::Operand(current), hist, out_digits,
                     frame::Operand(keys[0]), frame::Operand(valid[0])},
                    scratch, args);
    } else {
      encode_counts(e, *set, (*set)[SortKernel::StableRadixCarriedHistogram],
                    {frame::Operand(keys[held]), frame::Operand(valid[held]), hist, out_digits}, scratch, args);
    }
    QV_CHECK(e.commit());
    // A pass whose rows share one digit keeps the order, and the keys with it.
    if (QV_TRY(uniform_pass(scratch, n))) continue;
    Tensor& next = buffers[turn];
    if (j + 1 == digits.size() && (sorted_words == nullptr || nullable)) {
      QV_CHECK(scatter_tiles(*metal, *set, scratch, current, next, args));
    } else {
      frame::Encoding s(*metal);
      s.dispatch((*set)[SortKernel::StableRadixCarriedScatter],
                 {out_digits, frame::Operand(current), frame::Operand(keys[held]), frame::Operand(valid[held]),
                  frame::Operand(scratch.offsets), frame::Operand(next), frame::Operand(keys[held ^ 1]),
                  frame::Operand(valid[held ^ 1])},
                 args, frame::groups_of(args.block_count, kTopKGroupThreads), kTopKGroupThreads);
      QV_CHECK(s.commit());
      held ^= 1;
    }
    current = next;
    turn ^= 1;
  }
  if (cancel.is_cancelled()) return fail(cancelled());
  // The carried keys are aligned with the positions after every pass,
  // scattered or kept.
  if (sorted_words != nullptr && !nullable) *sorted_words = std::move(keys[held]);
  return current;
}

Result<Tensor> metal_stable_encoded_radix_pass(const Tensor& offsets, const Tensor& bytes, const Tensor& positions,
                                               const Tensor& validity, std::uint32_t width, std::uint32_t digit_pass,
                                               bool descending, bool nulls_first) {
  const tensor::MetalDevice* metal = nullptr;
  {
    auto read = validity.storage_and_layout();
    const auto* m = std::get_if<tensor::MetalStorage>(&read.storage);
    if (m == nullptr) return fail(refused("encoded radix validity moved to a non-Metal device"));
    metal = &m->device;
  }
  const std::uint64_t n = positions.elem_count();
  const bool ok = n >= 1 && offsets.dtype() == DType::U32 && bytes.dtype() == DType::U8 &&
                  validity.dtype() == DType::U8 && positions.dtype() == DType::I64 && frame::is_column(offsets) &&
                  frame::is_column(bytes) && frame::is_column(validity) && frame::is_column(positions) &&
                  offsets.elem_count() == n + 1 && validity.elem_count() == n && digit_pass <= width;
  if (!ok) return fail(refused("Metal encoded radix pass tensor contract is invalid"));
  const auto set = frame::lift(shaders::metal_sort_pipelines(*metal));
  if (!set) return fail(set.error());
  Tensor out = QV_TRY(scratch_column(*metal, n, DType::I64, "quorvanta stable encoded radix positions"));
  RadixScratch scratch =
      QV_TRY(radix_scratch(*metal, n, "quorvanta encoded radix histograms", "quorvanta encoded radix offsets"));
  const StableRadixArgs args{n, frame::groups_of(n, kTileRows), digit_pass, descending, 1, nulls_first, width, 0};
  frame::Encoding e(*metal);
  encode_counts(e, *set, (*set)[SortKernel::StableEncodedRadixHistogram],
                {frame::Operand(offsets), frame::Operand(bytes), frame::Operand(validity), frame::Operand(positions),
                 frame::Operand(scratch.histograms), frame::Operand(scratch.digits)},
                scratch, args);
  QV_CHECK(e.commit());
  // A pass whose rows share one digit keeps their order.
  if (QV_TRY(uniform_pass(scratch, n))) return positions;
  QV_CHECK(scatter_tiles(*metal, *set, scratch, positions, out, args));
  return out;
}

namespace {

// Past this many rows a top-k first finds a bound row from a sample, so
// that the rows after it never reach a tile's heap; below the limit here
// the heaps are cheaper than the sample's pass and rounds.
constexpr std::uint64_t kTopKBoundRows = 64 * 1024, kTopKBoundLimit = 17;
// The sample: the least row of the first 64 rows of every 256.
constexpr std::uint64_t kTopKSampleRows = 64, kTopKSampleStride = 256;

// The slots a round writes: `limit` (or all) of each tile.
std::uint64_t top_k_slots(std::uint64_t c, std::uint64_t limit, std::uint64_t rows, std::uint64_t stride) {
  const std::uint64_t tiles = (c + stride - 1) / stride;
  const std::uint64_t last = std::min(rows, c - (tiles - 1) * stride);
  return limit * (tiles - 1) + std::min(limit, last);
}

// Top-k rounds over `candidates` (rows 0..n-1 where `every_row`) until at
// most `limit` remain (or one round where `once`): i64 positions in the
// stable order, -1 in slots past the kept rows where a tile holds fewer.
Result<Tensor> top_k_rounds(const tensor::MetalDevice& metal, const shaders::MetalSortPipelines& set,
                            const Tensor& values, const Tensor& validity, Tensor candidates, bool every_row,
                            StableTopKArgs args, bool once, const types::CancellationToken& cancel) {
  const std::uint64_t n = values.elem_count();
  const auto v = frame::Operand(values), valid = frame::Operand(validity);
  while (true) {
    if (cancel.is_cancelled()) return fail(cancelled());
    const std::uint64_t c = every_row ? n : candidates.elem_count();
    if (!frame::is_column(values) || !frame::is_column(validity) || !frame::is_column(candidates) || c < 1)
      return fail(refused("Metal stable top-k tensor contract is invalid"));
    const std::uint64_t kept = top_k_slots(c, args.limit, args.tile_rows, args.tile_stride);
    // Every tile writes all its slots.
    Tensor next = QV_TRY(scratch_column(metal, kept, DType::I64, "quorvanta stable top-k positions"));
    args.candidate_count = c;
    args.every_row = every_row ? 1U : 0U;
    frame::Encoding e(metal);
    // A thread a tile; small groups so that a few tiles still spread over
    // the cores.
    e.dispatch(set[SortKernel::StableI64TopK], {v, valid, frame::Operand(candidates), frame::Operand(next)}, args,
               frame::groups_of(frame::groups_of(c, args.tile_stride), kTopKGroupThreads), kTopKGroupThreads);
    QV_CHECK(e.commit());
    candidates = std::move(next);
    every_row = false;
    args.tile_rows = args.tile_stride = kTileRows;
    if (once || candidates.elem_count() <= args.limit) return candidates;
  }
}

}  // namespace

Result<Tensor> metal_stable_i64_top_k(const Tensor& values, const Tensor& validity, std::uint64_t limit,
                                      bool descending, bool nulls_first, const tensor::Device& device,
                                      const types::CancellationToken& cancel) {
  const std::uint64_t n = values.elem_count();
  const bool ok = values.dtype() == DType::I64 && values.dims().size() == 1 && n >= 1 &&
                  validity.dtype() == DType::U8 && validity.dims().size() == 1 && validity.elem_count() == n &&
                  limit >= 1 && limit <= 256;
  if (!ok) return fail(ErrorCode::QueryType, "Metal stable top-k received invalid columns or limit");
  if (n > static_cast<std::uint64_t>(INT64_MAX))
    return fail(ErrorCode::ResultBudgetExceeded, "Metal stable top-k input exceeds i64 addressability");
  const tensor::MetalDevice* metal = QV_TRY(metal_of(device, "Metal stable top-k cannot execute on CPU"));
  const auto set = frame::lift(shaders::metal_sort_pipelines(*metal));
  if (!set) return fail(set.error());
  StableTopKArgs args{n, 0, static_cast<std::uint32_t>(limit), descending, nulls_first, 1, 0, kTileRows, kTileRows,
                      0, 0};
  if (n >= kTopKBoundRows && limit >= kTopKBoundLimit) {
    // The `limit`-th of the samples' least rows (distinct rows, each the
    // least of its own rows) has at least `limit` rows at or before it.
    StableTopKArgs least = args;
    least.limit = 1;
    least.tile_rows = kTopKSampleRows;
    least.tile_stride = kTopKSampleStride;
    const Tensor sample = QV_TRY(top_k_rounds(*metal, *set, values, validity, values, true, least, true, cancel));
    const Tensor page = QV_TRY(top_k_rounds(*metal, *set, values, validity, sample, false, args, false, cancel));
    if (page.elem_count() != limit) return fail(ErrorCode::Internal, "Metal stable top-k sample is short");
    auto tail = page.narrow(0, limit - 1, 1);
    if (!tail) return fail(tensor::tensor_error(tail.error()));
    const std::vector<std::int64_t> last = QV_TRY(read_column<std::int64_t>(*tail));
    if (last.size() != 1 || last[0] < 0 || static_cast<std::uint64_t>(last[0]) >= n)
      return fail(ErrorCode::Internal, "Metal stable top-k sample bound is outside its rows");
    args.bound_row = static_cast<std::uint64_t>(last[0]);
    args.bounded = 1;
  }
  Tensor kept = QV_TRY(top_k_rounds(*metal, *set, values, validity, values, true, args, false, cancel));
  if (cancel.is_cancelled()) return fail(cancelled());
  return kept;
}

Result<Tensor> scalable_stable_argsort(const Tensor& keys, bool ascending, const tensor::Device& device,
                                       const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return fail(cancelled());
  const std::uint64_t n = keys.elem_count();
  if (keys.dims().size() != 1 || n == 0)
    return fail(ErrorCode::QueryType, "stable device sort requires a non-empty vector");
  const DType t = keys.dtype();
  const tensor::MetalDevice* metal = device.as_metal();
  if (metal != nullptr && (t == DType::U8 || t == DType::U32 || t == DType::I64)) {
    // Not read by a sort without nulls; its shape is the contract's.
    Tensor validity = QV_TRY(frame::fill_u8(*metal, n, 1, "quorvanta stable sort validity"));
    return metal_stable_radix_argsort(keys, validity, !ascending, false, false, device, cancel);
  }
  return stable_network_argsort(keys, ascending, device, cancel);
}

namespace {

struct NetworkStepArgs {
  std::uint64_t row_count, block, stride;
  std::uint32_t ascending;
};

struct ConcatArgs {
  std::uint64_t first_count, row_count;
};

}  // namespace

Result<Tensor> stable_network_argsort(const Tensor& keys, bool ascending, const tensor::Device& device,
                                      const types::CancellationToken& cancel) {
  const std::uint64_t n = keys.elem_count();
  if (n > (std::uint64_t{1} << 63)) return fail(ErrorCode::ResultBudgetExceeded, "stable sort padded size overflow");
  const std::uint64_t padded = std::bit_ceil(std::max<std::uint64_t>(n, 1));
  QV_CHECK(checked_u32(padded, "stable sort input"));
  // The steps are kernels over f32 keys; other key types and other devices
  // have no network here.
  const tensor::MetalDevice* metal = device.as_metal();
  if (metal == nullptr || keys.dtype() != DType::F32 || !frame::is_column(keys))
    return fail(refused("stable device sort network requires F32 keys on a Metal device"));
  if (n == 1) {
    const std::uint32_t zero = 0;
    return upload_column<std::uint32_t>(*metal, std::span(&zero, 1), DType::U32, "quorvanta stable sort positions");
  }
  const auto set = frame::lift(shaders::metal_sort_pipelines(*metal));
  if (!set) return fail(set.error());
  // Padding keys are zeros behind flags of 1, which sink whatever the
  // direction; positions travel with their keys.
  std::vector<float> host_keys(padded, 0.0f);
  {
    const std::vector<float> given = QV_TRY(read_column<float>(keys));
    std::copy(given.begin(), given.end(), host_keys.begin());
  }
  std::vector<std::uint8_t> host_flags(padded, 1);
  std::fill(host_flags.begin(), host_flags.begin() + static_cast<std::ptrdiff_t>(n), 0);
  std::vector<std::uint32_t> host_positions(padded);
  std::iota(host_positions.begin(), host_positions.end(), 0u);
  struct State {
    Tensor keys, flags, positions;
  };
  Tensor keys0 = QV_TRY(upload_column<float>(*metal, host_keys, DType::F32, "quorvanta stable sort keys"));
  Tensor flags0 = QV_TRY(upload_column<std::uint8_t>(*metal, host_flags, DType::U8, "quorvanta stable sort padding"));
  Tensor positions0 =
      QV_TRY(upload_column<std::uint32_t>(*metal, host_positions, DType::U32, "quorvanta stable sort positions"));
  Tensor keys1 = QV_TRY(device_column(*metal, padded, DType::F32, "quorvanta stable sort keys"));
  Tensor flags1 = QV_TRY(device_column(*metal, padded, DType::U8, "quorvanta stable sort padding"));
  Tensor positions1 = QV_TRY(device_column(*metal, padded, DType::U32, "quorvanta stable sort positions"));
  State states[2] = {{std::move(keys0), std::move(flags0), std::move(positions0)},
                     {std::move(keys1), std::move(flags1), std::move(positions1)}};
  std::uint32_t at = 0;
  for (std::uint64_t block = 2; block <= padded; block *= 2) {
    for (std::uint64_t stride = block / 2; stride >= 1; stride /= 2) {
      if (cancel.is_cancelled()) return fail(cancelled());
      const State& in = states[at];
      const State& out = states[at ^ 1];
      const NetworkStepArgs args{padded, block, stride, ascending};
      frame::Encoding e(*metal);
      e.dispatch((*set)[SortKernel::NetworkStepF32],
                 {frame::Operand(in.keys), frame::Operand(in.flags), frame::Operand(in.positions),
                  frame::Operand(out.keys), frame::Operand(out.flags), frame::Operand(out.positions)},
                 args, frame::groups_of(padded, 256));
      QV_CHECK(e.commit());
      at ^= 1;
    }
    if (block > static_cast<std::uint64_t>(INT64_MAX))
      return fail(ErrorCode::ResultBudgetExceeded, "stable sort network width overflow");
  }
  auto first = states[at].positions.narrow(0, 0, n);
  if (!first) return fail(tensor::tensor_error(first.error()));
  return std::move(*first);
}

namespace {

// Two columns of 4-byte elements of one type, one after the other.
Result<Tensor> concat_words(const tensor::MetalDevice& metal, const shaders::MetalSortPipelines& set, const Tensor& a,
                            const Tensor& b, std::string_view label) {
  const std::uint64_t total = a.elem_count() + b.elem_count();
  Tensor out = QV_TRY(device_column(metal, total, a.dtype(), label));
  const ConcatArgs args{a.elem_count(), total};
  frame::Encoding e(metal);
  e.dispatch(set[SortKernel::ConcatU32], {frame::Operand(a), frame::Operand(b), frame::Operand(out)}, args,
             frame::groups_of(total, 256));
  QV_CHECK(e.commit());
  return out;
}

Result<Tensor> first_entries(const Tensor& t, std::uint64_t count) {
  auto first = t.narrow(0, 0, std::min(count, t.elem_count()));
  if (!first) return fail(tensor::tensor_error(first.error()));
  return std::move(*first);
}

}  // namespace

Result<Tensor> bounded_stable_smallest_positions(const Tensor& values, std::uint64_t limit,
                                                 const tensor::Device& device, const types::CancellationToken& cancel) {
  const std::uint64_t n = values.elem_count();
  if (values.dims().size() != 1 || n == 0 || limit == 0)
    return fail(ErrorCode::QueryType, "bounded device top-k requires a non-empty vector and positive limit");
  const tensor::MetalDevice* metal = QV_TRY(metal_of(device, "bounded device top-k requires Metal"));
  if (values.dtype() != DType::F32 && values.dtype() != DType::U32)
    return fail(refused("bounded device top-k requires F32 or U32 values"));
  const auto set = frame::lift(shaders::metal_sort_pipelines(*metal));
  if (!set) return fail(set.error());
  const std::uint64_t m = std::min(n, limit);
  std::optional<Tensor> kept_values, kept_positions;
  for (std::uint64_t start = 0; start < n;) {
    if (cancel.is_cancelled()) return fail(cancelled());
    const std::uint64_t len = std::min<std::uint64_t>(n - start, kTileRows);
    auto chunk = values.narrow(0, start, len);
    if (!chunk) return fail(tensor::tensor_error(chunk.error()));
    const Tensor order = QV_TRY(scalable_stable_argsort(*chunk, true, device, cancel));
    const Tensor top = QV_TRY(first_entries(order, std::min(len, m)));
    const Tensor best_values = QV_TRY(device_index_select(*chunk, top));
    QV_CHECK(checked_u32(start + len, "ANN top-k tile"));
    std::vector<std::uint32_t> span(len);
    std::iota(span.begin(), span.end(), static_cast<std::uint32_t>(start));
    const Tensor chunk_positions =
        QV_TRY(upload_column<std::uint32_t>(*metal, span, DType::U32, "quorvanta ANN top-k tile"));
    const Tensor best_positions = QV_TRY(device_index_select(chunk_positions, top));
    if (kept_values.has_value() != kept_positions.has_value())
      return fail(ErrorCode::Internal, "bounded ANN top-k state is inconsistent");
    Tensor candidate_values = best_values, candidate_positions = best_positions;
    if (kept_values) {
      candidate_values = QV_TRY(concat_words(*metal, *set, *kept_values, best_values, "quorvanta ANN top-k values"));
      candidate_positions =
          QV_TRY(concat_words(*metal, *set, *kept_positions, best_positions, "quorvanta ANN top-k positions"));
    }
    // Position order first, so that the stable sort by value breaks ties
    // by the smaller position.
    const Tensor by_position = QV_TRY(scalable_stable_argsort(candidate_positions, true, device, cancel));
    const Tensor ordered_values = QV_TRY(device_index_select(candidate_values, by_position));
    const Tensor ordered_positions = QV_TRY(device_index_select(candidate_positions, by_position));
    const Tensor by_value = QV_TRY(scalable_stable_argsort(ordered_values, true, device, cancel));
    const Tensor best = QV_TRY(first_entries(by_value, m));
    kept_values = QV_TRY(device_index_select(ordered_values, best));
    kept_positions = QV_TRY(device_index_select(ordered_positions, best));
    start += len;
  }
  if (!kept_positions) return fail(ErrorCode::Internal, "bounded ANN top-k produced no positions");
  return *kept_positions;
}

namespace {

// The first `limit` rows of the stable order, for a limit past the top-k's
// heaps: the `limit`-th of the samples' least rows (by a radix sort of the
// few samples) bounds the page, every row after it by (class, key) is
// dropped in tiles of 256, and only the rest are sorted. Survivors keep
// their position order among equal keys (each tile writes its own rows in
// order, tiles in turn), so the stable sort of the survivors is the
// order's prefix. Where the bound keeps over half the rows (runs of one
// key), the whole order is sorted instead.
Result<Tensor> bounded_integer_order_prefix(const Tensor& values, const Tensor& validity, bool descending,
                                            bool nulls_first, std::uint64_t limit, const tensor::Device& device,
                                            const types::CancellationToken& cancel) {
  const std::uint64_t n = values.elem_count();
  const tensor::MetalDevice* metal = QV_TRY(metal_of(device, "Metal stable top-k cannot execute on CPU"));
  const auto set = frame::lift(shaders::metal_sort_pipelines(*metal));
  if (!set) return fail(set.error());
  if (values.dtype() != DType::I64 || validity.dtype() != DType::U8 || !frame::is_column(values) ||
      !frame::is_column(validity))
    return fail(refused("Metal stable top-k tensor contract is invalid"));
  const auto first_rows = [&](const Tensor& order, std::uint64_t count) -> Result<std::vector<std::int64_t>> {
    auto head = order.narrow(0, 0, count);
    if (!head) return fail(tensor::tensor_error(head.error()));
    return read_column<std::int64_t>(*head);
  };
  std::int64_t bound_row = -1;
  {
    StableTopKArgs least{n, 0, 1, descending, nulls_first, 1, 0, kTopKSampleRows, kTopKSampleStride, 0, 0};
    const Tensor sample = QV_TRY(top_k_rounds(*metal, *set, values, validity, values, true, least, true, cancel));
    if (sample.elem_count() < limit) return fail(ErrorCode::Internal, "Metal stable order sample is short");
    const Tensor sample_values = QV_TRY(device_index_select(values, sample));
    const Tensor sample_validity = QV_TRY(device_index_select(validity, sample));
    const Tensor ranked = QV_TRY(
        metal_stable_radix_argsort(sample_values, sample_validity, descending, true, nulls_first, device, cancel));
    const std::vector<std::int64_t> at = QV_TRY(first_rows(ranked, limit));
    const std::vector<std::int64_t> samples = QV_TRY(read_column<std::int64_t>(sample));
    if (at.back() < 0 || static_cast<std::uint64_t>(at.back()) >= samples.size())
      return fail(ErrorCode::Internal, "Metal stable order sample bound is outside its rows");
    bound_row = samples[static_cast<std::size_t>(at.back())];
    if (bound_row < 0 || static_cast<std::uint64_t>(bound_row) >= n)
      return fail(ErrorCode::Internal, "Metal stable order sample bound is outside its rows");
  }
  std::vector<std::int64_t> survivors;
  {
    constexpr std::uint64_t kTile = 256;
    const StableTopKArgs kept{n,     0,     kTile, descending, nulls_first, 1, static_cast<std::uint64_t>(bound_row),
                              kTile, kTile, 1,     0};
    const Tensor slots = QV_TRY(top_k_rounds(*metal, *set, values, validity, values, true, kept, true, cancel));
    if (slots.elem_count() != n) return fail(ErrorCode::Internal, "Metal stable order bound slots are short");
    // Read in place (a fresh column: its elements from the buffer's
    // start), touching only each tile's kept rows and the -1 that ends them.
    auto read = slots.storage_and_layout();
    const auto& m = std::get<tensor::MetalStorage>(read.storage);
    const auto* all = static_cast<const std::int64_t*>(m.buffer->contents());
    for (std::uint64_t tile = 0; tile < n; tile += kTile) {
      const std::uint64_t end = std::min(n, tile + kTile);
      for (std::uint64_t i = tile; i < end && all[i] >= 0; ++i) {
        if (static_cast<std::uint64_t>(all[i]) >= n)
          return fail(ErrorCode::Internal, "Metal stable order bound slot is outside its rows");
        survivors.push_back(all[i]);
      }
    }
  }
  if (cancel.is_cancelled()) return fail(cancelled());
  if (survivors.size() < limit) return fail(ErrorCode::Internal, "Metal stable order bound kept too few rows");
  if (survivors.size() > n / 2) {
    const Tensor order =
        QV_TRY(metal_stable_radix_argsort(values, validity, descending, true, nulls_first, device, cancel));
    auto head = order.narrow(0, 0, limit);
    if (!head) return fail(tensor::tensor_error(head.error()));
    return std::move(*head);
  }
  const Tensor rows =
      QV_TRY(upload_column<std::int64_t>(*metal, survivors, DType::I64, "quorvanta stable order bound rows"));
  const Tensor kept_values = QV_TRY(device_index_select(values, rows));
  const Tensor kept_validity = QV_TRY(device_index_select(validity, rows));
  const Tensor order =
      QV_TRY(metal_stable_radix_argsort(kept_values, kept_validity, descending, true, nulls_first, device, cancel));
  std::vector<std::int64_t> page = QV_TRY(first_rows(order, limit));
  for (std::int64_t& at : page) {
    if (at < 0 || static_cast<std::uint64_t>(at) >= survivors.size())
      return fail(ErrorCode::Internal, "Metal stable order position is outside its rows");
    at = survivors[static_cast<std::size_t>(at)];
  }
  return upload_column<std::int64_t>(*metal, page, DType::I64, "quorvanta stable order page");
}

}  // namespace

Result<Tensor> stable_nullable_integer_order(const Tensor& values, const Tensor& validity, bool descending,
                                             bool nulls_first, std::optional<std::uint64_t> limit,
                                             const tensor::Device& device, const types::CancellationToken& cancel) {
  const std::uint64_t n = values.elem_count();
  if (n == 0 || validity.elem_count() != n)
    return fail(ErrorCode::QueryType, "stable integer sort received empty or mismatched columns");
  if (cancel.is_cancelled()) return fail(cancelled());
  if (device.as_metal() == nullptr) return fail(refused(kRadixCpu));
  if (limit && *limit >= 1 && *limit <= 256)
    return metal_stable_i64_top_k(values, validity, std::min(n, *limit), descending, nulls_first, device, cancel);
  if (limit && integer_order_prefix_is_bounded(n, *limit))
    return bounded_integer_order_prefix(values, validity, descending, nulls_first, *limit, device, cancel);
  return metal_stable_radix_argsort(values, validity, descending, true, nulls_first, device, cancel);
}

bool integer_order_prefix_is_bounded(std::uint64_t n, std::uint64_t limit) {
  if (limit == 0 || limit >= n) return false;
  return limit <= 256 || (n >= kTopKBoundRows && limit <= (n + kTopKSampleStride - 1) / kTopKSampleStride);
}

namespace {

constexpr std::string_view kBoundColumns = "integer bound search received invalid device columns";
constexpr std::string_view kRangedColumns = "ranged integer bound search received invalid device columns";

Result<Tensor> bound_dispatch(const tensor::MetalDevice& metal, const Tensor& sorted, std::uint64_t n,
                              const Tensor& probes, const Tensor* ranges, bool upper) {
  const std::uint64_t m = probes.elem_count();
  const bool ok = m >= 1 && n >= 1 && sorted.dtype() == DType::I64 && probes.dtype() == DType::I64 &&
                  frame::is_column(sorted) && frame::is_column(probes) && sorted.elem_count() >= n &&
                  (ranges == nullptr ||
                   (ranges->dtype() == DType::I64 && frame::is_column(*ranges) && ranges->elem_count() == 2 * m));
  if (!ok) {
    return fail(refused(ranges == nullptr ? "Metal integer bound tensor contract is invalid"
                                          : "Metal ranged integer bound tensor contract is invalid"));
  }
  const auto set = frame::lift(shaders::metal_sort_pipelines(metal));
  if (!set) return fail(set.error());
  Tensor out = QV_TRY(device_column(metal, m, DType::I64,
                                    ranges == nullptr ? "quorvanta integer bound" : "quorvanta ranged integer bound"));
  const IntegerBoundArgs args{n, m, upper};
  frame::Encoding e(metal);
  const auto s = frame::Operand(sorted), p = frame::Operand(probes), o = frame::Operand(out);
  if (ranges == nullptr) {
    e.dispatch((*set)[SortKernel::IntegerBound], {s, p, o}, args, frame::groups_of(m, 256));
  } else {
    e.dispatch((*set)[SortKernel::IntegerBoundRanges], {s, p, frame::Operand(*ranges), o}, args,
               frame::groups_of(m, 256));
  }
  QV_CHECK(e.commit());
  return out;
}

}  // namespace

Result<Tensor> sorted_integer_bound(const Tensor& sorted, std::uint64_t n, const Tensor& probes, bool upper,
                                    const tensor::Device& device, const types::CancellationToken&) {
  if (sorted.dtype() != DType::I64 || probes.dtype() != DType::I64 || sorted.elem_count() < n)
    return fail(ErrorCode::QueryType, std::string(kBoundColumns));
  const tensor::MetalDevice* metal = QV_TRY(metal_of(device, "Metal integer bound cannot execute on CPU"));
  const std::uint64_t m = probes.elem_count();
  if (m == 0) return device_column(*metal, 0, DType::I64, "quorvanta integer bound");
  if (n == 0) return frame::fill_i64(*metal, m, 0, "quorvanta integer bound");
  return bound_dispatch(*metal, sorted, n, probes, nullptr, upper);
}

Result<Tensor> sorted_integer_bound_ranges(const Tensor& sorted, const Tensor& lows, const Tensor& highs,
                                           const Tensor& probes, const tensor::Device& device,
                                           const types::CancellationToken&) {
  const std::uint64_t m = probes.elem_count();
  if (sorted.dtype() != DType::I64 || lows.dtype() != DType::I64 || highs.dtype() != DType::I64 ||
      probes.dtype() != DType::I64 || lows.elem_count() != m || highs.elem_count() != m)
    return fail(ErrorCode::QueryType, std::string(kRangedColumns));
  const tensor::MetalDevice* metal = QV_TRY(metal_of(device, "Metal ranged integer bound cannot execute on CPU"));
  if (m == 0) return device_column(*metal, 0, DType::I64, "quorvanta ranged integer bound");
  if (sorted.elem_count() == 0) return lows;
  Tensor ranges = QV_TRY(frame::concat_i64(*metal, lows, highs, "quorvanta ranged integer bound ranges"));
  return bound_dispatch(*metal, sorted, sorted.elem_count(), probes, &ranges, false);
}

Result<Tensor> bounded_inclusive_scan_i64_with_deadline(const Tensor& values, std::int64_t cap,
                                                        const tensor::Device& device,
                                                        const types::CancellationToken& cancel, Deadline deadline) {
  const std::uint64_t n = values.elem_count();
  if (values.dtype() != DType::I64 || n == 0 || cap <= 0)
    return fail(ErrorCode::QueryType, "bounded inclusive scan requires a non-empty integer column and positive cap");
  const tensor::MetalDevice* metal = QV_TRY(metal_of(device, "Metal bounded inclusive scan cannot execute on CPU"));
  // The last pass addresses rows through a 32-bit thread position.
  if (!frame::is_column(values) || n > UINT32_MAX)
    return fail(refused("Metal bounded inclusive scan tensor contract is invalid"));
  const auto set = frame::lift(shaders::metal_sort_pipelines(*metal));
  if (!set) return fail(set.error());
  const std::uint64_t b = frame::groups_of(n, 256);
  Tensor out = QV_TRY(device_column(*metal, n, DType::I64, "quorvanta bounded inclusive scan"));
  Tensor local = QV_TRY(device_column(*metal, n, DType::I64, "quorvanta bounded scan local prefix"));
  Tensor blocks = QV_TRY(device_column(*metal, b, DType::I64, "quorvanta bounded scan block offsets"));
  const BoundedScanArgs args{n, b, cap};
  const auto in = frame::Operand(values), l = frame::Operand(local), bo = frame::Operand(blocks),
             o = frame::Operand(out);
  frame::Encoding e(*metal);
  e.dispatch((*set)[SortKernel::BoundedScanLocal], {in, l, bo}, args, b);
  e.dispatch((*set)[SortKernel::BoundedScanBlockOffsets], {bo}, args, 1, 1);
  e.dispatch((*set)[SortKernel::BoundedScanAddOffsets], {l, bo, o}, args, b);
  QV_CHECK(e.commit());
  QV_CHECK(poll(cancel, deadline));
  return out;
}

Result<Tensor> selected_positions_with_deadline(const Tensor& mask, std::uint64_t n, const tensor::Device& device,
                                                const types::CancellationToken& cancel, Deadline deadline) {
  QV_CHECK(poll(cancel, deadline));
  if (mask.elem_count() != n) return fail(ErrorCode::QueryType, "selection mask length differs from its row count");
  const tensor::MetalDevice* metal = QV_TRY(metal_of(device, "Metal stable selection cannot execute on CPU"));
  if (n == 0) {
    QV_CHECK(poll(cancel, deadline));
    return device_column(*metal, 0, DType::U32, "quorvanta stable selected rows");
  }
  if (mask.dtype() != DType::U8 || !frame::is_column(mask) || n > UINT32_MAX)
    return fail(refused("Metal stable selection tensor contract is invalid"));
  const auto set = frame::lift(shaders::metal_sort_pipelines(*metal));
  if (!set) return fail(set.error());
  const std::uint64_t b = frame::groups_of(n, kSelectionTile);
  Tensor out = QV_TRY(device_column(*metal, n + 1, DType::U32, "quorvanta stable selected rows"));
  Tensor blocks = QV_TRY(scratch_column(*metal, b, DType::U32, "quorvanta stable selection block offsets"));
  const StableSelectionArgs args{n, b, kSelectionTile};
  const auto m = frame::Operand(mask), bo = frame::Operand(blocks), o = frame::Operand(out);
  frame::Encoding e(*metal);
  e.dispatch((*set)[SortKernel::StableSelectionLocalScan], {m, bo}, args, frame::groups_of(b, kSelectionGroup),
             kSelectionGroup);
  e.dispatch((*set)[SortKernel::StableSelectionBlockOffsets], {bo, o}, args, 1, 1);
  e.dispatch((*set)[SortKernel::StableSelectionScatter], {m, bo, o}, args, frame::groups_of(b, kSelectionGroup),
             kSelectionGroup);
  QV_CHECK(e.commit());
  const std::vector<std::uint32_t> count = QV_TRY(read_column<std::uint32_t>(frame::lift_value(out.narrow(0, n, 1))));
  if (count.empty()) return fail(ErrorCode::Internal, "Metal stable selection omitted its row count");
  QV_CHECK(poll(cancel, deadline));
  if (count[0] > n) return fail(ErrorCode::CorruptStorage, "Metal stable selection published an impossible row count");
  auto kept = out.narrow(0, 0, count[0]);
  if (!kept) return fail(tensor::tensor_error(kept.error()));
  return std::move(*kept);
}

Result<Tensor> sorted_unique_u32_tensor(const Tensor& values, const tensor::Device& device,
                                        const types::CancellationToken& cancel) {
  if (values.dtype() != DType::U32 || values.dims().size() != 1)
    return fail(ErrorCode::CorruptStorage, "device unique input is not a canonical dense-row vector");
  const std::uint64_t n = values.elem_count();
  if (n == 0) {
    auto empty = values.narrow(0, 0, 0);
    if (!empty) return fail(tensor::tensor_error(empty.error()));
    return std::move(*empty);
  }
  if (cancel.is_cancelled()) return fail(cancelled());
  const Tensor order = QV_TRY(scalable_stable_argsort(values, true, device, cancel));
  const Tensor sorted = QV_TRY(device_index_select(values, order));
  if (n == 1) return sorted;
  const tensor::MetalDevice& metal = *device.as_metal();
  const Tensor keep = QV_TRY(frame::adjacent_distinct(metal, sorted));
  const Tensor kept = QV_TRY(selected_positions_with_deadline(keep, n, device, cancel, std::nullopt));
  return device_index_select(sorted, kept);
}

Result<Tensor> sorted_unique_u32(std::span<const std::uint32_t> values, const tensor::Device& device,
                                 const types::CancellationToken& cancel) {
  const tensor::MetalDevice* metal = QV_TRY(metal_of(device, kRadixCpu));
  if (values.empty()) return device_column(*metal, 0, DType::U32, "quorvanta sorted distinct rows");
  if (cancel.is_cancelled()) return fail(cancelled());
  const Tensor uploaded = QV_TRY(upload_column(*metal, values, DType::U32, "quorvanta sorted distinct rows"));
  return sorted_unique_u32_tensor(uploaded, device, cancel);
}

namespace {

struct SegmentedScanArgs {
  std::uint64_t row_count, stride;
};

Result<Tensor> segmented_prefix_sum(const Tensor& values, const Tensor& keys, const Tensor& validity,
                                    const tensor::Device& device, const types::CancellationToken& cancel, DType type) {
  const std::uint64_t n = values.elem_count();
  if (n == 0 || values.dtype() != type || keys.dtype() != DType::I64 || validity.dtype() != DType::U8 ||
      keys.elem_count() != n || validity.elem_count() != n)
    return fail(ErrorCode::QueryType, "segmented prefix scan received invalid columns");
  if (n == 1) return values;
  const tensor::MetalDevice* metal = QV_TRY(metal_of(device, "Metal segmented prefix scan cannot execute on CPU"));
  if (!frame::is_column(values) || !frame::is_column(keys) || !frame::is_column(validity) || n > UINT32_MAX)
    return fail(refused("Metal segmented prefix scan tensor contract is invalid"));
  const auto set = frame::lift(shaders::metal_sort_pipelines(*metal));
  if (!set) return fail(set.error());
  const SortKernel kernel = type == DType::F64 ? SortKernel::SegmentedScanStepF64 : SortKernel::SegmentedScanStepI64;
  Tensor first = QV_TRY(device_column(*metal, n, type, "quorvanta segmented prefix sums"));
  Tensor second = QV_TRY(device_column(*metal, n, type, "quorvanta segmented prefix sums"));
  Tensor buffers[2] = {std::move(first), std::move(second)};
  const auto k = frame::Operand(keys), v = frame::Operand(validity);
  Tensor current = values;
  std::uint32_t turn = 0;
  for (std::uint64_t stride = 1; stride < n;) {
    if (cancel.is_cancelled()) return fail(cancelled());
    const SegmentedScanArgs args{n, stride};
    frame::Encoding e(*metal);
    e.dispatch((*set)[kernel], {k, v, frame::Operand(current), frame::Operand(buffers[turn])}, args,
               frame::groups_of(n, 256));
    QV_CHECK(e.commit());
    current = buffers[turn];
    turn ^= 1;
    if (stride >= (std::uint64_t{1} << 63))
      return fail(ErrorCode::ResultBudgetExceeded, "segmented prefix scan stride overflow");
    stride *= 2;
  }
  return current;
}

}  // namespace

Result<Tensor> segmented_prefix_sum_f64(const Tensor& values, const Tensor& keys, const Tensor& validity,
                                        const tensor::Device& device, const types::CancellationToken& cancel) {
  return segmented_prefix_sum(values, keys, validity, device, cancel, DType::F64);
}

Result<Tensor> segmented_prefix_sum_i64(const Tensor& values, const Tensor& keys, const Tensor& validity,
                                        const tensor::Device& device, const types::CancellationToken& cancel) {
  return segmented_prefix_sum(values, keys, validity, device, cancel, DType::I64);
}

Result<Tensor> metal_integer_group_summary(const Tensor& values, const Tensor& validity, const Tensor& starts) {
  const std::uint64_t n = values.elem_count(), g = starts.elem_count();
  const bool ok = n >= 1 && g >= 1 && values.dtype() == DType::I64 && validity.dtype() == DType::U8 &&
                  starts.dtype() == DType::U32 && frame::is_column(values) && frame::is_column(validity) &&
                  frame::is_column(starts) && validity.elem_count() == n;
  if (!ok) return fail(refused("Metal integer group summary tensor contract is invalid"));
  if (g > (std::uint64_t{1} << 62) - 1) return fail(refused("Metal integer group summary size overflow"));
  const tensor::MetalDevice* metal =
      QV_TRY(metal_of(values.device(), "Metal integer group summary cannot execute on CPU"));
  const auto set = frame::lift(shaders::metal_sort_pipelines(*metal));
  if (!set) return fail(set.error());
  Tensor out = QV_TRY(device_column(*metal, 4 * g, DType::I64, "quorvanta integer group summaries"));
  const IntegerGroupSummaryArgs args{n, g};
  frame::Encoding e(*metal);
  e.dispatch((*set)[SortKernel::IntegerGroupSummary],
             {frame::Operand(values), frame::Operand(validity), frame::Operand(starts), frame::Operand(out)}, args, g);
  QV_CHECK(e.commit());
  return out;
}

Result<void> validate_integer_accumulator_bounds(std::span<const std::int64_t> counts,
                                                 std::span<const std::int64_t> minimums,
                                                 std::span<const std::int64_t> maximums) {
  if (counts.size() != minimums.size() || counts.size() != maximums.size())
    return fail(ErrorCode::Internal, "integer accumulator bound columns have different lengths");
  for (std::size_t i = 0; i < counts.size(); ++i) {
    if (counts[i] < 0) return fail(ErrorCode::Internal, "integer accumulator value count became negative");
    if (counts[i] == 0) continue;
    if (!frame::sum_fits_i64(static_cast<std::uint64_t>(counts[i]), minimums[i], maximums[i]))
      return fail(ErrorCode::QueryType, "integer aggregate may overflow its exact device accumulator");
  }
  return {};
}

Result<Tensor> device_index_select(const Tensor& source, const Tensor& index) {
  const tensor::MetalDevice* metal = QV_TRY(metal_of(source.device(), "device gather requires Metal"));
  const std::uint64_t m = index.elem_count();
  const DType s = source.dtype(), i = index.dtype();
  if (m == 0) {
    if (source.dims().empty())
      return fail(ErrorCode::CorruptStorage, "device gather dimension is outside its source tensor");
    auto empty = source.narrow(0, 0, 0);
    if (!empty) return fail(tensor::tensor_error(empty.error()));
    return std::move(*empty);
  }
  SortKernel kernel;
  if (s == DType::I64 && i == DType::I64) kernel = SortKernel::GatherI64;
  else if (s == DType::U8 && i == DType::I64) kernel = SortKernel::GatherU8;
  else if ((s == DType::U32 || s == DType::F32) && i == DType::U32) kernel = SortKernel::GatherU32;
  else if ((s == DType::U32 || s == DType::F32) && i == DType::I64) kernel = SortKernel::GatherU32AtI64;
  else return fail(ErrorCode::CorruptStorage, "device gather received columns of an unsupported type");
  if (!frame::is_column(source) || !frame::is_column(index) || m > UINT32_MAX)
    return fail(refused("device gather tensor contract is invalid"));
  const auto set = frame::lift(shaders::metal_sort_pipelines(*metal));
  if (!set) return fail(set.error());
  // Every row is written: no zero fill.
  Tensor out = QV_TRY(scratch_column(*metal, m, s, "quorvanta gathered rows"));
  const frame::RowCountArgs args{m};
  frame::Encoding e(*metal);
  e.dispatch((*set)[kernel], {frame::Operand(source), frame::Operand(index), frame::Operand(out)}, args,
             frame::groups_of(m, 256));
  QV_CHECK(e.commit());
  return out;
}

}  // namespace qv::gpu

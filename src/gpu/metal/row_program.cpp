#include "gpu/metal/row_program.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstring>
#include <string_view>
#include <unordered_map>

#include <sys/mman.h>
#include <unistd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "execution/backend/execution_backend.h"
#include "gpu/metal/device_frame.h"
#include "gpu/metal/device_sorting.h"
#include "gpu/metal/device_work.h"
#include "gpu/shaders/row_program_pipelines.h"
#include "types/document.h"
#include "types/parallel.h"

namespace qv::gpu {

using execution::ResidentRowColumn;
using execution::ResidentRowProgramRequest;
using tensor::DType;
using tensor::Tensor;
using types::ErrorCode;
using types::fail;
using types::Result;
using Code = execution::ResidentRowOperation::Code;
using Type = execution::ResidentRowValueType;

namespace {

constexpr std::uint64_t kOk = 0xFFFFFFFFULL;
constexpr std::uint64_t kGroup = 256;
// Packet rows a finalize thread writes of one part of the packet.
constexpr std::uint64_t kFinalizeTile = 64;
// Rows an evaluation thread runs, as the kernel's QV_ROWPROG_EVALUATE_RUN.
constexpr std::uint64_t kEvaluateRun = 32;
// Rows a status reduction thread scans, as the kernel's
// QV_ROWPROG_REDUCE_TILE; its 245 threads for 1M rows run two a group so
// that every core takes some.
constexpr std::uint64_t kReduceTile = 4096;
constexpr std::uint64_t kReduceGroup = 2;
// Rows and positions a proof thread checks.
constexpr std::uint64_t kProofTile = 64;
// Threads a group of the histogram kernels, which run a thread a tile of
// 1,024 rows: the device runs a group on one core, so 1M rows' 977 tiles in
// groups of 256 kept all but four cores idle.
constexpr std::uint64_t kTileGroup = 8;
// A page's select stops once no more rows than this share the threshold's
// bytes so far, and keeps every row tied with it when they are as few:
// sorting them costs less than further passes, or a second scan, over
// every row.
constexpr std::uint64_t kFewTiedRows = 4096;
std::atomic<std::uint64_t> sort_candidates{0};
std::atomic<bool> page_select_enabled{true};
// Literal columns written whole past this many bytes go out as streaming
// stores (see stream_words); tests lower it to take that road at small sizes.
constexpr std::uint64_t kStreamedImageBytes = std::uint64_t{32} << 20;
std::atomic<std::uint64_t> streamed_image_bytes{kStreamedImageBytes};
constexpr std::uint32_t kAbiVersion = 9;
// Receipt descriptor codes: obligation kinds and the expression scope.
constexpr std::int64_t kExpressionKind = 3;
constexpr std::int64_t kSortKind = 9;
constexpr std::int64_t kExpressionScope = 1;

// Argument records as the kernels declare them.
struct EvaluateArgs {
  std::uint64_t row_count, dispatch_base, dispatch_count, output_word_count, metadata_word_count,
      property_storage_words, selection_count;
  std::uint32_t instruction_count, property_load_count, program_abi_version, use_selection;
  std::uint32_t node_string_entry_count, node_string_byte_count, edge_string_entry_count, edge_string_byte_count;
};
struct GatherArgs {
  std::uint64_t row_count, value_base, validity_base, column_rows, image_words;
  std::uint32_t width, reserved;
};
struct KeyArgs {
  std::uint64_t row_count, value_base, validity_base, output_word_count;
  std::int64_t bias;
  std::uint64_t input_rows;
  std::uint32_t float_key, use_selection, validity_only, reserved;
};
struct CandidateArgs {
  std::uint64_t row_count, threshold;
  std::uint32_t threshold_valid, descending, nulls_first, split, flags, reserved;
};
struct TextArgs {
  std::uint64_t row_count, tile_rows, payload_base, output_word_count;
  std::uint32_t byte_position, descending, chosen, first, positions, reserved;
};
struct HistogramArgs {
  std::uint64_t row_count, tile_rows, prefix;
  std::uint32_t byte_position, descending;
};
struct DigitArgs {
  std::uint64_t row_count, payload_base, output_word_count, input_rows;
  std::uint32_t byte_position, width, use_selection, reserved;
};
// The words of a sort key in the proof's gathered run: validity and value,
// and a time's two lanes, a local date-time's nanoseconds, a zoned
// date-time's nanoseconds and zone name reference.
std::uint64_t proof_gathered_width(Type type) {
  switch (type) {
    case Type::ZonedTime:
    case Type::ZonedDateTime: return 4;
    case Type::LocalDateTime: return 3;
    default: return 2;
  }
}

struct ProofArgs {
  std::uint64_t input_rows, position_count, first_row, evaluated_word_count;
  std::uint32_t instruction_count, sort_key_count, complete, tile_rows;
};
struct FinalizeArgs {
  std::uint64_t execution_high, execution_low, project_high, project_low, bookmark_term, bookmark_index, graph_revision,
      layout_version, fingerprint_0, fingerprint_1, fingerprint_2, fingerprint_3, input_rows, output_rows,
      scratch_bytes, output_word_count, metadata_word_count, evaluated_word_count, position_count, final_receipt;
  std::uint32_t instruction_count, projection_count, receipt_count, projection_metadata_offset, receipt_metadata_offset,
      tile_rows;
};

types::Error refused(std::string_view what) {
  return types::Error(ErrorCode::GpuAdmissionFailure,
                      fmt::format("native Metal typed-row programs do not carry {} yet", what));
}
types::Error corrupt(std::string_view m) { return types::Error(ErrorCode::CorruptStorage, std::string(m)); }
types::Error budget(std::string_view m) { return types::Error(ErrorCode::ResultBudgetExceeded, std::string(m)); }

bool carried_type(Type t) {
  return t == Type::Boolean || t == Type::Integer || t == Type::Float || t == Type::String || t == Type::Date ||
         t == Type::LocalTime || t == Type::ZonedTime || t == Type::LocalDateTime || t == Type::ZonedDateTime;
}

// Registers with sidecar lanes: a time's local clock and offset, a local
// date-time's nanoseconds, a zoned date-time's nanoseconds and a reference
// to its zone's name.
bool lane_type(Type t) { return t == Type::ZonedTime || t == Type::LocalDateTime || t == Type::ZonedDateTime; }
std::uint64_t sidecar_lanes(Type t) { return t == Type::LocalDateTime ? 1 : lane_type(t) ? 2 : 0; }

// Each register's first sidecar word (0 for none): the sidecars follow the
// status words in instruction order, a lane of `rows` words each; the
// first word past them is `fixed_words` on return. A base travels in 32
// bits.
Result<std::vector<std::uint64_t>> sidecar_bases(const std::vector<execution::ResidentRowInstruction>& instructions,
                                                 std::uint64_t rows, std::uint64_t& fixed_words) {
  std::vector<std::uint64_t> base(instructions.size(), 0);
  for (std::size_t i = 0; i < instructions.size(); ++i) {
    const std::uint64_t lanes = sidecar_lanes(instructions[i].output_type);
    if (lanes == 0) continue;
    base[i] = fixed_words;
    if (__builtin_add_overflow(fixed_words, lanes * rows, &fixed_words) || fixed_words > 0xFFFFFFFFULL)
      return fail(budget("Metal resident row temporal sidecars exceed their word range"));
  }
  return base;
}

// A float's order key as the kernels compute it: -inf < negatives < -0 = +0
// < positives < +inf < NaN, every NaN alike.
std::int64_t float_order_key(std::int64_t word) {
  const auto b = static_cast<std::uint64_t>(word);
  const std::uint64_t magnitude = b & 0x7FFFFFFFFFFFFFFFULL;
  if (magnitude > 0x7FF0000000000000ULL) return INT64_MAX;
  if (magnitude == 0) return 0;
  const std::uint64_t u = (b >> 63) == 0 ? (b ^ 0x8000000000000000ULL) : ~b;
  return static_cast<std::int64_t>(u ^ 0x8000000000000000ULL);
}

// The descriptor opcode of an instruction (all supported ones have one).
std::int64_t opcode_of(const execution::ResidentRowInstruction& ins) {
  switch (ins.operation.code) {
    case Code::Input:
      // Its kind, for the instructions reading it: a literal column is
      // written into its register by the host and never run
      // (in_place_literal), so the kernel has no case for 26.
      switch (ins.output_type) {
        case Type::Boolean: return 1;
        case Type::Integer: return 2;
        case Type::Float: return 3;
        case Type::Date: return 20;
        case Type::LocalTime: return 21;
        case Type::ZonedTime: return 22;
        case Type::LocalDateTime: return 23;
        case Type::ZonedDateTime: return 26;
        default: return 15;
      }
    case Code::LoadBoolean: return 1;
    case Code::LoadInteger: return 2;
    case Code::LoadFloat: return 3;
    case Code::LoadDate: return 20;
    case Code::LoadLocalTime: return 21;
    case Code::LoadZonedTime: return 22;
    case Code::LoadLocalDateTime: return 23;
    case Code::LoadZonedDateTime:
      return ins.operation.binding.kind == execution::ResidentEntityBinding::Kind::Relationship ? 25 : 24;
    case Code::LoadString:
      return ins.operation.binding.kind == execution::ResidentEntityBinding::Kind::Relationship ? 19 : 18;
    case Code::ConstBoolean: return 4;
    case Code::ConstInteger: return 5;
    case Code::ConstFloat: return 6;
    case Code::BooleanNot: return 7;
    case Code::BooleanAnd: return 8;
    case Code::NumericAdd: return 9;
    case Code::NumericMultiply: return 10;
    case Code::NumericNegate: return 11;
    case Code::NumericSubtract: return 12;
    case Code::IntegerModulo: return 13;
    case Code::ConstString: return 16;
    case Code::StringConcat: return 17;
    case Code::BooleanToString: return 35;
    case Code::FloatToString: return 37;
    case Code::StringCoalesce: return 36;
    case Code::TemporalAddDuration: return 27;
    case Code::TemporalAccessor: return 33;
    case Code::DurationAccessor: return 34;
    default: return 0;
  }
}

Result<Tensor> upload_i64(const tensor::MetalDevice& metal, const std::vector<std::int64_t>& words,
                          std::string_view label) {
  if (words.empty()) {
    const std::int64_t zero = 0;
    return upload_column<std::int64_t>(metal, std::span(&zero, 1), DType::I64, label);
  }
  return upload_column<std::int64_t>(metal, std::span(words), DType::I64, label);
}

// A column over a buffer of the device's scratch pool, which keeps buffers
// between runs, so a large column is not fresh memory on every run; its
// contents are undefined, so the kernels write every element they read. The
// buffer goes back to the pool with `work`, which must outlive the column.
Result<Tensor> pooled_column(DeviceWork& work, const tensor::MetalDevice& metal, std::uint64_t count, DType dtype) {
  const std::uint64_t elements = std::max<std::uint64_t>(count, 1);
  mtl::Rc<mtl::Buffer> buffer = QV_TRY(work.scratch(tensor::dtype_width(dtype) * elements));
  // Huge pages under a large column: the sorts and the packet read it at
  // random, and over 4 KiB pages most of those reads also miss the
  // address-translation cache.
  constexpr std::uint64_t kHuge = std::uint64_t{2} << 20;
  if (buffer->length() >= kHuge) (void)::madvise(buffer->contents(), buffer->length(), MADV_HUGEPAGE);
  return Tensor::from_storage(tensor::MetalStorage{std::move(buffer), metal, elements, dtype}, dtype, {count},
                              tensor::Device::metal(metal));
}
// Room for `n` elements in a vector that is fresh memory on every run (a
// result column the caller owns, a run's host copy), asked for under huge
// pages when it spans one: a million-row column then faults in a few
// times as it is first written rather than once every 4 KiB page. The
// advice covers the room's own pages (a large room is its own mapping);
// it changes no byte.
template <typename T>
void reserve_huge(std::vector<T>& v, std::uint64_t n) {
  v.reserve(n);
  constexpr std::uint64_t kHuge = std::uint64_t{2} << 20;
  const std::uint64_t bytes = n * sizeof(T);
  if (bytes < kHuge) return;
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<std::uintptr_t>(v.data());
  const std::uintptr_t first = at / page * page;
  const std::uintptr_t end = (at + bytes + page - 1) / page * page;
  (void)::madvise(reinterpret_cast<void*>(first), end - first, MADV_HUGEPAGE);
}

Result<Tensor> pooled_i64(DeviceWork& work, const tensor::MetalDevice& metal, std::uint64_t words) {
  return pooled_column(work, metal, words, DType::I64);
}
// The words in a pooled column (one unread word for none).
Result<Tensor> pooled_upload_i64(DeviceWork& work, const tensor::MetalDevice& metal,
                                 std::span<const std::int64_t> words) {
  Tensor t = QV_TRY(pooled_i64(work, metal, std::max<std::uint64_t>(words.size(), 1)));
  const frame::Bound b = QV_TRY(frame::bind(t));
  auto* at = reinterpret_cast<std::int64_t*>(static_cast<std::byte*>(b.buffer->contents()) + b.offset);
  if (words.empty()) at[0] = 0;
  std::copy(words.begin(), words.end(), at);
  return t;
}

const std::int64_t* host_words(const frame::Bound& b) {
  return reinterpret_cast<const std::int64_t*>(static_cast<const std::byte*>(b.buffer->contents()) + b.offset);
}

// Host passes over every row, split over the pool: on one core they would
// hold up the kernels waiting on them.
constexpr std::uint64_t kHostGrain = std::uint64_t{1} << 16;
// A host pass over a selection's rows reads each at random, a miss a
// row: shorter stretches spread those misses over the pool, where one
// stretch of a whole page's candidates kept them on one thread.
constexpr std::uint64_t kGatherGrain = std::uint64_t{1} << 10;
std::uint64_t host_grain(bool selected) { return selected ? kGatherGrain : kHostGrain; }
template <typename F>
void host_rows(std::uint64_t rows, const F& f) {
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, rows, kHostGrain),
                      [&f](const tbb::blocked_range<std::uint64_t>& r) { f(r.begin(), r.end()); });
}

// Words [lo, hi) of `out`, word(k) each. Columns written whole past the
// last-level cache are evicted before the device reads their first words
// back, so for them a store that skips reading each line first (a streaming
// store) saves the line's read and loses nothing; less is stored plainly, to
// be read from the cache. The fence makes the streamed words visible before
// the pool's join.
template <typename F>
void stream_words(bool streamed, std::int64_t* out, std::uint64_t lo, std::uint64_t hi, const F& word) {
  std::uint64_t k = lo;
#if defined(__SSE2__)
  if (streamed) {
    for (; k < hi && (reinterpret_cast<std::uintptr_t>(out + k) & 15) != 0; ++k) out[k] = word(k);
    for (; k + 2 <= hi; k += 2)
      _mm_stream_si128(reinterpret_cast<__m128i*>(out + k),
                       _mm_set_epi64x(static_cast<long long>(word(k + 1)), static_cast<long long>(word(k))));
    for (; k < hi; ++k) out[k] = word(k);
    _mm_sfence();
    return;
  }
#endif
  for (; k < hi; ++k) out[k] = word(k);
}

// Words [lo, hi) of a stretch of `n` bytes (text, zone names) held eight a
// word in their order, the last word's bytes past `n` zero. A byte a word
// made the image eight times the text, and every row's copy read a word a
// byte; packed, the kernels copy the bytes as they are. The kernels read
// them through a byte pointer into the same memory, so a word's first byte
// is its lowest.
static_assert(std::endian::native == std::endian::little);
void stream_packed_bytes(bool streamed, std::int64_t* out, const std::uint8_t* from, std::uint64_t n, std::uint64_t lo,
                         std::uint64_t hi) {
  stream_words(streamed, out, lo, hi, [&](std::uint64_t k) {
    std::uint64_t w = 0;
    const std::uint64_t at = 8 * k;
    if (at + 8 <= n) {
      std::memcpy(&w, from + at, 8);
    } else {
      std::memcpy(&w, from + at, n - at);
    }
    return static_cast<std::int64_t>(w);
  });
}

std::uint64_t packed_words(std::uint64_t bytes) { return (bytes + 7) / 8; }

// Word w of an image lane's validity, a byte a row, 0 or 1 (the rows'
// validity bytes are any byte, nonzero for a present row), the bytes past
// `rows` 0. A byte each, where a word each made the lane eight times as
// many bytes for the host to write and the kernels to read.
std::int64_t validity_word(const std::uint8_t* valid, std::uint64_t rows, std::uint64_t w) {
  std::uint64_t v = 0;
  if (8 * w + 8 <= rows) {
    std::memcpy(&v, valid + 8 * w, 8);
  } else {
    for (std::uint64_t j = 0; 8 * w + j < rows; ++j) v |= std::uint64_t{valid[8 * w + j]} << (8 * j);
  }
  // A byte's high bit where it is not 0, then that bit moved to the byte's lowest.
  constexpr std::uint64_t kLow7 = 0x7f7f7f7f7f7f7f7fULL, kHigh = 0x8080808080808080ULL;
  return static_cast<std::int64_t>(((((v & kLow7) + kLow7) | v) & kHigh) >> 7);
}

// The least and greatest present key (floats by their order key) of the
// rows, or of the rows `ids` names (ids past the rows are not keys); least
// above most when no row is present.
std::pair<std::int64_t, std::int64_t> present_key_range(const std::int64_t* value, const std::uint8_t* valid,
                                                        std::uint64_t rows, bool floating,
                                                        std::span<const std::uint32_t> ids, bool selected) {
  const std::uint64_t n = selected ? ids.size() : rows;
  const std::uint64_t grain = host_grain(selected);
  const std::uint64_t chunks = (n + grain - 1) / grain;
  std::vector<std::pair<std::int64_t, std::int64_t>> parts(chunks, {INT64_MAX, INT64_MIN});
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks, 1), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t c = r.begin(); c < r.end(); ++c) {
      std::int64_t least = INT64_MAX, most = INT64_MIN;
      const std::uint64_t end = std::min(n, (c + 1) * grain);
      for (std::uint64_t j = c * grain; j < end; ++j) {
        const std::uint64_t x = selected ? ids[j] : j;
        if (x >= rows || valid[x] != 1) continue;
        const std::int64_t key = floating ? float_order_key(value[x]) : value[x];
        least = std::min(least, key);
        most = std::max(most, key);
      }
      parts[c] = {least, most};
    }
  });
  std::pair<std::int64_t, std::int64_t> range{INT64_MAX, INT64_MIN};
  for (const auto& [least, most] : parts) {
    range.first = std::min(range.first, least);
    range.second = std::max(range.second, most);
  }
  return range;
}

// Each row's zone name (a zoned date-time's second lane, a reference into
// the file) as a dense rank among the names the rows hold, in byte order
// with a name before any it begins; a row without a reference ranks as the
// empty name, and a name counts only its first `cap` bytes. One stable pass
// over these ranks orders the rows as the byte passes over every position
// of the capacity would.
std::vector<std::int64_t> zone_name_ranks(const std::int64_t* words, std::uint64_t file_words, std::uint64_t payload,
                                          std::uint64_t rows, std::uint64_t cap, std::span<const std::uint32_t> ids,
                                          bool selected) {
  const std::uint64_t n = selected ? ids.size() : rows;
  const char* bytes = reinterpret_cast<const char*>(words);
  const std::uint64_t file_bytes = 8 * file_words;
  const auto name_of = [&](std::uint64_t x) -> std::string_view {
    if (x >= rows || payload + x >= file_words) return {};
    const auto w = static_cast<std::uint64_t>(words[payload + x]);
    if ((w >> 63) == 0) return {};
    const std::uint64_t offset = (w >> 32) & 0x7FFFFFFFULL, length = w & 0xFFFFFFFFULL;
    if (offset > file_bytes || length > file_bytes - offset) return {};
    return {bytes + offset, static_cast<std::size_t>(std::min(length, cap))};
  };
  // Each chunk numbers its names as it meets them, then maps its numbers
  // to the ranks of the names of every chunk.
  std::vector<std::int64_t> ranks;
  reserve_huge(ranks, n);
  ranks.resize(n);
  const std::uint64_t grain = host_grain(selected);
  const std::uint64_t chunks = (n + grain - 1) / grain;
  std::vector<std::vector<std::string_view>> met(chunks);
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks, 1), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t c = r.begin(); c < r.end(); ++c) {
      std::unordered_map<std::string_view, std::int64_t> seen;
      std::string_view last;
      std::int64_t last_number = -1;
      const std::uint64_t end = std::min(n, (c + 1) * grain);
      for (std::uint64_t j = c * grain; j < end; ++j) {
        const std::string_view name = name_of(selected ? ids[j] : j);
        if (last_number < 0 || name != last) {
          const auto [at, fresh] = seen.try_emplace(name, static_cast<std::int64_t>(met[c].size()));
          if (fresh) met[c].push_back(name);
          last = name;
          last_number = at->second;
        }
        ranks[j] = last_number;
      }
    }
  });
  std::vector<std::string_view> names;
  for (const auto& m : met) names.insert(names.end(), m.begin(), m.end());
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks, 1), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t c = r.begin(); c < r.end(); ++c) {
      std::vector<std::int64_t> rank_of(met[c].size());
      for (std::size_t k = 0; k < met[c].size(); ++k)
        rank_of[k] = std::lower_bound(names.begin(), names.end(), met[c][k]) - names.begin();
      const std::uint64_t end = std::min(n, (c + 1) * grain);
      for (std::uint64_t j = c * grain; j < end; ++j) ranks[j] = rank_of[static_cast<std::size_t>(ranks[j])];
    }
  });
  return ranks;
}

// The longest string the rows' references (or those of the rows `ids`
// names) reach, by the rule the byte kernels read them with: a word that
// is no reference inside the file reaches no byte. Past it every row's
// digit is the same, so byte positions there order nothing.
std::uint64_t longest_reference(const std::int64_t* words, std::uint64_t file_words, std::uint64_t payload,
                                std::uint64_t rows, std::span<const std::uint32_t> ids, bool selected) {
  const std::uint64_t n = selected ? ids.size() : rows;
  const std::uint64_t file_bytes = 8 * file_words;
  const std::uint64_t grain = host_grain(selected);
  const std::uint64_t chunks = (n + grain - 1) / grain;
  std::vector<std::uint64_t> parts(chunks, 0);
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks, 1), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t c = r.begin(); c < r.end(); ++c) {
      std::uint64_t most = 0;
      const std::uint64_t end = std::min(n, (c + 1) * grain);
      for (std::uint64_t j = c * grain; j < end; ++j) {
        const std::uint64_t x = selected ? ids[j] : j;
        if (x >= rows || payload + x >= file_words) continue;
        const auto w = static_cast<std::uint64_t>(words[payload + x]);
        if ((w >> 63) == 0) continue;
        const std::uint64_t offset = (w >> 32) & 0x7FFFFFFFULL, length = w & 0xFFFFFFFFULL;
        if (offset > file_bytes || length > file_bytes - offset) continue;
        most = std::max(most, length);
      }
      parts[c] = most;
    }
  });
  return chunks == 0 ? 0 : *std::max_element(parts.begin(), parts.end());
}

// A device i64 column's words, read once from its shared buffer.
Result<std::vector<std::int64_t>> read_i64(const Tensor& column) {
  if (!frame::is_column(column) || column.dtype() != DType::I64)
    return fail(ErrorCode::Internal, "Metal resident row read a column of another shape");
  const frame::Bound b = QV_TRY(frame::bind(column));
  const std::int64_t* words = host_words(b);
  std::vector<std::int64_t> out;
  reserve_huge(out, column.elem_count());
  out.assign(words, words + column.elem_count());
  return out;
}

types::Error uncomputed_temporal_rows() { return refused("temporal rows outside the zone-aware calendar range"); }

// The host's error for a row failure (instruction << 3 | code).
types::Error evaluation_error(const ResidentRowProgramRequest& request, std::uint64_t status) {
  const std::uint64_t instruction = status >> 3;
  switch (status & 7) {
    case 1: {
      // The host names an overflowing addition apart from the others.
      const bool add = instruction < request.program.instructions.size() &&
                       request.program.instructions[instruction].operation.code == Code::NumericAdd;
      return types::Error(ErrorCode::QueryType, add ? "integer addition overflow" : "integer arithmetic overflow");
    }
    case 2: return types::Error(ErrorCode::QueryType, "modulo by zero");
    case 4: return types::Error(ErrorCode::QueryType, "integer negation overflow");
    case 5: return refused("toString of a float below 2^-16 that is not whole or of a whole float from 2^64");
    // A temporal row outside the range the device computes: the host's
    // error differs by value and function, so the host answers it.
    case 6: return uncomputed_temporal_rows();
    // A zone neither a fixed offset nor in the rules the program carries
    // (or an instant beyond their years).
    case 7:
      return types::Error(ErrorCode::GpuAdmissionFailure,
                          "native Metal calendar-duration arithmetic requires a fixed-offset timezone");
    case 3: return corrupt("Metal resident row evaluator rejected its instruction descriptor");
    default: return corrupt("Metal resident row packet has an unknown completion status");
  }
}

// The instructions the register needs, its own included.
void add_closure(const std::vector<execution::ResidentRowInstruction>& instructions, std::uint16_t reg,
                 std::vector<std::int64_t>& in) {
  std::vector<std::uint16_t> stack{reg};
  while (!stack.empty()) {
    const std::uint16_t r = stack.back();
    stack.pop_back();
    if (r >= instructions.size() || in[r]) continue;
    in[r] = 1;
    for (std::uint16_t o : instructions[r].operation.operands()) stack.push_back(o);
  }
}

struct RowProgramRun {
  const tensor::MetalDevice& metal;
  DeviceWork& work;  // the run's pooled columns
  const ResidentRowProgramRequest& request;
  const shaders::MetalRowProgramPipelines& set;
  const types::CancellationToken& cancel;
  std::uint64_t rows;
  std::uint64_t file_words;
  std::uint64_t image_words;
  std::uint64_t metadata_words;
  std::uint32_t loads;
  Tensor image, metadata, file;
  // The node and relationship dictionaries' offsets and bytes the graph
  // string loads read; none stands for an unread column.
  std::array<const Tensor*, 4> dictionaries{};
  std::array<std::uint32_t, 4> dictionary_counts{};
  // Each register's first sidecar word (see sidecar_bases).
  std::vector<std::uint64_t> sidecars{};
  execution::ResidentRowRegisterCapacities caps{};

  const Tensor& dictionary(std::size_t k) const { return dictionaries[k] ? *dictionaries[k] : image; }

  EvaluateArgs evaluate_args(std::uint64_t selection, bool use_selection) const {
    return EvaluateArgs{rows,
                        0,
                        selection,
                        file_words,
                        metadata_words,
                        image_words,
                        selection,
                        static_cast<std::uint32_t>(request.program.instructions.size()),
                        loads,
                        kAbiVersion,
                        use_selection ? 1U : 0U,
                        dictionary_counts[0],
                        dictionary_counts[1],
                        dictionary_counts[2],
                        dictionary_counts[3]};
  }

  // One pass of the active instructions over the selected rows, then its
  // status; the first failing selected row fails the program.
  Result<void> pass(const std::vector<std::int64_t>& active, const std::vector<std::int64_t>* selection,
                    std::uint64_t count) {
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    // Over every row with nothing to run, no row can fail: every row lies
    // inside the file by its layout.
    if (!selection && std::none_of(active.begin(), active.end(), [](std::int64_t a) { return a != 0; })) return {};
    const Tensor mask = QV_TRY(upload_i64(metal, active, "quorvanta resident row active instructions"));
    const Tensor chosen = QV_TRY(
        upload_i64(metal, selection ? *selection : std::vector<std::int64_t>{}, "quorvanta resident row selection"));
    const EvaluateArgs args = evaluate_args(count, selection != nullptr);
    frame::Encoding e(metal);
    e.dispatch(set[shaders::RowProgramKernel::Initialize], {file}, args, 1, 1);
    if (count > 0) {
      e.dispatch(
          set[shaders::RowProgramKernel::Evaluate],
          {image, metadata, file, chosen, mask, file, dictionary(0), dictionary(1), dictionary(2), dictionary(3)}, args,
          frame::groups_of(frame::groups_of(count, kEvaluateRun), kGroup), kGroup);
    }
    // Each tile's first failure over every core, then the first tile's.
    const std::uint64_t tile_count = frame::groups_of(count, kReduceTile);
    const Tensor tiles = QV_TRY(pooled_i64(work, metal, std::max<std::uint64_t>(tile_count, 1)));
    if (tile_count > 0) {
      e.dispatch(set[shaders::RowProgramKernel::ReduceTiles], {file, chosen, tiles}, args,
                 frame::groups_of(tile_count, kReduceGroup), kReduceGroup);
    }
    e.dispatch(set[shaders::RowProgramKernel::Reduce], {file, tiles}, args, 1, 1);
    QV_CHECK(e.commit());
    const frame::Bound b = QV_TRY(frame::bind(file));
    const std::uint64_t status = static_cast<std::uint64_t>(host_words(b)[0]) & 0xFFFFFFFFULL;
    if (status != kOk) return fail(evaluation_error(request, status));
    return {};
  }

  // Proves the positions on the device before anything is published: in
  // range, none twice, in the keys' total order (a cut order holding the
  // smallest rows, a complete one every row), or without keys the rows
  // from `first_row` on in input order.
  // The sort keys as the kernels comparing rows in the total order read
  // them, six words a key.
  std::vector<std::int64_t> key_words() const {
    std::vector<std::int64_t> words;
    for (const auto& key : request.sort_keys) {
      const Type type = request.program.instructions[key.reg].output_type;
      words.push_back(key.reg);
      words.push_back(key.descending ? 1 : 0);
      words.push_back(key.nulls_first ? 1 : 0);
      words.push_back(static_cast<std::int64_t>(type));
      // A temporal key's lanes: where they lie and how many.
      words.push_back(key.reg < sidecars.size() ? static_cast<std::int64_t>(sidecars[key.reg]) : 0);
      words.push_back(static_cast<std::int64_t>(sidecar_lanes(type)));
    }
    return words;
  }

  Result<void> prove(const std::vector<std::int64_t>& positions, std::uint64_t first_row, bool complete) {
    const Tensor chosen = QV_TRY(pooled_upload_i64(work, metal, positions));
    const Tensor keys = QV_TRY(upload_i64(metal, key_words(), "quorvanta resident row proof keys"));
    // The six checks' words, then the rows a cut order's last row follows.
    const Tensor proof = QV_TRY(device_column(metal, 7, DType::U32, "quorvanta resident row device proof"));
    const std::uint64_t count = positions.size();
    const bool cut = !request.sort_keys.empty() && !complete;
    const ProofArgs args{rows,
                         count,
                         first_row,
                         file_words,
                         static_cast<std::uint32_t>(request.program.instructions.size()),
                         static_cast<std::uint32_t>(request.sort_keys.size()),
                         complete ? 1U : 0U,
                         static_cast<std::uint32_t>(kProofTile)};
    frame::Encoding e(metal);
    e.dispatch(set[shaders::RowProgramKernel::ProofClear], {proof}, args, 1, 1);
    // The published rows' keys side by side, once, so each row's
    // comparison with the one before it reads consecutive words.
    std::uint64_t stride = 0;
    for (const auto& key : request.sort_keys)
      stride += proof_gathered_width(request.program.instructions[key.reg].output_type);
    const Tensor gathered =
        stride != 0 && count > 1 ? QV_TRY(pooled_column(work, metal, count * stride, DType::I64)) : file;
    if (stride != 0 && count > 1)
      e.dispatch(set[shaders::RowProgramKernel::ProofGather], {file, chosen, keys, gathered}, args,
                 frame::groups_of(frame::groups_of(count, kProofTile), kGroup), kGroup);
    // A cut order's verifiers read every row; the others only the positions.
    const std::uint64_t lanes = std::max<std::uint64_t>(cut ? std::max(rows, count) : count, 1);
    const std::uint64_t verifiers = frame::groups_of(lanes, kProofTile);
    e.dispatch(set[shaders::RowProgramKernel::ProofVerify], {file, chosen, keys, proof, file, gathered}, args,
               frame::groups_of(verifiers, kGroup), kGroup);
    QV_CHECK(e.commit());
    const frame::Bound b = QV_TRY(frame::bind(proof));
    const auto* words =
        reinterpret_cast<const std::uint32_t*>(static_cast<const std::byte*>(b.buffer->contents()) + b.offset);
    const auto rejected = [] { return fail(corrupt("Metal resident row device proof rejected result publication")); };
    for (int c = 0; c < 6; ++c)
      if (words[c] != 0) return rejected();
    // The positions rise strictly, so those before the last are rows that
    // order before it; any further such row is one the page left out.
    if (cut && count > 0 && words[6] != count - 1) return rejected();
    return {};
  }

  // A sort key column of every row, or of the selected rows in their order.
  struct Rows {
    const Tensor* selection = nullptr;  // u32 row ids
    std::uint64_t count = 0;
  };
  // With `lane`, the register's sidecar lane of that index stands for its
  // values (a time's offset, a date-time's nanoseconds).
  // `spread`, when given, receives the greatest key word written (every
  // present key lies in [0, spread]), or UINT64_MAX when the keys are not
  // biased.
  Result<std::pair<Tensor, Tensor>> column(std::uint16_t reg, Rows rows_of, std::optional<std::uint32_t> lane = {},
                                           std::uint64_t* spread = nullptr) {
    const std::uint64_t count = request.program.instructions.size();
    const std::uint64_t n = rows_of.selection ? rows_of.count : rows;
    // A string key's passes read its bytes and its validity, never its
    // words: only the validity is written.
    const bool text = !lane && is_string(reg);
    Tensor values = QV_TRY(pooled_column(work, metal, text ? 1 : n, DType::I64));
    Tensor validity = QV_TRY(pooled_column(work, metal, n, DType::U8));
    std::uint64_t value_base = 1 + reg * rows;
    if (lane) {
      if (reg >= sidecars.size() || *lane >= sidecar_lanes(request.program.instructions[reg].output_type))
        return fail(ErrorCode::Internal, "Metal resident row sort lost a temporal sidecar");
      value_base = sidecars[reg] + *lane * rows;
    }
    // The least present key, read from the shared file, when every present
    // key minus it fits: the keys then start at 0.
    const frame::Bound b = QV_TRY(frame::bind(file));
    const std::int64_t* words = host_words(b);
    const std::int64_t* value = words + value_base;
    // A register's validity lane holds a byte a row (qv_rowprog_validity_lane).
    const auto* valid = reinterpret_cast<const std::uint8_t*>(words + 1 + count * rows + reg * rows);
    const bool floating = !lane && request.program.instructions[reg].output_type == Type::Float;
    // Of a selection its own rows: any bias below every key it sorts keeps
    // their order. A string's words are references, which no pass orders
    // by (the string passes read its bytes), so they are not scanned.
    const SelectedIds chosen_ids = QV_TRY(selected_ids(rows_of));
    const std::span<const std::uint32_t> ids = chosen_ids.ids;
    const std::optional<frame::Bound>& selected = chosen_ids.bound;
    // A selection's rows lie at random: its keys are gathered first, as
    // they are (no bias), their range read from the gathered run, then the
    // bias taken off in place, leaving the words the kernel would have
    // written with it. Without a selection the range is read in row order.
    const bool gathered = !text && selected.has_value();
    const auto [least, most] = text || gathered
                                   ? std::pair{INT64_MAX, INT64_MIN}
                                   : present_key_range(value, valid, rows, floating, ids, selected.has_value());
    std::int64_t span = 0;
    const bool biased = least <= most && !__builtin_sub_overflow(most, least, &span);
    const std::int64_t bias = biased ? least : 0;
    if (spread && !gathered) *spread = biased ? static_cast<std::uint64_t>(span) : UINT64_MAX;
    const KeyArgs args{n,    value_base,         1 + count * rows + reg * rows, file_words,     bias,
                       rows, floating ? 1U : 0U, rows_of.selection ? 1U : 0U,   text ? 1U : 0U, 0};
    const Tensor chosen = QV_TRY(selection_of(rows_of));
    frame::Encoding e(metal);
    e.dispatch(set[shaders::RowProgramKernel::KeyColumn], {file, values, validity, chosen}, args,
               frame::groups_of(n, kGroup), kGroup);
    QV_CHECK(e.commit());
    if (gathered) QV_CHECK(take_gathered_bias(values, validity, n, spread));
    return std::pair{std::move(values), std::move(validity)};
  }

  // The least present key of `n` gathered keys (a float's already its
  // order key) taken off each present key, as the key kernel takes off a
  // bias; `spread` as column() gives it.
  static Result<void> take_gathered_bias(const Tensor& values, const Tensor& validity, std::uint64_t n,
                                         std::uint64_t* spread) {
    const frame::Bound kb = QV_TRY(frame::bind(values));
    const frame::Bound vb = QV_TRY(frame::bind(validity));
    auto* keys = reinterpret_cast<std::int64_t*>(static_cast<std::byte*>(kb.buffer->contents()) + kb.offset);
    const auto* valid =
        reinterpret_cast<const std::uint8_t*>(static_cast<const std::byte*>(vb.buffer->contents()) + vb.offset);
    const auto [least, most] = present_key_range(keys, valid, n, false, {}, false);
    std::int64_t span = 0;
    const bool biased = least <= most && !__builtin_sub_overflow(most, least, &span);
    if (spread) *spread = biased ? static_cast<std::uint64_t>(span) : UINT64_MAX;
    if (!biased || least == 0) return {};
    const auto bias = static_cast<std::uint64_t>(least);
    host_rows(n, [&](std::uint64_t lo, std::uint64_t hi) {
      for (std::uint64_t j = lo; j < hi; ++j)
        keys[j] = valid[j] == 1 ? static_cast<std::int64_t>(static_cast<std::uint64_t>(keys[j]) - bias) : 0;
    });
    return {};
  }

  // A selection's row ids as the host reads them, held by their binding;
  // empty without a selection.
  struct SelectedIds {
    std::optional<frame::Bound> bound;
    std::span<const std::uint32_t> ids;
  };
  Result<SelectedIds> selected_ids(Rows rows_of) const {
    SelectedIds out;
    if (!rows_of.selection) return out;
    if (rows_of.selection->dtype() != DType::U32 || rows_of.selection->elem_count() < rows_of.count)
      return fail(ErrorCode::Internal, "Metal resident row sort selection is not its rows' ids");
    out.bound = QV_TRY(frame::bind(*rows_of.selection));
    out.ids = std::span(reinterpret_cast<const std::uint32_t*>(
                            static_cast<const std::byte*>(out.bound->buffer->contents()) + out.bound->offset),
                        rows_of.count);
    return out;
  }

  // The selection a kernel binds; one unread word without one.
  Result<Tensor> selection_of(Rows rows_of) const {
    if (rows_of.selection) return *rows_of.selection;
    return device_column(metal, 1, DType::U32, "quorvanta resident row no selection");
  }

  // The byte positions a string key's rows reach, at most its capacity
  // `cap`. A literal column's capacity is its widest value, so its rows
  // are read only for a selection of them.
  Result<std::uint64_t> string_reach(std::uint16_t reg, std::uint64_t cap, Rows rows_of) const {
    if (!rows_of.selection && request.program.instructions[reg].operation.code == Code::Input) return cap;
    return std::min(cap, QV_TRY(longest_string(1 + reg * rows, rows_of)));
  }

  // The longest string of a register's rows (or of the selected rows).
  Result<std::uint64_t> longest_string(std::uint64_t payload, Rows rows_of) const {
    const SelectedIds chosen_ids = QV_TRY(selected_ids(rows_of));
    const std::span<const std::uint32_t> ids = chosen_ids.ids;
    const std::optional<frame::Bound>& selected = chosen_ids.bound;
    const frame::Bound b = QV_TRY(frame::bind(file));
    return longest_reference(host_words(b), file_words, payload, rows, ids, selected.has_value());
  }

  bool is_string(std::uint16_t reg) const { return request.program.instructions[reg].output_type == Type::String; }

  // The dense ranks of a zoned key's zone names at the rows `rows_of`
  // names, as both zone passes order by them.
  Result<std::vector<std::int64_t>> zone_ranks(const execution::ResidentRowSortKey& key, Rows rows_of) {
    if (key.reg >= sidecars.size() || sidecars[key.reg] == 0)
      return fail(ErrorCode::Internal, "Metal resident row sort lost a temporal sidecar");
    const std::optional<std::uint64_t> cap = caps.timezone_at(key.reg);
    if (!cap) return fail(ErrorCode::Internal, "Metal timezone sort capacity disappeared");
    if (*cap > 0xFFFFFFFFULL) return fail(budget("Metal temporal timezone sort width exceeds u32"));
    const SelectedIds chosen_ids = QV_TRY(selected_ids(rows_of));
    const frame::Bound b = QV_TRY(frame::bind(file));
    return zone_name_ranks(host_words(b), file_words, sidecars[key.reg] + rows, rows, *cap, chosen_ids.ids,
                           chosen_ids.bound.has_value());
  }

  // A zoned date-time's zone names (its second lane's references) by one
  // stable pass over their dense ranks, blind to nulls: the date-time's own
  // passes place its nulls.
  Result<Tensor> zone_pass(const execution::ResidentRowSortKey& key, Tensor current, Rows rows_of) {
    const std::uint64_t n = rows_of.selection ? rows_of.count : rows;
    if (n == 0) return current;
    const std::vector<std::int64_t> ranks = QV_TRY(zone_ranks(key, rows_of));
    const Tensor values = QV_TRY(pooled_upload_i64(work, metal, ranks));
    // Not read: the pass is not nullable.
    const Tensor validity = QV_TRY(pooled_column(work, metal, n, DType::U8));
    return metal_stable_radix_argsort_from_positions(values, validity, current, key.descending, false, key.nulls_first,
                                                     tensor::Device::metal(metal), cancel);
  }

  // A stable pass over the zone names' ranks, then one over the
  // nanoseconds' keys, order the rows as one pass over nanoseconds x R +
  // rank (R the count of names) does, both passes blind to nulls: that
  // word, where every key is at least 0 and the products fit in 63 bits;
  // none otherwise.
  Result<std::optional<Tensor>> zone_lane_keys(const execution::ResidentRowSortKey& key, const Tensor& lane,
                                               Rows rows_of) {
    const std::uint64_t n = rows_of.selection ? rows_of.count : rows;
    if (n == 0) return std::optional<Tensor>{};
    std::vector<std::int64_t> keys = QV_TRY(zone_ranks(key, rows_of));
    std::int64_t names = 0;
    for (const std::int64_t r : keys) names = std::max(names, r + 1);
    const std::int64_t most = (INT64_MAX - names) / std::max<std::int64_t>(names, 1);
    const frame::Bound lanes = QV_TRY(frame::bind(lane));
    const std::int64_t* words = host_words(lanes);
    std::atomic<bool> wide{false};
    host_rows(n, [&](std::uint64_t lo, std::uint64_t hi) {
      bool out = false;
      for (std::uint64_t j = lo; j < hi; ++j) {
        const std::int64_t w = words[j];
        if (w < 0 || w > most) {
          out = true;
        } else {
          keys[j] += w * names;
        }
      }
      if (out) wide.store(true, std::memory_order_relaxed);
    });
    if (wide.load()) return std::optional<Tensor>{};
    Tensor uploaded = QV_TRY(pooled_upload_i64(work, metal, keys));
    return std::optional<Tensor>{std::move(uploaded)};
  }

  // A string key: stable passes over the byte positions any of the rows
  // reaches, from the last, up to seven positions a pass (each position's
  // bucket a base-257 digit: the string ended there, or its byte), then
  // the nulls as one block.
  Result<Tensor> string_passes(const execution::ResidentRowSortKey& key, Tensor current, Rows rows_of) {
    constexpr std::uint64_t kPositions = 7;  // 257^7 < 2^63
    const tensor::Device device = tensor::Device::metal(metal);
    const std::uint64_t n = rows_of.selection ? rows_of.count : rows;
    auto [values, validity] = QV_TRY(column(key.reg, rows_of));
    const std::uint64_t payload = 1 + key.reg * rows;
    const std::optional<std::uint64_t> cap = caps.string_at(key.reg);
    if (!cap) return fail(ErrorCode::Internal, "materialized string sort lost its capacity");
    if (*cap > 0xFFFFFFFFULL) return fail(budget("Metal string sort width exceeds u32"));
    Tensor digits = QV_TRY(pooled_column(work, metal, n, DType::I64));
    const Tensor chosen = QV_TRY(selection_of(rows_of));
    const std::uint64_t reach = QV_TRY(string_reach(key.reg, *cap, rows_of));
    for (std::uint64_t group = (reach + kPositions - 1) / kPositions; group-- > 0;) {
      if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
      const std::uint64_t start = group * kPositions;
      const auto width = static_cast<std::uint32_t>(std::min(kPositions, reach - start));
      const DigitArgs args{
          n, payload, file_words, rows, static_cast<std::uint32_t>(start), width, rows_of.selection ? 1U : 0U, 0};
      frame::Encoding e(metal);
      e.dispatch(set[shaders::RowProgramKernel::StringDigit], {file, file, digits, chosen}, args,
                 frame::groups_of(n, kGroup), kGroup);
      QV_CHECK(e.commit());
      current = QV_TRY(metal_stable_radix_argsort_from_positions(digits, validity, current, key.descending, false,
                                                                 key.nulls_first, device, cancel));
    }
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    const Tensor zeros = QV_TRY(frame::fill_i64(metal, n, 0, "quorvanta resident row null pass"));
    return metal_stable_radix_argsort_from_positions(zeros, validity, current, key.descending, true, key.nulls_first,
                                                     device, cancel);
  }

  // The stable order of the rows by every key: a radix pass a key from the
  // least significant. Positions index the rows given.
  Result<Tensor> sort_rows(Rows rows_of) {
    const tensor::Device device = tensor::Device::metal(metal);
    const std::uint64_t n = rows_of.selection ? rows_of.count : rows;
    Tensor positions = QV_TRY(frame::iota_i64(metal, n, "quorvanta resident row positions"));
    for (std::size_t k = request.sort_keys.size(); k-- > 0;) {
      const auto& key = request.sort_keys[k];
      if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
      if (is_string(key.reg)) {
        positions = QV_TRY(string_passes(key, std::move(positions), rows_of));
        continue;
      }
      // A temporal key with lanes: its least significant part first (a
      // zoned date-time's zone names, then the nanoseconds or a time's
      // offset), each pass stable and blind to nulls (their lanes are
      // zero), then its primary word with the nulls. A time's primary word
      // is its instant, a date-time's its seconds.
      const Type type = request.program.instructions[key.reg].output_type;
      if (lane_type(type)) {
        auto [lane, lane_validity] = QV_TRY(column(key.reg, rows_of, type == Type::ZonedTime ? 1U : 0U));
        // A zoned date-time's zone names and nanoseconds in one pass where
        // one word holds both; else the names' pass first.
        std::optional<Tensor> both;
        if (type == Type::ZonedDateTime) both = QV_TRY(zone_lane_keys(key, lane, rows_of));
        if (type == Type::ZonedDateTime && !both) positions = QV_TRY(zone_pass(key, std::move(positions), rows_of));
        positions = QV_TRY(metal_stable_radix_argsort_from_positions(
            both ? *both : lane, lane_validity, positions, key.descending, false, key.nulls_first, device, cancel));
      }
      auto [values, validity] = QV_TRY(column(key.reg, rows_of));
      positions = QV_TRY(metal_stable_radix_argsort_from_positions(values, validity, positions, key.descending, true,
                                                                   key.nulls_first, device, cancel));
    }
    return positions;
  }

  // The first key's value at the `keep`-th row of its stable order, as an
  // ordered word (absent when that row's key is null), by a radix select:
  // a histogram of one byte a pass, from the highest, over the rows whose
  // higher bytes match the chosen ones.
  struct Threshold {
    bool present = false;
    std::uint64_t word = 0;
    // Every row still in play stays for the sort: the select stopped early
    // (they share only leading bytes with the threshold, and `word` is the
    // greatest key with them), or so few rows tie with the threshold that
    // sorting them all costs less than a second scan for the earliest.
    bool keep_tied = false;
  };

  // Adds up the per-tile histograms a key kernel wrote, W buckets a tile.
  template <std::size_t W>
  static Result<void> sum_tile_histograms(const Tensor& counts, std::uint64_t tiles, std::uint64_t (&histogram)[W]) {
    const frame::Bound bound = QV_TRY(frame::bind(counts));
    const auto* words =
        reinterpret_cast<const std::uint32_t*>(static_cast<const std::byte*>(bound.buffer->contents()) + bound.offset);
    for (std::uint64_t t = 0; t < tiles; ++t)
      for (std::size_t d = 0; d < W; ++d) histogram[d] += words[t * W + d];
    return {};
  }

  // The page's last row as a 1-based rank among the rows whose key is
  // present, once the nulls are placed first or last; none where that row
  // is itself a null one or lies past every present row.
  Result<std::optional<std::uint64_t>> rank_among_present(std::uint64_t nulls, const execution::ResidentRowSortKey& key,
                                                          std::uint64_t keep) const {
    if (nulls > rows) return fail(corrupt("Metal resident row key histogram is inconsistent"));
    if (key.nulls_first) {
      if (keep <= nulls) return std::nullopt;
      return keep - nulls;
    }
    if (keep > rows - nulls) return std::nullopt;
    return keep;
  }
  // Every present key lies in [0, spread], so a byte above spread's
  // highest is the same in every present row: its pass would find all the
  // rows still in play in that one bucket, and is not run. The first pass
  // run counts the nulls (every pass counts them all). The select stops
  // early as the string one does.
  Result<Threshold> threshold(const Tensor& values, const Tensor& validity, const execution::ResidentRowSortKey& key,
                              std::uint64_t keep, std::uint64_t spread) {
    constexpr std::uint64_t kTile = 1024;
    const std::uint64_t tiles = frame::groups_of(rows, kTile);
    Tensor counts = QV_TRY(pooled_column(work, metal, tiles * 257, DType::U32));
    std::uint64_t prefix = 0, rank = keep;  // rank: 1-based among the present rows still in play
    std::uint64_t in_play = 0;
    bool counted = false;
    for (std::uint32_t byte = 8; byte-- > 0;) {
      if (byte > 0 && (spread >> (8 * byte)) == 0) {
        // The byte of an ordered zero key, as the kernels order it.
        const std::uint64_t ordered = key.descending ? ~(std::uint64_t{1} << 63) : std::uint64_t{1} << 63;
        prefix |= ordered & (std::uint64_t{0xff} << (8 * byte));
        continue;
      }
      if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
      const HistogramArgs args{rows, kTile, prefix, byte, key.descending ? 1U : 0U};
      frame::Encoding e(metal);
      e.dispatch(set[shaders::RowProgramKernel::KeyHistogram], {values, validity, counts}, args,
                 frame::groups_of(tiles, kTileGroup), kTileGroup);
      QV_CHECK(e.commit());
      std::uint64_t histogram[257] = {};
      QV_CHECK(sum_tile_histograms(counts, tiles, histogram));
      if (!counted) {
        counted = true;
        const auto present = QV_TRY(rank_among_present(histogram[256], key, keep));
        if (!present) return Threshold{};
        rank = *present;
      }
      std::uint64_t below = 0, digit = 0;
      while (digit < 256 && below + histogram[digit] < rank) below += histogram[digit++];
      if (digit == 256) return fail(corrupt("Metal resident row key histogram is inconsistent"));
      rank -= below;
      prefix |= digit << (8 * byte);
      in_play = histogram[digit];
      // Few rows share the chosen bytes: every row up to the greatest key
      // with them is a candidate, and the sort orders them.
      if (byte > 0 && histogram[digit] <= kFewTiedRows)
        return Threshold{true, prefix | ((std::uint64_t{1} << (8 * byte)) - 1), true};
    }
    return Threshold{true, prefix, in_play <= kFewTiedRows};
  }

  // The same select for a string key, a byte position a pass from the
  // first: the threshold's bucket (the string ended, or its byte) is
  // chosen from the histogram of the rows still tied with it; a tied row
  // of a smaller bucket orders before it (`before`), of a larger one after.
  // What stays in `tied` equals the threshold's string, unless the select
  // stops once few rows are tied: the sort of the candidates then orders
  // them, as it orders rows tied on the first of several keys.
  Result<Threshold> text_threshold(const Tensor& validity, const Tensor& tied, const Tensor& before,
                                   const execution::ResidentRowSortKey& key, std::uint64_t keep) {
    constexpr std::uint64_t kTile = 1024;
    const std::uint64_t tiles = frame::groups_of(rows, kTile);
    const auto cap = caps.string_at(key.reg);
    if (!cap) return fail(ErrorCode::Internal, "materialized string sort lost its capacity");
    if (*cap > 0xFFFFFFFFULL) return fail(budget("Metal string sort width exceeds u32"));
    // A pass over every present row counts up to kAhead positions; while the
    // chosen buckets hold every present row, the next positions' counts are
    // already made, and their passes are not run.
    constexpr std::uint32_t kAhead = 4;
    Tensor counts = QV_TRY(pooled_column(work, metal, tiles * 258 * kAhead, DType::U32));
    const std::uint64_t reach = QV_TRY(string_reach(key.reg, *cap, Rows{}));
    const frame::Bound counted = QV_TRY(frame::bind(counts));
    const auto* tile_counts = reinterpret_cast<const std::uint32_t*>(
        static_cast<const std::byte*>(counted.buffer->contents()) + counted.offset);
    std::uint64_t ahead_from = 0, ahead_count = 0;  // the positions the last pass counted
    std::uint64_t rank = keep;
    const std::uint32_t ended = key.descending ? 256 : 0;
    // Each histogram after the first also takes the step of the position
    // before it; the last chosen bucket's step runs on its own. While every
    // chosen bucket holds every present row (a prefix all keys share), a
    // step would change no row, so none is taken until one would.
    std::uint32_t chosen = 0;
    bool every_row_tied = true;  // no step taken: `tied` and `before` are unwritten
    bool step_needed = false;
    for (std::uint64_t p = 0;; ++p) {
      if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
      TextArgs args{rows,
                    kTile,
                    1 + key.reg * rows,
                    file_words,
                    static_cast<std::uint32_t>(p),
                    key.descending ? 1U : 0U,
                    chosen,
                    !step_needed     ? 1U
                    : every_row_tied ? 3U
                                     : 2U,
                    kAhead,
                    0};
      if (step_needed) every_row_tied = false;
      // Counted by the last pass: only while no step is needed, so every
      // present row is still tied, as a pass for this position would count.
      const bool made = !step_needed && p > ahead_from && p < ahead_from + ahead_count;
      if (!made) {
        frame::Encoding e(metal);
        e.dispatch(set[shaders::RowProgramKernel::TextHistogram], {file, file, validity, tied, counts, before}, args,
                   frame::groups_of(tiles, kTileGroup), kTileGroup);
        QV_CHECK(e.commit());
        ahead_from = p;
        ahead_count = args.first == 1U ? kAhead : 1;
      }
      std::uint64_t histogram[258] = {};
      const std::uint64_t block = 258 * (p - ahead_from);
      for (std::uint64_t t = 0; t < tiles; ++t)
        for (std::size_t d = 0; d < 258; ++d) histogram[d] += tile_counts[t * 258 * kAhead + block + d];
      if (p == 0) {
        const auto present = QV_TRY(rank_among_present(histogram[257], key, keep));
        if (!present) return Threshold{};
        rank = *present;
      }
      std::uint64_t below = 0;
      std::uint32_t bucket = 0;
      while (bucket < 257 && below + histogram[bucket] < rank) below += histogram[bucket++];
      if (bucket == 257) return fail(corrupt("Metal resident row key histogram is inconsistent"));
      std::uint64_t counted_rows = 0;  // the rows this pass counted, nulls aside
      for (std::uint32_t b = 0; b < 257; ++b) counted_rows += histogram[b];
      step_needed = !every_row_tied || histogram[bucket] != counted_rows;
      rank -= below;
      chosen = bucket;
      const bool exact = bucket == ended || p + 1 >= reach;
      if (exact || histogram[bucket] <= kFewTiedRows) {
        args.chosen = bucket;
        args.first = every_row_tied ? 1U : 0U;
        frame::Encoding e(metal);
        e.dispatch(set[shaders::RowProgramKernel::TextStep], {file, file, validity, tied, before}, args,
                   frame::groups_of(rows, kGroup), kGroup);
        QV_CHECK(e.commit());
        return Threshold{true, 0, histogram[bucket] <= kFewTiedRows};
      }
    }
  }

  // The rows a page of `keep` rows is cut from: only rows whose first key
  // orders at or before the first key of the page's last row can be on
  // it. With one key, the rows before it and the earliest rows tied with
  // it make the page; with more, every tied row stays, for the later keys
  // to decide. Absent when that is every row.
  Result<std::optional<std::vector<std::uint32_t>>> candidates(std::uint64_t keep) {
    const auto& first = request.sort_keys[0];
    // Rows tied on a temporal key's primary word are ordered by its lanes,
    // so they all stay for the sort, as with further keys.
    bool one_key = request.sort_keys.size() == 1 && !lane_type(request.program.instructions[first.reg].output_type);
    const tensor::Device device = tensor::Device::metal(metal);
    std::uint64_t spread = UINT64_MAX;
    auto [values, validity] = QV_TRY(column(first.reg, Rows{}, std::nullopt, &spread));
    const bool text = is_string(first.reg);
    Tensor flag_less = QV_TRY(pooled_column(work, metal, text ? rows : 1, DType::U8));
    Tensor flag_tied = QV_TRY(pooled_column(work, metal, text ? rows : 1, DType::U8));
    const Threshold limit = text ? QV_TRY(text_threshold(validity, flag_tied, flag_less, first, keep))
                                 : QV_TRY(threshold(values, validity, first, keep, spread));
    if (!limit.present && !first.nulls_first) return std::optional<std::vector<std::uint32_t>>{};
    if (limit.keep_tied) one_key = false;
    Tensor before = QV_TRY(pooled_column(work, metal, rows, DType::U8));
    Tensor tied = QV_TRY(pooled_column(work, metal, one_key ? rows : 1, DType::U8));
    const CandidateArgs args{rows,
                             limit.word,
                             limit.present ? 1U : 0U,
                             first.descending ? 1U : 0U,
                             first.nulls_first ? 1U : 0U,
                             one_key ? 1U : 0U,
                             text ? 1U : 0U,
                             0};
    frame::Encoding e(metal);
    e.dispatch(set[shaders::RowProgramKernel::KeyCandidates], {values, validity, before, tied, flag_less, flag_tied},
               args, frame::groups_of(rows, kGroup), kGroup);
    QV_CHECK(e.commit());
    const Tensor chosen = QV_TRY(selected_positions_with_deadline(before, rows, device, cancel, std::nullopt));
    std::vector<std::uint32_t> ids = QV_TRY(read_column<std::uint32_t>(chosen));
    if (!one_key) {
      if (ids.size() == rows) return std::optional<std::vector<std::uint32_t>>{};
      return std::optional{std::move(ids)};
    }
    // The rows before the threshold are fewer than the page; the earliest
    // tied rows fill it, in row order as the stable order has them.
    if (ids.size() >= keep) return fail(corrupt("Metal resident row key histogram is inconsistent"));
    const Tensor ties = QV_TRY(selected_positions_with_deadline(tied, rows, device, cancel, std::nullopt));
    const std::uint64_t need = keep - ids.size();
    if (ties.elem_count() < need) return fail(corrupt("Metal resident row key histogram is inconsistent"));
    const std::vector<std::uint32_t> first_ties =
        QV_TRY(read_column<std::uint32_t>(frame::lift_value(ties.narrow(0, 0, need))));
    std::vector<std::uint32_t> merged(ids.size() + need);
    std::merge(ids.begin(), ids.end(), first_ties.begin(), first_ties.end(), merged.begin());
    return std::optional{std::move(merged)};
  }

  // A short page under any first key: each tile's first `keep` rows in
  // the full order (see qv_row_program_page_select), in row order. The
  // page is among them, and the sort of them orders it as the sort of
  // every row would (ties by row). One pass over the keys' lanes, where a
  // fixed-width key's threshold takes a histogram pass, its flags and two
  // compactions. Absent where the page is too long for a tile's buffer,
  // the tiles' rows would not be few beside every row, or a tile met a key
  // it could not read.
  Result<std::optional<std::vector<std::uint32_t>>> tile_candidates(std::uint64_t keep) {
    constexpr std::uint64_t kMaxKeep = 1024, kMaxTileRows = 16384, kMinTileRows = 1024, kTiles = 64;
    // About kTiles tiles; past kTiles full tiles, more of them.
    const std::uint64_t tile_rows =
        std::min(kMaxTileRows, std::max(kMinTileRows, (frame::groups_of(rows, kTiles) + 31) / 32 * 32));
    const std::uint64_t tiles = frame::groups_of(rows, tile_rows);
    if (!page_select_enabled.load(std::memory_order_relaxed) || keep == 0 || keep > kMaxKeep || rows > 0xFFFFFFFFULL ||
        keep * tiles * 8 > rows)
      return std::optional<std::vector<std::uint32_t>>{};
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    const Tensor keys = QV_TRY(upload_i64(metal, key_words(), "quorvanta resident row page keys"));
    Tensor kept = QV_TRY(pooled_column(work, metal, tiles * keep, DType::U32));
    Tensor counts = QV_TRY(pooled_column(work, metal, tiles, DType::U32));
    const ProofArgs args{rows,
                         keep,
                         0,
                         file_words,
                         static_cast<std::uint32_t>(request.program.instructions.size()),
                         static_cast<std::uint32_t>(request.sort_keys.size()),
                         0,
                         static_cast<std::uint32_t>(tile_rows)};
    frame::Encoding e(metal);
    e.dispatch(set[shaders::RowProgramKernel::PageSelect], {file, file, keys, kept, counts}, args, tiles, 1);
    QV_CHECK(e.commit());
    const frame::Bound held = QV_TRY(frame::bind(counts));
    const frame::Bound rows_of = QV_TRY(frame::bind(kept));
    const auto* count_words =
        reinterpret_cast<const std::uint32_t*>(static_cast<const std::byte*>(held.buffer->contents()) + held.offset);
    const auto* row_words = reinterpret_cast<const std::uint32_t*>(
        static_cast<const std::byte*>(rows_of.buffer->contents()) + rows_of.offset);
    std::uint64_t total = 0;
    for (std::uint64_t t = 0; t < tiles; ++t) {
      if (count_words[t] == 0xFFFFFFFFU) return std::optional<std::vector<std::uint32_t>>{};
      const std::uint64_t expected = std::min(keep, rows - t * tile_rows);
      if (count_words[t] != expected) return fail(corrupt("Metal resident row page select is inconsistent"));
      total += expected;
    }
    std::vector<std::uint32_t> ids;
    ids.reserve(total);
    for (std::uint64_t t = 0; t < tiles; ++t) {
      const std::uint32_t* from = row_words + t * keep;
      for (std::uint32_t i = 0; i < count_words[t]; ++i) {
        // Ascending within the tile and inside it, so the whole is too.
        if (from[i] < t * tile_rows || from[i] >= std::min(rows, (t + 1) * tile_rows) ||
            (!ids.empty() && from[i] <= ids.back()))
          return fail(corrupt("Metal resident row page select is inconsistent"));
        ids.push_back(from[i]);
      }
    }
    return std::optional{std::move(ids)};
  }

  // The first `keep` rows of the sort order. Where the page is shorter
  // than the rows, only its candidate rows are sorted (the tiles' kept
  // rows, else the rows up to the first key's threshold); else every row,
  // a stable radix pass a key from the least significant.
  Result<std::vector<std::int64_t>> order(std::uint64_t keep) {
    std::vector<std::int64_t> out;
    if (keep < rows) {
      std::optional<std::vector<std::uint32_t>> chosen = QV_TRY(tile_candidates(keep));
      if (!chosen) chosen = QV_TRY(candidates(keep));
      sort_candidates.store(chosen ? chosen->size() : 0, std::memory_order_relaxed);
      if (chosen) {
        const Tensor ids = QV_TRY(upload_column<std::uint32_t>(metal, std::span(*chosen), DType::U32,
                                                               "quorvanta resident row sort candidates"));
        const Rows subset{&ids, chosen->size()};
        const Tensor sorted = QV_TRY(sort_rows(subset));
        const std::vector<std::int64_t> at = QV_TRY(read_i64(sorted));
        for (std::uint64_t k = 0; k < std::min<std::uint64_t>(keep, at.size()); ++k) {
          if (at[k] < 0 || static_cast<std::uint64_t>(at[k]) >= chosen->size())
            return fail(corrupt("Metal resident row sorter returned an invalid position"));
          out.push_back((*chosen)[static_cast<std::size_t>(at[k])]);
        }
      }
    }
    if (out.empty()) out = QV_TRY(read_i64(QV_TRY(sort_rows(Rows{}))));
    if (out.size() < keep) return fail(corrupt("Metal resident row sorter returned too few positions"));
    out.resize(keep);
    return out;
  }
};

}  // namespace

std::uint64_t row_sort_candidates_for_testing() noexcept { return sort_candidates.load(std::memory_order_relaxed); }
void set_row_page_select_for_testing(bool enabled) noexcept {
  page_select_enabled.store(enabled, std::memory_order_relaxed);
}

void set_row_image_streamed_bytes_for_testing(std::uint64_t bytes) noexcept {
  streamed_image_bytes.store(bytes, std::memory_order_relaxed);
}

std::uint64_t row_image_streamed_bytes_default() noexcept { return kStreamedImageBytes; }

bool device_graph_load(Code code) {
  return code == Code::LoadBoolean || code == Code::LoadInteger || code == Code::LoadFloat ||
         code == Code::LoadString || code == Code::LoadDate || code == Code::LoadLocalTime ||
         code == Code::LoadZonedTime || code == Code::LoadLocalDateTime || code == Code::LoadZonedDateTime ||
         code == Code::DurationAccessor;
}

Result<void> device_row_program_supported(const ResidentRowProgramRequest& request) {
  const auto& program = request.program;
  for (const auto& ins : program.instructions) {
    if (!carried_type(ins.output_type))
      return fail(refused("registers other than Boolean, integer, float, string, date and local-time ones"));
    if (device_graph_load(ins.operation.code)) continue;
    if (opcode_of(ins) == 0) return fail(refused("this instruction"));
    if (ins.operation.code == Code::Input && ins.operation.column.type != ins.output_type)
      return fail(refused("a literal column of another kind than its register"));
    // Zoned date-times come from graph rows, with their zone names in a
    // side's dictionary, and move by a constant duration.
    if (ins.output_type == Type::ZonedDateTime && ins.operation.code != Code::LoadZonedDateTime &&
        ins.operation.code != Code::TemporalAddDuration && ins.operation.code != Code::Input)
      return fail(refused("zoned date-times other than loads, literal rows and moves"));
  }
  if (program.instructions.empty() || program.instructions.size() > execution::kResidentRowMaxInstructions)
    return fail(refused("this instruction count"));
  return {};
}

Result<void> prove_row_positions(const tensor::MetalDevice& metal, const ResidentRowProgramRequest& request,
                                 std::span<const std::int64_t> evaluated, std::uint64_t rows,
                                 const std::vector<std::int64_t>& positions, std::uint64_t first_row, bool complete) {
  const auto pipelines = frame::lift(shaders::metal_row_program_pipelines(metal));
  if (!pipelines) return fail(pipelines.error());
  // The evaluated file as given holds a validity word a register and row;
  // the device's lanes hold their first byte (qv_rowprog_validity_lane).
  std::vector<std::int64_t> words(evaluated.begin(), evaluated.end());
  const std::uint64_t count = request.program.instructions.size();
  if (words.size() >= 1 + 2 * count * rows) {
    for (std::uint64_t r = 0; r < count; ++r) {
      std::int64_t* lane = words.data() + 1 + count * rows + r * rows;
      const std::vector<std::int64_t> given(lane, lane + rows);
      std::fill(lane, lane + rows, 0);
      for (std::uint64_t x = 0; x < rows; ++x)
        reinterpret_cast<std::uint8_t*>(lane)[x] = static_cast<std::uint8_t>(given[x]);
    }
  }
  const std::vector<std::int64_t> none;
  const types::CancellationToken token;
  auto image = QV_TRY(upload_i64(metal, none, "quorvanta resident row property image"));
  auto metadata = QV_TRY(upload_i64(metal, none, "quorvanta resident row metadata"));
  auto registers = QV_TRY(upload_i64(metal, words, "quorvanta resident row registers"));
  DeviceWork work(metal);
  RowProgramRun run{metal,
                    work,
                    request,
                    *pipelines,
                    token,
                    rows,
                    words.size(),
                    1,
                    1,
                    0,
                    std::move(image),
                    std::move(metadata),
                    std::move(registers)};
  std::uint64_t fixed_words = 1 + (2 * request.program.instructions.size() + 1) * rows;
  run.sidecars = QV_TRY(sidecar_bases(request.program.instructions, rows, fixed_words));
  run.caps = QV_TRY(request.program.register_capacities());
  return run.prove(positions, first_row, complete);
}

// A projection's words beyond its values and validity: a string's packed
// bytes, ceil(m x capacity / 8); a time's offsets or a local date-time's
// nanoseconds, m; a zoned date-time's nanoseconds and zone lengths, 2m,
// and its zone names packed at its zone capacity; 0 for the other types.
Result<std::uint64_t> packed_words(const ResidentRowProgramRequest& request,
                                   const execution::ResidentRowRegisterCapacities& caps, std::uint16_t reg,
                                   std::uint64_t m, std::uint64_t* capacity = nullptr) {
  if (reg >= request.program.instructions.size())
    return fail(ErrorCode::QueryType, "resident row projection names an absent register");
  if (capacity) *capacity = 0;
  const Type type = request.program.instructions[reg].output_type;
  if (type == Type::ZonedTime || type == Type::LocalDateTime) return m;
  if (type != Type::String && type != Type::ZonedDateTime) return std::uint64_t{0};
  const auto cap = type == Type::String ? caps.string_at(reg) : caps.timezone_at(reg);
  if (!cap) return fail(ErrorCode::Internal, "Metal projected string capacity disappeared");
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(m, *cap, &bytes))
    return fail(budget("Metal projected variable-width byte arena overflow"));
  if (capacity) *capacity = *cap;
  const std::uint64_t packed = bytes / 8 + (bytes % 8 != 0 ? 1 : 0);
  if (type == Type::String) return packed;
  if (packed > UINT64_MAX - 2 * m) return fail(budget("Metal projected variable-width byte arena overflow"));
  return 2 * m + packed;
}

Result<std::uint64_t> row_packet_words(const ResidentRowProgramRequest& request,
                                       const execution::ResidentRowRegisterCapacities& caps, std::uint64_t m) {
  const std::uint64_t q = request.manifest.obligations().size();
  std::uint64_t section = 0, sections = 0, total = 0;
  if (__builtin_mul_overflow(m, 2, &section) || __builtin_add_overflow(section, 2, &section))
    return fail(budget("Metal row projection packet overflow"));
  for (std::uint16_t reg : request.projections) {
    const std::uint64_t packed = QV_TRY(packed_words(request, caps, reg, m));
    if (__builtin_add_overflow(sections, section, &sections) || __builtin_add_overflow(sections, packed, &sections))
      return fail(budget("Metal row projection packet overflow"));
  }
  if (__builtin_add_overflow(20 + 9 * q, m, &total) || __builtin_add_overflow(total, sections, &total))
    return fail(budget("Metal resident typed-row allocation shape overflow"));
  return total;
}

Result<std::uint64_t> row_packet_words(const ResidentRowProgramRequest& request, std::uint64_t m) {
  return row_packet_words(request, QV_TRY(request.program.register_capacities()), m);
}

// Whether the `len` bytes at `name` are valid UTF-8: a word at a time
// where they are ASCII (a zone name nearly always is), reading at most
// `room` bytes; else the full check.
bool valid_zone_name(const std::uint8_t* name, std::uint64_t len, std::uint64_t room) {
  if (len <= 32 && room >= (len + 7) / 8 * 8) {
    std::uint64_t high = 0;
    for (std::uint64_t i = 0; i < len; i += 8) {
      std::uint64_t w = 0;
      std::memcpy(&w, name + i, 8);
      if (len - i < 8) w &= (std::uint64_t{1} << (8 * (len - i))) - 1;
      high |= w;
    }
    if ((high & 0x8080808080808080ULL) == 0) return true;
  }
  return types::document::is_valid_utf8(name, len);
}

// Copies a name of `len` bytes to `out`: whole words up to 32 bytes when
// both sides have room for them (the bytes past the name land where the
// next names are written after it), else exactly.
void copy_zone_name(std::uint8_t* out, std::uint64_t out_room, const std::uint8_t* name, std::uint64_t len,
                    std::uint64_t room) {
  const std::uint64_t words = (len + 7) / 8;
  if (len <= 32 && out_room >= 8 * words && room >= 8 * words) {
    for (std::uint64_t i = 0; i < words; ++i) std::memcpy(out + 8 * i, name + 8 * i, 8);
    return;
  }
  std::memcpy(out, name, len);
}

// A zoned date-time section's names: each row's length (within its slot,
// 0 on a null row), then its slot's bytes, valid UTF-8. The lengths are
// checked first, over the pool, which places every row's bytes; then each
// row's name is checked as it is copied, read once. The first failing
// row's error is the one reported, as a pass in row order would report
// it.
Result<void> decode_zone_names(std::span<const std::int64_t> packet, std::uint64_t lengths, const std::uint8_t* bytes,
                               std::uint64_t packed_bytes, std::uint64_t capacity, std::uint64_t m,
                               execution::ResidentRowColumn& column) {
  static constexpr std::string_view kErrors[] = {"Metal projected zone name length exceeds its admitted slot",
                                                 "Metal projected zone name slot is truncated",
                                                 "Metal projected zone name is not valid UTF-8"};
  struct Chunk {
    std::uint64_t first_bad = UINT64_MAX;  // the first row whose length fails
    std::size_t error = 0;
    std::uint64_t bytes = 0;  // of the rows before it
    std::uint64_t first_bad_name = UINT64_MAX;
  };
  const std::uint64_t chunks = (m + kHostGrain - 1) / kHostGrain;
  std::vector<Chunk> parts(chunks);
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks, 1), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t c = r.begin(); c < r.end(); ++c) {
      Chunk& part = parts[c];
      const std::uint64_t end = std::min(m, (c + 1) * kHostGrain);
      for (std::uint64_t k = c * kHostGrain; k < end; ++k) {
        const std::int64_t length = packet[lengths + k];
        std::size_t error = 0;
        bool bad =
            length < 0 || static_cast<std::uint64_t>(length) > capacity || (column.validity[k] == 0 && length != 0);
        const auto len = static_cast<std::uint64_t>(length);
        const std::uint64_t at = k * capacity;
        if (!bad && (at > packed_bytes || len > packed_bytes - at)) bad = true, error = 1;
        if (bad) {
          part.first_bad = k;
          part.error = error;
          break;
        }
        part.bytes += len;
      }
    }
  });
  // The rows up to the first whose length fails: no other row can decide
  // the error, and their bytes are all the column can hold.
  std::uint64_t used = 0, total = 0;
  while (used < chunks) {
    total += parts[used].bytes;
    if (parts[used++].first_bad != UINT64_MAX) break;
  }
  if (total >= (std::uint64_t{1} << 32)) {
    // Past 32-bit offsets somewhere before it: the row it happens at
    // decides, in order.
    std::uint64_t sum = 0;
    for (std::uint64_t k = 0; k < m; ++k) {
      const std::int64_t length = packet[lengths + k];
      if (length < 0 || static_cast<std::uint64_t>(length) > capacity || (column.validity[k] == 0 && length != 0))
        return fail(corrupt(kErrors[0]));
      const auto len = static_cast<std::uint64_t>(length);
      const std::uint64_t at = k * capacity;
      if (at > packed_bytes || len > packed_bytes - at) return fail(corrupt(kErrors[1]));
      if (!types::document::is_valid_utf8(bytes + at, len)) return fail(corrupt(kErrors[2]));
      if (sum + len >= (std::uint64_t{1} << 32)) return fail(corrupt("Metal projected zone names exceed u32"));
      sum += len;
    }
    // The rows before the one the lengths stop at pass 2^32 bytes.
    return fail(corrupt("Metal projected zone names exceed u32"));
  }
  reserve_huge(column.offsets, m + 1);
  column.offsets.assign(m + 1, 0);
  reserve_huge(column.bytes, total);
  column.bytes.resize(total);
  std::vector<std::uint64_t> starts(used + 1, 0);
  for (std::uint64_t c = 0; c < used; ++c) starts[c + 1] = starts[c] + parts[c].bytes;
  std::uint8_t* out = column.bytes.data();
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, used, 1), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t c = r.begin(); c < r.end(); ++c) {
      Chunk& part = parts[c];
      std::uint64_t at_byte = starts[c];
      const std::uint64_t end = std::min({m, (c + 1) * kHostGrain, part.first_bad});
      for (std::uint64_t k = c * kHostGrain; k < end; ++k) {
        const auto len = static_cast<std::uint64_t>(packet[lengths + k]);
        const std::uint8_t* name = bytes + k * capacity;
        const std::uint64_t room = packed_bytes - k * capacity;
        if (!valid_zone_name(name, len, room)) {
          part.first_bad_name = k;
          break;
        }
        copy_zone_name(out + at_byte, starts[c + 1] - at_byte, name, len, room);
        at_byte += len;
        column.offsets[k + 1] = static_cast<std::uint32_t>(at_byte);
      }
    }
  });
  for (std::uint64_t c = 0; c < used; ++c) {
    if (parts[c].first_bad_name != UINT64_MAX) return fail(corrupt(kErrors[2]));
    if (parts[c].first_bad != UINT64_MAX) return fail(corrupt(kErrors[parts[c].error]));
  }
  return {};
}

// A time's offsets or a date-time's nanoseconds (a null row's lane and
// value 0), over the pool; the first failing row's error is the one
// reported.
Result<void> decode_temporal_lane(std::span<const std::int64_t> lane, execution::ResidentRowColumn& column) {
  const std::uint64_t m = lane.size();
  const bool time = column.type == Type::ZonedTime;
  if (time) {
    reserve_huge(column.offset_seconds, m);
    column.offset_seconds.resize(m);
  } else {
    reserve_huge(column.nanos, m);
    column.nanos.resize(m);
  }
  // Each stretch's first failing row and its error (1 a null row's lane, 2
  // an out-of-range word).
  const std::uint64_t chunks = (m + kHostGrain - 1) / kHostGrain;
  std::vector<int> errors(chunks, 0);
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks, 1), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t c = r.begin(); c < r.end(); ++c) {
      const std::uint64_t end = std::min(m, (c + 1) * kHostGrain);
      for (std::uint64_t k = c * kHostGrain; k < end; ++k) {
        const std::int64_t w = lane[k];
        int error = 0;
        if (column.validity[k] == 0 && (w != 0 || column.ints[k] != 0)) {
          error = 1;
        } else if (time ? (w < INT32_MIN || w > INT32_MAX) : (w < 0 || w >= 1'000'000'000)) {
          error = 2;
        }
        if (error != 0) {
          errors[c] = error;
          break;
        }
        if (time) {
          column.offset_seconds[k] = static_cast<std::int32_t>(w);
        } else {
          column.nanos[k] = static_cast<std::uint32_t>(w);
        }
      }
    }
  });
  for (const int error : errors) {
    if (error == 1) return fail(corrupt("Metal resident row packet contains a temporal lane of a null row"));
    if (error == 2)
      return fail(corrupt(time ? "Metal resident row packet contains an invalid time offset"
                               : "Metal resident row packet contains invalid datetime nanoseconds"));
  }
  return {};
}

// A string section's rows: each row's length (within its slot, 0 on a
// null row), then its slot's bytes, valid UTF-8. The rows are checked over
// the pool, a chunk a task, each chunk summing its rows' bytes up to its
// first failing row; the first failing row in row order, or the 32-bit
// bound passed before it, names the error, as a pass in row order would.
// Then each chunk copies its rows at its place in the column.
Result<void> decode_string_slots(std::span<const std::int64_t> lengths, const std::uint8_t* bytes,
                                 std::uint64_t packed_bytes, std::uint64_t capacity,
                                 execution::ResidentRowColumn& column) {
  static constexpr std::string_view kErrors[] = {
      "Metal projected string length exceeds usize", "Metal projected string length exceeds its admitted slot",
      "Metal projected string slot is truncated", "Metal projected string is not valid UTF-8"};
  struct Chunk {
    std::uint64_t first_bad = UINT64_MAX;
    std::size_t error = 0;
    std::uint64_t bytes = 0;  // of the rows before the first failing one
  };
  const std::uint64_t m = lengths.size();
  const std::uint64_t chunks = (m + kHostGrain - 1) / kHostGrain;
  std::vector<Chunk> parts(chunks);
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks, 1), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t c = r.begin(); c < r.end(); ++c) {
      Chunk& part = parts[c];
      const std::uint64_t end = std::min(m, (c + 1) * kHostGrain);
      for (std::uint64_t k = c * kHostGrain; k < end; ++k) {
        const std::int64_t length = lengths[k];
        const auto len = static_cast<std::uint64_t>(length);
        const std::uint64_t at = k * capacity;
        std::size_t error = 4;
        if (length < 0) {
          error = 0;
        } else if (len > capacity || (column.validity[k] == 0 && len != 0)) {
          error = 1;
        } else if (at > packed_bytes || len > packed_bytes - at) {
          error = 2;
        } else if (!types::document::is_valid_utf8(bytes + at, len)) {
          error = 3;
        }
        if (error != 4) {
          part.first_bad = k;
          part.error = error;
          break;
        }
        part.bytes += len;
      }
    }
  });
  // Only the rows before the first failing one are copied; should their
  // bytes reach 2^32, a row among them passes the bound first.
  std::uint64_t used = 0, total = 0;
  const Chunk* failed = nullptr;
  while (used < chunks) {
    total += parts[used].bytes;
    if (parts[used++].first_bad != UINT64_MAX) {
      failed = &parts[used - 1];
      break;
    }
  }
  if (total >= (std::uint64_t{1} << 32)) return fail(corrupt("Metal projected string bytes exceed u32"));
  if (failed != nullptr) return fail(corrupt(kErrors[failed->error]));
  reserve_huge(column.offsets, m + 1);
  column.offsets.assign(m + 1, 0);
  reserve_huge(column.bytes, total);
  column.bytes.resize(total);
  std::vector<std::uint64_t> starts(chunks + 1, 0);
  for (std::uint64_t c = 0; c < chunks; ++c) starts[c + 1] = starts[c] + parts[c].bytes;
  std::uint8_t* out = column.bytes.data();
  std::uint32_t* offsets = column.offsets.data();
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, chunks, 1), [&](const tbb::blocked_range<std::uint64_t>& r) {
    for (std::uint64_t c = r.begin(); c < r.end(); ++c) {
      std::uint64_t at_byte = starts[c];
      const std::uint64_t end = std::min(m, (c + 1) * kHostGrain);
      for (std::uint64_t k = c * kHostGrain; k < end; ++k) {
        const auto len = static_cast<std::uint64_t>(lengths[k]);
        if (len != 0) std::memcpy(out + at_byte, bytes + k * capacity, len);
        at_byte += len;
        offsets[k + 1] = static_cast<std::uint32_t>(at_byte);
      }
    }
  });
  return {};
}

Result<DecodedRowPacket> decode_row_packet(std::span<const std::int64_t> packet,
                                           const ResidentRowProgramRequest& request,
                                           const execution::ResidentRowRegisterCapacities* capacities) {
  auto word = [&](std::size_t i) { return static_cast<std::uint64_t>(packet[i]); };
  if (packet.size() < 20 || word(0) != kRowPacketMagic)
    return fail(corrupt("Metal resident row packet has an invalid header"));
  switch (word(1)) {
    case 0: break;
    case 1: return fail(ErrorCode::QueryType, "integer arithmetic overflow");
    case 2: return fail(ErrorCode::QueryType, "modulo by zero");
    case 3: return fail(corrupt("Metal resident row evaluator rejected its instruction descriptor"));
    case 4: return fail(ErrorCode::QueryType, "integer negation overflow");
    case 5: return fail(corrupt("Metal resident row device proof rejected result publication"));
    case 6: return fail(evaluation_error(request, 6));
    case 7: return fail(evaluation_error(request, 7));
    default: return fail(corrupt("Metal resident row packet has an unknown completion status"));
  }
  const std::uint64_t n = word(14), m = word(15);
  if (request.pipeline.max_output_rows < n)
    return fail(corrupt("wrapped resident pipeline returned more rows than admitted"));
  const std::uint64_t e = request.take(n);
  if (request.max_output_rows < e) return fail(budget("resident row program result exceeds its output budget"));
  const std::uint64_t p = request.projections.size();
  const std::uint64_t q = request.manifest.obligations().size();
  const execution::ResidentRowRegisterCapacities caps =
      capacities ? *capacities : QV_TRY(request.program.register_capacities());
  const std::uint64_t expected = QV_TRY(row_packet_words(request, caps, m));
  if (word(15) != m || word(16) != m || m != e || word(17) != p || packet.size() != expected || word(18) != q) {
    std::vector<std::int64_t> header(packet.begin(), packet.begin() + 20);
    return fail(corrupt(fmt::format(
        "Metal resident row packet has an invalid cardinality or result shape: input={}, output={}/{}, sources={}, "
        "projections={}/{}, receipts={}/{}, words={}/{}, header={}",
        n, m, e, word(16), word(17), p, word(18), q, packet.size(), expected, header)));
  }
  DecodedRowPacket out;
  out.input_rows = n;
  out.scratch_bytes = word(19);
  reserve_huge(out.source_positions, m);
  for (std::uint64_t k = 0; k < m; ++k) {
    if (word(20 + k) >= n) return fail(corrupt("Metal resident row packet contains an invalid source position"));
    out.source_positions.push_back(word(20 + k));
  }
  std::uint64_t cursor = 20 + m;
  for (std::uint64_t s = 0; s < p; ++s) {
    const std::uint64_t reg = word(cursor), type = word(cursor + 1);
    // The section's width follows from its register, so it must be the
    // request's.
    if (reg > 0xFFFF || reg != request.projections[s])
      return fail(corrupt("Metal resident row packet contains an invalid projection register"));
    if ((type < 1 || type > 9) || type != static_cast<std::uint64_t>(request.program.instructions[reg].output_type))
      return fail(corrupt("Metal resident row packet contains an invalid projection type"));
    ResidentRowColumn column = ResidentRowColumn::empty(static_cast<Type>(type));
    reserve_huge(column.validity, m);
    column.validity.resize(m);
    // The validity is the section's last column of m words: after a
    // temporal's lane, and a zoned date-time's name lengths.
    const std::uint64_t columns = type == 9 ? 3 : type >= 7 ? 2 : 1;
    const std::uint64_t values = cursor + 2, validity = cursor + 2 + columns * m;
    std::atomic<bool> invalid{false};
    host_rows(m, [&](std::uint64_t lo, std::uint64_t hi) {
      bool bad = false;
      for (std::uint64_t k = lo; k < hi; ++k) {
        const std::uint64_t v = word(validity + k);
        if (v > 1) bad = true;
        column.validity[k] = static_cast<std::uint8_t>(v);
      }
      if (bad) invalid.store(true, std::memory_order_relaxed);
    });
    if (invalid.load()) return fail(corrupt("Metal resident row packet contains invalid projection validity"));
    std::uint64_t capacity = 0;
    const std::uint64_t packed = QV_TRY(packed_words(request, caps, static_cast<std::uint16_t>(reg), m, &capacity));
    if (type == 1) {
      column.bytes.resize(m);
      for (std::uint64_t k = 0; k < m; ++k) {
        if (word(values + k) > 1) return fail(corrupt("Metal resident row packet contains an invalid Boolean value"));
        column.bytes[k] = static_cast<std::uint8_t>(word(values + k));
      }
    } else if (type == 2 || type == 5 || type == 6) {
      reserve_huge(column.ints, m);
      column.ints.assign(packet.begin() + static_cast<std::ptrdiff_t>(values),
                         packet.begin() + static_cast<std::ptrdiff_t>(values + m));
    } else if (type == 3) {
      column.floats.resize(m);
      for (std::uint64_t k = 0; k < m; ++k) column.floats[k] = std::bit_cast<double>(packet[values + k]);
    } else if (type >= 7) {
      // The register's lane after its values: a time's offsets, the
      // nanoseconds of the date-times; a null row's are 0.
      const std::uint64_t lane = cursor + 2 + m;
      reserve_huge(column.ints, m);
      column.ints.assign(packet.begin() + static_cast<std::ptrdiff_t>(values),
                         packet.begin() + static_cast<std::ptrdiff_t>(values + m));
      QV_CHECK(decode_temporal_lane(packet.subspan(lane, m), column));
      if (type == 9) {
        // Zone names: their lengths after the lane, then (past the
        // validity) the names a slot of the zone capacity each.
        const std::uint64_t lengths = lane + m;
        const auto* bytes = reinterpret_cast<const std::uint8_t*>(packet.data() + validity + m);
        const std::uint64_t packed_bytes = 8 * (packed - 2 * m);
        QV_CHECK(decode_zone_names(packet, lengths, bytes, packed_bytes, capacity, m, column));
      }
    } else {
      const auto* bytes = reinterpret_cast<const std::uint8_t*>(packet.data() + cursor + 2 + 2 * m);
      QV_CHECK(decode_string_slots(packet.subspan(values, m), bytes, 8 * packed, capacity, column));
    }
    out.projections.push_back({static_cast<std::uint16_t>(reg), std::move(column)});
    cursor += 2 + 2 * m + packed;
  }
  for (std::uint64_t r = 0; r < q; ++r, cursor += 9) {
    const std::uint64_t kind = word(cursor + 3);
    if (kind != kExpressionKind && kind != kSortKind)
      return fail(corrupt("Metal row packet contains an invalid receipt kind"));
    if (word(cursor + 4) != kExpressionScope)
      return fail(corrupt("Metal row packet contains an invalid receipt scope"));
    if (word(cursor + 5) >= 65536) return fail(corrupt("Metal row receipt scope exceeds u16"));
    if (word(cursor + 8) != 2) return fail(corrupt("Metal row packet contains a non-Metal completion marker"));
    execution::ResidentExecutionReceipt receipt;
    receipt.execution = execution::ResidentExecutionId{word(cursor), word(cursor + 1)};
    receipt.obligation.id = word(cursor + 2);
    receipt.obligation.kind =
        kind == kSortKind ? execution::ResidentObligationKind::Sort : execution::ResidentObligationKind::Expression;
    receipt.obligation.scope = execution::ResidentObligationScope::of(
        execution::ResidentObligationScope::Kind::Expression, static_cast<std::uint16_t>(word(cursor + 5)));
    receipt.input_cardinality = word(cursor + 6);
    receipt.output_cardinality = word(cursor + 7);
    receipt.completion = execution::ResidentDeviceCompletion::Metal;
    out.receipts.push_back(receipt);
  }
  if (cursor != packet.size()) return fail(corrupt("Metal row packet has trailing words"));
  return out;
}

namespace {

// A load the device gathers from the resident image, at its graph rows.
struct DeviceGraphLoad {
  Tensor sources;  // u32 entity rows, one a graph row
  DeviceGraphColumn column;
};
struct DeviceGraphInputs {
  std::vector<std::optional<DeviceGraphLoad>> loads;  // by instruction
  const DeviceStringTable* node = nullptr;
  const DeviceStringTable* edge = nullptr;
};

Result<execution::ResidentRowProgramResultParts> run_rows(
    const tensor::MetalDevice& metal, const ResidentRowProgramRequest& request, std::uint64_t scratch_bytes,
    const types::CancellationToken& cancel, std::optional<std::uint64_t> graph_rows, const DeviceGraphInputs* graph,
    const execution::ResidentRowRegisterCapacities* capacities = nullptr);

}  // namespace

Result<execution::ResidentRowProgramResultParts> run_device_row_program(
    const tensor::MetalDevice& metal, const ResidentRowProgramRequest& request, std::uint64_t scratch_bytes,
    const types::CancellationToken& cancel, std::optional<std::uint64_t> graph_rows,
    const execution::ResidentRowRegisterCapacities* capacities) {
  return run_rows(metal, request, scratch_bytes, cancel, graph_rows, nullptr, capacities);
}

namespace {

// Writes each graph load's value and validity lanes into the image, read
// on the device from its column at the load's entity rows.
Result<void> gather_graph_loads(const tensor::MetalDevice& metal, const shaders::MetalRowProgramPipelines& set,
                                const std::vector<execution::ResidentRowInstruction>& instructions,
                                const DeviceGraphInputs& graph, const std::vector<std::uint32_t>& ordinal,
                                const std::vector<std::uint64_t>& aux, std::uint64_t rows, const Tensor& image,
                                std::uint64_t image_words) {
  if (rows == 0) return {};
  frame::Encoding e(metal);
  for (std::uint64_t i = 0; i < instructions.size(); ++i) {
    if (!device_graph_load(instructions[i].operation.code)) continue;
    const DeviceGraphLoad& g = *graph.loads[i];
    const DeviceGraphColumn& c = g.column;
    if (g.sources.elem_count() != rows)
      return fail(ErrorCode::Internal, "Metal graph-property lanes differ from the graph row count");
    if (c.values && c.width != 1 && c.width != 4 && c.width != 8)
      return fail(ErrorCode::Internal, "Metal graph-property column has an unknown value width");
    const std::uint64_t base = 2 * rows * ordinal[i];
    const GatherArgs args{rows, base, base + rows, c.values ? c.column_rows : 0, image_words, c.width, 0};
    e.dispatch(set[shaders::RowProgramKernel::Gather],
               {g.sources, c.values ? *c.values : g.sources, c.validity ? *c.validity : g.sources, image}, args,
               frame::groups_of(rows, kGroup), kGroup);
    // A duration's other components, or a local date-time's nanoseconds
    // (u32), each in its column after the loads; each gather writes the
    // same validity again.
    const Code code = instructions[i].operation.code;
    const std::size_t lanes = code == Code::DurationAccessor    ? 3
                              : code == Code::LoadZonedDateTime ? 2
                              : code == Code::LoadLocalDateTime ? 1
                              : code == Code::LoadZonedTime     ? 1
                                                                : 0;
    const std::uint32_t width = code == Code::DurationAccessor || code == Code::LoadZonedTime ? 8 : 4;
    for (std::size_t k = 0; k < lanes; ++k) {
      if (c.values.has_value() != c.components[k].has_value() || (c.values && c.width != 8))
        return fail(ErrorCode::Internal, "Metal graph temporal column lost a component");
      const GatherArgs lane{rows, aux[i] + k * rows, base + rows, c.values ? c.column_rows : 0, image_words, width, 0};
      e.dispatch(set[shaders::RowProgramKernel::Gather],
                 {g.sources, c.values ? *c.components[k] : g.sources, c.validity ? *c.validity : g.sources, image},
                 lane, frame::groups_of(rows, kGroup), kGroup);
    }
  }
  return e.commit();
}

// Binds the node and relationship dictionaries the graph string loads read;
// their counts travel as u32 words.
Result<void> bind_dictionaries(RowProgramRun& run, const DeviceGraphInputs& graph) {
  const DeviceStringTable* tables[2] = {graph.node, graph.edge};
  for (std::size_t side = 0; side < 2; ++side) {
    const DeviceStringTable* t = tables[side];
    if (!t || !t->offsets) continue;
    if (t->entries > 0xFFFFFFFFULL)
      return fail(budget(side == 0 ? "Metal node string dictionary entries size exceeds u32"
                                   : "Metal edge string dictionary entries size exceeds u32"));
    if (t->byte_count > 0xFFFFFFFFULL)
      return fail(budget(side == 0 ? "Metal node string dictionary bytes size exceeds u32"
                                   : "Metal edge string dictionary bytes size exceeds u32"));
    if (t->offsets->elem_count() != t->entries + 1 || (t->bytes && t->bytes->elem_count() < t->byte_count) ||
        (!t->bytes && t->byte_count != 0))
      return fail(corrupt("resident string dictionary has an invalid shape"));
    run.dictionaries[2 * side] = &*t->offsets;
    run.dictionaries[2 * side + 1] = t->bytes ? &*t->bytes : &*t->offsets;
    run.dictionary_counts[2 * side] = static_cast<std::uint32_t>(t->entries);
    run.dictionary_counts[2 * side + 1] = static_cast<std::uint32_t>(t->byte_count);
  }
  return {};
}

// Where a run's words lie: the rows it reads and the window it keeps, the
// register file's fixed words, sidecars and string arena, and the input
// image's lanes.
struct RowLayout {
  std::uint64_t rows = 0;
  std::uint64_t take = 0;
  std::uint64_t skip = 0;
  std::uint64_t end = 0;
  std::uint64_t count = 0;  // instructions
  std::uint64_t fixed_words = 0;
  std::vector<std::uint64_t> sidecar_base, slot_base, slot_capacity;
  std::uint64_t file_words = 0;
  std::vector<std::uint32_t> ordinal;  // an input's or a graph load's lane
  std::vector<std::uint64_t> aux;      // first word of an instruction's bytes (after its offsets)
  std::uint32_t loads = 0;
  std::uint64_t image_words = 0;
  execution::ResidentRowRegisterCapacities caps;
  // Literal columns only the kept rows' pass reads: written at those rows
  // once the order is known, not at every row before the first pass.
  std::vector<std::int64_t> deferred;
  // Literal columns the host writes straight into their registers' lanes
  // (a string's bytes packed in its slots' room, each row's reference to
  // its own), so no pass copies them from the image: see in_place_literal.
  std::vector<std::int64_t> in_place;
};

// A literal column of any kind but lists: its register holds the column's
// own values (a time's instant computed as the evaluation computes it), so
// the host writes the lanes the kernels read, and its instruction takes no
// pass.
bool in_place_kind(Type t) {
  return t == Type::Boolean || t == Type::Integer || t == Type::Date || t == Type::LocalTime || t == Type::Float ||
         t == Type::String || t == Type::LocalDateTime || t == Type::ZonedDateTime || t == Type::ZonedTime;
}
bool in_place_literal(const execution::ResidentRowInstruction& ins) {
  return ins.operation.code == Code::Input && in_place_kind(ins.operation.column.type);
}

// The rows the run reads, the window of them it keeps and the register
// file's fixed words, each checked against its bound.
Result<void> lay_out_rows(const ResidentRowProgramRequest& request, std::optional<std::uint64_t> graph_rows,
                          const DeviceGraphInputs* graph, RowLayout& layout,
                          const execution::ResidentRowRegisterCapacities* capacities) {
  // A graph load without its device column is one this run cannot read.
  for (std::size_t i = 0; i < request.program.instructions.size(); ++i) {
    if (!device_graph_load(request.program.instructions[i].operation.code)) continue;
    if (!graph || i >= graph->loads.size() || !graph->loads[i]) return fail(refused("graph property loads here"));
  }
  const auto [literal, literal_rows] = QV_TRY(request.scalar_input_rows());
  if (!literal && !graph_rows) return fail(refused("graph rows"));
  const std::uint64_t rows = graph_rows ? *graph_rows : literal_rows;
  if (literal && rows != literal_rows)
    return fail(ErrorCode::Internal, "Metal graph-property lanes differ from the graph row count");
  const auto& instructions = request.program.instructions;
  const std::uint64_t count = instructions.size();
  if (rows > request.pipeline.max_output_rows)
    return fail(corrupt("wrapped resident pipeline returned more rows than admitted"));
  const std::uint64_t take = request.take(rows);
  if (take > request.max_output_rows) return fail(budget("resident row program result exceeds its output budget"));
  const std::uint64_t skip = std::min(rows, request.offset);
  const std::uint64_t end = skip + take;
  // A grid's thread index is 32 bits wide.
  if (rows > 0xFFFFFF00ULL) return fail(refused("more than 2^32 - 256 rows"));
  std::uint64_t fixed_words = 0;
  if (__builtin_mul_overflow(2 * count + 1, rows, &fixed_words) ||
      __builtin_add_overflow(fixed_words, 1, &fixed_words) || fixed_words > (std::uint64_t{1} << 60))
    return fail(budget("Metal resident row evaluation output overflow"));
  layout.rows = rows;
  layout.take = take;
  layout.skip = skip;
  layout.end = end;
  layout.count = count;
  layout.fixed_words = fixed_words;
  layout.caps = capacities ? *capacities : QV_TRY(request.program.register_capacities());
  return {};
}

// The register file's temporal sidecars after its fixed words, then its
// string arena.
Result<void> lay_out_arena(const ResidentRowProgramRequest& request, RowLayout& layout) {
  const auto& instructions = request.program.instructions;
  const std::uint64_t rows = layout.rows;
  const std::uint64_t count = layout.count;
  std::uint64_t& fixed_words = layout.fixed_words;
  // The byte arena after the fixed words: one slot of its capacity a row
  // for every string register, in instruction order; references address it
  // below 2^31.
  layout.sidecar_base = QV_TRY(sidecar_bases(instructions, rows, fixed_words));
  std::vector<std::uint64_t>& slot_base = layout.slot_base;
  std::vector<std::uint64_t>& slot_capacity = layout.slot_capacity;
  slot_base.assign(count, 0);
  slot_capacity.assign(count, 0);
  std::uint64_t cursor = 8 * fixed_words;
  for (std::uint64_t i = 0; i < count; ++i) {
    const Type type = instructions[i].output_type;
    if (type != Type::String && type != Type::ZonedDateTime) continue;
    // A moved zoned date-time references its source's zone name.
    if (instructions[i].operation.code == Code::TemporalAddDuration) continue;
    const auto cap = type == Type::String ? layout.caps.string_at(i) : layout.caps.timezone_at(i);
    if (!cap) return fail(ErrorCode::Internal, "Metal string register capacity disappeared");
    std::uint64_t bytes = 0;
    if (cursor >= (std::uint64_t{1} << 31) || *cap > 0xFFFFFFFFULL || __builtin_mul_overflow(rows, *cap, &bytes) ||
        bytes > (std::uint64_t{1} << 31) - cursor)
      return fail(budget("Metal string arena exceeds the packed reference domain"));
    slot_base[i] = cursor;
    slot_capacity[i] = *cap;
    cursor += bytes;
  }
  layout.file_words = fixed_words + (cursor - 8 * fixed_words + 7) / 8;
  return {};
}

// The input image's layout: per graph load its value words, then its
// validity words, then the loads' lanes, the string literals' bytes (eight
// a word) and the zone rules (literal columns go into the register file:
// see in_place_literal). write_image fills it in place, straight into a
// pooled device buffer.
Result<void> lay_out_image(const std::vector<execution::ResidentRowInstruction>& instructions, RowLayout& layout) {
  const std::uint64_t rows = layout.rows;
  const std::uint64_t count = layout.count;
  std::vector<std::uint32_t>& ordinal = layout.ordinal;
  std::vector<std::uint64_t>& aux = layout.aux;
  ordinal.assign(count, 0);
  aux.assign(count, 0);
  layout.in_place.assign(count, 0);
  for (std::uint64_t i = 0; i < count; ++i) layout.in_place[i] = in_place_literal(instructions[i]) ? 1 : 0;
  std::uint32_t& loads = layout.loads;
  // A column written in place takes no room in the image.
  for (std::uint64_t i = 0; i < count; ++i)
    if ((instructions[i].operation.code == Code::Input && !layout.in_place[i]) ||
        device_graph_load(instructions[i].operation.code))
      ordinal[i] = loads++;
  std::uint64_t& image_words = layout.image_words;
  image_words = 2 * rows * loads;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto& op = instructions[i].operation;
    aux[i] = image_words;
    if (op.code == Code::ConstString) image_words += packed_words(op.text.size());
    if (op.code == Code::DurationAccessor) image_words += 3 * rows;
    // A local date-time's nanoseconds, a time's offsets.
    if (op.code == Code::LoadLocalDateTime || op.code == Code::LoadZonedTime) image_words += rows;
    if (op.code == Code::LoadZonedDateTime) image_words += 2 * rows;
    // Zone names the references address below 2^32.
    if (op.code == Code::Input && op.column.type == Type::ZonedDateTime && op.column.bytes.size() > 0xFFFFFFFFULL)
      return fail(budget("Metal literal zone names exceed u32"));
    if (op.code == Code::TemporalAccessor) image_words += op.zone_rules.size();
  }
  image_words = std::max<std::uint64_t>(image_words, 1);
  return {};
}

// A literal row's words in its register's lanes: its payload as the column
// holds it, null or not, as the reference projects it; a string row's
// reference to its bytes (0 for a null row, whose range is empty), which lie
// packed from the register's first slot (a row's bytes never pass its
// slots' room: the capacity is the widest row's). A date-time's null row
// holds 0 in its value and lanes, as the evaluation stored it.
// Without a branch on the row's validity, which is data: every row is
// written, inline, in the passes over every row.
[[gnu::always_inline]] inline std::int64_t packed_reference(const ResidentRowColumn& c, std::uint64_t slot,
                                                            std::uint64_t x) {
  const std::uint64_t at = slot + c.offsets[x];
  const std::uint64_t length = c.offsets[x + 1] - c.offsets[x];
  const std::uint64_t present = 0 - static_cast<std::uint64_t>(c.validity[x] != 0);
  return static_cast<std::int64_t>((((0x80000000ULL | at) << 32) | length) & present);
}
// A time's instant: its local nanoseconds of the day less its offset,
// saturated to 64 bits, as qv_rowprog_zoned_instant computes it. The
// offset's sign is the row's data: only the (rare) overflow branches.
[[gnu::always_inline]] inline std::int64_t zoned_instant(std::int64_t local, std::int64_t offset) {
  const std::int64_t delta = offset * 1'000'000'000;
  std::int64_t instant = 0;
  if (__builtin_sub_overflow(local, delta, &instant)) [[unlikely]]
    return delta > 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  return instant;
}
// A present row's word, a null row's 0, by a mask: the compiler makes the
// choice a branch on the validity, missed at every null row drawn at random.
[[gnu::always_inline]] inline std::int64_t present_word(std::uint8_t valid, std::int64_t word) {
  return word & -static_cast<std::int64_t>(valid != 0);
}
// A time row's instant, a null row's 0.
[[gnu::always_inline]] inline std::int64_t time_instant(const ResidentRowColumn& c, std::uint64_t x) {
  return present_word(c.validity[x], zoned_instant(c.ints[x], c.offset_seconds[x]));
}

std::int64_t in_place_word(const ResidentRowColumn& c, std::uint64_t slot, std::uint64_t x) {
  switch (c.type) {
    case Type::Boolean: return c.bytes[x];
    case Type::Float: return std::bit_cast<std::int64_t>(c.floats[x]);
    case Type::String: return packed_reference(c, slot, x);
    case Type::LocalDateTime:
    case Type::ZonedDateTime: return present_word(c.validity[x], c.ints[x]);
    case Type::ZonedTime: return time_instant(c, x);
    default: return c.ints[x];
  }
}

// A present date-time row whose nanoseconds the device computes: a
// leap-second form is the host's, as the evaluation refuses it.
bool computed_nanos(const ResidentRowColumn& c, std::uint64_t x) {
  return c.validity[x] == 0 || c.nanos[x] < 1'000'000'000U;
}

// The register lanes of literal column i written in place (see
// in_place_literal): every row's, or with `kept` only those rows' (a
// position past the rows is skipped: the pass and the proof refuse it).
// False where a written date-time row is one the device does not compute.
// A zoned date-time's lanes are its nanoseconds and its zone name's
// reference, the names packed as a string's bytes are.
bool write_in_place(const ResidentRowColumn& c, std::uint64_t i, const RowLayout& layout, std::int64_t* file,
                    bool streamed, const std::vector<std::int64_t>* kept) {
  const std::uint64_t rows = layout.rows;
  std::int64_t* values = file + 1 + i * rows;
  std::int64_t* validity = file + 1 + layout.count * rows + i * rows;
  std::int64_t* lane = file + layout.sidecar_base[i];
  const std::uint64_t slot = layout.slot_base[i];
  auto* text = reinterpret_cast<std::uint8_t*>(file) + slot;
  std::atomic<bool> uncomputed{false};
  // Each row fits its slot (the capacity is the widest row's), so the
  // packed bytes fit the slots' room.
  if (kept) {
    auto* valid = reinterpret_cast<std::uint8_t*>(validity);
    host_rows(kept->size(), [&](std::uint64_t lo, std::uint64_t hi) {
      for (std::uint64_t k = lo; k < hi; ++k) {
        const auto x = static_cast<std::uint64_t>((*kept)[k]);
        if (x >= rows) continue;
        // A byte a row; neighbouring kept rows share words but not bytes.
        valid[x] = c.validity[x] != 0 ? 1 : 0;
        values[x] = in_place_word(c, slot, x);
        const bool named = c.type == Type::ZonedDateTime;
        if ((c.type == Type::String || named) && c.validity[x] != 0)
          std::memcpy(text + c.offsets[x], c.bytes.data() + c.offsets[x], c.offsets[x + 1] - c.offsets[x]);
        if (c.type == Type::LocalDateTime || named) {
          lane[x] = c.validity[x] != 0 ? std::int64_t{c.nanos[x]} : 0;
          if (!computed_nanos(c, x)) uncomputed.store(true, std::memory_order_relaxed);
        }
        if (named) lane[rows + x] = packed_reference(c, slot, x);
        if (c.type == Type::ZonedTime) {
          lane[x] = c.validity[x] != 0 ? c.ints[x] : 0;
          lane[rows + x] = c.validity[x] != 0 ? std::int64_t{c.offset_seconds[x]} : 0;
        }
      }
    });
    return !uncomputed.load();
  }
  // Each kind's loop apart, so that none tests the kind at every row. A
  // stretch of rows is whole validity words, written in the same pass: one
  // fork and join of the pool, not two.
  const std::uint8_t* valid_bytes = c.validity.data();
  const std::uint64_t grain = kHostGrain / 8;
  types::parallel_for(
      tbb::blocked_range<std::uint64_t>(0, packed_words(rows), grain), [&](const tbb::blocked_range<std::uint64_t>& r) {
        const std::uint64_t lo = 8 * r.begin(), hi = std::min(rows, 8 * r.end());
        // A copy the stores cannot alias (an int64 store may alias a
        // uint64), so that it is not read again at every row.
        const std::uint64_t at = slot;
        switch (c.type) {
          case Type::Boolean:
            stream_words(streamed, values, lo, hi, [&](std::uint64_t x) { return std::int64_t{c.bytes[x]}; });
            break;
          case Type::Float:
            stream_words(streamed, values, lo, hi,
                         [&](std::uint64_t x) { return std::bit_cast<std::int64_t>(c.floats[x]); });
            break;
          case Type::String:
            stream_words(streamed, values, lo, hi, [&](std::uint64_t x) { return packed_reference(c, at, x); });
            break;
          case Type::LocalDateTime:
          case Type::ZonedDateTime: {
            const std::uint8_t* valid = c.validity.data();
            stream_words(streamed, values, lo, hi, [&](std::uint64_t x) { return present_word(valid[x], c.ints[x]); });
            // Branch-free: the nanoseconds of a present row past a second's.
            std::uint32_t past = 0;
            stream_words(streamed, lane, lo, hi, [&](std::uint64_t x) {
              const std::uint32_t present = valid[x];
              past |= present & static_cast<std::uint32_t>(c.nanos[x] >= 1'000'000'000U);
              return std::int64_t{c.nanos[x]} * present;
            });
            if (past != 0) uncomputed.store(true, std::memory_order_relaxed);
            if (c.type == Type::ZonedDateTime)
              stream_words(streamed, lane + rows, lo, hi, [&](std::uint64_t x) { return packed_reference(c, at, x); });
            break;
          }
          case Type::ZonedTime: {
            // The instant, then the local clock and the offset, a null row's 0.
            const std::uint8_t* valid = c.validity.data();
            stream_words(streamed, values, lo, hi, [&](std::uint64_t x) { return time_instant(c, x); });
            stream_words(streamed, lane, lo, hi, [&](std::uint64_t x) { return present_word(valid[x], c.ints[x]); });
            stream_words(streamed, lane + rows, lo, hi,
                         [&](std::uint64_t x) { return present_word(valid[x], c.offset_seconds[x]); });
            break;
          }
          default: stream_words(streamed, values, lo, hi, [&](std::uint64_t x) { return c.ints[x]; }); break;
        }
        stream_words(streamed, validity, r.begin(), r.end(),
                     [&](std::uint64_t w) { return validity_word(valid_bytes, rows, w); });
      });
  if ((c.type == Type::String || c.type == Type::ZonedDateTime) && !c.bytes.empty()) {
    host_rows(c.bytes.size(),
              [&](std::uint64_t lo, std::uint64_t hi) { std::memcpy(text + lo, c.bytes.data() + lo, hi - lo); });
  }
  return !uncomputed.load();
}

// The literals' bytes and zone rules, written into the image, and the
// literal columns written in place into the register file.
Result<void> write_image(const std::vector<execution::ResidentRowInstruction>& instructions, const RowLayout& layout,
                         const Tensor& image, const Tensor& file) {
  const std::uint64_t rows = layout.rows;
  const std::uint64_t count = layout.count;
  const std::vector<std::uint64_t>& aux = layout.aux;
  const frame::Bound b = QV_TRY(frame::bind(image));
  auto* words = reinterpret_cast<std::int64_t*>(static_cast<std::byte*>(b.buffer->contents()) + b.offset);
  const frame::Bound fb = QV_TRY(frame::bind(file));
  auto* file_words = reinterpret_cast<std::int64_t*>(static_cast<std::byte*>(fb.buffer->contents()) + fb.offset);
  words[0] = 0;
  // The words written whole here (a deferred column is written at its kept
  // rows only, later).
  std::uint64_t whole_words = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto& op = instructions[i].operation;
    if (op.code != Code::Input || (i < layout.deferred.size() && layout.deferred[i])) continue;
    const Type t = op.column.type;
    // Values, validity bytes, a string's bytes.
    whole_words += rows + packed_words(rows) + (t == Type::String ? packed_words(op.column.bytes.size()) : 0);
    // Their lanes: a local date-time's one, a time's or a zoned one's two
    // (and a zoned one's names).
    if (t == Type::LocalDateTime) whole_words += rows;
    if (t == Type::ZonedTime) whole_words += 2 * rows;
    if (t == Type::ZonedDateTime) whole_words += 2 * rows + packed_words(op.column.bytes.size());
  }
  const bool streamed = whole_words > streamed_image_bytes.load(std::memory_order_relaxed) / 8;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto& op = instructions[i].operation;
    if (op.code == Code::ConstString) {
      stream_packed_bytes(false, words + aux[i], reinterpret_cast<const std::uint8_t*>(op.text.data()), op.text.size(),
                          0, packed_words(op.text.size()));
      continue;
    }
    if (op.code == Code::TemporalAccessor) {
      std::copy(op.zone_rules.begin(), op.zone_rules.end(), words + aux[i]);
      continue;
    }
    if (op.code != Code::Input || (i < layout.deferred.size() && layout.deferred[i])) continue;
    const ResidentRowColumn& c = op.column;
    if (layout.in_place[i]) {
      if (!write_in_place(c, i, layout, file_words, streamed, nullptr)) return fail(uncomputed_temporal_rows());
      continue;
    }
    return fail(ErrorCode::Internal, "Metal literal column of an unplaced type");
  }
  return {};
}

// The literal columns written in place (see in_place_literal) that only the
// second pass reads, when ORDER BY ... LIMIT keeps a page: they are written
// at its kept rows only.
void defer_literals(const ResidentRowProgramRequest& request, RowLayout& layout) {
  const auto& instructions = request.program.instructions;
  layout.deferred.assign(layout.count, 0);
  if (request.sort_keys.empty() || request.limit == execution::kResidentNoLimit ||
      (request.offset == 0 && request.limit == 0))
    return;
  std::vector<std::int64_t> keys(layout.count, 0);
  for (const auto& key : request.sort_keys) add_closure(instructions, key.reg, keys);
  for (std::uint64_t i = 0; i < layout.count; ++i) {
    const auto& op = instructions[i].operation;
    if (op.code != Code::Input || keys[i]) continue;
    const Type t = op.column.type;
    layout.deferred[i] = in_place_kind(t);
  }
}

// The deferred literal columns' lanes at the kept rows, in place.
Result<void> write_kept_rows(const std::vector<execution::ResidentRowInstruction>& instructions,
                             const RowLayout& layout, const Tensor& file, const std::vector<std::int64_t>& kept) {
  if (std::none_of(layout.deferred.begin(), layout.deferred.end(), [](std::int64_t d) { return d != 0; })) return {};
  const frame::Bound b = QV_TRY(frame::bind(file));
  auto* words = reinterpret_cast<std::int64_t*>(static_cast<std::byte*>(b.buffer->contents()) + b.offset);
  for (std::uint64_t i = 0; i < layout.count; ++i) {
    if (!layout.deferred[i]) continue;
    if (!layout.in_place[i]) return fail(ErrorCode::Internal, "Metal deferred literal column is not written in place");
    if (!write_in_place(instructions[i].operation.column, i, layout, words, false, &kept))
      return fail(uncomputed_temporal_rows());
  }
  return {};
}

// Descriptors, projection registers, receipt descriptors; `final_receipt`
// is the sort's receipt, if the manifest has one.
Result<std::vector<std::int64_t>> row_metadata(const ResidentRowProgramRequest& request, const RowLayout& layout,
                                               const std::vector<execution::ResidentExecutionObligation>& obligations,
                                               std::uint64_t& final_receipt) {
  const auto& instructions = request.program.instructions;
  const std::uint64_t rows = layout.rows;
  const std::uint64_t count = layout.count;
  const std::vector<std::uint32_t>& ordinal = layout.ordinal;
  const std::vector<std::uint64_t>& aux = layout.aux;
  const std::vector<std::uint64_t>& sidecar_base = layout.sidecar_base;
  const std::vector<std::uint64_t>& slot_base = layout.slot_base;
  const std::vector<std::uint64_t>& slot_capacity = layout.slot_capacity;
  std::vector<std::int64_t> metadata;
  metadata.reserve(8 * count + request.projections.size() + 4 * obligations.size());
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto& ins = instructions[i];
    const auto& op = ins.operation;
    std::int64_t w[6] = {0, 0, 0, 0, 0, 0};
    const auto slot = static_cast<std::int64_t>(slot_base[i]);
    const auto cap = static_cast<std::int64_t>(slot_capacity[i]);
    switch (op.code) {
      case Code::LoadBoolean:
      case Code::LoadInteger:
      case Code::LoadFloat:
      case Code::LoadDate:
      case Code::LoadLocalTime: w[0] = ordinal[i]; break;
      case Code::LoadZonedTime:
      case Code::LoadLocalDateTime:
        w[0] = ordinal[i];
        w[1] = static_cast<std::int64_t>(aux[i]);
        w[3] = static_cast<std::int64_t>(sidecar_base[i]);
        break;
      case Code::LoadZonedDateTime:
        w[0] = ordinal[i];
        w[1] = static_cast<std::int64_t>(aux[i]);
        w[2] = static_cast<std::int64_t>(aux[i] + rows);
        w[3] = static_cast<std::int64_t>(sidecar_base[i]);
        w[4] = slot;
        w[5] = cap;
        break;
      case Code::LoadString:
        w[0] = ordinal[i];
        w[3] = slot;
        w[4] = cap;
        break;
      case Code::Input:
        w[0] = ordinal[i];
        if (op.column.type == Type::ZonedDateTime) {
          const std::uint64_t names = aux[i] + rows;
          if (names > 0xFFFFFFFFULL) return fail(budget("Metal literal zone names lie beyond 32-bit words"));
          w[1] = static_cast<std::int64_t>(aux[i]);
          w[2] = static_cast<std::int64_t>((static_cast<std::uint64_t>(op.column.bytes.size()) << 32) | names);
          w[3] = static_cast<std::int64_t>(sidecar_base[i]);
          w[4] = slot;
          w[5] = cap;
        }
        if (op.column.type == Type::LocalDateTime || op.column.type == Type::ZonedTime) {
          w[1] = static_cast<std::int64_t>(aux[i]);
          w[3] = static_cast<std::int64_t>(sidecar_base[i]);
        }
        if (op.column.type == Type::String) {
          w[1] = static_cast<std::int64_t>(aux[i]);
          w[2] = static_cast<std::int64_t>(aux[i] + rows + 1);
          w[3] = slot;
          w[4] = cap;
          w[5] = static_cast<std::int64_t>((rows << 32) | op.column.bytes.size());
        }
        break;
      case Code::ConstBoolean: w[0] = op.boolean ? 1 : 0; break;
      case Code::ConstInteger: w[0] = op.integer; break;
      case Code::ConstFloat: w[0] = static_cast<std::int64_t>(op.float_bits); break;
      case Code::ConstString:
        w[0] = static_cast<std::int64_t>(aux[i]);
        w[1] = static_cast<std::int64_t>(op.text.size());
        w[3] = slot;
        w[4] = cap;
        break;
      case Code::BooleanNot:
      case Code::NumericNegate: w[0] = op.left; break;
      case Code::BooleanToString:
      case Code::FloatToString:
        w[0] = op.left;
        w[3] = slot;
        w[4] = cap;
        break;
      case Code::StringConcat:
      case Code::StringCoalesce:
        w[0] = op.left;
        w[1] = op.right;
        w[3] = slot;
        w[4] = cap;
        break;
      case Code::TemporalAddDuration:
        // The duration's nanoseconds in the fourth word's high half, the
        // result's sidecar (local date-times only) in its low half.
        w[0] = op.left;
        w[1] = op.months;
        w[2] = op.days;
        w[3] = static_cast<std::int64_t>((static_cast<std::uint64_t>(op.duration_nanos) << 32) | sidecar_base[i]);
        w[4] = op.seconds;
        if (ins.output_type == Type::ZonedDateTime) {
          const auto zone = layout.caps.timezone_at(i);
          if (!zone) return fail(ErrorCode::Internal, "Metal moved zoned-datetime capacity disappeared");
          w[5] = static_cast<std::int64_t>(*zone);
        }
        break;
      case Code::TemporalAccessor:
        // The zone rules' bytes, and the slot of a zone or offset text.
        w[0] = op.left;
        w[1] = op.accessor;
        w[2] = static_cast<std::int64_t>(aux[i]);
        w[3] = static_cast<std::int64_t>(aux[i] + op.zone_rules.size());
        if (ins.output_type == Type::String) {
          w[4] = slot;
          w[5] = cap;
        }
        break;
      case Code::DurationAccessor:
        w[0] = ordinal[i];
        w[1] = static_cast<std::int64_t>(aux[i]);
        w[2] = static_cast<std::int64_t>(aux[i] + rows);
        w[3] = static_cast<std::int64_t>(aux[i] + 2 * rows);
        w[4] = op.accessor;
        break;
      default:
        w[0] = op.left;
        w[1] = op.right;
        break;
    }
    const std::int64_t words[8] = {
        opcode_of(ins), static_cast<std::int64_t>(ins.output_type), w[0], w[1], w[2], w[3], w[4], w[5]};
    metadata.insert(metadata.end(), std::begin(words), std::end(words));
  }
  for (std::uint16_t r : request.projections) metadata.push_back(r);
  final_receipt = UINT64_MAX;
  for (std::size_t q = 0; q < obligations.size(); ++q) {
    const auto& o = obligations[q];
    const bool sort = o.kind == execution::ResidentObligationKind::Sort;
    if (!sort && o.kind != execution::ResidentObligationKind::Expression)
      return fail(ErrorCode::Internal, "typed-row manifest carries an obligation of another kind");
    if (sort) final_receipt = q;
    metadata.push_back(static_cast<std::int64_t>(o.id));
    metadata.push_back(sort ? kSortKind : kExpressionKind);
    metadata.push_back(kExpressionScope);
    metadata.push_back(o.scope.index);
  }
  return metadata;
}

// The host reference's passes over the rows and instructions it reads,
// then their proof; the positions of the published rows.
Result<std::vector<std::int64_t>> run_passes(RowProgramRun& run, const RowLayout& layout) {
  const ResidentRowProgramRequest& request = run.request;
  const auto& instructions = request.program.instructions;
  const std::uint64_t rows = layout.rows;
  const std::uint64_t count = layout.count;
  const std::uint64_t take = layout.take;
  const std::uint64_t skip = layout.skip;
  const std::uint64_t end = layout.end;
  // A Boolean, integer or float constant is run only where a projection or
  // a key reads its lanes: the instructions reading it take its value from
  // its descriptor (qv_rowprog_operand).
  std::vector<bool> read_past(count, false);
  for (std::uint16_t r : request.projections)
    if (r < count) read_past[r] = true;
  for (const auto& key : request.sort_keys)
    if (key.reg < count) read_past[key.reg] = true;
  // A literal column written in place is never run.
  const auto unread_constants = [&](std::vector<std::int64_t>& active) {
    for (std::uint64_t i = 0; i < count; ++i) {
      const Code code = instructions[i].operation.code;
      if (!read_past[i] && (code == Code::ConstBoolean || code == Code::ConstInteger || code == Code::ConstFloat))
        active[i] = 0;
      if (layout.in_place[i]) active[i] = 0;
    }
  };
  std::vector<std::int64_t> all(count, 1);
  unread_constants(all);
  std::vector<std::int64_t> order;  // the kept rows in sort order
  if (request.sort_keys.empty()) {
    QV_CHECK(run.pass(all, nullptr, end));
    order.resize(end);
    for (std::uint64_t i = 0; i < end; ++i) order[i] = static_cast<std::int64_t>(i);
  } else if (request.limit == execution::kResidentNoLimit) {
    QV_CHECK(run.pass(all, nullptr, rows));
    if (end > 0) order = QV_TRY(run.order(end));
  } else if (request.offset == 0 && request.limit == 0) {
    // Nothing is read.
  } else {
    std::vector<std::int64_t> keys(count, 0);
    for (const auto& key : request.sort_keys) add_closure(instructions, key.reg, keys);
    unread_constants(keys);
    QV_CHECK(run.pass(keys, nullptr, rows));
    if (end > 0) order = QV_TRY(run.order(end));
    QV_CHECK(write_kept_rows(instructions, layout, run.file, order));
    std::vector<std::int64_t> rest(count, 0);
    for (std::uint64_t i = 0; i < count; ++i) rest[i] = keys[i] ? 0 : 1;
    unread_constants(rest);
    QV_CHECK(run.pass(rest, &order, end));
  }
  // The published rows are the order past the skipped ones, taken over
  // rather than copied: a full order's copy would be a fresh run of
  // first-touched pages on every run.
  const std::uint64_t dropped = std::min<std::uint64_t>(skip, order.size());
  if (order.size() - dropped != take) return fail(corrupt("Metal resident row sorter returned too few positions"));
  if (!request.sort_keys.empty()) QV_CHECK(run.prove(order, 0, order.size() == rows));
  std::vector<std::int64_t> published = std::move(order);
  published.erase(published.begin(), published.begin() + static_cast<std::ptrdiff_t>(dropped));
  if (request.sort_keys.empty()) QV_CHECK(run.prove(published, skip, false));
  return published;
}

// The result packet, finalized on the device and decoded in place.
Result<execution::ResidentRowProgramResultParts> finish_rows(RowProgramRun& run, const RowLayout& layout,
                                                             const std::vector<std::int64_t>& published,
                                                             std::uint64_t obligation_count,
                                                             std::uint64_t final_receipt, std::uint64_t scratch_bytes) {
  const tensor::MetalDevice& metal = run.metal;
  const ResidentRowProgramRequest& request = run.request;
  const std::uint64_t rows = layout.rows;
  const std::uint64_t take = layout.take;
  const std::uint64_t count = layout.count;
  const std::uint64_t packet_words = QV_TRY(row_packet_words(request, layout.caps, take));
  const Tensor positions = QV_TRY(pooled_upload_i64(run.work, metal, published));
  const Tensor packet = QV_TRY(pooled_i64(run.work, metal, packet_words));
  const auto bytes = request.project.uuid.bytes();
  std::uint64_t project_high = 0, project_low = 0;
  for (std::size_t b = 0; b < 8; ++b) {
    project_high = (project_high << 8) | bytes[b];
    project_low = (project_low << 8) | bytes[8 + b];
  }
  const auto& fp = request.manifest.fingerprint;
  const FinalizeArgs args{request.execution.high,
                          request.execution.low,
                          project_high,
                          project_low,
                          request.expected_bookmark.term,
                          request.expected_bookmark.index,
                          request.expected_graph_revision,
                          request.expected_layout_version,
                          fp[0],
                          fp[1],
                          fp[2],
                          fp[3],
                          rows,
                          take,
                          scratch_bytes,
                          packet_words,
                          run.metadata_words,
                          run.file_words,
                          published.size(),
                          final_receipt,
                          static_cast<std::uint32_t>(count),
                          static_cast<std::uint32_t>(request.projections.size()),
                          static_cast<std::uint32_t>(obligation_count),
                          static_cast<std::uint32_t>(8 * count),
                          static_cast<std::uint32_t>(8 * count + request.projections.size()),
                          static_cast<std::uint32_t>(kFinalizeTile)};
  {
    // A thread a tile of rows and a part: the positions, then each
    // projection's values and its validity.
    const std::uint64_t parts = 1 + 2 * request.projections.size();
    const std::uint64_t threads = parts * frame::groups_of(std::max<std::uint64_t>(take, 1), kFinalizeTile);
    frame::Encoding e(metal);
    e.dispatch(run.set[shaders::RowProgramKernel::Finalize],
               {run.file, run.metadata, positions, packet, run.file, packet}, args, frame::groups_of(threads, kGroup),
               kGroup);
    QV_CHECK(e.commit());
  }
  // Read in place: the packet's buffer is shared with the host.
  const frame::Bound read = QV_TRY(frame::bind(packet));
  DecodedRowPacket decoded =
      QV_TRY(decode_row_packet(std::span(host_words(read), packet_words), request, &layout.caps));

  execution::ResidentRowProgramResultParts parts;
  parts.source_positions = std::move(decoded.source_positions);
  parts.projections = std::move(decoded.projections);
  parts.receipts = std::move(decoded.receipts);
  parts.project = request.project;
  parts.execution = request.execution;
  parts.expected_bookmark = request.expected_bookmark;
  parts.expected_graph_revision = request.expected_graph_revision;
  parts.expected_layout_version = request.expected_layout_version;
  parts.manifest_fingerprint = request.manifest.fingerprint;
  parts.input_rows = decoded.input_rows;
  parts.scratch_bytes = decoded.scratch_bytes;
  return parts;
}

Result<execution::ResidentRowProgramResultParts> run_rows(
    const tensor::MetalDevice& metal, const ResidentRowProgramRequest& request, std::uint64_t scratch_bytes,
    const types::CancellationToken& cancel, std::optional<std::uint64_t> graph_rows, const DeviceGraphInputs* graph,
    const execution::ResidentRowRegisterCapacities* capacities) {
  QV_CHECK(device_row_program_supported(request));
  RowLayout layout;
  QV_CHECK(lay_out_rows(request, graph_rows, graph, layout, capacities));
  QV_CHECK(lay_out_arena(request, layout));
  const auto pipelines = frame::lift(shaders::metal_row_program_pipelines(metal));
  if (!pipelines) return fail(pipelines.error());

  DeviceWork work(metal);
  const auto& instructions = request.program.instructions;
  QV_CHECK(lay_out_image(instructions, layout));
  if (!graph) defer_literals(request, layout);
  Tensor image = QV_TRY(pooled_i64(work, metal, layout.image_words));
  auto registers = QV_TRY(pooled_i64(work, metal, layout.file_words));
  QV_CHECK(write_image(instructions, layout, image, registers));
  // The graph loads' lanes, read on the device from the resident columns.
  if (graph) {
    QV_CHECK(gather_graph_loads(metal, *pipelines, instructions, *graph, layout.ordinal, layout.aux, layout.rows, image,
                                layout.image_words));
  }
  const auto obligations = request.manifest.obligations();
  std::uint64_t final_receipt = UINT64_MAX;
  const std::vector<std::int64_t> metadata = QV_TRY(row_metadata(request, layout, obligations, final_receipt));

  auto metadata_words = QV_TRY(upload_i64(metal, metadata, "quorvanta resident row metadata"));
  RowProgramRun run{metal,
                    work,
                    request,
                    *pipelines,
                    cancel,
                    layout.rows,
                    layout.file_words,
                    layout.image_words,
                    metadata.size(),
                    layout.loads,
                    std::move(image),
                    std::move(metadata_words),
                    std::move(registers)};
  run.sidecars = layout.sidecar_base;
  run.caps = layout.caps;
  if (graph) QV_CHECK(bind_dictionaries(run, *graph));

  const std::vector<std::int64_t> published = QV_TRY(run_passes(run, layout));
  return finish_rows(run, layout, published, obligations.size(), final_receipt, scratch_bytes);
}

}  // namespace

namespace {

// Every row array of the pipeline's rows at the output positions, in order;
// the optional arrays stay empty when they are.
Result<void> select_graph_rows(execution::ResidentNodePipelineResult& base,
                               const std::vector<std::uint64_t>& positions) {
  auto narrow = [&](std::vector<std::uint32_t>& rows, bool keep_empty) -> Result<void> {
    if (keep_empty && rows.empty()) return {};
    std::vector<std::uint32_t> out;
    out.reserve(positions.size());
    for (std::uint64_t p : positions) {
      if (p >= rows.size()) return fail(corrupt("resident row source position is out of bounds"));
      out.push_back(rows[p]);
    }
    rows = std::move(out);
    return {};
  };
  QV_CHECK(narrow(base.start_rows, false));
  for (auto& col : base.intermediate_rows) QV_CHECK(narrow(col, false));
  for (auto& col : base.relationship_rows) QV_CHECK(narrow(col, false));
  QV_CHECK(narrow(base.final_relationship_rows, true));
  QV_CHECK(narrow(base.end_rows, true));
  QV_CHECK(narrow(base.value_matrix_left, true));
  QV_CHECK(narrow(base.value_matrix_right, true));
  return {};
}

}  // namespace

Result<execution::ResidentRowProgramResultParts> run_device_graph_row_program(
    const tensor::MetalDevice& metal, const ResidentRowProgramRequest& request,
    execution::ResidentNodePipelineResult base, std::uint64_t scratch_bytes, const GraphRowLoader& loader,
    const types::CancellationToken& cancel) {
  QV_CHECK(device_row_program_supported(request));
  // Each load's host column of every entity row, uploaded, and read on the
  // device as a resident column is; its strings become a side's dictionary.
  const auto& instructions = request.program.instructions;
  for (const auto& ins : instructions)
    if (ins.operation.code == Code::DurationAccessor || lane_type(ins.output_type))
      return fail(refused("duration components and date-times of host columns"));
  std::uint64_t entities[2] = {0, 0};
  for (const auto& ins : instructions) {
    if (!device_graph_load(ins.operation.code)) continue;
    const bool edge = ins.operation.binding.kind == execution::ResidentEntityBinding::Kind::Relationship;
    const std::vector<std::uint32_t>* dense = QV_TRY(execution::row_binding_rows(base, ins.operation.binding));
    for (const std::uint32_t r : *dense)
      if (r != 0xFFFFFFFFU) entities[edge ? 1 : 0] = std::max<std::uint64_t>(entities[edge ? 1 : 0], r + 1ULL);
  }
  std::vector<std::uint32_t> offsets[2] = {{0}, {0}};
  std::vector<std::uint8_t> bytes[2];
  std::vector<DeviceGraphColumn> columns;
  for (const auto& ins : instructions) {
    const auto& op = ins.operation;
    if (!device_graph_load(op.code)) continue;
    const int side = op.binding.kind == execution::ResidentEntityBinding::Kind::Relationship ? 1 : 0;
    std::vector<std::uint32_t> every(entities[side]);
    for (std::uint64_t e = 0; e < every.size(); ++e) every[e] = static_cast<std::uint32_t>(e);
    auto host = loader(GraphRowLoad{op.binding, op.property, ins.output_type, op.capacity, 0}, every, cancel);
    if (!host) {
      if (host.error().code() == ErrorCode::Cancelled) return fail(host.error());
      return fail(refused("a property load that fails"));
    }
    if (host->type != ins.output_type || host->len() != every.size())
      return fail(ErrorCode::Internal, "Metal graph-property lanes differ from the graph row count");
    DeviceGraphColumn column;
    column.column_rows = every.size();
    if (every.empty()) {
      columns.push_back(std::move(column));
      continue;
    }
    column.validity = QV_TRY(upload_column<std::uint8_t>(metal, std::span(host->validity), DType::U8,
                                                         "quorvanta resident row load validity"));
    if (ins.output_type == Type::Boolean) {
      column.width = 1;
      column.values = QV_TRY(
          upload_column<std::uint8_t>(metal, std::span(host->bytes), DType::U8, "quorvanta resident row load values"));
    } else if (ins.output_type == Type::String) {
      // Entry k of this load is the dictionary entry first + k.
      const std::size_t first = offsets[side].size() - 1;
      const std::uint32_t shift = offsets[side].back();
      if (bytes[side].size() + host->bytes.size() > 0xFFFFFFFFULL)
        return fail(budget("resident string row bytes exceed u32"));
      for (std::size_t k = 1; k < host->offsets.size(); ++k) offsets[side].push_back(shift + host->offsets[k]);
      bytes[side].insert(bytes[side].end(), host->bytes.begin(), host->bytes.end());
      std::vector<std::uint32_t> ids(every.size());
      for (std::size_t k = 0; k < ids.size(); ++k) ids[k] = static_cast<std::uint32_t>(first + k);
      column.width = 4;
      column.values =
          QV_TRY(upload_column<std::uint32_t>(metal, std::span(ids), DType::U32, "quorvanta resident row load ids"));
    } else {
      std::vector<std::int64_t> words(host->ints.begin(), host->ints.end());
      if (ins.output_type == Type::Float) {
        words.resize(host->floats.size());
        for (std::size_t k = 0; k < words.size(); ++k) words[k] = std::bit_cast<std::int64_t>(host->floats[k]);
      }
      column.values = QV_TRY(
          upload_column<std::int64_t>(metal, std::span(words), DType::I64, "quorvanta resident row load values"));
    }
    columns.push_back(std::move(column));
  }
  DeviceStringTable tables[2];
  for (int side = 0; side < 2; ++side) {
    if (offsets[side].size() == 1) continue;
    tables[side].offsets = QV_TRY(upload_column<std::uint32_t>(metal, std::span(offsets[side]), DType::U32,
                                                               "quorvanta resident row load dictionary"));
    tables[side].entries = offsets[side].size() - 1;
    tables[side].byte_count = bytes[side].size();
    if (!bytes[side].empty())
      tables[side].bytes = QV_TRY(upload_column<std::uint8_t>(metal, std::span(bytes[side]), DType::U8,
                                                              "quorvanta resident row load dictionary bytes"));
  }
  // The image run asks for the columns in instruction order.
  std::size_t next = 0;
  const DeviceGraphLoader prepared = [&](const GraphRowLoad&,
                                         const std::vector<std::uint32_t>&) -> Result<DeviceGraphColumn> {
    if (next >= columns.size()) return fail(ErrorCode::Internal, "Metal graph-property load disappeared");
    return columns[next++];
  };
  return run_device_image_row_program(metal, request, std::move(base), scratch_bytes, prepared, tables[0], tables[1],
                                      cancel);
}

Result<execution::ResidentRowProgramResultParts> run_device_image_row_program(
    const tensor::MetalDevice& metal, const ResidentRowProgramRequest& request,
    execution::ResidentNodePipelineResult base, std::uint64_t scratch_bytes, const DeviceGraphLoader& loader,
    const DeviceStringTable& node_strings, const DeviceStringTable& edge_strings,
    const types::CancellationToken& cancel) {
  QV_CHECK(device_row_program_supported(request));
  const std::uint64_t rows = base.start_rows.size();
  // Every load is gathered on all rows, where the host reads some on the
  // kept rows alone: a load that succeeds on all rows succeeds on any of
  // them, and one that fails is left to the host. Loads of one binding
  // share its uploaded rows.
  DeviceGraphInputs graph;
  graph.node = &node_strings;
  graph.edge = &edge_strings;
  graph.loads.resize(request.program.instructions.size());
  std::vector<std::pair<const std::vector<std::uint32_t>*, Tensor>> uploaded;
  for (std::size_t i = 0; i < request.program.instructions.size(); ++i) {
    const execution::ResidentRowInstruction& ins = request.program.instructions[i];
    const auto& op = ins.operation;
    if (!device_graph_load(op.code)) continue;
    if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
    const std::vector<std::uint32_t>* dense = QV_TRY(execution::row_binding_rows(base, op.binding));
    if (dense->size() != rows)
      return fail(ErrorCode::Internal, "Metal graph-property lanes differ from the graph row count");
    const std::uint8_t component = op.code == Code::DurationAccessor ? op.accessor : 0;
    auto column = loader(GraphRowLoad{op.binding, op.property, ins.output_type, op.capacity, component}, *dense);
    if (!column) {
      if (column.error().code() == ErrorCode::Cancelled) return fail(column.error());
      return fail(refused("a property load that fails"));
    }
    auto known = std::find_if(uploaded.begin(), uploaded.end(), [&](const auto& u) { return u.first == dense; });
    if (known == uploaded.end()) {
      // No rows still bind one (unread) word.
      const std::uint32_t none = 0xFFFFFFFFU;
      const std::span<const std::uint32_t> at = dense->empty() ? std::span(&none, 1) : std::span(*dense);
      Tensor sources = QV_TRY(upload_column<std::uint32_t>(metal, at, DType::U32, "quorvanta resident row sources"));
      uploaded.emplace_back(dense, std::move(sources));
      known = uploaded.end() - 1;
    }
    graph.loads[i] = DeviceGraphLoad{known->second, std::move(*column)};
  }
  execution::ResidentRowProgramResultParts parts =
      QV_TRY(run_rows(metal, request, scratch_bytes, cancel, rows, &graph));
  QV_CHECK(select_graph_rows(base, parts.source_positions));
  parts.base = std::move(base);
  return parts;
}

}  // namespace qv::gpu

#include "types/blake3_tree.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <vector>

#include "types/blake3_le.h"
#include "types/parallel.h"

// The library's compressions: one block into a chaining value, and many
// inputs of whole blocks each into their chaining values side by side (its
// dispatch picks the widest instructions the machine has).
extern "C" void blake3_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                                         std::uint64_t counter, std::uint8_t flags);
extern "C" void blake3_hash_many(const std::uint8_t* const* inputs, std::size_t num_inputs, std::size_t blocks,
                                 const std::uint32_t key[8], std::uint64_t counter, bool increment_counter,
                                 std::uint8_t flags, std::uint8_t flags_start, std::uint8_t flags_end,
                                 std::uint8_t* out);

namespace qv::types {

namespace {

constexpr std::size_t kChunk = BLAKE3_CHUNK_LEN, kBlock = BLAKE3_BLOCK_LEN, kCv = BLAKE3_OUT_LEN;
constexpr std::uint8_t kChunkStart = 1, kChunkEnd = 2, kParent = 4, kRoot = 8;
// Inputs one call of the library takes; chunks one task of the pool hashes.
// A task's chunks are a power of two of them, so that they fold into one
// subtree.
constexpr std::size_t kBatch = 64, kChunksPerTask = 256;
static_assert(std::has_single_bit(kChunksPerTask) && kChunksPerTask % kBatch == 0);
static_assert(kBlake3TreeWriteBytes == kBatch * kChunk);

void store_cv(const std::uint32_t cv[8], std::uint8_t* out) {
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out, cv, kCv);
  } else {
    for (std::size_t i = 0; i < 8; ++i) store_le(cv[i], out + 4 * i);
  }
}

// The chaining values of `count` inputs of `blocks` blocks each, `stride`
// bytes apart, counters from `counter` (or all 0 for parents).
void hash_many(const blake3_hasher& keyed, const std::uint8_t* data, std::size_t count, std::size_t stride,
               std::size_t blocks, std::uint64_t counter, bool chunks, std::uint8_t* out) {
  const std::uint8_t* inputs[kBatch];
  for (std::size_t i = 0; i < count; i += kBatch) {
    const std::size_t m = std::min(kBatch, count - i);
    for (std::size_t j = 0; j < m; ++j) inputs[j] = data + (i + j) * stride;
    if (chunks) {
      blake3_hash_many(inputs, m, blocks, keyed.key, counter + i, true, keyed.chunk.flags, kChunkStart, kChunkEnd,
                       out + i * kCv);
    } else {
      blake3_hash_many(inputs, m, blocks, keyed.key, 0, false, static_cast<std::uint8_t>(keyed.chunk.flags | kParent),
                       0, 0, out + i * kCv);
    }
  }
}

// The chaining value of a last chunk shorter than a whole one (never empty).
void tail_cv(const blake3_hasher& keyed, const std::uint8_t* data, std::size_t size, std::uint64_t counter,
             std::uint8_t* out) {
  std::uint32_t cv[8];
  std::memcpy(cv, keyed.key, sizeof(cv));
  const std::size_t blocks = (size + kBlock - 1) / kBlock;
  for (std::size_t b = 0; b < blocks; ++b) {
    const bool last = b + 1 == blocks;
    const std::size_t length = last ? size - b * kBlock : kBlock;
    std::uint8_t block[kBlock] = {};
    std::memcpy(block, data + b * kBlock, length);
    const auto flags =
        static_cast<std::uint8_t>(keyed.chunk.flags | (b == 0 ? kChunkStart : 0) | (last ? kChunkEnd : 0));
    blake3_compress_in_place(cv, block, static_cast<std::uint8_t>(length), counter, flags);
  }
  store_cv(cv, out);
}

// Where a task's bytes come from: the input itself, or its writer into
// the task's buffer.
struct Source {
  const std::uint8_t* data;
  Blake3TreeWrite write;
  const void* context;
  const std::uint8_t* bytes(std::size_t offset, std::size_t count, std::uint8_t* buffer) const {
    if (data != nullptr) return data + offset;
    write(context, offset, count, buffer);
    return buffer;
  }
};

// The chaining values of the chunks from `first`, `count` of them, whole,
// into `out`, read a batch at a time.
void whole_chunks(const blake3_hasher& keyed, const Source& source, std::size_t first, std::size_t count,
                  std::uint8_t* buffer, std::uint8_t* out) {
  for (std::size_t b = 0; b < count; b += kBatch) {
    const std::size_t m = std::min(kBatch, count - b);
    const std::uint8_t* at = source.bytes((first + b) * kChunk, m * kChunk, buffer);
    hash_many(keyed, at, m, kChunk, kChunk / kBlock, first + b, true, out + b * kCv);
  }
}

// The pending subtrees' chaining values, left to right, as the hasher keeps
// them: a subtree is merged with its left neighbour once the count of
// chunks before the next one says the pair is complete.
class CvStack {
 public:
  explicit CvStack(const blake3_hasher& keyed) : keyed_(keyed) {}
  // `cv` is a complete subtree's whose first chunk is `first`.
  void push(const std::uint8_t* cv, std::uint64_t first) {
    while (size_ > static_cast<std::size_t>(std::popcount(first))) merge(false);
    std::memcpy(cvs_[size_++], cv, kCv);
  }
  std::array<std::uint8_t, 32> root() {
    while (size_ > 1) merge(size_ == 2);
    std::array<std::uint8_t, 32> out{};
    std::memcpy(out.data(), cvs_[0], kCv);
    return out;
  }

 private:
  void merge(bool root) {
    std::uint32_t cv[8];
    std::memcpy(cv, keyed_.key, sizeof(cv));
    const auto flags = static_cast<std::uint8_t>(keyed_.chunk.flags | kParent | (root ? kRoot : 0));
    blake3_compress_in_place(cv, cvs_[size_ - 2], kBlock, 0, flags);
    --size_;
    store_cv(cv, cvs_[size_ - 1]);
  }
  const blake3_hasher& keyed_;
  // Adjacent pairs are one parent's block.
  alignas(64) std::uint8_t cvs_[64][kCv];
  std::size_t size_ = 0;
};

std::array<std::uint8_t, 32> tree(const blake3_hasher& keyed, const Source& source, std::size_t size) {
  if (size < kBlake3TreeBytes || size <= kChunk) {
    blake3_hasher h = keyed;
    if (source.data != nullptr) {
      blake3_hasher_update(&h, source.data, size);
    } else {
      std::vector<std::uint8_t> buffer(std::min(size, kBlake3TreeWriteBytes));
      for (std::size_t at = 0; at < size; at += buffer.size()) {
        const std::size_t count = std::min(buffer.size(), size - at);
        source.write(source.context, at, count, buffer.data());
        blake3_hasher_update(&h, buffer.data(), count);
      }
    }
    std::array<std::uint8_t, 32> out{};
    blake3_hasher_finalize(&h, out.data(), out.size());
    return out;
  }
  // A task hashes a group of whole chunks, aligned and a power of two of
  // them, and folds them into its subtree's one chaining value: the input
  // is longer than a group, so none is the root. The last task takes the
  // chunks past the last whole group, a shorter last one among them, and
  // leaves their values unfolded.
  const std::size_t whole = size / kChunk;
  const std::size_t groups = whole / kChunksPerTask;
  const std::size_t rest = (size - groups * kChunksPerTask * kChunk + kChunk - 1) / kChunk;
  std::vector<std::uint8_t> cvs((groups + rest) * kCv);
  const bool written = source.data == nullptr;
  types::parallel_for(
      tbb::blocked_range<std::size_t>(0, groups + (rest != 0 ? 1 : 0), 1),
      [&](const tbb::blocked_range<std::size_t>& r) {
        const std::unique_ptr<std::uint8_t[]> buffer(written ? new std::uint8_t[kBlake3TreeWriteBytes] : nullptr);
        alignas(64) std::uint8_t level[2][kChunksPerTask * kCv];
        for (std::size_t g = r.begin(); g != r.end(); ++g) {
          const std::size_t first = g * kChunksPerTask;
          if (g == groups) {
            const std::size_t tail = size - whole * kChunk;
            std::uint8_t* out = cvs.data() + groups * kCv;
            whole_chunks(keyed, source, first, whole - first, buffer.get(), out);
            if (tail != 0) {
              const std::uint8_t* at = source.bytes(whole * kChunk, tail, buffer.get());
              tail_cv(keyed, at, tail, whole, out + (whole - first) * kCv);
            }
            continue;
          }
          whole_chunks(keyed, source, first, kChunksPerTask, buffer.get(), level[0]);
          std::size_t count = kChunksPerTask, from = 0;
          while (count > 1) {
            count /= 2;
            hash_many(keyed, level[from], count, 2 * kCv, 1, 0, false, level[1 - from]);
            from = 1 - from;
          }
          std::memcpy(cvs.data() + g * kCv, level[from], kCv);
        }
      });
  CvStack stack(keyed);
  for (std::size_t g = 0; g < groups; ++g) stack.push(cvs.data() + g * kCv, g * kChunksPerTask);
  for (std::size_t c = 0; c < rest; ++c) stack.push(cvs.data() + (groups + c) * kCv, groups * kChunksPerTask + c);
  return stack.root();
}

}  // namespace

std::array<std::uint8_t, 32> blake3_tree(const blake3_hasher& keyed, const std::uint8_t* data, std::size_t size) {
  // An empty input's pointer may be null; the hasher takes it as it is.
  static constexpr std::uint8_t kNone = 0;
  return tree(keyed, Source{data != nullptr ? data : &kNone, nullptr, nullptr}, size);
}

std::array<std::uint8_t, 32> blake3_tree(const blake3_hasher& keyed, std::size_t size, Blake3TreeWrite write,
                                         const void* context) {
  return tree(keyed, Source{nullptr, write, context}, size);
}

}  // namespace qv::types

#include "types/blake3_tree.h"

#include <algorithm>
#include <bit>
#include <cstring>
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
constexpr std::size_t kBatch = 64, kChunksPerTask = 256;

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

}  // namespace

std::array<std::uint8_t, 32> blake3_tree(const blake3_hasher& keyed, const std::uint8_t* data, std::size_t size) {
  if (size < kBlake3TreeBytes || size <= kChunk) {
    blake3_hasher h = keyed;
    blake3_hasher_update(&h, data, size);
    std::array<std::uint8_t, 32> out{};
    blake3_hasher_finalize(&h, out.data(), out.size());
    return out;
  }
  // Every chunk but a shorter last one is whole; a length of whole chunks
  // ends on a whole one.
  const std::size_t whole = size / kChunk;
  const std::size_t chunks = (size + kChunk - 1) / kChunk;
  std::vector<std::uint8_t> level(chunks * kCv), next((chunks / 2 + 1) * kCv);
  types::parallel_for(tbb::blocked_range<std::size_t>(0, (whole + kChunksPerTask - 1) / kChunksPerTask, 1),
                      [&](const tbb::blocked_range<std::size_t>& r) {
                        for (std::size_t t = r.begin(); t != r.end(); ++t) {
                          const std::size_t first = t * kChunksPerTask;
                          const std::size_t count = std::min(kChunksPerTask, whole - first);
                          hash_many(keyed, data + first * kChunk, count, kChunk, kChunk / kBlock, first, true,
                                    level.data() + first * kCv);
                        }
                      });
  if (whole != chunks) tail_cv(keyed, data + whole * kChunk, size - whole * kChunk, whole, level.data() + whole * kCv);
  // The tree pairs its nodes from the left, level by level, an odd last node
  // rising as it is; the root is the last pair's parent.
  std::size_t count = chunks;
  while (count > 2) {
    const std::size_t pairs = count / 2;
    hash_many(keyed, level.data(), pairs, 2 * kCv, 1, 0, false, next.data());
    if (count % 2 != 0) std::memcpy(next.data() + pairs * kCv, level.data() + (count - 1) * kCv, kCv);
    count = pairs + count % 2;
    level.swap(next);
  }
  std::uint32_t cv[8];
  std::memcpy(cv, keyed.key, sizeof(cv));
  blake3_compress_in_place(cv, level.data(), kBlock, 0, static_cast<std::uint8_t>(keyed.chunk.flags | kParent | kRoot));
  std::array<std::uint8_t, 32> out{};
  store_cv(cv, out.data());
  return out;
}

}  // namespace qv::types

#include "types/blake3_chunk.h"

#include <bit>
#include <cstring>

#include "types/blake3_le.h"

// The library's compression of one block: its dispatch, which picks the
// widest instructions the machine has, and the SSE4.1 form it picks on a
// machine without AVX-512. Every form gives the same words.
extern "C" void blake3_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                                         std::uint64_t counter, std::uint8_t flags);
#if defined(__x86_64__)
extern "C" void blake3_compress_in_place_sse41(std::uint32_t cv[8], const std::uint8_t block[64],
                                               std::uint8_t block_len, std::uint64_t counter, std::uint8_t flags);
#endif

namespace qv::types {

namespace {

using Compress = void (*)(std::uint32_t*, const std::uint8_t*, std::uint8_t, std::uint64_t, std::uint8_t);

// Chosen once: the dispatch asks for the machine's features on every
// block, and a request's fingerprint is a chain of a few blocks.
Compress block_compression() noexcept {
#if defined(__x86_64__)
  if (__builtin_cpu_supports("sse4.1") && !__builtin_cpu_supports("avx512vl")) return blake3_compress_in_place_sse41;
#endif
  return blake3_compress_in_place;
}

}  // namespace

std::array<std::uint8_t, 32> blake3_one_chunk(const blake3_hasher& keyed, std::uint8_t* chunk,
                                              std::size_t size) noexcept {
  constexpr std::uint8_t kChunkStart = 1, kChunkEnd = 2, kRoot = 8;
  constexpr std::size_t kBlock = BLAKE3_BLOCK_LEN;
  const std::size_t blocks = size == 0 ? 1 : (size + kBlock - 1) / kBlock;
  // The last block is zero past the stream's end, as the hasher pads it.
  std::memset(chunk + size, 0, blocks * kBlock - size);
  static const Compress compress = block_compression();
  std::uint32_t cv[8];
  std::memcpy(cv, keyed.key, sizeof(cv));
  for (std::size_t b = 0; b < blocks; ++b) {
    const bool last = b + 1 == blocks;
    const std::size_t length = last ? size - b * kBlock : kBlock;
    // The mode's flag (keyed or derived key) as the fresh hasher holds it.
    const auto flags =
        static_cast<std::uint8_t>(keyed.chunk.flags | (b == 0 ? kChunkStart : 0) | (last ? kChunkEnd | kRoot : 0));
    compress(cv, chunk + b * kBlock, static_cast<std::uint8_t>(length), 0, flags);
  }
  // The root's first 32 output bytes are its chaining words, little-endian.
  std::array<std::uint8_t, 32> out{};
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(out.data(), cv, sizeof(cv));
  } else {
    for (std::size_t i = 0; i < 8; ++i) store_le(cv[i], out.data() + 4 * i);
  }
  return out;
}

}  // namespace qv::types

#include "types/blake3_chunk.h"

#include <bit>
#include <cstring>

#include "types/blake3_le.h"

// The library's compression of one block (its dispatch picks the widest
// instructions the machine has).
extern "C" void blake3_compress_in_place(std::uint32_t cv[8], const std::uint8_t block[64], std::uint8_t block_len,
                                         std::uint64_t counter, std::uint8_t flags);

namespace qv::types {

std::array<std::uint8_t, 32> blake3_one_chunk(const blake3_hasher& keyed, std::uint8_t* chunk,
                                              std::size_t size) noexcept {
  constexpr std::uint8_t kChunkStart = 1, kChunkEnd = 2, kRoot = 8;
  constexpr std::size_t kBlock = BLAKE3_BLOCK_LEN;
  const std::size_t blocks = size == 0 ? 1 : (size + kBlock - 1) / kBlock;
  // The last block is zero past the stream's end, as the hasher pads it.
  std::memset(chunk + size, 0, blocks * kBlock - size);
  std::uint32_t cv[8];
  std::memcpy(cv, keyed.key, sizeof(cv));
  for (std::size_t b = 0; b < blocks; ++b) {
    const bool last = b + 1 == blocks;
    const std::size_t length = last ? size - b * kBlock : kBlock;
    // The mode's flag (keyed or derived key) as the fresh hasher holds it.
    const auto flags =
        static_cast<std::uint8_t>(keyed.chunk.flags | (b == 0 ? kChunkStart : 0) | (last ? kChunkEnd | kRoot : 0));
    blake3_compress_in_place(cv, chunk + b * kBlock, static_cast<std::uint8_t>(length), 0, flags);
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

#include "types/blake3_chunk.h"

#include <array>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace qv::types {
namespace {

// The one-chunk digest must be the library hasher's digest of the same
// bytes in every mode and at every block boundary of the chunk.
TEST(Blake3OneChunk, EqualsTheHashersDigest) {
  const std::array<std::uint8_t, 32> key = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  blake3_hasher plain, keyed, derived;
  blake3_hasher_init(&plain);
  blake3_hasher_init_keyed(&keyed, key.data());
  blake3_hasher_init_derive_key(&derived, "quorvanta.test.one-chunk.v1");
  for (const blake3_hasher* mode : {&plain, &keyed, &derived}) {
    for (std::size_t size : {0u, 1u, 31u, 63u, 64u, 65u, 128u, 500u, 1023u, 1024u}) {
      std::vector<std::uint8_t> stream(size);
      for (std::size_t i = 0; i < size; ++i) stream[i] = static_cast<std::uint8_t>(i * 31 + 7);
      std::array<std::uint8_t, BLAKE3_CHUNK_LEN> chunk;
      chunk.fill(0xAB);  // the tail past the stream must not count
      if (size != 0) std::memcpy(chunk.data(), stream.data(), size);
      blake3_hasher h = *mode;
      blake3_hasher_update(&h, stream.data(), stream.size());
      std::array<std::uint8_t, 32> want{};
      blake3_hasher_finalize(&h, want.data(), want.size());
      EXPECT_EQ(blake3_one_chunk(*mode, chunk.data(), size), want) << "size " << size;
    }
  }
}

}  // namespace
}  // namespace qv::types

#include "types/blake3_tree.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace qv::types {
namespace {

// The tree digest must be the library hasher's digest of the same bytes in
// every mode, from the input itself or from a writer, for lengths below
// and past the pool's threshold, of whole chunks, of a power of two of them
// (a complete tree), ending one byte, one block or one chunk off a
// boundary, and of whole tasks' subtrees or one byte, one chunk or a chunk
// and a byte past them.
TEST(Blake3Tree, EqualsTheHashersDigest) {
  const std::array<std::uint8_t, 32> key = {1,  2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12, 13, 14, 15, 16,
                                            17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31, 32};
  blake3_hasher plain, keyed, derived;
  blake3_hasher_init(&plain);
  blake3_hasher_init_keyed(&keyed, key.data());
  blake3_hasher_init_derive_key(&derived, "quorvanta.test.tree.v1");
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  // The chunks one task folds into a subtree.
  constexpr std::size_t kTask = 256 * 1024;
  std::vector<std::uint8_t> data(10 * kMiB + 4096);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  const std::size_t sizes[] = {0,
                               1,
                               1025,
                               kMiB - 1,
                               kMiB,
                               kMiB + 1,
                               kMiB + 63,
                               kMiB + 64,
                               kMiB + 65,
                               kMiB + 1023,
                               kMiB + 1024,
                               kMiB + 1025,
                               3 * kMiB + 7 * 1024,
                               5 * kTask,
                               5 * kTask + 1,
                               5 * kTask + 1024,
                               5 * kTask + 1025,
                               16 * kTask - 1,
                               16 * kTask + 255 * 1024,
                               4 * kMiB,
                               8 * kMiB - 1024,
                               9 * kMiB + 611,
                               data.size()};
  for (const blake3_hasher* mode : {&plain, &keyed, &derived}) {
    for (std::size_t size : sizes) {
      blake3_hasher h = *mode;
      blake3_hasher_update(&h, data.data(), size);
      std::array<std::uint8_t, 32> want{};
      blake3_hasher_finalize(&h, want.data(), want.size());
      EXPECT_EQ(blake3_tree(*mode, data.data(), size), want) << size << " bytes";
      // The same bytes laid out by a writer, a range at a time: each range
      // inside the input and no longer than a writer is promised.
      std::atomic<bool> bad_range{false};
      const auto write = [&](std::size_t offset, std::size_t count, std::uint8_t* out) {
        if (count == 0 || count > kBlake3TreeWriteBytes || offset > size || count > size - offset) bad_range = true;
        std::memcpy(out, data.data() + offset, std::min(count, data.size() - std::min(offset, data.size())));
      };
      EXPECT_EQ(blake3_tree_written(*mode, size, write), want) << size << " bytes written";
      EXPECT_FALSE(bad_range) << size << " bytes written";
    }
  }
}

}  // namespace
}  // namespace qv::types

#include "types/blake3_hash.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <gtest/gtest.h>

namespace qv::types {
namespace {

std::array<std::uint8_t, 32> library_digest(std::span<const std::uint8_t> bytes) {
  blake3_hasher h;
  blake3_hasher_init(&h);
  blake3_hasher_update(&h, bytes.data(), bytes.size());
  std::array<std::uint8_t, 32> out{};
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

// The writer, the read-ahead and the mapped reader feed the same file's
// bytes in pieces of different sizes (one call, 1 MiB reads, the encoder's
// runs, single bytes); the staging must give the library's digest of the
// whole for every way of cutting it, at and around the stage, the
// library's chunk and the read-ahead's block.
TEST(Blake3Hasher, DigestDoesNotDependOnHowTheBytesArePieced) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::vector<std::size_t> totals = {0,    1,    511,  512,  513,  1023,     1024, 1025,     2047,
                                           2048, 2049, 4097, 8191, 8193, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 5};
  // Each pattern's piece sizes repeat until the bytes are used up; an
  // empty list feeds single bytes.
  struct Pattern {
    const char* name;
    std::vector<std::size_t> pieces;
  };
  const std::vector<Pattern> patterns = {
      {"whole", {SIZE_MAX}},
      {"read-ahead blocks", {kMiB}},
      {"bytes", {}},
      {"just under the stage", {511}},
      {"the stage", {512}},
      {"just over the stage", {513}},
      {"small then large", {1, 7, 3, 1500, 2, 64, 9000}},
      {"large then small", {1025, 1, 511, 2, 4096, 13}},
      {"empty pieces between", {0, 5, 0, 600}},
  };
  std::vector<std::uint8_t> bytes(totals.back());
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
  for (std::size_t total : totals) {
    const std::span<const std::uint8_t> all(bytes.data(), total);
    const auto want = library_digest(all);
    for (const Pattern& p : patterns) {
      Blake3 h;
      if (p.pieces.empty()) {
        for (std::uint8_t b : all) h.update_byte(b);
      } else {
        for (std::size_t at = 0, k = 0; at < total; ++k) {
          const std::size_t n = std::min(p.pieces[k % p.pieces.size()], total - at);
          h.update(all.subspan(at, n));
          at += n;
        }
      }
      EXPECT_EQ(h.digest(), want) << p.name << ", " << total << " bytes";
    }
  }
}

// A digest taken midway leaves the hasher where it was: the bytes after it
// count as if no digest had been taken.
TEST(Blake3Hasher, DigestMidwayLeavesTheStateUsable) {
  std::vector<std::uint8_t> bytes(5000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 131 + 17);
  const std::span<const std::uint8_t> all(bytes);
  for (std::size_t cut : {std::size_t{0}, std::size_t{3}, std::size_t{512}, std::size_t{1024}, std::size_t{4999}}) {
    Blake3 h;
    h.update(all.first(cut));
    EXPECT_EQ(h.digest(), library_digest(all.first(cut))) << cut;
    h.update(all.subspan(cut));
    EXPECT_EQ(h.digest(), library_digest(all)) << cut;
  }
}

}  // namespace
}  // namespace qv::types

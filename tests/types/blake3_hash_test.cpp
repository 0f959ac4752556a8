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
  constexpr std::size_t kStage = 16384;
  const std::vector<std::size_t> totals = {0,        1,    511,        512,         513,        1023,
                                           1024,     1025, 2047,       2048,        2049,       4097,
                                           8191,     8193, kStage - 1, kStage,      kStage + 1, 2 * kStage + 1024,
                                           kMiB - 1, kMiB, kMiB + 1,   3 * kMiB + 5};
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
      {"just under a stage", {kStage - 1}},
      {"a stage", {kStage}},
      {"a stage and a chunk", {kStage + 1024}},
      {"a byte then stages", {1, 2 * kStage}},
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

// Copies carry only the staged bytes, and a keyed hasher is copied per
// use: a copy taken at any point digests as the original does, in every
// mode, and digests of other lengths than the one-chunk road's are the
// library's too.
TEST(Blake3Hasher, CopiesAndModesDigestAsTheLibrary) {
  std::vector<std::uint8_t> bytes(40000);
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 37 + 5);
  const std::span<const std::uint8_t> all(bytes);
  blake3_hasher keyed;
  blake3_hasher_init_derive_key(&keyed, "quorvanta.test.v1");
  for (std::size_t cut : {std::size_t{0}, std::size_t{7}, std::size_t{1024}, std::size_t{1025}, std::size_t{16384},
                          std::size_t{20000}, std::size_t{40000}}) {
    Blake3 original = Blake3::derived_key("quorvanta.test.v1");
    original.update(all.first(cut));
    Blake3 copy(original);
    Blake3 assigned;
    assigned = original;
    for (Blake3* h : {&original, &copy, &assigned}) {
      h->update(all.subspan(cut));
      blake3_hasher want = keyed;
      blake3_hasher_update(&want, all.data(), all.size());
      std::array<std::uint8_t, 32> w32{};
      std::array<std::uint8_t, 64> w64{};
      blake3_hasher_finalize(&want, w32.data(), w32.size());
      blake3_hasher_finalize(&want, w64.data(), w64.size());
      EXPECT_EQ(h->digest(), w32) << cut;
      EXPECT_EQ(h->digest<64>(), w64) << cut;
    }
    // A short stream's longer digest leaves the one-chunk road.
    Blake3 short_stream;
    short_stream.update(all.first(std::min<std::size_t>(cut, 900)));
    std::array<std::uint8_t, 64> w64{};
    blake3_hasher plain;
    blake3_hasher_init(&plain);
    blake3_hasher_update(&plain, all.data(), std::min<std::size_t>(cut, 900));
    blake3_hasher_finalize(&plain, w64.data(), w64.size());
    EXPECT_EQ(short_stream.digest<64>(), w64) << cut;
  }
}

}  // namespace
}  // namespace qv::types

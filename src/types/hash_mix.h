#pragma once
// Fast, non-cryptographic hashes for in-memory hash tables: the 64-bit
// finaliser of MurmurHash3 for small integer keys, and a word-at-a-time hash
// of a text's bytes.

#include <cstdint>
#include <cstring>
#include <string_view>

namespace qv::types {

constexpr std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Over the text's bytes eight at a time; for table slots only, never stored.
inline std::uint64_t text_hash(std::string_view text) noexcept {
  constexpr std::uint64_t kMul = 0x9e3779b97f4a7c15ull;
  std::uint64_t h = text.size() * kMul;
  const char* p = text.data();
  std::size_t n = text.size();
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  if (n > 0) {
    // The last bytes in fixed-size loads (two that overlap, or three single
    // bytes) rather than a copy of a variable length, a call each text.
    std::uint64_t w;
    if (n >= 4) {
      std::uint32_t a, b;
      std::memcpy(&a, p, 4);
      std::memcpy(&b, p + n - 4, 4);
      w = a | (std::uint64_t{b} << 32);
    } else {
      w = std::uint64_t{static_cast<std::uint8_t>(p[0])} | std::uint64_t{static_cast<std::uint8_t>(p[n / 2])} << 8 |
          std::uint64_t{static_cast<std::uint8_t>(p[n - 1])} << 16;
    }
    h = (h ^ w) * kMul;
    h ^= h >> 29;
  }
  return h * kMul;
}

}  // namespace qv::types

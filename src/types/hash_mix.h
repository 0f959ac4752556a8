#pragma once
// The 64-bit finaliser of MurmurHash3: spreads every input bit over the
// word, for hash tables keyed by small integers.

#include <cstdint>

namespace qv::types {

constexpr std::uint64_t mix64(std::uint64_t x) noexcept {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

}  // namespace qv::types

#pragma once
// The 128-bit key of the persistent radix map, built from two 64-bit halves
// and ordered as one unsigned number (high half first).

#include <bit>
#include <cstdint>

namespace qv::graph {

using MapKey = unsigned __int128;

constexpr MapKey map_key(std::uint64_t high, std::uint64_t low) noexcept {
  return (static_cast<MapKey>(high) << 64) | low;
}
constexpr std::uint64_t key_high(MapKey key) noexcept { return static_cast<std::uint64_t>(key >> 64); }
constexpr std::uint64_t key_low(MapKey key) noexcept { return static_cast<std::uint64_t>(key); }

// Leading zero bits of the key as a 128-bit number, divided by four: 0 to 32.
constexpr std::uint32_t leading_zero_nibbles(MapKey key) noexcept {
  const std::uint64_t high = key_high(key);
  if (high != 0) return static_cast<std::uint32_t>(std::countl_zero(high)) / 4;
  return (64 + static_cast<std::uint32_t>(std::countl_zero(key_low(key)))) / 4;
}

// The nibble a trie level reads: level 0 is the most significant one.
constexpr std::uint32_t key_nibble(MapKey key, std::uint32_t level) noexcept {
  return static_cast<std::uint32_t>(key >> (124 - 4 * level)) & 15u;
}

// Deepest level a key's node may start at; 32 is reserved for leaves.
constexpr std::uint32_t target_level(MapKey key) noexcept {
  const std::uint32_t z = leading_zero_nibbles(key);
  return z < 31 ? z : 31;
}

}  // namespace qv::graph

#pragma once
// Saturating u64 arithmetic for counters and memory estimates: a figure that
// would wrap sticks at its bound instead. A namespace of its own keeps the
// short names clear of file-local helpers elsewhere in the graph layer.

#include <cstdint>
#include <limits>

namespace qv::graph::sat {

inline constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

constexpr std::uint64_t inc(std::uint64_t v) noexcept { return v == kMax ? v : v + 1; }
constexpr std::uint64_t dec(std::uint64_t v) noexcept { return v == 0 ? 0 : v - 1; }
constexpr std::uint64_t add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? kMax : r;
}
constexpr std::uint64_t mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? kMax : r;
}

}  // namespace qv::graph::sat

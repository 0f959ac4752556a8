#pragma once
// Unsigned arithmetic that sticks at the maximum instead of wrapping: byte
// and count estimates stay ordered ("too big") when their inputs are huge.

#include <cstdint>

namespace qv::types {

inline std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

inline std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace qv::types

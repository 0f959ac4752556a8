#pragma once
// Unsigned arithmetic that sticks at its bound instead of wrapping: counters
// and byte or count estimates stay ordered ("too big") when inputs are huge.

#include <cstdint>

namespace qv::types {

constexpr std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_add_overflow(a, b, &r) ? UINT64_MAX : r;
}

constexpr std::uint64_t sat_mul(std::uint64_t a, std::uint64_t b) noexcept {
  std::uint64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

constexpr std::uint64_t sat_inc(std::uint64_t v) noexcept { return v == UINT64_MAX ? v : v + 1; }
constexpr std::uint64_t sat_dec(std::uint64_t v) noexcept { return v == 0 ? 0 : v - 1; }

}  // namespace qv::types

#pragma once
// The values of an integer range a block at a time, as the host's UNWIND,
// the CPU backend's programs and the device's passes all take them: value i
// is start + i * step in two's complement, which never overflows for an
// index inside the range since every value lies between its bounds.

#include <cstdint>
#include <span>

namespace qv::types {

constexpr std::int64_t range_value(std::int64_t start, std::int64_t step, std::uint64_t index) noexcept {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(start) + index * static_cast<std::uint64_t>(step));
}

// Values first, first + 1, ... into `out`, one for each of its elements.
inline void fill_range_block(std::int64_t start, std::int64_t step, std::uint64_t first,
                             std::span<std::int64_t> out) noexcept {
  std::uint64_t x = static_cast<std::uint64_t>(range_value(start, step, first));
  for (std::int64_t& v : out) {
    v = static_cast<std::int64_t>(x);
    x += static_cast<std::uint64_t>(step);
  }
}

}  // namespace qv::types

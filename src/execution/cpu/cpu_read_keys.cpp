#include "execution/cpu/cpu_read_keys.h"

#include <algorithm>
#include <array>
#include <bit>
#include <utility>

namespace qv::execution {

void sort_unique_read_keys(std::vector<std::uint64_t>& keys, std::vector<std::uint64_t>& scratch) {
  // Below this a comparison sort is as fast and needs no buffer.
  constexpr std::size_t kRadixFrom = 256;
  if (keys.size() < kRadixFrom) {
    std::sort(keys.begin(), keys.end());
  } else {
    // Least significant digit first, 11 bits a pass, only over the bits some
    // key holds: a read set of one kind over rows below 2^22 takes two.
    constexpr unsigned kDigit = 11;
    constexpr std::size_t kBuckets = std::size_t{1} << kDigit;
    std::uint64_t all = 0;
    for (std::uint64_t k : keys) all |= k;
    const auto width = static_cast<unsigned>(std::bit_width(all));
    scratch.resize(keys.size());
    std::array<std::size_t, kBuckets> count{};
    for (unsigned shift = 0; shift < width; shift += kDigit) {
      count.fill(0);
      for (std::uint64_t k : keys) ++count[(k >> shift) & (kBuckets - 1)];
      // A digit every key shares leaves the order as it is.
      if (count[(keys.front() >> shift) & (kBuckets - 1)] == keys.size()) continue;
      std::size_t at = 0;
      for (std::size_t& c : count) at += std::exchange(c, at);
      for (std::uint64_t k : keys) scratch[count[(k >> shift) & (kBuckets - 1)]++] = k;
      keys.swap(scratch);
    }
  }
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
}

std::vector<ResidentMutationReadDependency> read_dependencies_of(const std::vector<std::uint64_t>& keys) {
  std::vector<ResidentMutationReadDependency> out;
  out.reserve(keys.size());
  for (std::uint64_t k : keys)
    out.push_back({static_cast<types::EntityKind>(k >> 32), static_cast<std::uint32_t>(k & 0xffffffffu)});
  return out;
}

}  // namespace qv::execution

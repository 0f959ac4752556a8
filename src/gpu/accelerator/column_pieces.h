#pragma once
// A column converted row by row for upload, in pieces side by side when it
// is long: each row is written only by its own piece.

#include <cstdint>
#include <vector>

#include "types/parallel.h"

namespace qv::gpu {

// Below this many rows a column is converted on the calling thread.
inline constexpr std::uint64_t kSideBySideRows = std::uint64_t{1} << 16;

// `out[i] = f(i)` for i in [0, n).
template <typename T, typename F>
std::vector<T> converted(std::uint64_t n, F&& f) {
  std::vector<T> out(n);
  if (n < kSideBySideRows) {
    for (std::uint64_t i = 0; i < n; ++i) out[i] = f(i);
    return out;
  }
  types::parallel_for(tbb::blocked_range<std::uint64_t>(0, n, kSideBySideRows),
                      [&](const tbb::blocked_range<std::uint64_t>& r) {
                        for (std::uint64_t i = r.begin(); i < r.end(); ++i) out[i] = f(i);
                      });
  return out;
}

}  // namespace qv::gpu

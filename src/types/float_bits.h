#pragma once
// The one NaN the system stores. x86 arithmetic produces 0xfff8000000000000
// for an invalid operation; stored values, keys and rollups all use the quiet
// positive NaN instead, so equal values have equal bytes.

#include <bit>
#include <cmath>
#include <cstdint>

namespace qv::types {

inline constexpr std::uint64_t kCanonicalNanBits = 0x7ff8000000000000ull;

inline double canonical_nan() noexcept { return std::bit_cast<double>(kCanonicalNanBits); }

// Any NaN becomes the canonical NaN; everything else, -0.0 included, is kept.
inline double canonicalize_nan(double v) noexcept { return std::isnan(v) ? canonical_nan() : v; }

}  // namespace qv::types

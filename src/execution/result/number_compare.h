#pragma once
// How Cypher compares an integer with a float, written once for every
// executor: the host's comparison operators and its ORDER BY order, grouping
// and equality keys, and the CPU resident programs (the device kernels mirror
// it). Both compare by exact mathematical value: the integer is never
// rounded to a float, nor the float to an integer.

#include <cmath>
#include <cstdint>
#include <optional>

namespace qv::execution::number_compare {

// The integer a float equals exactly: none for a NaN, an infinity, a float
// with a fraction or one outside the int64 range; -0.0 is 0.
inline std::optional<std::int64_t> exact_integer(double f) noexcept {
  // The negated test also refuses a NaN. Every whole float in [-2^63, 2^63)
  // is an int64.
  if (!(f >= -0x1p63 && f < 0x1p63) || f != std::trunc(f)) return std::nullopt;
  return static_cast<std::int64_t>(f);
}

inline bool integer_equals_float(std::int64_t i, double f) noexcept {
  const std::optional<std::int64_t> e = exact_integer(f);
  return e && *e == i;
}

// -1, 0 or 1 as the integer is below, equal to or above the float. A NaN
// counts as above every integer, ORDER BY's place for it; the comparison
// operators, for which a NaN is unordered, test for one first. Within the
// int64 range the float's integral part is exact, so the integers compare
// first and the fraction breaks the tie.
inline int integer_vs_float(std::int64_t i, double f) noexcept {
  if (std::isnan(f)) return -1;
  if (f >= 0x1p63) return -1;  // +infinity too
  if (f < -0x1p63) return 1;   // -infinity too
  const double whole = std::trunc(f);
  const auto w = static_cast<std::int64_t>(whole);
  if (i != w) return i < w ? -1 : 1;
  const double fraction = f - whole;
  return fraction > 0 ? -1 : (fraction < 0 ? 1 : 0);
}

}  // namespace qv::execution::number_compare

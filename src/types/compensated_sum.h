#pragma once
// The one compensated (Neumaier) float sum every route that sums or averages
// floats uses, so that their answers agree bit for bit (docs/aggregates.md).

#include <cmath>

namespace qv::types {

// s + compensation is the sum; x added as t = s + x, the lost low part kept.
struct CompensatedSum {
  double sum = 0;
  double compensation = 0;
  void add(double x) noexcept {
    const double t = sum + x;
    if (std::abs(sum) >= std::abs(x)) {
      compensation += (sum - t) + x;
    } else {
      compensation += (x - t) + sum;
    }
    sum = t;
  }
  double value() const noexcept { return sum + compensation; }
};

}  // namespace qv::types

#pragma once
// The nearest-centroid primitive of the IVF-PQ build, behind an interface so
// that a device can answer it; the CPU kernel is the bit-exact reference.

#include <cstdint>
#include <span>
#include <vector>

#include "types/error.h"

namespace qv::graph {

class IvfPqBuildKernel {
 public:
  virtual ~IvfPqBuildKernel() = default;
  // For each row of `rows` (row-major row_count × dimension) the index of the
  // nearest row of `centroids` (centroid_count × dimension) by squared
  // Euclidean distance. The build checks shapes before and the answer after.
  virtual types::Result<std::vector<std::uint32_t>> assign(std::span<const float> rows, std::uint64_t row_count,
                                                           std::uint64_t dimension, std::span<const float> centroids,
                                                           std::uint64_t centroid_count) const = 0;
};

// Distances in single precision summed in coordinate order from -0.0 with no
// fused operations; ties go to the lower index. Rows are split across worker
// threads; every row's answer is computed on its own, so the result does not
// depend on the split.
class CpuIvfPqBuildKernel final : public IvfPqBuildKernel {
 public:
  types::Result<std::vector<std::uint32_t>> assign(std::span<const float> rows, std::uint64_t row_count,
                                                   std::uint64_t dimension, std::span<const float> centroids,
                                                   std::uint64_t centroid_count) const override;
};

// The shared instance the index catalog builds with.
const CpuIvfPqBuildKernel& cpu_ivfpq_build_kernel() noexcept;

// The residual step of one subspace: for training vector i (row-major
// count × dim in `vectors`) with coarse centroid assignment[i], the
// coordinates start to end - 1 of vector minus centroid, appended to `out`
// row after row ((end - start) per vector). Bounds and assignments are the
// build's own and are trusted.
void ivfpq_residuals(std::span<const float> vectors, std::uint64_t count, std::uint64_t dim,
                     std::span<const std::uint32_t> assignment, std::span<const float> coarse, std::uint64_t start,
                     std::uint64_t end, std::vector<float>& out);

}  // namespace qv::graph

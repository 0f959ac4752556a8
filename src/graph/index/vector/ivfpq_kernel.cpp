#include "graph/index/vector/ivfpq_kernel.h"

#include <tbb/blocked_range.h>

#include "graph/index/vector/packed_distances.h"
#include "graph/index/vector/vector_types.h"
#include "types/parallel.h"
#include "types/saturating.h"

namespace qv::graph {

using types::ErrorCode;

namespace {

// Below this many multiply-adds one thread is faster than splitting.
constexpr std::uint64_t kParallelWork = 1u << 20;

bool all_finite(std::span<const float> values) noexcept {
  for (const float v : values) {
    if (!is_finite_f32(v)) return false;
  }
  return true;
}

}  // namespace

types::Result<std::vector<std::uint32_t>> CpuIvfPqBuildKernel::assign(std::span<const float> rows,
                                                                      std::uint64_t row_count, std::uint64_t dimension,
                                                                      std::span<const float> centroids,
                                                                      std::uint64_t centroid_count) const {
  std::uint64_t row_values = 0;
  std::uint64_t centroid_values = 0;
  if (__builtin_mul_overflow(row_count, dimension, &row_values))
    return types::fail(ErrorCode::IndexUnavailable, "assignment matrix shape overflow");
  if (__builtin_mul_overflow(centroid_count, dimension, &centroid_values))
    return types::fail(ErrorCode::IndexUnavailable, "centroid matrix shape overflow");
  if (rows.size() != row_values || row_count == 0 || dimension == 0 || centroid_count == 0 ||
      centroids.size() != centroid_values || !all_finite(rows) || !all_finite(centroids))
    return types::fail(ErrorCode::IndexUnavailable, "IVF-PQ assignment matrices are invalid");
  if (centroid_count - 1 > UINT32_MAX) {
    // Only a nearest index beyond u32 fails; find out whether one is.
    std::vector<std::uint32_t> out;
    out.reserve(row_count);
    for (std::uint64_t r = 0; r < row_count; ++r) {
      const float* x = rows.data() + r * dimension;
      std::uint64_t best = 0;
      std::int32_t best_key = total_order_key(squared_l2(x, centroids.data(), dimension));
      for (std::uint64_t c = 1; c < centroid_count; ++c) {
        const std::int32_t key = total_order_key(squared_l2(x, centroids.data() + c * dimension, dimension));
        if (key < best_key) {
          best_key = key;
          best = c;
        }
      }
      if (best > UINT32_MAX) return types::fail(ErrorCode::IndexUnavailable, "centroid index exceeds u32");
      out.push_back(static_cast<std::uint32_t>(best));
    }
    return out;
  }

  const PackedCentroids packed(centroids.data(), centroid_count, dimension);
  std::vector<std::uint32_t> out(row_count);
  auto run = [&](std::uint64_t begin, std::uint64_t end) {
    for (std::uint64_t r = begin; r < end; ++r)
      out[r] = static_cast<std::uint32_t>(packed.nearest(rows.data() + r * dimension));
  };
  const std::uint64_t work = types::sat_mul(row_values, centroid_count);
  if (work < kParallelWork || row_count < 2) {
    run(0, row_count);
  } else {
    // Chunks of roughly kParallelWork each, so small shapes do not pay for scheduling.
    const std::uint64_t per_row = std::max<std::uint64_t>(1, centroid_values);
    const std::uint64_t grain = std::max<std::uint64_t>(1, kParallelWork / per_row);
    types::parallel_for(tbb::blocked_range<std::uint64_t>(0, row_count, grain),
                        [&](const tbb::blocked_range<std::uint64_t>& range) { run(range.begin(), range.end()); });
  }
  return out;
}

const CpuIvfPqBuildKernel& cpu_ivfpq_build_kernel() noexcept {
  static const CpuIvfPqBuildKernel kernel;
  return kernel;
}

void ivfpq_residuals(std::span<const float> vectors, std::uint64_t count, std::uint64_t dim,
                     std::span<const std::uint32_t> assignment, std::span<const float> coarse, std::uint64_t start,
                     std::uint64_t end, std::vector<float>& out) {
  const std::uint64_t width = end - start;
  out.reserve(out.size() + count * width);
  for (std::uint64_t i = 0; i < count; ++i) {
    const float* v = vectors.data() + i * dim;
    const float* c = coarse.data() + std::uint64_t{assignment[i]} * dim;
    for (std::uint64_t k = start; k < end; ++k) out.push_back(v[k] - c[k]);
  }
}

}  // namespace qv::graph

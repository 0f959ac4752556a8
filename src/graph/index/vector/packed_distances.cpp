#include "graph/index/vector/packed_distances.h"

#include <cstring>

#include "graph/index/vector/vector_types.h"

namespace qv::graph {

namespace {

typedef float PackedLanes __attribute__((vector_size(32)));
typedef std::int32_t PackedMask __attribute__((vector_size(32)));
typedef std::uint32_t PackedIndex __attribute__((vector_size(32)));
// The same lanes read from memory with only float alignment.
typedef float PackedLanesU __attribute__((vector_size(32), aligned(4), may_alias));

// An AVX2 clone beside the default one, chosen at load time. Not under
// ThreadSanitizer: the loader runs the clones' resolver before the sanitizer's
// runtime is up, and the instrumented resolver crashes the program.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define QV_AVX2_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define QV_AVX2_CLONES
#endif

// Macros rather than functions: a function returning a 32-byte vector would
// change its calling convention between the AVX and the default clone.
#define QV_LOAD_LANES(p) (*reinterpret_cast<const PackedLanesU*>(p))
#define QV_SPLAT_LANES(f) (PackedLanes{(f), (f), (f), (f), (f), (f), (f), (f)})

// Four blocks at once keep four independent addition chains in flight.
QV_AVX2_CLONES
void packed_distances_impl(const float* x, const float* data, std::uint64_t blocks, std::uint64_t dim,
                           float* out) noexcept {
  const std::uint64_t stride = dim * kDistanceLanes;
  std::uint64_t b = 0;
  for (; b + 4 <= blocks; b += 4) {
    const float* p0 = data + b * stride;
    const float* p1 = p0 + stride;
    const float* p2 = p1 + stride;
    const float* p3 = p2 + stride;
    PackedLanes a0 = QV_SPLAT_LANES(-0.0f), a1 = a0, a2 = a0, a3 = a0;
    for (std::uint64_t k = 0; k < dim; ++k) {
      const PackedLanes xv = QV_SPLAT_LANES(x[k]);
      const std::uint64_t o = k * kDistanceLanes;
      const PackedLanes d0 = xv - QV_LOAD_LANES(p0 + o);
      const PackedLanes d1 = xv - QV_LOAD_LANES(p1 + o);
      const PackedLanes d2 = xv - QV_LOAD_LANES(p2 + o);
      const PackedLanes d3 = xv - QV_LOAD_LANES(p3 + o);
      const PackedLanes s0 = d0 * d0;
      const PackedLanes s1 = d1 * d1;
      const PackedLanes s2 = d2 * d2;
      const PackedLanes s3 = d3 * d3;
      a0 = a0 + s0;
      a1 = a1 + s1;
      a2 = a2 + s2;
      a3 = a3 + s3;
    }
    *reinterpret_cast<PackedLanesU*>(out + b * kDistanceLanes) = a0;
    *reinterpret_cast<PackedLanesU*>(out + (b + 1) * kDistanceLanes) = a1;
    *reinterpret_cast<PackedLanesU*>(out + (b + 2) * kDistanceLanes) = a2;
    *reinterpret_cast<PackedLanesU*>(out + (b + 3) * kDistanceLanes) = a3;
  }
  for (; b < blocks; ++b) {
    const float* p = data + b * stride;
    PackedLanes a = QV_SPLAT_LANES(-0.0f);
    for (std::uint64_t k = 0; k < dim; ++k) {
      const PackedLanes d = QV_SPLAT_LANES(x[k]) - QV_LOAD_LANES(p + k * kDistanceLanes);
      const PackedLanes s = d * d;
      a = a + s;
    }
    *reinterpret_cast<PackedLanesU*>(out + b * kDistanceLanes) = a;
  }
}

// The nearest centroid with its distance tracked per lane: a lane keeps its
// first strictly smaller distance, so within a lane ties keep the lower
// index; the final pass across lanes takes the lowest index among equals.
// Distances of finite inputs are never negative or NaN, where the float
// order is the total order.
QV_AVX2_CLONES
std::uint64_t packed_nearest_impl(const float* x, const float* data, std::uint64_t blocks, std::uint64_t dim,
                                  std::uint64_t count) noexcept {
  const std::uint64_t stride = dim * kDistanceLanes;
  PackedLanes best = QV_SPLAT_LANES(__builtin_inff());
  PackedIndex best_idx = {0, 0, 0, 0, 0, 0, 0, 0};
  PackedIndex idx = {0, 1, 2, 3, 4, 5, 6, 7};
  std::uint64_t b = 0;
  for (; b + 2 <= blocks; b += 2) {
    const float* p0 = data + b * stride;
    const float* p1 = p0 + stride;
    PackedLanes a0 = QV_SPLAT_LANES(-0.0f), a1 = a0;
    for (std::uint64_t k = 0; k < dim; ++k) {
      const PackedLanes xv = QV_SPLAT_LANES(x[k]);
      const std::uint64_t o = k * kDistanceLanes;
      const PackedLanes d0 = xv - QV_LOAD_LANES(p0 + o);
      const PackedLanes d1 = xv - QV_LOAD_LANES(p1 + o);
      const PackedLanes s0 = d0 * d0;
      const PackedLanes s1 = d1 * d1;
      a0 = a0 + s0;
      a1 = a1 + s1;
    }
    PackedMask m0 = a0 < best;
    best = m0 ? a0 : best;
    best_idx = m0 ? idx : best_idx;
    idx += 8;
    PackedMask m1 = a1 < best;
    best = m1 ? a1 : best;
    best_idx = m1 ? idx : best_idx;
    idx += 8;
  }
  for (; b < blocks; ++b) {
    const float* p = data + b * stride;
    PackedLanes a = QV_SPLAT_LANES(-0.0f);
    for (std::uint64_t k = 0; k < dim; ++k) {
      const PackedLanes d = QV_SPLAT_LANES(x[k]) - QV_LOAD_LANES(p + k * kDistanceLanes);
      const PackedLanes s = d * d;
      a = a + s;
    }
    PackedMask m = a < best;
    best = m ? a : best;
    best_idx = m ? idx : best_idx;
    idx += 8;
  }
  // A lane that never improved on +inf keeps index 0 there, which is right:
  // centroid 0 at infinity is the answer when every distance is infinite.
  float bv = best[0];
  std::uint32_t bi = best_idx[0];
  for (int lane = 1; lane < 8; ++lane) {
    if (best[lane] < bv || (best[lane] == bv && best_idx[lane] < bi)) {
      bv = best[lane];
      bi = best_idx[lane];
    }
  }
  return bi < count ? bi : count - 1;
}

QV_AVX2_CLONES
void lane_scores_impl(const float* q, const float* lanes, std::uint64_t dim, bool euclidean, float* out) noexcept {
  PackedLanes a = QV_SPLAT_LANES(-0.0f);
  if (euclidean) {
    for (std::uint64_t t = 0; t < dim; ++t) {
      const PackedLanes d = QV_SPLAT_LANES(q[t]) - QV_LOAD_LANES(lanes + t * kDistanceLanes);
      const PackedLanes s = d * d;
      a = a + s;
    }
  } else {
    for (std::uint64_t t = 0; t < dim; ++t) {
      const PackedLanes s = QV_SPLAT_LANES(q[t]) * QV_LOAD_LANES(lanes + t * kDistanceLanes);
      a = a + s;
    }
  }
  *reinterpret_cast<PackedLanesU*>(out) = a;
}

#undef QV_LOAD_LANES
#undef QV_SPLAT_LANES

}  // namespace

PackedCentroids::PackedCentroids(const float* centroids, std::uint64_t count, std::uint64_t dim)
    : count_(count), dim_(dim), blocks_((count + kDistanceLanes - 1) / kDistanceLanes) {
  data_.resize(blocks_ * dim * kDistanceLanes);
  for (std::uint64_t b = 0; b < blocks_; ++b) {
    float* block = data_.data() + b * dim * kDistanceLanes;
    for (std::uint64_t lane = 0; lane < kDistanceLanes; ++lane) {
      std::uint64_t c = b * kDistanceLanes + lane;
      if (c >= count) c = count - 1;
      const float* src = centroids + c * dim;
      for (std::uint64_t k = 0; k < dim; ++k) block[k * kDistanceLanes + lane] = src[k];
    }
  }
}

void PackedCentroids::distances(const float* x, float* out) const noexcept {
  packed_distances_impl(x, data_.data(), blocks_, dim_, out);
}

void lane_scores(const float* query, const float* lanes, std::uint64_t dim, bool euclidean, float* out8) noexcept {
  lane_scores_impl(query, lanes, dim, euclidean, out8);
}

std::uint64_t argmin_total(const float* d, std::uint64_t n) noexcept {
  std::uint64_t best = 0;
  std::int32_t best_key = total_order_key(d[0]);
  for (std::uint64_t i = 1; i < n; ++i) {
    const std::int32_t key = total_order_key(d[i]);
    if (key < best_key) {
      best_key = key;
      best = i;
    }
  }
  return best;
}

std::uint64_t PackedCentroids::nearest(const float* x) const noexcept {
  return packed_nearest_impl(x, data_.data(), blocks_, dim_, count_);
}

}  // namespace qv::graph

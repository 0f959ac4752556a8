#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <vector>

#include "graph/index/vector/ivfpq_kernel.h"
#include "graph/index/vector/packed_distances.h"
#include "graph/index/vector/vector_types.h"

namespace qv::graph::ivfpq_kernel_test {
namespace {

using types::ErrorCode;

std::vector<std::uint32_t> assign_ok(const std::vector<float>& rows, std::uint64_t n, std::uint64_t d,
                                     const std::vector<float>& cents, std::uint64_t k) {
  auto r = cpu_ivfpq_build_kernel().assign(rows, n, d, cents, k);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : std::vector<std::uint32_t>{};
}

TEST(IvfPqKernel, NearestWithTiesToLowerIndex) {
  EXPECT_EQ(assign_ok({1.0f, 2.0f}, 1, 2, {5.0f, 5.0f}, 1), std::vector<std::uint32_t>{0});
  // Row 0 is equally far from centroids 1 and 2 (identical); row 1 sits on centroid 2.
  const std::vector<float> cents = {10, 10, 0, 1, 0, 1, 3, 3};
  EXPECT_EQ(assign_ok({0, 0, 3, 3}, 2, 2, cents, 4), (std::vector<std::uint32_t>{1, 3}));
  // Equal distances from different directions.
  EXPECT_EQ(assign_ok({0, 0}, 1, 2, {1, 0, -1, 0, 0, 1}, 3), std::vector<std::uint32_t>{0});
}

TEST(IvfPqKernel, OverflowingDistancesTieAtInfinity) {
  const float big = std::numeric_limits<float>::max();
  // Both centroids are infinitely far: the lower index wins; a finite one beats them.
  EXPECT_EQ(assign_ok({big}, 1, 1, {-big, -big}, 2), std::vector<std::uint32_t>{0});
  EXPECT_EQ(assign_ok({big}, 1, 1, {-big, -big, big}, 3), std::vector<std::uint32_t>{2});
}

TEST(IvfPqKernel, RefusesInvalidShapes) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  struct Case {
    std::vector<float> rows;
    std::uint64_t n, d;
    std::vector<float> cents;
    std::uint64_t k;
    const char* message;
  };
  const std::vector<Case> cases = {
      {{}, 1ull << 33, 1ull << 31, {}, 1, "assignment matrix shape overflow"},
      {{}, 0, 1ull << 62, {}, 8, "centroid matrix shape overflow"},
      {{1, 2, 3}, 2, 2, {0, 0}, 1, "IVF-PQ assignment matrices are invalid"},
      {{}, 0, 0, {}, 0, "IVF-PQ assignment matrices are invalid"},
      {{1, 2}, 1, 2, {}, 0, "IVF-PQ assignment matrices are invalid"},
      {{1, 2}, 1, 2, {0, nan}, 1, "IVF-PQ assignment matrices are invalid"},
      {{1, inf}, 1, 2, {0, 0}, 1, "IVF-PQ assignment matrices are invalid"},
      {{1, 2}, 1, 2, {0, 0, 1}, 2, "IVF-PQ assignment matrices are invalid"},
  };
  for (const Case& c : cases) {
    auto r = cpu_ivfpq_build_kernel().assign(c.rows, c.n, c.d, c.cents, c.k);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().code(), ErrorCode::IndexUnavailable);
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// The packed lanes and the thread split agree with the sequential definition
// bit for bit, for shapes that leave partial blocks.
TEST(IvfPqKernel, MatchesSequentialReference) {
  std::mt19937 rng(7);
  std::normal_distribution<float> nd(0.0f, 3.0f);
  for (const auto& [n, d, k] : {std::tuple{300, 7, 13}, std::tuple{2000, 33, 70}, std::tuple{5, 1, 1}}) {
    std::vector<float> rows(n * d), cents(k * d);
    for (float& v : rows) v = nd(rng);
    for (float& v : cents) v = nd(rng);
    // Duplicated centroids exercise ties inside and across blocks.
    if (k > 9) std::copy(cents.begin(), cents.begin() + d, cents.begin() + 9 * d);
    const auto got = assign_ok(rows, n, d, cents, k);
    PackedCentroids packed(cents.data(), k, d);
    std::vector<float> dist(packed.padded());
    for (int r = 0; r < n; ++r) {
      std::uint64_t best = 0;
      float best_d = squared_l2(&rows[r * d], &cents[0], d);
      packed.distances(&rows[r * d], dist.data());
      for (int c = 0; c < k; ++c) {
        const float ref = squared_l2(&rows[r * d], &cents[c * d], d);
        ASSERT_EQ(f32_bits(ref), f32_bits(dist[c]));
        if (total_less(ref, best_d)) {
          best_d = ref;
          best = c;
        }
      }
      ASSERT_EQ(got[r], best);
    }
  }
}

TEST(IvfPqKernel, ResidualsOfOneSubspace) {
  const std::vector<float> vecs = {1, 2, 3, 4, 5, 6};
  const std::vector<float> coarse = {0, 0, 0, 1, 1, 1};
  const std::vector<std::uint32_t> assignment = {1, 0};
  std::vector<float> out;
  ivfpq_residuals(vecs, 2, 3, assignment, coarse, 1, 3, out);
  EXPECT_EQ(out, (std::vector<float>{1, 2, 5, 6}));
  out.clear();
  ivfpq_residuals(vecs, 2, 3, assignment, coarse, 2, 2, out);
  EXPECT_TRUE(out.empty());
}

}  // namespace
}  // namespace qv::graph::ivfpq_kernel_test

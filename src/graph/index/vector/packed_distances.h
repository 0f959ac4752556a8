#pragma once
// Squared Euclidean distances from one vector to many centroids, eight
// centroids per vector instruction. Each lane sums its own distance
// coordinate by coordinate from -0.0 with a separate subtraction,
// multiplication and addition, so every distance is bit-identical to the
// sequential definition (squared_l2); only independent distances share an
// instruction.

#include <cstdint>
#include <span>
#include <vector>

namespace qv::graph {

inline constexpr std::uint64_t kDistanceLanes = 8;

// Centroids regrouped in blocks of eight: block b holds, for coordinate k,
// the k-th coordinates of centroids 8b to 8b+7 side by side. Lanes past the
// last centroid repeat it; their distances are never read.
class PackedCentroids {
 public:
  PackedCentroids() = default;
  // `centroids` is row-major count × dim; count and dim at least 1.
  PackedCentroids(const float* centroids, std::uint64_t count, std::uint64_t dim);

  std::uint64_t count() const noexcept { return count_; }
  std::uint64_t dim() const noexcept { return dim_; }
  std::uint64_t blocks() const noexcept { return blocks_; }
  // Room `distances` needs: the centroid count rounded up to whole blocks.
  std::uint64_t padded() const noexcept { return blocks_ * kDistanceLanes; }
  const float* data() const noexcept { return data_.data(); }
  std::uint64_t bytes() const noexcept { return data_.size() * sizeof(float); }

  // Distances from x (dim coordinates) to every centroid into out[0 .. padded()).
  void distances(const float* x, float* out) const noexcept;
  // The index of the nearest centroid under the total order of distances,
  // the lowest index on ties. x must be finite, as must the centroids, and
  // there must be fewer than 2^32 centroids.
  std::uint64_t nearest(const float* x) const noexcept;

 private:
  std::vector<float> data_;
  std::uint64_t count_ = 0;
  std::uint64_t dim_ = 0;
  std::uint64_t blocks_ = 0;
};

// Exact scores of one query against eight vectors stored lane by lane
// (lanes[t * 8 + i] is coordinate t of vector i): the sum of squared
// differences (Euclidean, before the root) or of products, each lane summed
// in coordinate order from -0.0.
void lane_scores(const float* query, const float* lanes, std::uint64_t dim, bool euclidean, float* out8) noexcept;

// Index of the smallest of n distances under the total order, first on ties.
std::uint64_t argmin_total(const float* d, std::uint64_t n) noexcept;

}  // namespace qv::graph

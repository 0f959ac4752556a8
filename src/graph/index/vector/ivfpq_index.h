#pragma once
// IvfPqIndex: an inverted file of coarse lists whose entries carry product
// quantization codes, built over one vector column. Candidates are chosen
// approximately; every score a search returns is computed exactly on the
// stored vector.
//
// An index is immutable. Every index in memory has passed the structural
// check (validate_parts): a build produces consistent parts by
// construction, and a stored index that breaks them is refused on load with
// CorruptStorage, so a search never reads out of bounds.
// Stored form, byte by byte: docs/formats/ivfpq.md.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "graph/index/vector/embedding_profile.h"
#include "graph/index/vector/ivfpq_config.h"
#include "graph/index/vector/ivfpq_kernel.h"
#include "graph/index/vector/vector_column.h"
#include "graph/index/vector/vector_types.h"
#include "types/cbor.h"
#include "types/error.h"
#include "types/execution_context.h"
#include "types/rc.h"

namespace qv::graph {

class PackedCentroids;

// One result of a vector search.
struct VectorHit {
  std::uint64_t entity_id = 0;
  float score = 0.0f;
  friend bool operator==(const VectorHit& a, const VectorHit& b) noexcept {
    return a.entity_id == b.entity_id && f32_bits(a.score) == f32_bits(b.score);
  }
};

// The exact score: sqrt of the summed squared differences for Euclidean,
// the dot product otherwise, over the shorter length; -0.0 for empty input.
float public_score(Similarity similarity, std::span<const float> a, std::span<const float> b) noexcept;
// Best first: ascending score for Euclidean, descending otherwise, under the
// total order; equal scores by ascending entity id. Stable.
void sort_hits(std::vector<VectorHit>& hits, Similarity similarity);

// The fields of an index in their stored order, as a plain value.
struct IvfPqParts {
  IvfPqConfig config;
  std::uint64_t dimension = 0;
  Similarity similarity = Similarity::Cosine;
  std::vector<std::vector<float>> coarse;
  std::vector<std::vector<std::vector<float>>> codebooks;
  std::vector<std::uint32_t> rows;
  std::vector<std::uint8_t> codes;
  std::vector<std::uint32_t> list_offsets;
  std::vector<std::uint32_t> list_positions;
  std::vector<std::uint64_t> built_versions;
  Digest32 build_generation{};
};

// The first coordinate of subspace j of m over dimension d: floor(d j / m).
std::uint64_t ivfpq_subspace_start(std::uint64_t d, std::uint64_t j, std::uint64_t m) noexcept;

// Derived search tables (ivfpq_tables.h).
struct IvfPqSearchTables;

class IvfPqIndex final : public types::RefCounted {
 public:
  // Checks the parts (CorruptStorage with what is wrong) and builds the
  // index; the generation is taken as given.
  static types::Result<IvfPqIndex> from_parts(IvfPqParts parts);
  // The structural check alone.
  static types::Result<void> validate_parts(const IvfPqParts& parts);

  static types::Result<IvfPqIndex> build_with_kernel_cancellable(const VectorIndex& column, const IvfPqConfig& config,
                                                                 const IvfPqBuildKernel& kernel,
                                                                 const types::CancellationToken& token);
  static types::Result<IvfPqIndex> build_with_kernel(const VectorIndex& column, const IvfPqConfig& config,
                                                     const IvfPqBuildKernel& kernel);

  // The k nearest active rows of the column, best first.
  types::Result<std::vector<VectorHit>> search(const VectorIndex& column, std::span<const float> query,
                                               std::uint64_t k) const;

  // BLAKE3 of the compact encoding of every field with the generation zeroed.
  Digest32 compute_generation() const;
  // Recomputes build_generation.
  types::Result<void> refresh_generation();

  const IvfPqConfig& config() const noexcept { return parts_.config; }
  std::uint64_t dimension() const noexcept { return parts_.dimension; }
  Similarity similarity() const noexcept { return parts_.similarity; }
  const std::vector<std::vector<float>>& coarse() const noexcept { return parts_.coarse; }
  const std::vector<std::vector<std::vector<float>>>& codebooks() const noexcept { return parts_.codebooks; }
  const std::vector<std::uint32_t>& rows() const noexcept { return parts_.rows; }
  const std::vector<std::uint8_t>& codes() const noexcept { return parts_.codes; }
  const std::vector<std::uint32_t>& list_offsets() const noexcept { return parts_.list_offsets; }
  const std::vector<std::uint32_t>& list_positions() const noexcept { return parts_.list_positions; }
  const std::vector<std::uint64_t>& built_versions() const noexcept { return parts_.built_versions; }
  const Digest32& build_generation() const noexcept { return parts_.build_generation; }
  const IvfPqParts& parts() const noexcept { return parts_; }

  // The stored form: a map of the eleven fields (floats in their narrowest
  // exact width, byte lists as arrays of integers).
  types::Result<void> encode(types::cbor::Encoder& enc) const;
  // Reads the map and runs the structural check; a broken index fails with
  // the CorruptStorage error's display text.
  static types::cbor::DecodeResult<IvfPqIndex> decode(types::cbor::Decoder& d);
  static types::cbor::DecodeResult<IvfPqIndex> deserialize(types::cbor::Decoder& d) { return decode(d); }
  // The optional "approximate" value: null or undefined is no index.
  static types::cbor::DecodeResult<std::optional<IvfPqIndex>> decode_optional(types::cbor::Decoder& d);

 private:
  explicit IvfPqIndex(IvfPqParts parts);

  IvfPqParts parts_;
  // Derived from the parts once: the centroids regrouped for the distance
  // kernels. Shared between copies; never changes.
  std::shared_ptr<const IvfPqSearchTables> tables_;
};

// Exposed for tests of the build steps.
namespace ivfpq_detail {
// The checked assignment of the build: shape and finiteness checks, the
// kernel, then the answer's length and range.
types::Result<std::vector<std::uint32_t>> assign_matrix(const IvfPqBuildKernel& kernel, std::span<const float> values,
                                                        std::uint64_t rows, std::uint64_t width,
                                                        std::span<const float> centroids, std::uint64_t k);
// k-means over `points` (row-major n × width): k row-major centroids.
types::Result<std::vector<float>> kmeans(std::span<const float> points, std::uint64_t n, std::uint64_t width,
                                         std::uint64_t k, std::uint64_t iterations, std::uint64_t seed,
                                         const IvfPqBuildKernel& kernel, const types::CancellationToken& token);
// The point each initial centroid copies.
std::uint64_t kmeans_initial_point(std::uint64_t seed, std::uint64_t j, std::uint64_t n, std::uint64_t k) noexcept;
}  // namespace ivfpq_detail

}  // namespace qv::graph

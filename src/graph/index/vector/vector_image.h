#pragma once
// Flat copies of a vector column and of an IVF-PQ index for the execution
// backends' resident images: contiguous arrays with 32-bit offsets.

#include <cstdint>
#include <vector>

#include "graph/index/vector/embedding_profile.h"
#include "graph/index/vector/ivfpq_index.h"
#include "graph/index/vector/vector_column.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::graph {

struct VectorDeviceImage {
  types::PropertyId property;
  std::uint64_t dimension = 0;
  Similarity similarity = Similarity::Cosine;
  EmbeddingDType dtype = EmbeddingDType::F16;
  std::vector<std::uint64_t> entity_ids;
  std::vector<std::uint16_t> values;  // row-major, dimension words per row
  std::vector<std::uint64_t> versions;
  std::vector<std::uint8_t> active;  // 1 for an active row
};

// The flat copy of one column; inactive rows are copied too. Fails with
// CorruptStorage when the column's lengths disagree.
types::Result<VectorDeviceImage> vector_device_image(types::PropertyId property, const VectorIndex& column);

// The flat part of a Vector index entry with an approximate index.
struct IvfPqDeviceImage {
  std::uint64_t dimension = 0;
  Similarity similarity = Similarity::Cosine;
  IvfPqConfig config;
  Digest32 build_generation{};
  std::vector<float> coarse_values;             // k × d
  std::vector<std::uint32_t> codebook_offsets;  // m + 1: first PQ centroid of each codebook
  std::vector<std::uint32_t> centroid_offsets;  // PQ centroids + 1: first value of each
  std::vector<float> centroid_values;
  std::vector<std::uint32_t> rows;
  std::vector<std::uint8_t> codes;
  std::vector<std::uint32_t> list_offsets;
  std::vector<std::uint32_t> list_positions;
  std::vector<std::uint64_t> built_versions;

  // Bytes of the arrays (4 per offset, row, position and float, 1 per code,
  // 8 per version), saturating.
  std::uint64_t resident_bytes() const noexcept;
};

types::Result<IvfPqDeviceImage> ivfpq_device_image(const IvfPqIndex& index);

}  // namespace qv::graph

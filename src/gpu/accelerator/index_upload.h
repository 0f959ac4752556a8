#pragma once
// A project's vector search state on the device: every canonical vector
// column as device tensors with its entity positions, every built IVF-PQ
// index validated and uploaded with the rows it no longer covers, and the
// other derived index images counted in the upload.

#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "execution/backend/resident_image.h"
#include "gpu/accelerator/property_upload.h"

namespace qv::gpu {

// Vector rows are stored in blocks of this many rows, interleaved: word t
// of row r at (r / 8 × dimension + t) × 8 + r % 8, the last block padded
// with zero words.
inline constexpr std::uint64_t kVectorBlockRows = 8;

// The words a column of `rows` rows of `dimension` coordinates stores;
// saturating.
inline std::uint64_t interleaved_vector_word_count(std::uint64_t rows, std::uint64_t dimension) noexcept {
  const std::uint64_t blocks = rows / kVectorBlockRows + (rows % kVectorBlockRows != 0 ? 1 : 0);
  std::uint64_t words = 0;
  if (__builtin_mul_overflow(blocks, kVectorBlockRows, &words) || __builtin_mul_overflow(words, dimension, &words))
    return UINT64_MAX;
  return words;
}

struct VectorColumn {
  OptTensor order_keys;                           // i64: entity id with its top bit flipped
  OptTensor entity_rows;                          // u32: the entity's dense row, 0 without one
  OptTensor present;                              // u8: 1 when the entity has a row
  OptTensor values;                               // 16-bit floats of the profile's type, interleaved
  OptTensor squared_norms;                        // f32 per row
  OptTensor versions;                             // i64 bits of the row versions
  OptTensor active;                               // u8
  graph::PersistentMap<std::uint32_t> positions;  // entity id → position
  std::uint64_t dimension = 0;
  std::uint64_t rows = 0;
  std::uint8_t similarity = 0;
  std::uint8_t dtype = 0;
};

struct AnnIndex {
  OptTensor coarse_centroids;  // f32
  OptTensor row_references;    // u32
  OptTensor row_versions;      // i64 bits
  OptTensor codes;             // u8
  OptTensor codebooks;         // f32
  OptTensor list_offsets;      // u32, present in every index
  OptTensor list_positions;    // u32
  std::vector<std::uint32_t> subspace_offsets;
  std::vector<std::uint32_t> codebook_offsets;
  OptTensor stale_positions;  // u32, ascending
  std::set<std::uint32_t> stale_rows;
  graph::IvfPqConfig config;
  std::uint64_t dimension = 0;
  std::uint64_t trained_lists = 0;
  std::array<std::uint8_t, 32> build_generation{};
};

struct UploadedIndexes {
  std::map<types::PropertyId, VectorColumn> vector_columns;
  std::map<types::PropertyId, AnnIndex> ann_indexes;
};

types::Result<UploadedIndexes> upload_indexes(TensorUpload& upload, const execution::ResidentProjectImage& image,
                                              const graph::IdRowMap& node_rows, const graph::IdRowMap& edge_rows);

}  // namespace qv::gpu

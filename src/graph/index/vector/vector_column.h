#pragma once
// VectorIndex: the quantized vector column of one vector property. Rows are
// dense and given out in first-upsert order; an entity keeps its row for the
// life of the column (removal only clears the row's active flag). Every
// field is a persistent structure, so a copy is cheap and a write copies only
// the pages it touches.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "graph/index/vector/vector_types.h"
#include "graph/persistent/paged_vec.h"
#include "graph/persistent/radix_map.h"
#include "types/cbor.h"
#include "types/error.h"
#include "types/rc.h"

namespace qv::graph {

class VectorIndex final : public types::RefCounted {
 public:
  static types::Result<VectorIndex> new_with_dtype(std::uint64_t dimension, Similarity similarity,
                                                   EmbeddingDType dtype);

  // Checks length and finiteness, normalizes Cosine vectors, converts to words.
  types::Result<std::vector<std::uint16_t>> quantize(std::span<const float> coordinates) const;
  // Stores the words of an entity (its old row, or the next one) with a version.
  types::Result<void> upsert_quantized(std::uint64_t entity_id, std::span<const std::uint16_t> words,
                                       std::uint64_t version);
  // Clears the entity's active flag and records the version; unknown entities are ignored.
  void remove(std::uint64_t entity_id, std::uint64_t version);
  // Rows whose active flag is set.
  std::uint64_t len() const;
  // The row's coordinates widened to f32 (also for an inactive row); nothing
  // when the row lies outside the column.
  std::optional<std::vector<float>> vector(std::uint64_t row) const;
  // The same into `out` (dimension floats); false when the row is missing.
  bool vector_into(std::uint64_t row, float* out) const;
  // The row's words when they lie contiguously in one page (the usual case),
  // else null; vector_into reads any row.
  const std::uint16_t* row_words(std::uint64_t row) const noexcept;
  // Widens `dimension` contiguous words.
  void widen(const std::uint16_t* words, float* out) const noexcept;

  std::uint64_t dimension() const noexcept { return dimension_; }
  Similarity similarity() const noexcept { return similarity_; }
  EmbeddingDType dtype() const noexcept { return dtype_; }
  // Rows ever given out (the length of entity_ids).
  std::uint64_t row_count() const noexcept { return entity_ids_.len(); }
  std::optional<std::uint64_t> row_of(std::uint64_t entity_id) const noexcept;
  bool is_active(std::uint64_t row) const noexcept {
    const bool* a = active_.get(row);
    return a != nullptr && *a;
  }

  const PagedVec<std::uint64_t>& entity_ids() const noexcept { return entity_ids_; }
  const PagedVec<std::uint16_t>& values() const noexcept { return values_; }
  const PagedVec<std::uint64_t>& versions() const noexcept { return versions_; }
  const PagedVec<bool>& active() const noexcept { return active_; }
  // Entity id (low half of the key) to row.
  const PersistentMap<std::uint64_t>& rows() const noexcept { return rows_; }

  // Points the four row vectors at other storage holding the same rows (a
  // copy in device-shared memory); the entity-to-row map stays. The caller
  // has checked that every length agrees with this column's.
  void rebind_rows(PagedVec<std::uint64_t> entity_ids, PagedVec<std::uint16_t> values, PagedVec<std::uint64_t> versions,
                   PagedVec<bool> active) noexcept {
    entity_ids_ = std::move(entity_ids);
    values_ = std::move(values);
    versions_ = std::move(versions);
    active_ = std::move(active);
  }

  // The stored record: dimension, similarity, dtype, entity_ids, values,
  // versions, active, rows. The reader takes the fields as stored.
  types::Result<void> encode(types::cbor::Encoder& enc) const;
  static types::cbor::DecodeResult<VectorIndex> decode(types::cbor::Decoder& d);

 private:
  VectorIndex(std::uint64_t dimension, Similarity similarity, EmbeddingDType dtype)
      : dimension_(dimension), similarity_(similarity), dtype_(dtype) {}

  std::uint64_t dimension_;
  Similarity similarity_;
  EmbeddingDType dtype_;
  PagedVec<std::uint64_t> entity_ids_;
  PagedVec<std::uint16_t> values_;
  PagedVec<std::uint64_t> versions_;
  PagedVec<bool> active_;
  PersistentMap<std::uint64_t> rows_;
};

// The Cosine preparation of quantization and search: `v` divided by its norm
// (summed in order from -0.0); fails when the norm is at most 2^-23.
types::Result<void> normalize_cosine(std::span<float> v);

}  // namespace qv::graph

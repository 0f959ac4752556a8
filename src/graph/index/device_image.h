#pragma once
// The index catalog flattened for the device: posting arrays of the scalar
// and text indexes, the approximate vector indexes and the vector columns.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/index/index_key.h"
#include "graph/index/vector/embedding_profile.h"
#include "graph/index/vector/ivfpq_index.h"
#include "graph/index/vector/vector_image.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/index_kind.h"

namespace qv::graph {

using types::GraphIndexKind;
using types::graph_index_kind_name;

// One scalar or text index flattened for the device.
struct ScalarPostingImage {
  std::vector<std::uint32_t> key_offsets;
  std::vector<std::uint8_t> key_bytes;
  std::vector<std::uint32_t> posting_offsets;
  std::vector<std::uint32_t> posting_rows;
};
struct DerivedIndexDeviceImage {
  std::string name;
  GraphIndexKind kind = GraphIndexKind::Equality;
  // Equality and Range: keys; Text: terms (key_offsets/key_bytes hold the terms).
  ScalarPostingImage postings;
  // Equality and Range: the indexed label and properties, so a backend can
  // find the index that answers a lookup.
  types::LabelId label;
  std::vector<types::PropertyId> properties;
  // Vector: the column's property and, when the runtime has one, the flat
  // approximate index.
  types::PropertyId property;
  std::optional<IvfPqDeviceImage> approximate;
  // Bytes of the flat arrays, saturating; the vector columns are not counted.
  std::uint64_t resident_bytes() const noexcept;
};
struct IndexDeviceImage {
  std::vector<VectorDeviceImage> vectors;        // one per vector column, ascending property
  std::vector<DerivedIndexDeviceImage> indexes;  // one per Online entry, ascending name
  std::optional<EmbeddingProfile> profile;
};

template <typename K>
class PostingMap;  // graph/index/posting.h

// Flattens a folded posting map; fails with the "index key bytes" or
// "index postings" limit error.
types::Result<ScalarPostingImage> posting_device_image(const PostingMap<IndexKey>& postings);

}  // namespace qv::graph

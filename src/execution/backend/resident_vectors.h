#pragma once
// The exact nearest-vector search request and its result.

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "graph/index/vector/embedding_profile.h"
#include "graph/index/vector/ivfpq_index.h"
#include "types/ids.h"
#include "types/layer_mask.h"

namespace qv::execution {

// The property that names the relationship embedding column.
inline constexpr std::uint64_t kRelationshipEmbeddingProperty = UINT64_MAX - 2;

// A candidate stage (a node pipeline restricting the search) joins with the
// node pipeline requests.
struct ResidentVectorQuery {
  std::vector<float> queries;  // query_count × dimension coordinates
  std::optional<std::vector<std::uint64_t>> entity_filter;
  types::ProjectId project;
  types::PropertyId property;
  std::uint64_t query_count = 0;
  std::uint64_t k = 0;
  bool approximate = false;
  types::LayerMask layers;
};

struct ResidentVectorSearchResult {
  std::vector<std::vector<graph::VectorHit>> hits;  // one list per query
  graph::EmbeddingProfile profile;
  types::ProjectId project;
  types::Bookmark bookmark;
  std::array<std::uint8_t, 32> ann_build_generation{};
  std::uint32_t ann_candidate_count = 0;
  bool ann_used = false;
  bool approximate_requested = false;
  std::uint8_t similarity = 0;
};

}  // namespace qv::execution

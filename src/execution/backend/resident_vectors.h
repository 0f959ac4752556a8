#pragma once
// The exact nearest-vector search request and its result.

#include <algorithm>
#include <array>
#include <bit>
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

// The order every backend ranks exact hits in: ascending distances or
// descending similarities by the IEEE total order (-NaN < -inf < ... < -0 <
// +0 < ... < +inf < +NaN), equal scores by ascending entity id.
struct VectorHitOrder {
  bool euclidean = false;
  static std::uint32_t key(float f) noexcept {
    const auto b = std::bit_cast<std::uint32_t>(f);
    return (b & 0x80000000u) != 0 ? ~b : b | 0x80000000u;
  }
  bool operator()(const graph::VectorHit& a, const graph::VectorHit& b) const noexcept {
    const std::uint32_t ka = key(a.score), kb = key(b.score);
    if (ka != kb) return euclidean ? ka < kb : ka > kb;
    return a.entity_id < b.entity_id;
  }
};

// Keeps the k best hits seen so far as a heap, the worst kept on top;
// std::sort_heap with the same order lists them best first.
inline void keep_best_hit(std::vector<graph::VectorHit>& heap, const graph::VectorHit& hit, std::uint64_t k,
                          const VectorHitOrder& better) {
  if (heap.size() < k) {
    heap.push_back(hit);
    std::push_heap(heap.begin(), heap.end(), better);
  } else if (better(hit, heap.front())) {
    std::pop_heap(heap.begin(), heap.end(), better);
    heap.back() = hit;
    std::push_heap(heap.begin(), heap.end(), better);
  }
}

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

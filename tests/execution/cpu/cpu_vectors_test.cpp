#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "cpu_fixture.h"
#include "support/result_check.h"

namespace qv::execution {
namespace {

using namespace testing;
using graph::VectorHit;
using types::ErrorCode;
using types::PropertyId;

constexpr std::uint64_t kBig = std::uint64_t{1} << 40;
constexpr PropertyId kVec{5};

// Nodes 10, 20, 30 observed, 40 in the knowledge layer; vectors (F16) per
// node, 30's inactive.
struct Vectors : ::testing::Test {
  CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
  types::CancellationToken cancel;

  void admit(graph::Similarity similarity, std::vector<std::vector<float>> rows, std::vector<std::uint64_t> ids,
             std::vector<std::uint8_t> active) {
    auto g = make_snapshot({{10, {}, {}}, {20, {}, {}}, {30, {}, {}}, {40, {}, {}, 1, types::Layer::KNOWLEDGE}},
                           {{70, 0, 3}, {80, 0, 1}});
    auto image = image_of(g, project(1), {1, 1});
    graph::VectorDeviceImage v;
    v.property = kVec;
    v.dimension = rows.empty() ? 2 : rows[0].size();
    v.similarity = similarity;
    for (const auto& row : rows)
      for (float x : row) v.values.push_back(graph::f32_to_f16(x));
    v.entity_ids = ids;
    v.versions.assign(ids.size(), 1);
    v.active = active;
    image.indexes.vectors.push_back(v);
    image.indexes.profile =
        *graph::EmbeddingProfile::new_(graph::Digest32{1}, graph::Digest32{2}, static_cast<std::uint32_t>(v.dimension),
                                       graph::EmbeddingDType::F16, false, similarity);
    ASSERT_TRUE(backend.admit_project(std::move(image)).has_value());
  }

  ResidentVectorQuery query(std::vector<float> q, std::uint64_t k, std::uint8_t layers = types::LayerMask::kAll) {
    ResidentVectorQuery r;
    r.queries = std::move(q);
    r.project = project(1);
    r.property = kVec;
    r.query_count = 1;
    r.k = k;
    r.layers = types::LayerMask{layers};
    return r;
  }
};

TEST_F(Vectors, DotRanksHighestFirstAndSkipsInactiveAndHiddenRows) {
  admit(graph::Similarity::Dot, {{1, 0}, {2, 0}, {9, 0}, {3, 0}}, {10, 20, 30, 40}, {1, 1, 0, 1});
  auto result = *backend.search_vectors(query({1, 0}, 10), cancel);
  EXPECT_EQ(result.hits, (std::vector<std::vector<VectorHit>>{{{40, 3.0f}, {20, 2.0f}, {10, 1.0f}}}));
  EXPECT_EQ(result.bookmark, (types::Bookmark{1, 1}));
  EXPECT_FALSE(result.ann_used);
  result = *backend.search_vectors(query({1, 0}, 2, types::LayerMask::kObserved), cancel);
  EXPECT_EQ(result.hits[0], (std::vector<VectorHit>{{20, 2.0f}, {10, 1.0f}}));
  auto filtered = query({1, 0}, 10);
  filtered.entity_filter = std::vector<std::uint64_t>{10, 10, 99};
  EXPECT_EQ(backend.search_vectors(filtered, cancel)->hits[0], (std::vector<VectorHit>{{10, 1.0f}}));
}

// A column over several blocks whose row order is not id order: a filtered
// search scores exactly the candidates' rows, with both queries of a call.
TEST(VectorCandidates, FilteredSearchesOverSeveralBlocksScoreOnlyTheCandidates) {
  CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
  const std::uint64_t n = 100;
  std::vector<NodeSpec> nodes;
  for (std::uint64_t id = 1; id <= n; ++id) nodes.push_back({id, {}, {}});
  auto image = image_of(make_snapshot(nodes, {}), project(1), {1, 1});
  graph::VectorDeviceImage v;
  v.property = kVec;
  v.dimension = 2;
  v.similarity = graph::Similarity::Dot;
  std::map<std::uint64_t, float> score_of;  // active rows only
  for (std::uint64_t row = 0; row < n; ++row) {
    const std::uint64_t id = (row * 37) % n + 1;
    const float x = static_cast<float>((row * 11) % 13);  // ties across blocks
    v.entity_ids.push_back(id);
    v.values.push_back(graph::f32_to_f16(x));
    v.values.push_back(graph::f32_to_f16(1));
    v.versions.push_back(1);
    v.active.push_back(row % 7 == 3 ? 0 : 1);
    if (row % 7 != 3) score_of[id] = x;
  }
  image.indexes.vectors.push_back(v);
  image.indexes.profile = *graph::EmbeddingProfile::new_(graph::Digest32{1}, graph::Digest32{2}, 2,
                                                         graph::EmbeddingDType::F16, false, graph::Similarity::Dot);
  ASSERT_TRUE(backend.admit_project(std::move(image)).has_value());

  const auto expected = [&](const std::optional<std::vector<std::uint64_t>>& filter, float sign, std::uint64_t k) {
    std::vector<VectorHit> hits;
    for (const auto& [id, x] : score_of)
      if (!filter || std::find(filter->begin(), filter->end(), id) != filter->end())
        hits.push_back({id, sign * x + 0.0f});
    std::stable_sort(hits.begin(), hits.end(),
                     [](const VectorHit& a, const VectorHit& b) { return a.score > b.score; });
    if (hits.size() > k) hits.resize(k);
    return hits;
  };
  struct Case {
    std::optional<std::vector<std::uint64_t>> filter;
    std::uint64_t k;
  };
  // Row 99 holds id 64 and row 3 (inactive) holds id 12.
  const std::vector<Case> cases = {
      {std::nullopt, 100},
      {std::nullopt, 5},
      {std::vector<std::uint64_t>{64}, 10},
      {std::vector<std::uint64_t>{64, 2, 38, 38, 999, 12, 75}, 10},
      {std::vector<std::uint64_t>{64, 2, 38, 75, 1, 100}, 3},
      {std::vector<std::uint64_t>{12}, 10},
      {std::vector<std::uint64_t>{}, 10},
  };
  for (const auto& c : cases) {
    ResidentVectorQuery q;
    q.queries = {1, 0, -1, 0};
    q.project = project(1);
    q.property = kVec;
    q.query_count = 2;
    q.k = c.k;
    q.layers = types::LayerMask{types::LayerMask::kAll};
    q.entity_filter = c.filter;
    auto result = backend.search_vectors(q, types::CancellationToken{});
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->hits.size(), 2u);
    EXPECT_EQ(result->hits[0], expected(c.filter, 1, c.k)) << "k " << c.k;
    EXPECT_EQ(result->hits[1], expected(c.filter, -1, c.k)) << "k " << c.k;
  }
}

TEST_F(Vectors, EuclideanAscendingWithTiesByEntityId) {
  admit(graph::Similarity::Euclidean, {{0, 2}, {1, 0}, {0, 1}, {-1, 0}}, {30, 20, 10, 40}, {1, 1, 1, 1});
  auto two = query({0, 0}, 10);
  two.query_count = 2;
  two.queries = {0, 0, 0, 2};
  auto result = *backend.search_vectors(two, cancel);
  ASSERT_EQ(result.hits.size(), 2u);
  EXPECT_EQ(result.hits[0], (std::vector<VectorHit>{{10, 1.0f}, {20, 1.0f}, {40, 1.0f}, {30, 2.0f}}));
  EXPECT_EQ(result.hits[1][0], (VectorHit{30, 0.0f}));
}

TEST_F(Vectors, RefusalsAndValidation) {
  admit(graph::Similarity::Cosine, {{1, 0}}, {10}, {1});
  struct Case {
    ResidentVectorQuery q;
    ErrorCode code;
    const char* message;
  };
  auto approximate = query({1, 0}, 1);
  approximate.approximate = true;
  auto other_column = query({1, 0}, 1);
  other_column.property = PropertyId{6};
  auto nan = query({NAN, 0}, 1);
  auto short_query = query({1}, 1);
  for (const Case& c : {
           Case{approximate, ErrorCode::IndexUnavailable,
                "CPU resident execution was asked to substitute for an IVF-PQ physical plan"},
           Case{other_column, ErrorCode::IndexUnavailable, "vector column is not resident"},
           Case{query({1, 0}, 0), ErrorCode::EmbeddingProfileMismatch,
                "vector query matrix has an invalid shape or coordinate"},
           Case{nan, ErrorCode::EmbeddingProfileMismatch, "vector query matrix has an invalid shape or coordinate"},
           Case{short_query, ErrorCode::EmbeddingProfileMismatch,
                "vector query matrix has an invalid shape or coordinate"},
           Case{query({0, 0}, 1), ErrorCode::EmbeddingProfileMismatch, "cosine query has zero norm"},
       }) {
    SCOPED_TRACE(c.message);
    auto failed = backend.search_vectors(c.q, cancel);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), c.code);
    EXPECT_EQ(failed.error().message(), c.message);
  }
  // A cosine query is normalised; the stored vector is used as it is.
  EXPECT_EQ(backend.search_vectors(query({3, 0}, 1), cancel)->hits[0], (std::vector<VectorHit>{{10, 1.0f}}));
}

TEST_F(Vectors, RelationshipColumnNeedsVisibleEndpoints) {
  // Relationships 70 (0 -> 3, node 3 in the knowledge layer) and 80 (0 -> 1).
  auto g = make_snapshot({{10, {}, {}}, {20, {}, {}}, {30, {}, {}}, {40, {}, {}, 1, types::Layer::KNOWLEDGE}},
                         {{70, 0, 3}, {80, 0, 1}});
  auto image = image_of(g, project(1), {1, 1});
  graph::VectorDeviceImage v;
  v.property = PropertyId{kRelationshipEmbeddingProperty};
  v.dimension = 1;
  v.similarity = graph::Similarity::Dot;
  v.values = {graph::f32_to_f16(1), graph::f32_to_f16(2)};
  v.entity_ids = {70, 80};
  v.versions = {1, 1};
  v.active = {1, 1};
  image.indexes.vectors.push_back(v);
  image.indexes.profile = *graph::EmbeddingProfile::new_(graph::Digest32{1}, graph::Digest32{2}, 1,
                                                         graph::EmbeddingDType::F16, false, graph::Similarity::Dot);
  ASSERT_TRUE(backend.admit_project(std::move(image)).has_value());
  auto q = query({1}, 5, types::LayerMask::kObserved);
  q.property = PropertyId{kRelationshipEmbeddingProperty};
  EXPECT_EQ(backend.search_vectors(q, cancel)->hits[0], (std::vector<VectorHit>{{80, 2.0f}}));
  q.layers = types::LayerMask{types::LayerMask::kAll};
  EXPECT_EQ(backend.search_vectors(q, cancel)->hits[0], (std::vector<VectorHit>{{80, 2.0f}, {70, 1.0f}}));
}

TEST(VectorScoring, BlockedScoresEqualRowAtATimeArithmetic) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> dist(-1, 1);
  CpuVectorColumn column;
  column.dimension = 37;
  column.similarity = static_cast<std::uint8_t>(graph::Similarity::Euclidean);
  const std::uint64_t n = 53;
  std::vector<std::vector<float>> rows(n);
  for (std::uint64_t r = 0; r < n; ++r) {
    column.entity_ids.push(1'000 - r);
    column.active.push(1);
    column.versions.push(1);
    for (std::uint64_t t = 0; t < column.dimension; ++t) {
      const std::uint16_t w = graph::f32_to_f16(dist(rng));
      column.values.push(w);
      rows[r].push_back(graph::f16_to_f32(w));
    }
  }
  std::vector<float> q(column.dimension);
  for (float& x : q) x = dist(rng);
  const auto matrix = DecodedVectorRows::decode(column);
  std::vector<std::uint8_t> mask(n, 1);
  for (auto sim : {graph::Similarity::Euclidean, graph::Similarity::Dot}) {
    column.similarity = static_cast<std::uint8_t>(sim);
    auto hits = *score_vector_rows(matrix, column, q, n, mask, types::CancellationToken{});
    ASSERT_EQ(hits.size(), n);
    for (const auto& h : hits) {
      const auto& row = rows[1'000 - h.entity_id];
      float sum = -0.0f;
      for (std::uint64_t t = 0; t < column.dimension; ++t) {
        const float d = sim == graph::Similarity::Euclidean ? row[t] - q[t] : row[t] * q[t];
        sum += sim == graph::Similarity::Euclidean ? d * d : d;
      }
      if (sim == graph::Similarity::Euclidean) sum = std::sqrt(sum);
      EXPECT_EQ(graph::f32_bits(h.score), graph::f32_bits(sum));
    }
  }
  mask.pop_back();
  EXPECT_EQ(test_support::error_of(score_vector_rows(matrix, column, q, 1, mask, types::CancellationToken{})).message(),
            "vector visibility mask has an invalid row count");
}

}  // namespace
}  // namespace qv::execution

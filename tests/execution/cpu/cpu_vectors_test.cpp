#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <random>

#include <gtest/gtest.h>

#include "cpu_fixture.h"
#include "support/result_check.h"

namespace qv::execution::cpu_vectors_test {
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

// 100 nodes over four blocks, node i's vector (i mod 13, 1), dot product.
// The decode of the whole column is kept per generation of it: these
// check that a generation never sees another's decode, and what the
// governor holds for it.
struct DecodeCache : ::testing::Test {
  static constexpr std::uint64_t kRows = 100;
  // Four blocks of 32 rows × 2 floats.
  static constexpr std::uint64_t kDecoded = 4 * 32 * 2 * 4;
  CpuBackend backend{DeviceMemoryGovernor(kBig, 0)};
  types::CancellationToken cancel;
  std::map<std::uint64_t, float> x_of;

  void SetUp() override {
    std::vector<NodeSpec> nodes;
    for (std::uint64_t id = 1; id <= kRows; ++id) nodes.push_back({id, {}, {}});
    auto image = image_of(make_snapshot(nodes, {}), project(1), {1, 1});
    graph::VectorDeviceImage v;
    v.property = kVec;
    v.dimension = 2;
    v.similarity = graph::Similarity::Dot;
    for (std::uint64_t id = 1; id <= kRows; ++id) {
      x_of[id] = static_cast<float>(id % 13);
      v.entity_ids.push_back(id);
      v.values.push_back(graph::f32_to_f16(x_of[id]));
      v.values.push_back(graph::f32_to_f16(1));
      v.versions.push_back(1);
      v.active.push_back(1);
    }
    image.indexes.vectors.push_back(v);
    image.indexes.profile = *graph::EmbeddingProfile::new_(graph::Digest32{1}, graph::Digest32{2}, 2,
                                                           graph::EmbeddingDType::F16, false, graph::Similarity::Dot);
    ASSERT_TRUE(backend.admit_project(std::move(image)).has_value());
  }

  ResidentVectorQuery query(std::optional<std::vector<std::uint64_t>> filter) const {
    ResidentVectorQuery q;
    q.queries = {1, 0};
    q.project = project(1);
    q.property = kVec;
    q.query_count = 1;
    q.k = 4;
    q.layers = types::LayerMask{types::LayerMask::kAll};
    q.entity_filter = std::move(filter);
    return q;
  }
  std::vector<VectorHit> expected(const std::optional<std::vector<std::uint64_t>>& filter) const {
    std::vector<VectorHit> hits;
    for (const auto& [id, x] : x_of)
      if (!filter || std::find(filter->begin(), filter->end(), id) != filter->end()) hits.push_back({id, x});
    std::stable_sort(hits.begin(), hits.end(),
                     [](const VectorHit& a, const VectorHit& b) { return a.score > b.score; });
    if (hits.size() > 4) hits.resize(4);
    return hits;
  }
  static std::vector<VectorHit> hits_of(const ExecutionBackend& b, const ResidentVectorQuery& q) {
    auto result = b.search_vectors(q, types::CancellationToken{});
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error().message());
    return result ? result->hits.at(0) : std::vector<VectorHit>{};
  }
  std::uint64_t graph_bytes() const {
    return backend.governor().ledger_snapshot().shared_bytes[static_cast<std::size_t>(SharedMemoryClass::GraphMemory)];
  }
  std::uint64_t scratch_bytes() const { return backend.governor().ledger_snapshot().scratch_bytes; }
  static ResidentProjectDelta delta_at(std::uint64_t index) {
    ResidentProjectDelta d;
    d.project = project(1);
    d.bookmark = types::Bookmark{1, index};
    d.graph_revision = index;
    d.node_count = kRows;
    return d;
  }
};

TEST_F(DecodeCache, EachGenerationSearchesItsOwnVectors) {
  const std::optional<std::vector<std::uint64_t>> all;
  EXPECT_EQ(hits_of(backend, query(all)), expected(all));
  EXPECT_EQ(graph_bytes(), kDecoded);
  EXPECT_EQ(scratch_bytes(), 0u);
  // A reader pinned now shares that decode.
  auto view = *backend.pin_project(project(1));
  EXPECT_EQ(hits_of(*view, query(all)), expected(all));
  EXPECT_EQ(graph_bytes(), kDecoded);
  // A delta that leaves the column alone keeps it too.
  ASSERT_TRUE(backend.apply_project_delta(delta_at(2)).has_value());
  EXPECT_EQ(graph_bytes(), kDecoded);

  // Node 7 moves to the top in the next generation; the reader still sees
  // the vectors of its own.
  const auto before = expected(all);
  auto write = delta_at(3);
  write.vectors.push_back(graph::ResolvedVectorMutation::upsert(kVec, 7, {graph::f32_to_f16(100), 0}, 3));
  write.vectors.push_back(graph::ResolvedVectorMutation::remove(kVec, 12, 3));
  ASSERT_TRUE(backend.apply_project_delta(write).has_value());
  x_of[7] = 100;
  x_of.erase(12);
  for (const auto& filter : {all, std::optional<std::vector<std::uint64_t>>({7, 12, 25})})
    EXPECT_EQ(hits_of(backend, query(filter)), expected(filter));
  EXPECT_EQ(hits_of(*view, query(all)), before);
  EXPECT_EQ(graph_bytes(), 2 * kDecoded);
  // The old decode goes with the last resident that holds it.
  view.reset();
  EXPECT_EQ(graph_bytes(), kDecoded);
  ASSERT_TRUE(backend.evict_project(project(1)).has_value());
  EXPECT_EQ(graph_bytes(), 0u);
  EXPECT_EQ(scratch_bytes(), 0u);
}

TEST_F(DecodeCache, SearchesDecodeTheirOwnBlocksWhenTheDecodeIsNotAdmitted) {
  // One candidate: its block alone, nothing kept.
  EXPECT_EQ(hits_of(backend, query(std::vector<std::uint64_t>{64})), expected(std::vector<std::uint64_t>{64}));
  EXPECT_EQ(graph_bytes(), 0u);
  // A cancelled search keeps nothing either.
  types::CancellationToken cancelled;
  cancelled.cancel();
  auto stopped = backend.search_vectors(query(std::nullopt), cancelled);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().code(), ErrorCode::Cancelled);
  EXPECT_EQ(graph_bytes(), 0u);

  // Room for a one-block search (mask 100, block 256, table 32) but not
  // for the whole column's decode.
  const std::uint64_t room = 600;
  ASSERT_TRUE(
      backend.governor().cap_limit(backend.governor().limit() - backend.governor().available_scratch_bytes() + room));
  for (std::uint64_t id : {3, 40, 70, 99, 1, 64}) {
    const std::vector<std::uint64_t> one{id};
    EXPECT_EQ(hits_of(backend, query(one)), expected(one)) << id;
  }
  EXPECT_EQ(graph_bytes(), 0u);
  auto refused = backend.search_vectors(query(std::nullopt), cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(refused.error().message(), "insufficient admitted query scratch beside graph and model allocations");
  EXPECT_EQ(graph_bytes(), 0u);
  EXPECT_EQ(scratch_bytes(), 0u);
}

TEST_F(DecodeCache, AKeptDecodeMakesWayForADelta) {
  const std::optional<std::vector<std::uint64_t>> all;
  EXPECT_EQ(hits_of(backend, query(all)), expected(all));
  ASSERT_EQ(graph_bytes(), kDecoded);
  auto write = delta_at(2);
  write.vectors.push_back(graph::ResolvedVectorMutation::upsert(kVec, 7, {graph::f32_to_f16(100), 0}, 2));
  // Room for the delta's peak only once the decode is gone.
  const std::uint64_t peak = write.entry_count() * 131'072 + 4 * write.staging_bytes();
  const auto& g = backend.governor();
  ASSERT_TRUE(g.cap_limit(g.limit() - g.available_scratch_bytes() + peak - 1));
  ASSERT_TRUE(backend.apply_project_delta(write).has_value());
  EXPECT_EQ(graph_bytes(), 0u);
  x_of[7] = 100;
  EXPECT_EQ(hits_of(backend, query(all)), expected(all));
  EXPECT_EQ(scratch_bytes(), 0u);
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
  ResidentVectorColumn column;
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
}  // namespace qv::execution::cpu_vectors_test

// Vector search, exact L2 and the IVF-PQ assignment on the Metal backend
// against the CPU backend over the same image: the same hits (ids, order,
// score bits), the same errors.

#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "device_fixture.h"
#include "execution/backend/resident_delta.h"
#include "gpu/metal/device_vectors.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/nullable_relation.h"
#include "graph/index/vector/ivfpq_index.h"
#include "graph/index/vector/vector_image.h"
#include "types/cbor.h"

namespace qv::gpu::device_vectors_test {
namespace {

using namespace testing;
using execution::ResidentVectorQuery;
using execution::ResidentVectorSearchResult;
using graph::Similarity;
using types::PropertyId;

constexpr PropertyId kNodeVectors{5};
constexpr PropertyId kEdgeVectors{execution::kRelationshipEmbeddingProperty};

std::uint32_t bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// Same hits with the same score bits, and the same evidence; or the same
// error.
void expect_same_search(const types::Result<ResidentVectorSearchResult>& device,
                        const types::Result<ResidentVectorSearchResult>& host, const std::string& what) {
  ASSERT_EQ(device.has_value(), host.has_value())
      << what << ": " << (device ? host.error().message() : device.error().message());
  if (!host) {
    EXPECT_EQ(device.error().code(), host.error().code()) << what;
    EXPECT_EQ(device.error().message(), host.error().message()) << what;
    return;
  }
  ASSERT_EQ(device->hits.size(), host->hits.size()) << what;
  for (std::size_t q = 0; q < host->hits.size(); ++q) {
    ASSERT_EQ(device->hits[q].size(), host->hits[q].size()) << what << " query " << q;
    for (std::size_t i = 0; i < host->hits[q].size(); ++i) {
      EXPECT_EQ(device->hits[q][i].entity_id, host->hits[q][i].entity_id) << what << " query " << q << " hit " << i;
      EXPECT_EQ(bits(device->hits[q][i].score), bits(host->hits[q][i].score)) << what << " query " << q << " hit " << i;
    }
  }
  EXPECT_EQ(device->profile.profile_hash, host->profile.profile_hash) << what;
  EXPECT_EQ(device->project, host->project) << what;
  EXPECT_EQ(device->bookmark, host->bookmark) << what;
  EXPECT_EQ(device->ann_used, host->ann_used) << what;
  EXPECT_EQ(device->ann_candidate_count, host->ann_candidate_count) << what;
  EXPECT_EQ(device->approximate_requested, host->approximate_requested) << what;
  EXPECT_EQ(device->similarity, host->similarity) << what;
}

struct Shape {
  Similarity similarity;
  graph::EmbeddingDType dtype;
  std::uint64_t dimension;
};

// Nodes in every layer, some deleted; relationships between them; one node
// vector column (property 5) and the relationship column, with inactive
// rows, vectors of absent entities, duplicate coordinates (ties) and rows
// in an order other than id order.
execution::ResidentProjectImage vector_image(const Shape& s, std::uint64_t nodes, std::uint64_t edges,
                                             std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<NodeSpec> ns;
  for (std::uint64_t r = 0; r < nodes; ++r) {
    NodeSpec n{1000 + r, {}, {}};
    n.live = r % 11 == 4 ? 0 : 1;
    n.layer = static_cast<types::Layer>(r % 3);
    ns.push_back(n);
  }
  std::vector<EdgeSpec> es;
  for (std::uint64_t e = 0; e < edges; ++e) {
    es.push_back({5000 + e, static_cast<std::uint32_t>(rng() % nodes), static_cast<std::uint32_t>(rng() % nodes), 1,
                  static_cast<std::uint8_t>(e % 9 == 2 ? 0 : 1)});
  }
  auto image = image_of(make_snapshot(ns, es), project(1), types::Bookmark{3, 4});
  std::uniform_int_distribution<int> coordinate(-4, 4);
  const auto column = [&](PropertyId property, std::uint64_t first_id, std::uint64_t count) {
    graph::VectorDeviceImage v;
    v.property = property;
    v.dimension = s.dimension;
    v.dtype = s.dtype;
    v.similarity = s.similarity;
    for (std::uint64_t r = 0; r < count + 2; ++r) {
      // Two ids without an entity; the rest in a shuffled order (count
      // must not be a multiple of 7).
      const std::uint64_t id = r < count ? first_id + (r * 7) % count : first_id + 900000 + r;
      v.entity_ids.push_back(id);
      for (std::uint64_t t = 0; t < s.dimension; ++t) {
        const float x = r % 5 == 1 && r > 5 ? 0.0f : static_cast<float>(coordinate(rng)) * 0.37f;
        v.values.push_back(graph::f32_to_word(s.dtype, r % 6 == 3 ? 1.25f : x));
      }
      v.versions.push_back(r + 1);
      v.active.push_back(r % 13 == 6 ? 0 : 1);
    }
    return v;
  };
  if (nodes != 0) image.indexes.vectors.push_back(column(kNodeVectors, 1000, nodes));
  image.indexes.vectors.push_back(column(kEdgeVectors, 5000, edges));
  image.indexes.profile = *graph::EmbeddingProfile::new_(
      graph::Digest32{1}, graph::Digest32{2}, static_cast<std::uint32_t>(s.dimension), s.dtype, false, s.similarity);
  return image;
}

struct Backends {
  std::unique_ptr<MetalBackend> metal;
  std::unique_ptr<execution::CpuBackend> host;
  execution::CpuBackend& cpu;
};

Backends admitted(const execution::ResidentProjectImage& image) {
  auto host = std::make_unique<execution::CpuBackend>(governor());
  execution::CpuBackend& cpu = *host;
  Backends b{*MetalBackend::with_governor(0, governor()), std::move(host), cpu};
  auto admitted_metal = b.metal->admit_project(image);
  EXPECT_TRUE(admitted_metal) << admitted_metal.error().message();
  EXPECT_TRUE(b.cpu.admit_project(image));
  return b;
}

ResidentVectorQuery query_of(PropertyId property, std::vector<float> queries, std::uint64_t count, std::uint64_t k,
                             std::uint8_t layers = types::LayerMask::kAll) {
  ResidentVectorQuery q;
  q.queries = std::move(queries);
  q.project = project(1);
  q.property = property;
  q.query_count = count;
  q.k = k;
  q.layers = types::LayerMask{layers};
  return q;
}

std::vector<float> random_queries(std::uint64_t count, std::uint64_t d, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> u(-2.0f, 2.0f);
  std::vector<float> q(count * d);
  for (float& x : q) x = u(rng);
  return q;
}

TEST(DeviceVectorSearch, MatchesTheCpuBackendOverShapesKAndFilters) {
  const std::vector<Shape> shapes = {{Similarity::Dot, graph::EmbeddingDType::F16, 3},
                                     {Similarity::Cosine, graph::EmbeddingDType::Bf16, 8},
                                     {Similarity::Euclidean, graph::EmbeddingDType::F16, 17},
                                     {Similarity::Euclidean, graph::EmbeddingDType::Bf16, 1}};
  const std::uint64_t nodes = 300, edges = 200;
  for (std::size_t si = 0; si < shapes.size(); ++si) {
    const Shape& s = shapes[si];
    const auto image = vector_image(s, nodes, edges, static_cast<std::uint32_t>(si + 1));
    Backends b = admitted(image);
    types::CancellationToken cancel;
    const std::vector<float> queries = random_queries(3, s.dimension, static_cast<std::uint32_t>(si + 7));
    for (PropertyId property : {kNodeVectors, kEdgeVectors}) {
      for (std::uint64_t k : {1ull, 2ull, 7ull, 150ull, 301ull, 1000ull}) {
        for (std::uint8_t layers : {types::LayerMask::kAll, types::LayerMask::kObserved, std::uint8_t{6}}) {
          const auto q = query_of(property, queries, 3, k, layers);
          const std::string what = "shape " + std::to_string(si) + " property " + std::to_string(property.value) +
                                   " k " + std::to_string(k) + " layers " + std::to_string(layers);
          expect_same_search(b.metal->search_vectors(q, cancel), b.cpu.search_vectors(q, cancel), what);
          auto filtered = q;
          const std::uint64_t base = property == kNodeVectors ? 1000 : 5000;
          filtered.entity_filter = std::vector<std::uint64_t>{base + 3, base + 3, base + 40, base + 4, 77, base + 199};
          expect_same_search(b.metal->search_vectors(filtered, cancel), b.cpu.search_vectors(filtered, cancel),
                             what + " filtered");
          filtered.entity_filter = std::vector<std::uint64_t>{};
          expect_same_search(b.metal->search_vectors(filtered, cancel), b.cpu.search_vectors(filtered, cancel),
                             what + " empty filter");
        }
      }
    }
  }
}

// The kernels themselves on a strict device (unbound buffers, reads past a
// buffer's end and barrier divergence are errors), called directly.
TEST(DeviceVectorSearch, StrictDeviceKernelsAnswerAsTheHost) {
  mtl::DeviceOptions o;
  o.strict = true;
  const tensor::MetalDevice device = tensor::MetalDevice::over(mtl::Device::create(o));
  for (const Shape& s : {Shape{Similarity::Euclidean, graph::EmbeddingDType::F16, 5},
                         Shape{Similarity::Dot, graph::EmbeddingDType::Bf16, 2}}) {
    const auto image = vector_image(s, 120, 90, 8);
    auto up = GpuResident::upload(image, tensor::Device::metal(device));
    ASSERT_TRUE(up) << up.error().message();
    execution::CpuBackend cpu{governor()};
    ASSERT_TRUE(cpu.admit_project(image));
    types::CancellationToken cancel;
    const auto g = governor();
    for (PropertyId property : {kNodeVectors, kEdgeVectors}) {
      const auto q = query_of(property, random_queries(2, s.dimension, 4), 2, 9);
      const auto on_device =
          device_search_vectors(device, g, {*up, image.indexes.profile, types::Bookmark{3, 4}}, q, cancel);
      const auto on_host = cpu.search_vectors(q, cancel);
      expect_same_search(on_device, on_host, "strict");
      ASSERT_TRUE(on_device);
      EXPECT_EQ(on_device->hits[0].size(), 9u);
    }
    const std::vector<float> m = {1, 2, 3, 4, 5, 6}, v = {0.5f, -1};
    EXPECT_EQ(device_exact_l2(device, g, m, 3, 2, v, cancel), cpu.exact_l2(m, 3, 2, v, cancel));
    const GpuIvfPqBuildKernel kernel(device);
    EXPECT_EQ(kernel.assign(m, 3, 2, v, 1), graph::cpu_ivfpq_build_kernel().assign(m, 3, 2, v, 1));
  }
}

// A node column's search reads no relationship, so it proves the nodes'
// part of the image alone: it answers over a damaged relationship flag
// (which the relationship column's search refuses), never over a damaged
// node flag.
TEST(DeviceVectorSearch, ANodeColumnProvesOnlyTheNodesPartOfTheImage) {
  const tensor::MetalDevice device = tensor::MetalDevice::over(mtl::Device::create(mtl::DeviceOptions{}));
  const Shape s{Similarity::Dot, graph::EmbeddingDType::F16, 3};
  const auto image = vector_image(s, 40, 30, 5);
  execution::CpuBackend cpu{governor()};
  ASSERT_TRUE(cpu.admit_project(image));
  const auto g = governor();
  types::CancellationToken cancel;
  const auto nodes = query_of(kNodeVectors, random_queries(1, s.dimension, 6), 1, 9);
  const auto edges = query_of(kEdgeVectors, random_queries(1, s.dimension, 6), 1, 9);
  for (const bool relationship : {true, false}) {
    SCOPED_TRACE(relationship ? "relationship flag" : "node flag");
    auto up = GpuResident::upload(image, tensor::Device::metal(device));
    ASSERT_TRUE(up) << up.error().message();
    {
      DeviceWork work(device);
      const auto flags = work.column(relationship ? up->edge_active : up->node_active, tensor::DType::U8);
      ASSERT_TRUE(flags && flags->count >= 1);
      const_cast<std::uint8_t*>(flags->data<std::uint8_t>())[0] = 2;
    }
    const VectorSearchImage source{*up, image.indexes.profile, types::Bookmark{3, 4}};
    const auto found = device_search_vectors(device, g, source, nodes, cancel);
    const std::string check = relationship ? "9:" : "7:";
    if (relationship) {
      expect_same_search(found, cpu.search_vectors(nodes, cancel), "node column");
      EXPECT_EQ(up->node_checks.proofs(), 1u);
      EXPECT_EQ(up->nullable_checks.proofs(), 0u);
      const auto refused = device_search_vectors(device, g, source, edges, cancel);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().code(), types::ErrorCode::CorruptStorage);
      EXPECT_EQ(refused.error().message().rfind("Metal nullable relation packet failed check " + check, 0), 0u)
          << refused.error().message();
    } else {
      ASSERT_FALSE(found);
      EXPECT_EQ(found.error().code(), types::ErrorCode::CorruptStorage);
      EXPECT_EQ(found.error().message().rfind("Metal nullable relation packet failed check " + check, 0), 0u)
          << found.error().message();
      EXPECT_EQ(up->nullable_checks.proofs(), 0u);
    }
  }
}

// A byte damaged after the image was proved (outside the model: a
// published generation is never written) is refused where the search meets
// it, never read as a hidden or a visible entity: a node's flag under the
// node column (one slice of the ranking and many) and under the
// relationships' ends, a relationship's flag and layer.
TEST(DeviceVectorSearch, ADamagedByteItMeetsIsRefused) {
  const tensor::MetalDevice device = tensor::MetalDevice::over(mtl::Device::create(mtl::DeviceOptions{}));
  const Shape s{Similarity::Dot, graph::EmbeddingDType::F16, 3};
  struct Case {
    std::string what;
    std::uint64_t nodes;
    bool edge_column;
    bool edge_byte;
    bool layer;
    std::uint8_t value;
  };
  const std::vector<Case> cases = {
      {"node flag, node column", 40, false, false, false, 2},
      {"node flag, node column of many slices", 70001, false, false, false, 2},
      {"node flag, relationship ends", 40, true, false, false, 2},
      {"relationship flag", 40, true, true, false, 2},
      {"relationship layer", 40, true, true, true, 7},
  };
  const auto g = governor();
  types::CancellationToken cancel;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto image = vector_image(s, c.nodes, 30, 5);
    auto up = GpuResident::upload(image, tensor::Device::metal(device));
    ASSERT_TRUE(up) << up.error().message();
    ASSERT_TRUE(prove_metal_image_generation(device, *up));
    {
      DeviceWork work(device);
      const OptTensor& column = c.edge_byte ? (c.layer ? up->edge_layers : up->edge_active) : up->node_active;
      const auto bytes = work.column(column, tensor::DType::U8);
      ASSERT_TRUE(bytes && bytes->count >= 1);
      std::memset(const_cast<std::uint8_t*>(bytes->data<std::uint8_t>()), c.value, bytes->count);
    }
    const auto q = query_of(c.edge_column ? kEdgeVectors : kNodeVectors, random_queries(1, s.dimension, 6), 1, 9);
    const auto found = device_search_vectors(device, g, {*up, image.indexes.profile, types::Bookmark{3, 4}}, q, cancel);
    if (found) {
      ADD_FAILURE() << "answered";
      continue;
    }
    EXPECT_EQ(found.error().code(), types::ErrorCode::CorruptStorage);
    EXPECT_EQ(found.error().message(), "Metal vector search read a damaged flag, layer or label byte");
  }
}

// A column of more rows than one slice of the host's ranking, with many
// equal scores: ties across slices still rank by entity id.
TEST(DeviceVectorSearch, LargeColumnsWithManyTiesRankAsTheReference) {
  for (Similarity sim : {Similarity::Dot, Similarity::Euclidean}) {
    const auto image = vector_image({sim, graph::EmbeddingDType::F16, 2}, 140003, 0, 12);
    Backends b = admitted(image);
    types::CancellationToken cancel;
    for (std::uint64_t k : {1ull, 10ull, 5000ull}) {
      const auto q = query_of(kNodeVectors, {0.5f, -1.0f, 1.25f, 1.25f}, 2, k);
      expect_same_search(b.metal->search_vectors(q, cancel), b.cpu.search_vectors(q, cancel), "k " + std::to_string(k));
    }
  }
}

// Equal scores rank by ascending entity id in both directions, and a
// stored vector equal to the query is at distance 0.
TEST(DeviceVectorSearch, TiesAndExactMatchesRankAsTheReferenceRanksThem) {
  for (Similarity sim : {Similarity::Dot, Similarity::Euclidean}) {
    const auto image = vector_image({sim, graph::EmbeddingDType::F16, 4}, 64, 0, 3);
    Backends b = admitted(image);
    types::CancellationToken cancel;
    const auto q = query_of(kNodeVectors, {1.25f, 1.25f, 1.25f, 1.25f}, 1, 20);
    const auto device = b.metal->search_vectors(q, cancel);
    expect_same_search(device, b.cpu.search_vectors(q, cancel), "ties");
    ASSERT_TRUE(device);
    if (sim == Similarity::Euclidean) {
      ASSERT_FALSE(device->hits[0].empty());
      EXPECT_EQ(device->hits[0][0].score, 0.0f);
    }
  }
}

// Every stored 16-bit word of both types (zeros, subnormals, infinities,
// NaNs with their payloads) widens to the host's bits: with the query 1 a
// one-coordinate dot score is the widened word itself. The rows past the
// last whole block of eight repeat some words.
TEST(DeviceVectorSearch, EveryStoredWordScoresAsOnTheHost) {
  constexpr std::uint64_t kRows = 65536 + 5;
  std::vector<NodeSpec> ns;
  for (std::uint64_t r = 0; r < kRows; ++r) ns.push_back(NodeSpec{1000 + r, {}, {}});
  for (const graph::EmbeddingDType dtype : {graph::EmbeddingDType::F16, graph::EmbeddingDType::Bf16}) {
    for (const Similarity sim : {Similarity::Dot, Similarity::Euclidean}) {
      auto image = image_of(make_snapshot(ns, {}), project(1), types::Bookmark{3, 4});
      graph::VectorDeviceImage v;
      v.property = kNodeVectors;
      v.dimension = 1;
      v.dtype = dtype;
      v.similarity = sim;
      for (std::uint64_t r = 0; r < kRows; ++r) {
        v.entity_ids.push_back(1000 + r);
        v.values.push_back(static_cast<std::uint16_t>((r * 40503) % 65536));  // every word once, shuffled
        v.versions.push_back(1);
        v.active.push_back(1);
      }
      image.indexes.vectors.push_back(std::move(v));
      image.indexes.profile =
          *graph::EmbeddingProfile::new_(graph::Digest32{1}, graph::Digest32{2}, 1, dtype, false, sim);
      Backends b = admitted(image);
      types::CancellationToken cancel;
      const auto q = query_of(kNodeVectors, {1.0f, -0.5f}, 2, kRows);
      const auto device = b.metal->search_vectors(q, cancel);
      expect_same_search(device, b.cpu.search_vectors(q, cancel),
                         std::string(dtype == graph::EmbeddingDType::F16 ? "binary16" : "bfloat16") +
                             (sim == Similarity::Dot ? " dot" : " euclidean"));
      ASSERT_TRUE(device);
      EXPECT_EQ(device->hits[0].size(), kRows);
    }
  }
}

TEST(DeviceVectorSearch, EmptyColumnsAndErrorsAreTheReferences) {
  const Shape s{Similarity::Cosine, graph::EmbeddingDType::F16, 4};
  // No relationships: the relationship column has only rows without an entity.
  const auto image = vector_image(s, 20, 0, 5);
  Backends b = admitted(image);
  types::CancellationToken cancel;
  const std::vector<float> ok = {1, 2, 3, 4};
  struct Case {
    std::string what;
    ResidentVectorQuery query;
  };
  std::vector<Case> cases;
  cases.push_back({"no visible relationship", query_of(kEdgeVectors, ok, 1, 5)});
  cases.push_back({"k 0", query_of(kNodeVectors, ok, 1, 0)});
  cases.push_back({"query count 0", query_of(kNodeVectors, {}, 0, 3)});
  cases.push_back({"one coordinate short", query_of(kNodeVectors, {1, 2, 3}, 1, 3)});
  cases.push_back({"dimension mismatch", query_of(kNodeVectors, {1, 2, 3, 4, 5}, 1, 3)});
  cases.push_back({"infinite coordinate", query_of(kNodeVectors, {1, 2, INFINITY, 4}, 1, 3)});
  cases.push_back({"zero cosine query after a good one", query_of(kNodeVectors, {1, 2, 3, 4, 0, 0, 0, 0}, 2, 3)});
  cases.push_back({"column not resident", query_of(PropertyId{99}, ok, 1, 3)});
  auto approximate = query_of(kNodeVectors, ok, 1, 3);
  approximate.approximate = true;
  cases.push_back({"IVF-PQ path", approximate});
  auto other = query_of(kNodeVectors, ok, 1, 3);
  other.project = project(2);
  cases.push_back({"project without an image", other});
  for (const Case& c : cases) {
    const auto device = b.metal->search_vectors(c.query, cancel);
    const auto host = b.cpu.search_vectors(c.query, cancel);
    if (c.what == "project without an image") {
      ASSERT_FALSE(device);
      EXPECT_EQ(device.error().message(), project_not_metal_resident(project(2)).message());
      continue;
    }
    if (c.what == "IVF-PQ path") {
      // Refused, for the host to answer from its own index.
      ASSERT_FALSE(device);
      EXPECT_EQ(device.error().code(), types::ErrorCode::GpuAdmissionFailure);
      EXPECT_EQ(device.error().message(), "the Metal device does not run the IVF-PQ access path");
      continue;
    }
    expect_same_search(device, host, c.what);
  }
  types::CancellationToken cancelled;
  cancelled.cancel();
  expect_same_search(b.metal->search_vectors(query_of(kNodeVectors, ok, 1, 3), cancelled),
                     b.cpu.search_vectors(query_of(kNodeVectors, ok, 1, 3), cancelled), "cancelled");
}

TEST(DeviceVectorSearch, NoNodesGivesEmptyHitListsAsOnTheHost) {
  const auto image = vector_image({Similarity::Dot, graph::EmbeddingDType::F16, 2}, 0, 0, 9);
  Backends b = admitted(image);
  types::CancellationToken cancel;
  const auto q = query_of(kEdgeVectors, {1, 2, 3, 4}, 2, 4);
  expect_same_search(b.metal->search_vectors(q, cancel), b.cpu.search_vectors(q, cancel), "no nodes");
}

// A committed vector change the device image does not carry: the kept host
// resident answers, so the answer is the committed one.
TEST(DeviceVectorSearch, AVectorDeltaIsAnsweredWithTheCommittedVectors) {
  const Shape s{Similarity::Dot, graph::EmbeddingDType::F16, 2};
  const auto image = vector_image(s, 30, 0, 4);
  Backends b = admitted(image);
  types::CancellationToken cancel;
  execution::ResidentProjectDelta delta;
  delta.project = project(1);
  delta.bookmark = types::Bookmark{3, 5};
  delta.graph_revision = 2;
  delta.node_count = 30;
  delta.vectors.push_back(graph::ResolvedVectorMutation::upsert(
      kNodeVectors, 1003, {graph::f32_to_f16(100.0f), graph::f32_to_f16(100.0f)}, 77));
  delta.vectors.push_back(graph::ResolvedVectorMutation::remove(kNodeVectors, 1005, 78));
  ASSERT_TRUE(b.metal->apply_project_delta(delta));
  ASSERT_TRUE(b.cpu.apply_project_delta(delta));
  const auto q = query_of(kNodeVectors, {1, 1}, 1, 30);
  const auto device = b.metal->search_vectors(q, cancel);
  expect_same_search(device, b.cpu.search_vectors(q, cancel), "after delta");
  ASSERT_TRUE(device);
  EXPECT_EQ(device->hits[0].front().entity_id, 1003u);
}

// The sums as their bits, so that -0.0 and 0.0 differ; errors unchanged.
types::Result<std::vector<std::uint32_t>> bits_of(const types::Result<std::vector<float>>& sums) {
  if (!sums) return types::fail(sums.error());
  std::vector<std::uint32_t> b;
  for (float f : *sums) b.push_back(bits(f));
  return b;
}

TEST(DeviceExactL2, MatchesTheCpuBackend) {
  auto metal = *MetalBackend::with_governor(0, governor());
  const execution::CpuBackend cpu{governor()};
  types::CancellationToken cancel;
  struct Case {
    std::vector<float> matrix;
    std::uint64_t rows, dimension;
    std::vector<float> query;
  };
  std::vector<Case> cases = {
      {{0, 0, 1, 1, 3, 4}, 3, 2, {0, 0}},
      {{}, 0, 2, {1, 2}},
      {{}, 0, 0, {}},
      {{1, 2, 3}, 1, 3, {1, 2}},
      {{1, 2, 3}, 2, 2, {1, 2}},
      {{1, NAN, 3, 4}, 2, 2, {1, 2}},
      {{1, 2}, 1, 2, {INFINITY, 2}},
      {{1, 2}, UINT64_MAX, 2, {1, 2}},
  };
  Case wide{{}, 1000, 37, {}};
  std::mt19937 rng(2);
  std::uniform_real_distribution<float> u(-3.0f, 3.0f);
  for (std::uint64_t i = 0; i < wide.rows * wide.dimension; ++i) wide.matrix.push_back(u(rng));
  for (std::uint64_t i = 0; i < wide.dimension; ++i) wide.query.push_back(u(rng));
  cases.push_back(wide);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto device = metal->exact_l2(c.matrix, c.rows, c.dimension, c.query, cancel);
    const auto host = cpu.exact_l2(c.matrix, c.rows, c.dimension, c.query, cancel);
    expect_same(bits_of(device), bits_of(host), "case " + std::to_string(i));
  }
  const auto first = metal->exact_l2(cases[0].matrix, 3, 2, cases[0].query, cancel);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, (std::vector<float>{0, 2, 25}));
  types::CancellationToken cancelled;
  cancelled.cancel();
  expect_same(metal->exact_l2(cases[0].matrix, 3, 2, cases[0].query, cancelled),
              cpu.exact_l2(cases[0].matrix, 3, 2, cases[0].query, cancelled), "cancelled");
}

TEST(DeviceIvfPqAssignment, EqualsTheCpuKernelIncludingTies) {
  auto metal = *MetalBackend::with_governor(0, governor());
  const GpuIvfPqBuildKernel device(metal->device());
  const graph::CpuIvfPqBuildKernel& cpu = graph::cpu_ivfpq_build_kernel();
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> small(-3, 3);
  for (std::uint64_t d : {1ull, 3ull, 16ull}) {
    for (std::uint64_t c : {1ull, 2ull, 9ull, 40ull}) {
      const std::uint64_t n = 500;
      // Integer coordinates, so that many rows are equally far from two
      // centroids; the centroids repeat one another.
      std::vector<float> rows(n * d), centroids(c * d);
      for (float& x : rows) x = static_cast<float>(small(rng));
      for (std::uint64_t j = 0; j < c; ++j)
        for (std::uint64_t t = 0; t < d; ++t)
          centroids[j * d + t] = static_cast<float>(small(rng)) * (j % 3 == 2 ? 0 : 1);
      expect_same(device.assign(rows, n, d, centroids, c), cpu.assign(rows, n, d, centroids, c),
                  "d " + std::to_string(d) + " c " + std::to_string(c));
    }
  }
  const std::vector<float> two = {1, 2}, bad = {1, NAN};
  expect_same(device.assign(two, 1, 2, bad, 1), cpu.assign(two, 1, 2, bad, 1), "NaN centroid");
  expect_same(device.assign(two, 2, 2, two, 1), cpu.assign(two, 2, 2, two, 1), "short rows");
  expect_same(device.assign({}, 0, 2, two, 1), cpu.assign({}, 0, 2, two, 1), "no rows");
  expect_same(device.assign(two, UINT64_MAX, 2, two, 1), cpu.assign(two, UINT64_MAX, 2, two, 1), "shape overflow");
}

std::vector<std::uint8_t> encoded(const graph::IvfPqIndex& index) {
  std::vector<std::uint8_t> out;
  types::cbor::Encoder enc(out);
  EXPECT_TRUE(index.encode(enc).has_value());
  return out;
}

TEST(DeviceIvfPqBuild, BuildsTheIndexTheCpuBackendBuilds) {
  auto metal = *MetalBackend::with_governor(0, governor());
  const execution::CpuBackend cpu{governor()};
  types::CancellationToken cancel;
  graph::VectorIndex column = *graph::VectorIndex::new_with_dtype(8, Similarity::Euclidean, graph::EmbeddingDType::F16);
  std::mt19937 rng(7);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> v(8);
  for (std::uint64_t e = 0; e < 600; ++e) {
    for (float& x : v) x = nd(rng) + static_cast<float>(e % 4) * 3.0f;
    ASSERT_TRUE(column.upsert_quantized(100 + e, *column.quantize(v), e + 1).has_value());
  }
  graph::IvfPqConfig config = graph::ivf_config_for(600, 8);
  const auto device = metal->build_ivf_pq(column, config, cancel);
  const auto host = cpu.build_ivf_pq(column, config, cancel);
  ASSERT_TRUE(device) << device.error().message();
  ASSERT_TRUE(host) << host.error().message();
  EXPECT_EQ(device->build_generation(), host->build_generation());
  EXPECT_EQ(encoded(*device), encoded(*host));
  types::CancellationToken cancelled;
  cancelled.cancel();
  const auto refused = metal->build_ivf_pq(column, config, cancelled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), cpu.build_ivf_pq(column, config, cancelled).error().message());
}

}  // namespace
}  // namespace qv::gpu::device_vectors_test

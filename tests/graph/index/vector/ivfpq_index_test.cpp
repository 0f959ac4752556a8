#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <vector>

#include "graph/index/vector/ivfpq_index.h"
#include "graph/index/vector/vector_image.h"
#include "types/cbor.h"
#include "support/result_check.h"

namespace qv::graph::ivfpq_index_test {
namespace {

namespace cbor = types::cbor;
using types::ErrorCode;

VectorIndex random_column(std::uint64_t n, std::uint64_t d, Similarity s, std::uint32_t seed = 1) {
  VectorIndex col = *VectorIndex::new_with_dtype(d, s, EmbeddingDType::F16);
  std::mt19937 rng(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> v(d);
  for (std::uint64_t e = 0; e < n; ++e) {
    const float shift = static_cast<float>(e % 5) * 3.0f;  // a few clusters
    for (float& x : v) x = nd(rng) + shift;
    EXPECT_TRUE(col.upsert_quantized(1000 + e, *col.quantize(v), e + 1).has_value());
  }
  return col;
}

// The message of a failure; a success reads as such instead of touching an
// error that is not there.
template <typename R>
std::string error_of(const R& r) {
  return r ? std::string("<succeeded>") : r.error().message();
}

IvfPqConfig small_config(std::uint64_t k, std::uint64_t m, std::uint64_t probes) {
  IvfPqConfig c = ivf_config_for(1000, 8);
  c.coarse_centroids = k;
  c.subquantizers = m;
  c.probes = probes;
  c.candidate_budget = 16;
  return c;
}

std::vector<std::uint8_t> to_cbor(const IvfPqIndex& index) {
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  EXPECT_TRUE(index.encode(enc).has_value());
  return out;
}

// Exhaustive exact search, the reference for hits.
std::vector<VectorHit> brute_force(const VectorIndex& col, std::vector<float> q, std::uint64_t k) {
  if (col.similarity() == Similarity::Cosine) {
    EXPECT_TRUE(normalize_cosine(q).has_value());
  }
  std::vector<VectorHit> hits;
  for (std::uint64_t r = 0; r < col.row_count(); ++r) {
    if (!col.is_active(r)) continue;
    hits.push_back({*col.entity_ids().get(r), public_score(col.similarity(), q, *col.vector(r))});
  }
  sort_hits(hits, col.similarity());
  if (hits.size() > k) hits.resize(k);
  return hits;
}

TEST(IvfPqConfig, SizeClasses) {
  struct Case {
    std::uint64_t n, d, lists, probes, budget, m;
  };
  const std::vector<Case> cases = {
      {0, 384, 1, 1, 256, 8},
      {5, 384, 5, 5, 256, 8},
      {40, 384, 40, 8, 256, 8},
      {9'999, 384, 64, 8, 256, 8},
      {10'000, 384, 256, 12, 512, 12},
      {100'000, 384, 1024, 24, 1024, 16},
      {1'000'000, 384, 4096, 48, 2048, 32},
      {99'999'999, 384, 16384, 96, 4096, 48},
      {100'000'000, 384, 65535, 128, 8192, 48},
      {100'000'000, 1000, 65535, 128, 8192, 8},
      {50, 100, 50, 8, 256, 4},
      {50, 7, 50, 8, 256, 1},
      {2'000'000, 24, 4096, 48, 2048, 24},
  };
  for (const Case& c : cases) {
    const IvfPqConfig cfg = ivf_config_for(c.n, c.d);
    EXPECT_EQ(cfg.coarse_centroids, c.lists) << c.n;
    EXPECT_EQ(cfg.probes, c.probes) << c.n;
    EXPECT_EQ(cfg.candidate_budget, c.budget) << c.n;
    EXPECT_EQ(cfg.subquantizers, c.m) << c.n << " " << c.d;
    EXPECT_EQ(cfg.seed, 0x5156495646505101ull);
    EXPECT_EQ(cfg.iterations, 16u);
    EXPECT_EQ(cfg.bits_per_code, 8);
  }
}

TEST(IvfPqConfig, BuildPlans) {
  const auto big = *IvfPqBuildPlan::for_shape(1'000'000, 384, ivf_config_for(1'000'000, 384));
  EXPECT_EQ(big, (IvfPqBuildPlan{1'000'000, 384, 131072, 16384, 268435456, 54'733'964, 729'677'824}));
  const auto mid = *IvfPqBuildPlan::for_shape(50'000, 384, ivf_config_for(50'000, 384));
  EXPECT_EQ(mid, (IvfPqBuildPlan{50'000, 384, 50'000, 16384, 51'200'000, 2'199'804, 240'887'808}));

  const IvfPqConfig base = ivf_config_for(100, 16);
  auto refused = [](std::uint64_t n, std::uint64_t d, const IvfPqConfig& c) {
    auto r = IvfPqBuildPlan::for_shape(n, d, c);
    return r ? std::string() : r.error().message();
  };
  EXPECT_EQ(refused(0, 16, base), "IVF-PQ build shape is empty or exceeds dense-row addressing");
  EXPECT_EQ(refused(4'294'967'296ull, 16, base), "IVF-PQ build shape is empty or exceeds dense-row addressing");
  EXPECT_EQ(refused(4'294'967'295ull, 16, base), "");
  const std::string fit = "IVF-PQ build configuration does not fit its deterministic training sample";
  for (auto mutate : std::vector<std::function<void(IvfPqConfig&)>>{
           [](IvfPqConfig& c) { c.bits_per_code = 0; }, [](IvfPqConfig& c) { c.bits_per_code = 9; },
           [](IvfPqConfig& c) { c.probes = 0; }, [](IvfPqConfig& c) { c.probes = c.coarse_centroids + 1; },
           [](IvfPqConfig& c) { c.subquantizers = 17; }, [](IvfPqConfig& c) { c.coarse_centroids = 101; }}) {
    IvfPqConfig c = base;
    mutate(c);
    EXPECT_EQ(refused(100, 16, c), fit);
  }
}

TEST(IvfPqBuild, KmeansStartsAndEmptyClusters) {
  EXPECT_EQ(ivfpq_detail::kmeans_initial_point(0, 1, 10, 4), 2u);
  std::vector<std::uint64_t> seed0, seed13;
  for (std::uint64_t j = 0; j < 4; ++j) {
    seed0.push_back(ivfpq_detail::kmeans_initial_point(0, j, 10, 4));
    seed13.push_back(ivfpq_detail::kmeans_initial_point(13, j, 10, 4));
  }
  EXPECT_EQ(seed0, (std::vector<std::uint64_t>{0, 2, 5, 7}));
  EXPECT_EQ(seed13, (std::vector<std::uint64_t>{3, 5, 8, 0}));
  // Points 0 and 1 coincide, so the centroid started from point 1 loses every
  // point to centroid 0 and keeps its start.
  const std::vector<float> pts = {0, 0, 0, 0, 10, 10, 11, 11};
  const types::CancellationToken token;
  const auto c = *ivfpq_detail::kmeans(pts, 4, 2, 2, 5, 0, cpu_ivfpq_build_kernel(), token);
  EXPECT_EQ(c, (std::vector<float>{0, 0, 10.5f, 10.5f}));
  const auto kmeans_error = [&](std::uint64_t n, std::uint64_t k) {
    return test_support::error_of(ivfpq_detail::kmeans(std::span<const float>(pts).first(n * 2), n, 2, k, 5, 0,
                                                       cpu_ivfpq_build_kernel(), token))
        .message();
  };
  EXPECT_EQ(kmeans_error(0, 1), "k-means training set is empty");
  EXPECT_EQ(kmeans_error(4, 5), "k-means training dimensions are invalid");
}

// A kernel that lies, to check what the build does with a wrong answer.
class LyingKernel final : public IvfPqBuildKernel {
 public:
  std::function<void(std::vector<std::uint32_t>&, std::uint64_t)> twist;
  mutable int calls = 0;
  types::Result<std::vector<std::uint32_t>> assign(std::span<const float> rows, std::uint64_t n, std::uint64_t d,
                                                   std::span<const float> cents, std::uint64_t k) const override {
    auto r = QV_TRY(cpu_ivfpq_build_kernel().assign(rows, n, d, cents, k));
    ++calls;
    twist(r, k);
    return r;
  }
};

TEST(IvfPqBuild, SmallColumnAndKernelChecks) {
  VectorIndex col = random_column(5, 384, Similarity::Euclidean);
  const IvfPqConfig cfg = ivf_config(col);
  EXPECT_EQ(cfg.coarse_centroids, 5u);
  const IvfPqIndex index = *IvfPqIndex::build_with_kernel(col, cfg, cpu_ivfpq_build_kernel());
  EXPECT_EQ(index.list_offsets(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
  ASSERT_EQ(index.codebooks().size(), 8u);
  for (const auto& book : index.codebooks()) EXPECT_EQ(book.size(), 5u);
  EXPECT_EQ(index.rows(), (std::vector<std::uint32_t>{0, 1, 2, 3, 4}));

  const std::string invalid = "IVF-PQ build kernel returned an invalid assignment vector";
  LyingKernel equal_k;
  equal_k.twist = [](std::vector<std::uint32_t>& r, std::uint64_t k) { r[0] = static_cast<std::uint32_t>(k); };
  EXPECT_EQ(error_of(IvfPqIndex::build_with_kernel(col, cfg, equal_k)), invalid);
  LyingKernel short_answer;
  short_answer.twist = [](std::vector<std::uint32_t>& r, std::uint64_t) { r.pop_back(); };
  EXPECT_EQ(error_of(IvfPqIndex::build_with_kernel(col, cfg, short_answer)), invalid);
  // Answers the placement pass (the last coarse assignment) differently.
  LyingKernel inconsistent;
  inconsistent.twist = [&](std::vector<std::uint32_t>& r, std::uint64_t k) {
    if (inconsistent.calls > 1000 && k == 5) r.assign(r.size(), 0);
  };
  (void)IvfPqIndex::build_with_kernel(col, cfg, inconsistent);
  const int total_calls = inconsistent.calls;
  inconsistent.calls = 0;
  inconsistent.twist = [&](std::vector<std::uint32_t>& r, std::uint64_t k) {
    if (inconsistent.calls == total_calls && k == 5) r.assign(r.size(), 0);
  };
  const auto bad = IvfPqIndex::build_with_kernel(col, cfg, inconsistent);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().code(), ErrorCode::CorruptStorage);

  IvfPqConfig huge = cfg;
  huge.coarse_centroids = 65536;
  EXPECT_EQ(error_of(IvfPqIndex::build_with_kernel(col, huge, cpu_ivfpq_build_kernel())),
            "invalid IVF-PQ configuration");
  VectorIndex empty = *VectorIndex::new_with_dtype(4, Similarity::Dot, EmbeddingDType::F16);
  EXPECT_EQ(error_of(IvfPqIndex::build_with_kernel(empty, small_config(1, 1, 1), cpu_ivfpq_build_kernel())),
            "cannot build IVF-PQ on an empty vector matrix");
}

TEST(IvfPqBuild, DeterministicAndSensitive) {
  VectorIndex col = random_column(3000, 16, Similarity::Euclidean);
  col.remove(1003, 9999);  // an inactive row is neither sampled nor encoded
  const IvfPqConfig cfg = ivf_config(col);
  const IvfPqIndex a = *IvfPqIndex::build_with_kernel(col, cfg, cpu_ivfpq_build_kernel());
  const IvfPqIndex b = *IvfPqIndex::build_with_kernel(col, cfg, cpu_ivfpq_build_kernel());
  EXPECT_EQ(to_cbor(a), to_cbor(b));
  EXPECT_EQ(a.build_generation(), b.build_generation());
  EXPECT_EQ(a.build_generation(), a.compute_generation());
  EXPECT_EQ(std::count(a.rows().begin(), a.rows().end(), 3u), 0);
  EXPECT_EQ(a.rows().size(), 2999u);
  EXPECT_TRUE(std::is_sorted(a.rows().begin(), a.rows().end()));

  IvfPqConfig probes = cfg;
  probes.probes = cfg.probes - 1;
  EXPECT_NE(IvfPqIndex::build_with_kernel(col, probes, cpu_ivfpq_build_kernel())->build_generation(),
            a.build_generation());
  VectorIndex changed = col;
  std::vector<float> v = *col.vector(10);
  v[3] += 0.5f;
  ASSERT_TRUE(changed.upsert_quantized(1010, *changed.quantize(v), 11).has_value());
  EXPECT_NE(IvfPqIndex::build_with_kernel(changed, cfg, cpu_ivfpq_build_kernel())->build_generation(),
            a.build_generation());
}

TEST(IvfPqBuild, Cancellation) {
  const VectorIndex col = random_column(2000, 8, Similarity::Dot);
  const IvfPqConfig cfg = ivf_config(col);
  types::CancellationToken before;
  before.cancel();
  auto r = IvfPqIndex::build_with_kernel_cancellable(col, cfg, cpu_ivfpq_build_kernel(), before);
  EXPECT_EQ(test_support::error_of(r).code(), ErrorCode::Cancelled);
  EXPECT_EQ(test_support::error_of(r).message(), "IVF-PQ build was cancelled");
  // Cancelled from inside the kernel while the codebooks train (width 1 subspaces).
  types::CancellationToken during;
  LyingKernel kernel;
  kernel.twist = [&](std::vector<std::uint32_t>&, std::uint64_t k) {
    if (k == 256) during.cancel();
  };
  r = IvfPqIndex::build_with_kernel_cancellable(col, cfg, kernel, during);
  EXPECT_EQ(test_support::error_of(r).code(), ErrorCode::Cancelled);
}

TEST(IvfPqSearch, HandCheckedHits) {
  // Four rows on a line under Euclidean; one list, so every row is a candidate.
  VectorIndex col = *VectorIndex::new_with_dtype(2, Similarity::Euclidean, EmbeddingDType::F16);
  const std::vector<std::vector<float>> pts = {{0, 0}, {1, 0}, {3, 0}, {1, 0}};
  for (std::uint64_t i = 0; i < pts.size(); ++i)
    ASSERT_TRUE(col.upsert_quantized(10 - i, *col.quantize(pts[i]), 1).has_value());
  const IvfPqIndex index = *IvfPqIndex::build_with_kernel(col, small_config(1, 2, 1), cpu_ivfpq_build_kernel());
  const auto hits = *index.search(col, std::vector<float>{1, 0}, 3);
  // Entities 9 and 7 share distance 0 and come in id order; then 10 at 1.
  EXPECT_EQ(hits, (std::vector<VectorHit>{{7, 0.0f}, {9, 0.0f}, {10, 1.0f}}));
  EXPECT_TRUE(index.search(col, std::vector<float>{1, 0}, 0)->empty());
  EXPECT_EQ(index.search(col, std::vector<float>{1, 0}, 10)->size(), 4u);

  // Changes after the build: a removed row disappears, a moved row is scored
  // on its new vector, a new row is found.
  VectorIndex later = col;
  later.remove(7, 2);
  ASSERT_TRUE(later.upsert_quantized(8, *later.quantize(std::vector<float>{1, 1}), 2).has_value());
  ASSERT_TRUE(later.upsert_quantized(50, *later.quantize(std::vector<float>{1, 0.5f}), 2).has_value());
  EXPECT_EQ(*index.search(later, std::vector<float>{1, 0}, 4),
            (std::vector<VectorHit>{{9, 0.0f}, {50, 0.5f}, {8, 1.0f}, {10, 1.0f}}));

  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(error_of(index.search(col, std::vector<float>{1, nan}, 1)),
            "vector dimension or coordinate is incompatible with the embedding profile");
  EXPECT_EQ(error_of(index.search(col, std::vector<float>{-std::numeric_limits<float>::infinity(), 0}, 1)),
            "vector dimension or coordinate is incompatible with the embedding profile");
  EXPECT_EQ(error_of(index.search(col, std::vector<float>{1}, 1)),
            "vector dimension or coordinate is incompatible with the embedding profile");
  const VectorIndex other = *VectorIndex::new_with_dtype(2, Similarity::Dot, EmbeddingDType::F16);
  EXPECT_EQ(error_of(index.search(other, std::vector<float>{1, 0}, 1)), "ANN profile does not match vector matrix");
}

TEST(IvfPqSearch, ScoresAndOrder) {
  EXPECT_EQ(f32_bits(public_score(Similarity::Dot, {}, {})), 0x80000000u);
  EXPECT_EQ(f32_bits(public_score(Similarity::Euclidean, {}, {})), 0x80000000u);
  const std::vector<float> a = {1, 2, 3}, b = {1, 2, 5, 7, 9};
  EXPECT_EQ(public_score(Similarity::Euclidean, a, b), 2.0f);
  EXPECT_EQ(public_score(Similarity::Dot, a, b), 20.0f);
  std::vector<VectorHit> hits = {{1, 0.0f}, {2, -0.0f}, {3, 2.0f}, {0, 1.0f}};
  sort_hits(hits, Similarity::Euclidean);
  EXPECT_EQ(hits, (std::vector<VectorHit>{{2, -0.0f}, {1, 0.0f}, {0, 1.0f}, {3, 2.0f}}));
  sort_hits(hits, Similarity::Dot);
  EXPECT_EQ(hits, (std::vector<VectorHit>{{3, 2.0f}, {0, 1.0f}, {1, 0.0f}, {2, -0.0f}}));
}

// With every list probed the search is exact; the ordinary probe count finds
// most of the true neighbours on clustered data.
TEST(IvfPqSearch, AgreesWithExhaustiveSearch) {
  for (const Similarity s : {Similarity::Euclidean, Similarity::Cosine, Similarity::Dot}) {
    const VectorIndex col = random_column(4000, 16, s, 5);
    IvfPqConfig cfg = ivf_config(col);
    const IvfPqIndex approx = *IvfPqIndex::build_with_kernel(col, cfg, cpu_ivfpq_build_kernel());
    cfg.probes = cfg.coarse_centroids;
    cfg.candidate_budget = 100000;
    const IvfPqIndex exact = *IvfPqIndex::build_with_kernel(col, cfg, cpu_ivfpq_build_kernel());
    std::mt19937 rng(9);
    std::normal_distribution<float> nd(0.0f, 2.0f);
    std::uint64_t found = 0;
    for (int i = 0; i < 20; ++i) {
      std::vector<float> q(16);
      for (float& x : q) x = nd(rng) + 3.0f;
      const auto ref = brute_force(col, q, 10);
      EXPECT_EQ(*exact.search(col, q, 10), ref);
      const auto got = *approx.search(col, q, 10);
      for (const VectorHit& h : got) found += std::count(ref.begin(), ref.end(), h);
    }
    // Lists are ranked by Euclidean distance, which says little about the
    // largest dot products; only the metric similarities promise recall.
    if (s != Similarity::Dot) {
      EXPECT_GE(found, 150u) << name_of(s);
    }
  }
}

TEST(IvfPqStored, RoundTripAndReaderForms) {
  const VectorIndex col = random_column(600, 8, Similarity::Cosine);
  const IvfPqIndex index = *IvfPqIndex::build_with_kernel(col, ivf_config(col), cpu_ivfpq_build_kernel());
  const auto bytes = to_cbor(index);
  cbor::Decoder d(bytes);
  const IvfPqIndex back = *IvfPqIndex::decode(d);
  EXPECT_EQ(to_cbor(back), bytes);
  EXPECT_EQ(back.compute_generation(), index.build_generation());
  const std::vector<float> q = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(*back.search(col, q, 5), *index.search(col, q, 5));

  // Null and undefined are no index.
  for (const std::uint8_t b : {std::uint8_t{0xF6}, std::uint8_t{0xF7}}) {
    const std::vector<std::uint8_t> one = {b};
    cbor::Decoder dn(one);
    EXPECT_FALSE(IvfPqIndex::decode_optional(dn)->has_value());
  }
  cbor::Decoder dp(bytes);
  EXPECT_TRUE(IvfPqIndex::decode_optional(dp)->has_value());
}

// Rewrites one field of a stored index and reads it back.
cbor::DecodeResult<IvfPqIndex> read_with(const IvfPqIndex& index, const std::string& field,
                                         const std::function<void(cbor::Encoder&)>& value) {
  const cbor::Item item = *cbor::decode_item(to_cbor(index));
  std::vector<std::uint8_t> out;
  cbor::Encoder enc(out);
  std::size_t n = item.map_size();
  bool present = false;
  for (std::size_t i = 0; i < item.map_size(); ++i) present = present || item.key(i).str() == field;
  (void)enc.write_map_head(present || !value ? (value ? n : n - 1) : n + 1);
  for (std::size_t i = 0; i < item.map_size(); ++i) {
    if (item.key(i).str() == field) {
      if (!value) continue;
      (void)enc.write_text(field);
      value(enc);
    } else {
      (void)item.key(i).encode(enc);
      (void)item.value(i).encode(enc);
    }
  }
  if (!present && value) {
    (void)enc.write_text(field);
    value(enc);
  }
  cbor::Decoder d(out);
  return IvfPqIndex::decode(d);
}

TEST(IvfPqStored, ReaderRules) {
  const VectorIndex col = random_column(300, 8, Similarity::Dot);
  const IvfPqIndex index = *IvfPqIndex::build_with_kernel(col, ivf_config(col), cpu_ivfpq_build_kernel());
  // No generation reads as zeros.
  EXPECT_EQ(read_with(index, "build_generation", nullptr)->build_generation(), Digest32{});
  // Codes as a byte string read like the array.
  const auto codes = index.codes();
  auto as_bytes = read_with(index, "codes", [&](cbor::Encoder& e) { (void)e.write_bytes(codes); });
  EXPECT_EQ(as_bytes->codes(), codes);
  EXPECT_NE(test_support::error_of(read_with(index, "build_generation",
                                             [](cbor::Encoder& e) {
                                               std::array<std::uint8_t, 31> g{};
                                               (void)e.write_byte_array(g);
                                             }))
                .message()
                .find("invalid length 31, expected an array of length 32"),
            std::string::npos);
  EXPECT_NE(test_support::error_of(read_with(index, "coarse",
                                             [](cbor::Encoder& e) {
                                               (void)e.write_array_head(1);
                                               (void)e.write_array_head(1);
                                               (void)e.write_uint(1);
                                             }))
                .message()
                .find("expected float"),
            std::string::npos);
  IvfPqConfig wide = index.config();
  auto cfg = read_with(index, "config", [&](cbor::Encoder& e) {
    (void)e.write_map_head(8);
    (void)e.write_field("size_class_version", 1);
    (void)e.write_field("coarse_centroids", wide.coarse_centroids);
    (void)e.write_field("subquantizers", wide.subquantizers);
    (void)e.write_field("bits_per_code", 256);
    (void)e.write_field("probes", 1);
    (void)e.write_field("candidate_budget", 1);
    (void)e.write_field("iterations", 1);
    (void)e.write_field("seed", 1);
  });
  EXPECT_NE(test_support::error_of(cfg).message().find("expected u8"), std::string::npos)
      << test_support::error_of(cfg).message();
  auto no_seed = read_with(index, "config", [&](cbor::Encoder& e) {
    (void)e.write_map_head(1);
    (void)e.write_field("size_class_version", 1);
  });
  EXPECT_EQ(test_support::error_of(no_seed).message(), "missing field `coarse_centroids`");
}

// Stored indexes that break the structure are refused on load.
TEST(IvfPqStored, CorruptionsAreRefused) {
  const VectorIndex col = random_column(300, 8, Similarity::Euclidean);
  const IvfPqIndex index = *IvfPqIndex::build_with_kernel(col, ivf_config(col), cpu_ivfpq_build_kernel());
  const IvfPqParts good = index.parts();
  ASSERT_TRUE(IvfPqIndex::validate_parts(good).has_value());
  struct Case {
    const char* what;
    std::function<void(IvfPqParts&)> corrupt;
  };
  const std::vector<Case> cases = {
      {"list offset past the positions", [](IvfPqParts& p) { p.list_offsets.back() += 1; }},
      {"decreasing offsets", [](IvfPqParts& p) { p.list_offsets[1] = p.list_offsets[2] + 1; }},
      {"first offset not zero", [](IvfPqParts& p) { p.list_offsets[0] = 1; }},
      {"missing offset", [](IvfPqParts& p) { p.list_offsets.pop_back(); }},
      {"position names a missing entry", [](IvfPqParts& p) { p.list_positions[0] = 1u << 30; }},
      {"short codes", [](IvfPqParts& p) { p.codes.pop_back(); }},
      {"code beyond its codebook",
       [](IvfPqParts& p) {
         p.codebooks[0].resize(2);
         p.codes[0] = 5;
       }},
      {"empty codebook", [](IvfPqParts& p) { p.codebooks[1].clear(); }},
      {"codebook count", [](IvfPqParts& p) { p.codebooks.pop_back(); }},
      {"codeword width", [](IvfPqParts& p) { p.codebooks[0][0].push_back(1.0f); }},
      {"coarse width", [](IvfPqParts& p) { p.coarse[0].pop_back(); }},
      {"coarse count", [](IvfPqParts& p) { p.coarse.pop_back(); }},
      {"non-finite centroid", [](IvfPqParts& p) { p.coarse[0][0] = std::numeric_limits<float>::infinity(); }},
      {"versions", [](IvfPqParts& p) { p.built_versions.pop_back(); }},
      {"rows out of order", [](IvfPqParts& p) { std::swap(p.rows[0], p.rows[1]); }},
      {"dimension", [](IvfPqParts& p) { p.dimension = 9; }},
      {"zero subquantizers", [](IvfPqParts& p) { p.config.subquantizers = 0; }},
  };
  for (const Case& c : cases) {
    IvfPqParts p = good;
    c.corrupt(p);
    const auto direct = IvfPqIndex::from_parts(p);
    ASSERT_FALSE(direct.has_value()) << c.what;
    EXPECT_EQ(direct.error().code(), ErrorCode::CorruptStorage) << c.what;
    // The same index through its stored form.
    IvfPqIndex unchecked = index;
    std::vector<std::uint8_t> bytes;
    {
      // Encode the corrupt parts field by field through a valid shell.
      cbor::Encoder enc(bytes);
      (void)enc.write_map_head(10);
      (void)enc.write_field("config", p.config);
      (void)enc.write_field("dimension", p.dimension);
      (void)enc.write_field("similarity", "Euclidean");
      auto floats = [&](const std::vector<float>& v) {
        (void)enc.write_array_head(v.size());
        for (float f : v) (void)enc.write_float(f);
      };
      (void)enc.write_text("coarse");
      (void)enc.write_array_head(p.coarse.size());
      for (const auto& c2 : p.coarse) floats(c2);
      (void)enc.write_text("codebooks");
      (void)enc.write_array_head(p.codebooks.size());
      for (const auto& book : p.codebooks) {
        (void)enc.write_array_head(book.size());
        for (const auto& c2 : book) floats(c2);
      }
      auto uints = [&](const auto& v) {
        (void)enc.write_array_head(v.size());
        for (auto x : v) (void)enc.write_uint(x);
      };
      (void)enc.write_text("rows");
      uints(p.rows);
      (void)enc.write_text("codes");
      uints(p.codes);
      (void)enc.write_text("list_offsets");
      uints(p.list_offsets);
      (void)enc.write_text("list_positions");
      uints(p.list_positions);
      (void)enc.write_text("built_versions");
      uints(p.built_versions);
    }
    cbor::Decoder d(bytes);
    const auto loaded = IvfPqIndex::decode(d);
    ASSERT_FALSE(loaded.has_value()) << c.what;
    EXPECT_NE(loaded.error().message().find("CorruptStorage: IVF-PQ index is structurally inconsistent"),
              std::string::npos)
        << c.what << ": " << loaded.error().message();
  }
}

TEST(IvfPqImage, FlatForm) {
  const VectorIndex col = random_column(300, 10, Similarity::Euclidean);
  IvfPqConfig cfg = ivf_config(col);
  cfg.subquantizers = 3;  // widths 3, 3 and 4
  const IvfPqIndex index = *IvfPqIndex::build_with_kernel(col, cfg, cpu_ivfpq_build_kernel());
  const IvfPqDeviceImage img = *ivfpq_device_image(index);
  EXPECT_EQ(img.codebook_offsets, (std::vector<std::uint32_t>{0, 256, 512, 768}));
  EXPECT_EQ(img.centroid_offsets.size(), 769u);
  EXPECT_EQ(img.centroid_offsets[1], 3u);
  EXPECT_EQ(img.centroid_offsets[513] - img.centroid_offsets[512], 4u);
  EXPECT_EQ(img.centroid_values.size(), 256u * 10u);
  EXPECT_EQ(img.coarse_values.size(), cfg.coarse_centroids * 10);
  EXPECT_EQ(img.build_generation, index.build_generation());
  EXPECT_EQ(img.resident_bytes(),
            4 * (img.coarse_values.size() + 4 + 769 + 2560 + 300 + img.list_offsets.size() + 300) + 900 + 8 * 300);
}

}  // namespace
}  // namespace qv::graph::ivfpq_index_test

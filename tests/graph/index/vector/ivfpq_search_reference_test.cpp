// The search against a literal, unoptimised transcription of its rules:
// same hits, same order, same score bits, on random data with rows changed
// since the build.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <thread>
#include <vector>

#include "graph/index/vector/ivfpq_index.h"

namespace qv::graph::ivfpq_search_reference_test {
namespace {

struct Cand {
  float distance;
  std::uint64_t number;
};

bool cand_before(const Cand& a, const Cand& b) {
  const std::int32_t ka = total_order_key(a.distance);
  const std::int32_t kb = total_order_key(b.distance);
  return ka != kb ? ka < kb : a.number < b.number;
}

std::vector<VectorHit> reference_search(const IvfPqIndex& index, const VectorIndex& col, std::vector<float> q,
                                        std::uint64_t k) {
  if (index.similarity() == Similarity::Cosine) {
    EXPECT_TRUE(normalize_cosine(q).has_value());
  }
  const std::uint64_t d = index.dimension();
  const auto& coarse = index.coarse();
  const auto& books = index.codebooks();
  const auto& rows = index.rows();
  const auto& codes = index.codes();
  const auto& offsets = index.list_offsets();
  const auto& positions = index.list_positions();
  const auto& built = index.built_versions();
  const std::uint64_t m = index.config().subquantizers;

  std::vector<Cand> lists;
  for (std::uint64_t l = 0; l < coarse.size(); ++l) {
    float s = -0.0f;
    for (std::uint64_t i = 0; i < std::min<std::uint64_t>(q.size(), coarse[l].size()); ++i) {
      const float diff = q[i] - coarse[l][i];
      s += diff * diff;
    }
    lists.push_back({s, l});
  }
  std::sort(lists.begin(), lists.end(), cand_before);

  std::vector<Cand> cands;
  std::uint64_t taken = 0;
  std::uint64_t next = 0;
  for (;;) {
    if (cands.size() >= k && taken >= index.config().probes) break;
    if (next == lists.size()) break;
    const std::uint64_t l = lists[next++].number;
    ++taken;
    if (l + 1 >= offsets.size()) continue;
    std::vector<float> residual(d);
    for (std::uint64_t i = 0; i < d; ++i) residual[i] = q[i] - coarse[l][i];
    for (std::uint64_t i = offsets[l]; i < offsets[l + 1]; ++i) {
      const std::uint64_t e = positions[i];
      if (e >= rows.size() || !col.is_active(rows[e])) continue;
      float distance = 0.0f;
      for (std::uint64_t j = 0; j < m; ++j) {
        const std::uint64_t c = codes[e * m + j];
        if (j >= books.size() || c >= books[j].size()) continue;
        const std::uint64_t start = ivfpq_subspace_start(d, j, m);
        const std::uint64_t width = ivfpq_subspace_start(d, j + 1, m) - start;
        float sub = -0.0f;
        for (std::uint64_t t = 0; t < std::min<std::uint64_t>(width, books[j][c].size()); ++t) {
          const float diff = residual[start + t] - books[j][c][t];
          sub += diff * diff;
        }
        distance += sub;
      }
      cands.push_back({distance, e});
    }
  }
  std::sort(cands.begin(), cands.end(), cand_before);

  std::set<std::uint64_t> rerank;
  const std::uint64_t keep = std::min<std::uint64_t>(std::max(index.config().candidate_budget, k), cands.size());
  for (std::uint64_t i = 0; i < keep; ++i) {
    if (cands[i].number < rows.size()) rerank.insert(rows[cands[i].number]);
  }
  for (std::uint64_t r = 0; r < col.row_count(); ++r) {
    const std::uint64_t* version = col.versions().get(r);
    const auto it = std::lower_bound(rows.begin(), rows.end(), r);
    if (it != rows.end() && *it == r) {
      const auto l = static_cast<std::uint64_t>(it - rows.begin());
      if (l < built.size() && (version == nullptr || *version != built[l])) rerank.insert(r);
    } else if (version != nullptr) {
      rerank.insert(r);
    }
  }

  std::vector<VectorHit> hits;
  for (const std::uint64_t r : rerank) {
    if (!col.is_active(r)) continue;
    const std::uint64_t* id = col.entity_ids().get(r);
    const auto v = col.vector(r);
    if (id == nullptr || !v) continue;
    hits.push_back({*id, public_score(index.similarity(), q, *v)});
  }
  sort_hits(hits, index.similarity());
  if (hits.size() > k) hits.resize(k);
  return hits;
}

struct Shape {
  Similarity similarity;
  EmbeddingDType dtype;
  std::uint64_t d, m, lists, probes, budget;
};

// Clustered rows, with every seventh vector a copy of an earlier one so
// that equal distances and scores occur.
VectorIndex make_column(const Shape& sh, std::uint64_t n, std::mt19937& rng) {
  VectorIndex col = *VectorIndex::new_with_dtype(sh.d, sh.similarity, sh.dtype);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<std::vector<float>> made;
  for (std::uint64_t e = 0; e < n; ++e) {
    std::vector<float> v(sh.d);
    if (e % 7 == 6) {
      v = made[rng() % made.size()];
    } else {
      const float shift = static_cast<float>(e % 9) * 2.0f - 8.0f;
      for (float& x : v) x = nd(rng) + shift;
    }
    made.push_back(v);
    EXPECT_TRUE(col.upsert_quantized(5000 + e * 3, *col.quantize(v), e + 1).has_value());
  }
  return col;
}

// Removals, moved vectors and new entities after the build.
VectorIndex change_column(const VectorIndex& built, const Shape& sh, std::mt19937& rng) {
  VectorIndex col = built;
  std::normal_distribution<float> nd(0.0f, 1.0f);
  const std::uint64_t n = col.row_count();
  for (int i = 0; i < 40; ++i) col.remove(5000 + (rng() % n) * 3, 100000 + static_cast<std::uint64_t>(i));
  for (int i = 0; i < 40; ++i) {
    std::vector<float> v(sh.d);
    for (float& x : v) x = nd(rng) * 3.0f;
    const std::uint64_t entity = i % 2 == 0 ? 5000 + (rng() % n) * 3 : 900000 + static_cast<std::uint64_t>(i);
    EXPECT_TRUE(col.upsert_quantized(entity, *col.quantize(v), 200000 + static_cast<std::uint64_t>(i)).has_value());
  }
  col.remove(900001, 300000);
  return col;
}

TEST(IvfPqSearchReference, SameHitsOrderAndScoreBits) {
  // Widths that are and are not multiples of eight, rows that straddle value
  // pages (d = 12, 20), the subspace counts with their own scan, both word
  // formats, every similarity, and budgets below and above the candidates.
  const std::vector<Shape> shapes = {
      {Similarity::Euclidean, EmbeddingDType::F16, 16, 16, 24, 4, 40},
      {Similarity::Euclidean, EmbeddingDType::Bf16, 12, 4, 16, 3, 30},
      {Similarity::Dot, EmbeddingDType::F16, 32, 8, 20, 5, 64},
      {Similarity::Cosine, EmbeddingDType::F16, 20, 5, 12, 2, 25},
      {Similarity::Cosine, EmbeddingDType::Bf16, 64, 32, 10, 3, 100},
      {Similarity::Dot, EmbeddingDType::Bf16, 24, 12, 30, 6, 5000},
  };
  std::mt19937 rng(77);
  std::normal_distribution<float> nd(0.0f, 3.0f);
  for (const Shape& sh : shapes) {
    const VectorIndex col = make_column(sh, 2500, rng);
    IvfPqConfig cfg = ivf_config(col);
    cfg.coarse_centroids = sh.lists;
    cfg.subquantizers = sh.m;
    cfg.probes = sh.probes;
    cfg.candidate_budget = sh.budget;
    const IvfPqIndex index = *IvfPqIndex::build_with_kernel(col, cfg, cpu_ivfpq_build_kernel());
    const VectorIndex later = change_column(col, sh, rng);
    for (int i = 0; i < 12; ++i) {
      std::vector<float> q(sh.d);
      for (float& x : q) x = nd(rng);
      // A query equal to a stored vector gives distance 0 and ties.
      if (i == 0) q = *col.vector(6);
      for (const std::uint64_t k : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{10}, std::uint64_t{3000}}) {
        for (const VectorIndex* c : {&col, &later}) {
          const auto got = index.search(*c, q, k);
          ASSERT_TRUE(got.has_value());
          const auto want = reference_search(index, *c, q, k);
          ASSERT_EQ(*got, want) << "d " << sh.d << " m " << sh.m << " query " << i << " k " << k
                                << (c == &later ? " changed column" : "");
        }
      }
    }
  }
}

// Searches on several threads at once each use their own working memory.
TEST(IvfPqSearchReference, ConcurrentSearchesAgree) {
  const Shape sh{Similarity::Euclidean, EmbeddingDType::F16, 16, 8, 16, 4, 64};
  std::mt19937 rng(5);
  const VectorIndex col = make_column(sh, 2000, rng);
  IvfPqConfig cfg = ivf_config(col);
  cfg.coarse_centroids = sh.lists;
  cfg.subquantizers = sh.m;
  cfg.probes = sh.probes;
  cfg.candidate_budget = sh.budget;
  const IvfPqIndex index = *IvfPqIndex::build_with_kernel(col, cfg, cpu_ivfpq_build_kernel());
  std::normal_distribution<float> nd(0.0f, 3.0f);
  std::vector<std::vector<float>> queries(32, std::vector<float>(sh.d));
  std::vector<std::vector<VectorHit>> want;
  for (auto& q : queries) {
    for (float& x : q) x = nd(rng);
    want.push_back(reference_search(index, col, q, 10 + want.size()));
  }
  std::vector<int> mismatches(4, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round) {
        for (std::size_t i = 0; i < queries.size(); ++i) {
          const std::size_t j = (i + static_cast<std::size_t>(t) * 7) % queries.size();
          const auto got = index.search(col, queries[j], 10 + j);
          if (!got || *got != want[j]) ++mismatches[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(mismatches, std::vector<int>(4, 0));
}

}  // namespace
}  // namespace qv::graph::ivfpq_search_reference_test

#include "graph/algorithms/community.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "graph/algorithms/algorithms.h"
#include "support/result_check.h"

namespace qv::graph::community_tests {
using qv::types::ErrorCode;
using qv::types::ExecutionContext;

namespace {

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

std::pair<Csr, Csr> both(std::uint64_t n, const Pairs& pairs) {
  std::vector<EdgeTriple> out, in;
  for (std::uint32_t i = 0; i < pairs.size(); ++i) {
    out.push_back({pairs[i].first, pairs[i].second, i});
    in.push_back({pairs[i].second, pairs[i].first, i});
  }
  return {*Csr::build_owned(n, out), *Csr::build_owned(n, in)};
}

NeighborLists lists(std::uint64_t n, const Pairs& pairs) {
  auto [out, in] = both(n, pairs);
  return *undirected_neighbors(out, in);
}

ExecutionContext fired() {
  ExecutionContext ctx;
  ctx.cancellation.cancel();
  return ctx;
}

// Louvain as written: every active index evaluated in every pass, candidate
// communities sorted. The algorithm skips what cannot move and sums in a
// dense array; its answers must be this one's.
std::vector<std::uint32_t> plain_louvain(const NeighborLists& neighbors) {
  using u128 = unsigned __int128;
  const std::size_t n = neighbors.size();
  std::vector<std::vector<std::pair<std::uint32_t, std::uint64_t>>> entries(n);
  std::vector<std::uint8_t> active(n, 0);
  std::uint64_t active_count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    for (const std::uint32_t j : neighbors[i]) entries[i].emplace_back(j, 1);
    if (!entries[i].empty()) active[i] = 1, ++active_count;
  }
  std::vector<std::uint32_t> membership(n), community(n);
  for (std::size_t i = 0; i < n; ++i) membership[i] = static_cast<std::uint32_t>(i);
  std::vector<std::uint64_t> k(n), tot(n);
  // Gains m2*k_in - k*t compared as m2*k_in + k*t' against m2*k_in' + k*t.
  auto better = [](u128 p1, u128 m1, u128 p2, u128 m2) { return p1 + m2 > p2 + m1; };
  for (;;) {
    std::uint64_t m2 = 0;
    for (std::size_t i = 0; i < n; ++i) {
      community[i] = static_cast<std::uint32_t>(i);
      k[i] = tot[i] = 0;
      for (const auto& e : entries[i]) k[i] += e.second;
      tot[i] = k[i];
      m2 += k[i];
    }
    for (bool moved = m2 > 0; moved;) {
      moved = false;
      for (std::size_t i = 0; i < n; ++i) {
        if (!active[i]) continue;
        const std::uint32_t c = community[i];
        std::map<std::uint32_t, std::uint64_t> k_in{{c, 0}};
        for (const auto& [j, w] : entries[i])
          if (j != i) k_in[community[j]] += w;
        const std::uint64_t without = tot[c] - k[i];
        std::uint32_t best = c;
        u128 bp = 0, bm = static_cast<u128>(k[i]) * without;
        for (const auto& [x, kin] : k_in) {
          const u128 p = static_cast<u128>(m2) * kin, m = static_cast<u128>(k[i]) * (x == c ? without : tot[x]);
          if (better(p, m, bp, bm)) best = x, bp = p, bm = m;
        }
        if (best == c || !better(bp, bm, static_cast<u128>(m2) * k_in[c], static_cast<u128>(k[i]) * without)) continue;
        tot[c] -= k[i];
        tot[best] += k[i];
        community[i] = best;
        moved = true;
      }
    }
    for (auto& m : membership) m = community[m];
    std::vector<std::uint8_t> used(n, 0);
    std::uint64_t used_count = 0;
    for (std::size_t i = 0; i < n; ++i)
      if (active[i] && !used[community[i]]) used[community[i]] = 1, ++used_count;
    if (used_count == active_count || used_count < 2) break;
    std::vector<std::map<std::uint32_t, std::uint64_t>> coarse(n);
    for (std::size_t i = 0; i < n; ++i)
      if (active[i])
        for (const auto& [j, w] : entries[i]) coarse[community[i]][community[j]] += w;
    for (std::size_t i = 0; i < n; ++i) entries[i].assign(coarse[i].begin(), coarse[i].end());
    active.swap(used);
    active_count = used_count;
  }
  std::vector<std::uint32_t> ids(n, UINT32_MAX), out(n);
  std::uint32_t given = 0;
  for (std::size_t v = 0; v < n; ++v) {
    if (ids[membership[v]] == UINT32_MAX) ids[membership[v]] = given++;
    out[v] = ids[membership[v]];
  }
  return out;
}

const Pairs kTwoTriangles = {{0, 1}, {1, 2}, {2, 0}, {3, 4}, {4, 5}, {5, 3}};
const Pairs kFourClique = {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}};

}  // namespace

TEST(Bfs, LevelsFromTheSourceAlongOutgoingRelationships) {
  auto [out, in] = both(5, {{0, 1}, {0, 2}, {1, 3}, {2, 3}, {4, 0}});
  ExecutionContext ctx;
  auto r = bfs_cancellable(out, 0, ctx);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rows, (std::vector<std::uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(r->distances, (std::vector<std::uint32_t>{0, 1, 1, 2}));
  auto leaf = bfs_cancellable(out, 3, ctx);
  ASSERT_TRUE(leaf);
  EXPECT_EQ(leaf->rows, (std::vector<std::uint32_t>{3}));
  EXPECT_EQ(leaf->distances, (std::vector<std::uint32_t>{0}));
  auto bad = bfs_cancellable(out, 5, ctx);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "BFS source is out of bounds");
  EXPECT_EQ(bad.error().code(), ErrorCode::QueryType);
  EXPECT_EQ(test_support::error_of(bfs_cancellable(out, 0, fired())).code(), ErrorCode::Cancelled);
}

TEST(Louvain, CommunitiesNumberedByTheirSmallestRow) {
  ExecutionContext ctx;
  // Two triangles, the second listed first among the relationships.
  EXPECT_EQ(*louvain_cancellable(lists(6, kTwoTriangles), ctx), (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(*louvain_cancellable(lists(6, {{3, 4}, {4, 5}, {5, 3}, {0, 1}, {1, 2}, {2, 0}}), ctx),
            (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 1}));
  // Without relationships every node is its own community.
  EXPECT_EQ(*louvain_cancellable(lists(3, {}), ctx), (std::vector<std::uint32_t>{0, 1, 2}));
  // Self-loops and reciprocal relationships change nothing; an isolated node
  // keeps its own community.
  EXPECT_EQ(*louvain_cancellable(lists(7, {{0, 1}, {1, 0}, {1, 2}, {2, 0}, {0, 0}, {3, 4}, {4, 5}, {5, 3}}), ctx),
            (std::vector<std::uint32_t>{0, 0, 0, 1, 1, 1, 2}));
  // Two cliques joined by one bridge stay apart.
  Pairs bridged = kFourClique;
  for (auto [a, b] : kFourClique) bridged.emplace_back(a + 4, b + 4);
  bridged.emplace_back(3, 4);
  EXPECT_EQ(*louvain_cancellable(lists(8, bridged), ctx), (std::vector<std::uint32_t>{0, 0, 0, 0, 1, 1, 1, 1}));
  EXPECT_EQ(test_support::error_of(louvain_cancellable(lists(6, kTwoTriangles), fired())).code(), ErrorCode::Cancelled);
}

TEST(Louvain, PollsWithinARowOfManyEntries) {
  // Two rows, each the other's neighbour a million times over: one pass
  // evaluates only two rows, but reads two million entries.
  constexpr std::uint32_t kParallel = 1u << 20;
  NeighborLists g(2);
  g[0].assign(kParallel, 1);
  g[1].assign(kParallel, 0);
  ExecutionContext ctx;
  std::uint64_t polls = 0;
  ctx.on_poll = [&] { ++polls; };
  EXPECT_EQ(*louvain_cancellable(g, ctx), (std::vector<std::uint32_t>{0, 0}));
  // At least one poll for every 2^16 entries read (two rows of 2^20 each).
  EXPECT_GE(polls, std::uint64_t{2 * kParallel} >> 16);
}

TEST(Louvain, EqualGainsJoinTheSmallerCommunity) {
  ExecutionContext ctx;
  // Node 1 sits between 0 and 2 with equal weight: it joins 0, then 2
  // follows them.
  EXPECT_EQ(*louvain_cancellable(lists(3, {{0, 1}, {1, 2}}), ctx), (std::vector<std::uint32_t>{0, 0, 0}));
}

TEST(KCore, PeelsByLeastDegree) {
  ExecutionContext ctx;
  EXPECT_EQ(*k_core_cancellable(lists(4, kFourClique), ctx), (std::vector<std::uint32_t>{3, 3, 3, 3}));
  EXPECT_EQ(*k_core_cancellable(lists(3, {}), ctx), (std::vector<std::uint32_t>{0, 0, 0}));
  // A 2-clique drawn with reciprocal relationships, and a self-loop.
  EXPECT_EQ(*k_core_cancellable(lists(2, {{0, 1}, {1, 0}, {1, 1}}), ctx), (std::vector<std::uint32_t>{1, 1}));
  // A triangle with a tail: the tail is peeled at 1, the triangle at 2.
  EXPECT_EQ(*k_core_cancellable(lists(4, {{0, 1}, {1, 2}, {2, 0}, {2, 3}}), ctx),
            (std::vector<std::uint32_t>{2, 2, 2, 1}));
  EXPECT_TRUE(k_core_cancellable(lists(0, {}), ctx)->empty());
  EXPECT_EQ(test_support::error_of(k_core_cancellable(lists(4, kFourClique), fired())).code(), ErrorCode::Cancelled);
}

TEST(Triangles, EachCountedOnce) {
  ExecutionContext ctx;
  EXPECT_EQ(*triangle_count_cancellable(lists(6, kTwoTriangles), ctx), 2u);
  EXPECT_EQ(*triangle_count_cancellable(lists(4, kFourClique), ctx), 4u);
  EXPECT_EQ(*triangle_count_cancellable(lists(3, {{0, 1}, {1, 0}, {1, 2}, {2, 1}, {2, 0}, {0, 2}, {0, 0}}), ctx), 1u);
  EXPECT_EQ(*triangle_count_cancellable(lists(0, {}), ctx), 0u);
  EXPECT_EQ(test_support::error_of(triangle_count_cancellable(lists(4, kFourClique), fired())).code(),
            ErrorCode::Cancelled);
}

TEST(ClusteringCoefficient, LinksAmongNeighbours) {
  ExecutionContext ctx;
  // Node 0 has neighbours 1, 2, 3, pairwise linked: 1.0; node 4 hangs off 0.
  auto full = *clustering_coefficient_cancellable(lists(4, kFourClique), ctx);
  EXPECT_EQ(full, (std::vector<double>{1.0, 1.0, 1.0, 1.0}));
  // One of the three links missing: 2/3 for the centre.
  auto partial = *clustering_coefficient_cancellable(lists(5, {{0, 1}, {0, 2}, {0, 3}, {1, 2}, {2, 3}, {4, 1}}), ctx);
  EXPECT_DOUBLE_EQ(partial[0], 2.0 / 3.0);
  EXPECT_DOUBLE_EQ(partial[4], 0.0);  // one neighbour
  EXPECT_EQ(*clustering_coefficient_cancellable(lists(2, {}), ctx), (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(test_support::error_of(clustering_coefficient_cancellable(lists(4, kFourClique), fired())).code(),
            ErrorCode::Cancelled);
}

}  // namespace qv::graph::community_tests

namespace qv::graph::community_tests {

TEST(Louvain, RandomGraphsAnswerAsEveryIndexEvaluatedInEveryPass) {
  // Sparse and dense graphs, small enough for the plain algorithm, large
  // enough for many passes and levels.
  ExecutionContext ctx;
  std::mt19937 rng(7);
  for (int round = 0; round < 60; ++round) {
    const std::uint32_t n = 2 + rng() % 400;
    const std::uint32_t m = 1 + rng() % (4 * n);
    Pairs pairs;
    for (std::uint32_t e = 0; e < m; ++e) pairs.emplace_back(rng() % n, rng() % n);
    const NeighborLists g = lists(n, pairs);
    auto got = louvain_cancellable(g, ctx);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, plain_louvain(g)) << "round " << round << ": " << n << " nodes, " << m << " pairs";
  }
}

TEST(Louvain, ClusteredGraphsAnswerAsEveryIndexEvaluatedInEveryPass) {
  // Planted groups with most pairs inside a group: communities grow large
  // early, so a move prices many indices at once.
  ExecutionContext ctx;
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    const std::uint32_t n = 20 + rng() % 600;
    const std::uint32_t group = 2 + rng() % 40;
    const std::uint32_t m = n + rng() % (8 * n);
    const std::uint32_t inside = 50 + rng() % 50;  // percent of pairs within a group
    Pairs pairs;
    for (std::uint32_t e = 0; e < m; ++e) {
      const std::uint32_t a = rng() % n;
      const std::uint32_t base = a / group * group;
      const std::uint32_t b = rng() % 100 < inside ? std::min<std::uint32_t>(n - 1, base + rng() % group) : rng() % n;
      pairs.emplace_back(a, b);
    }
    const NeighborLists g = lists(n, pairs);
    auto got = louvain_cancellable(g, ctx);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, plain_louvain(g)) << "round " << round << ": " << n << " nodes, groups of " << group;
  }
}

TEST(Louvain, WideGainsAnswerAsEveryIndexEvaluatedInEveryPass) {
  // The 128-bit gains, which only total weights of 2^31 and more reach
  // otherwise, on sparse graphs and on planted groups.
  ExecutionContext ctx;
  std::mt19937 rng(13);
  for (int round = 0; round < 40; ++round) {
    const std::uint32_t n = 2 + rng() % 400;
    const std::uint32_t group = 2 + rng() % 40;
    const std::uint32_t m = 1 + rng() % (6 * n);
    const bool planted = round % 2 == 1;
    Pairs pairs;
    for (std::uint32_t e = 0; e < m; ++e) {
      const std::uint32_t a = rng() % n;
      const std::uint32_t b =
          planted && rng() % 4 != 0 ? std::min<std::uint32_t>(n - 1, a / group * group + rng() % group) : rng() % n;
      pairs.emplace_back(a, b);
    }
    const NeighborLists g = lists(n, pairs);
    auto got = detail::louvain_wide_gains_cancellable(g, ctx);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, plain_louvain(g)) << "round " << round << ": " << n << " nodes, " << m << " pairs";
  }
}

}  // namespace qv::graph::community_tests

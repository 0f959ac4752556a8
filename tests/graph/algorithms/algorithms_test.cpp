#include "graph/algorithms/algorithms.h"

#include <cmath>
#include <thread>

#include <gtest/gtest.h>

namespace qv::graph::algorithms_tests {
using qv::types::ErrorCode;
using qv::types::MonotonicClock;
using qv::types::CancellationToken;
using qv::types::ExecutionContext;
using qv::types::check_execution;

namespace {

Csr build(std::uint64_t n, std::vector<EdgeTriple> triples) {
  auto csr = Csr::build_owned(n, std::move(triples));
  EXPECT_TRUE(csr.has_value());
  return *csr;
}

// Outgoing and incoming CSRs of one edge list; edge rows count from 0.
std::pair<Csr, Csr> both(std::uint64_t n, std::vector<std::pair<std::uint32_t, std::uint32_t>> pairs) {
  std::vector<EdgeTriple> out, in;
  for (std::uint32_t i = 0; i < pairs.size(); ++i) {
    out.push_back({pairs[i].first, pairs[i].second, i});
    in.push_back({pairs[i].second, pairs[i].first, i});
  }
  return {build(n, out), build(n, in)};
}

template <typename T>
void expect_error(const qv::types::Result<T>& r, ErrorCode code, std::string_view message) {
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), code);
  EXPECT_EQ(r.error().message(), message);
  EXPECT_FALSE(r.error().retryable());
}

ExecutionContext fired() {
  ExecutionContext ctx;
  ctx.cancellation.cancel();
  return ctx;
}

const EdgeWeightFn kUnitWeight = [](std::uint32_t) -> qv::types::Result<double> { return 1.0; };

}  // namespace

TEST(ExecutionContext, CancellationWinsOverDeadline) {
  ExecutionContext ctx;
  EXPECT_TRUE(check_execution(ctx).has_value());
  ctx.deadline = MonotonicClock::now();  // equal to now counts as reached
  expect_error(check_execution(ctx), ErrorCode::DeadlineExceeded, "query execution deadline exceeded");
  ctx.deadline = MonotonicClock::now() + std::chrono::hours(1);
  EXPECT_TRUE(check_execution(ctx).has_value());
  // A copy of the token shares its flag, also across threads.
  CancellationToken clone = ctx.cancellation;
  std::thread([clone] { clone.cancel(); }).join();
  ctx.deadline = MonotonicClock::now() - std::chrono::seconds(1);
  expect_error(check_execution(ctx), ErrorCode::Cancelled, "query execution cancelled");
}

TEST(Algorithms, SourcesOutOfBounds) {
  ExecutionContext ctx;
  const Csr empty;  // no offsets: every source is out of bounds
  const Csr three = build(3, {{0, 1, 0}});
  for (const Csr* g : {&empty, &three}) {
    const auto n = static_cast<std::uint32_t>(g->row_count());
    expect_error(dfs_cancellable(*g, n, ctx), ErrorCode::QueryType, "DFS source is out of bounds");
    expect_error(dijkstra_cancellable(*g, n, kUnitWeight, ctx), ErrorCode::QueryType,
                 "Dijkstra source is out of bounds");
    expect_error(shortest_path_cancellable(*g, n, 0, ctx), ErrorCode::QueryType,
                 "shortest-path endpoint is out of bounds");
    expect_error(shortest_path_cancellable(*g, 0, n, ctx), ErrorCode::QueryType,
                 "shortest-path endpoint is out of bounds");
  }
}

TEST(Algorithms, DepthFirstOrder) {
  ExecutionContext ctx;
  EXPECT_EQ(*dfs_cancellable(build(3, {{0, 1, 0}, {0, 2, 1}, {1, 2, 2}}), 0, ctx),
            (std::vector<std::uint32_t>{0, 1, 2}));
  EXPECT_EQ(*dfs_cancellable(build(2, {{0, 0, 0}}), 0, ctx), (std::vector<std::uint32_t>{0}));
  // The first neighbor's subtree is finished before the second neighbor.
  EXPECT_EQ(*dfs_cancellable(build(5, {{0, 3, 0}, {0, 1, 1}, {1, 4, 2}, {3, 2, 3}}), 0, ctx),
            (std::vector<std::uint32_t>{0, 1, 4, 3, 2}));
}

TEST(Algorithms, DijkstraDistancesAndTieBreak) {
  ExecutionContext ctx;
  // Two routes of length 2 to row 3: through row 2 and through row 1.
  const Csr g = build(5, {{0, 2, 0}, {0, 1, 1}, {2, 3, 2}, {1, 3, 3}, {3, 0, 4}});
  auto r = dijkstra_cancellable(g, 0, kUnitWeight, ctx);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->distances[0], 0.0);
  EXPECT_EQ(r->predecessors[0], std::nullopt);
  EXPECT_EQ(r->distances[3], 2.0);
  EXPECT_EQ(r->predecessors[3], 1u);
  EXPECT_EQ(r->distances[4], std::nullopt);
  EXPECT_EQ(r->predecessors[4], std::nullopt);

  const Csr weighted = build(3, {{0, 1, 0}, {1, 2, 1}, {0, 2, 2}});
  const EdgeWeightFn w = [](std::uint32_t e) -> qv::types::Result<double> {
    const double table[] = {1.0, 1.5, 3.0};
    return table[e];
  };
  r = dijkstra_cancellable(weighted, 0, w, ctx);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->distances[2], 2.5);
  EXPECT_EQ(r->predecessors[2], 1u);
}

TEST(Algorithms, DijkstraWeightChecks) {
  ExecutionContext ctx;
  // The bad weight is on the entry back to the source: checked all the same.
  const Csr g = build(2, {{0, 1, 0}, {1, 0, 1}});
  const struct {
    double weight;
    bool ok;
  } cases[] = {{-1.0, false}, {std::nan(""), false}, {INFINITY, false}, {-INFINITY, false}, {-0.0, true}, {0.0, true}};
  for (const auto& c : cases) {
    const EdgeWeightFn w = [&](std::uint32_t e) -> qv::types::Result<double> { return e == 1 ? c.weight : 1.0; };
    auto r = dijkstra_cancellable(g, 0, w, ctx);
    if (c.ok) {
      EXPECT_TRUE(r.has_value()) << c.weight;
    } else {
      expect_error(r, ErrorCode::QueryType, "Dijkstra weight must be finite and non-negative");
    }
  }
  const EdgeWeightFn failing = [](std::uint32_t) -> qv::types::Result<double> {
    return qv::types::fail(ErrorCode::QueryType, "weight property is not a number");
  };
  expect_error(dijkstra_cancellable(g, 0, failing, ctx), ErrorCode::QueryType, "weight property is not a number");
}

TEST(Algorithms, PageRank) {
  ExecutionContext ctx;
  const PageRankConfig bad[] = {{1.0, 1e-9, 100}, {-0.1, 1e-9, 100},     {std::nan(""), 1e-9, 100},
                                {0.85, 0.0, 100}, {0.85, INFINITY, 100}, {0.85, std::nan(""), 100},
                                {0.85, 1e-9, 0}};
  for (const auto& c : bad) {
    expect_error(page_rank_cancellable(Csr(), c, ctx), ErrorCode::QueryType, "invalid PageRank configuration");
  }
  EXPECT_TRUE(page_rank_cancellable(Csr(), {}, ctx)->empty());

  auto r = page_rank_cancellable(build(2, {{0, 1, 0}}), {0.85, 1e-9, 1}, ctx);
  ASSERT_TRUE(r.has_value());
  EXPECT_NEAR((*r)[0], 0.2875, 1e-12);
  EXPECT_NEAR((*r)[1], 0.7125, 1e-12);

  r = page_rank_cancellable(build(4, {}), {}, ctx);
  ASSERT_TRUE(r.has_value());
  for (double v : *r) EXPECT_NEAR(v, 0.25, 1e-15);

  // A symmetric cycle keeps uniform ranks and converges; ranks sum to one.
  r = page_rank_cancellable(build(3, {{0, 1, 0}, {1, 2, 1}, {2, 0, 2}}), {}, ctx);
  ASSERT_TRUE(r.has_value());
  for (double v : *r) EXPECT_NEAR(v, 1.0 / 3, 1e-12);
}

TEST(Algorithms, ShortestPath) {
  ExecutionContext ctx;
  const Csr g = build(6, {{0, 1, 0}, {0, 2, 1}, {1, 3, 2}, {2, 3, 3}, {3, 4, 4}});
  EXPECT_EQ(**shortest_path_cancellable(g, 0, 4, ctx), (std::vector<std::uint32_t>{0, 1, 3, 4}));
  EXPECT_EQ(**shortest_path_cancellable(g, 2, 2, ctx), (std::vector<std::uint32_t>{2}));
  EXPECT_EQ(*shortest_path_cancellable(g, 0, 5, ctx), std::nullopt);
  EXPECT_EQ(*shortest_path_cancellable(g, 4, 0, ctx), std::nullopt);
}

// The search over an adjacency with logged changes (parallel relationships,
// removals, rows that exist only in the log) gives the rows a search over
// the CSR of the same rows gives, and between each pair the smallest
// relationship, as a CSR lookup picks it.
TEST(Algorithms, ShortestPathOverAdjacencyMatchesTheCsr) {
  ExecutionContext ctx;
  std::uint64_t seed = 7;
  auto next = [&](std::uint32_t bound) {
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<std::uint32_t>((seed >> 33) % bound);
  };
  for (int round = 0; round < 20; ++round) {
    const std::uint32_t n = 6 + next(40);
    std::vector<EdgeTriple> base;
    std::uint32_t edge = 0;
    for (std::uint32_t i = 0, m = next(2 * n); i < m; ++i) base.push_back({next(n - 3), next(n - 3), edge++});
    Adjacency a;
    ASSERT_TRUE(a.compact(n - 3, base).has_value());
    std::vector<EdgeTriple> live = base;
    for (std::uint32_t i = 0, m = next(2 * n); i < m; ++i) {
      if (!live.empty() && next(3) == 0) {
        const std::size_t k = next(static_cast<std::uint32_t>(live.size()));
        a.append_delta(AdjacencyDelta::remove(live[k].source, live[k].target, live[k].edge));
        live.erase(live.begin() + static_cast<std::ptrdiff_t>(k));
      } else {
        const EdgeTriple t{next(n), next(n), edge++};  // may reach rows beyond the compacted ones
        a.append_delta(AdjacencyDelta::insert(t.source, t.target, t.edge));
        live.push_back(t);
      }
    }
    // The CSR the procedures build from the same rows.
    std::vector<std::uint32_t> offsets{0}, neighbors, edges;
    std::vector<NeighborEdge> scratch;
    for (std::uint32_t r = 0; r < n; ++r) {
      a.for_each(true, r, scratch, [&](std::uint32_t nb, std::uint32_t e) {
        neighbors.push_back(nb);
        edges.push_back(e);
      });
      offsets.push_back(static_cast<std::uint32_t>(neighbors.size()));
    }
    const Csr csr = Csr::from_columns(offsets, neighbors, edges);
    for (int q = 0; q < 10; ++q) {
      const std::uint32_t s = next(n), t = next(n);
      auto want = shortest_path_cancellable(csr, s, t, ctx);
      auto got = shortest_path_over_adjacency(a, n, s, t, ctx);
      ASSERT_TRUE(want.has_value() && got.has_value());
      ASSERT_EQ(want->has_value(), got->has_value()) << s << " -> " << t;
      if (!*want) continue;
      EXPECT_EQ(**want, (*got)->rows);
      ASSERT_EQ((*got)->edges.size() + 1, (*got)->rows.size());
      for (std::size_t i = 0; i + 1 < (*got)->rows.size(); ++i) {
        const std::uint32_t from = (*got)->rows[i], to = (*got)->rows[i + 1];
        std::uint32_t smallest = UINT32_MAX;
        for (std::uint32_t k = offsets[from]; k < offsets[from + 1]; ++k) {
          if (neighbors[k] == to) smallest = std::min(smallest, edges[k]);
        }
        EXPECT_EQ((*got)->edges[i], smallest);
      }
    }
  }
  Adjacency empty;
  expect_error(shortest_path_over_adjacency(empty, 3, 3, 0, ctx), ErrorCode::QueryType,
               "shortest-path endpoint is out of bounds");
}

// Searches reuse per-thread scratch: rows visited by an earlier search, on a
// larger or a smaller graph, must read as unvisited in the next one.
TEST(Algorithms, ShortestPathSearchesDoNotSeeEachOther) {
  ExecutionContext ctx;
  const Csr big = build(8, {{0, 1, 0}, {1, 2, 1}, {2, 3, 2}, {3, 7, 3}, {0, 6, 4}});
  const Csr small = build(4, {{0, 1, 0}, {2, 3, 1}});
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(**shortest_path_cancellable(big, 0, 7, ctx), (std::vector<std::uint32_t>{0, 1, 2, 3, 7}));
    EXPECT_EQ(*shortest_path_cancellable(small, 0, 3, ctx), std::nullopt);
    EXPECT_EQ(**shortest_path_cancellable(small, 2, 3, ctx), (std::vector<std::uint32_t>{2, 3}));
    EXPECT_EQ(*shortest_path_cancellable(big, 6, 0, ctx), std::nullopt);
  }
}

TEST(Algorithms, Components) {
  ExecutionContext ctx;
  auto [out, in] = both(4, {{3, 1}});
  auto w = weakly_connected_components_cancellable(out, in, ctx);
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(w->components, (std::vector<std::uint32_t>{0, 1, 2, 1}));
  EXPECT_EQ(w->count, 3u);

  auto [sout, sin] = both(4, {{2, 3}, {3, 2}, {0, 2}});
  auto s = strongly_connected_components_cancellable(sout, sin, ctx);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->components, (std::vector<std::uint32_t>{0, 1, 2, 2}));
  EXPECT_EQ(s->count, 3u);

  // Larger SCC case whose discovery order differs from the canonical order.
  auto [cout_, cin] = both(7, {{6, 5}, {5, 6}, {4, 0}, {0, 4}, {1, 2}, {2, 3}, {3, 1}, {6, 1}});
  s = strongly_connected_components_cancellable(cout_, cin, ctx);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->components, (std::vector<std::uint32_t>{0, 1, 1, 1, 0, 2, 2}));
  EXPECT_EQ(s->count, 3u);

  const Csr five = build(5, {});
  expect_error(weakly_connected_components_cancellable(out, five, ctx), ErrorCode::InvalidData,
               "CSR and CSC node counts differ");
  expect_error(strongly_connected_components_cancellable(five, out, ctx), ErrorCode::InvalidData,
               "CSR and CSC node counts differ");
  auto empty = strongly_connected_components_cancellable(Csr(), Csr(), ctx);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->count, 0u);
  EXPECT_TRUE(empty->components.empty());
}

TEST(Algorithms, CancelledBeforeWork) {
  const ExecutionContext ctx = fired();
  const Csr g = build(3, {{0, 1, 0}, {1, 2, 1}});
  const char* kMsg = "query execution cancelled";
  expect_error(dfs_cancellable(g, 0, ctx), ErrorCode::Cancelled, kMsg);
  expect_error(dijkstra_cancellable(g, 0, kUnitWeight, ctx), ErrorCode::Cancelled, kMsg);
  expect_error(page_rank_cancellable(g, {}, ctx), ErrorCode::Cancelled, kMsg);
  expect_error(weakly_connected_components_cancellable(g, g, ctx), ErrorCode::Cancelled, kMsg);
  expect_error(strongly_connected_components_cancellable(g, g, ctx), ErrorCode::Cancelled, kMsg);
  expect_error(shortest_path_cancellable(g, 0, 2, ctx), ErrorCode::Cancelled, kMsg);
  // A search that takes only rows 5 to 9 never reaches a polling row.
  const Csr chain = build(10, {{5, 6, 0}, {6, 7, 1}, {7, 8, 2}, {8, 9, 3}});
  EXPECT_EQ(**shortest_path_cancellable(chain, 5, 9, ctx), (std::vector<std::uint32_t>{5, 6, 7, 8, 9}));

  ExecutionContext late;
  late.deadline = MonotonicClock::now() - std::chrono::milliseconds(1);
  expect_error(page_rank_cancellable(g, {}, late), ErrorCode::DeadlineExceeded, "query execution deadline exceeded");
}

TEST(Algorithms, CancelledMidRun) {
  // A token fired by another party during the run is seen at the next poll.
  std::vector<EdgeTriple> chain;
  const std::uint32_t n = 5000;
  for (std::uint32_t i = 0; i + 1 < n; ++i) chain.push_back({i, i + 1, i});
  const Csr g = build(n, chain);
  ExecutionContext ctx;
  const EdgeWeightFn cancel_at_2000 = [&](std::uint32_t e) -> qv::types::Result<double> {
    if (e == 2000) ctx.cancellation.cancel();
    return 1.0;
  };
  expect_error(dijkstra_cancellable(g, 0, cancel_at_2000, ctx), ErrorCode::Cancelled, "query execution cancelled");
}

TEST(Algorithms, MalformedCsrIsAnError) {
  ExecutionContext ctx;
  // Row 0 names neighbor 7 in a CSR of 2 rows.
  const Csr bad_neighbor = Csr::from_columns({0, 1, 1}, {7}, {0});
  const Csr ok = build(2, {});
  const char* kMsg = "CSR neighbor is out of bounds";
  expect_error(dfs_cancellable(bad_neighbor, 0, ctx), ErrorCode::InvalidData, kMsg);
  expect_error(dijkstra_cancellable(bad_neighbor, 0, kUnitWeight, ctx), ErrorCode::InvalidData, kMsg);
  expect_error(page_rank_cancellable(bad_neighbor, {}, ctx), ErrorCode::InvalidData, kMsg);
  expect_error(shortest_path_cancellable(bad_neighbor, 0, 1, ctx), ErrorCode::InvalidData, kMsg);
  expect_error(weakly_connected_components_cancellable(bad_neighbor, ok, ctx), ErrorCode::InvalidData, kMsg);
  expect_error(weakly_connected_components_cancellable(ok, bad_neighbor, ctx), ErrorCode::InvalidData, kMsg);
  expect_error(strongly_connected_components_cancellable(bad_neighbor, ok, ctx), ErrorCode::InvalidData, kMsg);

  // Offsets past the entry columns or decreasing: traversals treat the row as
  // empty, PageRank (which reads offsets directly) refuses the CSR.
  const Csr past_end = Csr::from_columns({0, 5, 5}, {1}, {0});
  const Csr decreasing = Csr::from_columns({1, 0, 1}, {1}, {0});
  for (const Csr* g : {&past_end, &decreasing}) {
    EXPECT_EQ(*dfs_cancellable(*g, 0, ctx), (std::vector<std::uint32_t>{0}));
    expect_error(page_rank_cancellable(*g, {}, ctx), ErrorCode::InvalidData, "CSR offsets are out of bounds");
  }
}

TEST(Algorithms, UndirectedNeighbors) {
  auto [out, in] = both(6, {{0, 0}, {0, 1}, {1, 0}, {2, 5}, {2, 5}});
  auto t = undirected_neighbors(out, in);
  ASSERT_TRUE(t.has_value());
  const std::vector<std::vector<std::uint32_t>> want = {{1}, {0}, {5}, {}, {}, {2}};
  EXPECT_EQ(*t, want);
  expect_error(undirected_neighbors(build(2, {}), build(1, {})), ErrorCode::InvalidData,
               "CSR and CSC node counts differ");
  EXPECT_TRUE(undirected_neighbors(Csr(), Csr())->empty());
  // An outgoing range past the neighbor column contributes nothing.
  const Csr broken = Csr::from_columns({0, 9, 9}, {1}, {0});
  const Csr incoming = build(2, {{0, 1, 0}});
  EXPECT_EQ(*undirected_neighbors(broken, incoming), (std::vector<std::vector<std::uint32_t>>{{1}, {}}));
}

}  // namespace qv::graph::algorithms_tests

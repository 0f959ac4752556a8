#include "execution/backend/resident_walk_bound.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace qv::execution {
namespace {

using Edges = std::vector<std::pair<std::uint32_t, std::uint32_t>>;

// A small adjacency; targets at or past `nodes` stand for rows the graph
// does not hold, which a walk counts but does not walk on from.
struct Graph {
  std::uint64_t nodes = 0;
  std::vector<std::vector<std::uint32_t>> out, in;

  Graph(std::uint64_t n, const Edges& edges) : nodes(n), out(n), in(n) {
    for (auto [a, b] : edges) {
      if (a < n) out[a].push_back(b);
      if (b < n) in[b].push_back(a);
    }
  }
  template <class Visit>
  void each(std::uint32_t v, ResidentDirection d, Visit&& visit) const {
    if (d != ResidentDirection::Incoming)
      for (std::uint32_t u : out[v]) visit(u);
    if (d != ResidentDirection::Outgoing)
      for (std::uint32_t u : in[v]) visit(u);
  }
  std::uint64_t degree(std::uint32_t v, ResidentDirection d) const {
    std::uint64_t n = 0;
    each(v, d, [&](std::uint32_t) { ++n; });
    return n;
  }
};

std::vector<ResidentExpansion> hops(std::initializer_list<std::pair<ResidentDirection, bool>> spec) {
  std::vector<ResidentExpansion> out;
  for (auto [d, optional] : spec) {
    ResidentExpansion e;
    e.direction = d;
    e.optional = optional;
    out.push_back(e);
  }
  return out;
}

// Every walk enumerated one by one: the rows each hop yields, the largest
// of them the bound.
std::uint64_t walks_one_by_one(const Graph& g, const std::vector<std::uint32_t>& starts,
                               const std::vector<ResidentExpansion>& path) {
  std::vector<std::uint64_t> rows(path.size(), 0);
  auto walk = [&](auto&& self, std::uint32_t v, std::size_t h) -> void {
    const ResidentExpansion& hop = path[h];
    if (h + 1 == path.size()) {
      rows[h] += g.degree(v, hop.direction) + (hop.optional ? 1 : 0);
      return;
    }
    g.each(v, hop.direction, [&](std::uint32_t u) {
      ++rows[h];
      if (u < g.nodes) self(self, u, h + 1);
    });
  };
  for (std::uint32_t s : starts)
    if (s < g.nodes) walk(walk, s, 0);
  std::uint64_t most = 0;
  for (std::uint64_t r : rows) most = std::max(most, r);
  return most;
}

// Walks ending at each node counted in tables the size of the graph.
std::uint64_t walks_by_node(const Graph& g, const std::vector<std::uint32_t>& starts,
                            const std::vector<ResidentExpansion>& path) {
  std::vector<std::uint64_t> at(g.nodes, 0);
  for (std::uint32_t s : starts)
    if (s < g.nodes) at[s] = types::sat_add(at[s], 1);
  std::uint64_t most = 0;
  for (std::size_t h = 0; h + 1 < path.size(); ++h) {
    std::vector<std::uint64_t> next(g.nodes, 0);
    std::uint64_t rows = 0;
    for (std::uint32_t v = 0; v < g.nodes; ++v) {
      g.each(v, path[h].direction, [&](std::uint32_t u) {
        rows = types::sat_add(rows, at[v]);
        if (u < g.nodes) next[u] = types::sat_add(next[u], at[v]);
      });
    }
    at.swap(next);
    most = std::max(most, rows);
  }
  std::uint64_t last = 0;
  for (std::uint32_t v = 0; v < g.nodes; ++v) {
    const std::uint64_t r = types::sat_mul(at[v], g.degree(v, path.back().direction));
    last = types::sat_add(last, path.back().optional ? types::sat_add(r, at[v]) : r);
  }
  return std::max(most, last);
}

types::Result<std::uint64_t> bound(const Graph& g, const std::vector<std::uint32_t>& starts,
                                   const std::vector<ResidentExpansion>& path, std::size_t stride = 2) {
  std::vector<const ResidentExpansion*> refs;
  for (const auto& e : path) refs.push_back(&e);
  return resident_walk_row_bound(
      starts, g.nodes, refs, [&](std::uint32_t v, ResidentDirection d, auto&& visit) { g.each(v, d, visit); },
      [&](std::uint32_t v, ResidentDirection d) { return g.degree(v, d); }, []() -> types::Result<void> { return {}; },
      stride);
}

constexpr auto Out = ResidentDirection::Outgoing;
constexpr auto In = ResidentDirection::Incoming;
constexpr auto Both = ResidentDirection::Undirected;

TEST(ResidentWalkRowBound, CountsEveryWalkOfSmallGraphs) {
  struct Case {
    std::string name;
    std::uint64_t nodes;
    Edges edges;
    std::vector<std::uint32_t> starts;
    std::vector<ResidentExpansion> path;
  };
  const Edges diamond{{0, 1}, {0, 2}, {1, 3}, {2, 3}, {3, 4}, {3, 5}};
  const Case cases[] = {
      {"paths meeting again add up", 6, diamond, {0}, hops({{Out, false}, {Out, false}, {Out, false}})},
      {"a middle hop yields the most", 6, diamond, {0}, hops({{Out, false}, {Out, false}, {In, false}})},
      {"repeated starts count twice", 6, diamond, {0, 0, 1}, hops({{Out, false}, {Out, false}, {Out, false}})},
      {"starts past the graph are skipped", 6, diamond, {9, 0, 6}, hops({{Out, false}, {Out, false}, {Out, false}})},
      {"an optional last hop keeps its walks", 6, diamond, {0, 4}, hops({{Out, false}, {Out, false}, {Out, true}})},
      {"undirected hops walk back", 6, diamond, {3}, hops({{Both, false}, {Both, false}, {Both, false}})},
      {"self loops and parallel edges",
       3,
       {{0, 0}, {0, 1}, {0, 1}, {1, 2}},
       {0},
       hops({{Out, false}, {Out, false}, {Out, false}, {Out, false}})},
      {"targets past the graph are counted, not walked",
       3,
       {{0, 1}, {0, 7}, {1, 2}, {1, 8}},
       {0},
       hops({{Out, false}, {Out, false}, {Out, false}})},
      {"no starts", 6, diamond, {}, hops({{Out, false}, {Out, false}, {Out, false}})},
      {"walks that die out", 6, diamond, {5}, hops({{Out, false}, {Out, false}, {Out, true}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Graph g(c.nodes, c.edges);
    const auto got = bound(g, c.starts, c.path);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, walks_one_by_one(g, c.starts, c.path));
  }
}

// Many reached nodes (the level's index grows and its slots collide) and
// many hops, against tables the size of the graph; counts that overflow
// stay at the largest number.
TEST(ResidentWalkRowBound, MatchesTablesTheSizeOfTheGraph) {
  std::mt19937 random(7);
  for (const std::uint32_t n : {50u, 3'000u}) {
    Edges edges;
    std::uniform_int_distribution<std::uint32_t> node(0, n + 4);
    for (std::uint32_t i = 0; i < 4 * n; ++i) edges.emplace_back(node(random) % n, node(random));
    const Graph g(n, edges);
    std::vector<std::uint32_t> starts;
    for (std::uint32_t i = 0; i < n / 3; ++i) starts.push_back(node(random));
    for (const auto& path : {hops({{Out, false}, {In, false}, {Both, false}}),
                             hops({{Both, false}, {Out, false}, {Both, false}, {In, false}, {Out, true}}),
                             std::vector<ResidentExpansion>(60, hops({{Both, false}})[0])}) {
      SCOPED_TRACE(std::to_string(n) + " nodes, " + std::to_string(path.size()) + " hops");
      const auto got = bound(g, starts, path, 64);
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, walks_by_node(g, starts, path));
      if (path.size() == 60) {
        EXPECT_EQ(*got, std::numeric_limits<std::uint64_t>::max());
      }
    }
  }
}

TEST(ResidentWalkRowBound, StopsAtTheFirstFailedPoll) {
  const Graph g(4, {{0, 1}, {1, 2}, {2, 3}, {3, 0}});
  const auto path = hops({{Out, false}, {Out, false}, {Out, false}});
  std::vector<const ResidentExpansion*> refs;
  for (const auto& e : path) refs.push_back(&e);
  const std::vector<std::uint32_t> starts{0, 1, 2, 3};
  int polls = 0;
  const auto got = resident_walk_row_bound(
      starts, g.nodes, refs, [&](std::uint32_t v, ResidentDirection d, auto&& visit) { g.each(v, d, visit); },
      [&](std::uint32_t v, ResidentDirection d) { return g.degree(v, d); },
      [&]() -> types::Result<void> {
        if (++polls == 3) return types::fail(types::ErrorCode::Cancelled, "cancelled");
        return {};
      },
      1);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().code(), types::ErrorCode::Cancelled);
  EXPECT_EQ(polls, 3);
}

}  // namespace
}  // namespace qv::execution

#include "graph/adjacency/csr.h"

#include <gtest/gtest.h>

using namespace qv::graph;
using qv::types::ErrorCode;

namespace {

std::vector<std::uint32_t> vec(std::span<const std::uint32_t> s) { return {s.begin(), s.end()}; }

}  // namespace

TEST(Csr, BuildOwned) {
  const struct {
    std::uint64_t nodes;
    std::vector<EdgeTriple> triples;
    std::vector<std::uint32_t> offsets, neighbors, edges;
  } cases[] = {
      {0, {}, {0}, {}, {}},
      {3, {}, {0, 0, 0, 0}, {}, {}},
      {3, {{1, 2, 7}, {0, 2, 5}, {1, 0, 9}, {1, 0, 3}}, {0, 1, 4, 4}, {2, 0, 0, 2}, {5, 3, 9, 7}},
      // Parallel and identical triples are kept.
      {2, {{0, 1, 4}, {0, 1, 4}, {0, 1, 2}, {1, 1, 0}}, {0, 3, 4}, {1, 1, 1, 1}, {2, 4, 4, 0}},
  };
  for (const auto& c : cases) {
    auto csr = Csr::build_owned(c.nodes, c.triples);
    ASSERT_TRUE(csr.has_value());
    EXPECT_EQ(vec(csr->offsets()), c.offsets);
    EXPECT_EQ(vec(csr->neighbors()), c.neighbors);
    EXPECT_EQ(vec(csr->edges()), c.edges);
    EXPECT_EQ(csr->row_count(), c.nodes);
  }
  const Csr empty;
  EXPECT_TRUE(empty.offsets().empty());
  EXPECT_EQ(empty.row_count(), 0u);
}

TEST(Csr, BuildOwnedErrors) {
  const struct {
    std::uint64_t nodes;
    std::vector<EdgeTriple> triples;
    const char* message;
  } cases[] = {
      {3, {{3, 0, 0}}, "adjacency source is out of bounds"},
      {3, {{0, 3, 0}}, "adjacency target is out of bounds"},
      // A bad source is reported even when a bad target comes first.
      {3, {{0, 9, 0}, {5, 0, 1}}, "adjacency source is out of bounds"},
      {0, {{0, 0, 0}}, "adjacency source is out of bounds"},
  };
  for (const auto& c : cases) {
    auto csr = Csr::build_owned(c.nodes, c.triples);
    ASSERT_FALSE(csr.has_value());
    EXPECT_EQ(csr.error().code(), ErrorCode::InvalidData);
    EXPECT_EQ(csr.error().message(), c.message);
  }
  auto huge = Csr::build_owned((std::uint64_t{1} << 32) + 1, {});
  ASSERT_FALSE(huge.has_value());
  EXPECT_EQ(huge.error().code(), ErrorCode::ResultBudgetExceeded);
}

TEST(Csr, RowRangeRefusesMalformedRows) {
  const Csr csr = Csr::from_columns({0, 2, 1, 9}, {1, 2}, {0});
  const CsrView v = csr.view();
  std::uint32_t b = 0, e = 0;
  EXPECT_FALSE(v.row_range(0, b, e));  // past the shorter edges column
  EXPECT_FALSE(v.row_range(1, b, e));  // decreasing
  EXPECT_FALSE(v.row_range(2, b, e));  // past both
  EXPECT_FALSE(v.row_range(3, b, e));  // no end offset
  const Csr ok = Csr::from_columns({0, 1, 2}, {1, 0}, {5, 6});
  ASSERT_TRUE(ok.view().row_range(1, b, e));
  EXPECT_EQ(b, 1u);
  EXPECT_EQ(e, 2u);
}

#pragma once
// The small graph of the path tests, shared by the host's match tests and
// the resident path plans' tests: A(1) -> B(2) directly (100, p1 = 5) and
// through C(3) (101, 102) and D(4) (103, 104), and A -> C -> D -> B (105);
// C carries a T2 self loop (106). Nodes hold p1 = id; A and B have label L1.

#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "graph/store_test_util.h"

namespace qv::cypher::exec {

inline graph::GraphStore path_fixture_store() {
  namespace st = qv::graph::store_test;
  namespace mu = qv::graph::mutation;
  graph::GraphStore g = st::declared_store();
  for (std::uint64_t id = 1; id <= 4; ++id) {
    std::vector<graph::StoreLabelId> labels;
    if (id <= 2) labels.push_back(st::L(1));
    EXPECT_TRUE(g.apply(mu::InsertNode{st::node(id, labels, {{st::P(1), st::I(static_cast<std::int64_t>(id))}})}));
  }
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(100, 1, 2, 1, {{st::P(1), st::I(5)}})}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(101, 1, 3)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(102, 3, 2)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(103, 1, 4)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(104, 4, 2)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(105, 3, 4)}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(106, 3, 3, 2)}));
  return g;
}

}  // namespace qv::cypher::exec

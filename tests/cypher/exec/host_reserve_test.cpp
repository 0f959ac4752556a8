// Row admission against the host's free memory. For every test of this
// binary the host counts as having enough, so no verdict depends on what
// other processes on the machine hold; the tests here make it run short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "cypher/exec/host_memory.h"
#include "cypher/exec/query_engine.h"
#include "graph/store/graph_store.h"
#include "graph/store_test_util.h"

namespace qv::cypher::exec::host_reserve_test {
namespace {

bool keeps_reserve(std::uint64_t) { return true; }
bool runs_short(std::uint64_t) { return false; }

const HostReserveProbe machine_probe = set_host_reserve_probe(&keeps_reserve);

// Makes the host short of memory for one test.
class HostShortOfMemory : public ::testing::Test {
 protected:
  void SetUp() override { set_host_reserve_probe(&runs_short); }
  void TearDown() override { set_host_reserve_probe(&keeps_reserve); }
  graph::GraphStore graph;
};

TEST_F(HostShortOfMemory, HeldRowsAreRefusedWithTheGovernorsErrorAndStreamingOnesRun) {
  ASSERT_NE(machine_probe, nullptr);
  ExecutionContext context;
  context.graph = &graph;
  context.names = &graph.catalog();
  auto held = QueryEngine::execute("UNWIND range(1, 1000000) AS i RETURN i ORDER BY i DESC", context);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().code(), types::ErrorCode::GpuAdmissionFailure);
  // The governor's refusal, then which limit was met and what to do.
  EXPECT_THAT(std::string(held.error().message()),
              ::testing::MatchesRegex("insufficient admitted query scratch beside graph and model allocations: the "
                                      "rows this query holds \\([1-9][0-9]* bytes\\) would leave the host less free "
                                      "memory than its reserve \\(an eighth of its memory, at least 256 MiB\\); free "
                                      "memory on the host, or return fewer rows"));
  EXPECT_TRUE(held.error().retryable());

  auto counted = QueryEngine::execute("UNWIND range(1, 1000000) AS i RETURN count(i) AS c", context);
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_EQ(counted->result.batches.at(0).columns.at(0).values.at(0).as_scalar()->as_integer(), 1000000);
}

// Trails (no relationship twice) of `min`..`max` relationships from any
// node of the complete directed graph on `nodes` nodes, followed outgoing
// or either way.
std::int64_t complete_trails(std::uint64_t nodes, std::uint64_t min, std::uint64_t max, bool undirected) {
  std::vector<std::vector<char>> used(nodes, std::vector<char>(nodes, 0));
  std::int64_t count = 0;
  auto walk = [&](auto& self, std::uint64_t at, std::uint64_t length) -> void {
    if (length >= min) ++count;
    if (length == max) return;
    for (std::uint64_t to = 0; to < nodes; ++to) {
      if (to == at) continue;
      for (const bool out : {true, false}) {
        if (!out && !undirected) continue;
        char& edge = used[out ? at : to][out ? to : at];
        if (edge) continue;
        edge = 1;
        self(self, to, length + 1);
        edge = 0;
      }
    }
  };
  for (std::uint64_t a = 0; a < nodes; ++a) walk(walk, a, 0);
  return count;
}

// Twenty nodes each related to every other: a walk of four hops makes
// millions of paths. Where they become rows, the memory admission meets them
// while they are walked, before the path budget (which would stop a walk
// that holds them all); a count of them holds none and answers.
TEST_F(HostShortOfMemory, ALongExpansionIsRefusedWhileItWalks) {
  namespace st = qv::graph::store_test;
  namespace mu = qv::graph::mutation;
  graph::GraphStore complete = st::declared_store();
  constexpr std::uint64_t kNodes = 20;
  for (std::uint64_t n = 1; n <= kNodes; ++n) ASSERT_TRUE(complete.apply(mu::InsertNode{st::node(n)}));
  std::uint64_t id = 1000;
  for (std::uint64_t a = 1; a <= kNodes; ++a) {
    for (std::uint64_t b = 1; b <= kNodes; ++b) {
      if (a == b) continue;
      ASSERT_TRUE(complete.apply(mu::InsertEdge{st::edge(id++, a, b)}));
    }
  }
  ExecutionContext context;
  context.graph = &complete;
  context.names = &complete.catalog();
  context.row_budget = 200000;
  for (const char* held :
       {"MATCH (a)-[r*1..4]->(b) RETURN a, r, b", "MATCH (a)-[*1..4]->(b) WHERE id(a) < id(b) RETURN count(*) AS c",
        "UNWIND [1, 2] AS k MATCH (a)-[*1..4]->(b) RETURN k, count(*) AS c"}) {
    SCOPED_TRACE(held);
    auto refused = QueryEngine::execute(held, context);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), types::ErrorCode::GpuAdmissionFailure) << refused.error().message();
    EXPECT_THAT(std::string(refused.error().message()),
                ::testing::HasSubstr("would leave the host less free memory than its reserve"));
  }
  // Counted paths are not held: past the path budget too. Fewer paths than
  // an admission step need none either way.
  const struct {
    const char* statement;
    std::int64_t count;
  } counted[] = {
      {"MATCH (a)-[*1..4]->(b) RETURN count(*) AS c", complete_trails(kNodes, 1, 4, false)},
      {"MATCH p = (x)-[*2..3]-(y) RETURN count(p) AS c", complete_trails(kNodes, 2, 3, true)},
      {"MATCH (x)-[r*0..3]->(y) RETURN count(r) AS c, count(*) AS d", complete_trails(kNodes, 0, 3, false)},
      {"MATCH (a)-[*1..1]->(b) RETURN count(*) AS c", std::int64_t{kNodes * (kNodes - 1)}},
  };
  for (const auto& c : counted) {
    SCOPED_TRACE(c.statement);
    auto answered = QueryEngine::execute(c.statement, context);
    ASSERT_TRUE(answered) << answered.error().message();
    for (const auto& column : answered->result.batches.at(0).columns) {
      EXPECT_EQ(column.values.at(0).as_scalar()->as_integer(), c.count);
    }
  }
}

}  // namespace
}  // namespace qv::cypher::exec::host_reserve_test

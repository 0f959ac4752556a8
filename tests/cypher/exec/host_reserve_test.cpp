// Row admission against the host's free memory. For every test of this
// binary the host counts as having enough, so no verdict depends on what
// other processes on the machine hold; the tests here make it run short.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "cypher/exec/host_memory.h"
#include "cypher/exec/query_engine.h"
#include "graph/store/graph_store.h"
#include "graph/store_test_util.h"

namespace qv::cypher::exec {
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

// Twenty nodes each related to every other: a walk of four hops makes
// millions of paths. The memory admission meets them while they are walked,
// before the path budget (which would stop a walk that holds them all).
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
  for (const char* held : {"MATCH (a)-[*1..4]->(b) RETURN count(*) AS c", "MATCH (a)-[r*1..4]->(b) RETURN a, r, b",
                           "MATCH p = (x)-[*2..4]-(y) RETURN count(p) AS c",
                           "MATCH (a)-[*1..4]->(b) WHERE id(a) < id(b) RETURN count(*) AS c",
                           "UNWIND [1, 2] AS k MATCH (a)-[*1..4]->(b) RETURN k, count(*) AS c"}) {
    SCOPED_TRACE(held);
    auto refused = QueryEngine::execute(held, context);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().code(), types::ErrorCode::GpuAdmissionFailure) << refused.error().message();
    EXPECT_THAT(std::string(refused.error().message()),
                ::testing::HasSubstr("would leave the host less free memory than its reserve"));
  }
  // Fewer paths than an admission step need none.
  auto answered = QueryEngine::execute("MATCH (a)-[*1..1]->(b) RETURN count(*) AS c", context);
  ASSERT_TRUE(answered) << answered.error().message();
  EXPECT_EQ(answered->result.batches.at(0).columns.at(0).values.at(0).as_scalar()->as_integer(),
            std::int64_t{kNodes * (kNodes - 1)});
}

}  // namespace
}  // namespace qv::cypher::exec

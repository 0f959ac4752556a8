// Cancellation and deadlines are seen within a bounded amount of work in
// every kind of loop, and the rows a statement holds are bounded by memory.
// Work is counted in allocations made on the statement's thread, never in
// time: between two polls a loop may do only a bounded number of them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "cypher/exec/operators.h"
#include "cypher/exec/query_engine.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/store_test_util.h"
#include "support/allocation_counter.h"

namespace qv::cypher::exec::statement_polling_test {
namespace {

namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;
using types::ErrorCode;

// 20000 nodes labelled L1 with p1 = their id, 30 labelled L2.
graph::GraphStore polling_store() {
  graph::GraphStore g = st::declared_store();
  for (std::uint64_t i = 1; i <= 20000; ++i) {
    EXPECT_TRUE(g.apply(mu::InsertNode{st::node(i, {st::L(1)}, {{st::P(1), st::I(static_cast<std::int64_t>(i))}})}));
  }
  for (std::uint64_t i = 20001; i <= 20030; ++i) EXPECT_TRUE(g.apply(mu::InsertNode{st::node(i, {st::L(2)})}));
  return g;
}

// What the polls of one statement saw: how many there were and the most
// allocations made between two of them.
struct PollTrace {
  std::uint64_t polls = 0;
  std::size_t most_between = 0;
  std::size_t last = 0;
};

class StatementPollingTest : public ::testing::Test {
 protected:
  static const graph::GraphStore& store() {
    static const graph::GraphStore g = polling_store();
    return g;
  }

  ExecutionContext fresh_context() {
    ExecutionContext c;
    c.graph = &store();
    c.names = &store().catalog();
    c.expected_bookmark = {1, 7};
    c.write_revision = store().revision() + 1;
    c.next_node_id = 100000;
    return c;
  }

  // Runs the statement with every poll traced; with `cancel_at`, the token
  // fires during that poll.
  types::Result<ExecutionOutput> traced(const std::string& query, PollTrace& trace,
                                        std::uint64_t cancel_at = UINT64_MAX) {
    ExecutionContext context = fresh_context();
    qv::test_support::AllocationCounter counter;
    trace = PollTrace{};
    trace.last = counter.count();
    const types::CancellationToken token = context.cancellation;
    context.on_poll = [&trace, &counter, token, cancel_at] {
      const std::size_t now = counter.count();
      trace.most_between = std::max(trace.most_between, now - trace.last);
      trace.last = now;
      if (++trace.polls == cancel_at) token.cancel();
    };
    auto out = QueryEngine::execute(query, context);
    return out;
  }
};

// A statement of each loop kind: how many units of work its loop does.
struct LoopCase {
  const char* kind;
  const char* query;
  std::uint64_t work;
};

const LoopCase kLoops[] = {
    {"unwind", "UNWIND range(1, 300000) AS i RETURN count(i) AS c", 300000},
    {"unwind of a list value", "WITH range(1, 100000) AS l UNWIND l AS i RETURN sum(i) AS s", 100000},
    {"unwind with filter", "UNWIND range(1, 300000) AS i WITH i WHERE i < 0 RETURN count(*) AS c", 300000},
    {"unwind into aggregates of a filtered rename",
     "UNWIND range(300000, 1, -1) AS i WITH i AS j WHERE j % 3 = 0 RETURN sum(j) AS s, max(j) AS m", 300000},
    {"cross product", "UNWIND range(1, 600) AS x UNWIND range(1, 600) AS y WITH x WHERE x < 0 RETURN count(*) AS c",
     360000},
    {"match", "MATCH (n:L1) WHERE n.p1 < 0 RETURN n", 20000},
    {"match cross product", "MATCH (a:L2), (b:L1) WHERE a = b RETURN a", 600000},
    {"aggregation", "UNWIND range(1, 300000) AS i RETURN i % 1000 AS k, count(*) AS c ORDER BY k LIMIT 1", 300000},
    {"top rows of an unwind", "UNWIND range(1, 300000) AS i RETURN i ORDER BY i % 1000 DESC, i LIMIT 3", 300000},
    {"aggregation over a match", "MATCH (n:L1) RETURN n.p1 % 10 AS k, collect(n.p1)[0] AS c ORDER BY k LIMIT 1", 20000},
    {"create", "UNWIND range(1, 100000) AS i CREATE (:L3 {p2: i})", 100000},
    {"set", "MATCH (n:L1) SET n.p2 = n.p1", 20000},
};

// Each unit of work of these loops allocates a handful of times at most;
// between polls there are at most a stride of units.
constexpr std::size_t kMostAllocationsBetweenPolls = 32 * kPollStride;

TEST_F(StatementPollingTest, EveryLoopPollsWithinABoundedAmountOfWork) {
  for (const LoopCase& c : kLoops) {
    PollTrace trace;
    auto out = traced(c.query, trace);
    ASSERT_TRUE(out) << c.kind << ": " << out.error().message();
    EXPECT_GE(trace.polls, c.work / kPollStride) << c.kind;
    EXPECT_LE(trace.most_between, kMostAllocationsBetweenPolls) << c.kind;
  }
}

TEST_F(StatementPollingTest, ACancelInTheMiddleOfALoopEndsTheStatementAtThatPoll) {
  for (const LoopCase& c : kLoops) {
    PollTrace full;
    ASSERT_TRUE(traced(c.query, full)) << c.kind;
    PollTrace cut;
    const std::uint64_t at = full.polls / 2;
    auto out = traced(c.query, cut, at);
    ASSERT_FALSE(out) << c.kind;
    EXPECT_EQ(out.error().code(), ErrorCode::Cancelled) << c.kind;
    EXPECT_EQ(out.error().message(), "query execution cancelled") << c.kind;
    // The poll that saw the token was the last one: nothing ran on.
    EXPECT_EQ(cut.polls, at) << c.kind;
  }
}

TEST_F(StatementPollingTest, APassedDeadlineIsSeenAtThePollAfterIt) {
  // The deadline passes while the loop runs: a poll moves it to the past.
  for (const LoopCase& c : kLoops) {
    ExecutionContext context = fresh_context();
    context.deadline = types::MonotonicClock::now() + std::chrono::hours(24);
    std::uint64_t polls = 0;
    auto* deadline = &context.deadline;
    context.on_poll = [&polls, deadline] {
      if (++polls == 8) *deadline = types::MonotonicClock::time_point{};
    };
    auto out = QueryEngine::execute(c.query, context);
    ASSERT_FALSE(out) << c.kind;
    EXPECT_EQ(out.error().code(), ErrorCode::DeadlineExceeded) << c.kind;
    EXPECT_EQ(out.error().message(), "query execution deadline exceeded") << c.kind;
    EXPECT_EQ(polls, 8u) << c.kind;
  }
}

// A governor that admits 64 MiB of query scratch.
class SmallMemory : public StatementPollingTest {
 protected:
  execution::CpuBackend cpu{execution::DeviceMemoryGovernor(std::uint64_t{64} << 20, 0)};
};

TEST_F(SmallMemory, RowsBeyondTheGovernorsScratchAreRefusedAndAStreamingCountIsNot) {
  ExecutionContext context = fresh_context();
  context.backend = &cpu;
  auto held = QueryEngine::execute("UNWIND range(1, 1000000) AS i RETURN i", context);
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_THAT(std::string(held.error().message()),
              ::testing::MatchesRegex("insufficient admitted query scratch beside graph and model allocations: the "
                                      "rows this query holds \\([1-9][0-9]* bytes\\) reached the query scratch the "
                                      "device memory limit admits; raise the device_memory_limit_bytes budget, or "
                                      "return fewer rows"));
  EXPECT_TRUE(held.error().retryable());
  // Nothing stays admitted after the statement.
  EXPECT_EQ(cpu.available_query_scratch_bytes(), std::uint64_t{64} << 20);

  for (const char* query : {"UNWIND range(1, 1000000) AS i RETURN count(i) AS c",
                            "UNWIND range(1, 1000) AS x UNWIND range(1, 1000) AS y WITH x, y WHERE x <= y "
                            "RETURN count(*) + 0 * sum(x) AS c"}) {
    auto counted = QueryEngine::execute(query, context);
    ASSERT_TRUE(counted) << query << ": " << counted.error().message();
    const auto& batch = counted->result.batches.at(0);
    const std::int64_t expected = std::string(query).find("x <= y") != std::string::npos ? 500500 : 1000000;
    EXPECT_EQ(batch.columns.at(0).values.at(0).as_scalar()->as_integer(), expected) << query;
  }
  // Ranked as they come, the top rows of a million hold only the rows kept.
  auto top = QueryEngine::execute("UNWIND range(1, 1000000) AS i RETURN i ORDER BY i % 1000 DESC, i LIMIT 3", context);
  ASSERT_TRUE(top) << top.error().message();
  std::vector<std::int64_t> kept;
  for (const auto& v : top->result.batches.at(0).columns.at(0).values) kept.push_back(v.as_scalar()->as_integer());
  EXPECT_EQ(kept, (std::vector<std::int64_t>{999, 1999, 2999}));
}

TEST_F(StatementPollingTest, StreamedUnwindsKeepTheRowsGroupsAndScopeOfTheOperators) {
  // Each answer is what the operators give one at a time: rows in order,
  // groups, the row budget of an inner UNWIND, and the scope after it.
  struct Case {
    const char* query;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"UNWIND [1, 2, 3] AS x UNWIND [x, x * 10] AS y WITH x, y WHERE y > 2 RETURN x, y",
       {"1,10", "2,20", "3,3", "3,30"}},
      {"UNWIND [3, 1, 2] AS x UNWIND range(1, x) AS y RETURN x, count(y) AS n ORDER BY x", {"1,1", "2,2", "3,3"}},
      {"UNWIND [] AS x UNWIND [1] AS y RETURN count(*) AS n", {"0"}},
      {"UNWIND [1, null, 2] AS x UNWIND range(1, x) AS y RETURN sum(y) AS s", {"4"}},
      {"UNWIND [[1, 2], null, [3]] AS l UNWIND l AS x LET z = x * 2 RETURN collect(z) AS c", {"[2,4,6]"}},
  };
  for (const Case& c : cases) {
    ExecutionContext context = fresh_context();
    auto out = QueryEngine::execute(c.query, context);
    ASSERT_TRUE(out) << c.query << ": " << out.error().message();
    std::vector<std::string> lines;
    for (const auto& batch : out->result.batches) {
      for (std::size_t r = 0; r < batch.row_count; ++r) {
        std::string line;
        for (const auto& column : batch.columns) {
          const auto& v = column.values[r];
          std::string text;
          if (const auto* items = v.as_list()) {
            text = "[";
            for (std::size_t i = 0; i < items->size(); ++i) {
              text += (i ? "," : "") + std::to_string((*items)[i].as_scalar()->as_integer());
            }
            text += "]";
          } else {
            text = std::to_string(v.as_scalar()->as_integer());
          }
          line += (line.empty() ? "" : ",") + text;
        }
        lines.push_back(line);
      }
    }
    EXPECT_EQ(lines, c.lines) << c.query;
  }

  ExecutionContext budget = fresh_context();
  budget.row_budget = 5;
  auto over = QueryEngine::execute("UNWIND [1, 2] AS x UNWIND [1, 2, 3] AS y RETURN count(*) AS n", budget);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), ErrorCode::ResultBudgetExceeded);
  EXPECT_EQ(over.error().message(), "query row budget exceeded");
}

}  // namespace
}  // namespace qv::cypher::exec::statement_polling_test

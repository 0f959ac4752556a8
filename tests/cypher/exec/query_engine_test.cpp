#include "cypher/exec/query_engine.h"

#include <gtest/gtest.h>

#include "execution/cpu/cpu_backend.h"

#include "cypher/exec/fast_paths.h"
#include "cypher/exec/operator_loop.h"
#include "cypher/exec/plan_driver.h"
#include "cypher/exec/prepared_plan.h"
#include "cypher/syntax/parser.h"
#include "graph/index/statistics.h"
#include "graph/store_index/store_index_graph.h"
#include "graph/store_test_util.h"
#include "graph/temporal/store.h"
#include "engine_fixture.h"

namespace qv::cypher::exec::query_engine_test {
namespace {

namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;
using types::ErrorCode;

Pattern pattern_of(std::string_view text) {
  auto q = parser::parse(fmt::format("MATCH {} RETURN 1", text));
  EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error().message());
  const auto& body = std::get<stmt::Query>(q->statement).body;
  return std::get<clause::Match>(body.clauses.at(0)).patterns.at(0);
}

class QueryEngineTest : public ::testing::Test {
 protected:
  QueryEngineTest() {
    context.graph = &g;
    context.names = &g.catalog();
    context.expected_bookmark = {1, 7};
  }

  types::Result<ExecutionOutput> run(std::string_view text) { return QueryEngine::execute(text, context); }

  // The single value of a one-row, one-column result.
  std::int64_t scalar(std::string_view text) {
    auto out = run(text);
    EXPECT_TRUE(out) << text << ": " << (out ? "" : out.error().message());
    if (!out) return -1;
    const auto& batches = out->result.batches;
    EXPECT_EQ(batches.size(), 1u);
    if (batches.size() != 1 || batches[0].row_count != 1) return -1;
    return batches[0].columns.at(0).values.at(0).as_scalar()->as_integer();
  }

  std::size_t row_count(const ExecutionOutput& out) {
    std::size_t n = 0;
    for (const auto& b : out.result.batches) n += b.row_count;
    return n;
  }

  graph::GraphStore g = test::engine_fixture_store();
  ExecutionContext context;
};

TEST_F(QueryEngineTest, CancellationComesFirstThenDeadline) {
  context.cancellation.cancel();
  context.deadline = types::MonotonicClock::now();
  // Not even lexed: the broken text would be a syntax error otherwise.
  auto out = run("MATCH (n RETURN");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), ErrorCode::Cancelled);
  EXPECT_EQ(out.error().message(), "query execution cancelled");

  ExecutionContext late;
  late.graph = &g;
  late.deadline = types::MonotonicClock::now();  // reached when equal
  auto timed = QueryEngine::execute("MATCH (n) RETURN count(n)", late);
  ASSERT_FALSE(timed);
  EXPECT_EQ(timed.error().code(), ErrorCode::DeadlineExceeded);
  EXPECT_EQ(timed.error().message(), "query execution deadline exceeded");
  EXPECT_FALSE(timed.error().retryable());
}

TEST_F(QueryEngineTest, CountFastPaths) {
  EXPECT_EQ(scalar("MATCH (n) RETURN count(*)"), 4);
  EXPECT_EQ(scalar("MATCH (n) RETURN COUNT(n)"), 4);
  EXPECT_EQ(scalar("MATCH (n:L1) RETURN count(n)"), 2);
  EXPECT_EQ(scalar("MATCH (n:Missing) RETURN count(n)"), 0);
  EXPECT_EQ(scalar("MATCH ()-[r]->() RETURN count(r)"), 3);
  EXPECT_EQ(scalar("MATCH ()-[r:T1]->() RETURN count(*)"), 2);
  EXPECT_EQ(scalar("MATCH ()-[r:Nowhere]->() RETURN count(r)"), 0);
  EXPECT_EQ(scalar("MATCH (n:L1) RETURN count(DISTINCT n.p1)"), 2);
  EXPECT_EQ(scalar("MATCH (n) RETURN count(DISTINCT n.p1)"), 3);
  // Reachability: 1 reaches 2, 3 and (in two hops) 4.
  EXPECT_EQ(scalar("MATCH (a:L1)-[*]->(b) RETURN count(DISTINCT b)"), 3);
  EXPECT_EQ(scalar("MATCH (a:L1)-[:T1*]->(b) RETURN count(DISTINCT b)"), 2);
  EXPECT_EQ(scalar("MATCH (a:L1)-[*0..]->(b) RETURN count(DISTINCT b)"), 4);
  EXPECT_EQ(scalar("MATCH (a:L1)-[*..1]->(b:L2) RETURN count(DISTINCT b)"), 1);
  EXPECT_EQ(scalar("MATCH (a:Missing)-[*]->(b) RETURN count(DISTINCT b)"), 0);
  auto out = run("MATCH (n:L1) RETURN count(n) AS total");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->result.schema.at(0).first, "total");
  EXPECT_EQ(out->result.bookmark, (types::Bookmark{1, 7}));
  EXPECT_TRUE(out->dependencies.empty());
}

// A comprehension of plain values is one plain list value in the rows;
// whatever reads it (UNWIND, indexing, list functions, joins with entities,
// grouping, DISTINCT, UNION, ORDER BY, the rendered result with the same
// name twice) answers as for the same list written out.
TEST_F(QueryEngineTest, PlainComprehensionListsAnswerAsWrittenLists) {
  struct Case {
    const char* text;
    const char* written;
  } cases[] = {
      {"WITH [x IN range(1, 4) | x * 2] AS l UNWIND l AS y RETURN y", "UNWIND [2, 4, 6, 8] AS y RETURN y"},
      {"WITH [x IN range(1, 3) | x] AS l RETURN l AS a, l AS b, l[1] AS c, head(l) AS h, last(l) AS t, size(l) AS s",
       "WITH [1, 2, 3] AS l RETURN l AS a, l AS b, l[1] AS c, head(l) AS h, last(l) AS t, size(l) AS s"},
      {"MATCH (n:L1) WITH n, [x IN range(1, 2) | x] AS l RETURN l + [n] AS ln, [n] + l AS nl, l + n AS lp, "
       "[n] + [x IN range(1, 2) | x] AS front, [x IN l | x] + n AS back ORDER BY n.p1",
       "MATCH (n:L1) WITH n, [1, 2] AS l RETURN l + [n] AS ln, [n] + l AS nl, l + n AS lp, [n] + [1, 2] AS front, "
       "[1, 2] + n AS back ORDER BY n.p1"},
      {"UNWIND [1, 2, 1] AS i RETURN DISTINCT [x IN range(1, i) | x] AS l ORDER BY size(l)",
       "UNWIND [[1], [1, 2], [1]] AS l RETURN DISTINCT l ORDER BY size(l)"},
      {"UNWIND [1, 2, 1] AS i WITH [x IN range(1, i) | x] AS l RETURN l, count(*) AS c ORDER BY c",
       "UNWIND [[1], [1, 2], [1]] AS l RETURN l, count(*) AS c ORDER BY c"},
      {"RETURN [x IN [1] | x] AS l UNION RETURN [1] AS l", "RETURN [1] AS l"},
      {"UNWIND range(1, 3) AS i RETURN [x IN range(1, i) | x * i] AS l ORDER BY l DESC",
       "UNWIND [[1], [2, 4], [3, 6, 9]] AS l RETURN l ORDER BY l DESC"},
      {"WITH [x IN range(1, 3) | x] AS l RETURN [y IN l WHERE y > 1 | y * 10] AS m, reduce(s = 0, y IN l | s + y) AS r,"
       " l[1..] AS t, [y IN l | [y]] AS n",
       "WITH [1, 2, 3] AS l RETURN [y IN l WHERE y > 1 | y * 10] AS m, reduce(s = 0, y IN l | s + y) AS r,"
       " l[1..] AS t, [y IN l | [y]] AS n"},
      // Outputs past a few megabytes of values.
      {"RETURN [x IN range(1, 200000) | x * 2] AS l", "RETURN range(2, 400000, 2) AS l"},
      {"RETURN [x IN range(1, 200000) WHERE x % 2 = 0] AS l", "RETURN range(2, 200000, 2) AS l"},
      {"WITH range(1, 200000) AS xs RETURN [x IN xs WHERE x % 3 = 0 | x + 1] AS l, [x IN xs WHERE x > 0] AS k",
       "RETURN range(4, 199999, 3) AS l, range(1, 200000) AS k"},
      // Past the first buffer an output reserves (2^20 values).
      {"WITH [x IN range(1, 1100000) | x * 2] AS l RETURN size(l) AS n, l[1048575] AS a, l[1048576] AS b, "
       "l[1099999] AS c, l[0] AS d",
       "RETURN 1100000 AS n, 2097152 AS a, 2097154 AS b, 2200000 AS c, 2 AS d"},
  };
  auto values = [&](std::string_view text) {
    auto out = run(text);
    EXPECT_TRUE(out) << text << ": " << (out ? "" : out.error().message());
    std::vector<std::vector<execution::ResultValue>> columns;
    if (!out) return std::pair(execution::Schema{}, columns);
    for (const auto& b : out->result.batches) {
      columns.resize(b.columns.size());
      for (std::size_t c = 0; c < b.columns.size(); ++c) {
        columns[c].insert(columns[c].end(), b.columns[c].values.begin(), b.columns[c].values.end());
      }
    }
    return std::pair(out->result.schema, columns);
  };
  for (const Case& c : cases) EXPECT_EQ(values(c.text), values(c.written)) << c.text;
}

// size, length and isEmpty read a variable's value where it lies; what they
// answer, or the error they give, is what they give for the same value
// computed afresh (head([v]) is evaluated, not read).
TEST_F(QueryEngineTest, MeasuringAVariableAnswersAsMeasuringItsValue) {
  const char* values[] = {
      "[1, 2, 3]", "[]",   "[x IN range(1, 5) | x * 2]", "'h\u00e9llo'", "''", "{a: 1, b: [2]}", "{}", "null", "1",
      "1.5",       "true", "date('2024-01-02')"};
  const char* functions[] = {"size", "length", "isEmpty"};
  auto answer = [&](const std::string& text) {
    auto out = run(text);
    if (!out) return fmt::format("error {} {}", static_cast<int>(out.error().code()), out.error().message());
    EXPECT_EQ(row_count(*out), 1u) << text;
    const auto& v = out->result.batches.at(0).columns.at(0).values.at(0);
    if (v.is_null()) return std::string("null");
    const auto* s = v.as_scalar();
    if (s && s->kind() == types::ValueKind::Integer) return fmt::format("{}", s->as_integer());
    if (s && s->kind() == types::ValueKind::Boolean) return std::string(s->as_boolean() ? "true" : "false");
    return std::string("other");
  };
  for (const char* value : values) {
    for (const char* fn : functions) {
      const std::string read = fmt::format("WITH {} AS v RETURN {}(v) AS m", value, fn);
      const std::string fresh = fmt::format("WITH {} AS v RETURN {}(head([v])) AS m", value, fn);
      EXPECT_EQ(answer(read), answer(fresh)) << read;
    }
  }
  EXPECT_EQ(answer("WITH [1, 2, 3] AS v RETURN size(v) AS m"), "3");
  EXPECT_EQ(answer("WITH 'h\u00e9llo' AS v RETURN size(v) AS m"), "5");
  EXPECT_EQ(answer("WITH {} AS v RETURN isEmpty(v) AS m"), "true");
}

// The distinct count of an integer column answered from the column must be
// the one the general evaluation gives (a WITH keeps the plan off the fast
// path): nulls skipped, values over a narrow and a wide range, both ends of
// INTEGER, rows over several column pages, whole words of rows with values,
// a deleted node and a removed label.
TEST_F(QueryEngineTest, DistinctIntegerCountMatchesTheGeneralEvaluation) {
  struct Case {
    const char* name;
    std::uint64_t nodes;
    std::int64_t (*value)(std::uint64_t i);  // INT64_MIN + 1 stands for no value
    std::int64_t expected_l1;                // nodes 1, 3, 5, ... carry L1
  };
  constexpr std::int64_t none = INT64_MIN + 1;
  const Case cases[] = {
      {"narrow with nulls", 40, [](std::uint64_t i) { return i % 4 == 0 ? none : std::int64_t(i % 5) - 2; }, 5},
      {"wide", 40, [](std::uint64_t i) { return std::int64_t(i / 2) * 1'000'000'007 - 9'000'000'000; }, 20},
      {"both ends", 12,
       [](std::uint64_t i) { return i % 3 == 0   ? INT64_MIN
                                    : i % 3 == 1 ? INT64_MAX
                                                 : std::int64_t(i); }, 4},
      {"pages", 9000, [](std::uint64_t i) { return i % 2 == 0 ? none : std::int64_t(i / 2 % 3001); }, 3001},
      {"no values", 6, [](std::uint64_t) { return none; }, 0},
      // Every row a value, so that words of the scan are full: the least
      // and the greatest value alone at a word's first and last row.
      {"full words", 9000, [](std::uint64_t i) { return i == 128   ? -7
                                                        : i == 191 ? 40'000
                                                                   : std::int64_t(i % 3001); },
       3002},
      {"wide full words", 9000, [](std::uint64_t i) { return std::int64_t(i) * 1'000'000'007 - 4'000'000'000'000; },
       4500},
  };
  for (const Case& c : cases) {
    graph::GraphStore store = st::declared_store();
    for (std::uint64_t i = 0; i < c.nodes; ++i) {
      std::vector<graph::PropertyPair> props;
      if (c.value(i) != none) props.push_back({st::P(1), st::I(c.value(i))});
      std::vector<graph::StoreLabelId> labels{st::L(2)};
      if (i % 2 == 1) labels.push_back(st::L(1));
      ASSERT_TRUE(store.apply(mu::InsertNode{st::node(i + 1, labels, props)}));
    }
    // Node 0 carries no L1; node 2 loses it, node 4 is deleted.
    ASSERT_TRUE(store.apply(mu::AddNodeLabels{st::N(1), {st::L(1)}, 2}));
    ASSERT_TRUE(store.apply(mu::RemoveNodeLabels{st::N(1), {st::L(1)}, 3}));
    auto deleted = store.apply(mu::DeleteNode{st::N(5), true, 4});
    ASSERT_TRUE(deleted) << deleted.error().message();
    context.graph = &store;
    context.names = &store.catalog();
    for (const char* label : {":L1", ":L2", ""}) {
      const std::string fast = fmt::format("MATCH (n{}) RETURN count(DISTINCT n.p1)", label);
      const std::string general = fmt::format("MATCH (n{}) WITH n RETURN count(DISTINCT n.p1)", label);
      EXPECT_EQ(scalar(fast), scalar(general)) << c.name << " " << label;
    }
    EXPECT_EQ(scalar("MATCH (n:L1) RETURN count(DISTINCT n.p1)"), c.expected_l1) << c.name;
  }
}

TEST_F(QueryEngineTest, CountShapesThatAreNotFastPaths) {
  PhysicalPlan plan;
  auto shape = [&](std::string_view text) {
    auto prepared = prepared_plan(text, context);
    EXPECT_TRUE(prepared) << text;
    return prepared ? try_count_fast_paths(*prepared->plan, context, nullptr)
                    : types::Result<std::optional<ExecutionOutput>>{};
  };
  for (const char* text : {"MATCH (n) RETURN count(DISTINCT n)", "MATCH (a)-[r:T1]->(a) RETURN count(r)",
                           "MATCH (n {p1: 1}) RETURN count(n)", "MATCH (a)-[r]-(b) RETURN count(r)",
                           "MATCH (a)-[:T1*2..]->(b) RETURN count(DISTINCT b)"}) {
    auto answer = shape(text);
    ASSERT_TRUE(answer) << text;
    EXPECT_FALSE(answer->has_value()) << text;
  }
}

TEST_F(QueryEngineTest, StreamingRefusesWrites) {
  int calls = 0;
  execution::ResultSink sink = [&](execution::ExecutionStreamItem) -> types::Result<void> {
    ++calls;
    return {};
  };
  auto out = QueryEngine::execute_streaming("CREATE (n:L1)", context, sink);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), ErrorCode::QueryType);
  EXPECT_EQ(out.error().message(), "stream-before-commit execution is restricted to read-only queries");
  EXPECT_EQ(calls, 0);

  auto read = QueryEngine::execute_streaming("MATCH (n:L1) RETURN count(n)", context, sink);
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(calls, 2);  // the schema, then one batch
  EXPECT_TRUE(read->result.batches.empty());
}

TEST_F(QueryEngineTest, SkipAndLimitCountsAreCheckedBeforeAnyRow) {
  struct Case {
    execution::ResultValue value;
    const char* message;
  };
  const Case cases[] = {
      {types::ScalarValue::integer(-1), "NegativeIntegerArgument: SKIP/LIMIT must be non-negative"},
      {types::ScalarValue::float_(1.5), "InvalidArgumentType: SKIP/LIMIT requires an INTEGER"},
      {execution::ResultValue(), "InvalidArgumentType: SKIP/LIMIT requires an INTEGER"},
  };
  for (const auto& c : cases) {
    context.parameters["s"] = c.value;
    auto out = run("MATCH (n) RETURN n SKIP $s");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), ErrorCode::QuerySyntax);
    EXPECT_EQ(out.error().message(), c.message);
  }
}

TEST_F(QueryEngineTest, TimeOverrideIsRestoredAfterFailure) {
  context.time_override = 42;
  context.as_of = 42;
  auto out = run("MATCH (n) RETURN n SKIP -1");
  ASSERT_FALSE(out);
  EXPECT_EQ(context.time_override, std::optional<std::int64_t>(42));
  EXPECT_EQ(context.as_of, std::optional<std::int64_t>(42));
}

TEST_F(QueryEngineTest, PendingMutationThatFailsStopsTheViews) {
  // A relationship to a node that does not exist cannot apply.
  context.pending_graph_mutations.push_back(mu::InsertEdge{st::edge(500, 1, 999, 1)});
  auto view = transaction_graph_view(context);
  ASSERT_FALSE(view);
  auto out = run("MATCH (n:L1) RETURN n");
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), view.error().message());
}

TEST_F(QueryEngineTest, DirectNodeScanQuestion) {
  auto bound = [](std::string_view text) {
    auto q = parser::parse(text);
    EXPECT_TRUE(q);
    auto b = bind_internal(std::move(*q), nullptr, nullptr, QueryCapabilities::all(), false);
    EXPECT_TRUE(b);
    return std::move(*b);
  };
  EXPECT_EQ(QueryEngine::uses_direct_node_scan(bound("MATCH (n) RETURN n")), true);
  EXPECT_EQ(QueryEngine::uses_direct_node_scan(bound("MATCH (n:L1) WHERE n.p1 > 1 RETURN n LIMIT 3")), true);
  EXPECT_EQ(QueryEngine::uses_direct_node_scan(bound("MATCH (a)-[r]->(b) RETURN a")), false);
  EXPECT_EQ(QueryEngine::uses_direct_node_scan(bound("MATCH (n) RETURN count(n)")), false);
}

// The CPU operations presented as a Metal-kind backend with a fixed amount of
// free scratch.
class FakeGpuBackend final : public execution::CpuBackend {
 public:
  explicit FakeGpuBackend(std::uint64_t scratch)
      : execution::CpuBackend(execution::DeviceMemoryGovernor(scratch, 0)), scratch_(scratch) {}
  execution::BackendKind kind() const override { return execution::BackendKind::Metal; }
  std::uint64_t available_query_scratch_bytes() const override { return scratch_; }
  types::Result<execution::ScratchReservation> reserve_query_scratch(std::uint64_t) const override {
    return types::fail(ErrorCode::GpuAdmissionFailure, "no scratch in this test");
  }

 private:
  std::uint64_t scratch_;
};

std::vector<std::string> traced;
void record_trace(const EngineTraceEvent& event) { traced.emplace_back(event.message); }

TEST_F(QueryEngineTest, GpuBackendPlacement) {
  static FakeGpuBackend gpu(UINT64_MAX / 2);
  context.backend = &gpu;
  traced.clear();
  auto previous = set_engine_trace_receiver(&record_trace);
  // No resident form: one warning, then the host run.
  auto out = run("MATCH (a)-[r]->(b) RETURN b SKIP 1");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(row_count(*out), 2u);
  ASSERT_EQ(traced.size(), 1u);
  EXPECT_EQ(traced[0],
            "query plan has no resident implementation; evaluated on the host (authority under unified memory)");
  // A direct node scan goes to the host without a resident attempt; the
  // caller's backend is back afterwards, also after a failure.
  ASSERT_TRUE(run("MATCH (n) RETURN n"));
  EXPECT_EQ(traced.size(), 1u);
  EXPECT_EQ(context.backend, &gpu);
  ASSERT_FALSE(run("MATCH (n) RETURN n SKIP -1"));
  EXPECT_EQ(context.backend, &gpu);
  set_engine_trace_receiver(previous);

  context.gpu_execution_class = true;
  auto refused = run("MATCH (a)-[r]->(b) RETURN b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(refused.error().message(),
            "active GPU execution class has no complete resident implementation for this query plan");
  EXPECT_FALSE(refused.error().retryable());
}

TEST_F(QueryEngineTest, PlanThatDoesNotFitTheScratchIsRefusedAndNotCached) {
  static FakeGpuBackend gpu(0);
  context.backend = &gpu;
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto out = run("MATCH (a)-[r]->(b) RETURN b");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().code(), ErrorCode::GpuAdmissionFailure);
    EXPECT_TRUE(out.error().message().starts_with("query plan requires an estimated ")) << out.error().message();
    EXPECT_TRUE(out.error().message().ends_with(" scratch bytes but only 0 are available"));
    EXPECT_TRUE(out.error().retryable());
    EXPECT_EQ(out.error().retry_after_ms(), std::optional<std::uint64_t>(10));
  }
}

// ---- the operator loop, driven directly

class OperatorLoopTest : public QueryEngineTest {
 protected:
  OperatorLoopTest() : view(g), state(view, nullptr) {}

  types::Result<Rows> run_ops(const OperatorSequence& ops, Rows rows = Rows(1)) {
    std::uint64_t i = 0;
    while (i < ops.size()) {
      auto step = apply_operator_sequence_step(ops, i, std::move(rows), state, context, nullptr);
      if (!step) return std::unexpected(step.error());
      EXPECT_GT(step->consumed, 0u);
      rows = std::move(step->rows);
      i += step->consumed;
    }
    return rows;
  }
  std::vector<std::int64_t> ids(const Rows& rows, std::string_view variable) {
    std::vector<std::int64_t> out;
    for (const auto& r : rows) {
      const BindingValue* b = r.get(variable);
      if (!b || !b->as_node()) {
        out.push_back(-1);
        continue;
      }
      out.push_back(static_cast<std::int64_t>(view.node_dense(b->as_node()->row)->id().value));
    }
    return out;
  }
  op::Match match(std::string_view text, bool optional = false, std::uint32_t scope = 0) {
    return op::Match{pattern_of(text), ScanAccessPath{}, scope, optional};
  }

  GraphReadView view;
  ExecutionState state;
};

TEST_F(OperatorLoopTest, SkipLimitAndTheEnd) {
  using Ids = std::vector<std::int64_t>;
  struct Case {
    std::int64_t skip, limit;
    Ids expected;
  };
  const Case cases[] = {{0, 10, {1, 2, 3, 4}}, {1, 2, {2, 3}}, {5, 1, {}}, {0, 0, {}}};
  for (const auto& c : cases) {
    OperatorSequence ops;
    ops.push_back(match("(n)"));
    ops.push_back(op::Skip{Expression::integer(c.skip)});
    ops.push_back(op::Limit{Expression::integer(c.limit)});
    auto rows = run_ops(ops);
    ASSERT_TRUE(rows) << rows.error().message();
    EXPECT_EQ(ids(*rows, "n"), c.expected) << c.skip << " " << c.limit;
  }
  // At the end of the slice nothing is consumed and the rows are kept.
  OperatorSequence none;
  auto step = apply_operator_sequence_step(none, 0, Rows(2), state, context, nullptr);
  ASSERT_TRUE(step);
  EXPECT_EQ(step->consumed, 0u);
  EXPECT_EQ(step->rows.size(), 2u);
}

TEST_F(OperatorLoopTest, MatchOnNoRowsStillDeclaresVariables) {
  OperatorSequence ops;
  ops.push_back(match("(a)-[r]->(b)"));
  auto rows = run_ops(ops, Rows{});
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_EQ(state.visible, (std::set<std::string, std::less<>>{"a", "b", "r"}));
}

TEST_F(OperatorLoopTest, OptionalMatchGroupNullExtendsOnce) {
  OperatorSequence ops;
  ops.push_back(match("(a:L1)"));
  ops.push_back(match("(a)-[r:T1]->(b)", true, 1));
  auto rows = run_ops(ops);
  ASSERT_TRUE(rows) << rows.error().message();
  // Node 1 has two matches; node 2 none and survives once, null-extended.
  EXPECT_EQ(ids(*rows, "a"), (std::vector<std::int64_t>{1, 1, 2}));
  EXPECT_EQ(ids(*rows, "b"), (std::vector<std::int64_t>{2, 3, -1}));
  const BindingValue* r = (*rows)[2].get("r");
  ASSERT_NE(r, nullptr);
  EXPECT_TRUE(r->is_absent());
}

TEST_F(OperatorLoopTest, OneClauseNeverBindsARelationshipTwice) {
  for (const char* second : {"(b)-[r2]-(c)", "(b)--(c)"}) {
    OperatorSequence ops;
    ops.push_back(match("(a)-[r1]-(b)"));
    ops.push_back(match(second));
    auto rows = run_ops(ops);
    ASSERT_TRUE(rows) << rows.error().message();
    auto c = ids(*rows, "c");
    std::sort(c.begin(), c.end());
    EXPECT_EQ(c, (std::vector<std::int64_t>{1, 2, 3, 4})) << second;
  }
  // A later clause may match the same relationship again.
  OperatorSequence ops;
  ops.push_back(match("(a)-[r1]-(b)"));
  ops.push_back(match("(b)-[r2]-(c)", false, 1));
  auto rows = run_ops(ops);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->size(), 10u);
}

TEST_F(OperatorLoopTest, FinishAndStatement) {
  state.columns = {"x"};
  OperatorSequence ops;
  ops.push_back(match("(n)"));
  ops.push_back(op::Finish{});
  auto rows = run_ops(ops);
  ASSERT_TRUE(rows);
  EXPECT_TRUE(rows->empty());
  EXPECT_TRUE(state.columns.empty());
  EXPECT_TRUE(state.visible.empty());
}

TEST_F(OperatorLoopTest, CyclicJoinClosesTheCycle) {
  op::CyclicJoin join;
  join.patterns.emplace_back(pattern_of("(a)-[:T1]->(b)"), ScanAccessPath{});
  join.patterns.emplace_back(pattern_of("(a)-[:T1]->(c)"), ScanAccessPath{});
  join.patterns.emplace_back(pattern_of("(c)-[:T2]->(d)"), ScanAccessPath{});
  OperatorSequence ops;
  ops.push_back(std::move(join));
  auto rows = run_ops(ops);
  ASSERT_TRUE(rows) << rows.error().message();
  // b = 3 would bind relationship 1 -> 3 in two patterns of one clause.
  EXPECT_EQ(ids(*rows, "d"), (std::vector<std::int64_t>{4}));
  EXPECT_EQ(ids(*rows, "b"), (std::vector<std::int64_t>{2}));
  context.row_budget = 0;
  auto over = run_ops(ops);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), ErrorCode::ResultBudgetExceeded);
}

TEST_F(OperatorLoopTest, HistoryRowsPerSample) {
  graph::TemporalStore store;
  const types::PropertyId p1 = st::P(1);
  ASSERT_TRUE(store.declare({types::EntityKind::Node, 1, p1, graph::TemporalType::Integer, INT64_MAX / 2}, 0));
  ASSERT_TRUE(store.append(0, 1, {1, p1, 5, 1, types::ScalarValue::integer(10)}, 0));
  ASSERT_TRUE(store.append(0, 1, {1, p1, 2, 0, types::ScalarValue::integer(20)}, 0));
  TemporalReadView temporal(&store);
  ExecutionState with_history(view, &temporal);
  auto history = [](std::string variable, std::string property) {
    return op::History{HistoryClause{PropertyAccess{std::move(variable), std::move(property)}, Expression::integer(0),
                                     Expression::integer(10), "h"}};
  };
  auto run = [&](OperatorSequence ops, Rows rows) -> types::Result<Rows> {
    std::uint64_t i = 0;
    while (i < ops.size()) {
      auto step = QV_TRY(apply_operator_sequence_step(ops, i, std::move(rows), with_history, context, nullptr));
      rows = std::move(step.rows);
      i += step.consumed;
    }
    return rows;
  };
  // Node 1 has two samples, node 2 (same label) none.
  OperatorSequence ops;
  ops.push_back(match("(n:L1)"));
  ops.push_back(history("n", "p1"));
  auto rows = run(std::move(ops), Rows(1));
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->size(), 2u);
  const auto* first = (*rows)[0].get("h")->as_value()->as_map();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->find("time")->as_scalar()->as_integer(), 2);
  EXPECT_EQ(first->find("value")->as_scalar()->as_integer(), 20);
  EXPECT_TRUE(with_history.visible.contains("h"));

  // An unknown property fails even without rows.
  OperatorSequence unknown;
  unknown.push_back(history("n", "nowhere"));
  auto none = run(std::move(unknown), Rows{});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "temporal property is unknown");
  // Node 3 carries L2, for which p1 is not temporal.
  OperatorSequence other;
  other.push_back(match("(n:L2)"));
  other.push_back(history("n", "p1"));
  auto undeclared = run(std::move(other), Rows(1));
  ASSERT_FALSE(undeclared);
  EXPECT_EQ(undeclared.error().message(), "HISTORY property is not declared temporal for the entity target");
}

// ---- the host run, on hand-built plans that need no later operator

TEST_F(QueryEngineTest, HostRunRendersTheRowsAndRecordsDependencies) {
  PhysicalPlan plan;
  plan.operators.push_back(op::Match{pattern_of("(n:L1)"), ScanAccessPath{}, 0, false});
  DependencyStamp stamp{DependencyKind::Label, "L1"};
  plan.dependencies.push_back(stamp);
  auto out = run_host_plan(std::move(plan), context, nullptr, nullptr, false);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(row_count(*out), 2u);
  EXPECT_EQ(out->result.schema.at(0).first, "n");
  EXPECT_EQ(out->dependencies.predicates.at(stamp), 7u);  // the bookmark's index without a version
  EXPECT_FALSE(out->reoptimized);
}

TEST_F(QueryEngineTest, RowBudget) {
  PhysicalPlan plan;
  plan.operators.push_back(op::Match{pattern_of("(n)"), ScanAccessPath{}, 0, false});
  context.row_budget = 3;
  auto out = run_host_plan(std::move(plan), context, nullptr, nullptr, false);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), ErrorCode::ResultBudgetExceeded);
}

TEST_F(QueryEngineTest, CheckpointFarOffItsEstimateReoptimisesOnce) {
  struct Case {
    std::uint64_t estimate;
    bool reoptimized;
  };
  // Four nodes: estimates 4 and 1 are close enough (ratio 4), 0 and 32 are not.
  for (const Case c : {Case{4, false}, Case{1, false}, Case{0, true}, Case{32, true}}) {
    PhysicalPlan plan;
    plan.operators.push_back(op::Match{pattern_of("(n)"), ScanAccessPath{}, 0, false});
    op::CardinalityCheckpoint checkpoint;
    checkpoint.estimated_rows = c.estimate;
    plan.operators.push_back(checkpoint);
    plan.operators.push_back(checkpoint);  // a second far-off one never fires again
    auto out = run_host_plan(std::move(plan), context, nullptr, nullptr, false);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->reoptimized, c.reoptimized) << c.estimate;
    EXPECT_EQ(row_count(*out), 4u);
  }
}

// Count-only statistics (what the database keeps between writes) know no
// property values, so an equality is estimated at no rows and the first run
// re-optimises. The cached plan then carries the observed count: a run that
// sees about as many rows runs it as it is, one far off re-optimises again.
TEST_F(QueryEngineTest, ReoptimisedStatementCachesTheObservedCount) {
  const auto statistics = graph::StatisticsSnapshot::count_summary(graph::StoreIndexGraph(g), {});
  context.statistics = &statistics;
  struct Case {
    std::string_view text;
    std::int64_t v;
    bool reoptimized;
    std::vector<std::string> lines;
  };
  // Not a plain node scan, which would be read in one step past the checkpoint.
  constexpr std::string_view kLiteral = "MATCH (n:L1 {p1: 1})-[:T1]->(m) RETURN m.p1 AS v /* adapt */";
  constexpr std::string_view kParameter = "MATCH (n:L1 {p1: $v})-[:T1]->(m) RETURN m.p1 AS v /* adapt */";
  const Case cases[] = {
      {kLiteral, 0, true, {"2", "3"}},    {kLiteral, 0, false, {"2", "3"}}, {kParameter, 1, true, {"2", "3"}},
      {kParameter, 1, false, {"2", "3"}}, {kParameter, 2, true, {}},        {kParameter, 2, false, {}},
  };
  for (const Case& c : cases) {
    context.parameters.insert_or_assign("v", execution::ResultValue(types::ScalarValue::integer(c.v)));
    auto out = run(c.text);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->reoptimized, c.reoptimized) << c.text << " " << c.v;
    EXPECT_EQ(test::result_lines(out->result), c.lines) << c.text << " " << c.v;
  }
}

// A statement's plan comes from the plan cache and is shared by its runs: a
// run that settles a count or folds a constant settles its own copy, so the
// next run with other parameter values sees its own values (and its own
// errors), in every branch.
TEST_F(QueryEngineTest, RunsSettleTheirOwnCopyOfACachedPlan) {
  struct Case {
    std::string_view text;
    std::vector<std::pair<execution::ResultValue, std::vector<std::string>>> runs;
  };
  const auto integer = [](std::int64_t v) { return execution::ResultValue(types::ScalarValue::integer(v)); };
  const auto real = [](double v) { return execution::ResultValue(types::ScalarValue::float_(v)); };
  const Case cases[] = {
      {"UNWIND range(1, 5) AS x RETURN x LIMIT $v", {{integer(2), {"1", "2"}}, {integer(3), {"1", "2", "3"}}}},
      {"UNWIND range(1, 4) AS x RETURN x SKIP $v + 1", {{integer(2), {"4"}}, {integer(0), {"2", "3", "4"}}}},
      {"RETURN 0 AS x UNION ALL UNWIND range(1, 5) AS x RETURN x LIMIT $v",
       {{integer(1), {"0", "1"}}, {integer(2), {"0", "1", "2"}}}},
      {"UNWIND [1, 2, 3, 4] AS x RETURN percentileDisc(x, $v + 0.0) AS p",
       {{real(0.25), {"1"}}, {real(1.0), {"4"}}, {real(2.0), {}}, {real(0.5), {"2"}}}},
      {"MERGE (n:Fresh {k: $v + 1}) RETURN n.k AS k", {{integer(1), {"2"}}, {integer(5), {"6"}}}},
  };
  context.write_revision = g.revision() + 1;
  context.next_node_id = 1000;
  for (const Case& c : cases) {
    for (const auto& [value, lines] : c.runs) {
      context.parameters.insert_or_assign("v", value);
      auto out = run(c.text);
      if (lines.empty()) {
        EXPECT_FALSE(out) << c.text;
        continue;
      }
      ASSERT_TRUE(out) << c.text << ": " << out.error().message();
      EXPECT_EQ(test::result_lines(out->result), lines) << c.text;
    }
  }
}

}  // namespace
}  // namespace qv::cypher::exec::query_engine_test

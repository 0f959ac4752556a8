// MATCH ... LIMIT without ORDER BY stops walking once it has its rows: the
// rows are those of the operators one by one (the first paths in path
// order), and a product far too large to hold answers.
#include <gtest/gtest.h>

#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "cypher/exec/query_engine.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/store_test_util.h"
#include "support/allocation_counter.h"
#include "support/result_check.h"

namespace qv::cypher::exec::match_limit_test {
namespace {

namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;

// Ids that do not follow rows, self-loops and parallel relationships.
graph::GraphStore mixed_graph(std::uint64_t nodes, std::uint64_t edges) {
  graph::GraphStore g = st::declared_store();
  std::mt19937_64 rng(11);
  std::vector<std::uint64_t> ids(nodes);
  std::iota(ids.begin(), ids.end(), 1);
  std::shuffle(ids.begin(), ids.end(), rng);
  for (std::uint64_t id : ids) {
    std::vector<graph::StoreLabelId> labels;
    if (rng() % 2) labels.push_back(st::L(1));
    if (rng() % 3 == 0) labels.push_back(st::L(2));
    EXPECT_TRUE(
        g.apply(mu::InsertNode{st::node(id, labels, {{st::P(1), st::I(static_cast<std::int64_t>(rng() % 7))}})}));
  }
  std::vector<std::uint64_t> edge_ids(edges);
  std::iota(edge_ids.begin(), edge_ids.end(), 1);
  std::shuffle(edge_ids.begin(), edge_ids.end(), rng);
  for (std::size_t i = 0; i < edges; ++i) {
    std::uint64_t source = rng() % nodes + 1;
    std::uint64_t target = i % 20 == 0 ? source : rng() % nodes + 1;
    if (i % 20 == 1) source = 3, target = 5;
    EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(edge_ids[i], source, target, 1 + rng() % 2)}));
  }
  return g;
}

std::vector<std::vector<execution::ResultValue>> rows_of(const types::Result<ExecutionOutput>& out) {
  std::vector<std::vector<execution::ResultValue>> rows;
  if (!out) {
    ADD_FAILURE() << qv::test_support::error_of(out).message();
    return rows;
  }
  for (const auto& batch : out->result.batches) {
    for (std::size_t r = 0; r < batch.row_count; ++r) {
      std::vector<execution::ResultValue> row;
      for (const auto& column : batch.columns) row.push_back(column.values.at(r));
      rows.push_back(std::move(row));
    }
  }
  return rows;
}

// Each statement as written and with a filter after a WITH, which makes the
// operators run one by one and hold every match before the LIMIT.
TEST(MatchLimit, RowsAreTheFirstOfTheOperatorsOneByOne) {
  graph::GraphStore g = mixed_graph(40, 160);
  ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  const char* cases[] = {
      "MATCH (a)-->(b) RETURN id(a) AS x, id(b) AS y LIMIT 7",
      "MATCH (a)-[r]-(b) RETURN id(r) AS x, id(b) AS y LIMIT 33",
      "MATCH (a:L1), (b:L2) RETURN id(a) AS x, id(b) AS y LIMIT 25",
      "MATCH (a)-[r]-(b), (c)-[s]-(d) RETURN id(r) AS x, id(s) AS y LIMIT 40",
      "MATCH (a)-[r]->(b), (b)-[s]->(c) RETURN id(r) AS x, id(s) AS y LIMIT 12",
      "MATCH p = (a)-->(b)-->(c) RETURN length(p) AS x, id(c) AS y LIMIT 100000",
      "MATCH (a:L1) RETURN a.p1 AS x LIMIT 0",
      "MATCH (a:L1)-[r]->(b) WITH a, r, a.p1 AS k RETURN id(r) AS x, k LIMIT 9",
      "MATCH (a:L5), (b) RETURN id(b) AS x LIMIT 4",
      "MATCH (a)-[r]->(b) WITH *, 1 AS one RETURN id(r) AS x, one LIMIT 6",
      "UNWIND [3, 1, 2] AS k MATCH (a)-[r]->(b) WHERE a.p1 = k RETURN k, id(r) AS x LIMIT 17",
      "MATCH (a)-[r]-(b), (c)-[s]-(d) RETURN id(r) AS x, id(s) AS y SKIP 5 LIMIT 10",
  };
  for (int round = 0; round < 2; ++round) {
    for (const char* limited : cases) {
      std::string stepwise(limited);
      stepwise.insert(stepwise.find(" RETURN "), " WITH *, 0 AS zero WHERE zero = 0");
      EXPECT_EQ(rows_of(QueryEngine::execute(limited, context)), rows_of(QueryEngine::execute(stepwise, context)))
          << limited << " (round " << round << ")";
    }
    ASSERT_TRUE(g.compact());
  }
}

// The integers of the rows (null as -1), or the error's message.
std::string integers_of(const types::Result<ExecutionOutput>& out) {
  if (!out) return out.error().message();
  std::string text;
  for (const auto& row : rows_of(out)) {
    text += '[';
    for (const auto& v : row) {
      const auto* s = v.as_scalar();
      text += std::to_string(s && s->kind() == types::ValueKind::Integer ? s->as_integer() : -1) + ' ';
    }
    text += ']';
  }
  return text;
}

// A lone node scan under a LIMIT takes the host's fast paths (a bounded scan,
// or a filtered read node by node): they keep the first nodes by id, as the
// row operators do, whether or not the store's rows hold their ids
// ascending; so does the same scan with a CPU image attached, whose
// programs would take the image's rows in row order.
TEST(MatchLimit, NodeScansKeepTheFirstNodesById) {
  graph::GraphStore g = mixed_graph(60, 0);
  ASSERT_FALSE(g.node_ids_ascend());
  ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  const char* cases[] = {
      "MATCH (a:L1) RETURN id(a) AS x LIMIT 3",      "MATCH (a) RETURN id(a) AS x, a.p1 AS y SKIP 4 LIMIT 5",
      "MATCH (a:L1:L2) RETURN id(a) AS x LIMIT 2",   "MATCH (a:L2) WHERE a.p1 > 2 RETURN id(a) AS x LIMIT 4",
      "MATCH (a {p1: 3}) RETURN id(a) AS x LIMIT 3", "MATCH (a:L1) RETURN id(a) AS x LIMIT 1000",
  };
  for (int round = 0; round < 2; ++round) {
    execution::CpuBackend backend(execution::DeviceMemoryGovernor(1ULL << 32, 0));
    auto snapshot = g.snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().message();
    ASSERT_TRUE(backend.admit_project(
        execution::ResidentProjectImage::graph_only(types::Rc<graph::GraphSnapshot>::make(std::move(*snapshot)))));
    context.expected_bookmark = {0, g.revision()};
    for (const char* limited : cases) {
      std::string stepwise(limited);
      stepwise.insert(stepwise.find(" RETURN "), " WITH *, 0 AS zero WHERE zero = 0");
      context.backend = nullptr;
      const auto expected = integers_of(QueryEngine::execute(stepwise, context));
      EXPECT_NE(expected.find('['), std::string::npos) << limited << ": " << expected;
      EXPECT_EQ(integers_of(QueryEngine::execute(limited, context)), expected) << limited << " (round " << round << ")";
      context.backend = &backend;
      EXPECT_EQ(integers_of(QueryEngine::execute(limited, context)), expected)
          << limited << " with a CPU image (round " << round << ")";
      EXPECT_EQ(integers_of(QueryEngine::execute(stepwise, context)), expected)
          << stepwise << " with a CPU image (round " << round << ")";
    }
    context.backend = nullptr;
    ASSERT_TRUE(g.compact());
    ASSERT_TRUE(g.node_ids_ascend());
  }
}

// 64 billion triples: held whole they would be billions of rows; streamed,
// the LIMIT takes five and the walk stops, with a few allocations.
TEST(MatchLimit, AProductFarTooLargeToHoldAnswers) {
  graph::GraphStore g = mixed_graph(4000, 0);
  ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  // A SKIP before the LIMIT is walked past, not held.
  for (const char* text : {"MATCH (a), (b), (c) RETURN id(a) AS x, id(b) AS y, id(c) AS z LIMIT 5",
                           "MATCH (a), (b), (c) RETURN id(a) AS x, id(b) AS y, id(c) AS z SKIP 7 LIMIT 5"}) {
    qv::test_support::AllocationCounter counter;
    auto out = QueryEngine::execute(text, context);
    const std::size_t allocations = counter.count();
    ASSERT_EQ(rows_of(out).size(), 5u) << text;
    EXPECT_LT(allocations, 100000u) << text;
  }
}

}  // namespace
}  // namespace qv::cypher::exec::match_limit_test

// Whole statements through QueryEngine::execute with the real operator
// bodies: reads, ordering, aggregates, UNION, OPTIONAL MATCH and writes that
// stay on the statement overlay.
#include <gtest/gtest.h>

#include <set>

#include "engine_fixture.h"
#include "cypher/exec/query_engine.h"
#include "graph/store_test_util.h"

namespace qv::cypher::exec::query_engine_e2e_test {
namespace {

namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;
using types::ErrorCode;

class QueryEngineE2eTest : public ::testing::Test {
 protected:
  QueryEngineE2eTest() {
    context.graph = &g;
    context.names = &g.catalog();
    context.next_node_id = 1000;
    context.next_edge_id = 1000;
    context.write_revision = 8;
    context.expected_bookmark = {1, 7};
  }

  std::vector<std::string> rows(std::string_view query) { return test::engine_lines(query, context); }

  graph::GraphStore g = test::engine_fixture_store();
  ExecutionContext context;
};

using Lines = std::vector<std::string>;

TEST_F(QueryEngineE2eTest, Reads) {
  EXPECT_EQ(rows("MATCH (n:L1) RETURN n.p1 AS x ORDER BY x DESC"), (Lines{"2", "1"}));
  EXPECT_EQ(rows("MATCH (n) WHERE n.p1 > 1 RETURN n.p1 ORDER BY n.p1"), (Lines{"2", "3"}));
  EXPECT_EQ(rows("MATCH (a:L1)-[:T1]->(b) RETURN b.p1 ORDER BY b.p1"), (Lines{"2", "3"}));
  EXPECT_EQ(rows("MATCH (n) RETURN sum(n.p1) AS s, count(n.p1) AS c"), (Lines{"6,3"}));
  EXPECT_EQ(rows("MATCH (n) WITH labels(n) AS l, count(*) AS c RETURN size(l) AS s, c ORDER BY c, s"),
            (Lines{"0,1", "1,1", "1,2"}));
  EXPECT_EQ(rows("MATCH (n) RETURN n.p1 ORDER BY n.p1 SKIP 1 LIMIT 2"), (Lines{"2", "3"}));
}

TEST_F(QueryEngineE2eTest, FusedFilteredScanStopsAtItsLimitAndKeepsItsColumns) {
  EXPECT_EQ(rows("MATCH (n) WHERE n.p1 >= 1 RETURN n.p1 AS v LIMIT 2"), (Lines{"1", "2"}));
  EXPECT_EQ(rows("MATCH (n) WHERE n.p1 >= 1 RETURN n.p1 AS v SKIP 2"), (Lines{"3"}));
  auto out = QueryEngine::execute("MATCH (n:L1 {p1: 1}) RETURN n LIMIT 0", context);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->result.schema.size(), 1u);
  EXPECT_EQ(out->result.schema[0].first, "n");
  auto bad = QueryEngine::execute("MATCH (n) WHERE n.p1 RETURN n", context);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code(), ErrorCode::QueryType);
}

TEST_F(QueryEngineE2eTest, OptionalMatchAppliesItsWhereBeforeNullExtension) {
  EXPECT_EQ(rows("MATCH (a:L1) OPTIONAL MATCH (a)-[:T1]->(b) WHERE b.p1 = 3 RETURN a.p1, b.p1 ORDER BY a.p1"),
            (Lines{"1,3", "2,null"}));
}

TEST_F(QueryEngineE2eTest, ExistsSubqueriesSeeTheOuterRow) {
  EXPECT_EQ(rows("MATCH (a) WHERE EXISTS { MATCH (a)-[:T1]->(b) WHERE b.p1 = 3 } RETURN a.p1"), (Lines{"1"}));
  EXPECT_EQ(rows("MATCH (a) WHERE NOT EXISTS { MATCH (a)-->() } RETURN a.p1 ORDER BY a.p1"), (Lines{"2", "null"}));
  EXPECT_EQ(rows("MATCH (a:L1) RETURN a.p1, EXISTS { MATCH (a)<--() } AS has_in ORDER BY a.p1"),
            (Lines{"1,false", "2,true"}));
}

TEST_F(QueryEngineE2eTest, UnwindAndUnion) {
  EXPECT_EQ(rows("UNWIND range(1, 1000000000) AS i RETURN i LIMIT 3"), (Lines{"1", "2", "3"}));
  // A null bound is null on every route, LIMIT or not.
  EXPECT_EQ(rows("UNWIND range(null, 3) AS x RETURN x LIMIT 1"), Lines{});
  EXPECT_EQ(rows("RETURN 1 AS x UNION RETURN 1 AS x"), (Lines{"1"}));
  EXPECT_EQ(rows("RETURN 1 AS x UNION ALL RETURN 1 AS x"), (Lines{"1", "1"}));
  EXPECT_EQ(rows("RETURN 1 AS x UNION RETURN 1 AS x UNION RETURN 2 AS x"), (Lines{"1", "2"}));
}

TEST_F(QueryEngineE2eTest, WritesStayOnTheStatementOverlay) {
  const auto nodes_before = g.node_count_in_layers(graph::LayerMask::all());
  auto out = QueryEngine::execute("CREATE (n:L1 {p1: 9}) RETURN n.p1", context);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_FALSE(out->graph_mutations.empty());
  EXPECT_EQ(out->result.statistics[static_cast<std::size_t>(UpdateCounter::NodesCreated)], 1u);
  EXPECT_EQ(g.node_count_in_layers(graph::LayerMask::all()), nodes_before);
  // Later operators of the statement see the write.
  EXPECT_EQ(rows("CREATE (:L1 {p1: 7}) WITH 1 AS one MATCH (n:L1) RETURN count(n)"), (Lines{"3"}));

  // A failing statement returns nothing, and the context is as it was.
  auto failed = QueryEngine::execute("CREATE (n:L1) WITH n RETURN 1 / 0", context);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(context.pending_graph_mutations.empty());

  auto deleted = QueryEngine::execute("MATCH (n:L2) DETACH DELETE n", context);
  ASSERT_TRUE(deleted) << deleted.error().message();
  EXPECT_EQ(deleted->result.statistics[static_cast<std::size_t>(UpdateCounter::NodesDeleted)], 1u);
  EXPECT_EQ(deleted->result.statistics[static_cast<std::size_t>(UpdateCounter::RelationshipsDeleted)], 2u);
  EXPECT_FALSE(deleted->dependencies.predicates.empty());
}

TEST_F(QueryEngineE2eTest, WritingStatementsRecordWhatTheyRead) {
  using D = EntityDependency;
  auto read_set = [&](const char* text) {
    auto out = QueryEngine::execute(text, context);
    EXPECT_TRUE(out) << text << ": " << (out ? "" : out.error().message());
    std::set<D> entities;
    if (out) {
      for (const auto& [entity, revision] : out->dependencies.entities) entities.insert(entity);
    }
    return entities;
  };
  // The MATCH walk records the nodes and relationships it accepts.
  auto walked = read_set("MATCH (a:L1)-[r:T1]->(b:L2) SET b.seen = 1");
  for (D d : {D::node(1), D::node(3), D::relationship(101)}) EXPECT_TRUE(walked.contains(d)) << d.id;
  EXPECT_FALSE(walked.contains(D::relationship(102)));
  // A pattern predicate and an EXISTS body read for the statement too.
  auto predicate = read_set("MATCH (n:L2) WHERE (n)-[:T2]->() SET n.seen = 1");
  EXPECT_TRUE(predicate.contains(D::relationship(102)));
  EXPECT_TRUE(predicate.contains(D::node(4)));
  auto exists = read_set("MATCH (n:L2) WHERE EXISTS { MATCH (n)-[:T2]->(m) } SET n.seen = 1");
  EXPECT_TRUE(exists.contains(D::relationship(102)));
  EXPECT_TRUE(exists.contains(D::node(4)));
  // A reading statement is never validated, so it records no entities.
  EXPECT_TRUE(read_set("MATCH (a)-[r]->(b) RETURN b").empty());
}

// UNWIND straight into a CREATE with nothing after it runs element by
// element; it must write exactly what the row-set form writes (the same
// statement with a RETURN after it) and fail the same way.
TEST_F(QueryEngineE2eTest, UnwindIntoCreateWritesWhatTheRowSetFormWrites) {
  using execution::ResultValue;
  ResultValue::List rows;
  for (std::int64_t i = 0; i < 3; ++i) {
    std::vector<ResultValue::Map::Entry> entries;
    entries.emplace_back("id", ResultValue(types::ScalarValue::integer(i)));
    entries.emplace_back("tags", ResultValue(ResultValue::List{ResultValue(types::ScalarValue::string("t"))}));
    rows.emplace_back(ResultValue::Map::from_entries(std::move(entries)));
  }
  context.parameters.emplace("rows", ResultValue(std::move(rows)));
  context.parameters.emplace("flat", ResultValue(ResultValue::List{ResultValue(types::ScalarValue::integer(4)),
                                                                   ResultValue(types::ScalarValue::integer(5))}));
  const std::vector<std::string> statements = {
      "UNWIND $rows AS r CREATE (:P {id: r.id, tags: r.tags})",
      "UNWIND $flat AS x CREATE (n:P:New {x: x})",
      // Pattern variables are bound anew for every element.
      "UNWIND $rows AS r CREATE (a:P {id: r.id})-[:T {w: r.id}]->(b:Q)",
      "UNWIND range(1, 3) AS i CREATE p = (:P {i: i})<-[:T]-(:Q {i: i})",
      // A node bound before the UNWIND is the same node for every element.
      "MATCH (a:L1) UNWIND [1, 2] AS i CREATE (a)-[:T1 {i: i}]->(:N {i: i})",
      "UNWIND null AS x CREATE (:P)",
      "UNWIND [] AS x CREATE (:P)",
  };
  // Parameter rows of leaves only are copied on a shorter path than nested
  // ones: they must write what the same rows written out as literals write.
  ResultValue::List flat_rows, pairs;
  for (std::int64_t i = 0; i < 2; ++i) {
    std::vector<ResultValue::Map::Entry> entries;
    entries.emplace_back("name", ResultValue(types::ScalarValue::string(fmt::format("n{}", i))));
    entries.emplace_back("id", ResultValue(types::ScalarValue::integer(i)));
    entries.emplace_back("none", ResultValue());
    flat_rows.emplace_back(ResultValue::Map::from_entries(std::move(entries)));
    pairs.emplace_back(ResultValue::List{ResultValue(types::ScalarValue::integer(i)),
                                         ResultValue(types::ScalarValue::integer(i + 10))});
  }
  context.parameters.emplace("flat_rows", ResultValue(std::move(flat_rows)));
  context.parameters.emplace("pairs", ResultValue(std::move(pairs)));
  const std::vector<std::pair<std::string, std::string>> as_literals = {
      {"UNWIND $flat_rows AS r CREATE (:P {id: r.id, name: r.name, none: r.none, keys: keys(r)})",
       "UNWIND [{id: 0, name: 'n0', none: null}, {none: null, name: 'n1', id: 1}] AS r "
       "CREATE (:P {id: r.id, name: r.name, none: r.none, keys: keys(r)})"},
      {"UNWIND $pairs AS p CREATE (:P {first: p[0], all: p})",
       "UNWIND [[0, 10], [1, 11]] AS p CREATE (:P {first: p[0], all: p})"},
  };
  for (const auto& [parameter, literal] : as_literals) {
    auto from_parameter = QueryEngine::execute(parameter, context);
    ASSERT_TRUE(from_parameter) << parameter << ": " << from_parameter.error().message();
    auto from_literal = QueryEngine::execute(literal, context);
    ASSERT_TRUE(from_literal) << literal << ": " << from_literal.error().message();
    EXPECT_EQ(from_parameter->graph_mutations, from_literal->graph_mutations) << parameter;
  }

  for (const auto& text : statements) {
    auto fused = QueryEngine::execute(text, context);
    ASSERT_TRUE(fused) << text << ": " << fused.error().message();
    auto row_set = QueryEngine::execute(text + " RETURN 1 AS one", context);
    ASSERT_TRUE(row_set) << text << ": " << row_set.error().message();
    EXPECT_EQ(fused->graph_mutations, row_set->graph_mutations) << text;
    EXPECT_EQ(fused->result.statistics, row_set->result.statistics) << text;
  }

  struct Failure {
    std::string text;
    std::uint64_t budget;
    std::string message;
  };
  const std::vector<Failure> failures = {
      {"UNWIND $missing AS r CREATE (:P)", UINT64_MAX, "parameter `$missing` is missing"},
      {"UNWIND 5 AS r CREATE (:P)", UINT64_MAX, "UNWIND expression must be a list"},
      // The row budget is UNWIND's: it fails before the first row's error.
      {"UNWIND [1, 2, 3] AS i CREATE (:P {k: 1 / (i - 1)})", 2, "query row budget exceeded"},
      {"UNWIND $rows AS r CREATE (:P {k: r.id})", 2, "query row budget exceeded"},
  };
  for (const auto& f : failures) {
    context.row_budget = f.budget;
    auto fused = QueryEngine::execute(f.text, context);
    auto row_set = QueryEngine::execute(f.text + " RETURN 1 AS one", context);
    ASSERT_FALSE(fused) << f.text;
    ASSERT_FALSE(row_set) << f.text;
    EXPECT_EQ(fused.error().message(), f.message) << f.text;
    EXPECT_EQ(fused.error().message(), row_set.error().message()) << f.text;
  }
}

}  // namespace
}  // namespace qv::cypher::exec::query_engine_e2e_test

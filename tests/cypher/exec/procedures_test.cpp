// CALL: the built-in graph procedures through whole statements, and stored
// procedures through the CALL operator.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <string>
#include <tuple>

#include "cypher/exec/procedures.h"
#include "cypher/exec/query_engine.h"
#include "engine_fixture.h"
#include "row_fixture.h"

namespace qv::cypher::exec::procedures_test {
namespace {

using types::ErrorCode;
using Lines = std::vector<std::string>;

class GraphProcedureTest : public ::testing::Test {
 protected:
  GraphProcedureTest() {
    context.graph = &g;
    context.names = &g.catalog();
    context.next_node_id = 1000;
    context.next_edge_id = 1000;
    context.write_revision = 8;
  }

  Lines rows(std::string_view query) { return test::engine_lines(query, context); }

  void expect_failure(std::string_view query, std::string_view message, ErrorCode code) {
    test::expect_engine_failure(query, context, message, code);
  }

  // Nodes 1..4 (p1 = id for 1..3); 1->2, 1->3, 3->4.
  graph::GraphStore g = test::engine_fixture_store();
  ExecutionContext context;
};

TEST_F(GraphProcedureTest, TraversalsAndDegrees) {
  EXPECT_EQ(rows("CALL graph.degree() YIELD node, outDegree, inDegree, degree "
                 "RETURN node.p1, outDegree, inDegree, degree"),
            (Lines{"1,2,0,2", "2,0,1,1", "3,1,1,2", "null,0,1,1"}));
  EXPECT_EQ(rows("MATCH (s {p1: 1}) CALL graph.bfs(s) YIELD node, distance RETURN node.p1, distance"),
            (Lines{"1,0", "2,1", "3,1", "null,2"}));
  // A stable id works as well as a node; a node without outgoing
  // relationships reaches only itself.
  EXPECT_EQ(rows("CALL graph.bfs(2) YIELD node AS n, distance RETURN n.p1, distance"), (Lines{"2,0"}));
  EXPECT_EQ(rows("CALL graph.dfs(1) YIELD node, order RETURN node.p1, order"), (Lines{"1,0", "2,1", "3,2", "null,3"}));
  EXPECT_EQ(rows("CALL graph.shortestpath(1, 4) YIELD path, cost RETURN length(path), cost"), (Lines{"2,2"}));
  EXPECT_EQ(rows("CALL graph.shortestpath(1, 1) YIELD path, cost RETURN length(path), cost"), (Lines{"0,0"}));
  EXPECT_EQ(rows("CALL graph.shortestpath(2, 1) YIELD cost RETURN cost"), Lines{});
  EXPECT_EQ(rows("CALL graph.dijkstra(1) YIELD node, cost, predecessor "
                 "RETURN node.p1, toInteger(cost), predecessor.p1"),
            (Lines{"1,0,null", "2,1,1", "3,1,1", "null,2,3"}));
}

TEST_F(GraphProcedureTest, ComponentsRankingAndCohesion) {
  EXPECT_EQ(rows("CALL graph.wcc() YIELD node, component RETURN node.p1, component"),
            (Lines{"1,0", "2,0", "3,0", "null,0"}));
  EXPECT_EQ(rows("CALL graph.scc() YIELD node, component RETURN node.p1, component"),
            (Lines{"1,0", "2,1", "3,2", "null,3"}));
  EXPECT_EQ(rows("CALL graph.trianglecount()"), (Lines{"0"}));
  EXPECT_EQ(rows("CALL graph.kcore() YIELD core RETURN core"), (Lines{"1", "1", "1", "1"}));
  EXPECT_EQ(rows("CALL graph.clusteringcoefficient() YIELD coefficient RETURN toInteger(coefficient)"),
            (Lines{"0", "0", "0", "0"}));
  EXPECT_EQ(rows("CALL graph.louvain() YIELD community RETURN count(DISTINCT community) >= 1"), (Lines{"true"}));
  EXPECT_EQ(rows("CALL graph.pagerank() YIELD score RETURN toInteger(round(sum(score) * 1000))"), (Lines{"1000"}));
  EXPECT_EQ(rows("CALL GRAPH.PageRank(0.85, 1e-9, 20) YIELD node RETURN count(node)"), (Lines{"4"}));
}

// Groups keyed by an integer column of the result and counting rows, as the
// same groups keyed by a computed copy of the column: groups met first in
// the middle of the rows, input rows whose results meet the groups again,
// and keys the fast form does not take.
TEST_F(GraphProcedureTest, GroupsByAnIntegerColumnCountAsByAComputedKey) {
  const std::string more = "UNWIND range(1, 40) AS i CREATE (:X {i: i}) WITH count(*) AS made ";
  const struct {
    std::string query;  // `$k` the key: the column, then its computed copy
    Lines expected;     // empty: only compared
  } cases[] = {
      {"CALL graph.degree() YIELD degree RETURN $k AS d, count(*) AS c ORDER BY d", {"1,2", "2,2"}},
      {"CALL graph.degree() YIELD node, degree RETURN $k AS d, count(*) AS c, count(*) * 10 + 1 AS e ORDER BY d",
       {"1,2,21", "2,2,21"}},
      {"UNWIND [1, 2, 3] AS x CALL graph.degree() YIELD degree RETURN $k AS d, count(*) AS c ORDER BY d",
       {"1,6", "2,6"}},
      {"CALL graph.degree() YIELD degree RETURN DISTINCT $k AS d ORDER BY d", {"1", "2"}},
      {more + "CALL graph.wcc() YIELD component RETURN $k AS w, count(*) AS c ORDER BY c DESC, w LIMIT 3",
       {"0,4", "1,1", "2,1"}},
      {more + "CALL graph.scc() YIELD component RETURN $k AS s, count(*) AS c ORDER BY s", {}},
      {more + "UNWIND [1, 2] AS x CALL graph.wcc() YIELD component RETURN $k AS w, count(*) AS c ORDER BY w", {}},
      {more + "CALL graph.wcc() YIELD component RETURN $k AS w, count(*) AS c, count(component) AS d ORDER BY w", {}},
      {"UNWIND [1, 2] AS x CALL graph.degree() YIELD degree RETURN x, $k AS d, count(*) AS c ORDER BY x, d", {}},
  };
  auto with_key = [](std::string query, std::string_view key) {
    for (std::size_t at; (at = query.find("$k")) != std::string::npos;) query.replace(at, 2, key);
    return query;
  };
  for (const auto& c : cases) {
    const std::string column = c.query.find("wcc") != std::string::npos   ? "component"
                               : c.query.find("scc") != std::string::npos ? "component"
                                                                          : "degree";
    const Lines fast = rows(with_key(c.query, column));
    EXPECT_EQ(fast, rows(with_key(c.query, column + " + 0"))) << c.query;
    if (!c.expected.empty()) {
      EXPECT_EQ(fast, c.expected) << c.query;
    }
  }
}

// Aggregates of a float column of the result without grouping keys, as the
// same aggregates of a computed copy of it; one input row and several.
TEST_F(GraphProcedureTest, AggregatesOfAFloatColumnAsOfAComputedCopy) {
  const std::string more = "UNWIND range(1, 40) AS i CREATE (:X {i: i}) WITH count(*) AS made ";
  // Floats compared as their text (the lines show numbers only as integers).
  const std::string cases[] = {
      "CALL graph.pagerank() YIELD score RETURN count(*), toString(min($v)), toString(max($v)), "
      "toString(sum($v)), toString(avg($v)), count($v)",
      "CALL graph.pagerank() YIELD node, score RETURN count(DISTINCT $v), count(*) * 2",
      "CALL graph.pagerank(0.85, 1e-9, 3) YIELD score RETURN toString(max($v)), toString(sum($v))",
      "UNWIND [1, 2] AS x CALL graph.pagerank() YIELD score RETURN count(*), toString(sum($v)), toString(min($v))",
      "UNWIND [1, 2, 3] AS x CALL graph.pagerank(0.85, 1e-9, 4) YIELD score "
      "RETURN toString(min($v)), toString(max($v))",
      "CALL graph.clusteringcoefficient() YIELD coefficient AS score RETURN toString(max($v)), count(DISTINCT $v)",
      "CALL graph.clusteringcoefficient() YIELD coefficient AS score RETURN toString(min($v)), toString(max($v))",
      more + "CALL graph.pagerank() YIELD score RETURN toString(max($v)), toString(avg($v))",
      // Sums and averages over many blocks of input rows, each block's
      // floats added after the last's.
      "UNWIND [1, 2, 3] AS x CALL graph.pagerank(0.85, 1e-9, 4) YIELD score "
      "RETURN toString(sum($v)), toString(avg($v)), count(*)",
      "UNWIND range(1, 9) AS x CALL graph.pagerank() YIELD score RETURN toString(avg($v)), toString(sum($v))",
      "CALL graph.pagerank() YIELD score RETURN toString(sum(DISTINCT $v)), toString(avg(DISTINCT $v))",
      "CALL graph.clusteringcoefficient() YIELD coefficient AS score RETURN toString(sum($v)), toString(avg($v))",
      "MATCH (n:Missing) CALL graph.pagerank() YIELD score RETURN sum($v), avg($v), count(*)",
  };
  // Nodes enough for blocks of many scores, the highest early.
  namespace st = qv::graph::store_test;
  namespace mu = qv::graph::mutation;
  for (std::uint64_t id = 5; id < 65; ++id) ASSERT_TRUE(g.apply(mu::InsertNode{st::node(id)}));
  for (std::uint64_t id = 5; id < 65; ++id) ASSERT_TRUE(g.apply(mu::InsertEdge{st::edge(200 + id, id, 5 + id % 7, 1)}));
  auto with_value = [](std::string query, std::string_view value) {
    for (std::size_t at; (at = query.find("$v")) != std::string::npos;) query.replace(at, 2, value);
    return query;
  };
  for (const std::string& query : cases) {
    const Lines fast = rows(with_value(query, "score"));
    ASSERT_EQ(fast.size(), 1u) << query;
    EXPECT_EQ(fast, rows(with_value(query, "score * 1"))) << query;
  }
}

TEST_F(GraphProcedureTest, StatementWritesAreSeen) {
  // A relationship created by the statement is present; a deleted node's
  // relationships are gone.
  EXPECT_EQ(rows("MATCH (a {p1: 2}), (b {p1: 1}) CREATE (a)-[:T1]->(b) WITH count(*) AS c "
                 "CALL graph.scc() YIELD node, component RETURN node.p1, component"),
            (Lines{"1,0", "2,0", "3,1", "null,2"}));
  EXPECT_EQ(rows("MATCH (n {p1: 3}) DETACH DELETE n WITH count(*) AS c "
                 "CALL graph.wcc() YIELD node, component RETURN node.p1, component"),
            (Lines{"1,0", "2,0", "null,1"}));
}

TEST_F(GraphProcedureTest, YieldAndRowShapes) {
  // Without YIELD inside a query, every input row is repeated per result row.
  EXPECT_EQ(rows("UNWIND [1, 2] AS x CALL graph.wcc() RETURN x"), (Lines{"1", "1", "1", "1", "2", "2", "2", "2"}));
  // No input rows: nothing runs, the columns still exist.
  auto out = QueryEngine::execute("CALL graph.pagerank() YIELD score AS s", context);
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->result.schema.size(), 1u);
  EXPECT_EQ(out->result.schema[0].first, "s");
}

TEST_F(GraphProcedureTest, ArgumentErrors) {
  const struct {
    const char* query;
    const char* message;
    ErrorCode code;
  } cases[] = {
      {"CALL graph.bfs(-1)", "graph procedure node argument must be a node or non-negative stable node ID",
       ErrorCode::QueryType},
      {"CALL graph.bfs('x')", "graph procedure node argument must be a node or non-negative stable node ID",
       ErrorCode::QueryType},
      {"CALL graph.bfs(77)", "graph procedure node is not visible", ErrorCode::QueryType},
      {"CALL graph.dijkstra(1, null)", "graph.dijkstra weight property must be a string", ErrorCode::QueryType},
      {"CALL graph.dijkstra(1, 'nope')", "graph.dijkstra weight property is unknown", ErrorCode::QueryType},
      {"CALL graph.dijkstra(1, 'p1')", "graph.dijkstra weight must be a present numeric relationship property",
       ErrorCode::QueryType},
      {"CALL graph.pagerank(0.85, 1e-9, 0)", "invalid PageRank configuration", ErrorCode::QueryType},
      {"CALL graph.pagerank(1.5, 1e-9, 5)", "invalid PageRank configuration", ErrorCode::QueryType},
      {"CALL graph.pagerank('a', 1e-9, 5)", "numeric value required", ErrorCode::QueryType},
      {"CALL graph.pagerank(0.85, 1e-9, 2.5)", "graph.pagerank maximum iterations must be an integer",
       ErrorCode::QueryType},
      {"CALL graph.pagerank(0.85, 1e-9, -1)", "graph.pagerank maximum iterations must be positive",
       ErrorCode::QueryType},
  };
  for (const auto& c : cases) expect_failure(c.query, c.message, c.code);
  // A deleted node's id is not visible.
  expect_failure("MATCH (n {p1: 2}) DETACH DELETE n WITH count(*) AS c CALL graph.bfs(2) YIELD node RETURN node",
                 "graph procedure node is not visible", ErrorCode::QueryType);
}

TEST_F(GraphProcedureTest, RowBudgetAndCancellation) {
  context.row_budget = 3;
  expect_failure("CALL graph.wcc()", "graph procedure result exceeds the query row budget",
                 ErrorCode::ResultBudgetExceeded);
  context.row_budget = UINT64_MAX;
  context.deadline = types::MonotonicClock::now();
  expect_failure("CALL graph.wcc()", "query execution deadline exceeded", ErrorCode::DeadlineExceeded);
}

// Output rows against the same rows bound one name at a time: the selected
// names land in their sorted places among the input's (before, between,
// after, or replacing one), each row is its own, and the input is kept.
TEST(ProcedureOutputRows, MatchRowsBoundOneNameAtATime) {
  auto integer = [](std::int64_t v) { return BindingValue(ResultValue(types::ScalarValue::integer(v))); };
  struct Case {
    std::vector<std::string> input;
    SelectedColumns selected;
  };
  const std::vector<Case> cases = {
      {{}, {{"node", "node"}, {"distance", "distance"}}},
      {{"a"}, {{"node", "node"}, {"distance", "distance"}}},
      {{"m", "zz"}, {{"distance", "d"}, {"node", "n"}}},
      {{"b", "d", "f"}, {{"node", "e"}, {"distance", "a"}}},
      {{"d", "x"}, {{"distance", "d"}}},
      {{"q"}, {{"node", "x"}, {"distance", "x"}}},
      {{"q"}, {}},
  };
  ProcedureResult result;
  result.names = {"node", "distance"};
  result.columns.push_back(ProcedureColumn::of_rows({7, 3, 9}));
  result.columns.push_back(ProcedureColumn::of_integers({0, 1, 1}));
  const AlgorithmGraph none;
  for (const Case& c : cases) {
    Row input;
    for (std::size_t i = 0; i < c.input.size(); ++i) input.insert(c.input[i], integer(100 + std::int64_t(i)));
    const Row kept = input;
    Rows out(1, input);  // rows already there stay first
    ASSERT_TRUE(append_procedure_rows(out, input, result, c.selected, none));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], kept);
    for (std::size_t i = 0; i < 3; ++i) {
      Row want = input;
      for (const auto& [column, alias] : c.selected) {
        want.insert(alias, column == "node" ? BindingValue::node(result.columns[0].ordinals[i])
                                            : integer(result.columns[1].integers[i]));
      }
      EXPECT_EQ(out[i + 1], want) << "case of " << c.input.size() << " input names, row " << i;
      ASSERT_EQ(out[i + 1].size(), want.size());
      for (std::size_t k = 0; k < want.size(); ++k) EXPECT_EQ(out[i + 1][k].first, want[k].first);
      EXPECT_FALSE(out[i + 1].shares_entries());
    }
    EXPECT_EQ(input, kept);
    // A change to one made row leaves the others and the input alone.
    out[1].insert("~", integer(-1));
    EXPECT_EQ(out[2].get("~"), nullptr);
    EXPECT_EQ(input.get("~"), nullptr);
  }
  // A selected column the result lacks is an error, and appends nothing.
  Rows out;
  EXPECT_FALSE(append_procedure_rows(out, Row(), result, {{"score", "score"}}, none));
  EXPECT_TRUE(out.empty());
}

TEST(GraphProcedurePlan, FindsBuiltinCalls) {
  auto clauses = testing::parse_clauses("CALL Graph.wcc()");
  ASSERT_EQ(clauses.size(), 1u);
  std::vector<PhysicalOperator> ops;
  ops.emplace_back(op::Call{std::get<clause::Call>(clauses[0]).call});
  EXPECT_TRUE(plan_has_builtin_graph_procedure(ops));
  auto stored = testing::parse_clauses("CALL lib.rank()");
  ops.clear();
  ops.emplace_back(op::Call{std::get<clause::Call>(stored[0]).call});
  EXPECT_FALSE(plan_has_builtin_graph_procedure(ops));
}

// The projection read straight from the store agrees with the one read
// through a changed view, with and without logged adjacency changes, and
// shares the store's CSRs when everything is visible and nothing is logged.
TEST(AlgorithmGraphBuild, StoreProjectionMatchesTheViewProjection) {
  namespace st = graph::store_test;
  namespace mu = graph::mutation;
  auto columns = [](const graph::Csr& c) {
    return std::make_tuple(std::vector<std::uint32_t>(c.offsets().begin(), c.offsets().end()),
                           std::vector<std::uint32_t>(c.neighbors().begin(), c.neighbors().end()),
                           std::vector<std::uint32_t>(c.edges().begin(), c.edges().end()));
  };
  ExecutionContext context;
  auto check = [&](const graph::GraphStore& g, LayerMask layers) {
    GraphReadView plain(g);
    auto direct = build_algorithm_graph(plain, layers, true, context);
    ASSERT_TRUE(direct) << direct.error().message();
    // A property write makes the view changed, so it projects entity by
    // entity through the view.
    GraphReadView changed(g);
    ASSERT_TRUE(changed.apply(mu::SetNodeProperty{st::N(1), st::P(1), st::I(9), g.revision() + 1}));
    auto reference = build_algorithm_graph(changed, layers, true, context);
    ASSERT_TRUE(reference) << reference.error().message();
    EXPECT_EQ(direct->visible, reference->visible);
    EXPECT_EQ(direct->ordinal, reference->ordinal);
    EXPECT_EQ(columns(direct->outgoing), columns(reference->outgoing));
    EXPECT_EQ(columns(direct->incoming), columns(reference->incoming));
    // Components joined over the store's adjacency: the nodes and ids of the
    // search over the algorithm graph.
    auto joined = store_weak_components(g, layers, context);
    ASSERT_TRUE(joined) << joined.error().message();
    auto searched = graph::weakly_connected_components_cancellable(reference->outgoing, reference->incoming, context);
    ASSERT_TRUE(searched) << searched.error().message();
    EXPECT_EQ(joined->nodes.visible, reference->visible);
    EXPECT_EQ(joined->nodes.ordinal, reference->ordinal);
    EXPECT_EQ(joined->components, searched->components);
  };
  graph::GraphStore g = st::declared_store();
  for (std::uint64_t id = 1; id <= 6; ++id) {
    ASSERT_TRUE(g.apply(mu::InsertNode{st::node(id, {}, {}, 1, id == 5 ? Layer::KNOWLEDGE : Layer::OBSERVED)}));
  }
  // Parallel relationships, a self-loop, one into the knowledge node, one of
  // the knowledge layer, one to a node deleted below and one deleted itself.
  const std::vector<std::array<std::uint64_t, 3>> edges = {{10, 1, 2}, {11, 1, 2}, {12, 2, 2}, {13, 3, 5}, {14, 4, 1},
                                                           {15, 2, 6}, {16, 6, 3}, {17, 3, 1}, {18, 4, 3}};
  for (const auto& [id, s, t] : edges) {
    ASSERT_TRUE(g.apply(mu::InsertEdge{st::edge(id, s, t, 1, {}, 1, id == 18 ? Layer::KNOWLEDGE : Layer::OBSERVED)}));
  }
  graph::GraphStore everything = g;
  ASSERT_TRUE(g.apply(mu::DeleteNode{st::N(6), true, 2}));
  ASSERT_TRUE(g.apply(mu::DeleteEdge{st::E(17), 2}));
  for (const LayerMask layers : {LayerMask::observed(), LayerMask::all()}) {
    check(g, layers);
    check(everything, layers);
  }
  ASSERT_TRUE(g.compact());
  ASSERT_TRUE(everything.compact());
  for (const LayerMask layers : {LayerMask::observed(), LayerMask::all()}) {
    check(g, layers);
    check(everything, layers);
  }
  // A short change log after compaction: rows merge the log.
  ASSERT_TRUE(g.apply(mu::InsertEdge{st::edge(19, 2, 4, 1, {}, 3)}));
  ASSERT_TRUE(g.apply(mu::DeleteEdge{st::E(10), 3}));
  for (const LayerMask layers : {LayerMask::observed(), LayerMask::all()}) check(g, layers);
  GraphReadView view(everything);
  auto shared = build_algorithm_graph(view, LayerMask::all(), true, context);
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->outgoing.neighbors().data(), everything.adjacency().outgoing().neighbors().data());
  EXPECT_EQ(shared->incoming.edges().data(), everything.adjacency().incoming().edges().data());
  EXPECT_EQ(shared->visible, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5}));
}

// Components over many small ones: a store of 300 nodes whose relationships
// join them in chains that point both ways, with nodes and relationships
// deleted and some in another layer, read before compaction (every row from
// the change log), after it, and with a short log after it. The join over the
// store's adjacency gives the ids of the search over the algorithm graph.
TEST(AlgorithmGraphBuild, StoreComponentsMatchTheSearch) {
  namespace st = graph::store_test;
  namespace mu = graph::mutation;
  ExecutionContext context;
  graph::GraphStore g = st::declared_store();
  constexpr std::uint64_t kNodes = 300;
  for (std::uint64_t id = 1; id <= kNodes; ++id)
    ASSERT_TRUE(g.apply(mu::InsertNode{st::node(id, {}, {}, 1, id % 23 == 0 ? Layer::KNOWLEDGE : Layer::OBSERVED)}));
  std::uint64_t next_edge = 1000;
  // Node i joins i + 7 within blocks of 49 nodes, from the higher end every
  // third time, so components start late and merge from both sides.
  for (std::uint64_t i = 1; i + 7 <= kNodes; ++i) {
    if ((i - 1) / 49 != (i + 6) / 49 || i % 5 == 0) continue;
    const bool back = i % 3 == 0;
    ASSERT_TRUE(g.apply(mu::InsertEdge{st::edge(next_edge++, back ? i + 7 : i, back ? i : i + 7, 1, {}, 1,
                                                i % 29 == 0 ? Layer::KNOWLEDGE : Layer::OBSERVED)}));
  }
  ASSERT_TRUE(g.apply(mu::DeleteNode{st::N(100), true, 2}));
  ASSERT_TRUE(g.apply(mu::DeleteEdge{st::E(1010), 2}));
  const auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (const LayerMask layers : {LayerMask::observed(), LayerMask::all()}) {
      GraphReadView changed(g);
      ASSERT_TRUE(changed.apply(mu::SetNodeProperty{st::N(1), st::P(1), st::I(9), g.revision() + 1}));
      auto reference = build_algorithm_graph(changed, layers, true, context);
      ASSERT_TRUE(reference) << reference.error().message();
      auto searched = graph::weakly_connected_components_cancellable(reference->outgoing, reference->incoming, context);
      ASSERT_TRUE(searched) << searched.error().message();
      auto joined = store_weak_components(g, layers, context);
      ASSERT_TRUE(joined) << joined.error().message();
      EXPECT_EQ(joined->nodes.visible, reference->visible);
      EXPECT_EQ(joined->components, searched->components);
      EXPECT_GT(searched->count, 10u);
    }
  };
  check("before compaction");
  ASSERT_TRUE(g.compact());
  check("compacted");
  ASSERT_TRUE(g.apply(mu::InsertEdge{st::edge(next_edge++, 290, 3, 1, {}, 3)}));
  ASSERT_TRUE(g.apply(mu::DeleteEdge{st::E(1020), 3}));
  check("a short log after compaction");
}

// ---- stored procedures

using testing::RowFixture;

ResultValue I(std::int64_t v) { return ResultValue(types::ScalarValue::integer(v)); }
ResultValue F(double v) { return ResultValue(types::ScalarValue::float_(v)); }
ResultValue S(std::string_view v) { return ResultValue(types::ScalarValue::string(v)); }
ResultValue N() { return ResultValue(); }

class StoredProcedureTest : public RowFixture {
 protected:
  StoredProcedureTest() {
    ProcedureDefinition rank{"lib.rank",
                             {{"k", true, ProcedureValueType::NUMBER}},
                             {{"label", false, ProcedureValueType::STRING}, {"w", true, ProcedureValueType::FLOAT}},
                             {{I(2), S("two"), F(0.5)},
                              {F(2.5), S("two and a half"), N()},
                              {I(2), S("second two"), F(1.0)},
                              {N(), S("none"), N()}},
                             4};
    procedures.emplace("lib.rank", rank);
    ProcedureDefinition unit{"lib.unit", {}, {}, {}, 3};
    procedures.emplace("lib.unit", unit);
  }

  types::Result<Rows> call(std::string_view text, Rows rows) {
    auto clauses = testing::parse_clauses(text);
    const CallClause& c = std::get<clause::Call>(clauses.at(0)).call;
    return call_rows(std::move(rows), c, state, context, &procedures);
  }

  ProcedureDefinitions procedures;
};

TEST_F(StoredProcedureTest, MatchesArgumentsExactlyAcrossNumberKinds) {
  auto out =
      call("CALL lib.rank(x) YIELD label, w AS weight", testing::column_rows("x", {I(2), F(2.0), F(2.5), N(), I(9)}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(column(*out, "label"), (std::vector<ResultValue>{S("two"), S("second two"), S("two"), S("second two"),
                                                             S("two and a half"), S("none")}));
  EXPECT_EQ(column(*out, "x"), (std::vector<ResultValue>{I(2), I(2), F(2.0), F(2.0), F(2.5), N()}));
  EXPECT_EQ(state.columns, (std::vector<std::string>{"label", "weight"}));
  EXPECT_TRUE(state.visible.contains("weight"));
}

TEST_F(StoredProcedureTest, UnitCallsRepeatRowsAndImplicitArgumentsComeFromParameters) {
  auto out = call("CALL lib.unit()", testing::column_rows("x", {I(1), I(2)}));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(column(*out, "x"), (std::vector<ResultValue>{I(1), I(1), I(1), I(2), I(2), I(2)}));
  context.parameters.emplace("k", I(2));
  auto implicit = call("CALL lib.rank YIELD label", testing::column_rows("x", {I(1)}));
  ASSERT_TRUE(implicit) << implicit.error().message();
  EXPECT_EQ(column(*implicit, "label"), (std::vector<ResultValue>{S("two"), S("second two")}));
}

TEST_F(StoredProcedureTest, Errors) {
  testing::expect_error(call("CALL lib.rank(x) YIELD label", testing::column_rows("x", {S("a")})),
                        "InvalidArgumentType: expected NUMBER?, received STRING", ErrorCode::QueryType);
  context.row_budget = 1;
  testing::expect_error(call("CALL lib.rank(x) YIELD label", testing::column_rows("x", {I(2)})),
                        "procedure result exceeds the query row budget", ErrorCode::ResultBudgetExceeded);
  context.row_budget = UINT64_MAX;
  context.cancellation.cancel();
  testing::expect_error(call("CALL lib.unit()", testing::column_rows("x", {I(1)})), "query execution cancelled",
                        ErrorCode::Cancelled);
}

// The registry the context carries reaches CALL through the engine.
TEST(StoredProcedureEngine, RegistryOfTheContextIsCallable) {
  graph::GraphStore g = test::engine_fixture_store();
  ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  auto rows = [&](std::string_view query) {
    Lines lines;
    auto out = QueryEngine::execute(query, context);
    EXPECT_TRUE(out) << query << ": " << (out ? "" : out.error().message());
    if (!out) return lines;
    for (const auto& batch : out->result.batches) {
      for (std::size_t r = 0; r < batch.row_count; ++r) {
        std::string line;
        for (const auto& column : batch.columns) line += (line.empty() ? "" : ",") + test::value_text(column.values[r]);
        lines.push_back(line);
      }
    }
    return lines;
  };
  auto failure = [&](std::string_view query, std::string_view message, ErrorCode code) {
    auto out = QueryEngine::execute(query, context);
    ASSERT_FALSE(out) << query;
    EXPECT_EQ(out.error().message(), message) << query;
    EXPECT_EQ(out.error().code(), code) << query;
  };
  ProcedureDefinitions registry;
  registry.emplace("lib.rank", ProcedureDefinition{"lib.rank",
                                                   {{"k", true, ProcedureValueType::NUMBER}},
                                                   {{"label", false, ProcedureValueType::STRING}},
                                                   {{I(2), S("two")}, {I(3), S("three")}, {F(2.0), S("again")}},
                                                   3});
  // A stored procedure takes over a built-in name.
  registry.emplace(
      "graph.degree",
      ProcedureDefinition{"graph.degree", {}, {{"node", false, ProcedureValueType::INTEGER}}, {{I(7)}}, 1});

  // Without a registry (or with an empty one) only the built-ins exist; the
  // built-in's plan goes into the plan cache.
  failure("CALL lib.rank(2)", "ProcedureNotFound: procedure `lib.rank` is not registered", ErrorCode::QueryType);
  ProcedureDefinitions empty;
  context.procedures = &empty;
  failure("CALL lib.rank(2)", "ProcedureNotFound: procedure `lib.rank` is not registered", ErrorCode::QueryType);
  EXPECT_EQ(rows("CALL graph.degree() YIELD node RETURN count(node)"), (Lines{"4"}));

  context.procedures = &registry;
  EXPECT_EQ(rows("CALL lib.rank(2)"), (Lines{"two", "again"}));
  EXPECT_EQ(rows("UNWIND [3, 2, 5] AS k CALL lib.rank(k) YIELD label RETURN k, label"),
            (Lines{"3,three", "2,two", "2,again"}));
  EXPECT_EQ(rows("UNWIND [1, 2] AS x CALL lib.rank(2) RETURN x"), (Lines{"1", "1", "2", "2"}));
  context.parameters.emplace("k", I(3));
  EXPECT_EQ(rows("CALL lib.rank"), (Lines{"three"}));
  // The cached built-in plan is not reused while the registry is present.
  EXPECT_EQ(rows("CALL graph.degree() YIELD node RETURN node"), (Lines{"7"}));
  // A literal argument is refused while binding, a computed one while running.
  failure("CALL lib.rank('x')", "InvalidArgumentType: procedure lib.rank input `k` expects NUMBER?",
          ErrorCode::QuerySyntax);
  failure("CALL lib.rank(1, 2)", "InvalidNumberOfArguments: procedure lib.rank expects 1 arguments, received 2",
          ErrorCode::QuerySyntax);
  failure("UNWIND ['x'] AS k CALL lib.rank(k) YIELD label RETURN label",
          "InvalidArgumentType: expected NUMBER?, received STRING", ErrorCode::QueryType);
  context.parameters.clear();
  failure("CALL lib.rank", "MissingParameter: implicit procedure argument `$k` is missing", ErrorCode::QueryType);
  context.procedures = nullptr;
  EXPECT_EQ(rows("CALL graph.degree() YIELD node RETURN count(node)"), (Lines{"4"}));
}

TEST(StoredProcedureExecute, CountAndEquality) {
  ProcedureDefinition one{
      "p", {{"a", false, ProcedureValueType::FLOAT}}, {{"b", false, ProcedureValueType::INTEGER}}, {{F(2.0), I(7)}}, 1};
  auto missing = execute_procedure(one, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "InvalidNumberOfArguments: procedure p expects 1 arguments, received 0");
  EXPECT_EQ(missing.error().code(), ErrorCode::QuerySyntax);
  // An integer argument for a FLOAT input becomes a float before matching.
  auto hit = execute_procedure(one, {I(2)});
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->size(), 1u);
  EXPECT_TRUE(procedure_value_equal(I(0), F(-0.0)));
  EXPECT_TRUE(procedure_value_equal(F(0.0), F(-0.0)));
  EXPECT_FALSE(procedure_value_equal(F(std::nan("")), F(std::nan(""))));
  EXPECT_FALSE(procedure_value_equal(I((std::int64_t{1} << 53) + 1), F(9007199254740992.0)));
  EXPECT_FALSE(procedure_value_equal(I(INT64_MAX), F(9223372036854775808.0)));
  EXPECT_TRUE(procedure_value_equal(N(), N()));
}

}  // namespace
}  // namespace qv::cypher::exec::procedures_test

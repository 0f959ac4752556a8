// Pattern predicates, pattern comprehensions and EXISTS subqueries, whole
// statements through QueryEngine::execute.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "engine_fixture.h"
#include "cypher/exec/query_engine.h"
#include "cypher/exec/subquery.h"
#include "execution/cpu/cpu_backend.h"
#include "row_fixture.h"

namespace qv::cypher::exec::subquery_test {
namespace {

namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;
using types::ErrorCode;

using Lines = std::vector<std::string>;

struct Case {
  const char* query;
  Lines expected;
};

struct Failure {
  const char* query;
  ErrorCode code;
  const char* message;
};

class SubqueryTest : public ::testing::Test {
 protected:
  SubqueryTest() {
    context.graph = &g;
    context.names = &g.catalog();
    context.next_node_id = 1000;
    context.next_edge_id = 1000;
    context.write_revision = 8;
    context.expected_bookmark = {1, 7};
  }

  Lines rows(std::string_view query) { return test::engine_lines(query, context); }

  void check(const std::vector<Case>& cases) {
    for (const auto& c : cases) EXPECT_EQ(rows(c.query), c.expected) << c.query;
  }

  void check_failures(const std::vector<Failure>& cases) {
    for (const auto& c : cases) {
      auto out = QueryEngine::execute(c.query, context);
      ASSERT_FALSE(out) << c.query;
      EXPECT_EQ(out.error().code(), c.code) << c.query;
      EXPECT_EQ(out.error().message(), c.message) << c.query;
    }
  }

  graph::GraphStore g = test::engine_fixture_store();
  ExecutionContext context;
};

TEST_F(SubqueryTest, PatternPredicates) {
  check({
      {"MATCH (a) WHERE (a)-[:T1]->() RETURN a.p1", {"1"}},
      {"MATCH (a) WHERE NOT (a)-->() RETURN a.p1 ORDER BY a.p1", {"2", "null"}},
      {"MATCH (a) WHERE (a)<--() RETURN a.p1 ORDER BY a.p1", {"2", "3", "null"}},
      // A label no node carries, and a property map that no neighbour has.
      {"MATCH (a) WHERE (a)-->(:L9) RETURN a.p1", {}},
      {"MATCH (a) WHERE (a)-->({p1: 3}) RETURN a.p1", {"1"}},
      // A start variable bound to null has no candidates.
      {"OPTIONAL MATCH (x:L9) WITH x WHERE (x)-->() RETURN 1 AS v", {}},
      {"OPTIONAL MATCH (x:L9) WITH x WHERE NOT (x)-->() RETURN 1 AS v", {"1"}},
      // Both conditions of a CASE hold a pattern predicate.
      {"MATCH (a:L1) WHERE CASE WHEN (a)-->(:L2) THEN a.p1 = 1 WHEN (a)<--() THEN true ELSE false END "
       "RETURN a.p1 ORDER BY a.p1",
       {"1", "2"}},
      // Inside list forms the element variable is bound first, once per element.
      {"MATCH (a:L1) WITH collect(a) AS ns RETURN [n IN ns WHERE (n)-->() | n.p1] AS v", {"[1]"}},
      {"MATCH (a) WITH collect(a) AS ns RETURN any(n IN ns WHERE (n)-[:T2]->()) AS x, "
       "all(n IN ns WHERE (n)--()) AS y, none(n IN ns WHERE (n)-->(n)) AS z",
       {"true,true,true"}},
      // Written earlier in the same statement.
      {"MATCH (a:L1 {p1: 2}), (b:L2) CREATE (a)-[:T2]->(b) WITH a WHERE (a)-[:T2]->(:L2) RETURN a.p1", {"2"}},
  });
}

TEST_F(SubqueryTest, PatternPredicateOnANonNodeFails) {
  // The binder refuses what it can see; a list element is only known at run time.
  check_failures({{"UNWIND $xs AS x WITH x WHERE (x)-->() RETURN x", ErrorCode::QuerySyntax,
                   "VariableTypeConflict: variable `x` is bound as DYNAMIC VALUE and cannot be used as NODE in a "
                   "pattern predicate"}});
  GraphReadView view(g);
  ExecutionState state(view, nullptr);
  auto out = evaluate_correlated_binding_state(testing::parse_expression("any(x IN [1] WHERE (x)-->())"),
                                               execution::Row(), state, context);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), ErrorCode::QueryType);
  EXPECT_EQ(out.error().message(), "node pattern variable has a non-node value");
}

TEST_F(SubqueryTest, ResolvedPatternPredicates) {
  GraphReadView view(g);
  ExecutionState state(view, nullptr);
  // Pattern predicates parse only where a predicate is expected.
  auto where = [](const char* text) {
    auto clauses = testing::parse_clauses(fmt::format("MATCH (a) WHERE {} RETURN 1", text));
    return clauses.size() > 1 ? std::get<clause::Where>(clauses.at(1)).expression : Expression::null();
  };
  auto resolve = [&](const char* text, const execution::Row& row) {
    return resolve_pattern_predicates(where(text), row, state, context);
  };
  auto value = [&](const Expression& e, const execution::Row& row) {
    auto v = evaluate_correlated_state(e, row, state, context);
    EXPECT_TRUE(v) << (v ? "" : v.error().message());
    return v ? test::value_text(*v) : "?";
  };
  execution::Row one;  // node 1: two T1 relationships out, none in
  one.insert("a", BindingValue::node(0));
  struct Resolved {
    const char* text;
    const char* value;
  };
  for (const Resolved& c : {Resolved{"(a)-[:T1]->() AND NOT (a)<--()", "true"},
                            Resolved{"CASE WHEN (a)-[:T2]->() THEN 1 WHEN (a)-->(:L2) THEN 2 END", "2"},
                            Resolved{"(a)-->(:Nowhere) OR (a)-[:T1 {p1: 1}]->()", "false"}}) {
    auto e = resolve(c.text, one);
    ASSERT_TRUE(e) << c.text;
    EXPECT_FALSE(contains_pattern_predicate(*e)) << c.text;
    EXPECT_EQ(value(*e, one), c.value) << c.text;
  }
  // Bodies evaluated per element and EXISTS bodies are left as they are.
  for (const char* text : {"any(x IN [a] WHERE (x)-->())", "reduce(s = 0, x IN [a] | s + size([(x)-->() | 1]))"}) {
    auto e = resolve(text, one);
    ASSERT_TRUE(e) << text;
    EXPECT_EQ(*e, where(text)) << text;
  }
  auto exists = resolve("EXISTS { MATCH (a)-->() }", one);
  ASSERT_TRUE(exists);
  EXPECT_TRUE(contains_existential_subquery(*exists));
  // A start bound to null finds nothing; one bound to a value fails.
  execution::Row null_start;
  null_start.insert("a", BindingValue::absent());
  auto nothing = resolve("(a)-->()", null_start);
  ASSERT_TRUE(nothing);
  EXPECT_EQ(*nothing, Expression::boolean(false));
  execution::Row number;
  number.insert("a", BindingValue(ResultValue(types::ScalarValue::integer(1))));
  auto bad = resolve("(a)-->()", number);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "node pattern variable has a non-node value");
}

TEST_F(SubqueryTest, PatternComprehensions) {
  check({
      {"MATCH (a {p1: 1}) RETURN [(a)-->(b) | b.p1] AS v", {"[2,3]"}},
      {"MATCH (a {p1: 1}) RETURN [(a)-->(b) WHERE b.p1 > 2 | b.p1] AS v", {"[3]"}},
      // A WHERE that is null leaves the path out.
      {"MATCH (a {p1: 1}) RETURN [(a)-->(b) WHERE b.p9 > 0 | b.p1] AS v", {"[]"}},
      {"MATCH (a) RETURN a.p1, size([(a)--() | 1]) AS v ORDER BY a.p1", {"1,2", "2,1", "3,2", "null,1"}},
      // Nested, with the inner comprehension seeing the outer path.
      {"MATCH (a {p1: 1}) RETURN [(a)-->(b) | [(b)-->(c) | c.p1]] AS v", {"[[],[null]]"}},
      // Entities keep their identity through the list.
      {"MATCH (a {p1: 1}) UNWIND [(a)-->(b) | b] AS b RETURN b.p1", {"2", "3"}},
      {"MATCH (a {p1: 1}) RETURN reduce(s = 0, x IN [(a)-->(b) | b.p1] | s + x) AS v", {"5"}},
      // A node without relationships, and a null start.
      {"MATCH (a {p1: 2}) RETURN [(a)-->(b) | b.p1] AS v", {"[]"}},
      {"OPTIONAL MATCH (x:L9) RETURN [(x)-->(b) | b.p1] AS v", {"[]"}},
      // Inside list forms over entities, once per element.
      {"MATCH (a) WITH collect(a) AS ns RETURN [n IN ns | size([(n)-->() | 1])] AS v", {"[2,0,1,0]"}},
      {"MATCH (a) WITH collect(a) AS ns WHERE size([n IN ns WHERE size([(n)<--() | 1]) > 0]) = 3 RETURN 1 AS v", {"1"}},
      // Pattern predicate inside the comprehension's WHERE.
      {"MATCH (a {p1: 1}) RETURN [(a)-->(b) WHERE (b)-->() | b.p1] AS v", {"[3]"}},
  });
}

TEST_F(SubqueryTest, ComprehensionWhereMustBeBoolean) {
  check_failures({
      {"MATCH (a {p1: 1}) RETURN [(a)-->(b) WHERE toString(b.p1) | b.p1] AS v", ErrorCode::QueryType,
       "predicate expression must be BOOLEAN or NULL"},
  });
}

TEST_F(SubqueryTest, ExistsSubqueries) {
  check({
      // Nested, the inner body seeing the outer body's variable.
      {"MATCH (a) WHERE EXISTS { MATCH (a)-->(b) WHERE EXISTS { MATCH (b)-->() } } RETURN a.p1", {"1"}},
      // The WHERE inside the body reads an outer variable.
      {"MATCH (a), (c) WHERE a.p1 = 1 AND EXISTS { MATCH (a)-->(b) WHERE b = c } RETURN c.p1 ORDER BY c.p1",
       {"2", "3"}},
      // Under OPTIONAL MATCH: a null variable matches nothing.
      {"MATCH (a:L1) OPTIONAL MATCH (a)-[:T2]->(x) RETURN a.p1, EXISTS { MATCH (x)-->() } AS e ORDER BY a.p1",
       {"1,false", "2,false"}},
      {"MATCH (a:L2) OPTIONAL MATCH (a)-[:T2]->(x) RETURN EXISTS { MATCH (x)<--() } AS e", {"true"}},
      // A relationship of the outer MATCH can be matched again inside.
      {"MATCH (a)-[r]->(b) WHERE EXISTS { MATCH (a)-[r]->(b) } RETURN count(*) AS c", {"3"}},
      // Both correlated parts of one expression, and a CASE over EXISTS.
      {"MATCH (a:L1) RETURN EXISTS { MATCH (a)-->() } OR size([(a)<--() | 1]) > 0 AS v ORDER BY a.p1",
       {"true", "true"}},
      {"MATCH (a:L1) RETURN CASE WHEN a.p1 = 1 THEN EXISTS { MATCH (a)-[:T2]->() } "
       "ELSE EXISTS { MATCH (a)<-[:T1]-() } END AS v ORDER BY a.p1",
       {"false", "true"}},
  });
}

TEST_F(SubqueryTest, DeeplyNestedExistsRuns) {
  // Every level plans and runs its body inside the level above it.
  std::string query = "MATCH (a {p1: 1}) WHERE ";
  const int depth = 40;
  for (int i = 0; i < depth; ++i) query += "EXISTS { MATCH (a)-->(b) WHERE ";
  query += "b.p1 = 3";
  for (int i = 0; i < depth; ++i) query += " }";
  query += " RETURN a.p1";
  EXPECT_EQ(rows(query), (Lines{"1"}));
}

TEST_F(SubqueryTest, ExistsBodyIsBoundedByTheRowBudget) {
  // From node 1 the body holds 2 x 2 rows after its UNWIND.
  GraphReadView view(g);
  ExecutionState state(view, nullptr);
  execution::Row row;
  row.insert("a", execution::BindingValue::node(0));
  Expression e = testing::parse_expression("EXISTS { MATCH (a)-->(b) UNWIND [1, 2] AS x }");
  context.row_budget = 4;
  auto ok = evaluate_correlated_binding_state(e, row, state, context);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, execution::BindingValue(execution::ResultValue(types::ScalarValue::boolean(true))));
  context.row_budget = 3;
  auto over = evaluate_correlated_binding_state(e, row, state, context);
  ASSERT_FALSE(over);
  // The operators inside bound their own output first; the body's own
  // check backs them up.
  EXPECT_EQ(over.error().code(), ErrorCode::ResultBudgetExceeded);
}

// A body that is one MATCH of one variable-length step is answered by a
// search over the reachable nodes; every pair of ends gets the answer of the
// same body walked through its operators (kept there by a WHERE). The graph
// holds what decides a trail's return to its start: a bridge into a
// triangle, parallel relationships, a self-loop, a directed cycle and a
// one-way edge. The bodies include names only the pattern binds, a RETURN,
// and shapes the search does not decide (a repeated fresh name, a property
// map next to a fresh name, two hops at least), which must walk.
TEST(ExistsReachability, AnswersAsTheWalk) {
  graph::GraphStore store = st::declared_store();
  for (std::uint64_t id = 1; id <= 10; ++id) {
    std::vector<graph::StoreLabelId> labels;
    if (id % 2 == 0) labels.push_back(st::L(1));
    EXPECT_TRUE(store.apply(mu::InsertNode{st::node(id, labels, {{st::P(1), st::I(static_cast<std::int64_t>(id))}})}));
  }
  // 1 - 2 is a bridge into the triangle 2 3 4; 5 = 6 twice; 7 loops on
  // itself; 8 -> 9 -> 10 -> 8 is a cycle of T2 with 9 -> 1 one way.
  const std::vector<std::array<std::uint64_t, 4>> edges = {
      {100, 1, 2, 1}, {101, 2, 3, 1}, {102, 3, 4, 1},  {103, 4, 2, 1},  {104, 5, 6, 1}, {105, 6, 5, 1},
      {106, 7, 7, 1}, {107, 8, 9, 2}, {108, 9, 10, 2}, {109, 10, 8, 2}, {110, 9, 1, 3}};
  for (const auto& [id, from, to, type] : edges) EXPECT_TRUE(store.apply(mu::InsertEdge{st::edge(id, from, to, type)}));
  ExecutionContext context;
  context.graph = &store;
  context.names = &store.catalog();
  context.expected_bookmark = {0, store.revision()};
  struct Body {
    const char* pattern;
    const char* tail;  // after the body's WHERE
  };
  const Body bodies[] = {
      {"(a)-[*]-(b)", ""},
      {"(a)-[r*]->(b)", ""},
      {"(a)<-[*]-(b)", ""},
      {"(a)-[*0..]-(b)", ""},
      {"(a)-[:T1*]-(b)", ""},
      {"(a)-[:T2|T3*]->(b)", ""},
      {"ACYCLIC (a)-[*]-(b)", ""},
      {"(a)-[*..2]-(b)", ""},
      {"(a)-[*1..3]-(b:L1)", ""},
      {"(a)-[*]-(x)", ""},
      {"(a)-[*]->(x:L1)", " RETURN x"},
      {"p = (a)-[r*]-(x)", " RETURN p, 1"},
      {"(x)-[*]->(b)", ""},
      {"(a)-[*]-(a)", ""},
      {"(a)-[:T1*..2]-(a)", " RETURN a"},
      {"(a)-[*]-({p1: 3})", ""},
      {"(x)-[*]-(x)", ""},
      {"(a)-[*]-(x {p1: 3})", ""},
      {"(a)-[*2..]-(b)", ""},
      {"(a)-[*]-(b)", " RETURN 1"},
  };
  for (const Body& body : bodies) {
    const std::string pattern = body.pattern;
    auto statement = [&](const char* where) {
      return "MATCH (a), (b) RETURN id(a) AS i, id(b) AS j, EXISTS { MATCH " + pattern + where + body.tail +
             " } AS e ORDER BY i, j";
    };
    const auto searched = test::engine_lines(statement(""), context);
    EXPECT_EQ(searched.size(), 100u) << pattern;
    EXPECT_EQ(searched, test::engine_lines(statement(" WHERE true"), context)) << pattern << body.tail;
  }
}

// The shape whose walk is exponential, in the spellings of an EXISTS body: a
// clique of six and a lone node. The work is bounded by the polls it makes,
// not by a clock: a walk of every trail makes millions of steps between the
// lone node's pairs and would be cancelled.
TEST(ExistsReachability, CliqueWithALoneNode) {
  graph::GraphStore store = st::declared_store();
  for (std::uint64_t id = 1; id <= 7; ++id) EXPECT_TRUE(store.apply(mu::InsertNode{st::node(id)}));
  std::uint64_t next = 100;
  for (std::uint64_t i = 1; i <= 6; ++i) {
    for (std::uint64_t j = i + 1; j <= 6; ++j) EXPECT_TRUE(store.apply(mu::InsertEdge{st::edge(next++, i, j)}));
  }
  for (const char* body :
       {"(n)-[*1..]-(m)", "MATCH (n)-[*1..]-(m)", "MATCH (n)-[r*1..]-(m) RETURN r", "MATCH p = (n)-[*]-(m) RETURN 1"}) {
    ExecutionContext context;
    context.graph = &store;
    context.names = &store.catalog();
    context.expected_bookmark = {0, store.revision()};
    std::uint64_t polls = 0;
    context.on_poll = [&] {
      if (++polls > 10'000) context.cancellation.cancel();
    };
    const std::string statement = std::string("MATCH (n), (m) WHERE EXISTS { ") + body + " } RETURN count(*) AS c";
    EXPECT_EQ(test::engine_lines(statement, context), (Lines{"36"})) << body;
  }
}

// The CPU operations presented as a Metal-kind backend.
class FakeGpuBackend final : public execution::CpuBackend {
 public:
  FakeGpuBackend() : execution::CpuBackend(execution::DeviceMemoryGovernor(1 << 20, 0)) {}
  execution::BackendKind kind() const override { return execution::BackendKind::Metal; }
};

// The host evaluates them with a device backend attached as with none: its
// answer is the statement's on every road.
TEST_F(SubqueryTest, CorrelatedCallsAnswerTheSameWithADeviceBackend) {
  static FakeGpuBackend gpu;
  GraphReadView view(g);
  execution::Row row;
  row.insert("a", execution::BindingValue::node(0));
  for (const char* text : {"[(a)-->(b) | b]", "EXISTS { MATCH (a)-->() }"}) {
    ExecutionState plain_state(view, nullptr);
    auto plain = evaluate_correlated_binding_state(testing::parse_expression(text), row, plain_state, context);
    ASSERT_TRUE(plain) << text << ": " << plain.error().message();
    context.backend = &gpu;
    ExecutionState device_state(view, nullptr);
    auto device = evaluate_correlated_binding_state(testing::parse_expression(text), row, device_state, context);
    context.backend = nullptr;
    ASSERT_TRUE(device) << text << ": " << device.error().message();
    EXPECT_EQ(*device, *plain) << text;
  }
}

TEST_F(SubqueryTest, CorrelatedCallsStopWhenCancelled) {
  GraphReadView view(g);
  ExecutionState state(view, nullptr);
  execution::Row row;
  row.insert("a", execution::BindingValue::node(0));
  context.cancellation.cancel();
  for (const char* text : {"[(a)-->(b) | b]", "EXISTS { MATCH (a)-->() }", "any(n IN [a] WHERE (n)-->())"}) {
    auto out = evaluate_correlated_binding_state(testing::parse_expression(text), row, state, context);
    ASSERT_FALSE(out) << text;
    EXPECT_EQ(out.error().code(), ErrorCode::Cancelled) << text;
    EXPECT_EQ(out.error().message(), "query execution cancelled") << text;
  }
}

TEST_F(SubqueryTest, ContainmentTests) {
  struct Probe {
    const char* expression;
    bool predicate, comprehension, existential;
  };
  for (const Probe& p :
       {Probe{"1 + 2", false, false, false}, Probe{"[x IN [1] WHERE (a)-->()]", true, false, false},
        Probe{"size([(a)-->(b) | b])", false, true, false}, Probe{"[(a)-->(b) WHERE (b)-->() | b]", true, true, false},
        Probe{"EXISTS { MATCH (a) WHERE (a)-->() }", false, false, true},
        Probe{"CASE WHEN x THEN [1] ELSE [(a)--() | 1] END", false, true, false}}) {
    Expression e = testing::parse_expression(p.expression);
    EXPECT_EQ(contains_pattern_predicate(e), p.predicate) << p.expression;
    EXPECT_EQ(contains_pattern_comprehension(e), p.comprehension) << p.expression;
    EXPECT_EQ(contains_existential_subquery(e), p.existential) << p.expression;
  }
}

}  // namespace
}  // namespace qv::cypher::exec::subquery_test

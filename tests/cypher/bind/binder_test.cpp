#include <gtest/gtest.h>

#include "cypher/bind/binder.h"
#include "cypher/bind/procedure_call.h"
#include "cypher/syntax/parser.h"
#include "support/result_check.h"

namespace qv::cypher::binder_test {
namespace {

using types::ErrorCode;

struct BindOptions {
  QueryCapabilities capabilities = QueryCapabilities::all();
  bool native = false;
  const ProcedureDefinitions* procedures = nullptr;
  const Parameters* parameters = nullptr;
};

types::Result<BoundQuery> bind_text(std::string_view text, const BindOptions& o = {}) {
  auto q = parser::parse(text);
  EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error().message());
  if (!q) return std::unexpected(q.error());
  return bind_internal(std::move(*q), o.procedures, o.parameters, o.capabilities, o.native);
}

// "<ok>" or "CODE: message".
std::string outcome(std::string_view text, const BindOptions& o = {}) {
  auto r = bind_text(text, o);
  if (r) return "<ok>";
  return fmt::format("{}: {}", types::wire_name_view(qv::test_support::error_of(r).code()),
                     qv::test_support::error_of(r).message());
}

std::string stamps(std::string_view text) {
  auto r = bind_text(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
  if (!r) return "";
  std::string out;
  for (const auto& s : r->dependencies) {
    if (!out.empty()) out += ' ';
    out += fmt::format("{}:{}", dependency_kind_name(s.kind), s.name);
  }
  return out;
}

TEST(Binder, CapabilitiesAndLayers) {
  QueryCapabilities none{};
  QueryCapabilities knowledge{true, false, true, false};
  BindOptions read_only{none};
  BindOptions may_know{knowledge};
  struct Case {
    const char* text;
    BindOptions options;
    std::string outcome;
  } cases[] = {
      {"WRITE LAYER KNOWLEDGE MATCH (n) RETURN n", read_only,
       "LAYER_NOT_ALLOWED: KNOWLEDGE write capability is required"},
      {"WRITE LAYER WORKSPACE MATCH (n) RETURN n", may_know,
       "LAYER_NOT_ALLOWED: WORKSPACE write capability is required"},
      {"WRITE LAYER KNOWLEDGE USE LAYER OBSERVED MATCH (n) RETURN n", may_know, "<ok>"},
      {"WRITE LAYER KNOWLEDGE USE LAYER OBSERVED CREATE (n)", may_know,
       "LAYER_NOT_ALLOWED: write layer is not visible"},
      {"CREATE (n)", read_only, "AUTHORIZATION_DENIED: write capability is required"},
      // Clauses bind in order: the undefined variable comes first.
      {"MATCH (n) WHERE x.y = 1 CREATE (m)", read_only, "QUERY_SYNTAX: UndefinedVariable: variable `x` is not defined"},
      {"SHOW INDEXES", read_only, "<ok>"},
      {"SHOW TOPICS", read_only, "<ok>"},
      {"CREATE INDEX i FOR (n:P) ON (n.x)", read_only, "AUTHORIZATION_DENIED: schema capability is required"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, c.options), c.outcome) << c.text;

  auto r = bind_text("CREATE INDEX i FOR (n:P) ON (n.x)");
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->read_only);
  r = bind_text("MATCH (n) RETURN n");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->read_only);
}

TEST(Binder, DependencyStamps) {
  EXPECT_EQ(stamps("MATCH (n) RETURN n"), "FullNodeScan:*");
  EXPECT_EQ(stamps("MATCH (a:Person)-[:KNOWS]->(b) RETURN b"),
            "FullNodeScan:* FullRelationshipScan:* Label:Person RelationshipType:KNOWS");
  EXPECT_EQ(stamps("SHOW INDEXES"), "Index:*");
  EXPECT_EQ(stamps("SHOW CONSTRAINTS"), "Constraint:*");
  EXPECT_EQ(stamps("SHOW PROJECTS"), "ProjectCatalog:projects");
  EXPECT_EQ(stamps("WITH {a: 1} AS m RETURN m.a, m {.name}"), "Property:a");
  EXPECT_EQ(stamps("MATCH (a)-[r {since: 2020}]->(b) RETURN a"), "FullNodeScan:* FullRelationshipScan:*");
  EXPECT_EQ(stamps("MATCH (a) WHERE (a)-[{since: 2020}]->() RETURN a"),
            "FullNodeScan:* FullRelationshipScan:* Property:since");
  EXPECT_EQ(stamps("MATCH (n) SET n:$('X'), n:Y REMOVE n.p DELETE n"), "FullNodeScan:* Label:* Label:Y Property:p");
  EXPECT_EQ(stamps("MATCH (n) WHERE n:A RETURN n"), "FullNodeScan:* Label:A RelationshipType:A");
  EXPECT_EQ(stamps("MATCH (n) WHERE EXISTS { MATCH (n)-->(m) } RETURN n"), "FullNodeScan:* FullRelationshipScan:*");
  EXPECT_EQ(stamps("MATCH (n) RETURN [(n)-->(b) | b.name]"), "FullNodeScan:* FullRelationshipScan:* Property:name");
}

TEST(Binder, ClauseWalkErrors) {
  struct Case {
    const char* text;
    std::string outcome;
  } cases[] = {
      {"MATCH (x) RETURN x UNION RETURN x", "QUERY_SYNTAX: UndefinedVariable: variable `x` is not defined"},
      {"LET x = count(*) RETURN x", "QUERY_TYPE: LET does not allow aggregate expressions"},
      {"DELETE 1",
       "QUERY_SYNTAX: InvalidArgumentType: DELETE expression must resolve to a node, relationship, or path"},
      {"MATCH (n), (m) DELETE n + m",
       "QUERY_SYNTAX: InvalidArgumentType: DELETE expression must resolve to a node, relationship, or path"},
      {"MATCH p = (n)-->() DELETE n, p, $p", "<ok>"},
      {"REMOVE x.name", "QUERY_SYNTAX: UndefinedVariable: variable `x` is not defined"},
      {"RETURN 1 FINISH", "<ok>"},
      {"MATCH (n) SET n.x = 1 FINISH", "<ok>"},
      {"CALL graph.pagerank() YIELD node, score RETURN node, score", "<ok>"},
      {"MATCH (node) CALL graph.pagerank() YIELD node RETURN node",
       "QUERY_SYNTAX: VariableAlreadyBound: procedure YIELD alias `node` is already bound"},
      {"SEARCH r IN (EMBEDDING INDEX semantic_relationships FOR TEXT 'x' LIMIT 3) SCORE AS s MATCH ()-[r]->() RETURN s",
       "<ok>"},
      {"SEARCH n IN (EMBEDDING INDEX docs FOR TEXT 'x' LIMIT 3) SCORE AS s MATCH ()-[n]->() RETURN s",
       "QUERY_SYNTAX: VariableTypeConflict: variable `n` is bound as NODE and cannot be used as RELATIONSHIP"},
      {"MATCH (n) HISTORY x.p FROM 0 TO 1 AS h RETURN h",
       "QUERY_SYNTAX: UndefinedVariable: variable `x` is not defined"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;
}

TEST(Binder, ExpressionErrors) {
  const std::string map_required =
      "QUERY_TYPE: InvalidArgumentType: property access requires a MAP, NODE, RELATIONSHIP, temporal value, or NULL";
  const std::string logical = "QUERY_SYNTAX: InvalidArgumentType: logical expressions require BOOLEAN or NULL operands";
  const std::string predicate = "QUERY_SYNTAX: InvalidArgumentType: predicate expression must produce BOOLEAN or NULL";
  struct Case {
    const char* text;
    std::string outcome;
  } cases[] = {
      {"MATCH p = (a)-->(b) RETURN p.name",
       "QUERY_SYNTAX: InvalidArgumentType: property access is not defined for PATH values"},
      {"RETURN [1, 2].x", map_required},
      {"RETURN 'a'.x", map_required},
      {"RETURN $m.x, date().year", "<ok>"},
      {"RETURN NOT 1", logical},
      {"WITH 1 AS x RETURN NOT null, NOT $p, NOT x", "<ok>"},
      {"RETURN 1 AND true", logical},
      {"WITH 1 AS x RETURN x IN 1", "QUERY_SYNTAX: InvalidArgumentType: IN right operand must be a LIST or NULL"},
      {"WITH 1 AS x RETURN x IN {a: 1}", "QUERY_SYNTAX: InvalidArgumentType: IN right operand must be a LIST or NULL"},
      {"WITH 1 AS x RETURN x IN null, x IN $p", "<ok>"},
      // toUpper is not a function; toLower and upper are.
      {"RETURN toUpper('a')", "QUERY_SYNTAX: UnknownFunction: function `toupper` is not defined"},
      {"RETURN toLower('a'), UPPER('a'), date.statement()", "<ok>"},
      {"RETURN [x IN [1, 2] | x + y]", "QUERY_SYNTAX: UndefinedVariable: variable `y` is not defined"},
      {"RETURN [x IN [1, 2] | x] AS l, x", "QUERY_SYNTAX: UndefinedVariable: variable `x` is not defined"},
      {"MATCH (n) RETURN reduce(s = 0, x IN [n] | s + x.age)", "<ok>"},
      {"RETURN reduce(s = 0, x IN [1] | count(x))",
       "QUERY_SYNTAX: InvalidAggregation: aggregate functions are not allowed in a reduce expression"},
      {"RETURN [x IN [1] | count(x)]",
       "QUERY_SYNTAX: InvalidAggregation: aggregate functions are not allowed in a list comprehension projection"},
      {"MATCH (n) WHERE EXISTS { MATCH (n)-->(m) } RETURN m",
       "QUERY_SYNTAX: UndefinedVariable: variable `m` is not defined"},
      {"MATCH (n) WHERE n RETURN n", predicate},
      {"MATCH (n) WHERE [1] RETURN n", predicate},
      {"MATCH (n) WHERE null AND true AND $p RETURN n", "<ok>"},
      {"MATCH (n) WHERE count(*) > 1 RETURN n",
       "QUERY_SYNTAX: InvalidAggregation: aggregate functions are not allowed in predicate expressions"},
      {"RETURN date.transaction('UTC', 'x')",
       "QUERY_SYNTAX: InvalidArgumentCount: temporal clock function `date.transaction` accepts zero or one timezone "
       "argument"},
      {"RETURN date.transaction(1)",
       "QUERY_SYNTAX: InvalidArgumentType: temporal clock function `date.transaction` requires a STRING timezone or "
       "NULL"},
      {"RETURN date.transaction($tz), date.transaction(null)", "<ok>"},
      {"MATCH ()-[r]->() RETURN LABELS(r)", "QUERY_SYNTAX: InvalidArgumentType: labels() requires a NODE or NULL"},
      {"MATCH (n) RETURN length(n)",
       "QUERY_SYNTAX: InvalidArgumentType: length() requires a compatible scalar, container, PATH, or NULL"},
      {"RETURN properties(1)",
       "QUERY_SYNTAX: InvalidArgumentType: properties() requires a MAP, NODE, RELATIONSHIP, or NULL"},
      {"MATCH (n) RETURN size(n)", "<ok>"},
      {"RETURN any(x IN [1, 2] WHERE x)",
       "QUERY_SYNTAX: InvalidArgumentType: list predicate must produce BOOLEAN or NULL"},
      {"RETURN any(x IN [1, 'a', 'b' % 2] WHERE x)", "<ok>"},
      {"RETURN any(x IN ['b' % 2] WHERE true)", "QUERY_SYNTAX: InvalidArgumentType: modulo requires numeric operands"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;
}

TEST(Binder, RowCounts) {
  struct Case {
    const char* text;
    std::string outcome;
  } cases[] = {
      {"RETURN 1 LIMIT -1", "QUERY_SYNTAX: NegativeIntegerArgument: LIMIT must be non-negative"},
      {"RETURN 1 LIMIT 1.5", "QUERY_SYNTAX: InvalidArgumentType: LIMIT requires an INTEGER"},
      {"RETURN 1 LIMIT null", "QUERY_SYNTAX: InvalidArgumentType: LIMIT requires an INTEGER"},
      {"MATCH (n) RETURN n LIMIT n.x",
       "QUERY_SYNTAX: NonConstantExpression: LIMIT must not depend on row variables or aggregation"},
      {"RETURN 1 LIMIT count(*)",
       "QUERY_SYNTAX: NonConstantExpression: LIMIT must not depend on row variables or aggregation"},
      {"RETURN 1 LIMIT $p", "<ok>"},
      {"RETURN 1 LIMIT toInteger($p)", "<ok>"},
      {"RETURN 1 LIMIT size([1, 2]) - 3", "<ok>"},
      {"RETURN 1 LIMIT 9223372036854775807 + 1", "<ok>"},
      {"RETURN 1 SKIP 10 / 0", "<ok>"},
      {"RETURN 1 SKIP -(-5)", "<ok>"},
      {"RETURN 1 SKIP abs(-5)", "<ok>"},
      {"RETURN 1 SKIP sign(-3)", "QUERY_SYNTAX: NegativeIntegerArgument: SKIP must be non-negative"},
      {"RETURN 1 SKIP 2 ^ 3", "QUERY_SYNTAX: InvalidArgumentType: SKIP requires an INTEGER"},
      {"RETURN 1 SKIP 1 + 1.0", "QUERY_SYNTAX: InvalidArgumentType: SKIP requires an INTEGER"},
      {"RETURN 1 LIMIT [x IN [1, 2] | x][0]", "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;
}

TEST(Binder, Patterns) {
  struct Case {
    const char* text;
    std::string outcome;
  } cases[] = {
      {"MATCH (a)-[r]->(b)-[r]->(c) RETURN a",
       "QUERY_SYNTAX: RelationshipUniquenessViolation: relationship variable `r` is used more than once in the same "
       "pattern"},
      {"MATCH (a)-[r]->(b), (b)-[r]->(c) RETURN a", "<ok>"},
      {"MATCH (a)-[r*1..3]->(b) MATCH (a)-[r]->(b) RETURN a",
       "QUERY_SYNTAX: VariableTypeConflict: variable `r` is bound as RELATIONSHIP LIST and cannot be used as "
       "RELATIONSHIP"},
      {"UNWIND $xs AS n MATCH (n) RETURN n", "<ok>"},
      {"UNWIND [1] AS n MATCH (n) RETURN n",
       "QUERY_SYNTAX: VariableTypeConflict: variable `n` is bound as VALUE and cannot be used as NODE"},
      {"WITH null AS n MATCH (n) RETURN n", "<ok>"},
      {"WITH 1 AS n MATCH (n) RETURN n",
       "QUERY_SYNTAX: VariableTypeConflict: variable `n` is bound as VALUE and cannot be used as NODE"},
      {"UNWIND $xs AS n CREATE (n)",
       "QUERY_SYNTAX: VariableTypeConflict: variable `n` is bound as DYNAMIC VALUE and cannot be used as NODE"},
      {"MATCH (a) CREATE (a)-[:T]->(b)", "<ok>"},
      {"MATCH (a) CREATE (a)",
       "QUERY_SYNTAX: VariableAlreadyBound: node variable `a` was bound before this write pattern and cannot be "
       "redeclared or constrained"},
      {"MATCH (a) CREATE (a:X)-[:T]->(b)",
       "QUERY_SYNTAX: VariableAlreadyBound: node variable `a` was bound before this write pattern and cannot be "
       "redeclared or constrained"},
      {"MERGE (a)-[:T]-(b)", "<ok>"},
      {"CREATE (a)-[:T|U]->(b)",
       "QUERY_SYNTAX: NoSingleRelationshipType: write relationships require exactly one type"},
      {"CREATE (a)-[]->(b)", "QUERY_SYNTAX: NoSingleRelationshipType: write relationships require exactly one type"},
      {"CREATE (a)-[:T*2]->(b)",
       "QUERY_SYNTAX: CreatingVarLength: write relationships must have a fixed length of one"},
      {"CREATE p = (a)-[:T]->(b) RETURN p", "<ok>"},
      {"MATCH p = (a) CREATE p = (b)", "QUERY_SYNTAX: VariableAlreadyBound: path variable `p` is already bound"},
      {"MATCH (n) WHERE (n)-[:T]->(m) RETURN n", "QUERY_SYNTAX: UndefinedVariable: variable `m` is not defined"},
      {"MATCH (n) SET m.x = 1", "QUERY_SYNTAX: UndefinedVariable: variable `m` is not defined"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;

  BindOptions native;
  native.native = true;
  EXPECT_EQ(outcome("MATCH (n) SET n.tags = [[1], [2]]", native),
            "QUERY_TYPE: InvalidPropertyType: property lists must be flat homogeneous lists of scalar values");
  EXPECT_EQ(outcome("MATCH (n) SET n.tags = [[1], [2]]"), "<ok>");
}

TEST(Binder, Projections) {
  const std::string no_alias =
      "QUERY_SYNTAX: NoExpressionAlias: WITH expression `a.x + 1` must be explicitly aliased with AS";
  struct Case {
    const char* text;
    std::string outcome;
  } cases[] = {
      {"RETURN *", "QUERY_SYNTAX: NoVariablesInScope: RETURN * requires at least one variable in scope"},
      {"WITH * RETURN 1", "<ok>"},
      {"MATCH (n) WITH n.name RETURN 1",
       "QUERY_SYNTAX: NoExpressionAlias: WITH expression `n.name` must be explicitly aliased with AS"},
      {"MATCH (n) WITH n, n.name AS x RETURN n.name", "<ok>"},
      {"MATCH (n) RETURN *, n", "QUERY_SYNTAX: ColumnNameConflict: projection column `n` is specified more than once"},
      {"RETURN 1 AS a, 2 AS a", "QUERY_SYNTAX: ColumnNameConflict: projection column `a` is specified more than once"},
      {"RETURN count(count(*))", "QUERY_SYNTAX: NestedAggregation: aggregate functions cannot be nested"},
      {"MATCH (n) WITH n.x AS k, count(*) AS c ORDER BY sum(n.y) RETURN k",
       "QUERY_SYNTAX: UndefinedVariable: ORDER BY aggregate is not present in the aggregating projection"},
      {"MATCH (n) WITH n.x AS k, count(*) AS c ORDER BY count(*) RETURN k", "<ok>"},
      {"MATCH (n) WITH n.x AS k, count(*) AS c ORDER BY c RETURN k", "<ok>"},
      {"MATCH (n) WITH n, count(*) AS c WHERE n.x > c RETURN n", "<ok>"},
      {"MATCH (a), (b) WITH a WHERE b.x = 1 RETURN a", "<ok>"},
      {"MATCH (a), (b) WITH a RETURN b", "QUERY_SYNTAX: UndefinedVariable: variable `b` is not defined"},
      {"MATCH (a) WITH a.x + 1, count(*) AS c ORDER BY a.x + 1 + count(*) RETURN c", "<ok>"},
      {"MATCH (a) WITH a.x + 1, count(*) AS c ORDER BY a.x + 1 + c RETURN c", no_alias},
      {"MATCH (a) WITH a.x + 1, count(*) AS c RETURN c", no_alias},
      {"MATCH (n) RETURN n.x + count(*)",
       "QUERY_SYNTAX: AmbiguousAggregationExpression: non-aggregate fragments inside an aggregating projection must be "
       "separately projected as simple grouping keys"},
      {"MATCH (n) RETURN n.name AS m ORDER BY m, n.age", "<ok>"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.outcome) << c.text;
}

TEST(Binder, InferredKinds) {
  // Each row binds `v` and then reads its kind back through a pattern
  // predicate, which needs exactly a relationship and names what it found.
  struct Case {
    const char* prefix;
    const char* kind;
  } cases[] = {
      {"MATCH (n) WITH collect(n) AS v", "NODE LIST"},
      {"MATCH (n), (m) LET v = [n, m]", "NODE LIST"},
      {"MATCH (n) LET v = [n, 1]", "VALUE"},
      {"MATCH (n) LET v = [] + n", "NODE LIST"},
      {"MATCH (n) LET v = [] + [n]", "NODE LIST"},
      {"MATCH (n), (m) LET v = [n] + m", "NODE LIST"},
      {"MATCH (n), (m) LET v = [n] || m", "VALUE"},
      {"LET v = [1, 2][0]", "VALUE"},
      {"LET v = $list[0]", "DYNAMIC VALUE"},
      {"MATCH (n), (m) LET v = coalesce(n, m)", "NODE"},
      {"UNWIND [1, 2] AS v", "VALUE"},
      {"UNWIND $list AS v", "DYNAMIC VALUE"},
      {"WITH [1, 2] AS v", "VALUE LIST"},
      {"MATCH (n) WITH n AS v", "NODE"},
  };
  for (const auto& c : cases) {
    std::string text = std::string(c.prefix) + " MATCH (probe) WHERE (probe)-[v]->() RETURN 1";
    std::string expected = fmt::format(
        "QUERY_SYNTAX: VariableTypeConflict: variable `v` is bound as {} and cannot be used as RELATIONSHIP in a "
        "pattern predicate",
        c.kind);
    EXPECT_EQ(outcome(text), expected) << text;
  }
}

TEST(Binder, ExistsSubqueriesNestDeeply) {
  std::string text = "MATCH (n) WHERE ";
  const int depth = 60;
  for (int i = 0; i < depth; ++i) text += "EXISTS { MATCH (n)-->(m) WHERE ";
  text += "true";
  for (int i = 0; i < depth; ++i) text += " }";
  text += " RETURN n";
  EXPECT_EQ(outcome(text), "<ok>");
}

TEST(ProcedureCall, Validation) {
  ProcedureDefinitions procs;
  procs.emplace(
      "p", ProcedureDefinition{"p",
                               {{"x", false, ProcedureValueType::INTEGER}, {"y", true, ProcedureValueType::STRING}},
                               {{"out", false, ProcedureValueType::STRING}},
                               {}});
  Parameters only_x{{"x", execution::ResultValue(types::ScalarValue::integer(1))}};
  Parameters both{{"x", execution::ResultValue(types::ScalarValue::integer(1))}, {"y", execution::ResultValue()}};
  Parameters empty;
  BindOptions stored{QueryCapabilities::all(), false, &procs, nullptr};
  BindOptions with_x{QueryCapabilities::all(), false, &procs, &only_x};
  BindOptions with_both{QueryCapabilities::all(), false, &procs, &both};
  BindOptions with_none{QueryCapabilities::all(), false, &procs, &empty};
  struct Case {
    const char* text;
    BindOptions options;
    std::string outcome;
  } cases[] = {
      {"CALL GRAPH.PageRank()", {}, "<ok>"},
      {"CALL graph.pagerank(0.85)", {}, "QUERY_TYPE: procedure graph.pagerank expects 0 or 3 arguments, received 1"},
      {"CALL graph.degree", {}, "<ok>"},
      {"CALL graph.bfs",
       {},
       "QUERY_SYNTAX: InvalidArgumentPassingMode: built-in procedure inputs require explicit arguments"},
      {"CALL graph.nosuch()", {}, "QUERY_TYPE: ProcedureNotFound: procedure `graph.nosuch` is not registered"},
      {"MATCH (n) CALL graph.bfs(count(n)) YIELD node RETURN 1",
       {},
       "QUERY_SYNTAX: InvalidAggregation: procedure arguments may not contain aggregate functions"},
      {"CALL p(1.5, null)", stored, "QUERY_SYNTAX: InvalidArgumentType: procedure p input `x` expects INTEGER"},
      {"CALL p(-1, null)", stored, "<ok>"},
      {"CALL p(1, 2)", stored, "QUERY_SYNTAX: InvalidArgumentType: procedure p input `y` expects STRING?"},
      {"CALL p(1)", stored, "QUERY_SYNTAX: InvalidNumberOfArguments: procedure p expects 2 arguments, received 1"},
      {"MATCH (n) CALL p(n.x, [1]) YIELD out RETURN out", stored,
       "QUERY_SYNTAX: InvalidArgumentType: procedure p input `y` expects STRING?"},
      {"CALL p", with_x, "QUERY_TYPE: MissingParameter: implicit procedure argument `$y` is missing"},
      {"CALL p", with_both, "<ok>"},
      {"CALL p", with_none, "QUERY_TYPE: MissingParameter: implicit procedure argument `$x` is missing"},
      {"CALL p", stored, "<ok>"},
      {"CALL p($a, 'b')", with_x, "QUERY_TYPE: MissingParameter: parameter `$a` is missing"},
      {"CALL graph.degree() YIELD node, degree AS d RETURN d", {}, "<ok>"},
      {"CALL graph.degree() YIELD Degree RETURN 1", {}, "QUERY_TYPE: procedure has no output `Degree`"},
      {"CALL graph.degree() YIELD node, degree AS node RETURN 1",
       {},
       "QUERY_SYNTAX: VariableAlreadyBound: procedure YIELD alias `node` is repeated"},
  };
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text, c.options), c.outcome) << c.text;

  // A stored procedure takes over a built-in name.
  ProcedureDefinitions shadow;
  shadow.emplace("graph.bfs", ProcedureDefinition{"graph.bfs", {}, {}, {}});
  CallClause call;
  call.name = {"graph", "bfs"};
  auto v = procedure::validate_call(call, &shadow, nullptr);
  ASSERT_TRUE(v);
  EXPECT_TRUE(std::holds_alternative<procedure::Stored>(*v));
}

}  // namespace
}  // namespace qv::cypher::binder_test

namespace qv::cypher::binder_test {
namespace {

TEST(NativePrecedence, RunTimeErrorsRaisedAtBindTime) {
  BindOptions native;
  native.native = true;
  const std::string deleted_node = "QUERY_TYPE: DeletedEntityAccess: node was deleted in this query";
  const std::string percentile = "QUERY_TYPE: NumberOutOfRange: percentile must be finite and in 0..=1";
  const std::string to_integer =
      "QUERY_TYPE: InvalidArgumentValue: toInteger requires a BOOLEAN, INTEGER, FLOAT, or STRING";
  const char* p = "MATCH (n) WITH size(n.tags) AS s, n WHERE {} WITH s AS p LIMIT {} RETURN p, percentileCont(0.5, p)";
  struct Case {
    std::string text;
    std::string outcome;
  } cases[] = {
      {"MATCH (n) DELETE n RETURN n.name", deleted_node},
      {"MATCH ()-[r]->() DELETE r RETURN r.weight",
       "QUERY_TYPE: DeletedEntityAccess: relationship was deleted in this query"},
      // The deleted-relationship rule lets labels(r) pass; the static
      // argument check of the projection itself refuses it first.
      {"MATCH ()-[r]->() DELETE r RETURN labels(r)",
       "QUERY_SYNTAX: InvalidArgumentType: labels() requires a NODE or NULL"},
      {"MATCH (n) DELETE n RETURN LABELS(n)", deleted_node},
      {"MATCH (n) DETACH DELETE n RETURN count(*), n.name", deleted_node},
      {"MATCH (n) DELETE n RETURN n.name + 1", "<ok>"},
      {"MATCH p = (n) DELETE p RETURN p", "<ok>"},
      {"MATCH (n) WITH n DELETE n RETURN n.x", "<ok>"},
      {"RETURN [x IN [1, true] | toBoolean(x)]",
       "QUERY_TYPE: InvalidArgumentValue: toBoolean requires a BOOLEAN or STRING"},
      {"RETURN [x IN ['a', 1] | toInteger(x)]", "<ok>"},
      {"RETURN [x IN [[1]] | toString(x)]",
       "QUERY_TYPE: InvalidArgumentValue: toString received an unsupported value type"},
      {"RETURN [x IN [1, true] WHERE true | toBoolean(x)]", "<ok>"},
      {"RETURN [x IN ['a' % 2] | toString(x)]", "QUERY_SYNTAX: InvalidArgumentType: modulo requires numeric operands"},
      {"WITH [1, [2]] AS l RETURN toInteger(l[1])", to_integer},
      {"WITH [1, [2]] AS l RETURN toInteger(l[-1])", to_integer},
      {"WITH [1, [2]] AS l RETURN toInteger(l[0]), toInteger(l[5]), toInteger(l[$i])", "<ok>"},
      {fmt::format(fmt::runtime(p), "s > 1", "10"), percentile},
      {fmt::format(fmt::runtime(p), "1 < s", "10"), percentile},
      {fmt::format(fmt::runtime(p), "2 <= s", "10"), percentile},
      {fmt::format(fmt::runtime(p), "s >= 1", "10"), "<ok>"},
      {fmt::format(fmt::runtime(p), "s > 0.5", "10"), "<ok>"},
      {fmt::format(fmt::runtime(p), "s > 1", "0"), "<ok>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.text, native), c.outcome) << c.text;
    if (c.outcome.find("QUERY_TYPE") == 0) {
      EXPECT_EQ(outcome(c.text), "<ok>") << "without native execution: " << c.text;
    }
  }
}

}  // namespace
}  // namespace qv::cypher::binder_test

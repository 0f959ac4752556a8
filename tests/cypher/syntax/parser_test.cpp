#include <pthread.h>

#include <cmath>
#include <functional>

#include <gtest/gtest.h>

#include "cypher/syntax/column_names.h"
#include "cypher/syntax/expression_rules.h"
#include "cypher/syntax/parser.h"
#include "cypher/syntax/pattern_calls.h"
#include "support/result_check.h"

namespace qv::cypher::parser_test {
namespace {

std::string parse_error(std::string_view text) {
  auto r = parser::parse(text);
  if (r) return "<ok>";
  return qv::test_support::error_of(r).message();
}

Query parse_ok(std::string_view text) {
  auto r = parser::parse(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
  if (!r) return Query{};
  return std::move(*r);
}

const QueryBody& body(const Query& q) { return std::get<stmt::Query>(q.statement).body; }

// The display text of the first RETURN item's expression.
std::string returned(std::string_view expression) {
  Query q = parse_ok(fmt::format("RETURN {}", expression));
  if (!std::holds_alternative<stmt::Query>(q.statement)) return "<not a query>";
  const auto& r = std::get<clause::Return>(body(q).clauses.at(0));
  return expression_display_name(r.projection.items.at(0).expression);
}

Expression expr_of(std::string_view expression) {
  Query q = parse_ok(fmt::format("RETURN {}", expression));
  return std::get<clause::Return>(body(q).clauses.at(0)).projection.items.at(0).expression;
}

Expression where_of(std::string_view condition) {
  Query q = parse_ok(fmt::format("MATCH (a) WHERE {} RETURN a", condition));
  return std::get<clause::Where>(body(q).clauses.at(1)).expression;
}

TEST(Parser, ExpressionShapes) {
  // Display text renders the tree without parentheses; a structural tag where
  // the text alone cannot show the grouping.
  struct Case {
    const char* in;
    const char* display;
  } cases[] = {
      {"1 + 2 * 3", "1 + 2 * 3"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"--5", "--5"},
      {"1 < 2 < 3", "1 < 2 AND 2 < 3"},
      {"a = b = c = d", "a = b AND b = c AND c = d"},
      {"NOT a IS NULL", "NOT a IS NULL"},
      {"a.b.c", "a.b.c"},
      {"x[1..]", "x[1..]"},
      {"x[..2]", "x[..2]"},
      {"x[..]", "x[..]"},
      {"x[1..2]", "x[1..2]"},
      {"count(*)", "count(*)"},
      {"count(DISTINCT n.name)", "count(DISTINCT n.name)"},
      {"db.labels()", "db.labels()"},
      {"f(DISTINCT)", "f(DISTINCT )"},
      {"[]", "[]"},
      {"{}", "{}"},
      {"n{}", "n{}"},
      {"n{.*, .name, x, k: 1}", "n{.*, .name, x, k: 1}"},
      {"{a: 1, a: 2}", "{a: 1, a: 2}"},
      {"[x IN xs]", "[x IN xs]"},
      {"[x IN xs | x * 2]", "[x IN xs | x * 2]"},
      {"[x IN xs WHERE x > 1]", "[x IN xs WHERE x > 1]"},
      {"[x = 1, 2]", "[x = 1, 2]"},
      {"n:A:B", "n:A:B"},
      {"CASE WHEN c THEN r END", "CASE WHEN c THEN r END"},
      {"case x when 1 then 'a' else 'b' end", "CASE x WHEN 1 THEN 'a' ELSE 'b' END"},
      {"reduce(s = 0, x IN xs | s + x)", "reduce(s = 0, x IN xs | s + x)"},
      {"all(x IN xs WHERE x > 0)", "all(x IN xs WHERE x > 0)"},
      {"exists(n.p)", "exists(n.p)"},
      {"a || b", "a + b"},
      {"a STARTS WITH 'x' OR b ENDS WITH 'y' XOR c CONTAINS d",
       "a STARTS WITH 'x' OR b ENDS WITH 'y' XOR c CONTAINS d"},
      {"$p", "$p"},
      {"0.1", "0.1"},
      {"100.0", "100"},
      {"1e21", "1000000000000000000000"},
      {"`true`", "true"},
      {"'It\\'s\\\\x'", "'It\\'s\\\\x'"},
      {"EXISTS { MATCH (a) RETURN a }", "EXISTS { ... }"},
      {"a IS NOT NULL", "a IS NOT NULL"},
  };
  for (const auto& c : cases) EXPECT_EQ(returned(c.in), c.display) << c.in;
}

TEST(Parser, Precedence) {
  // A shape other than the expected one fails the assertion, never
  // dereferences a missing node.
  auto bin = [](const Expression& e) -> const expr::Binary& {
    const expr::Binary* b = e.get<expr::Binary>();
    if (!b) throw std::runtime_error("not a binary expression: " + expression_display_name(e));
    return *b;
  };
  auto is_binary = [](const Expression& e, BinaryOperator op) {
    return e.get<expr::Binary>() && e.get<expr::Binary>()->operation == op;
  };
  // -a ^ b is (-a) ^ b; 2 ^ 3 ^ 2 is (2 ^ 3) ^ 2; NOT a AND b is (NOT a) AND b.
  Expression e = expr_of("-a ^ b");
  ASSERT_TRUE(is_binary(e, BinaryOperator::Power));
  EXPECT_TRUE(bin(e).left->get<expr::Unary>());
  e = expr_of("2 ^ 3 ^ 2");
  ASSERT_TRUE(is_binary(e, BinaryOperator::Power));
  EXPECT_TRUE(is_binary(*bin(e).left, BinaryOperator::Power));
  e = expr_of("NOT a AND b");
  ASSERT_TRUE(is_binary(e, BinaryOperator::And));
  EXPECT_TRUE(bin(e).left->get<expr::Unary>());
  e = expr_of("NOT a = b");
  ASSERT_TRUE(e.get<expr::Unary>());
  EXPECT_TRUE(e.get<expr::Unary>()->operand->get<expr::Binary>());
  e = expr_of("a = b IS NULL");
  ASSERT_TRUE(e.get<expr::Binary>());
  EXPECT_TRUE(bin(e).right->get<expr::IsNull>());
  e = expr_of("1 < 2 =~ 'x'");
  EXPECT_TRUE(is_binary(e, BinaryOperator::RegexMatch));
  e = expr_of("-5");
  EXPECT_TRUE(e.get<expr::Unary>());
  e = expr_of("(a + b) * c");
  EXPECT_TRUE(is_binary(e, BinaryOperator::Multiply));
  // Only one namespace level: in a.b.c(1) the parenthesis ends the expression.
  EXPECT_EQ(parse_error("RETURN a.b.c(1)"),
            "UnexpectedSyntax: unsupported or misplaced Cypher clause at 1:13 (byte 12)");
}

TEST(Parser, Literals) {
  EXPECT_EQ(expr_of("1.5"), Expression::literal(LiteralValue::real(1.5)));
  EXPECT_FALSE(expr_of("1") == expr_of("1.0"));
  EXPECT_EQ(expr_of("null"), Expression::null());
  EXPECT_EQ(expr_of("TRUE"), Expression::boolean(true));
  Expression nan1 = Expression::literal(LiteralValue::real(std::nan("")));
  Expression nan2 = Expression::literal(LiteralValue::real(std::nan("")));
  EXPECT_EQ(nan1, nan2);
  auto star = expr_of("count(*)");
  auto* f = star.get<expr::Function>();
  ASSERT_TRUE(f);
  ASSERT_EQ(f->arguments.size(), 1u);
  EXPECT_EQ(f->arguments[0].kind(), ExpressionKind::Star);
}

TEST(Parser, Errors) {
  struct Case {
    const char* in;
    const char* message;
  } cases[] = {
      {"RETURN (1", "UnexpectedSyntax: expected Cypher punctuation at 1:10 (byte 9)"},
      {"RETURN 9223372036854775808", "IntegerOverflow: integer literal is out of range at 1:8 (byte 7)"},
      {"RETURN -9223372036854775809", "IntegerOverflow: integer literal is out of range at 1:9 (byte 8)"},
      // `.1` lexes as a float, which cannot follow an expression.
      {"RETURN n.1", "UnexpectedSyntax: unsupported or misplaced Cypher clause at 1:9 (byte 8)"},
      {"RETURN n. 1", "UnexpectedSyntax: expected identifier at 1:11 (byte 10)"},
      {"RETURN f(1,)", "UnexpectedSyntax: expected expression at 1:12 (byte 11)"},
      {"RETURN {'a': 1}", "UnexpectedSyntax: expected identifier at 1:9 (byte 8)"},
      {"RETURN list[1 2]", "UnexpectedSyntax: expected Cypher punctuation at 1:15 (byte 14)"},
      {"RETURN a IS 1", "UnexpectedSyntax: expected Cypher keyword at 1:13 (byte 12)"},
      {"RETURN (a)-->(b)", "UnexpectedSyntax: expected expression at 1:12 (byte 11)"},
      {"RETURN [(a)-->(b)]", "UnexpectedSyntax: expected Cypher punctuation at 1:18 (byte 17)"},
      {"MATCH (a) WHERE [(a)-->(b), 1] RETURN a", "UnexpectedSyntax: expected Cypher punctuation at 1:27 (byte 26)"},
      {"RETURN `all`(1)", "UnexpectedSyntax: expected identifier at 1:14 (byte 13)"},
      {"RETURN CASE x END", "UnexpectedSyntax: CASE requires at least one WHEN branch at 1:15 (byte 14)"},
      {"RETURN CASE END", "UnexpectedSyntax: CASE requires at least one WHEN branch at 1:16 (byte 15)"},
      {"RETURN reduce(s = 0, x IN xs s + x)", "UnexpectedSyntax: expected Cypher punctuation at 1:30 (byte 29)"},
      {"RETURN any(x IN xs)", "UnexpectedSyntax: expected Cypher keyword at 1:19 (byte 18)"},
      {"RETURN EXISTS { MATCH (a) RETURN a UNION MATCH (b) RETURN b }",
       "InvalidClauseComposition: UNION is not supported inside an existential subquery"},
      {"RETURN EXISTS { MATCH (a) SET a.x = 1 }", "InvalidClauseComposition: existential subqueries are read-only"},
      {"RETURN EXISTS { MATCH (a) CALL db.x() YIELD y SET a.x = 1 }",
       "InvalidClauseComposition: clause is not supported inside an existential subquery"},
      {"RETURN EXISTS { (a)-->(b) RETURN b }", "UnexpectedSyntax: expected Cypher punctuation at 1:27 (byte 26)"},
      {"RETURN COUNT { MATCH (n) RETURN n }", "UnexpectedSyntax: expected Cypher punctuation at 1:22 (byte 21)"},
      {"RETURN [(a)-->(b)", "UnexpectedSyntax: expected Cypher punctuation at 1:18 (byte 17)"},
      // patterns
      {"MATCH (a)-(b) RETURN a", "UnexpectedSyntax: expected Cypher punctuation at 1:11 (byte 10)"},
      {"MATCH SHORTEST 0 (a) RETURN a", "UnexpectedSyntax: SHORTEST count must be positive at 1:18 (byte 17)"},
      {"MATCH ALL (a) RETURN a", "UnexpectedSyntax: expected Cypher keyword at 1:11 (byte 10)"},
      {"MATCH ANY ACYCLIC (a) RETURN a", "UnexpectedSyntax: expected Cypher punctuation at 1:11 (byte 10)"},
      {"MATCH (a)-[:R]->{5,2}(b) RETURN a",
       "UnexpectedSyntax: relationship quantifier maximum is below minimum at 1:22 (byte 21)"},
      {"MATCH (a)-[:R]->{}(b) RETURN a",
       "UnexpectedSyntax: relationship quantifier requires an integer at 1:18 (byte 17)"},
      {"MATCH (a)-[:R]->{,}(b) RETURN a",
       "UnexpectedSyntax: relationship quantifier requires a bound at 1:19 (byte 18)"},
      {"MATCH (a)-[:R]->{2 3}(b) RETURN a", "UnexpectedSyntax: expected Cypher punctuation at 1:20 (byte 19)"},
      {"MATCH (a)-[:R*]->{2}(b) RETURN a", "UnexpectedSyntax: expected Cypher punctuation at 1:18 (byte 17)"},
      {"MATCH (n $props) RETURN n",
       "InvalidParameterUse: a parameter cannot be used as a node pattern predicate at 1:10 (byte 9)"},
      {"MATCH (a)-[r $p]->(b) RETURN a",
       "InvalidParameterUse: a parameter cannot be used as a relationship pattern predicate at 1:14 (byte 13)"},
      {"MATCH (a)-[*2 :R]->(b) RETURN a",
       "InvalidRelationshipPattern: malformed relationship pattern or variable-length bound at 1:15 (byte 14)"},
      {"MATCH (n:A|B) RETURN n", "UnexpectedSyntax: expected Cypher punctuation at 1:11 (byte 10)"},
      {"MATCH (a)-[*4294967296]->(b) RETURN a", "UnexpectedSyntax: hop bound exceeds u32 at 1:23 (byte 22)"},
      {"CREATE (a)-[:R]-(b)",
       "RequiresDirectedRelationship: write patterns require exactly one relationship direction at 1:17 (byte 16)"},
      // clauses
      {"", "UnexpectedSyntax: query has no clauses at 1:1 (byte 0)"},
      {"RETURN 1 UNION RETURN 2 UNION ALL RETURN 3",
       "InvalidClauseComposition: UNION and UNION ALL cannot be combined in one query at 1:35 (byte 34)"},
      {"RETURN 1 UNION", "UnexpectedSyntax: UNION branch has no clauses at 1:15 (byte 14)"},
      {"RETURN 1 UNION ;", "UnexpectedSyntax: UNION branch has no clauses at 1:16 (byte 15)"},
      {"FOREACH (x IN [1] | CREATE ())", "UnexpectedSyntax: unsupported or misplaced Cypher clause at 1:1 (byte 0)"},
      {"OPTIONAL CREATE (n)", "UnexpectedSyntax: expected Cypher keyword at 1:10 (byte 9)"},
      {"MATCH (n) ORDER a", "UnexpectedSyntax: expected Cypher keyword at 1:17 (byte 16)"},
      {"LET x 1", "UnexpectedSyntax: expected Cypher punctuation at 1:7 (byte 6)"},
      // write clauses
      {"MATCH (n) SET n = {a: 1} AT TIME t",
       "UnexpectedSyntax: unsupported or misplaced Cypher clause at 1:26 (byte 25)"},
      {"MATCH (n) SET (n) = {}", "UnexpectedSyntax: parenthesized SET target requires a property at 1:19 (byte 18)"},
      {"MATCH (n) SET (n, m).x = 1",
       "UnexpectedSyntax: parenthesized SET target requires one variable at 1:17 (byte 16)"},
      {"MATCH (n) SET n:A & B", "UnexpectedSyntax: unsupported or misplaced Cypher clause at 1:19 (byte 18)"},
      {"MATCH (n) SET n:$any(names)", "UnexpectedSyntax: expected identifier at 1:17 (byte 16)"},
      {"MATCH (n) SET n + {a: 1}", "UnexpectedSyntax: expected Cypher punctuation at 1:19 (byte 18)"},
      {"MATCH (n) SET n", "UnexpectedSyntax: expected Cypher punctuation at 1:16 (byte 15)"},
      {"MATCH (n) REMOVE n", "UnexpectedSyntax: REMOVE requires a property or node label at 1:19 (byte 18)"},
      {"MATCH (n) DELETE n:Person",
       "UnexpectedSyntax: InvalidDelete: a node label or relationship type is not a deletable expression at 1:26 (byte "
       "25)"},
      {"MATCH (n) DETACH n", "UnexpectedSyntax: expected Cypher keyword at 1:18 (byte 17)"},
      {"MERGE (n) ON MATCH SET n.a = 1 ON MATCH SET n.b = 2",
       "UnexpectedSyntax: MERGE action is declared more than once at 1:41 (byte 40)"},
      {"MERGE (n) ON DELETE SET n.a = 1", "UnexpectedSyntax: MERGE ON requires CREATE or MATCH at 1:14 (byte 13)"},
      {"MERGE (a), (b)", "UnexpectedSyntax: unsupported or misplaced Cypher clause at 1:10 (byte 9)"},
      // call, search, window, history
      {"CALL graph.pagerank RETURN 1",
       "UnexpectedSyntax: InvalidArgumentPassingMode: omitted CALL arguments are only valid for a standalone procedure "
       "call at 1:21 (byte 20)"},
      {"MATCH (n) CALL graph.pagerank() YIELD *",
       "UnexpectedSyntax: YIELD * is only valid for a standalone procedure call at 1:40 (byte 39)"},
      {"CALL db.x() YIELD *, a",
       "UnexpectedSyntax: YIELD * cannot be combined with named yield items at 1:22 (byte 21)"},
      {"MATCH (n) CALL db.x YIELD *",
       "UnexpectedSyntax: InvalidArgumentPassingMode: omitted CALL arguments are only valid for a standalone procedure "
       "call at 1:28 (byte 27)"},
      {"SEARCH d IN (EMBEDDING INDEX docs LIMIT 10) SCORE AS s",
       "UnexpectedSyntax: SEARCH requires FOR TEXT or FOR VECTOR at 1:35 (byte 34)"},
      {"MATCH (e) WINDOW TUMBLING duration('PT1H') EVERY duration('PT10M') ON e.at AS w RETURN w",
       "UnexpectedSyntax: EVERY is legal only for HOPPING at 1:68 (byte 67)"},
      {"MATCH (e) WINDOW SLIDING 1 ON e.at AS w",
       "UnexpectedSyntax: WINDOW requires TUMBLING or HOPPING at 1:18 (byte 17)"},
      {"MATCH (e) WINDOW TUMBLING 1 ON e.at TIME ZONE tz AS w",
       "UnexpectedSyntax: expected string literal at 1:47 (byte 46)"},
      {"MATCH (n) HISTORY n FROM 1 TO 2 AS h", "UnexpectedSyntax: expected Cypher punctuation at 1:21 (byte 20)"},
      // statements
      {"MATCH (n) RETURN n; MATCH (m) RETURN m",
       "UnexpectedSyntax: only one Cypher statement is accepted per execution at 1:21 (byte 20)"},
      {"RETURN 1;;", "UnexpectedSyntax: only one Cypher statement is accepted per execution at 1:10 (byte 9)"},
      {"USE sales", "UnexpectedSyntax: query has no clauses at 1:10 (byte 9)"},
      {"USE a USE b RETURN 1", "UnexpectedSyntax: project USE appears more than once at 1:11 (byte 10)"},
      {"USE LAYER observed, observed RETURN 1", "UnexpectedSyntax: duplicate layer in USE LAYER at 1:30 (byte 29)"},
      {"USE LAYER authority RETURN 1", "UnexpectedSyntax: invalid layer name at 1:11 (byte 10)"},
      {"DROP TOPIC IF EXISTS t",
       "UnexpectedSyntax: only one Cypher statement is accepted per execution at 1:15 (byte 14)"},
      {"SHOW FUNCTIONS",
       "UnexpectedSyntax: SHOW supports PROJECTS, INDEXES, CONSTRAINTS, TOPICS, QUEUES, EXCHANGES, or CONSUMER LAG at "
       "1:6 (byte 5)"},
      {"SHOW CONSUMER", "UnexpectedSyntax: expected Cypher keyword at 1:14 (byte 13)"},
      {"CREATE TOPIC t PARTITIONS 65536", "topic partition count exceeds u16"},
      {"CREATE TOPIC t PARTITIONS x", "topic partition count is required"},
      {"CREATE TOPIC t PARTITIONS 4294967296", "UnexpectedSyntax: hop bound exceeds u32 at 1:37 (byte 36)"},
      {"CREATE QUEUE q RETENTION DAYS", "queue retention days are required"},
      {"CREATE INDEX i FOR (n:Person) ON (m.name)",
       "UnexpectedSyntax: index property variable differs from FOR variable at 1:36 (byte 35)"},
      {"CREATE INDEX", "UnexpectedSyntax: expected identifier at 1:13 (byte 12)"},
      {"CREATE ROLLUP r FOR (s:Sensor) ON s.temp WINDOW TUMBLING duration('PT1H') EVERY duration('PT10M') AGGREGATE "
       "avg",
       "UnexpectedSyntax: EVERY is legal only for a HOPPING rollup at 1:99 (byte 98)"},
      {"CREATE ROLLUP r FOR (s:Sensor) ON s.temp WINDOW HOPPING duration('PT1H') AGGREGATE avg",
       "UnexpectedSyntax: a HOPPING rollup requires EVERY at 1:74 (byte 73)"},
      {"CREATE ROLLUP r FOR (s) ON s.temp WINDOW HOPPING 1 EVERY 1 AGGREGATE avg",
       "UnexpectedSyntax: expected Cypher punctuation at 1:23 (byte 22)"},
      {"ALTER NODE PROPERTY S.t SET TEMPORAL local RETENTION 1",
       "UnexpectedSyntax: expected Cypher keyword at 1:54 (byte 53)"},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_error(c.in), c.message) << c.in;
}

TEST(Parser, ErrorCodes) {
  EXPECT_EQ(qv::test_support::error_of(parser::parse("CREATE TOPIC t PARTITIONS x")).code(),
            types::ErrorCode::InvalidData);
  EXPECT_EQ(qv::test_support::error_of(parser::parse("RETURN (")).code(), types::ErrorCode::QuerySyntax);
}

TEST(Parser, Patterns) {
  Query q = parse_ok(
      "MATCH p = (a:A:B {x: 1})-[r:KNOWS|:LIKES|FOLLOWS *1..3 {since: 2020}]->(b), (c)<--(d), (e)<-->(f) RETURN p");
  const auto& m = std::get<clause::Match>(body(q).clauses[0]);
  ASSERT_EQ(m.patterns.size(), 3u);
  const auto& p = m.patterns[0];
  EXPECT_EQ(p.variable, "p");
  EXPECT_EQ(p.start.labels, (std::vector<std::string>{"A", "B"}));
  EXPECT_TRUE(p.start.property_predicate_present);
  const auto& r = p.steps[0].relationship;
  EXPECT_EQ(r.variable, "r");
  EXPECT_EQ(r.types, (std::vector<std::string>{"KNOWS", "LIKES", "FOLLOWS"}));
  EXPECT_EQ(r.min_hops, 1u);
  EXPECT_EQ(r.max_hops, 3u);
  EXPECT_EQ(r.direction, Direction::Outgoing);
  EXPECT_EQ(m.patterns[1].steps[0].relationship.direction, Direction::Incoming);
  EXPECT_EQ(m.patterns[2].steps[0].relationship.direction, Direction::Undirected);

  struct Hops {
    const char* rel;
    std::optional<std::uint32_t> min, max;
  } hops[] = {{"-[*]->", 1, {}},      {"-[*3]->", 3, 3},      {"-[*2..]->", 2, {}},  {"-[*..4]->", 1, 4},
              {"-[*2..4]->", 2, 4},   {"-[*..]->", 1, {}},    {"-[*5..2]->", 5, 2},  {"-[:R]->{2}", 2, 2},
              {"-[:R]->{2,5}", 2, 5}, {"-[:R]->{2,}", 2, {}}, {"-[:R]->{,5}", 0, 5}, {"-->*", 0, {}},
              {"-->+", 1, {}}};
  for (const auto& h : hops) {
    Query hq = parse_ok(fmt::format("MATCH (a){}(b) RETURN a", h.rel));
    const auto& rel = std::get<clause::Match>(body(hq).clauses[0]).patterns[0].steps[0].relationship;
    EXPECT_TRUE(rel.variable_length) << h.rel;
    EXPECT_EQ(rel.min_hops, h.min) << h.rel;
    EXPECT_EQ(rel.max_hops, h.max) << h.rel;
  }

  auto selector = [](std::string_view text) {
    Query sq = parse_ok(fmt::format("MATCH {} RETURN 1", text));
    return std::get<clause::Match>(body(sq).clauses[0]).patterns[0];
  };
  EXPECT_EQ(selector("ANY SHORTEST (a)-[:R]->+(b)").selector.kind, PathSelector::Kind::AnyShortest);
  auto s3 = selector("SHORTEST 3 GROUPS (a)-->*(b)");
  EXPECT_EQ(s3.selector, (PathSelector{PathSelector::Kind::Shortest, 3, true}));
  EXPECT_EQ(selector("SHORTEST (a)-->(b)").selector.count, 1u);
  EXPECT_EQ(selector("shortest = (a)-->(b)").variable, "shortest");
  EXPECT_EQ(selector("REPEATABLE ELEMENTS (a)").mode, PathMode::RepeatableElements);
  EXPECT_EQ(selector("ACYCLIC (a)").mode, PathMode::Acyclic);
  EXPECT_FALSE(selector("(n {})") == selector("(n)"));
  EXPECT_TRUE(parse_ok("MERGE (a)-[:R]-(b)").statement.index() == 0);
}

TEST(Parser, PatternPredicatesAndReservedCalls) {
  Expression e = where_of("(a)-[:R]->(b)");
  auto p = Expression::pattern_predicate_pattern(e);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->steps.size(), 1u);
  EXPECT_EQ(expression_display_name(e.get<expr::Function>()->arguments[1]), "[0, null, false]");
  e = where_of("NOT (a)-->(b)");
  EXPECT_TRUE(Expression::pattern_predicate_pattern(*e.get<expr::Unary>()->operand));
  e = where_of("(a.x + 1) > 2");
  EXPECT_TRUE(e.get<expr::Binary>());

  Expression c = expr_of("[p = (a)-->(b) WHERE a.x > 0 | p]");
  auto parts = Expression::pattern_comprehension_parts(c);
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->pattern.variable, "p");
  ASSERT_TRUE(parts->where);
  EXPECT_EQ(expression_display_name(*parts->where), "a.x > 0");
  EXPECT_FALSE(Expression::pattern_comprehension_parts(expr_of("[(a)-->(b) | b.name]"))->where);
  EXPECT_TRUE(expr_of("[(1 + 2), 3]").get<expr::List>());

  // A user function whose two parts spell the reserved name is an ordinary call.
  Expression user = expr_of("quorvanta.pattern_predicate(1, 2, 3, 4, 5)");
  EXPECT_FALSE(Expression::pattern_predicate_pattern(user));

  // Round trip of every pattern form, and rejection of malformed encodings.
  for (const char* text : {"MATCH SHORTEST 2 GROUPS (a:A {x: 1})-[r:R|S *2..]->(b)<-[:T {y: 2}]-(c) RETURN 1",
                           "MATCH p = ANY (a) RETURN 1", "MATCH ACYCLIC (a)-[*4294967295]-(b) RETURN 1"}) {
    Query q = parse_ok(text);
    const Pattern& original = std::get<clause::Match>(body(q).clauses[0]).patterns[0];
    auto decoded = decode_pattern(encode_pattern(original));
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, original) << text;
  }
  auto with_selector = [](std::vector<Expression> triple) {
    Pattern p;
    auto args = encode_pattern(p);
    args[1] = Expression::list(std::move(triple));
    return decode_pattern(args);
  };
  EXPECT_FALSE(with_selector({Expression::integer(4), Expression::integer(0), Expression::boolean(false)}));
  EXPECT_FALSE(with_selector({Expression::integer(4), Expression::null(), Expression::boolean(false)}));
  EXPECT_FALSE(with_selector({Expression::integer(1), Expression::integer(3), Expression::boolean(false)}));
  EXPECT_TRUE(with_selector({Expression::integer(1), Expression::null(), Expression::boolean(false)}));
  Pattern hop_pattern;
  hop_pattern.steps.push_back(PatternStep{RelationshipPattern{}, NodePattern{}});
  auto args = encode_pattern(hop_pattern);
  auto& rel =
      std::get<expr::Function>(std::get<expr::List>(std::get<expr::List>(args[4].node).items[0].node).items[0].node);
  rel.arguments[4] = Expression::integer(4294967296);
  EXPECT_FALSE(decode_pattern(args));
  rel.arguments[4] = Expression::integer(-1);
  EXPECT_FALSE(decode_pattern(args));
}

TEST(Parser, ClausesAndStatements) {
  Query q = parse_ok("USE sales AT TIME 5 WRITE LAYER workspace USE LAYER knowledge, Observed MATCH (n) RETURN n");
  EXPECT_EQ(q.project, "sales");
  EXPECT_EQ(q.at_time, Expression::integer(5));
  EXPECT_EQ(q.write_layer, Layer::WORKSPACE);
  EXPECT_EQ(q.read_layers.bits, 3);
  Query plain = parse_ok("RETURN 1");
  EXPECT_FALSE(plain.project);
  EXPECT_EQ(plain.read_layers.bits, 3);
  EXPECT_EQ(parse_ok("USE LAYER WORKSPACE RETURN 1").read_layers.bits, 4);

  Query u = parse_ok("RETURN 1 UNION ALL RETURN 2 UNION ALL RETURN 3");
  EXPECT_EQ(body(u).unions.size(), 2u);
  EXPECT_TRUE(body(u).unions[1].all);

  Query r = parse_ok("RETURN n.name  AS  x, count( * ) , *");
  const auto& items = std::get<clause::Return>(body(r).clauses[0]).projection.items;
  EXPECT_EQ(items[0].column_name(), "x");
  EXPECT_EQ(*items[0].source_text, "n.name");
  EXPECT_EQ(items[1].column_name(), "count( * )");
  EXPECT_EQ(items[2].column_name(), "*");
  EXPECT_FALSE(parse_ok("RETURN a+1") == parse_ok("RETURN a + 1"));
  EXPECT_EQ(parse_ok("SKIP 5"), parse_ok("OFFSET 5"));
  EXPECT_EQ(parse_ok("INSERT (n:Person)"), parse_ok("CREATE (n:Person)"));
  EXPECT_TRUE(parse_ok("match (n) with distinct n return n").statement.index() == 0);

  Query set = parse_ok("MATCH (n) SET n.x = 1, n:Person, n += {a: 1}, n = {b: 2}, n.p = 10 AT TIME t");
  const auto& s = std::get<clause::Set>(body(set).clauses[1]).items;
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[0].index(), 0u);
  EXPECT_EQ(s[1].index(), 3u);
  EXPECT_EQ(s[2].index(), 1u);
  EXPECT_EQ(s[3].index(), 2u);
  EXPECT_TRUE(std::get<set_item::Property>(s[4]).event_time);
  EXPECT_EQ(parse_ok("MATCH (n) SET n:A:B"), parse_ok("MATCH (n) SET n IS A & B"));
  EXPECT_EQ(parse_ok("MATCH (n) SET (n).x = 1"), parse_ok("MATCH (n) SET n.x = 1"));
  Query dyn = parse_ok("MATCH (n) SET n:$(name), n:$ALL(names)");
  const auto& d = std::get<clause::Set>(body(dyn).clauses[1]).items;
  EXPECT_EQ(std::get<set_item::Labels>(d[0]).labels[0].kind, LabelName::Kind::Dynamic);
  EXPECT_EQ(std::get<set_item::Labels>(d[1]).labels[0].kind, LabelName::Kind::DynamicAll);

  Query call = parse_ok("CALL graph.pagerank");
  const auto& c = std::get<clause::Call>(body(call).clauses[0]).call;
  EXPECT_TRUE(c.standalone);
  EXPECT_EQ(c.argument_mode, CallArgumentMode::Implicit);
  EXPECT_TRUE(std::get<clause::Call>(body(parse_ok("RETURN 1 UNION CALL db.x")).unions[0].body[0]).call.standalone);
  Query call2 = parse_ok("CALL a.b.c(1, 2) YIELD x AS y, z");
  const auto& c2 = std::get<clause::Call>(body(call2).clauses[0]).call;
  EXPECT_EQ(c2.name.size(), 3u);
  EXPECT_EQ(c2.yields[0].column_name(), "y");
  EXPECT_EQ(c2.yields[1].column_name(), "z");

  Query w = parse_ok(
      "MATCH (e) WINDOW TUMBLING duration('P1D') ON e.at ALIGN TO date('2024-01-01') TIME ZONE 'Europe/Berlin' "
      "EMIT EMPTY AS w RETURN w");
  const auto& win = std::get<clause::Window>(body(w).clauses[1]).window;
  EXPECT_TRUE(win.emit_empty && win.align && win.timezone == "Europe/Berlin");
  EXPECT_TRUE(
      parse_ok("SEARCH d IN (EMBEDDING INDEX docs FOR VECTOR $v LIMIT 10) SCORE AS s RETURN d").statement.index() == 0);
  EXPECT_TRUE(parse_ok("MATCH (n) HISTORY n.price FROM 1 TO 2 AS h RETURN h").statement.index() == 0);

  auto stmt = [](std::string_view text) { return parse_ok(text).statement; };
  EXPECT_EQ(std::get<stmt::DropIndex>(stmt("drop index if exists idx")).if_exists, true);
  EXPECT_EQ(std::get<stmt::CreateTopic>(stmt("CREATE TOPIC t PARTITIONS 65535")).partitions, 65535);
  EXPECT_FALSE(std::get<stmt::CreateTopic>(stmt("CREATE TOPIC t PARTITIONS 4")).retention_days);
  auto queue = std::get<stmt::CreateQueue>(stmt("CREATE QUEUE q STREAM RETENTION 7 DAYS"));
  EXPECT_TRUE(queue.stream);
  EXPECT_EQ(queue.retention_days, 7u);
  auto ix = std::get<stmt::CreateIndex>(stmt("CREATE INDEX i FOR (n:Person) ON (n.name, n.age)"));
  EXPECT_EQ(ix.kind, GraphIndexKind::Equality);
  EXPECT_EQ(ix.properties.size(), 2u);
  EXPECT_EQ(std::get<stmt::CreateIndex>(stmt("CREATE TEXT INDEX i FOR (n:Doc) ON (n.body)")).kind,
            GraphIndexKind::Text);
  EXPECT_EQ(stmt("CREATE (n:Person)").index(), 0u);
  auto rollup = std::get<stmt::CreateRollup>(
      stmt("CREATE ROLLUP r FOR (s:Sensor) ON s.temp WINDOW HOPPING duration('PT1H') EVERY duration('PT10M') "
           "ALIGN TO datetime('2024-01-01T00:00:00Z') TIME ZONE 'Europe/Paris' AGGREGATE avg, max"));
  EXPECT_EQ(rollup.definition.aggregates.size(), 2u);
  EXPECT_EQ(std::get<stmt::AlterTemporalProperty>(
                stmt("ALTER NODE PROPERTY Sensor.temp SET TEMPORAL zoned datetime RETENTION 1"))
                .temporal_type,
            "ZONED DATETIME");
  auto bind = std::get<stmt::BindQueue>(stmt("BIND QUEUE q TO EXCHANGE e KEY orders"));
  auto unbind = std::get<stmt::UnbindQueue>(stmt("UNBIND QUEUE q TO EXCHANGE e KEY orders"));
  EXPECT_EQ(bind.key, unbind.key);
  EXPECT_EQ(stmt("`DROP` QUEUE q").index(), 15u);
  EXPECT_TRUE(std::holds_alternative<stmt::CreateEmbedding>(
      stmt("CREATE EMBEDDING INDEX e FOR (d:Doc) FROM d.text INTO d.vec USING MODEL m SIMILARITY cosine")));
  EXPECT_TRUE(
      std::holds_alternative<stmt::CreateConstraint>(stmt("CREATE CONSTRAINT c FOR (n:P) REQUIRE n.id IS UNIQUE")));
}

TEST(Parser, CopyAndEquality) {
  Query q = parse_ok("MATCH (a) WHERE EXISTS { (a)-->(b) WHERE b.x = 1 } RETURN a.x AS x, [y IN a.l | y * 2]");
  Query copy = q;
  EXPECT_EQ(copy, q);
  const auto& ri = std::get<clause::Return>(body(q).clauses[2]).projection.items[0];
  const auto& ci = std::get<clause::Return>(body(copy).clauses[2]).projection.items[0];
  EXPECT_EQ(ri.source_text.get(), ci.source_text.get());
}

TEST(ExpressionRules, Aggregates) {
  using namespace expression;
  for (const char* agg : {"COUNT(*)", "Collect(x)", "stDevP(x)", "percentileDisc(x, 0.5)", "variancep(x)"})
    EXPECT_TRUE(is_aggregate_function(expr_of(agg).get<expr::Function>()->name)) << agg;
  EXPECT_FALSE(is_aggregate_function(expr_of("ns.sum(x)").get<expr::Function>()->name));
  EXPECT_FALSE(contains_aggregate(expr_of("EXISTS { MATCH (n) RETURN count(*) }")));

  EXPECT_FALSE(validate_nesting(expr_of("count(count(x))")));
  EXPECT_EQ(qv::test_support::error_of(validate_nesting(expr_of("sum([y IN collect(x) | y])"))).message(),
            "aggregate functions cannot be nested");
  EXPECT_TRUE(validate_nesting(expr_of("size(collect(x))")));
  EXPECT_TRUE(validate_nesting(expr_of("count(x) + sum(y)")));

  for (const char* bad : {"sum(rand())", "sum(x + rand())", "avg(toInteger(RAND() * 10))"})
    EXPECT_EQ(qv::test_support::error_of(validate_aggregate_argument_stability(expr_of(bad))).message(),
              "NonConstantExpression: aggregate arguments must not contain volatile expressions")
        << bad;
  EXPECT_TRUE(validate_aggregate_argument_stability(expr_of("sum(x) + rand()")));

  EXPECT_TRUE(aggregate_nested_in_container_literal(expr_of("[count(*)]")));
  EXPECT_TRUE(aggregate_nested_in_container_literal(expr_of("1 + size([collect(x)])")));
  EXPECT_FALSE(aggregate_nested_in_container_literal(expr_of("count(*) + 1")));
}

TEST(ExpressionRules, MixedProjections) {
  using namespace expression;
  Expression nx = expr_of("n.x"), n = expr_of("n");
  GroupingContext by_nx{{&nx}, {}, {}};
  GroupingContext by_n{{&n}, {}, {}};
  GroupingContext star{{}, {"n"}, {}};
  EXPECT_TRUE(mixed_aggregate_expression_is_legal(expr_of("count(*) + n.x"), by_nx));
  EXPECT_FALSE(mixed_aggregate_expression_is_legal(expr_of("count(*) + n.y"), by_nx));
  EXPECT_TRUE(mixed_aggregate_expression_is_legal(expr_of("count(*) + n.y"), by_n));
  EXPECT_TRUE(mixed_aggregate_expression_is_legal(expr_of("count(*) + n.y"), star));
  EXPECT_FALSE(mixed_aggregate_expression_is_legal(expr_of("sum(x) + rand()"), by_n));
  EXPECT_TRUE(mixed_aggregate_expression_is_legal(expr_of("[x IN range(1, 3) | x * count(*)]"), by_n));
  EXPECT_TRUE(mixed_aggregate_expression_is_legal(expr_of("count(*) + $p + 1"), GroupingContext{}));
}

// ----- depth -----

// Runs fn on a thread whose stack is far smaller than the trees involved, so
// any recursion over them would crash.
void on_small_stack(std::function<void()> fn) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  auto trampoline = [](void* p) -> void* {
    (*static_cast<std::function<void()>*>(p))();
    return nullptr;
  };
  ASSERT_EQ(pthread_create(&thread, &attr, trampoline, &fn), 0);
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);
}

TEST(Depth, NestingLimit) {
  auto nested = [](int n) { return "RETURN " + std::string(n, '(') + "1" + std::string(n, ')'); };
  EXPECT_EQ(parse_error(nested(127)), "<ok>");
  EXPECT_EQ(parse_error(nested(128)), "expression nesting is too deep");
  std::string chain = "RETURN 1";
  for (int i = 0; i < 4095; ++i) chain += "+1";
  EXPECT_EQ(parse_error(chain), "<ok>");
  EXPECT_EQ(parse_error(chain + "+1"), "expression operator chain is too long");
}

TEST(Depth, DeepTreesNeedNoStack) {
  // 63 parenthesised levels (each costs two nesting levels: the operand and
  // the parenthesis), each holding a chain of 4000 operators: a tree about a
  // quarter of a million levels deep.
  std::string text = "RETURN ";
  for (int level = 0; level < 63; ++level) {
    text += "(";
    for (int i = 0; i < 4000; ++i) text += "a.b+";
  }
  text += "1";
  text += std::string(63, ')');
  bool done = false;
  on_small_stack([&] {
    auto q = parser::parse(text);
    ASSERT_TRUE(q) << q.error().message();
    Query copy = *q;
    EXPECT_TRUE(copy == *q);
    const auto& e = std::get<clause::Return>(body(*q).clauses[0]).projection.items[0].expression;
    EXPECT_GT(expression_display_name(e).size(), 63u * 4000u * 4u);
    EXPECT_GT(debug_string(e).size(), 63u * 4000u);
    EXPECT_TRUE(expression::validate_nesting(e));
    EXPECT_FALSE(expression::contains_aggregate(e));
    Expression a = expr_of("a");
    EXPECT_TRUE(expression::mixed_aggregate_expression_is_legal(e, expression::GroupingContext{{&a}, {}, {}}));
    done = true;
  });
  EXPECT_TRUE(done);
}

TEST(Depth, TreesDifferingAnywhereCompareUnequal) {
  // Pairs that differ in one place: a wide list's last item, a CASE's
  // default, a function argument, a map key, and the far end of deep and
  // long chains, which lie past any depth compared without the heap.
  std::string deep = std::string(60, '(') + "x" + std::string(60, ')');
  std::string chain = "1";
  for (int i = 0; i < 3000; ++i) chain += "+a.b";
  const std::pair<std::string, std::string> cases[] = {
      {"[1, 2, 3, 4, 5, 6, 7, 8]", "[1, 2, 3, 4, 5, 6, 7, 9]"},
      {"[1, 2, 3, 4, 5, 6, 7, 8]", "[1, 2, 3, 4, 5, 6, 7]"},
      {"CASE a WHEN 1 THEN 'x' ELSE 'y' END", "CASE a WHEN 1 THEN 'x' ELSE 'z' END"},
      {"CASE a WHEN 1 THEN 'x' END", "CASE a WHEN 1 THEN 'x' ELSE null END"},
      {"f(a, b, c, d, e, f, g)", "f(a, b, c, d, e, f, h)"},
      {"{a: 1, b: 2}", "{a: 1, c: 2}"},
      {"-" + deep, "-" + std::string(60, '(') + "y" + std::string(60, ')')},
      {chain + "+a.b", chain + "+a.c"},
      {chain + "+a.b", chain + "+a.b+a.b"},
  };
  on_small_stack([&] {
    for (const auto& [left, right] : cases) {
      const Expression a = expr_of(left), b = expr_of(right);
      EXPECT_TRUE(a == a) << left;
      EXPECT_TRUE(Expression(a) == a) << left;
      EXPECT_FALSE(a == b) << left << " vs " << right;
      EXPECT_FALSE(b == a) << right << " vs " << left;
    }
  });
}

}  // namespace
}  // namespace qv::cypher::parser_test

#include <gtest/gtest.h>

#include "cypher/plan/planner.h"
#include "cypher/plan/projection_rules.h"
#include "cypher/plan/subquery_plans.h"
#include "cypher/syntax/expression_rules.h"
#include "cypher/syntax/parser.h"
#include "support/result_check.h"

namespace qv::cypher::planner_test {
namespace {

bool has_write_clause(const std::vector<Clause>& clauses) {
  for (const auto& c : clauses)
    if (std::holds_alternative<clause::Create>(c) || std::holds_alternative<clause::Merge>(c) ||
        std::holds_alternative<clause::Set>(c) || std::holds_alternative<clause::Remove>(c) ||
        std::holds_alternative<clause::Delete>(c))
      return true;
  return false;
}

// Plans without the binder: read_only from the clauses alone.
types::Result<PhysicalPlan> plan_text(std::string_view text) {
  auto q = parser::parse(text);
  EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error().message());
  if (!q) return std::unexpected(q.error());
  BoundQuery bound;
  if (auto* query = std::get_if<stmt::Query>(&q->statement)) {
    bound.read_only = !has_write_clause(query->body.clauses);
  } else {
    bound.read_only = false;
  }
  bound.query = std::move(*q);
  return plan(std::move(bound));
}

PhysicalPlan plan_ok(std::string_view text) {
  auto p = plan_text(text);
  EXPECT_TRUE(p) << text << ": " << (p ? "" : p.error().message());
  return p ? std::move(*p) : PhysicalPlan{};
}

std::string plan_error(std::string_view text) {
  auto p = plan_text(text);
  if (p) return "<ok>";
  EXPECT_EQ(qv::test_support::error_of(p).code(), types::ErrorCode::QuerySyntax)
      << qv::test_support::error_of(p).message();
  return qv::test_support::error_of(p).message();
}

std::string kinds(const OperatorSequence& ops) {
  std::string out;
  for (const auto& o : ops) {
    if (!out.empty()) out += ' ';
    out += physical_operator_kind_name(o.kind());
  }
  return out;
}

std::vector<std::string> item_names(const PhysicalOperator& o) {
  std::vector<std::string> out;
  for (const auto& item : o.get<op::Project>()->projection.items) out.push_back(item.column_name());
  return out;
}

TEST(Planner, MatchScopesCountClausesPerSequence) {
  auto p = plan_ok("MATCH (a), (b) MATCH (c) RETURN a UNION MATCH (d) RETURN d AS a UNION MATCH (e) RETURN e AS a");
  ASSERT_EQ(kinds(p.operators), "Match Match Match Project");
  std::vector<std::uint32_t> scopes;
  for (int i = 0; i < 3; ++i) {
    auto* m = p.operators[i].get<op::Match>();
    scopes.push_back(m->scope);
    EXPECT_EQ(m->access_path.kind(), ScanAccessKind::Unplanned);
  }
  EXPECT_EQ(scopes, (std::vector<std::uint32_t>{0, 0, 1}));
  ASSERT_EQ(p.union_branches.size(), 2u);
  EXPECT_FALSE(p.union_branches[0].all);
  EXPECT_TRUE(plan_ok("RETURN 1 AS a UNION ALL RETURN 2 AS a").union_branches[0].all);
  for (const auto& b : p.union_branches) EXPECT_EQ(b.operators[0].get<op::Match>()->scope, 0u);
}

TEST(Planner, ImplicitFinishOnlyForWritesWithoutReturn) {
  EXPECT_EQ(kinds(plan_ok("CREATE (n)").operators), "Create Finish");
  EXPECT_EQ(kinds(plan_ok("CREATE (n) RETURN n").operators), "Create Project");
  EXPECT_EQ(kinds(plan_ok("MATCH (n)").operators), "Match");
  auto statement = plan_ok("CREATE INDEX i FOR (n:P) ON (n.x)");
  EXPECT_EQ(kinds(statement.operators), "Statement");
  EXPECT_TRUE(statement.union_branches.empty());
  EXPECT_FALSE(statement.read_only);
}

TEST(Planner, WithWhereBecomesExtendFilterNarrow) {
  auto p = plan_ok("MATCH (n) WITH DISTINCT n.a AS a, n.b AS b WHERE a > 1 RETURN a");
  ASSERT_EQ(kinds(p.operators), "Match Project Filter Project Project");
  auto* first = p.operators[1].get<op::Project>();
  EXPECT_TRUE(first->extends_scope);
  EXPECT_FALSE(first->projection.distinct);
  auto* last = p.operators[3].get<op::Project>();
  EXPECT_FALSE(last->extends_scope);
  EXPECT_TRUE(last->projection.distinct);
  EXPECT_EQ(item_names(p.operators[3]), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(last->projection.items[0].expression, Expression::variable("a"));
}

TEST(Planner, OrderByRewrite) {
  // An alias is sorted by as it is.
  auto p = plan_ok("MATCH (n) RETURN n.name AS name ORDER BY name");
  ASSERT_EQ(kinds(p.operators), "Match Project OrderBy");
  EXPECT_EQ(p.operators[2].get<op::OrderBy>()->items[0].expression, Expression::variable("name"));

  // An expression equal to an unaliased item refers to its column.
  p = plan_ok("MATCH (n) RETURN n.name ORDER BY n.name DESC");
  ASSERT_EQ(kinds(p.operators), "Match Project OrderBy");
  auto& sort = p.operators[2].get<op::OrderBy>()->items[0];
  EXPECT_EQ(sort.expression, Expression::variable("n.name"));
  EXPECT_FALSE(sort.ascending);

  // Anything else becomes a hidden column that a last projection drops.
  p = plan_ok("MATCH (n) RETURN n.name AS name ORDER BY n.age, name");
  ASSERT_EQ(kinds(p.operators), "Match Project OrderBy Project");
  std::string hidden = hidden_sort_column_name(0);
  EXPECT_EQ(item_names(p.operators[1]), (std::vector<std::string>{"name", hidden}));
  auto* order = p.operators[2].get<op::OrderBy>();
  EXPECT_EQ(order->items[0].expression, Expression::variable(hidden));
  EXPECT_EQ(order->items[1].expression, Expression::variable("name"));
  EXPECT_EQ(item_names(p.operators[3]), (std::vector<std::string>{"name"}));

  // The hidden column's expression sees through aliases.
  p = plan_ok("WITH 1 AS a RETURN a + 1 AS x ORDER BY x * 2");
  auto* extended = p.operators[1].get<op::Project>();
  ASSERT_EQ(extended->projection.items.size(), 2u);
  auto expected = parser::parse("RETURN (a + 1) * 2");
  ASSERT_TRUE(expected);
  EXPECT_EQ(extended->projection.items[1].expression,
            std::get<clause::Return>(std::get<stmt::Query>(expected->statement).body.clauses[0])
                .projection.items[0]
                .expression);

  // A star keeps every sort expression and adds nothing.
  p = plan_ok("MATCH (n) RETURN * ORDER BY n.age");
  ASSERT_EQ(kinds(p.operators), "Match Project OrderBy");
  EXPECT_EQ(p.operators[1].get<op::Project>()->projection.items.size(), 1u);
}

TEST(Planner, LetHistoryWindowSearch) {
  auto p = plan_ok("LET x = 1, y = x + 1 RETURN y");
  ASSERT_EQ(kinds(p.operators), "Project Project Project");
  EXPECT_TRUE(p.operators[0].get<op::Project>()->extends_scope);
  EXPECT_EQ(item_names(p.operators[1]), (std::vector<std::string>{"y"}));

  p = plan_ok("MATCH (n) UNWIND [1] AS x FOR y IN [2] RETURN x");
  EXPECT_EQ(kinds(p.operators), "Match Unwind Unwind Project");
}

TEST(Planner, PlanCopiesAreIndependent) {
  auto p = plan_ok("MATCH (n) WHERE n.x = 1 RETURN n");
  PhysicalPlan copy = p;
  copy.operators.erase(copy.operators.begin());
  copy.operators[0].get<op::Filter>()->predicate = Expression::boolean(true);
  EXPECT_EQ(kinds(p.operators), "Match Filter Project");
  EXPECT_NE(p.operators[1].get<op::Filter>()->predicate, Expression::boolean(true));
  EXPECT_EQ(p.operator_count(), 3u);
}

TEST(ProjectionRules, UnionSchemas) {
  EXPECT_EQ(plan_error("WITH 1 AS a WITH a"), "<ok>");
  EXPECT_EQ(plan_error("WITH 1 AS a RETURN a AS x UNION WITH 2 AS b RETURN b AS x"), "<ok>");
  EXPECT_EQ(plan_error("WITH 1 AS a RETURN a AS x UNION WITH 1 AS a RETURN a AS y"),
            "DifferentColumnsInUnion: branch 2 exposes [\"y\"], but the first branch exposes [\"x\"]");
  EXPECT_EQ(plan_error("RETURN 1 AS x UNION RETURN 2 AS x UNION RETURN 3 AS `\"z`"),
            "DifferentColumnsInUnion: branch 3 exposes [\"\\\"z\"], but the first branch exposes [\"x\"]");
  EXPECT_EQ(plan_error("RETURN 1 AS a UNION RETURN 1 AS a ORDER BY a SKIP 1 LIMIT 2"), "<ok>");
  EXPECT_EQ(plan_error("RETURN 1 AS a UNION WITH 1 AS a"),
            "InvalidClauseComposition: every UNION branch must end with RETURN, optionally followed by ORDER BY, "
            "SKIP, or LIMIT");
  EXPECT_EQ(plan_error("MATCH (a) RETURN * UNION MATCH (a) RETURN a"),
            "UnsupportedUnionStarProjection: RETURN * cannot be used in UNION until its exact expanded branch "
            "schema is available to the planner");
  EXPECT_EQ(plan_error("WITH 1 AS a, 2 AS b RETURN a, b UNION WITH 1 AS a, 2 AS b RETURN b, a").substr(0, 23),
            "DifferentColumnsInUnion");
}

TEST(ProjectionRules, OrderByAfterDistinctAndAggregation) {
  const std::string distinct = "UndefinedVariable: ORDER BY after DISTINCT may only use projected values";
  const std::string not_key =
      "UndefinedVariable: aggregate ORDER BY uses a value which is not a projected grouping key";
  const std::string ambiguous =
      "AmbiguousAggregationExpression: a complex grouping expression must be referenced through an alias inside "
      "aggregate ORDER BY";
  struct Case {
    const char* text;
    std::string error;
  } cases[] = {
      {"MATCH (n) RETURN DISTINCT n.name ORDER BY n.age", distinct},
      {"MATCH (n) RETURN DISTINCT n.name ORDER BY n.name", "<ok>"},
      {"MATCH (n) RETURN DISTINCT n.name AS x ORDER BY x", "<ok>"},
      {"MATCH (n) RETURN DISTINCT * ORDER BY n.age", "<ok>"},
      {"MATCH (n) RETURN n.name ORDER BY count(*)",
       "InvalidAggregation: ORDER BY cannot introduce aggregation after a non-aggregating projection"},
      {"MATCH (n) RETURN n.city AS city, count(*) AS c ORDER BY count(*)", "<ok>"},
      {"MATCH (n) RETURN n.city AS city, count(*) AS c ORDER BY count(*) + city", "<ok>"},
      {"MATCH (n) RETURN n.city AS city, count(*) AS c ORDER BY count(*) + n.city", "<ok>"},
      {"MATCH (n) RETURN n.city AS city, count(*) AS c ORDER BY count(*) + n.age", not_key},
      {"MATCH (n) RETURN n.a + n.b, count(*) ORDER BY count(*) + (n.a + n.b)", ambiguous},
      {"MATCH (n) RETURN n.a + n.b, count(*) ORDER BY count(*) + n.a + n.b", not_key},
      // A sort value the aggregation does not carry would become a hidden
      // grouping key and split the groups.
      {"MATCH (n) RETURN n.city AS city, count(*) AS c ORDER BY n.age", not_key},
      {"MATCH (n) RETURN n.city AS city, count(*) AS c ORDER BY n.city, c DESC", "<ok>"},
      {"MATCH (n) WITH n.city AS city, count(*) AS c ORDER BY n.age RETURN city", not_key},
  };
  for (const auto& c : cases) EXPECT_EQ(plan_error(c.text), c.error) << c.text;
}

TEST(ProjectionRules, SubstituteRespectsShadowing) {
  auto q = parser::parse("RETURN [x IN x | x + y] AS r");
  ASSERT_TRUE(q);
  const auto& e =
      std::get<clause::Return>(std::get<stmt::Query>(q->statement).body.clauses[0]).projection.items[0].expression;
  AliasMap aliases;
  aliases.emplace("x", Expression::integer(1));
  aliases.emplace("y", Expression::integer(2));
  Expression out = substitute_projection_aliases(e, aliases, {});
  auto* lc = out.get<expr::ListComprehension>();
  ASSERT_NE(lc, nullptr);
  EXPECT_EQ(*lc->list, Expression::integer(1));
  EXPECT_EQ(*lc->projection,
            Expression::binary(Expression::variable("x"), BinaryOperator::Add, Expression::integer(2)));
}

// The parser refuses writes and UNION inside EXISTS, so bodies that only
// the planner's own checks see are put together by hand.
QueryBody body_of(std::string_view text) {
  auto q = parser::parse(text);
  EXPECT_TRUE(q) << text;
  return q ? std::get<stmt::Query>(q->statement).body : QueryBody{};
}

Expression exists(QueryBody body) {
  auto sub = std::make_unique<ExistentialSubquery>();
  sub->body = std::move(body);
  return Expression(expr::Existential{std::move(sub)});
}

TEST(SubqueryPlans, ExistsBodiesAreCheckedWherePlanned) {
  const std::string read_only = "InvalidClauseComposition: existential subqueries are read-only";
  EXPECT_EQ(plan_error("MATCH (n) WHERE EXISTS { MATCH (n)-->(m) RETURN m } RETURN n"), "<ok>");

  QueryBody writing_branch = body_of("MATCH (m) RETURN m");
  writing_branch.unions.push_back(UnionBranch{false, body_of("CREATE (x) RETURN x AS m").clauses});
  QueryBody mismatched = body_of("MATCH (m) RETURN 1 AS a");
  mismatched.unions.push_back(UnionBranch{false, body_of("MATCH (m) RETURN 2 AS b").clauses});
  const std::string different =
      "DifferentColumnsInUnion: branch 2 exposes [\"b\"], but the first branch exposes [\"a\"]";

  // Every place an expression can sit in an operator is searched.
  struct Case {
    const char* host;  // the placeholder expression $e is replaced
    QueryBody body;
    std::string error;
  } cases[] = {
      {"MATCH (n) WHERE $e RETURN n", writing_branch, read_only},
      {"MATCH (n) SET n.x = $e", mismatched, different},
      {"MATCH (n) DELETE $e", body_of("CREATE (x)"), read_only},
      {"MERGE (n) ON MATCH SET n.x = $e", body_of("CREATE (y)"), read_only},
      {"CALL graph.degree($e) YIELD node RETURN node", body_of("CREATE (y)"), read_only},
      {"MATCH (n {x: $e}) RETURN n", body_of("CREATE (y)"), read_only},
  };
  for (auto& c : cases) {
    auto q = parser::parse(c.host);
    ASSERT_TRUE(q) << c.host << ": " << q.error().message();
    BoundQuery bound;
    bound.read_only = false;
    bound.query = std::move(*q);
    // Swap the parameter for the subquery wherever it sits.
    auto replace = [&](Expression& root) {
      std::vector<Expression*> stack{&root};
      while (!stack.empty()) {
        Expression* x = stack.back();
        stack.pop_back();
        if (x->kind() == ExpressionKind::Parameter) {
          *x = exists(c.body);
          continue;
        }
        for (const Expression* k : expression::children(*x)) stack.push_back(const_cast<Expression*>(k));
      }
    };
    auto planned = plan(BoundQuery{bound});
    ASSERT_TRUE(planned) << c.host;
    // Re-plan the host with the parameter replaced inside its lowered operators.
    for (auto& o : planned->operators) {
      if (auto* f = o.get<op::Filter>()) replace(f->predicate);
      if (auto* s = o.get<op::Set>()) replace(std::get<set_item::Property>(s->items[0]).value);
      if (auto* d = o.get<op::Delete>()) replace(d->expressions[0]);
      if (auto* m = o.get<op::Merge>()) replace(std::get<set_item::Property>(m->on_match[0]).value);
      if (auto* call = o.get<op::Call>()) replace(call->call.arguments[0]);
      if (auto* m = o.get<op::Match>(); m && !m->pattern.start.properties.empty())
        replace(m->pattern.start.properties[0].value);
    }
    auto r = validate_operator_existential_subqueries(planned->operators);
    ASSERT_FALSE(r) << c.host;
    EXPECT_EQ(r.error().message(), c.error) << c.host;
  }

  auto sub = plan_existential_subquery(body_of("MATCH (n) RETURN n"));
  ASSERT_TRUE(sub);
  EXPECT_EQ(kinds(sub->operators), "Match Project");
}

TEST(SubqueryPlans, DeepNestingDoesNotExhaustTheStack) {
  // Deeper than the parser allows, so put together by hand.
  QueryBody body = body_of("MATCH (n) RETURN n");
  for (int i = 0; i < 200; ++i) {
    QueryBody outer = body_of("MATCH (n) WHERE true RETURN n");
    std::get<clause::Where>(outer.clauses[1]).expression = exists(std::move(body));
    body = std::move(outer);
  }
  EXPECT_TRUE(plan_existential_subquery(body));
  std::get<clause::Create>(body_of("CREATE (x)").clauses[0]);
}

}  // namespace
}  // namespace qv::cypher::planner_test

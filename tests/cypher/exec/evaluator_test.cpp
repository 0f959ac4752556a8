#include "cypher/exec/evaluator.h"

#include <cmath>

#include <gtest/gtest.h>

#include "cypher/exec/binary.h"
#include "cypher/syntax/parser.h"
#include "cypher/view/render_view.h"
#include "execution/result_builders.h"
#include "graph/store_test_util.h"
#include "support/result_check.h"

namespace qv::cypher::exec::evaluator_test {
namespace {

using namespace qv::execution::testing;
namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;
using types::ErrorCode;
using types::ScalarValue;

Expression parse_expression(std::string_view text) {
  auto q = parser::parse(fmt::format("RETURN {}", text));
  EXPECT_TRUE(q) << text << ": " << (q ? "" : q.error().message());
  if (!q) return Expression::null();
  const auto& body = std::get<stmt::Query>(q->statement).body;
  return std::get<clause::Return>(body.clauses.at(0)).projection.items.at(0).expression;
}

// Nodes 1 (L1, p1 = 1, p2 = 'a'), 2 (L1:L2) and relationship 100: 1 -[T1]-> 2.
graph::GraphStore small_graph() {
  graph::GraphStore g = st::declared_store();
  EXPECT_TRUE(g.apply(mu::InsertNode{st::node(1, {st::L(1)}, {{st::P(1), st::I(1)}, {st::P(2), st::S("a")}})}));
  EXPECT_TRUE(g.apply(mu::InsertNode{st::node(2, {st::L(1), st::L(2)})}));
  EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(100, 1, 2, 1, {{st::P(1), st::I(7)}})}));
  return g;
}

class EvaluatorTest : public ::testing::Test {
 protected:
  EvaluatorTest() {
    row.insert("n", BindingValue::node(0));
    row.insert("m", BindingValue::node(1));
    row.insert("r", BindingValue::relationship(0));
    row.insert("x", BindingValue(int_v(5)));
    row.insert("big", BindingValue(int_v(INT64_MIN)));
    context.parameters.emplace("p", int_v(3));
  }

  types::Result<ResultValue> eval(std::string_view text) {
    Expression e = parse_expression(text);
    return evaluate_with_temporal(e, row, EvalEnv::of(state, context));
  }
  ResultValue ok(std::string_view text) {
    auto r = eval(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
    return r ? std::move(*r) : ResultValue();
  }
  void fails(std::string_view text, std::string_view message, ErrorCode code = ErrorCode::QueryType) {
    auto r = eval(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
    EXPECT_EQ(r.error().code(), code) << text;
  }

  graph::GraphStore g = small_graph();
  GraphReadView view{g};
  ExecutionState state{view, nullptr};
  ExecutionContext context;
  Row row;
};

struct Case {
  const char* text;
  ResultValue want;
};

TEST_F(EvaluatorTest, Values) {
  Case cases[] = {
      {"n.p1", int_v(1)},
      {"n.p2", str_v("a")},
      {"n.nosuch", null_v()},
      {"m.p1", null_v()},
      {"r.p1", int_v(7)},
      {"nobody", null_v()},
      {"nobody.p1", null_v()},
      {"$p", int_v(3)},
      {"[1, 2, 3][0]", int_v(1)},
      {"[1, 2, 3][3]", null_v()},
      {"[1, 2, 3][-1]", null_v()},
      {"[1, 2, 3][null]", null_v()},
      {"null[0]", null_v()},
      {"{a: 1}['a']", int_v(1)},
      {"[1, 2, 3, 4][1..3]", list_v({int_v(2), int_v(3)})},
      {"[1, 2, 3, 4][-2..]", list_v({int_v(3), int_v(4)})},
      {"[1, 2, 3][..-5]", list_v({})},
      {"[1, 2, 3][2..1]", list_v({})},
      {"[1, 2, 3][null..2]", null_v()},
      {"{a: 1, a: 2}", map_v({{"a", int_v(2)}})},
      {"CASE 1 WHEN null THEN 'a' ELSE 'b' END", str_v("b")},
      {"CASE WHEN false THEN 1 END", null_v()},
      {"CASE WHEN x > 3 THEN 'big' ELSE 'small' END", str_v("big")},
      {"-0.0", float_v(-0.0)},
      {"NOT null", null_v()},
      {"+null", null_v()},
      {"[] IS NULL", bool_v(false)},
      {"{a: null} IS NULL", bool_v(false)},
      {"null IS NOT NULL", bool_v(false)},
      {"n:L1", bool_v(true)},
      {"m:L1:L2", bool_v(true)},
      {"n:L1:L2", bool_v(false)},
      {"n:Nowhere", bool_v(false)},
      {"r:T1", bool_v(true)},
      {"r:T1:T1", bool_v(true)},
      {"r:T1:T2", bool_v(false)},
      {"nobody:L1", null_v()},
      {"n {.p1, extra: 1}", map_v({{"extra", int_v(1)}, {"p1", int_v(1)}})},
      {"n {.*, x}", map_v({{"p1", int_v(1)}, {"p2", str_v("a")}, {"x", int_v(5)}})},
      {"{a: 1} {.b, nobody}", map_v({{"b", null_v()}, {"nobody", null_v()}})},
      {"null {.a}", null_v()},
      {"date('2024-03-05').year", int_v(2024)},
      {"null.year", null_v()},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(c.text), c.want) << c.text;
}

// The scalar path (strings borrowed from the store, the overlay, literals
// and parameters) gives what the general operators give on the operands'
// values, nulls and mixed kinds included.
TEST_F(EvaluatorTest, ScalarPathAgreesWithOperators) {
  auto p3 = view.property("p3");
  ASSERT_TRUE(p3);
  ASSERT_TRUE(view.apply(mu::SetNodeProperty{st::N(2), *p3, ScalarValue::string("ab"), g.revision() + 1}));
  context.parameters.emplace("s", str_v("a"));
  context.parameters.emplace("f", float_v(1.0));
  context.parameters.emplace("nan", float_v(std::nan("")));
  const char* texts[] = {
      "n.p2 = 'a'",
      "n.p2 <> 'a'",
      "n.p2 = $s",
      "n.p2 < m.p3",
      "m.p3 > n.p2",
      "m.p3 >= 'ab'",
      "m.p3 <= 'a'",
      "n.p2 = m.p3",
      "n.p2 STARTS WITH ''",
      "m.p3 STARTS WITH n.p2",
      "m.p3 ENDS WITH 'b'",
      "m.p3 CONTAINS 'x'",
      "n.p2 STARTS WITH 1",
      "n.p2 CONTAINS null",
      "n.p2 = 1",
      "n.p2 < 1",
      "n.p2 = null",
      "n.p2 < n.nosuch",
      "n.p1 = $f",
      "n.p1 < $f",
      "n.p1 = $nan",
      "n.p1 < $nan",
      "n.p1 > 0 AND n.p2 STARTS WITH 'a'",
      "n.p1 > 5 OR n.p2 ENDS WITH 'a'",
      "n.nosuch > 1 AND n.p2 = 'a'",
      "n.nosuch > 1 XOR true",
      "n.p2 + 'b' = 'ab'",
      "n.p1 + 1 = 2",
      "n.p2 IN ['a']",
      "x = 5",
      "r.p1 >= n.p1",
      "$s <> m.p3",
      "n.p2 =~ 'a.*'",
  };
  EvalEnv env = EvalEnv::of(state, context);
  for (const char* text : texts) {
    Expression e = parse_expression(text);
    const auto* b = e.get<expr::Binary>();
    ASSERT_TRUE(b) << text;
    auto l = evaluate_with_temporal(*b->left, row, env);
    auto r = evaluate_with_temporal(*b->right, row, env);
    ASSERT_TRUE(l && r) << text;
    auto want = evaluate_binary(std::move(*l), b->operation, std::move(*r), env.regexes);
    auto have = evaluate_with_temporal(e, row, env);
    ASSERT_EQ(have.has_value(), want.has_value()) << text;
    if (have) {
      EXPECT_EQ(*have, *want) << text;
    } else {
      EXPECT_EQ(qv::test_support::error_of(have).message(), qv::test_support::error_of(want).message()) << text;
    }
  }
}

// Many rows at once give what one row at a time gives: values, the first
// error in row order, and the predicate form's keep flags.
TEST_F(EvaluatorTest, RowsAtOnceAgreeWithRowByRow) {
  context.parameters.emplace("s", str_v("a"));
  context.parameters.emplace("list", list_v({int_v(1)}));
  // Rows of two shapes, the variable at another position in each; every
  // seventh bound to `seventh`.
  auto rows_of = [](std::uint32_t seventh) {
    std::vector<Row> rows;
    for (int i = 0; i < 600; ++i) {
      Row r;
      if (i % 3 == 0) r.insert("a", BindingValue(int_v(i)));
      r.insert("n", BindingValue::node(i % 7 == 0 ? seventh : static_cast<std::uint32_t>(i % 2)));
      r.insert("x", i % 5 == 0 ? BindingValue(null_v()) : BindingValue(int_v(i)));
      r.insert("r", BindingValue::relationship(0));
      rows.push_back(std::move(r));
    }
    return rows;
  };
  const char* texts[] = {
      "n.p1 > 0 AND n.p2 STARTS WITH 'a'",
      "n.p1 >= 1 OR n.p3 = 'ab'",
      "n.p2 = $s",
      "x IS NULL",
      "x % 7 = 0 XOR n.p1 IS NOT NULL",
      "n.p2 < 'b'",
      "n.p1 + x > 10",
      "n.nosuch IS NULL",
      "r.p1 = 7",
      "n.p2 + 'z'",
      "n.p1 = 1.0",
      "x / (x % 3) > 1",
      "n.p1 = $list",
      "n.p2 CONTAINS $s",
      "a > 3",
      "n.p1",
      // Division and remainder on either side of 32 bits, negative
      // operands, a divisor of -1, and a zero divisor in a later row.
      "x % -7",
      "(300 - x) % 7",
      "(x - 300) / -7",
      "$i32min / -1",
      "$i32min % -1",
      "$i32min / (x - 301)",
      "$i32max % (x + 1)",
      "$i64min % (x + 2)",
      "x * 10000000 % 7",
      "$i32min % (x - 300)",
  };
  context.parameters.emplace("i32min", int_v(INT32_MIN));
  context.parameters.emplace("i32max", int_v(INT32_MAX));
  context.parameters.emplace("i64min", int_v(INT64_MIN));
  EvalEnv env = EvalEnv::of(state, context);
  auto check = [&](std::span<const Row> rs) {
    for (const char* text : texts) {
      Expression e = parse_expression(text);
      std::vector<ResultValue> want;
      std::optional<types::Error> error;
      for (const Row& r : rs) {
        auto v = evaluate_with_temporal(e, r, env);
        if (!v) {
          error = qv::test_support::error_of(v);
          break;
        }
        want.push_back(std::move(*v));
      }
      std::vector<ResultValue> have;
      auto done = evaluate_rows(e, rs, env, have);
      EXPECT_EQ(done.has_value(), !error) << text;
      if (!done && error) {
        EXPECT_EQ(qv::test_support::error_of(done).message(), error->message()) << text;
      }
      EXPECT_EQ(have, want) << text;

      std::vector<std::uint8_t> keep;
      auto kept = evaluate_predicate_rows(e, rs, env, keep);
      std::size_t i = 0;
      for (; i < want.size(); ++i) {
        const ScalarValue* s = want[i].as_scalar();
        if (!s || (!s->is_null() && s->kind() != types::ValueKind::Boolean)) break;
        ASSERT_LT(i, keep.size()) << text;
        EXPECT_EQ(keep[i], s->kind() == types::ValueKind::Boolean && s->as_boolean() ? 1 : 0) << text;
      }
      EXPECT_EQ(keep.size(), i) << text;
      EXPECT_EQ(kept.has_value(), !error && i == want.size()) << text;
    }
  };
  // The store alone: columns read directly; a row of no node at all.
  std::vector<Row> stored = rows_of(1);
  check(stored);
  check(std::span<const Row>(stored).subspan(1, 1));
  stored[300].insert("n", BindingValue::node(77));
  check(stored);

  // A statement-written string on m, a created node, then m deleted: every
  // property read of m fails, in row order.
  auto p3 = view.property("p3");
  ASSERT_TRUE(p3);
  ASSERT_TRUE(view.apply(mu::SetNodeProperty{st::N(2), *p3, ScalarValue::string("ab"), g.revision() + 1}));
  ASSERT_TRUE(view.apply(
      mu::InsertNode{st::node(9, {st::L(1)}, {{st::P(1), st::I(4)}, {st::P(2), st::S("zz")}}, g.revision() + 1)}));
  std::vector<Row> rows = rows_of(view.node(types::NodeId(9))->dense());
  check(rows);
  ASSERT_TRUE(view.apply(mu::DeleteNode{st::N(2), true, g.revision() + 1}));
  check(rows);
}

TEST_F(EvaluatorTest, Errors) {
  fails("$missing", "parameter `$missing` is missing");
  fails("'abc'.x", "property access requires node, relationship, or map");
  fails("CASE WHEN 1 THEN 2 END", "predicate expression must be BOOLEAN or NULL");
  fails("NOT 1", "predicate expression must be BOOLEAN or NULL");
  fails("+'a'", "unary + requires a number");
  fails("-'a'", "unary - requires a number");
  fails("-big", "integer negation overflow");
  fails("[1, 2, 3][1.0]", "InvalidArgumentType: list index requires an INTEGER");
  fails("{a: 1}[1]", "MapElementAccessByNonString: map index requires a STRING");
  fails("'abc'[0]", "InvalidArgumentType: indexing requires a LIST, MAP, NODE, or RELATIONSHIP");
  fails("null[0..1]", "slicing requires a list");
  fails("[1][0.5..]", "INTEGER value required");
  fails("x {.a}", "map projection source must be a map, node, or relationship");
  fails("x:L1", "InvalidArgumentType: entity label predicate requires a NODE or RELATIONSHIP");
  // Both operands of AND are evaluated.
  fails("false AND (x / 0 = 1)", "division by zero");
}

TEST_F(EvaluatorTest, DeletedEntities) {
  ASSERT_TRUE(view.apply(mu::DeleteNode{st::N(1), true, g.revision() + 1}));
  fails("n.p1", "DeletedEntityAccess: node was deleted in this query");
  fails("r.p1", "DeletedEntityAccess: relationship was deleted in this query");
  fails("n:L1", "node is deleted");
  fails("r:T1", "relationship is deleted");
  fails("labels(n)", "DeletedEntityAccess: node was deleted in this query");
  EXPECT_EQ(ok("type(r)"), str_v("T1"));
  // A reference to no entity at all: property null, the variable an error.
  row.insert("ghost", BindingValue::node(77));
  EXPECT_EQ(ok("ghost.p1"), null_v());
  fails("ghost", "node binding does not exist");
}

TEST_F(EvaluatorTest, StatementWritesAreVisible) {
  auto p3 = view.property("p3");
  ASSERT_TRUE(p3);
  ASSERT_TRUE(view.apply(mu::SetNodeProperty{st::N(2), *p3, ScalarValue::integer(50), g.revision() + 1}));
  EXPECT_EQ(ok("m.p3 > 30"), bool_v(true));
  ASSERT_TRUE(view.apply(mu::AddNodeLabels{st::N(1), {st::L(3)}, g.revision() + 1}));
  EXPECT_EQ(ok("n:L3"), bool_v(true));
  EXPECT_EQ(ok("labels(n)"), list_v({str_v("L1"), str_v("L3")}));
}

TEST_F(EvaluatorTest, Comprehensions) {
  Case cases[] = {
      {"reduce(s = 0, v IN [] | s + v)", int_v(0)},
      {"reduce(s = 0, v IN null | s + v)", null_v()},
      {"reduce(x = 10, x IN [1, 2] | x * 100)", int_v(200)},
      {"reduce(s = 0, v IN [1, 2, 3] | s + v + x)", int_v(21)},
      {"all(v IN [] WHERE v > 0)", bool_v(true)},
      {"any(v IN [] WHERE v > 0)", bool_v(false)},
      {"none(v IN [] WHERE v > 0)", bool_v(true)},
      {"single(v IN [] WHERE v > 0)", bool_v(false)},
      {"any(v IN [1, 'a'] WHERE v = 1)", bool_v(true)},
      {"all(v IN [0, null] WHERE v > 0)", bool_v(false)},
      {"all(v IN [1, null] WHERE v > 0)", null_v()},
      {"single(v IN [1, 1, 'a'] WHERE v = 1)", bool_v(false)},
      {"single(v IN [2, 3] WHERE v = 1)", bool_v(false)},
      {"[v IN [1, null, 3] WHERE v > 1]", list_v({int_v(3)})},
      {"[v IN [1, 2] | v * 10]", list_v({int_v(10), int_v(20)})},
      {"[v IN [1, 2]]", list_v({int_v(1), int_v(2)})},
      {"[v IN null | v]", null_v()},
      {"[x IN [1] | x + 1]", list_v({int_v(2)})},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(c.text), c.want) << c.text;
  EXPECT_EQ(ok("single(v IN [1, null] WHERE v = 1)"), null_v());
  EXPECT_EQ(ok("single(v IN [2, null] WHERE v = 1)"), null_v());
  // The outer binding is untouched after the inner one hid it.
  EXPECT_EQ(ok("x"), int_v(5));
  fails("reduce(s = 0, v IN 5 | s + v)", "reduce input must be a list");
  fails("any(v IN [1] WHERE 5)", "predicate expression must be BOOLEAN or NULL");
  fails("all(v IN 5 WHERE true)", "list predicate input must be a list");
  fails("[v IN {a: 1} | v]", "list comprehension input must be a list");
}

// The forms read a parameter or a bound list where it lies and rebind their
// variable per element: the caller's bindings and the list must come out
// unchanged, and inner forms must see the outer element of the moment.
TEST_F(EvaluatorTest, ComprehensionsOverBoundLists) {
  row.insert("xs", BindingValue(list_v({int_v(1), int_v(2), int_v(3)})));
  row.insert("ls", BindingValue(list_v({list_v({int_v(1)}), null_v(), list_v({int_v(2), int_v(3)})})));
  context.parameters.emplace("xs", list_v({int_v(4), null_v(), int_v(6)}));
  Case cases[] = {
      {"[x IN $xs WHERE x > 4 | x * 10]", list_v({int_v(60)})},
      {"[x IN $xs]", list_v({int_v(4), null_v(), int_v(6)})},
      {"[xs IN xs | xs * 2]", list_v({int_v(2), int_v(4), int_v(6)})},
      {"[x IN xs | [y IN xs WHERE y > x | y - x]]",
       list_v({list_v({int_v(1), int_v(2)}), list_v({int_v(1)}), list_v({})})},
      {"[x IN xs | x + size([y IN $xs WHERE y > x])]", list_v({int_v(3), int_v(4), int_v(5)})},
      {"[x IN xs | x] + xs", list_v({int_v(1), int_v(2), int_v(3), int_v(1), int_v(2), int_v(3)})},
      {"[l IN ls WHERE l IS NOT NULL | size(l)]", list_v({int_v(1), int_v(2)})},
      {"[l IN ls | l]", list_v({list_v({int_v(1)}), null_v(), list_v({int_v(2), int_v(3)})})},
      {"reduce(s = 0, x IN xs | s + reduce(t = x, y IN xs | t + y))", int_v(24)},
      {"reduce(x = x, y IN xs | x + y)", int_v(11)},
      {"reduce(xs = xs, x IN [4] | xs + x)", list_v({int_v(1), int_v(2), int_v(3), int_v(4)})},
      {"reduce(s = 0, s IN xs | s * 10)", int_v(30)},
      {"reduce(s = 0, x IN $xs | s + x)", null_v()},
      {"any(x IN xs WHERE all(y IN xs WHERE y <= x))", bool_v(true)},
      {"single(x IN $xs WHERE x = 4)", null_v()},
      {"single(x IN xs WHERE x = 2)", bool_v(true)},
      {"none(x IN xs WHERE x = x + 1)", bool_v(true)},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(c.text), c.want) << c.text;
  EXPECT_EQ(ok("x"), int_v(5));
  EXPECT_EQ(ok("xs"), list_v({int_v(1), int_v(2), int_v(3)}));
  EXPECT_EQ(ok("$xs"), list_v({int_v(4), null_v(), int_v(6)}));
  fails("[x IN $missing | x]", "parameter `$missing` is missing");
  fails("reduce(s = 0, x IN x | s)", "reduce input must be a list");
  fails("any(x IN n WHERE true)", "list predicate input must be a list");
  fails("[x IN xs WHERE x]", "predicate expression must be BOOLEAN or NULL");
  // The first failing element decides, after the ones before it ran.
  fails("reduce(s = 0, x IN [1, 'a', big] | s + x)", eval("0 + 1 + 'a'").error().message());
  fails("reduce(s = big, x IN [0, -1, 'a'] | s + x)", "integer addition overflow");
}

// Every list form gives what the general evaluator gives, on both routes:
// each text is checked against the same text with the element read through
// coalesce() and the input through coalesce(), which no fast path takes
// (the element bound in the row, the list built in full).
TEST_F(EvaluatorTest, ElementFormsAgreeWithTheGeneralEvaluator) {
  row.insert("o", BindingValue(int_v(2)));
  row.insert("xs", BindingValue(list_v({int_v(3), null_v(), int_v(-4)})));
  context.parameters.emplace("ints", list_v({int_v(4), int_v(1), int_v(0), int_v(-3), int_v(7)}));
  context.parameters.emplace("mix", list_v({int_v(3), null_v(), float_v(2.5), str_v("ab"), bool_v(true),
                                            map_v({{"a", int_v(1)}}), list_v({int_v(1)}), float_v(NAN)}));
  context.parameters.emplace("maps", list_v({map_v({{"a", int_v(1)}, {"b", str_v("xy")}}), map_v({{"a", null_v()}}),
                                             map_v({}), null_v(), map_v({{"a", int_v(3)}, {"b", str_v("yz")}})}));
  const char* inputs[] = {"$ints",        "$mix",
                          "$maps",        "xs",
                          "range(-2, 5)", "range(5, -2, -3)",
                          "[]",           "null",
                          "[n, 1, m]",    "[9223372036854775807, -9223372036854775807 - 1, -1, 0, 2]"};
  const char* bodies[] = {
      "{x} % 2 = 0",
      "{x} * 2 + o",
      "{x} > 1 AND {x} < 5",
      "{x} > 1 OR {x} IS NULL",
      "{x} > 1 XOR true",
      "NOT ({x} = 0)",
      "-{x}",
      "{x}.a",
      "{x}.a IS NULL",
      "{x}.b STARTS WITH 'x'",
      "{x} / ({x} % 3)",
      "{x} + $missing",
      "{x} = $p",
      "{x} + 'z'",
      "{x} IS NOT NULL",
      "{x} + 0.5 > 2",
      "{x} < 'm'",
      "{x}.a + o > $p",
      "{x} - 1 < {x} * -1",
      "{x} / -1 <> {x} % -1",
      "{x} % -1",
      "{x} > 0 OR NOT 1",
      "{x} + {x} >= $p",
      "{x} * 3 - o + 1",
      "({x} + 1) * ({x} - 1) % 7 = 0",
      "{x} * 4611686018427387904 + {x} * -3",
      "{x} - 9223372036854775807 - 2 + {x}.a",
      "1 / ({x} - {x}) + {x}.a",
      "{x}.a * 2 - {x}.a / -1",
      "2 - {x} * {x} * {x} > $p * o",
      "{x} * 0.5",
      "{x} / 0.0 - {x} % 0.0",
      "1.5 - {x} ^ 2 + {x} / 2",
      "{x} % -2.5 * 1e308 * 1e308",
      "0.0 / {x} + {x}.a * 1.5",
  };
  const char* forms[] = {
      "[x IN {L} WHERE {B}]",
      "[x IN {L} | {B}]",
      "[x IN {L} WHERE {x} IS NOT NULL | {B}]",
      "size({W}[x IN {L} WHERE {B}]{E})",
      "size({W}[x IN {L} | {B}]{E})",
      "all(x IN {L} WHERE {B})",
      "any(x IN {L} WHERE {B})",
      "none(x IN {L} WHERE {B})",
      "single(x IN {L} WHERE {B})",
      "reduce(s = 0, x IN {L} | s + {B})",
      "reduce(s = '', x IN {L} | s + {B})",
      "reduce(s = 1, x IN {L} | {B} - s)",
      "reduce(x = 1, x IN {L} | {B})",
      "reduce(s = 3, x IN {L} | s * 2 - {B} % 5 + 1)",
  };
  auto replace = [](std::string text, std::string_view from, std::string_view to) {
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  struct Outcome {
    std::string error;
    ResultValue value;
  };
  auto outcome = [&](const std::string& text, bool binding) {
    Expression e = parse_expression(text);
    EvalEnv env = EvalEnv::of(state, context);
    types::Result<ResultValue> r;
    if (binding) {
      auto b = evaluate_binding_with_temporal(e, row, env);
      r = b ? execution::binding_to_result(*b, RenderView(view))
            : types::Result<ResultValue>(std::unexpected(b.error()));
    } else {
      r = evaluate_with_temporal(e, row, env);
    }
    if (!r) return Outcome{fmt::format("{}: {}", static_cast<int>(r.error().code()), r.error().message()), {}};
    return Outcome{{}, std::move(*r)};
  };
  auto agree = [](const Outcome& got, const Outcome& want, const std::string& text) {
    EXPECT_EQ(got.error, want.error) << text;
    EXPECT_EQ(got.value, want.value) << text;
  };
  for (const char* form : forms) {
    for (const char* body : bodies) {
      for (const char* input : inputs) {
        auto make = [&](bool general) {
          std::string t = replace(form, "{B}", body);
          t = replace(t, "{L}", general ? fmt::format("coalesce({})", input) : std::string(input));
          t = replace(t, "{W}", general ? "coalesce(" : "");
          t = replace(t, "{E}", general ? ")" : "");
          return replace(t, "{x}", general ? "coalesce(x)" : "x");
        };
        const std::string fast = make(false), general = make(true);
        const Outcome want = outcome(general, false);
        agree(outcome(fast, false), want, fast);
        agree(outcome(fast, true), want, fast + " (binding)");
        agree(outcome(general, true), want, general + " (binding)");
      }
    }
  }
}

// range(...) as a form's input is iterated, not built: the call's own
// errors and null, the row budget, steps of either sign up to the integer
// limits, and a projection's errors when only counted.
TEST_F(EvaluatorTest, FormsOverRange) {
  Case cases[] = {
      {"[x IN range(5, 1, -2)]", list_v({int_v(5), int_v(3), int_v(1)})},
      {"[x IN range(1, 5, -1) | x]", list_v({})},
      {"[x IN range(9223372036854775805, 9223372036854775807) | x - 9223372036854775800]",
       list_v({int_v(5), int_v(6), int_v(7)})},
      {"[x IN range(-9223372036854775807 - 1, -9223372036854775807, 1) WHERE x < 0 | x + 9223372036854775807]",
       list_v({int_v(-1), int_v(0)})},
      {"size([x IN range(1, 10) WHERE x % 3 = 0])", int_v(3)},
      {"size([x IN range(1, 10) | x * 2])", int_v(10)},
      {"reduce(s = 0, x IN range(1, 100) | s + x)", int_v(5050)},
      {"all(x IN range(1, 10) WHERE x > 0)", bool_v(true)},
      {"single(x IN range(1, 10, 4) WHERE x = 5)", bool_v(true)},
      {"[x IN range(1, null) | x]", null_v()},
      {"size([x IN range(null, 1) WHERE x > 0])", null_v()},
      {"reduce(s = 0, x IN range(1, 3, null) | s + x)", null_v()},
      {"any(x IN range(0, 9223372036854775807) WHERE x > 3)", bool_v(true)},
  };
  for (const auto& c : cases) EXPECT_EQ(ok(c.text), c.want) << c.text;
  fails("[x IN range(1, 5, 0) | x]", "NumberOutOfRange: range step must not be zero");
  fails("size([x IN range(1, 'a') WHERE true])", "InvalidArgumentType: range requires INTEGER arguments");
  fails("all(x IN range(1, 2, 3, 4) WHERE true)", "range requires two or three arguments but received 4");
  fails("size([x IN [1, 0, 2] | 1 / x])", "division by zero");
  fails("size([x IN range(0, 3) WHERE x > 0 | 6 % (x - 2)])", "modulo by zero");
  fails("reduce(s = 9223372036854775806, x IN range(1, 3) | s + x)", "integer addition overflow");
  context.row_budget = 10;
  fails("[x IN range(1, 11) | x]", "range exceeds the query row budget", ErrorCode::ResultBudgetExceeded);
  fails("any(x IN range(1, 11) WHERE true)", "range exceeds the query row budget", ErrorCode::ResultBudgetExceeded);
  EXPECT_EQ(ok("size([x IN range(1, 10) WHERE true])"), int_v(10));
}

TEST_F(EvaluatorTest, LabelNames) {
  std::vector<LabelName> labels(3);
  labels[0].kind = LabelName::Kind::DynamicAll;
  labels[0].expression = parse_expression("['B', 'A', 'B']");
  labels[1].kind = LabelName::Kind::Static;
  labels[1].name = "A";
  labels[2].kind = LabelName::Kind::Dynamic;
  labels[2].expression = parse_expression("'C'");
  auto names = evaluate_label_names(labels, row, EvalEnv::of(state, context));
  ASSERT_TRUE(names);
  EXPECT_EQ(*names, (std::vector<std::string>{"A", "B", "C"}));
  labels[2].expression = parse_expression("''");
  EXPECT_EQ(qv::test_support::error_of(evaluate_label_names(labels, row, EvalEnv::of(state, context))).message(),
            "label names cannot be empty");
  labels[2].expression = parse_expression("1");
  EXPECT_EQ(qv::test_support::error_of(evaluate_label_names(labels, row, EvalEnv::of(state, context))).message(),
            "dynamic label expression must produce a string");
  labels[0].expression = parse_expression("[1]");
  EXPECT_EQ(qv::test_support::error_of(evaluate_label_names(labels, row, EvalEnv::of(state, context))).message(),
            "dynamic $all labels must all be strings");
}

}  // namespace
}  // namespace qv::cypher::exec::evaluator_test

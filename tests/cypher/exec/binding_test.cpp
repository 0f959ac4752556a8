#include <gtest/gtest.h>

#include "cypher/exec/evaluator.h"
#include "cypher/syntax/parser.h"
#include "execution/result_builders.h"
#include "graph/store_test_util.h"

namespace qv::cypher::exec::binding_test {
namespace {

using namespace qv::execution::testing;
namespace st = qv::graph::store_test;
namespace mu = qv::graph::mutation;
using execution::PathRefs;

Expression parse_expression(std::string_view text) {
  auto q = parser::parse(fmt::format("RETURN {}", text));
  EXPECT_TRUE(q) << text;
  const auto& body = std::get<stmt::Query>(q->statement).body;
  return std::get<clause::Return>(body.clauses.at(0)).projection.items.at(0).expression;
}

class BindingTest : public ::testing::Test {
 protected:
  BindingTest() {
    EXPECT_TRUE(g.apply(mu::InsertNode{st::node(1, {st::L(1)}, {{st::P(1), st::I(1)}})}));
    EXPECT_TRUE(g.apply(mu::InsertNode{st::node(2)}));
    EXPECT_TRUE(g.apply(mu::InsertEdge{st::edge(100, 1, 2)}));
    row.insert("n", BindingValue::node(0));
    row.insert("m", BindingValue::node(1));
    row.insert("r", BindingValue::relationship(0));
    row.insert("p", BindingValue(PathRefs{{0, 1}, {0}}));
    row.insert("plain", BindingValue(list_v({int_v(1), list_v({int_v(2)})})));
    context.parameters.emplace("nested", list_v({int_v(1), list_v({int_v(2), int_v(3)})}));
  }

  BindingValue bind(std::string_view text) {
    Expression e = parse_expression(text);
    auto r = evaluate_binding_with_temporal(e, row, EvalEnv::of(state, context));
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error().message());
    return r ? std::move(*r) : BindingValue::absent();
  }
  std::string error(std::string_view text) {
    Expression e = parse_expression(text);
    auto r = evaluate_binding_with_temporal(e, row, EvalEnv::of(state, context));
    return r ? "<ok>" : r.error().message();
  }

  graph::GraphStore g = st::declared_store();
  GraphReadView view{g};
  ExecutionState state{view, nullptr};
  ExecutionContext context;
  Row row;
};

BindingValue value_b(ResultValue v) { return BindingValue(std::move(v)); }
BindingValue list_b(std::vector<BindingValue> items) { return BindingValue(BindingValue::List(std::move(items))); }

TEST_F(BindingTest, ReferencesArePassedAlong) {
  struct Case {
    const char* text;
    BindingValue want;
  } cases[] = {
      {"nobody", BindingValue::absent()},
      {"n", BindingValue::node(0)},
      {"{a: n}.a", BindingValue::node(0)},
      {"[n, m][0]", BindingValue::node(0)},
      {"[n, m][-1]", BindingValue::absent()},
      {"[n, m, r][1..]", list_b({BindingValue::node(1), BindingValue::relationship(0)})},
      {"[n, m][null..]", BindingValue::absent()},
      {"CASE WHEN true THEN n END", BindingValue::node(0)},
      {"CASE WHEN false THEN n END", BindingValue::absent()},
      {"head([m, n])", BindingValue::node(1)},
      {"HEAD([m, n])", BindingValue::node(1)},
      {"last([m, n])", BindingValue::node(0)},
      {"tail([m, n])", list_b({BindingValue::node(0)})},
      {"reverse([m, n])", list_b({BindingValue::node(0), BindingValue::node(1)})},
      {"nodes(p)", list_b({BindingValue::node(0), BindingValue::node(1)})},
      {"relationships(p)", list_b({BindingValue::relationship(0)})},
      {"toList(p)", list_b({BindingValue::node(0), BindingValue::node(1)})},
      {"startNode(r)", BindingValue::node(0)},
      {"endNode(r)", BindingValue::node(1)},
      {"coalesce(null, m)", BindingValue::node(1)},
      {"[n] + [m]", list_b({BindingValue::node(0), BindingValue::node(1)})},
      {"[n] + m", list_b({BindingValue::node(0), BindingValue::node(1)})},
      {"n + [m]", list_b({BindingValue::node(0), BindingValue::node(1)})},
      {"[x IN [n, m] | x]", list_b({BindingValue::node(0), BindingValue::node(1)})},
      {"[x IN [n, m]]", list_b({BindingValue::node(0), BindingValue::node(1)})},
      {"reduce(acc = [], x IN [n, m] | acc + [x])", list_b({BindingValue::node(0), BindingValue::node(1)})},
      {"nobody IS NULL", value_b(bool_v(true))},
      {"n.p1", value_b(int_v(1))},
      {"n['p1']", value_b(int_v(1))},
      {"type(r)", value_b(str_v("T1"))},
      {"range(1, 2)", list_b({value_b(int_v(1)), value_b(int_v(2))})},
      {"plain", list_b({value_b(int_v(1)), list_b({value_b(int_v(2))})})},
      {"$nested", list_b({value_b(int_v(1)), list_b({value_b(int_v(2)), value_b(int_v(3))})})},
      {"-1", value_b(int_v(-1))},
  };
  for (const auto& c : cases) EXPECT_EQ(bind(c.text), c.want) << c.text;
  // A projection keeps references of variables and gives plain property values.
  BindingValue projected = bind("n {.*, friend: m}");
  ASSERT_TRUE(projected.as_map());
  EXPECT_EQ(*projected.as_map()->find("friend"), BindingValue::node(1));
  EXPECT_EQ(*projected.as_map()->find("p1"), value_b(int_v(1)));
}

// The forms read a parameter or a bound list where it lies and rebind their
// variable per element: elements keep the binding the whole list would give
// them, and the caller's bindings come out unchanged.
TEST_F(BindingTest, ComprehensionsOverBoundLists) {
  row.insert("k", BindingValue(int_v(5)));
  row.insert("refs", list_b({BindingValue::node(0), BindingValue::node(1)}));
  struct Case {
    const char* text;
    BindingValue want;
  } cases[] = {
      {"[x IN $nested]", list_b({value_b(int_v(1)), list_b({value_b(int_v(2)), value_b(int_v(3))})})},
      {"[x IN plain WHERE x IS NOT NULL]", list_b({value_b(int_v(1)), list_b({value_b(int_v(2))})})},
      {"[x IN $nested | x]", list_b({value_b(int_v(1)), list_b({value_b(int_v(2)), value_b(int_v(3))})})},
      {"[x IN refs WHERE x <> n]", list_b({BindingValue::node(1)})},
      {"[x IN refs | [y IN refs WHERE y <> x | y]]",
       list_b({list_b({BindingValue::node(1)}), list_b({BindingValue::node(0)})})},
      {"[refs IN refs | refs]", list_b({BindingValue::node(0), BindingValue::node(1)})},
      {"reduce(acc = [], x IN refs | acc + [x])", list_b({BindingValue::node(0), BindingValue::node(1)})},
      {"reduce(k = k, x IN [1, 2] | k + x)", value_b(int_v(8))},
      {"reduce(s = k, x IN [1, 2] | s * x)", value_b(int_v(10))},
      {"reduce(acc = plain, x IN [1, 2] | acc)", list_b({value_b(int_v(1)), list_b({value_b(int_v(2))})})},
      {"reduce(s = 0, s IN [1, 2] | s * 10)", value_b(int_v(20))},
      {"reduce(s = n, x IN [1, 2] | x)", value_b(int_v(2))},
      {"reduce(s = 0, x IN [1, 2] | n)", BindingValue::node(0)},
      {"reduce(s = 0, x IN $nested | s)", value_b(int_v(0))},
      {"reduce(s = 0, x IN null | s)", BindingValue::absent()},
      {"[x IN nobody | x]", BindingValue::absent()},
  };
  for (const auto& c : cases) EXPECT_EQ(bind(c.text), c.want) << c.text;
  EXPECT_EQ(bind("k"), value_b(int_v(5)));
  EXPECT_EQ(bind("plain"), list_b({value_b(int_v(1)), list_b({value_b(int_v(2))})}));
  EXPECT_EQ(bind("refs"), list_b({BindingValue::node(0), BindingValue::node(1)}));
  EXPECT_EQ(error("[x IN $missing | x]"), "parameter `$missing` is missing");
  EXPECT_EQ(error("[x IN n | x]"), "list comprehension input must be a list");
  EXPECT_EQ(error("reduce(s = 0, x IN k | s)"), "reduce input must be a list");
  EXPECT_EQ(error("[x IN refs WHERE 1]"), "predicate expression must be BOOLEAN or NULL");
}

// A form's projection or step that only passes a binding along keeps it as
// it is: a missing map key stays absent (not the null value), an entity stays
// a reference; computed values are plain values, and a comprehension whose
// every output is one gives a single plain list value.
TEST_F(BindingTest, FormOutputsKeepTheirBindings) {
  row.insert("gone", BindingValue::absent());
  struct Case {
    const char* text;
    BindingValue want;
  } cases[] = {
      {"[x IN [{a: 1}.b, 2] | x]", list_b({BindingValue::absent(), value_b(int_v(2))})},
      {"[x IN [{a: 1}.b, 2] WHERE true]", list_b({BindingValue::absent(), value_b(int_v(2))})},
      {"[x IN [1, 2] | gone]", list_b({BindingValue::absent(), BindingValue::absent()})},
      {"[x IN [1, 2] | nobody]", list_b({BindingValue::absent(), BindingValue::absent()})},
      {"[x IN [{a: 1}, {b: 2}] | x.a]", list_b({value_b(int_v(1)), BindingValue::absent()})},
      {"[x IN [1, 2] | x + 1]", value_b(list_v({int_v(2), int_v(3)}))},
      {"[x IN range(1, 2) | x IS NULL]", value_b(list_v({bool_v(false), bool_v(false)}))},
      {"[x IN [1, 2, 3, 4, n] | x]",
       list_b({value_b(int_v(1)), value_b(int_v(2)), value_b(int_v(3)), value_b(int_v(4)), BindingValue::node(0)})},
      {"[x IN range(1, 5) | CASE WHEN x = 5 THEN {a: 1}.b ELSE x * 2 END]",
       list_b({value_b(int_v(2)), value_b(int_v(4)), value_b(int_v(6)), value_b(int_v(8)), BindingValue::absent()})},
      {"[x IN [n, 1] WHERE x IS NOT NULL | x]", list_b({BindingValue::node(0), value_b(int_v(1))})},
      {"reduce(s = {a: 1}.b, x IN [1, 2] | s)", BindingValue::absent()},
      {"reduce(s = 0, x IN [{a: 1}.b] | x)", BindingValue::absent()},
      {"reduce(s = 0, x IN [1, 2] | gone)", BindingValue::absent()},
      {"reduce(s = {a: 1}, x IN [1, 2] | s.b)", BindingValue::absent()},
      {"reduce(s = 0, x IN range(1, 3) | s + x)", value_b(int_v(6))},
  };
  for (const auto& c : cases) EXPECT_EQ(bind(c.text), c.want) << c.text;
}

// A comprehension of plain values gives one plain list value; every reader
// of a list binding takes it as the binding list it stands for: joined to a
// binding list its references stay references, indexed or cut only the
// element read is converted, and a form reads it as its input.
TEST_F(BindingTest, PlainListsReadAsTheirBindingLists) {
  row.insert("pl", value_b(list_v({int_v(1), list_v({int_v(2)}), map_v({{"a", int_v(3)}})})));
  row.insert("ints", value_b(list_v({int_v(4), int_v(5)})));
  const BindingValue one = value_b(int_v(1)), two = value_b(int_v(2));
  struct Case {
    const char* text;
    BindingValue want;
  } cases[] = {
      {"[x IN [1, 2] | x] + [n]", list_b({one, two, BindingValue::node(0)})},
      {"[n] + [x IN [1, 2] | x]", list_b({BindingValue::node(0), one, two})},
      {"[x IN [1, 2] | x] + n", list_b({one, two, BindingValue::node(0)})},
      {"n + [x IN [1, 2] | x]", list_b({BindingValue::node(0), one, two})},
      {"[x IN [1, 2] | x] + [x IN [n] | x]", list_b({one, two, BindingValue::node(0)})},
      {"[x IN [1, 2] | x] + [x IN [3] | x]", list_b({one, two, value_b(int_v(3))})},
      {"[x IN [1, 2] | x] + 3", list_b({one, two, value_b(int_v(3))})},
      {"[x IN [1, 2] | x][1]", two},
      {"[x IN [1, 2] | x][-1]", BindingValue::absent()},
      {"[x IN [1, 2] | x][2]", BindingValue::absent()},
      {"[x IN [1, 2] | x][null]", BindingValue::absent()},
      {"[x IN [1, 2] | x][1..]", list_b({two})},
      {"pl[1]", list_b({two})},
      {"pl[2]", BindingValue(BindingValue::Map::from_entries({{"a", value_b(int_v(3))}}))},
      {"pl[3]", BindingValue::absent()},
      {"head(pl)", one},
      {"last(pl)", BindingValue(BindingValue::Map::from_entries({{"a", value_b(int_v(3))}}))},
      {"head([x IN [1, 2] | x])", one},
      {"last([x IN [1, 2] WHERE x > 5])", BindingValue::absent()},
      {"tail([x IN [1, 2] | x])", list_b({two})},
      {"reverse([x IN [1, 2] | x])", list_b({two, one})},
      {"coalesce(null, [x IN [1] | x])", value_b(list_v({int_v(1)}))},
      {"[x IN [y IN range(1, 6) | y * 2] WHERE x > 8 | x - 1]", value_b(list_v({int_v(9), int_v(11)}))},
      {"[x IN [y IN range(1, 3) | [y]] | x]", list_b({list_b({one}), list_b({two}), list_b({value_b(int_v(3))})})},
      {"[x IN [y IN [1, 2] | y] | [x, n]]",
       list_b({list_b({one, BindingValue::node(0)}), list_b({two, BindingValue::node(0)})})},
      {"reduce(s = 0, x IN [y IN ints | y * 2] | s + x)", value_b(int_v(18))},
      {"[x IN [y IN ints | y] | x] + [x IN ints | x]",
       list_b({value_b(int_v(4)), value_b(int_v(5)), value_b(int_v(4)), value_b(int_v(5))})},
  };
  for (const auto& c : cases) EXPECT_EQ(bind(c.text), c.want) << c.text;
  EXPECT_EQ(error("[x IN [1, 2] | x]['a']"), "InvalidArgumentType: list index requires an INTEGER");
  EXPECT_EQ(error("pl['a']"), "InvalidArgumentType: list index requires an INTEGER");
  // The variable's own list is left as it was.
  EXPECT_EQ(bind("pl"),
            list_b({one, list_b({two}), BindingValue(BindingValue::Map::from_entries({{"a", value_b(int_v(3))}}))}));
}

TEST_F(BindingTest, Errors) {
  EXPECT_EQ(error("[n]['a']"), "InvalidArgumentType: list index requires an INTEGER");
  EXPECT_EQ(error("null[0..]"), "slicing requires a list");
  EXPECT_EQ(error("[n] || 1"), "|| requires two lists or two strings");
  EXPECT_EQ(error("head(1)"), "head/last requires a LIST");
  EXPECT_EQ(error("-'a'"), "unary - requires a number");
  ASSERT_TRUE(view.apply(mu::DeleteEdge{st::E(100), g.revision() + 1}));
  EXPECT_EQ(error("startNode(r)"), "relationship is deleted");
}

}  // namespace
}  // namespace qv::cypher::exec::binding_test

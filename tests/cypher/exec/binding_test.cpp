#include <gtest/gtest.h>

#include "cypher/exec/evaluator.h"
#include "cypher/syntax/parser.h"
#include "execution/result_builders.h"
#include "graph/store_test_util.h"

namespace qv::cypher::exec {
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
// a reference; computed values are plain values.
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
      {"[x IN [1, 2] | x + 1]", list_b({value_b(int_v(2)), value_b(int_v(3))})},
      {"[x IN range(1, 2) | x IS NULL]", list_b({value_b(bool_v(false)), value_b(bool_v(false))})},
      {"[x IN [n, 1] WHERE x IS NOT NULL | x]", list_b({BindingValue::node(0), value_b(int_v(1))})},
      {"reduce(s = {a: 1}.b, x IN [1, 2] | s)", BindingValue::absent()},
      {"reduce(s = 0, x IN [{a: 1}.b] | x)", BindingValue::absent()},
      {"reduce(s = 0, x IN [1, 2] | gone)", BindingValue::absent()},
      {"reduce(s = {a: 1}, x IN [1, 2] | s.b)", BindingValue::absent()},
      {"reduce(s = 0, x IN range(1, 3) | s + x)", value_b(int_v(6))},
  };
  for (const auto& c : cases) EXPECT_EQ(bind(c.text), c.want) << c.text;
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
}  // namespace qv::cypher::exec

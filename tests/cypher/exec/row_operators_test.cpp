#include <gtest/gtest.h>

#include "cypher/exec/evaluator.h"
#include "cypher/exec/operators.h"
#include "cypher/exec/row_fixture.h"
#include "cypher/exec/row_support.h"
#include "support/result_check.h"

namespace qv::cypher::exec::row_operators_test {
namespace {

using namespace testing;
using types::ErrorCode;

class RowOperatorsTest : public RowFixture {};

// ---- WHERE

TEST_F(RowOperatorsTest, FilterKeepsTrueRowsInOrder) {
  struct Case {
    const char* predicate;
    std::vector<ResultValue> kept;
  };
  const Case cases[] = {
      {"x > 1", {int_v(3), int_v(2)}},
      {"x = 1", {int_v(1)}},
      {"null", {}},
      {"x > null", {}},
      {"true", {int_v(3), int_v(1), null_v(), int_v(2)}},
      {"x IS NULL", {null_v()}},
  };
  for (const auto& c : cases) {
    auto out = filter_rows(column_rows("x", {int_v(3), int_v(1), null_v(), int_v(2)}), parse_expression(c.predicate),
                           state, context);
    ASSERT_TRUE(out) << c.predicate << ": " << out.error().message();
    EXPECT_EQ(column(*out, "x"), c.kept) << c.predicate;
  }
}

// Many rows, with values the block form hands back to the row-at-a-time
// path: the kept rows and the first error are those of one row at a time.
TEST_F(RowOperatorsTest, FilterOverBlocksAgreesWithRowByRow) {
  auto make = [](std::optional<std::size_t> bad) {
    Rows rows;
    for (std::size_t i = 0; i < 10'000; ++i) {
      ResultValue x = i % 13 == 4 ? null_v() : i % 17 == 2 ? str_v("a") : int_v(static_cast<std::int64_t>(i % 9));
      if (i == bad) x = list_v({int_v(1)});
      rows.push_back(make_row({{"x", x}, {"i", int_v(static_cast<std::int64_t>(i))}}));
    }
    return rows;
  };
  for (const char* predicate : {"x > 4 AND x < 8", "x = 'a' OR x IS NULL", "x + 1 > 5", "x STARTS WITH 'a'"}) {
    for (std::optional<std::size_t> bad : {std::optional<std::size_t>(), std::optional<std::size_t>(6000)}) {
      const Expression e = parse_expression(predicate);
      auto out = filter_rows(make(bad), e, state, context);
      const EvalEnv env = EvalEnv::of(state, context);
      std::vector<ResultValue> want;
      std::optional<std::string> error;
      for (const Row& row : make(bad)) {
        auto v = evaluate_with_temporal(e, row, env);
        if (!v) {
          error = qv::test_support::error_of(v).message();
          break;
        }
        const auto* s = v->as_scalar();
        if (s && s->kind() == types::ValueKind::Boolean) {
          if (s->as_boolean()) want.push_back(*execution::binding_to_result(*row.get("i"), RenderView(view)));
        } else if (!(s && s->is_null())) {
          error = "predicate expression must be BOOLEAN or NULL";
          break;
        }
      }
      ASSERT_EQ(out.has_value(), !error) << predicate;
      if (error) {
        EXPECT_EQ(qv::test_support::error_of(out).message(), *error) << predicate;
      } else {
        EXPECT_EQ(column(*out, "i"), want) << predicate;
      }
    }
  }
}

// Items computed a block at a time: a property of a map stays absent, of a
// node its value, and values and the first error are those of a row loop.
TEST_F(RowOperatorsTest, ProjectionOverBlocksAgreesWithRowByRow) {
  auto make = [](std::optional<std::size_t> bad) {
    Rows rows;
    for (std::size_t i = 0; i < 5'000; ++i) {
      Row row;
      if (i % 3 == 0) {
        row.insert("m", BindingValue::node(static_cast<std::uint32_t>(i % 2)));
      } else if (i % 3 == 1) {
        row.insert("m", BindingValue(map_v({{"other", int_v(1)}})));
      } else {
        row.insert("m", BindingValue(null_v()));
      }
      row.insert("x", BindingValue(i == bad     ? str_v("s")
                                   : i % 7 == 0 ? null_v()
                                                : int_v(static_cast<std::int64_t>(i))));
      rows.push_back(std::move(row));
    }
    return rows;
  };
  const std::string text = "RETURN m.k AS a, x * 2 AS b, x AS c, m.k + x AS d, m.other IS NULL AS e";
  for (std::optional<std::size_t> bad : {std::optional<std::size_t>(), std::optional<std::size_t>(3000)}) {
    op::Project p{parse_projection(text), false};
    auto out = project_rows(make(bad), p, state, context);
    const EvalEnv env = EvalEnv::of(state, context);
    Rows want;
    std::optional<std::string> error;
    for (const Row& row : make(bad)) {
      Row r;
      for (const auto& item : p.projection.items) {
        auto b = projection_binding(item.expression, row, env);
        if (!b) {
          error = qv::test_support::error_of(b).message();
          break;
        }
        r.insert(item.column_name(), std::move(*b));
      }
      if (error) break;
      want.push_back(std::move(r));
    }
    ASSERT_EQ(out.has_value(), !error);
    if (error) {
      EXPECT_EQ(qv::test_support::error_of(out).message(), *error);
      continue;
    }
    ASSERT_EQ(out->size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      for (const char* name : {"a", "d", "e"}) {
        EXPECT_EQ((*out)[i].get(name)->is_absent(), want[i].get(name)->is_absent()) << name << " " << i;
      }
    }
    EXPECT_EQ(render(*out), render(want));
  }
}

TEST_F(RowOperatorsTest, FilterRejectsNonBooleanValues) {
  for (const char* predicate : {"1", "'yes'", "[true]", "x"}) {
    auto out = filter_rows(column_rows("x", {int_v(3)}), parse_expression(predicate), state, context);
    expect_error(out, "predicate expression must be BOOLEAN or NULL", ErrorCode::QueryType);
  }
}

TEST_F(RowOperatorsTest, FilterOverEntitiesAndCancellation) {
  Rows rows;
  for (std::uint32_t n = 0; n < 3; ++n) {
    Row r;
    r.insert("n", BindingValue::node(n));
    rows.push_back(std::move(r));
  }
  auto out = filter_rows(rows, parse_expression("n.p1 >= 2 OR n:L2"), state, context);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ(*(*out)[0].get("n"), BindingValue::node(1));
  EXPECT_EQ(*(*out)[1].get("n"), BindingValue::node(2));

  context.cancellation.cancel();
  expect_error(filter_rows(rows, parse_expression("true"), state, context), "query execution cancelled",
               ErrorCode::Cancelled);
  // Nothing to poll before: no rows, no check.
  EXPECT_TRUE(filter_rows({}, parse_expression("true"), state, context));
}

TEST_F(RowOperatorsTest, FilterHonoursTheDeadline) {
  context.deadline = types::MonotonicClock::now();
  expect_error(filter_rows(column_rows("x", {int_v(1)}), parse_expression("true"), state, context),
               "query execution deadline exceeded", ErrorCode::DeadlineExceeded);
}

// ---- UNWIND

TEST_F(RowOperatorsTest, UnwindElementsPerRow) {
  struct Case {
    const char* expression;
    std::optional<std::uint64_t> demand;
    std::vector<ResultValue> x;
  };
  const Case cases[] = {
      {"[10, 20]", std::nullopt, {int_v(10), int_v(20), int_v(10), int_v(20)}},
      {"[10, 20, 30]", 4, {int_v(10), int_v(20), int_v(30), int_v(10)}},
      {"[10, 20]", 0, {}},
      {"null", std::nullopt, {}},
      {"[]", std::nullopt, {}},
      {"nobody", std::nullopt, {}},
      {"[y, y + 1]", std::nullopt, {int_v(1), int_v(2), int_v(5), int_v(6)}},
      {"range(1, 3)", std::nullopt, {int_v(1), int_v(2), int_v(3), int_v(1), int_v(2), int_v(3)}},
      {"range(1, 1000000000000)", 3, {int_v(1), int_v(2), int_v(3)}},
      {"range(y, 1000000000000)", 3, {int_v(1), int_v(2), int_v(3)}},
      {"RANGE(y, y + 1)", 3, {int_v(1), int_v(2), int_v(5)}},
      {"range(y, 10, 4)", 10, {int_v(1), int_v(5), int_v(9), int_v(5), int_v(9)}},
      // range() of a null argument is null, so nothing unwinds, with or without a demand.
      {"range(null, 3)", 1, {}},
      {"range(null, 3)", std::nullopt, {}},
      {"range(1, null, 0)", 1, {}},
  };
  for (const auto& c : cases) {
    Rows rows = column_rows("y", {int_v(1), int_v(5)});
    auto out = unwind_rows(std::move(rows), parse_expression(c.expression), "x", c.demand, state, context);
    ASSERT_TRUE(out) << c.expression << ": " << out.error().message();
    EXPECT_EQ(column(*out, "x"), c.x) << c.expression;
  }
}

TEST_F(RowOperatorsTest, UnwindCopiesTheRowAndReplacesTheVariable) {
  Rows rows;
  rows.push_back(make_row({{"a", str_v("keep")}, {"x", int_v(0)}}));
  auto out = unwind_rows(std::move(rows), parse_expression("[x + 1, x + 2]"), "x", std::nullopt, state, context);
  ASSERT_TRUE(out);
  EXPECT_EQ(render(*out),
            (std::vector<Bindings>{{{"a", str_v("keep")}, {"x", int_v(1)}}, {{"a", str_v("keep")}, {"x", int_v(2)}}}));
}

TEST_F(RowOperatorsTest, UnwindKeepsEntityIdentity) {
  Row row;
  row.insert("n", BindingValue::node(0));
  row.insert("m", BindingValue::node(1));
  auto out = unwind_rows({row}, parse_expression("[n, m]"), "x", std::nullopt, state, context);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ(*(*out)[0].get("x"), BindingValue::node(0));
  EXPECT_EQ(*(*out)[1].get("x"), BindingValue::node(1));
}

TEST_F(RowOperatorsTest, UnwindAStoredListDocument) {
  Rows rows = column_rows("l", {doc_v(list_v({int_v(1), str_v("a")}))});
  auto out = unwind_rows(std::move(rows), parse_expression("l"), "x", std::nullopt, state, context);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(column(*out, "x"), (std::vector<ResultValue>{int_v(1), str_v("a")}));
}

TEST_F(RowOperatorsTest, UnwindErrors) {
  auto rows = [] { return column_rows("y", {int_v(1)}); };
  expect_error(unwind_rows(rows(), parse_expression("5"), "x", std::nullopt, state, context),
               "UNWIND expression must be a list", ErrorCode::QueryType);
  expect_error(unwind_rows(rows(), parse_expression("{a: 1}"), "x", 3, state, context),
               "UNWIND expression must be a list", ErrorCode::QueryType);
  context.row_budget = 3;
  // The budget fails when it is reached, not before.
  EXPECT_TRUE(unwind_rows(rows(), parse_expression("[1, 2, 3]"), "x", std::nullopt, state, context));
  expect_error(unwind_rows(rows(), parse_expression("[1, 2, 3, 4]"), "x", std::nullopt, state, context),
               "query row budget exceeded", ErrorCode::ResultBudgetExceeded);
  expect_error(unwind_rows(column_rows("y", {int_v(1), int_v(2)}), parse_expression("[1, 2]"), "x", std::nullopt, state,
                           context),
               "query row budget exceeded", ErrorCode::ResultBudgetExceeded);
  // Without a demand the range itself exceeds the budget; with one it never grows past it.
  expect_error(unwind_rows(rows(), parse_expression("range(1, 1000000000000)"), "x", std::nullopt, state, context),
               "range exceeds the query row budget", ErrorCode::ResultBudgetExceeded);
  auto cut = unwind_rows(rows(), parse_expression("range(1, 1000000000000)"), "x", 2, state, context);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 2u);
  expect_error(unwind_rows(rows(), parse_expression("range(1, 1000000000000)"), "x", 10, state, context),
               "range exceeds the query row budget", ErrorCode::ResultBudgetExceeded);
  expect_error(unwind_rows(rows(), parse_expression("range(1, 2, 0)"), "x", 10, state, context),
               "NumberOutOfRange: range step must not be zero", ErrorCode::QueryType);
  expect_error(unwind_rows(rows(), parse_expression("range(1, 2.5)"), "x", 10, state, context),
               "InvalidArgumentType: range requires INTEGER arguments", ErrorCode::QueryType);
}

TEST_F(RowOperatorsTest, RangeWithDemand) {
  struct Case {
    std::vector<ResultValue> args;
    std::uint64_t budget;
    std::optional<std::uint64_t> demand;
    std::vector<std::int64_t> want;  // empty with `fails`
    bool fails = false;
  };
  const std::int64_t max = INT64_MAX;
  const Case cases[] = {
      {{int_v(1), int_v(5)}, 100, std::nullopt, {1, 2, 3, 4, 5}},
      {{int_v(5), int_v(1)}, 100, std::nullopt, {}},
      {{int_v(5), int_v(1), int_v(-2)}, 100, std::nullopt, {5, 3, 1}},
      {{int_v(0), int_v(10), int_v(3)}, 100, std::nullopt, {0, 3, 6, 9}},
      {{int_v(1), int_v(1)}, 100, std::nullopt, {1}},
      {{int_v(1), int_v(3)}, 3, std::nullopt, {1, 2, 3}},
      {{int_v(1), int_v(4)}, 3, std::nullopt, {}, true},
      {{int_v(1), int_v(1000)}, 3, 2, {1, 2}},
      {{int_v(1), int_v(1000)}, 3, 3, {1, 2, 3}},
      {{int_v(1), int_v(1000)}, 3, 4, {}, true},
      {{int_v(max - 1), int_v(max)}, 100, std::nullopt, {max - 1, max}},
      {{int_v(max - 1), int_v(max), int_v(max)}, 100, std::nullopt, {max - 1}},
      {{int_v(INT64_MIN), int_v(max), int_v(max)}, 100, std::nullopt, {INT64_MIN, -1, max - 1}},
  };
  for (const auto& c : cases) {
    auto r = cypher_range_with_demand(c.args, c.budget, c.demand);
    if (c.fails) {
      expect_error(r, "range exceeds the query row budget", ErrorCode::ResultBudgetExceeded);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    std::vector<ResultValue> want;
    for (auto v : c.want) want.push_back(int_v(v));
    EXPECT_EQ(*r->as_list(), want);
  }
  expect_error(cypher_range_with_demand({int_v(1)}, 10, std::nullopt),
               "range requires two or three arguments but received 1", ErrorCode::QueryType);
  expect_error(cypher_range_with_demand({null_v(), int_v(3)}, 10, 1),
               "InvalidArgumentType: range requires INTEGER arguments", ErrorCode::QueryType);
}

// ---- projection

TEST_F(RowOperatorsTest, ProjectNamesColumnsAndReplacesScope) {
  state.visible = {"a", "b", "old"};
  Rows rows;
  rows.push_back(make_row({{"a", int_v(1)}, {"b", int_v(2)}}));
  op::Project p{parse_projection("RETURN a + b AS s, a, 1 AS a"), false};
  auto out = project_rows(std::move(rows), p, state, context);
  ASSERT_TRUE(out) << out.error().message();
  // A later item of the same name replaces the earlier binding; the column is listed once.
  EXPECT_EQ(render(*out), (std::vector<Bindings>{{{"a", int_v(1)}, {"s", int_v(3)}}}));
  EXPECT_EQ(state.columns, (std::vector<std::string>{"s", "a"}));
  EXPECT_EQ(state.visible, (std::set<std::string, std::less<>>{"a", "s"}));
}

TEST_F(RowOperatorsTest, ProjectOverNoRowsStillSetsScope) {
  state.visible = {"n"};
  op::Project p{parse_projection("WITH 1 AS one"), false};
  auto out = project_rows({}, p, state, context);
  ASSERT_TRUE(out);
  EXPECT_TRUE(out->empty());
  EXPECT_EQ(state.columns, (std::vector<std::string>{"one"}));
  EXPECT_EQ(state.visible, (std::set<std::string, std::less<>>{"one"}));
}

TEST_F(RowOperatorsTest, ProjectStarListsVisibleAndBoundNamesButCopiesHiddenBindings) {
  state.visible = {"z", "a"};
  Rows rows;
  Row first = make_row({{"b", int_v(1)}});
  first.insert(std::string("\0hidden", 7), BindingValue(int_v(9)));
  rows.push_back(std::move(first));
  rows.push_back(make_row({{"c", int_v(2)}}));
  op::Project p{parse_projection("RETURN *, 5 AS b"), false};
  auto out = project_rows(std::move(rows), p, state, context);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(state.columns, (std::vector<std::string>{"a", "b", "c", "z"}));
  EXPECT_EQ(render(*out), (std::vector<Bindings>{{{std::string("\0hidden", 7), int_v(9)}, {"b", int_v(5)}},
                                                 {{"b", int_v(5)}, {"c", int_v(2)}}}));
}

TEST_F(RowOperatorsTest, LetKeepsInputBindingsAndColumns) {
  state.visible = {"a"};
  state.columns = {"a"};
  Rows rows;
  rows.push_back(make_row({{"a", int_v(1)}, {"x", int_v(7)}}));
  op::Project p{parse_projection("WITH a + 1 AS x, x AS old"), true};
  auto out = project_rows(std::move(rows), p, state, context);
  ASSERT_TRUE(out) << out.error().message();
  // Items read the row as it came in: `old` sees the input's x.
  EXPECT_EQ(render(*out), (std::vector<Bindings>{{{"a", int_v(1)}, {"old", int_v(7)}, {"x", int_v(2)}}}));
  EXPECT_EQ(state.columns, (std::vector<std::string>{"a"}));
  EXPECT_EQ(state.visible, (std::set<std::string, std::less<>>{"a", "old", "x"}));
}

TEST_F(RowOperatorsTest, ProjectKeepsEntitiesAndUnboundAsAbsent) {
  Row row;
  row.insert("n", BindingValue::node(1));
  op::Project p{parse_projection("RETURN n, missing, n.p1 AS p"), false};
  auto out = project_rows({row}, p, state, context);
  ASSERT_TRUE(out);
  EXPECT_EQ(*(*out)[0].get("n"), BindingValue::node(1));
  EXPECT_TRUE((*out)[0].get("missing")->is_absent());
  EXPECT_EQ(column(*out, "p"), (std::vector<ResultValue>{int_v(2)}));
}

TEST_F(RowOperatorsTest, ProjectDistinctKeepsFirstOfEqualRows) {
  Rows rows = column_rows("x", {int_v(1), float_v(1.0), int_v(2), null_v(), int_v(1), null_v()});
  op::Project p{parse_projection("RETURN DISTINCT x"), false};
  auto out = project_rows(std::move(rows), p, state, context);
  ASSERT_TRUE(out);
  EXPECT_EQ(column(*out, "x"), (std::vector<ResultValue>{int_v(1), int_v(2), null_v()}));
}

TEST_F(RowOperatorsTest, ProjectFailureLeavesScopeAlone) {
  state.visible = {"x"};
  state.columns = {"x"};
  op::Project p{parse_projection("RETURN x + 'a' AS y, x / 0 AS z"), false};
  auto out = project_rows(column_rows("x", {int_v(1)}), p, state, context);
  ASSERT_FALSE(out);
  EXPECT_EQ(state.columns, (std::vector<std::string>{"x"}));
}

}  // namespace
}  // namespace qv::cypher::exec::row_operators_test

#include <cmath>
#include <limits>
#include <map>

#include <gtest/gtest.h>

#include "cypher/exec/aggregates.h"
#include "cypher/exec/grouping.h"
#include "cypher/exec/operators.h"
#include "cypher/exec/row_fixture.h"
#include "support/result_check.h"

namespace qv::cypher::exec::aggregation_test {
namespace {

using namespace testing;
using types::ErrorCode;

class AggregationTest : public RowFixture {
 protected:
  types::Result<Rows> project(Rows rows, std::string_view query, bool keep_input = false) {
    op::Project p{parse_projection(query), keep_input};
    return project_rows(std::move(rows), p, state, context);
  }
  // The single value of `RETURN <expression> AS v` over rows binding x.
  types::Result<ResultValue> aggregate(std::string_view expression, std::initializer_list<ResultValue> xs) {
    auto out = project(column_rows("x", xs), fmt::format("RETURN {} AS v", expression));
    if (!out) return std::unexpected(out.error());
    EXPECT_EQ(out->size(), 1u) << expression;
    if (out->size() != 1) return ResultValue();
    return column(*out, "v").at(0);
  }
};

const double kMax = static_cast<double>(INT64_MAX);

TEST_F(AggregationTest, FunctionValues) {
  struct Case {
    const char* expression;
    std::initializer_list<ResultValue> xs;
    ResultValue want;
  };
  const Case cases[] = {
      {"count(x)", {int_v(1), null_v(), int_v(3)}, int_v(2)},
      {"count(*)", {int_v(1), null_v(), int_v(3)}, int_v(3)},
      {"count(DISTINCT x)", {int_v(1), float_v(1.0), int_v(2)}, int_v(2)},
      {"sum(x)", {int_v(1), int_v(2), int_v(3)}, int_v(6)},
      {"sum(x)", {int_v(1), float_v(2.5)}, float_v(3.5)},
      {"sum(x)", {}, int_v(0)},
      {"sum(x)", {null_v()}, int_v(0)},
      {"sum(x)", {float_v(0.5), int_v(INT64_MAX), int_v(1)}, float_v(0.5 + kMax + 1)},
      // Compensated: the small terms survive the large ones.
      {"sum(x)", {float_v(1e100), float_v(1.0), float_v(-1e100)}, float_v(1.0)},
      {"avg(x)", {int_v(1), int_v(2)}, float_v(1.5)},
      {"avg(x)", {}, null_v()},
      {"avg(x)", {float_v(1e100), float_v(1.0), float_v(-1e100)}, float_v(1.0 / 3)},
      {"min(x)", {int_v(3), int_v(1), int_v(2)}, int_v(1)},
      {"max(x)", {int_v(3), int_v(1), int_v(2)}, int_v(3)},
      {"min(x)", {int_v(3), str_v("a"), null_v()}, str_v("a")},
      {"max(x)", {int_v(3), str_v("a"), null_v()}, int_v(3)},
      {"min(x)", {int_v(1), float_v(1.0)}, int_v(1)},
      {"max(x)", {int_v(1), float_v(1.0)}, int_v(1)},
      {"min(x)", {null_v()}, null_v()},
      {"collect(x)", {int_v(1), null_v(), int_v(1)}, list_v({int_v(1), int_v(1)})},
      {"collect(DISTINCT x)", {int_v(1), float_v(1.0), int_v(2)}, list_v({int_v(1), int_v(2)})},
      {"collect(x)", {}, list_v({})},
      {"stdev(x)", {int_v(5)}, null_v()},
      {"stdevp(x)", {int_v(5)}, float_v(0.0)},
      {"variance(x)", {int_v(1), int_v(2), int_v(3), int_v(4)}, float_v(5.0 / 3.0)},
      {"variancep(x)", {int_v(1), int_v(2), int_v(3), int_v(4)}, float_v(1.25)},
      {"stdev(x)",
       {int_v(2), int_v(4), int_v(4), int_v(4), int_v(5), int_v(5), int_v(7), int_v(9)},
       float_v(std::sqrt(32.0 / 7.0))},
      {"stDevP(x)", {int_v(2), int_v(4), int_v(4), int_v(4), int_v(5), int_v(5), int_v(7), int_v(9)}, float_v(2.0)},
      {"variance(x)", {}, null_v()},
      {"percentileCont(x, 0.5)", {int_v(10), int_v(20), int_v(30), int_v(40)}, float_v(25.0)},
      {"percentileDisc(x, 0.5)", {int_v(40), int_v(10), int_v(30), int_v(20)}, int_v(20)},
      {"percentileDisc(x, 0)", {int_v(40), int_v(10), int_v(30), int_v(20)}, int_v(10)},
      {"percentileDisc(x, 1)", {int_v(40), int_v(10), int_v(30), int_v(20)}, int_v(40)},
      {"percentileDisc(x, 0.5)", {float_v(2.0), int_v(2), int_v(1)}, float_v(2.0)},
      {"percentileCont(x, 0.25)", {int_v(1), int_v(2)}, float_v(1.25)},
      {"percentileCont(x, 0.5)", {}, null_v()},
      {"count(x) + count(x)", {int_v(1), int_v(2)}, int_v(4)},
      {"count(*) * 10 + sum(x)", {int_v(1), int_v(2)}, int_v(23)},
      {"CASE WHEN sum(x) > 2 THEN 'big' ELSE 'small' END", {int_v(1), int_v(2)}, str_v("big")},
      {"{lo: min(x), hi: max(x)}", {int_v(1), int_v(2)}, map_v({{"hi", int_v(2)}, {"lo", int_v(1)}})},
      {"size(collect(x))", {int_v(1), int_v(2)}, int_v(2)},
      {"count()", {int_v(1), int_v(2)}, int_v(0)},
  };
  for (const auto& c : cases) {
    auto got = aggregate(c.expression, c.xs);
    ASSERT_TRUE(got) << c.expression << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.expression;
  }
}

TEST_F(AggregationTest, DistinctOverManyKeysCountsEachKeyOnce) {
  // Below and past the number of keys beyond which the seen keys are kept
  // in several sets; every key comes again, the second time as an equal float.
  for (const std::int64_t keys : {std::int64_t{65535}, std::int64_t{65537}, std::int64_t{200003}}) {
    Rows rows;
    for (std::int64_t i = 0; i < keys; ++i) rows.push_back(make_row({{"x", int_v(i)}}));
    for (std::int64_t i = keys - 1; i >= 0; --i) rows.push_back(make_row({{"x", float_v(static_cast<double>(i))}}));
    auto out = project(std::move(rows), "RETURN count(DISTINCT x) AS c, sum(DISTINCT x) AS s, count(x) AS n");
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(column(*out, "c").at(0), int_v(keys)) << keys;
    EXPECT_EQ(column(*out, "s").at(0), int_v(keys * (keys - 1) / 2)) << keys;
    EXPECT_EQ(column(*out, "n").at(0), int_v(2 * keys)) << keys;
  }
}

TEST_F(AggregationTest, FunctionErrors) {
  struct Case {
    const char* expression;
    std::initializer_list<ResultValue> xs;
    const char* message;
  };
  const Case cases[] = {
      {"sum(x)", {int_v(INT64_MAX), int_v(1)}, "integer aggregate sum overflow"},
      {"sum(x)", {int_v(1), str_v("a")}, "numeric aggregate received a non-numeric value"},
      {"avg(x)", {str_v("a")}, "numeric value required"},
      {"stdev(x)", {int_v(1), str_v("a")}, "numeric value required"},
      {"percentileCont(x, 0.5)", {str_v("a")}, "numeric value required"},
      {"percentileCont(x, 1.5)", {int_v(1)}, "NumberOutOfRange: percentile must be finite and in 0..=1"},
      // An invalid constant percentile fails even over nothing.
      {"percentileCont(x, 1.5)", {}, "NumberOutOfRange: percentile must be finite and in 0..=1"},
      {"percentileDisc(x, 'p')", {int_v(1)}, "numeric value required"},
      {"percentileDisc(x, x / 10.0)", {int_v(1), int_v(2)}, "percentile argument must be constant within each group"},
      {"percentileDisc(x)", {int_v(1)}, "percentile aggregate requires value and percentile arguments"},
  };
  for (const auto& c : cases) {
    expect_error(aggregate(c.expression, c.xs), c.message, ErrorCode::QueryType);
  }
}

TEST_F(AggregationTest, GatheringErrorsComeBeforeComputingErrors) {
  // The string fails the sum, but the later row's evaluation error is met first
  // when all values are gathered before summing.
  Rows rows;
  rows.push_back(make_row({{"x", str_v("a")}, {"d", int_v(1)}}));
  rows.push_back(make_row({{"x", int_v(1)}, {"d", int_v(0)}}));
  auto out = project(std::move(rows), "RETURN sum(CASE WHEN d = 0 THEN x / d ELSE x END) AS v");
  ASSERT_FALSE(out);
  EXPECT_NE(out.error().message(), "numeric aggregate received a non-numeric value");
}

TEST_F(AggregationTest, GroupsComeOutInKeyOrder) {
  Rows rows = column_rows("k", {int_v(2), int_v(-1), int_v(1), int_v(0), float_v(1.0), null_v(), int_v(2)});
  auto out = project(std::move(rows), "RETURN k, count(*) AS c");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(column(*out, "k"), (std::vector<ResultValue>{null_v(), int_v(0), int_v(1), int_v(2), int_v(-1)}));
  EXPECT_EQ(column(*out, "c"), (std::vector<ResultValue>{int_v(1), int_v(1), int_v(2), int_v(2), int_v(1)}));
  EXPECT_EQ(state.columns, (std::vector<std::string>{"k", "c"}));

  auto strings = project(column_rows("k", {str_v("bb"), str_v("c"), str_v("ab")}), "RETURN k, count(*) AS c");
  ASSERT_TRUE(strings);
  EXPECT_EQ(column(*strings, "k"), (std::vector<ResultValue>{str_v("c"), str_v("ab"), str_v("bb")}));
}

// Small integer keys find their group through a table, the others through
// a hash: keys on either side of the table's ends, and the extremes, each
// keep their own group and count.
TEST_F(AggregationTest, IntegerKeysOnBothSidesOfTheSmallKeyTable) {
  const std::int64_t keys[] = {-129, -128, -1, 0, 1, 895, 896, 1000, INT64_MIN, INT64_MAX, -1024 - 128};
  std::vector<ResultValue> xs;
  std::map<std::int64_t, std::int64_t> want;
  for (int round = 0; round < 4; ++round) {
    for (std::size_t i = 0; i < std::size(keys); ++i) {
      if (static_cast<std::size_t>(round) > i % 4) continue;
      xs.push_back(int_v(keys[i]));
      ++want[keys[i]];
    }
  }
  Rows rows;
  for (const ResultValue& x : xs) rows.push_back(column_rows("k", {x})[0]);
  auto out = project(std::move(rows), "RETURN k, count(*) AS c");
  ASSERT_TRUE(out) << out.error().message();
  std::map<std::int64_t, std::int64_t> have;
  const auto k = column(*out, "k");
  const auto c = column(*out, "c");
  ASSERT_EQ(k.size(), c.size());
  for (std::size_t i = 0; i < k.size(); ++i) {
    EXPECT_TRUE(have.emplace(k[i].as_scalar()->as_integer(), c[i].as_scalar()->as_integer()).second);
  }
  EXPECT_EQ(have, want);
}

// Integer keys are found by value ahead of their key bytes; a float key
// equal to an integer must still land in the integer's group, whichever
// comes first, for a variable and for a computed key.
TEST_F(AggregationTest, IntegerKeysShareGroupsWithEqualFloats) {
  auto rows = [&] { return column_rows("k", {float_v(1.0), int_v(1), null_v(), int_v(4), int_v(1), float_v(4.0)}); };
  auto plain = project(rows(), "RETURN k, count(*) AS c, sum(k) AS s");
  ASSERT_TRUE(plain) << plain.error().message();
  EXPECT_EQ(column(*plain, "k"), (std::vector<ResultValue>{null_v(), float_v(1.0), int_v(4)}));
  EXPECT_EQ(column(*plain, "c"), (std::vector<ResultValue>{int_v(1), int_v(3), int_v(2)}));
  EXPECT_EQ(column(*plain, "s"), (std::vector<ResultValue>{int_v(0), float_v(3.0), float_v(8.0)}));
  auto computed = project(rows(), "RETURN k % 3 AS m, count(*) AS c, avg(k) AS a");
  ASSERT_TRUE(computed) << computed.error().message();
  EXPECT_EQ(column(*computed, "m"), (std::vector<ResultValue>{null_v(), float_v(1.0)}));
  EXPECT_EQ(column(*computed, "c"), (std::vector<ResultValue>{int_v(1), int_v(5)}));
  EXPECT_EQ(column(*computed, "a"), (std::vector<ResultValue>{null_v(), float_v(2.2)}));
}

// Calls over one argument evaluate it once per row: each still gets its own
// value, nulls skipped, and an error of the argument fails the projection.
TEST_F(AggregationTest, CallsOverOneArgumentShareItsValue) {
  Rows rows;
  rows.push_back(make_row({{"k", int_v(1)}, {"x", int_v(3)}}));
  rows.push_back(make_row({{"k", int_v(1)}, {"x", null_v()}}));
  rows.push_back(make_row({{"k", int_v(1)}, {"x", float_v(0.5)}}));
  rows.push_back(make_row({{"k", int_v(2)}, {"x", int_v(-1)}}));
  auto out = project(std::move(rows),
                     "RETURN k, sum(x * 2) AS s, avg(x * 2) AS a, max(x * 2) AS m, count(x * 2) AS c, count(*) AS n");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(column(*out, "s"), (std::vector<ResultValue>{float_v(7.0), int_v(-2)}));
  EXPECT_EQ(column(*out, "a"), (std::vector<ResultValue>{float_v(3.5), float_v(-2.0)}));
  EXPECT_EQ(column(*out, "m"), (std::vector<ResultValue>{int_v(6), int_v(-2)}));
  EXPECT_EQ(column(*out, "c"), (std::vector<ResultValue>{int_v(2), int_v(1)}));
  EXPECT_EQ(column(*out, "n"), (std::vector<ResultValue>{int_v(3), int_v(1)}));

  Rows bad;
  bad.push_back(make_row({{"k", int_v(1)}, {"x", int_v(3)}}));
  bad.push_back(make_row({{"k", int_v(1)}, {"x", str_v("a")}}));
  auto failed = project(std::move(bad), "RETURN k, sum(x * 2) AS s, avg(x * 2) AS a");
  ASSERT_FALSE(failed);
  Rows one;
  one.push_back(make_row({{"k", int_v(1)}, {"x", str_v("a")}}));
  auto alone = project(std::move(one), "RETURN k, sum(x * 2) AS s");
  ASSERT_FALSE(alone);
  EXPECT_EQ(failed.error().message(), alone.error().message());
}

// Rows spanning several blocks, with keys and arguments of every kind the
// block form hands back to the row-at-a-time path (floats, strings, nulls,
// lists, an error part-way): the projection gives what adding the rows one
// by one gives, values and first error alike.
TEST_F(AggregationTest, BlocksAgreeWithRowByRow) {
  auto value_at = [](std::size_t i) -> ResultValue {
    switch (i % 11) {
      case 3: return float_v(static_cast<double>(i % 7));
      case 5: return null_v();
      case 7: return i % 3 == 0 ? list_v({int_v(1)}) : str_v("s");
      default: return int_v(static_cast<std::int64_t>(i % 50));
    }
  };
  auto make = [&](std::size_t n, std::optional<std::size_t> bad) {
    Rows rows;
    for (std::size_t i = 0; i < n; ++i) {
      rows.push_back(
          make_row({{"k", i == bad ? str_v("bad") : int_v(static_cast<std::int64_t>(i % 37))}, {"x", value_at(i)}}));
    }
    return rows;
  };
  const char* queries[] = {
      "RETURN k % 10 AS m, count(*) AS c, count(x) AS n, min(x) AS lo, max(x) AS hi",
      "RETURN k * 2 AS m, sum(k + 1) AS s, avg(k - 1) AS a, collect(k) AS l",
      "RETURN k % 10 AS m, sum(x) AS s",
      "RETURN k % 10 AS m, x + 1 AS y, count(*) AS c",
  };
  for (const char* q : queries) {
    for (std::optional<std::size_t> bad : {std::optional<std::size_t>(), std::optional<std::size_t>(2100)}) {
      auto blocks = project(make(5000, bad), q);
      const Projection projection = parse_projection(q);
      std::vector<std::string> names;
      for (const auto& item : projection.items) names.push_back(item.column_name());
      GroupingSink sink(projection, false, names, {}, state, context);
      types::Result<Rows> single = Rows{};
      for (const Row& row : make(5000, bad)) {
        if (auto r = sink.add(row); !r) {
          single = std::unexpected(qv::test_support::error_of(r));
          break;
        }
      }
      if (single) single = sink.finish();
      ASSERT_EQ(blocks.has_value(), single.has_value()) << q;
      if (!blocks) {
        EXPECT_EQ(qv::test_support::error_of(blocks).message(), qv::test_support::error_of(single).message()) << q;
        continue;
      }
      EXPECT_EQ(render(*blocks), render(*single)) << q;
    }
  }
}

TEST_F(AggregationTest, EmptyInput) {
  auto all_aggregates = project({}, "RETURN count(*) AS c, sum(x) AS s, avg(x) AS a, collect(x) AS l, min(x) AS m");
  ASSERT_TRUE(all_aggregates);
  EXPECT_EQ(
      render(*all_aggregates),
      (std::vector<Bindings>{{{"a", null_v()}, {"c", int_v(0)}, {"l", list_v({})}, {"m", null_v()}, {"s", int_v(0)}}}));
  auto grouped = project({}, "RETURN k, count(*) AS c");
  ASSERT_TRUE(grouped);
  EXPECT_TRUE(grouped->empty());
  EXPECT_EQ(state.columns, (std::vector<std::string>{"k", "c"}));
}

TEST_F(AggregationTest, ItemsOutsideAggregatesReadTheFirstRow) {
  Rows rows;
  rows.push_back(make_row({{"k", int_v(1)}, {"v", int_v(10)}}));
  rows.push_back(make_row({{"k", int_v(1)}, {"v", int_v(20)}}));
  rows.push_back(make_row({{"k", int_v(2)}, {"v", int_v(30)}}));
  auto out = project(std::move(rows), "RETURN k, k * 100 + count(*) AS s, v + sum(v) AS first_plus_sum");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(column(*out, "s"), (std::vector<ResultValue>{int_v(102), int_v(201)}));
  EXPECT_EQ(column(*out, "first_plus_sum"), (std::vector<ResultValue>{int_v(40), int_v(60)}));
}

TEST_F(AggregationTest, CollectKeepsEntitiesAndGroupsByEntity) {
  Rows rows;
  for (auto [n, m] : {std::pair{0u, 1u}, std::pair{0u, 2u}, std::pair{1u, 0u}}) {
    Row r;
    r.insert("n", BindingValue::node(n));
    r.insert("m", BindingValue::node(m));
    rows.push_back(std::move(r));
  }
  auto out = project(std::move(rows), "RETURN n, collect(m) AS ms");
  ASSERT_TRUE(out) << out.error().message();
  ASSERT_EQ(out->size(), 2u);
  EXPECT_EQ(*(*out)[0].get("n"), BindingValue::node(0));
  EXPECT_EQ(*(*out)[0].get("ms"), BindingValue(BindingValue::List{BindingValue::node(1), BindingValue::node(2)}));
}

TEST_F(AggregationTest, CountOfEntities) {
  Rows rows;
  for (std::uint32_t n : {0u, 1u, 0u}) {
    Row r;
    r.insert("n", BindingValue::node(n));
    r.insert("r", BindingValue::relationship(0));
    rows.push_back(std::move(r));
  }
  Row unbound;
  unbound.insert("n", BindingValue::absent());
  rows.push_back(unbound);
  auto out = project(rows, "RETURN count(n) AS c, count(DISTINCT n) AS d, count(DISTINCT r) AS e");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(render(*out), (std::vector<Bindings>{{{"c", int_v(3)}, {"d", int_v(2)}, {"e", int_v(1)}}}));
  ASSERT_TRUE(view.apply(mu::DeleteNode{st::N(2), true, view.revision()}));
  expect_error(project(rows, "RETURN count(n) AS c"), "DeletedEntityAccess: node was deleted in this query",
               ErrorCode::QueryType);
}

TEST_F(AggregationTest, StarGroupsByAllBindingsAndWindowMarkerCountsNothing) {
  Rows rows;
  rows.push_back(make_row({{"a", int_v(1)}, {"b", int_v(1)}}));
  rows.push_back(make_row({{"a", int_v(1)}, {"b", float_v(1.0)}}));
  rows.push_back(make_row({{"a", int_v(1)}, {"b", int_v(2)}}));
  Row empty_window = make_row({{"a", int_v(3)}});
  empty_window.insert(std::string(kWindowEmptyMarker), BindingValue::absent());
  rows.push_back(empty_window);
  auto out = project(std::move(rows), "RETURN *, count(*) AS c");
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(state.columns, (std::vector<std::string>{"a", "b", "c"}));
  // Key order: lists of one binding sort before lists of two.
  EXPECT_EQ(render(*out), (std::vector<Bindings>{{{"a", int_v(3)}, {"c", int_v(0)}},
                                                 {{"a", int_v(1)}, {"b", int_v(1)}, {"c", int_v(2)}},
                                                 {{"a", int_v(1)}, {"b", int_v(2)}, {"c", int_v(1)}}}));
}

TEST_F(AggregationTest, KeepInputAndDistinct) {
  Rows rows;
  rows.push_back(make_row({{"k", int_v(1)}, {"v", int_v(10)}}));
  rows.push_back(make_row({{"k", int_v(1)}, {"v", int_v(20)}}));
  auto kept = project(std::move(rows), "WITH k, count(*) AS v", true);
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(render(*kept), (std::vector<Bindings>{{{"k", int_v(1)}, {"v", int_v(2)}}}));

  auto distinct =
      project(column_rows("k", {int_v(1), int_v(2), int_v(3)}), "RETURN DISTINCT k % 2 AS odd, count(*) AS c");
  ASSERT_TRUE(distinct);
  EXPECT_EQ(distinct->size(), 2u);
  auto collapsed = project(column_rows("k", {int_v(1), int_v(2), int_v(3), int_v(4)}),
                           "RETURN DISTINCT count(*) AS c, k % 2 AS odd");
  ASSERT_TRUE(collapsed);
  // Groups 0 and 1 both count 2 but differ in odd.
  EXPECT_EQ(collapsed->size(), 2u);
}

TEST_F(AggregationTest, AggregateRootOverRows) {
  Rows rows = column_rows("x", {int_v(3), int_v(4)});
  auto call = parse_expression("sum(x)");
  auto v = evaluate_aggregate_root(*call.get<expr::Function>(), rows, state, context);
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, BindingValue(int_v(7)));
}

TEST_F(AggregationTest, PercentileHelper) {
  std::vector<ResultValue> values{float_v(-0.0), float_v(0.0), float_v(-1.0), int_v(3)};
  auto disc = aggregate_percentile(values, false, 0.5);
  ASSERT_TRUE(disc);
  // -1.0 < -0.0 < 0.0 < 3: the second is -0.0.
  EXPECT_TRUE(std::signbit(disc->as_scalar()->as_float()));
  expect_error(aggregate_percentile(values, true, std::numeric_limits<double>::quiet_NaN()),
               "NumberOutOfRange: percentile must be finite and in 0..=1", ErrorCode::QueryType);
  auto sum = aggregate_sum(values);
  ASSERT_TRUE(sum);
  EXPECT_EQ(*sum, float_v(2.0));
}

TEST_F(AggregationTest, PreflightFoldsConstantPercentiles) {
  auto context_free = [](const Expression& e, const Parameters&) {
    return e.kind() == ExpressionKind::Literal || e.kind() == ExpressionKind::Parameter ||
           e.kind() == ExpressionKind::Binary;
  };
  const EvalEnv env = EvalEnv::of(state, context);
  Expression e = parse_expression("1 + percentileCont(x, 0.25 * 2) + percentileDisc(x, 1)");
  ASSERT_TRUE(preflight_percentile_arguments(e, context_free, env));
  EXPECT_EQ(e, parse_expression("1 + percentileCont(x, 0.5) + percentileDisc(x, 1)"));

  context.parameters.emplace("p", str_v("half"));
  const EvalEnv with_parameter = EvalEnv::of(state, context);
  Expression bad = parse_expression("percentileDisc(x, $p)");
  expect_error(preflight_percentile_arguments(bad, context_free, with_parameter), "numeric value required",
               ErrorCode::QueryType);
  Expression range = parse_expression("[percentileDisc(x, 2)]");
  expect_error(preflight_percentile_arguments(range, context_free, env),
               "NumberOutOfRange: percentile must be finite and in 0..=1", ErrorCode::QueryType);
  // Row-dependent arguments are left for run time.
  Expression row_dependent = parse_expression("percentileDisc(x, x)");
  EXPECT_TRUE(preflight_percentile_arguments(row_dependent, context_free, env));
}

}  // namespace
}  // namespace qv::cypher::exec::aggregation_test

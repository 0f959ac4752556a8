#include "cypher/value/compare.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "execution/result_builders.h"

namespace qv::cypher::value::compare_test {
namespace {

using namespace qv::execution::testing;
using execution::ResultPath;
using types::ScalarValue;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;

ResultValue ztime(std::int64_t hours, std::int64_t minutes, std::int32_t offset_seconds) {
  return ResultValue(ScalarValue::zoned_time({(hours * 60 + minutes) * 60'000'000'000, offset_seconds}));
}
ResultValue dur(std::int64_t months, std::int64_t days) {
  return ResultValue(ScalarValue::duration({months, days, 0, 0}));
}
ResultValue edge_v(std::uint64_t id) { return ResultValue(edge(id)); }

Truth pred(const ResultValue& a, BinaryOperator op, const ResultValue& b) {
  auto r = compare_predicate(a, b, op);
  EXPECT_TRUE(r.has_value());
  return r.value_or(Truth::Null);
}
Truth eq(const ResultValue& a, const ResultValue& b) {
  auto r = equal(a, b);
  EXPECT_TRUE(r.has_value());
  return r.value_or(Truth::Null);
}

TEST(NumberKey, OrdersIntegersAndDoublesExactly) {
  struct Case {
    std::int64_t i;
    double f;
    Ordering want;
  } cases[] = {
      {1, 1.5, Ordering::Less},
      {2, 1.5, Ordering::Greater},
      {1, 1.0, Ordering::Equal},
      {0, -0.0, Ordering::Equal},
      {kTwo53 + 1, 9007199254740992.0, Ordering::Greater},
      {kTwo53 - 1, 9007199254740992.0, Ordering::Less},
      {-kTwo53 - 1, -9007199254740992.0, Ordering::Less},
      {INT64_MIN, -9223372036854775808.0, Ordering::Equal},
      {INT64_MAX, 9223372036854775808.0, Ordering::Less},
      {INT64_MIN, -kInf, Ordering::Greater},
      {INT64_MAX, kInf, Ordering::Less},
      {0, 5e-324, Ordering::Less},
      {0, -5e-324, Ordering::Greater},
      {-1, -0.5, Ordering::Less},
      {-1, -1.5, Ordering::Greater},
  };
  for (const auto& c : cases) EXPECT_EQ(compare_i64_f64(c.i, c.f), c.want) << c.i << " vs " << c.f;
  // Subnormals and normals order with each other as the doubles do.
  const double ds[] = {-kInf, -1e300, -2.5, -1e-310, -5e-324, 0.0, 5e-324, 1e-310, 2.2250738585072014e-308,
                       1.0,   1e300,  kInf};
  for (std::size_t a = 0; a < std::size(ds); ++a) {
    for (std::size_t b = 0; b < std::size(ds); ++b) {
      EXPECT_EQ(number_key(ds[a]) < number_key(ds[b]), ds[a] < ds[b]) << ds[a] << " " << ds[b];
    }
  }
  EXPECT_GT(number_key(kNaN), number_key(kInf));
}

TEST(PartialCompare, OperatorsOverScalars) {
  using enum BinaryOperator;
  struct Case {
    ResultValue a;
    BinaryOperator op;
    ResultValue b;
    Truth want;
  };
  Case cases[] = {
      {int_v(1), Less, float_v(1.5), Truth::True},
      {int_v(2), Less, float_v(1.5), Truth::False},
      {int_v(kTwo53 + 1), Greater, float_v(9007199254740992.0), Truth::True},
      {int_v(1), Less, float_v(kNaN), Truth::False},
      {float_v(kNaN), Less, float_v(kNaN), Truth::False},
      {float_v(kNaN), Less, str_v("a"), Truth::Null},
      {float_v(-0.0), Less, float_v(0.0), Truth::False},
      {float_v(-0.0), LessOrEqual, float_v(0.0), Truth::True},
      {str_v("a"), Less, str_v("aa"), Truth::True},
      {str_v("b"), Less, str_v("aa"), Truth::False},
      {bool_v(false), Less, bool_v(true), Truth::True},
      {bytes_v("x"), LessOrEqual, bytes_v("x"), Truth::Null},
      {dur(1, 0), LessOrEqual, dur(1, 0), Truth::Null},
      {null_v(), Less, int_v(1), Truth::Null},
      {int_v(1), Less, str_v("1"), Truth::Null},
      // Same instant: the smaller offset first; 10:00+01:00 is 09:00Z.
      {ztime(10, 0, 3600), Less, ztime(9, 30, 0), Truth::True},
      {ztime(9, 0, 0), Less, ztime(10, 0, 3600), Truth::True},
      {date_v(3), Greater, date_v(-3), Truth::True},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pred(c.a, c.op, c.b), c.want) << static_cast<int>(c.op);
  }
}

TEST(PartialCompare, Lists) {
  using enum BinaryOperator;
  EXPECT_EQ(pred(list_v({int_v(1), int_v(2)}), Less, list_v({int_v(1), int_v(3)})), Truth::True);
  EXPECT_EQ(pred(list_v({int_v(1)}), Less, list_v({int_v(1), int_v(0)})), Truth::True);
  EXPECT_EQ(pred(list_v({null_v(), int_v(1)}), Less, list_v({null_v(), int_v(2)})), Truth::Null);
  EXPECT_EQ(pred(list_v({int_v(1), str_v("a")}), Less, list_v({int_v(2), str_v("b")})), Truth::True);
  EXPECT_EQ(pred(list_v({int_v(1), str_v("a")}), Less, list_v({int_v(1), int_v(2)})), Truth::Null);
  EXPECT_EQ(pred(list_v({}), LessOrEqual, list_v({})), Truth::True);
  EXPECT_EQ(pred(list_v({list_v({int_v(1)}), int_v(9)}), Less, list_v({list_v({int_v(1), int_v(0)}), int_v(0)})),
            Truth::True);
  // A stored list decodes before it takes part.
  EXPECT_EQ(pred(doc_v(list_v({int_v(1), int_v(2)})), Less, list_v({int_v(1), float_v(2.5)})), Truth::True);
  EXPECT_EQ(pred(map_v({{"a", int_v(1)}}), Less, map_v({{"a", int_v(2)}})), Truth::Null);
  EXPECT_EQ(pred(node_v(1), Less, node_v(2)), Truth::Null);
  EXPECT_EQ(pred(list_v({int_v(1)}), Less, int_v(1)), Truth::Null);
}

TEST(PartialCompare, NonOrderingOperatorIsInternalOnlyOnceOrdered) {
  auto r = compare_predicate(int_v(1), int_v(2), BinaryOperator::Equal);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), types::ErrorCode::Internal);
  EXPECT_EQ(r.error().message(), "comparison predicate requires an ordering operator");
  EXPECT_EQ(compare_predicate(null_v(), int_v(2), BinaryOperator::Equal).value(), Truth::Null);
  EXPECT_EQ(compare_predicate(float_v(kNaN), int_v(2), BinaryOperator::Add).value(), Truth::False);
}

TEST(Equal, ScalarsAndContainers) {
  ResultPath p;
  p.nodes = {node(1), node(2)};
  p.relationships = {edge(10, 1, 2)};
  ResultValue path(p);
  struct Case {
    ResultValue a;
    ResultValue b;
    Truth want;
  };
  Case cases[] = {
      {int_v(1), float_v(1.0), Truth::True},
      {int_v(kTwo53 + 1), float_v(9007199254740992.0), Truth::False},
      {float_v(kNaN), float_v(kNaN), Truth::False},
      {int_v(1), float_v(kNaN), Truth::False},
      {float_v(-0.0), float_v(0.0), Truth::True},
      {int_v(0), float_v(-0.0), Truth::True},
      {null_v(), null_v(), Truth::Null},
      {int_v(1), str_v("1"), Truth::False},
      {str_v("x"), bytes_v("x"), Truth::False},
      {bytes_v("x"), bytes_v("x"), Truth::True},
      {dur(1, 0), dur(1, 0), Truth::True},
      {dur(1, 0), dur(0, 30), Truth::False},
      {ztime(9, 0, 0), ztime(10, 0, 3600), Truth::False},
      {list_v({int_v(1), null_v()}), list_v({int_v(1), null_v()}), Truth::Null},
      {list_v({int_v(1), null_v()}), list_v({int_v(2), null_v()}), Truth::False},
      {list_v({null_v(), int_v(1)}), list_v({null_v(), int_v(2)}), Truth::False},
      {list_v({int_v(1)}), list_v({int_v(1), int_v(2)}), Truth::False},
      {list_v({}), list_v({}), Truth::True},
      {map_v({{"a", int_v(1)}}), map_v({{"b", int_v(1)}}), Truth::False},
      {map_v({{"a", null_v()}}), map_v({{"a", null_v()}}), Truth::Null},
      {map_v({}), map_v({}), Truth::True},
      {doc_v(list_v({int_v(1), int_v(2)})), list_v({int_v(1), float_v(2.0)}), Truth::True},
      {map_v({{"k", list_v({float_v(1.0)})}}), doc_v(map_v({{"k", list_v({int_v(1)})}})), Truth::True},
      {list_v({int_v(1)}), null_v(), Truth::Null},
      {list_v({int_v(1)}), int_v(1), Truth::False},
      {node_v(1), node_v(1), Truth::True},
      {node_v(1), edge_v(1), Truth::False},
      {path, list_v({node_v(1), edge_v(10), node_v(2)}), Truth::True},
      {list_v({node_v(1), edge_v(10), node_v(2)}), path, Truth::True},
      {path, list_v({node_v(2), edge_v(10), node_v(1)}), Truth::False},
      {path, path, Truth::True},
      {ResultValue(ResultValue::FloatVector{0.0f}), ResultValue(ResultValue::FloatVector{-0.0f}), Truth::False},
      {ResultValue(ResultValue::FloatVector{std::nanf("")}), ResultValue(ResultValue::FloatVector{std::nanf("")}),
       Truth::True},
      {deep_list(5000), deep_list(5000), Truth::True},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(eq(cases[i].a, cases[i].b), cases[i].want) << "case " << i;
}

TEST(Equal, BrokenStoredDocumentFails) {
  // A document scalar wrapping bytes that do not decode.
  auto bad = ResultValue(ScalarValue::list(types::DocumentList::from_trusted(types::SharedBytes::copy_of("\x03\x0d"))));
  EXPECT_FALSE(equal(bad, int_v(1)).has_value());
  EXPECT_FALSE(partial_compare(list_v({int_v(1), bad}), list_v({int_v(1), int_v(2)})).has_value());
  // The first false decides before a later pair is decoded.
  EXPECT_EQ(equal(list_v({int_v(1), bad}), list_v({int_v(2), int_v(2)})).value(), Truth::False);
}

TEST(Contains, ThreeValuedMembership) {
  std::vector<ResultValue> with_null{int_v(1), null_v(), int_v(2)};
  EXPECT_EQ(contains(with_null, int_v(2)).value(), Truth::True);
  EXPECT_EQ(contains(std::vector<ResultValue>{int_v(1), null_v()}, int_v(3)).value(), Truth::Null);
  EXPECT_EQ(contains(std::vector<ResultValue>{int_v(1), int_v(2)}, int_v(3)).value(), Truth::False);
  EXPECT_EQ(contains(std::vector<ResultValue>{}, null_v()).value(), Truth::False);
  EXPECT_EQ(contains(std::vector<ResultValue>{int_v(1)}, null_v()).value(), Truth::Null);
}

}  // namespace
}  // namespace qv::cypher::value::compare_test

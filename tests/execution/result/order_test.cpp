#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <new>

#include <gtest/gtest.h>

#include "execution/result/order.h"
#include "execution/result_builders.h"

// Counts allocations to show that comparing plain scalars allocates nothing.
#include "support/counting_new.h"

namespace qv::execution::order_test {
namespace {

using namespace testing;
using types::ScalarValue;

int sign(std::weak_ordering o) { return o < 0 ? -1 : (o > 0 ? 1 : 0); }

ResultValue zoned_time(std::int64_t hours, std::int32_t offset_hours) {
  return ResultValue(ScalarValue::zoned_time({hours * 3'600'000'000'000, offset_hours * 3600}));
}
ResultValue duration(std::int64_t months, std::int64_t days, std::int64_t seconds, std::int32_t nanos = 0) {
  return ResultValue(ScalarValue::duration({months, days, seconds, nanos}));
}
ResultValue vec(std::vector<float> v) { return ResultValue(ResultValue::FloatVector(std::move(v))); }
ResultValue zdt(std::int64_t s, std::uint32_t n, std::string_view zone) {
  return ResultValue(ScalarValue::zoned_date_time({s, n, types::SharedText::copy_of(zone)}));
}
ResultValue bad_map_document() {
  const std::uint8_t bytes[] = {3, 14, 1};  // truncated count
  return ResultValue(ScalarValue::map(types::DocumentMap::from_trusted(types::SharedBytes::copy_of(bytes, 3))));
}
ResultValue bad_list_document() {
  const std::uint8_t bytes[] = {3, 13, 1};
  return ResultValue(ScalarValue::list(types::DocumentList::from_trusted(types::SharedBytes::copy_of(bytes, 3))));
}
ResultValue path(std::vector<std::uint64_t> nodes, std::vector<std::uint64_t> rels) {
  ResultPath p;
  for (auto n : nodes) p.nodes.push_back(node(n));
  for (auto r : rels) p.relationships.push_back(edge(r));
  return ResultValue(std::move(p));
}

TEST(TotalOrderTest, KindsSortInRankOrder) {
  std::vector<ResultValue> values = {null_v(),  int_v(1), str_v("a"), bool_v(true), map_v({{"k", int_v(1)}}),
                                     node_v(4), date_v(0)};
  std::stable_sort(values.begin(), values.end(), TotalLess{});
  std::vector<ResultValue> expected = {
      map_v({{"k", int_v(1)}}), node_v(4), date_v(0), str_v("a"), bool_v(true), int_v(1), null_v()};
  EXPECT_EQ(values, expected);

  // One representative per rank, ascending.
  std::vector<ResultValue> ranks = {
      map_v({}),
      node_v(9),
      ResultValue(edge(9)),
      list_v({}),
      path({1}, {}),
      vec({}),
      zdt(0, 0, "UTC"),
      ResultValue(ScalarValue::local_date_time({0, 0})),
      date_v(0),
      zoned_time(0, 0),
      ResultValue(ScalarValue::local_time(0)),
      duration(0, 0, 0),
      bytes_v("z"),
      bool_v(false),
      float_v(std::numeric_limits<double>::quiet_NaN()),
      null_v(),
      bad_list_document(),
      bad_map_document(),
  };
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    for (std::size_t j = 0; j < ranks.size(); ++j) {
      EXPECT_EQ(sign(total_compare(ranks[i], ranks[j])), i < j ? -1 : (i > j ? 1 : 0)) << i << " vs " << j;
    }
  }
}

TEST(TotalOrderTest, WithinRank) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::int64_t two53 = std::int64_t{1} << 53;
  struct Case {
    const char* what;
    ResultValue a, b;
    int expected;
  };
  std::vector<Case> cases = {
      {"1 = 1.0", int_v(1), float_v(1.0), 0},
      {"2 < 2.5", int_v(2), float_v(2.5), -1},
      {"-3 > -3.5", int_v(-3), float_v(-3.5), 1},
      {"2^53+1 > 2^53 float", int_v(two53 + 1), float_v(static_cast<double>(two53)), 1},
      {"int max < 2^63 float", int_v(std::numeric_limits<std::int64_t>::max()), float_v(9223372036854775808.0), -1},
      {"int min = -2^63 float", int_v(std::numeric_limits<std::int64_t>::min()), float_v(-9223372036854775808.0), 0},
      {"0 = -0.0", int_v(0), float_v(-0.0), 0},
      {"-0.0 = 0.0", float_v(-0.0), float_v(0.0), 0},
      {"NaN > 1e308", float_v(nan), float_v(1e308), 1},
      {"NaN > int max", float_v(nan), int_v(std::numeric_limits<std::int64_t>::max()), 1},
      {"NaN = NaN", float_v(nan), float_v(-nan), 0},
      {"-inf < int min", float_v(-inf), int_v(std::numeric_limits<std::int64_t>::min()), -1},
      {"+inf > int max", float_v(inf), int_v(std::numeric_limits<std::int64_t>::max()), 1},
      {"+inf < NaN", float_v(inf), float_v(nan), -1},
      {"false < true", bool_v(false), bool_v(true), -1},
      {"string b < bytes", str_v("b"), bytes_v(""), -1},
      {"empty string < a", str_v(""), str_v("a"), -1},
      {"bytes compare unsigned", bytes_v("\x7f"), bytes_v("\x80"), -1},
      {"ab < b", str_v("ab"), str_v("b"), -1},
      {"[1,2] < [1,3]", list_v({int_v(1), int_v(2)}), list_v({int_v(1), int_v(3)}), -1},
      {"[1] < [1,0]", list_v({int_v(1)}), list_v({int_v(1), int_v(0)}), -1},
      {"list doc [1,2] = [1,2]", doc_v(list_v({int_v(1), int_v(2)})), list_v({int_v(1), int_v(2)}), 0},
      {"list doc [1,2] < [1,2,3]", doc_v(list_v({int_v(1), int_v(2)})), list_v({int_v(1), int_v(2), int_v(3)}), -1},
      {"nested docs", list_v({doc_v(map_v({{"a", int_v(1)}}))}), list_v({map_v({{"a", float_v(1.0)}})}), 0},
      {"{a:1} < {a:1,b:0}", map_v({{"a", int_v(1)}}), map_v({{"a", int_v(1)}, {"b", int_v(0)}}), -1},
      {"{a:2} < {b:1}", map_v({{"a", int_v(2)}}), map_v({{"b", int_v(1)}}), -1},
      {"{a:1} < {a:2}", map_v({{"a", int_v(1)}}), map_v({{"a", int_v(2)}}), -1},
      {"map doc = map", doc_v(map_v({{"a", int_v(1)}})), map_v({{"a", int_v(1)}}), 0},
      {"same node, other properties", ResultValue(node(5, {"A"}, 1)), ResultValue(node(5, {"B"}, 2)), 0},
      {"nodes by unsigned id", node_v(1), node_v(~std::uint64_t{0}), -1},
      {"10:00+01:00 < 10:00+00:00", zoned_time(10, 1), zoned_time(10, 0), -1},
      {"same instant, smaller offset first", zoned_time(10, 1), zoned_time(9, 0), 1},
      {"1 month = 30d 10:29:06", duration(1, 0, 0), duration(0, 30, 10 * 3600 + 29 * 60 + 6), 0},
      {"25 hours > 1 day", duration(0, 0, 25 * 3600), duration(0, 1, 0), 1},
      {"1 day = 24 hours", duration(0, 1, 0), duration(0, 0, 24 * 3600), 0},
      {"huge durations do not overflow", duration(std::numeric_limits<std::int64_t>::max(), 0, 0),
       duration(0, std::numeric_limits<std::int64_t>::max(), 0), 1},
      {"vector -0.0 < 0.0", vec({-0.0f}), vec({0.0f}), -1},
      {"longer vector with equal head", vec({1.0f, 0.0f}), vec({1.0f}), 1},
      {"vector -NaN < -inf", vec({-std::numeric_limits<float>::quiet_NaN()}),
       vec({-std::numeric_limits<float>::infinity()}), -1},
      {"vector +inf < NaN", vec({std::numeric_limits<float>::infinity()}),
       vec({std::numeric_limits<float>::quiet_NaN()}), -1},
      {"zoned date-time by instant", zdt(1, 999, "Z"), zdt(2, 0, "A"), -1},
      {"zoned date-time by nanos", zdt(1, 1, "Z"), zdt(1, 2, "A"), -1},
      {"zoned date-time by zone bytes", zdt(1, 1, "Europe/Paris"), zdt(1, 1, "UTC"), -1},
      {"local date-time", ResultValue(ScalarValue::local_date_time({5, 2})),
       ResultValue(ScalarValue::local_date_time({5, 1})), 1},
      {"paths by interleaved ids", path({1, 3}, {2}), path({1, 3}, {4}), -1},
      {"node id decides before relationship", path({1, 9}, {2}), path({2}, {}), -1},
      {"shorter path first", path({1}, {}), path({1, 5}, {2}), -1},
      {"empty path first", path({}, {}), path({0}, {}), -1},
      {"map document that fails sorts after null", bad_map_document(), null_v(), 1},
      {"failing documents equal", bad_list_document(), bad_list_document(), 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sign(total_compare(c.a, c.b)), c.expected) << c.what;
    EXPECT_EQ(sign(total_compare(c.b, c.a)), -c.expected) << c.what << " (reversed)";
  }
}

TEST(TotalOrderTest, ZonedTimeKeySaturates) {
  // nanos - offset * 1e9 overflows; the saturated keys still order.
  ResultValue low(ScalarValue::zoned_time({std::numeric_limits<std::int64_t>::min(), 10}));
  ResultValue high(ScalarValue::zoned_time({std::numeric_limits<std::int64_t>::max(), -10}));
  EXPECT_EQ(sign(total_compare(low, high)), -1);
  EXPECT_EQ(sign(total_compare(low, low)), 0);
}

TEST(TotalOrderTest, MapsAndPathsDirectly) {
  EXPECT_EQ(sign(compare_maps(*map_v({{"a", int_v(1)}}).as_map(), *map_v({{"a", int_v(2)}}).as_map())), -1);
  EXPECT_EQ(sign(compare_maps(*map_v({}).as_map(), *map_v({}).as_map())), 0);
  // A path that breaks the alternation compares what it holds.
  ResultPath odd;
  odd.relationships.push_back(edge(4));
  ResultPath good;
  good.nodes.push_back(node(4));
  EXPECT_EQ(sign(compare_path_ids(odd.nodes, odd.relationships, good.nodes, good.relationships)), 0);
}

TEST(TotalOrderTest, DeepListsCompareWithoutRecursion) {
  constexpr std::size_t kDepth = 300'000;
  ResultValue a = deep_list(kDepth);
  ResultValue b = deep_list(kDepth);
  EXPECT_EQ(sign(total_compare(a, b)), 0);
  ResultValue c = deep_list(kDepth - 1);
  // a holds [7] where c holds 7: a list ranks before a number.
  EXPECT_EQ(sign(total_compare(a, c)), -1);
}

TEST(TotalOrderTest, ScalarComparisonAllocatesNothing) {
  std::vector<ResultValue> values = {int_v(3),        float_v(2.5), str_v("a long enough string to be on the heap"),
                                     bytes_v("b"),    date_v(1),    zdt(1, 2, "Europe/Berlin"),
                                     null_v(),        bool_v(true), duration(1, 2, 3, 4),
                                     zoned_time(1, 2)};
  int sum = 0;
  std::size_t allocations = 0;
  {
    test_support::AllocationCounter counter;
    for (const auto& a : values)
      for (const auto& b : values) sum += sign(total_compare(a, b));
    allocations = counter.count();
  }
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(sum, 0);  // antisymmetric over all pairs
}

}  // namespace
}  // namespace qv::execution::order_test

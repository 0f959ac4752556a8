#include <cmath>
#include <limits>
#include <random>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "cypher/value/equality_key.h"
#include "cypher/value/order_key.h"
#include "execution/result/order.h"
#include "execution/result_builders.h"
#include "support/allocation_counter.h"
#include "support/hex.h"

namespace qv::cypher::keys_test {
namespace {

using namespace qv::execution::testing;
using execution::ResultPath;
using execution::ResultValue;
using types::ScalarValue;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

std::string bytes_of(std::string_view hex_text) {
  auto v = qv::test_support::hex(hex_text);
  return std::string(v.begin(), v.end());
}

std::string ekey(const ResultValue& v) {
  std::string b;
  equality_key::append_value(b, v);
  return b;
}

std::string okey(const ResultValue& v) {
  std::string b;
  auto r = order_key::append_value(b, v);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  auto len = order_key::total_order_key_len(v);
  EXPECT_TRUE(len.has_value());
  EXPECT_EQ(len.value_or(0), b.size());
  return b;
}

ResultValue path_v(std::vector<std::uint64_t> nodes, std::vector<std::uint64_t> rels) {
  ResultPath p;
  for (auto n : nodes) p.nodes.push_back(node(n));
  for (auto r : rels) p.relationships.push_back(edge(r));
  return ResultValue(std::move(p));
}

TEST(EqualityKey, FixedBytes) {
  struct Case {
    ResultValue v;
    const char* hex;
  } cases[] = {
      {null_v(), "00"},
      {bool_v(true), "01 01"},
      {int_v(-1), "02 FFFFFFFFFFFFFFFF"},
      {float_v(1.0), "02 0000000000000001"},
      {float_v(-0.0), "02 0000000000000000"},
      {float_v(2.5), "03 4004000000000000"},
      {float_v(-kNaN), "03 7FF8000000000000"},
      {float_v(-9223372036854775808.0), "02 8000000000000000"},
      {str_v("ab"), "04 0000000000000002 6162"},
      {list_v({}), "12 0000000000000000"},
      {map_v({}), "14 0000000000000000"},
      {doc_v(list_v({int_v(1)})), "12 0000000000000001 02 0000000000000001"},
      {map_v({{"k", int_v(1)}}), "14 0000000000000001 0000000000000001 6B 02 0000000000000001"},
      {ResultValue(ResultValue::FloatVector{-0.0f}), "13 0000000000000001 80000000"},
  };
  for (const auto& c : cases) EXPECT_EQ(ekey(c.v), bytes_of(c.hex)) << c.hex;
  EXPECT_EQ(ekey(float_v(1e19)).substr(0, 1), "\x03");
}

TEST(EqualityKey, GroupsAsGroupingRequires) {
  // Same group.
  EXPECT_EQ(ekey(int_v(1)), ekey(float_v(1.0)));
  EXPECT_EQ(ekey(doc_v(map_v({{"a", list_v({float_v(2.0)})}}))), ekey(map_v({{"a", list_v({int_v(2)})}})));
  EXPECT_EQ(ekey(path_v({1, 2}, {7})), ekey(list_v({node_v(1), ResultValue(edge(7)), node_v(2)})));
  EXPECT_EQ(ekey(float_v(kNaN)), ekey(float_v(-kNaN)));
  // Different groups.
  EXPECT_NE(ekey(node_v(1)), ekey(ResultValue(edge(1))));
  EXPECT_NE(ekey(str_v("x")), ekey(bytes_v("x")));
  EXPECT_NE(ekey(ResultValue(ScalarValue::duration({1, 0, 0, 0}))),
            ekey(ResultValue(ScalarValue::duration({0, 30, 0, 0}))));
  std::string a = ekey(str_v("a1")) + ekey(str_v(""));
  std::string b = ekey(str_v("a")) + ekey(str_v("1"));
  EXPECT_NE(a, b);
  // DISTINCT over [1, 1.0, null, null, NaN, NaN] has three groups.
  std::set<std::string> groups;
  for (const auto& v : {int_v(1), float_v(1.0), null_v(), null_v(), float_v(kNaN), float_v(kNaN)})
    groups.insert(ekey(v));
  EXPECT_EQ(groups.size(), 3u);
  // An undecodable document keys as its bytes instead of failing.
  auto bad = ResultValue(ScalarValue::list(types::DocumentList::from_trusted(types::SharedBytes::copy_of("zz"))));
  EXPECT_EQ(ekey(bad), bytes_of("12 0000000000000002 7A7A"));
  EXPECT_FALSE(ekey(deep_list(20000)).empty());
}

TEST(OrderKey, FixedBytes) {
  std::string fourteen_ones(14, '\x01');
  EXPECT_EQ(okey(null_v()), bytes_of("10"));
  EXPECT_EQ(okey(bool_v(false)), bytes_of("0E 01"));
  EXPECT_EQ(okey(bool_v(true)), bytes_of("0E 02"));
  EXPECT_EQ(okey(int_v(1)), bytes_of("0F 04 01 05 04 03 09 01") + fourteen_ones);
  EXPECT_EQ(okey(float_v(1.0)), okey(int_v(1)));
  EXPECT_EQ(okey(int_v(0)), bytes_of("0F 03") + std::string(20, '\x01'));
  EXPECT_EQ(okey(float_v(-0.0)), okey(int_v(0)));
  EXPECT_EQ(okey(str_v("")), bytes_of("0D 01 00"));
  EXPECT_EQ(okey(str_v("a")), bytes_of("0D 01 07 02 00"));
  EXPECT_EQ(okey(bytes_v("a")), bytes_of("0D 02 07 02 00"));
  EXPECT_EQ(okey(list_v({})), bytes_of("04 00"));
  EXPECT_EQ(okey(list_v({null_v()})), bytes_of("04 10 00"));
  EXPECT_EQ(okey(doc_v(list_v({null_v()}))), bytes_of("04 10 00"));
  EXPECT_EQ(okey(ResultValue(ScalarValue::duration({0, 0, 1, 0}))).size(), 33u);
  EXPECT_EQ(okey(ResultValue(ScalarValue::zoned_date_time({0, 0, types::SharedText::copy_of("UTC")}))).size(), 32u);
  EXPECT_EQ(okey(path_v({1, 2}, {3})).size(), 16u * 3 + 2);
  EXPECT_EQ(okey(map_v({{"ab", int_v(1)}})).size(), 17u + 5 + 22);
}

TEST(OrderKey, BrokenPathFailsFromBothFunctions) {
  std::string b;
  auto r = order_key::append_value(b, path_v({1, 2}, {}));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), types::ErrorCode::QueryType);
  EXPECT_EQ(r.error().message(), "path result must contain exactly one more node than relationship");
  auto len = order_key::total_order_key_len(list_v({path_v({}, {})}));
  ASSERT_FALSE(len.has_value());
  EXPECT_EQ(len.error().message(), "path result must contain exactly one more node than relationship");
}

TEST(OrderKey, ScalarKeysAllocateNothing) {
  std::string b;
  b.reserve(256);
  ResultValue values[] = {int_v(42),
                          float_v(-2.5),
                          str_v("abc"),
                          null_v(),
                          bool_v(true),
                          date_v(9),
                          ResultValue(ScalarValue::duration({1, 2, 3, 4}))};
  qv::test_support::AllocationCounter counter;
  for (const auto& v : values) {
    b.clear();
    ASSERT_TRUE(order_key::append_value(b, v).has_value());
    ASSERT_TRUE(order_key::total_order_key_len(v).has_value());
    b.clear();
    equality_key::append_value(b, v);
  }
  EXPECT_EQ(counter.count(), 0u);
}

// Random values of every kind, with the edge values that make orders go
// wrong: NaN, signed zeros, infinities, 2^53 +- 1, integer bounds, subnormals,
// equal instants at different offsets, durations of equal totals.
class RandomValues {
 public:
  explicit RandomValues(std::uint64_t seed) : rng_(seed) {}

  ResultValue any(int depth = 0) {
    int pick = pick_of(depth < 2 ? 16 : 12);
    switch (pick) {
      case 0: return null_v();
      case 1: return bool_v(pick_of(2) == 1);
      case 2: return int_v(integer());
      case 3: return float_v(floating());
      case 4: return str_v(text());
      case 5: return bytes_v(text());
      case 6: return date_v(small());
      case 7: return ResultValue(ScalarValue::local_time(small() * 1'000'000'000));
      case 8:
        return ResultValue(
            ScalarValue::zoned_time({small() * 3'600'000'000'000, static_cast<std::int32_t>(small() * 3600)}));
      case 9: return ResultValue(ScalarValue::local_date_time({small(), static_cast<std::uint32_t>(pick_of(3))}));
      case 10: {
        const char* zones[] = {"UTC", "Europe/Paris", "Europe/Par"};
        return ResultValue(ScalarValue::zoned_date_time(
            {small(), static_cast<std::uint32_t>(pick_of(2)), types::SharedText::copy_of(zones[pick_of(3)])}));
      }
      case 11: {
        // One month equals 2,629,746 seconds here, so some totals coincide.
        std::int64_t month = pick_of(2), secs = pick_of(2) ? 2'629'746 * small() : small();
        return ResultValue(ScalarValue::duration({month * small(), small(), secs, static_cast<std::int32_t>(small())}));
      }
      case 12: {
        ResultValue::List l;
        int n = pick_of(4);
        for (int i = 0; i < n; ++i) l.push_back(any(depth + 1));
        return pick_of(3) == 0 ? doc_or_self(ResultValue(std::move(l))) : ResultValue(std::move(l));
      }
      case 13: {
        std::vector<ResultValue::Map::Entry> e;
        int n = pick_of(3);
        for (int i = 0; i < n; ++i) e.emplace_back(text(), any(depth + 1));
        return ResultValue(ResultValue::Map::from_entries(std::move(e)));
      }
      case 14: {
        int kind = pick_of(4);
        if (kind == 0) return node_v(static_cast<std::uint64_t>(pick_of(4)));
        if (kind == 1) return ResultValue(edge(static_cast<std::uint64_t>(pick_of(4))));
        if (kind == 2) {
          std::vector<std::uint64_t> nodes{static_cast<std::uint64_t>(pick_of(3))}, rels;
          for (int i = pick_of(3); i > 0; --i) {
            rels.push_back(static_cast<std::uint64_t>(pick_of(3)));
            nodes.push_back(static_cast<std::uint64_t>(pick_of(3)));
          }
          return path_v(nodes, rels);
        }
        ResultValue::FloatVector v;
        const float fs[] = {0.0f, -0.0f, 1.0f, -1.0f, std::numeric_limits<float>::infinity(), std::nanf("")};
        for (int i = pick_of(3); i > 0; --i) v.push_back(fs[pick_of(6)]);
        return ResultValue(std::move(v));
      }
      default: return pick_of(2) ? int_v(integer()) : float_v(floating());
    }
  }

 private:
  int pick_of(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  std::int64_t small() { return pick_of(5) - 2; }
  std::int64_t integer() {
    constexpr std::int64_t k53 = std::int64_t{1} << 53;
    const std::int64_t edges[] = {0, 1, -1, 2, k53 - 1, k53, k53 + 1, -k53 - 1, -k53, INT64_MAX, INT64_MIN, 1000};
    return pick_of(3) ? edges[pick_of(12)] : std::uniform_int_distribution<std::int64_t>(INT64_MIN, INT64_MAX)(rng_);
  }
  double floating() {
    const double edges[] = {0.0,
                            -0.0,
                            kNaN,
                            -kNaN,
                            kInf,
                            -kInf,
                            1.0,
                            -1.5,
                            1.5,
                            2.5,
                            9007199254740992.0,
                            -9007199254740992.0,
                            9223372036854775808.0,
                            -9223372036854775808.0,
                            5e-324,
                            -5e-324,
                            1e-310,
                            1e300};
    if (pick_of(3)) return edges[pick_of(static_cast<int>(std::size(edges)))];
    return std::bit_cast<double>(std::uniform_int_distribution<std::uint64_t>()(rng_));
  }
  std::string text() {
    const char* texts[] = {"", "a", "aa", "ab", "b", "\xff", "a\x01", "\x7f"};
    return texts[pick_of(8)];
  }
  ResultValue doc_or_self(ResultValue v) {
    auto stored = ResultValue::into_property(v);
    return stored ? ResultValue(std::move(*stored)) : v;
  }

  std::mt19937_64 rng_;
};

TEST(OrderKey, ByteOrderIsTotalCompare) {
  RandomValues gen(20261217);
  std::vector<ResultValue> values;
  for (int i = 0; i < 700; ++i) values.push_back(gen.any());
  std::vector<std::string> keys;
  for (const auto& v : values) keys.push_back(okey(v));
  for (std::size_t a = 0; a < values.size(); ++a) {
    for (std::size_t b = 0; b < values.size(); ++b) {
      auto want = execution::total_compare(values[a], values[b]);
      int got = keys[a].compare(keys[b]);
      bool same = (want < 0 && got < 0) || (want > 0 && got > 0) || (want == 0 && got == 0);
      ASSERT_TRUE(same) << "pair " << a << ", " << b;
    }
  }
}

}  // namespace
}  // namespace qv::cypher::keys_test

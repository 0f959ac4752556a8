// The IN tests over list and map columns compare stored documents byte by
// byte; they must answer every pair as the host's `=` over the decoded
// values. A table of lists and maps (nested, with nulls inside, NaN, -0.0,
// integers beside floats at the edge of exactness, temporal values, key
// sets that differ by one key or one byte) is compared pairwise by both.
// Bytes that are not one document fail cleanly, whatever the truncation.

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cypher/value/compare.h"
#include "execution/backend/resident_document_equality.h"
#include "execution/backend/resident_pipeline.h"
#include "execution/result_builders.h"

namespace qv::cypher::value::document_equality_agreement_test {
namespace {

using namespace qv::execution::testing;
namespace x = qv::execution;
using types::ScalarValue;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr std::int64_t kTwo53 = std::int64_t{1} << 53;

ResultValue deep(int depth, ResultValue leaf) {
  ResultValue v = std::move(leaf);
  for (int i = 0; i < depth; ++i) v = map_v({{"a", v}});
  return v;
}

std::vector<ResultValue> documents() {
  return {
      list_v({}),
      list_v({int_v(1)}),
      list_v({float_v(1.0)}),
      list_v({float_v(1.5)}),
      list_v({int_v(1), int_v(2)}),
      list_v({int_v(2), int_v(1)}),
      list_v({float_v(1.0), float_v(2.0)}),
      list_v({int_v(1), null_v()}),
      list_v({int_v(2), null_v()}),
      list_v({null_v()}),
      list_v({null_v(), null_v()}),
      list_v({float_v(kNaN)}),
      list_v({float_v(0.0)}),
      list_v({float_v(-0.0)}),
      list_v({int_v(0)}),
      list_v({int_v(kTwo53 + 1)}),
      list_v({float_v(0x1p53)}),
      list_v({int_v(INT64_MIN)}),
      list_v({float_v(-0x1p63)}),
      list_v({float_v(0x1p63)}),
      list_v({int_v(INT64_MAX)}),
      list_v({bool_v(true)}),
      list_v({bool_v(false)}),
      list_v({str_v("a")}),
      list_v({str_v("ab")}),
      list_v({str_v("")}),
      list_v({bytes_v("a")}),
      list_v({date_v(3)}),
      list_v({date_v(4)}),
      list_v({int_v(3)}),
      list_v({list_v({int_v(1)}), int_v(2)}),
      list_v({list_v({float_v(1.0)}), float_v(2.0)}),
      list_v({null_v(), int_v(2)}),
      list_v({list_v({null_v()}), int_v(3)}),
      list_v({map_v({{"a", int_v(1)}})}),
      list_v({map_v({})}),
      map_v({}),
      map_v({{"a", int_v(1)}}),
      map_v({{"a", float_v(1.0)}}),
      map_v({{"a", null_v()}}),
      map_v({{"b", int_v(1)}}),
      map_v({{"ab", int_v(1)}}),
      map_v({{"a", int_v(1)}, {"b", str_v("x")}}),
      map_v({{"b", str_v("x")}, {"a", float_v(1.0)}}),
      map_v({{"a", int_v(1)}, {"c", int_v(2)}}),
      map_v({{"a", list_v({int_v(1), int_v(2)})}}),
      map_v({{"a", list_v({int_v(1), null_v()})}}),
      map_v({{"a", list_v({})}}),
      map_v({{"a", map_v({{"b", int_v(2)}})}}),
      map_v({{"a", map_v({{"b", null_v()}})}, {"z", int_v(1)}}),
      map_v({{"a", map_v({{"b", null_v()}})}, {"z", int_v(2)}}),
      map_v({{"a", null_v()}, {"z", list_v({int_v(1), list_v({int_v(2)})})}}),
      map_v({{"a", map_v({{"x", int_v(1)}})}, {"z", list_v({int_v(1), list_v({int_v(2)})})}}),
      deep(40, int_v(1)),
      deep(40, float_v(1.0)),
      deep(40, null_v()),
      deep(39, int_v(1)),
  };
}

std::string encoded(const ResultValue& v) {
  auto s = x::ResultValue::into_property(v);
  EXPECT_TRUE(s.has_value());
  const types::SharedBytes& b = s->kind() == types::ValueKind::List ? s->as_list().bytes() : s->as_map().bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint8_t host_truth(Truth t) {
  switch (t) {
    case Truth::True: return x::kFilterTrue;
    case Truth::False: return x::kFilterFalse;
    case Truth::Null: return x::kFilterNull;
  }
  return x::kFilterInvalid;
}

TEST(DocumentEquality, EveryPairAnswersAsTheHost) {
  const std::vector<ResultValue> v = documents();
  std::vector<std::string> bytes;
  for (const auto& d : v) bytes.push_back(encoded(d));
  int trues = 0, nulls = 0;
  for (std::size_t i = 0; i < v.size(); ++i) {
    for (std::size_t j = 0; j < v.size(); ++j) {
      auto host = equal(v[i], v[j]);
      ASSERT_TRUE(host.has_value());
      auto got = x::resident_document_equal(bytes_of(bytes[i]), bytes_of(bytes[j]));
      ASSERT_TRUE(got.has_value()) << i << " " << j;
      EXPECT_EQ(*got, host_truth(*host)) << "pair " << i << ", " << j;
      trues += *got == x::kFilterTrue && i != j;
      nulls += *got == x::kFilterNull;
    }
  }
  // The table reaches equal pairs that differ in bytes and NULL answers.
  EXPECT_GT(trues, 4);
  EXPECT_GT(nulls, 4);
}

TEST(DocumentEquality, MalformedBytesFailCleanly) {
  const std::string good =
      encoded(map_v({{"a", list_v({int_v(1), str_v("xy"), null_v()})}, {"b", map_v({{"c", date_v(1)}})}}));
  const std::string other =
      encoded(map_v({{"a", list_v({int_v(1), str_v("xy"), null_v()})}, {"b", map_v({{"c", date_v(1)}})}}));
  // The null inside makes the two NULL, not TRUE.
  ASSERT_EQ(*x::resident_document_equal(bytes_of(good), bytes_of(other)), x::kFilterNull);
  struct Case {
    const char* name;
    std::string bytes;
  };
  std::vector<Case> cases = {
      {"empty", ""},
      {"version only", good.substr(0, 1)},
      {"wrong version", std::string("\x02") + good.substr(1)},
      {"trailing byte", good + "x"},
      {"unknown tag", std::string("\x03\x0d\x01\0\0\0\0\0\0\0\x0f", 11)},
      {"count past the end", std::string("\x03\x0d\xff\0\0\0\0\0\0\0\x03", 11)},
  };
  for (std::size_t n = 2; n < good.size(); ++n) cases.push_back({"truncated", good.substr(0, n)});
  for (const Case& c : cases) {
    // Against itself, so no early FALSE hides the damage.
    auto r = x::resident_document_equal(bytes_of(c.bytes), bytes_of(c.bytes));
    ASSERT_FALSE(r.has_value()) << c.name << " " << c.bytes.size();
    EXPECT_EQ(r.error().code(), types::ErrorCode::CorruptStorage) << c.name;
  }
}

}  // namespace
}  // namespace qv::cypher::value::document_equality_agreement_test

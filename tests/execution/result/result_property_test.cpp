#include <gtest/gtest.h>

#include "execution/result/value.h"
#include "execution/result_builders.h"

namespace qv::execution::result_property_test {
namespace {

using namespace testing;
using types::DocumentItem;
using types::ErrorCode;
using types::ScalarValue;

TEST(ResultPropertyTest, ListDocumentDecodesIntoNestedLists) {
  ResultValue stored = doc_v(list_v({int_v(1), list_v({int_v(2), int_v(3)})}));
  ASSERT_EQ(stored.as_scalar()->kind(), types::ValueKind::List);
  auto back = ResultValue::from_property(*stored.as_scalar());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, list_v({int_v(1), list_v({int_v(2), int_v(3)})}));
}

TEST(ResultPropertyTest, MapDocumentDecodesWithKeysInByteOrder) {
  ResultValue stored =
      doc_v(map_v({{"b", int_v(1)}, {"a", map_v({{"c", bool_v(true)}})}, {"B", int_v(0)}, {"ab", int_v(2)}}));
  auto back = ResultValue::from_property(*stored.as_scalar());
  ASSERT_TRUE(back.has_value());
  ASSERT_NE(back->as_map(), nullptr);
  std::vector<std::string> keys;
  for (const auto& e : *back->as_map()) keys.push_back(e.first);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b"}));
  EXPECT_EQ(*back->as_map()->find("a"), map_v({{"c", bool_v(true)}}));
}

TEST(ResultPropertyTest, EmptyAndScalarValuesRoundTrip) {
  for (const ResultValue& v : {list_v({}), map_v({})}) {
    auto stored = ResultValue::into_property(v);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->kind(), v.as_list() ? types::ValueKind::List : types::ValueKind::Map);
    auto back = ResultValue::from_property(*stored);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, v);
  }
  for (const ResultValue& v : {null_v(), int_v(-4), str_v("x"), float_v(-0.0), date_v(12)}) {
    auto stored = ResultValue::into_property(v);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(*stored, *v.as_scalar());
    auto back = ResultValue::from_property(*stored);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, v);
  }
}

TEST(ResultPropertyTest, StoredDocumentKeepsItsBytes) {
  ResultValue stored = doc_v(list_v({int_v(1)}));
  auto again = ResultValue::into_property(stored);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->as_list().bytes().same(stored.as_scalar()->as_list().bytes()));
}

TEST(ResultPropertyTest, NestedDocumentBecomesNestedItems) {
  ResultValue inner = doc_v(list_v({int_v(2), int_v(3)}));
  ResultValue outer = list_v({int_v(1), inner, map_v({{"m", doc_v(map_v({{"z", null_v()}}))}})});
  auto stored = ResultValue::into_property(outer);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  // The element is a list item inside one document, not document bytes.
  auto items = stored->as_list().items();
  ASSERT_TRUE(items.has_value());
  ASSERT_TRUE((*items)[1].is_list());
  ASSERT_TRUE((*items)[2].is_map());
  ASSERT_TRUE((*items)[2].map().find("m")->is_map());
  auto back = ResultValue::from_property(*stored);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, list_v({int_v(1), list_v({int_v(2), int_v(3)}), map_v({{"m", map_v({{"z", null_v()}})}})}));
  // The same through the item-level step.
  auto item = result_to_document_item(outer);
  ASSERT_TRUE(item.has_value());
  auto value = document_item_to_result(std::move(*item));
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, *back);
}

TEST(ResultPropertyTest, GraphValuesCannotBeStored) {
  std::vector<ResultValue> bad = {
      node_v(1),
      ResultValue(edge(1)),
      ResultValue(ResultPath{}),
      ResultValue(ResultValue::FloatVector{1.0f}),
      list_v({int_v(1), list_v({node_v(2)})}),
      map_v({{"a", map_v({{"b", ResultValue(ResultValue::FloatVector{})}})}}),
  };
  for (const auto& v : bad) {
    auto stored = ResultValue::into_property(v);
    ASSERT_FALSE(stored.has_value());
    EXPECT_EQ(stored.error().code(), ErrorCode::QueryType);
    EXPECT_EQ(stored.error().message(), "property documents may contain only scalar, list, and map values");
  }
  auto item = result_to_document_item(list_v({node_v(1)}));
  ASSERT_FALSE(item.has_value());
  EXPECT_EQ(item.error().code(), ErrorCode::QueryType);
}

TEST(ResultPropertyTest, CorruptDocumentFailsWithDecoderError) {
  ResultValue good = doc_v(list_v({int_v(1)}));
  auto span = good.as_scalar()->as_list().bytes().span();
  auto truncated = types::SharedBytes::copy_of(span.data(), span.size() - 3);
  ScalarValue bad = ScalarValue::list(types::DocumentList::from_trusted(truncated));
  auto r = ResultValue::from_property(bad);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
  // Nested inside a value to be stored, the same error passes through.
  auto s = ResultValue::into_property(list_v({ResultValue(bad)}));
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error(), r.error());
}

TEST(ResultPropertyTest, DeepNestingConvertsBothWays) {
  constexpr std::size_t kDepth = 100'000;
  ResultValue deep = deep_list(kDepth);
  auto stored = ResultValue::into_property(deep);
  ASSERT_TRUE(stored.has_value()) << stored.error().message();
  auto back = ResultValue::from_property(*stored);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, deep);
}

}  // namespace
}  // namespace qv::execution::result_property_test

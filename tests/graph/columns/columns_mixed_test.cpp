#include <gtest/gtest.h>

#include <bit>

#include "graph/columns/mixed.h"
#include "graph/columns/typed_column.h"
#include "graph/columns_test_util.h"

namespace qv::graph::columns_mixed_test {
namespace {

using testing::bytes_of;
using testing::hex;
using types::ErrorCode;
using types::ScalarValue;

std::string encoded(const ScalarValue& v) {
  auto p = mixed_payload(v);
  EXPECT_TRUE(p.has_value());
  if (!p || !*p) return "<none>";
  return hex(**p);
}

TEST(ColumnsMixed, EncodingTable) {
  EXPECT_EQ(encoded(ScalarValue::null()), "<none>");
  EXPECT_EQ(encoded(ScalarValue::integer(1)), "02 01 00 00 00 00 00 00 00");
  EXPECT_EQ(encoded(ScalarValue::boolean(true)), "01 01");
  EXPECT_EQ(encoded(ScalarValue::float_(1.0)), "03 00 00 00 00 00 00 F0 3F");
  EXPECT_EQ(encoded(ScalarValue::string("")), "04");
  EXPECT_EQ(encoded(ScalarValue::bytes(std::span<const std::uint8_t>{})), "05");
  EXPECT_EQ(encoded(ScalarValue::zoned_date_time({0, 5, types::SharedText::copy_of("UTC")})),
            "0A 00 00 00 00 00 00 00 00 05 00 00 00 55 54 43");
  const std::string duration = encoded(ScalarValue::duration({1, 2, 3, -1}));
  EXPECT_EQ(duration.size(), 29u * 3 - 1);
  EXPECT_EQ(duration.substr(duration.size() - 11), "FF FF FF FF");
}

TEST(ColumnsMixed, RoundTripsEveryKind) {
  const std::vector<ScalarValue> values = {
      ScalarValue::boolean(false),
      ScalarValue::integer(INT64_MIN),
      ScalarValue::float_(std::bit_cast<double>(0xfff0000000000001ULL)),
      ScalarValue::string("ü"),
      ScalarValue::bytes(bytes_of({0, 255})),
      ScalarValue::date(-3),
      ScalarValue::local_time(12),
      ScalarValue::zoned_time({-7, -3600}),
      ScalarValue::local_date_time({99, 1999999999u}),
      ScalarValue::zoned_date_time({-5, 3, types::SharedText::copy_of("")}),
      ScalarValue::duration({-1, 0, INT64_MAX, INT32_MIN}),
      testing::int_list({4, 5}),
      testing::map_value({{"k", 2}}),
  };
  for (const ScalarValue& v : values) {
    auto p = mixed_payload(v).value().value();
    EXPECT_EQ(p.size(), mixed_payload_size(v));
    auto back = mixed_value(p);
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, v);
    if (v.kind() == types::ValueKind::Float) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(back->as_float()), 0xfff0000000000001ULL);
    }
  }
}

TEST(ColumnsMixed, DecodingFailures) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    const char* message;
  };
  const Case cases[] = {
      {{}, "mixed property payload is empty"},
      {{0x01, 0x02}, "mixed Boolean payload is invalid"},
      {{0x02, 0, 0, 0, 0, 0, 0, 0}, "mixed integer payload is invalid"},
      {{0x03}, "mixed float payload is invalid"},
      {{0x04, 0xC0}, "mixed string payload is not UTF-8"},
      {{0x06, 1}, "mixed date payload is invalid"},
      {{0x07}, "mixed local-time payload is invalid"},
      {{0x08, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "mixed zoned-time payload is invalid"},
      {{0x09}, "mixed local-datetime payload is invalid"},
      {{0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, "mixed zoned-datetime payload is invalid"},
      {{0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF}, "mixed zoned-datetime timezone is not UTF-8"},
      {std::vector<std::uint8_t>(28, 0x0B), "mixed duration payload is invalid"},
      {{0x0C, 3, 14, 0, 0, 0, 0, 0, 0, 0, 0}, "document root kind is invalid"},
      {{0x00}, "mixed property tag is invalid"},
      {{0x0E}, "mixed property tag is invalid"},
  };
  for (const Case& c : cases) {
    auto r = mixed_value(c.bytes);
    ASSERT_FALSE(r) << hex(c.bytes);
    EXPECT_EQ(r.error().code(), ErrorCode::CorruptStorage);
    EXPECT_EQ(r.error().message(), c.message) << hex(c.bytes);
  }
  // A zone name of no bytes and empty Bytes are values.
  auto zdt = std::vector<std::uint8_t>(13, 0);
  zdt[0] = 0x0A;
  EXPECT_TRUE(mixed_value(zdt).has_value());
  EXPECT_TRUE(mixed_value(bytes_of({0x05})).has_value());
}

TEST(ColumnsMixed, ConversionReadsSourceAndStoresWrites) {
  Dictionary dict;
  auto ints = TypedColumn::with_nulls(types::ValueKind::Integer, 0).value();
  ASSERT_TRUE(ints.push(ScalarValue::integer(7), dict));
  ASSERT_TRUE(ints.push_null());
  TypedColumn mixed = TypedColumn::into_mixed(ints, dict, 9);
  EXPECT_EQ(mixed.kind(), ColumnKind::Bytes);
  const auto& store = std::get<BytesColumn>(mixed.storage()).values;
  EXPECT_EQ(hex(store.get(0)->bytes()), "02 07 00 00 00 00 00 00 00");
  EXPECT_EQ(store.get(1)->size(), 0u);

  ASSERT_TRUE(mixed.mixed_set(0, ScalarValue::string("a")));
  EXPECT_EQ(hex(std::get<BytesColumn>(mixed.storage()).values.get(0)->bytes()), "04 61");
  EXPECT_TRUE(mixed.validity().is_set(0));
  ASSERT_TRUE(mixed.mixed_push(ScalarValue::null()));
  EXPECT_FALSE(mixed.validity().is_set(2));
  EXPECT_EQ(std::get<BytesColumn>(mixed.storage()).values.byte_count(), 2u);
  ASSERT_TRUE(mixed.mixed_set(0, ScalarValue::null()));
  EXPECT_FALSE(mixed.validity().is_set(0));

  auto r = mixed.mixed_set(3, ScalarValue::integer(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidData);
  EXPECT_EQ(r.error().message(), "mixed property row is out of bounds");
  // The source column did not change.
  EXPECT_EQ(ints.get(0, dict)->as_integer(), 7);
  EXPECT_EQ(ints.rows(), 2u);

  auto wrong = ints.mixed_push(ScalarValue::integer(1));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "mixed property is not backed by a tagged byte column");
}

TEST(ColumnsMixed, ListShapeRules) {
  using types::DocumentItem;
  auto item = [](ScalarValue v) { return DocumentItem(std::move(v)); };
  const std::string prefix = "InvalidPropertyType: ";
  struct Case {
    ScalarValue value;
    const char* rule;  // nullptr: accepted
  };
  std::vector<DocumentItem> nested_items;
  nested_items.emplace_back(std::vector<DocumentItem>{});
  std::vector<DocumentItem> mixed_kinds;
  mixed_kinds.push_back(item(ScalarValue::integer(1)));
  mixed_kinds.push_back(item(ScalarValue::float_(2.0)));
  std::vector<DocumentItem> with_null;
  with_null.push_back(item(ScalarValue::integer(1)));
  with_null.push_back(item(ScalarValue::null()));
  std::vector<DocumentItem> string_then_null;
  string_then_null.push_back(item(ScalarValue::integer(1)));
  string_then_null.push_back(item(ScalarValue::string("a")));
  string_then_null.push_back(item(ScalarValue::null()));
  std::vector<Case> cases;
  cases.push_back({testing::int_list({1, 2, 3}), nullptr});
  cases.push_back({testing::int_list({}), nullptr});
  cases.push_back({testing::map_value({{"a", 1}}), nullptr});
  cases.push_back(
      {testing::list_value(std::move(mixed_kinds)), "property lists must contain values of one scalar type"});
  cases.push_back({testing::list_value(std::move(with_null)), "property lists cannot contain NULL"});
  cases.push_back(
      {testing::list_value(std::move(nested_items)), "property lists must be flat homogeneous lists of scalar values"});
  cases.push_back(
      {testing::list_value(std::move(string_then_null)), "property lists must contain values of one scalar type"});
  for (const Case& c : cases) {
    auto r = validate_property_value_shape(c.value);
    if (c.rule == nullptr) {
      EXPECT_TRUE(r) << r.error().message();
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().code(), ErrorCode::QueryType);
      EXPECT_EQ(r.error().message(), prefix + c.rule);
    }
  }
}

}  // namespace
}  // namespace qv::graph::columns_mixed_test

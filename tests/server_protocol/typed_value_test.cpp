#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>

#include "server/protocol/json_text.h"
#include "server/protocol/typed_value.h"

namespace qv::server {
namespace {

std::expected<TypedValue, std::string> read(std::string_view text) {
  auto tree = parse_json(text);
  if (!tree) return std::unexpected(tree.error().message);
  return TypedValue::deserialize(*tree);
}

TEST(TypedValueJson, WritesTheDocumentedTexts) {
  RelationshipValue rel{"9", "1", "2", "KNOWS", {}};
  TypedMap m;
  m.emplace_back("a", TypedValue(true));
  m.emplace_back("b", TypedValue(ListValue{}));
  const std::pair<TypedValue, std::string_view> cases[] = {
      {TypedValue(), R"({"type":"null"})"},
      {TypedValue::integer(-42), R"({"type":"integer","value":"-42"})"},
      {TypedValue(std::numeric_limits<double>::quiet_NaN()), R"({"type":"float","value":null})"},
      {TypedValue(BytesValue{{0, 7, 255}}), R"({"type":"bytes","value":[0,7,255]})"},
      {TypedValue(TimeValue{3600000000000, std::nullopt}),
       R"({"type":"time","value":{"nanos":3600000000000,"offset_seconds":null}})"},
      {TypedValue(rel),
       R"({"type":"relationship","value":{"id":"9","source":"1","target":"2","relationship_type":"KNOWS","properties":{}}})"},
      {TypedValue(MapValue{m}),
       R"({"type":"map","value":{"a":{"type":"boolean","value":true},"b":{"type":"list","value":[]}}})"},
      {TypedValue(std::string("a\"\\\n\x01é")), "{\"type\":\"string\",\"value\":\"a\\\"\\\\\\n\\u0001é\"}"},
      {TypedValue(DateTimeValue{5, 7, std::string("Europe/Paris")}),
       R"({"type":"date_time","value":{"seconds":5,"nanos":7,"timezone":"Europe/Paris"}})"},
      {TypedValue(DurationValue{1, -2, 3, -4}),
       R"({"type":"duration","value":{"months":1,"days":-2,"seconds":3,"nanos":-4}})"},
  };
  for (const auto& [value, text] : cases) {
    EXPECT_EQ(value.to_json(), text);
    if (value.tag() == TypedTag::Float) continue;  // null does not read back as a float
    auto back = read(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, value) << text;
  }
}

// Integers keep their decimal text whole at every length, across the
// short-text boundary and at both ends of the range.
TEST(TypedValueJson, IntegerTextAtEveryLength) {
  const std::pair<std::int64_t, std::string_view> cases[] = {
      {0, "0"},
      {-1, "-1"},
      {7, "7"},
      {999'999'999'999'999, "999999999999999"},
      {1'000'000'000'000'000, "1000000000000000"},
      {-100'000'000'000'000, "-100000000000000"},
      {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
  };
  for (const auto& [v, text] : cases) {
    const TypedValue value = TypedValue::integer(v);
    ASSERT_EQ(value.tag(), TypedTag::Integer) << text;
    EXPECT_EQ(std::get<IntegerText>(value.storage()).text, text);
  }
}

TEST(TypedValueJson, FloatTextIsShortestWithThePlainRange) {
  const std::pair<double, std::string_view> f64[] = {{1.0, "1.0"},       {1e15, "1000000000000000.0"},
                                                     {1e16, "1e+16"},    {0.00001, "0.00001"},
                                                     {0.000001, "1e-6"}, {1.5, "1.5"},
                                                     {12.25, "12.25"},   {0.0, "0.0"},
                                                     {-0.0, "-0.0"},     {1.5e-7, "1.5e-7"},
                                                     {-100.0, "-100.0"}, {0.1, "0.1"}};
  for (const auto& [v, text] : f64) {
    std::string out;
    append_f64(out, v);
    EXPECT_EQ(out, text);
  }
  const std::pair<float, std::string_view> f32[] = {
      {1e12f, "1000000000000.0"}, {1e13f, "1e+13"}, {0.000001f, "0.000001"}, {0.1f, "0.1"}};
  for (const auto& [v, text] : f32) {
    std::string out;
    append_f32(out, v);
    EXPECT_EQ(out, text);
  }
}

TEST(TypedValueJson, NonFiniteFloats) {
  // Written as null, which the float reader refuses; the texts are accepted.
  auto back = read(R"({"type":"float","value":null})");
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error(), "invalid type: null, expected f64");
  auto nan = read(R"({"type":"float","value":"NaN"})");
  ASSERT_TRUE(nan);
  EXPECT_TRUE(std::isnan(*nan->get_if<double>()));
  auto inf = read(R"({"type":"float","value":"-Infinity"})");
  ASSERT_TRUE(inf);
  EXPECT_EQ(*inf->get_if<double>(), -std::numeric_limits<double>::infinity());
  auto vec = read(R"({"type":"vector","value":[1,2.5,1e39,"NaN"]})");
  ASSERT_TRUE(vec);
  const auto& values = vec->get_if<VectorValue>()->values;
  EXPECT_EQ(values[0], 1.0f);
  EXPECT_EQ(values[1], 2.5f);
  EXPECT_TRUE(std::isinf(values[2]));
  EXPECT_TRUE(std::isnan(values[3]));
  EXPECT_EQ(TypedValue(VectorValue{{1.0f, std::numeric_limits<float>::infinity()}}).to_json(),
            R"({"type":"vector","value":[1.0,null]})");
}

TEST(TypedValueJson, ReaderAcceptsAlternateForms) {
  const std::pair<std::string_view, TypedValue> cases[] = {
      {R"({"value":"7","type":"integer"})", TypedValue(IntegerText{"7"})},
      {R"({"type":"integer","value":"7","comment":1})", TypedValue(IntegerText{"7"})},
      {R"(["integer","7"])", TypedValue(IntegerText{"7"})},
      {R"([2,"7"])", TypedValue(IntegerText{"7"})},
      {R"({"type":"integer","value":"abc"})", TypedValue(IntegerText{"abc"})},
      {R"({"type":"integer","value":"-9223372036854775808"})",
       TypedValue::integer(std::numeric_limits<std::int64_t>::min())},
      {R"({"type":{"null":{}}})", TypedValue()},
      {R"({"type":"null","value":null})", TypedValue()},
      {R"({"type":"time","value":{"nanos":5}})", TypedValue(TimeValue{5, std::nullopt})},
      {R"({"type":"time","value":{"nanos":5,"x":[1]}})", TypedValue(TimeValue{5, std::nullopt})},
      {R"({"type":"node","value":["1",[],{}]})", TypedValue(ResultNode{"1", {}, {}})},
  };
  for (const auto& [text, expected] : cases) {
    auto v = read(text);
    ASSERT_TRUE(v) << text << ": " << v.error();
    EXPECT_EQ(*v, expected) << text;
  }
  auto map = read(
      R"({"type":"map","value":{"b":{"type":"null"},"a":{"type":"null"},"B":{"type":"null"},"a":{"type":"boolean","value":true}}})");
  ASSERT_TRUE(map);
  EXPECT_EQ(map->to_json(),
            R"({"type":"map","value":{"B":{"type":"null"},"a":{"type":"boolean","value":true},"b":{"type":"null"}}})");
}

TEST(TypedValueJson, ReaderMessages) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"{}", "missing field `type`"},
      {R"({"type":"boolean"})", "missing field `value`"},
      {R"({"type":"null","value":1})", "invalid type: integer `1`, expected unit variant TypedValue::Null"},
      {R"({"type":"null","type":"null"})", "duplicate field `type`"},
      {R"({"type":"x"})",
       "unknown variant `x`, expected one of `null`, `boolean`, `integer`, `float`, `string`, `bytes`, `date`, `time`, "
       "`date_time`, `duration`, `vector`, `node`, `relationship`, `path`, `list`, `map`"},
      {"5", "invalid type: integer `5`, expected adjacently tagged enum TypedValue"},
      {R"(["integer"])", "invalid length 1, expected adjacently tagged enum TypedValue"},
      {"[]", "invalid length 0, expected adjacently tagged enum TypedValue"},
      {R"(["null",null,1])", "invalid length 3, expected 2 elements in sequence"},
      {R"([16,null])", "invalid value: integer `16`, expected variant index 0 <= i < 16"},
      {R"([null,null])", "invalid type: null, expected variant identifier"},
      {R"({"type":5})", "invalid type: integer `5`, expected string or map"},
      {R"({"type":{}})", "invalid value: map, expected map with a single key"},
      {R"({"type":{"null":1}})", "invalid type: integer `1`, expected unit"},
      {R"({"type":"integer","value":42})", "invalid type: integer `42`, expected a string"},
      {R"({"type":"bytes","value":[256]})", "invalid value: integer `256`, expected u8"},
      {R"({"type":"bytes","value":[-1]})", "invalid value: integer `-1`, expected u8"},
      {R"({"type":"date","value":1.5})", "invalid type: floating point `1.5`, expected i64"},
      {R"({"type":"date","value":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"type":"time","value":[1,2]})", "invalid type: sequence, expected struct variant TypedValue::Time"},
      {R"({"type":"time","value":{"nanos":1,"nanos":2}})", "duplicate field `nanos`"},
      {R"({"type":"date_time","value":{}})", "missing field `seconds`"},
      {R"({"type":"duration","value":{"months":1,"days":1,"seconds":1}})", "missing field `nanos`"},
      {R"({"type":"node","value":{"id":"1","labels":[],"properties":{},"x":1}})",
       "unknown field `x`, expected one of `id`, `labels`, `properties`"},
      {R"({"type":"node","value":{"id":"1","id":"2"}})", "duplicate field `id`"},
      {R"({"type":"node","value":["1",[]]})", "invalid length 2, expected struct ResultNode with 3 elements"},
      {R"({"type":"node","value":["1",[],{},1]})", "invalid length 4, expected 3 elements in sequence"},
      {R"({"type":"path","value":{"nodes":[],"relationships":[],"x":1}})",
       "unknown field `x`, expected `nodes` or `relationships`"},
      {R"({"type":"relationship","value":5})", "invalid type: integer `5`, expected struct RelationshipValue"},
      {R"({"type":"vector","value":[null]})", "invalid type: null, expected f32"},
      {R"({"type":"map","value":[]})", "invalid type: sequence, expected a map"},
  };
  for (const auto& [text, message] : cases) {
    auto v = read(text);
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error(), message) << text;
  }
}

TEST(TypedValueJson, DeepCopySharesNothing) {
  PathValue path;
  path.nodes.push_back(ResultNode{"1", {"A"}, {{"k", TypedValue(std::string("v"))}}});
  auto original = std::make_unique<TypedValue>(std::move(path));
  TypedValue copy = original->clone();
  original.reset();
  EXPECT_EQ(copy.get_if<PathValue>()->nodes[0].properties[0].second, TypedValue(std::string("v")));
}

}  // namespace
}  // namespace qv::server

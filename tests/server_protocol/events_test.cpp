#include <gtest/gtest.h>

#include "server/protocol/events.h"

#include <cmath>
#include <limits>
#include "support/result_check.h"

namespace qv::server {
namespace {

const types::Uuid kId = *types::Uuid::parse("1b4e28ba-2fa1-41d2-883f-0016d3cca427");

TEST(QueryStreamEventJson, WritesTheDocumentedLinesAndReadsThemBack) {
  CatalogEvent catalog;
  catalog.schema_revision = 3;
  catalog.labels = {"Person"};
  catalog.properties = {"name"};
  catalog.functions = {"abs"};
  BatchEvent batch{kId, 0, 1, {BatchColumn{"x", "INTEGER", {TypedValue::integer(1)}}}};
  SummaryEvent summary{kId, {1, 42}, {2, 2417, 1, 0, 0, 0}, false, std::nullopt};
  ErrorEvent error{kId, types::ErrorCode::InvalidData, "query is empty or exceeds 4 MiB", false, std::nullopt};
  const std::pair<QueryStreamEvent, std::string_view> cases[] = {
      {catalog,
       R"({"type":"catalog","project_id":null,"schema_revision":3,"labels":["Person"],"relationship_types":[],"properties":["name"],"functions":["abs"],"indexes":[]})"},
      {SchemaEvent{kId, {QueryColumn{"n", "NODE", true}}},
       R"({"type":"schema","request_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","columns":[{"name":"n","value_type":"NODE","nullable":true}]})"},
      {batch,
       R"({"type":"batch","request_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","sequence":0,"row_count":1,"columns":[{"name":"x","value_type":"INTEGER","values":[{"type":"integer","value":"1"}]}]})"},
      {summary,
       R"({"type":"summary","request_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","bookmark":{"term":1,"index":42},"statistics":{"elapsed_ms":2,"elapsed_us":2417,"rows":1,"nodes":0,"edges":0,"updates":0},"truncated":false,"truncation_reason":null})"},
      {error,
       R"({"type":"error","request_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","code":"INVALID_DATA","message":"query is empty or exceeds 4 MiB","retryable":false,"retry_after_ms":null})"},
  };
  for (const auto& [event, text] : cases) {
    EXPECT_EQ(event.serialize(), text);
    auto back = QueryStreamEvent::deserialize(text);
    ASSERT_TRUE(back) << back.error().display();
    EXPECT_EQ(*back, event);
  }
}

// A result budget counts each event's length without writing it; the count
// must be the written text's length for every kind of event and value.
TEST(QueryStreamEventJson, SizeIsTheLengthOfTheText) {
  const std::string awkward("q\"b\\c\n\t\b\f\r\x01\x1f\x7f\xc3\xa9", 15);
  TypedMap props;
  props.emplace_back(awkward, TypedValue(std::string("v")));
  props.emplace_back("n", TypedValue::integer(std::numeric_limits<std::int64_t>::min()));
  ResultNode node{"17", {"A", awkward}, props};
  RelationshipValue rel{"9", "1", "2", "KNOWS", props};
  PathValue path{{node, node}, {rel}};
  const float f32_cases[] = {0.0f,
                             -0.0f,
                             1e12f,
                             1e13f,
                             0.000001f,
                             1.0e-7f,
                             3.4028235e38f,
                             -1.17549435e-38f,
                             std::numeric_limits<float>::infinity(),
                             std::numeric_limits<float>::quiet_NaN(),
                             0.1f};
  const std::vector<TypedValue> values = {
      TypedValue(),
      TypedValue(true),
      TypedValue(false),
      TypedValue::integer(0),
      TypedValue::integer(-42),
      TypedValue(0.0),
      TypedValue(-0.0),
      TypedValue(1e15),
      TypedValue(1e16),
      TypedValue(0.00001),
      TypedValue(1.5e-7),
      TypedValue(-1.7976931348623157e308),
      TypedValue(5e-324),
      TypedValue(std::nan("")),
      TypedValue(-std::numeric_limits<double>::infinity()),
      TypedValue(std::string()),
      TypedValue(awkward),
      TypedValue(BytesValue{{0, 7, 99, 100, 255}}),
      TypedValue(BytesValue{}),
      TypedValue(DateValue{-719162}),
      TypedValue(TimeValue{3600000000000, std::nullopt}),
      TypedValue(TimeValue{1, -64800}),
      TypedValue(DateTimeValue{-5, 999999999, std::nullopt}),
      TypedValue(DateTimeValue{5, 7, awkward}),
      TypedValue(DurationValue{1, -2, 3, -4}),
      TypedValue(VectorValue{std::vector<float>(std::begin(f32_cases), std::end(f32_cases))}),
      TypedValue(VectorValue{}),
      TypedValue(node),
      TypedValue(rel),
      TypedValue(path),
      TypedValue(PathValue{}),
      TypedValue(ListValue{{TypedValue(), TypedValue(ListValue{{TypedValue(path)}})}}),
      TypedValue(MapValue{props}),
      TypedValue(MapValue{})};
  for (const TypedValue& v : values) EXPECT_EQ(v.serialized_size(), v.to_json().size()) << v.to_json();

  CatalogEvent catalog;
  catalog.project_id = types::ProjectId{kId};
  catalog.schema_revision = UINT64_MAX;
  catalog.labels = {awkward, ""};
  catalog.functions = {"abs", "toLower"};
  BatchEvent batch{kId, 7, values.size(), {BatchColumn{awkward, "ANY", values}, BatchColumn{"e", "ANY", {}}}};
  const QueryStreamEvent events[] = {
      catalog,
      CatalogEvent{},
      SchemaEvent{kId, {QueryColumn{awkward, "NODE", true}, QueryColumn{"x", "INTEGER", false}}},
      SchemaEvent{kId, {}},
      batch,
      SummaryEvent{kId, {1, 42}, {2, 2417, 1, 0, UINT64_MAX, 0}, true, awkward},
      SummaryEvent{kId, {}, {}, false, std::nullopt},
      ErrorEvent{kId, types::ErrorCode::ResultBudgetExceeded, awkward, true, 10},
      ErrorEvent{kId, types::ErrorCode::InvalidData, "", false, std::nullopt},
  };
  for (const QueryStreamEvent& e : events) EXPECT_EQ(e.serialized_size(), e.serialize().size()) << e.serialize();
}

TEST(QueryStreamEventJson, LenientWhereTheWireAllowsIt) {
  const std::pair<std::string_view, QueryStreamEvent> cases[] = {
      {R"({"request_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","columns":[],"trace":"x","type":"schema"})",
       SchemaEvent{kId, {}}},
      {R"({"type":"catalog","schema_revision":0,"labels":[],"relationship_types":[],"properties":[],"functions":[],"indexes":[],"extra":1})",
       CatalogEvent{}},
      {R"({"type":"summary","request_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","bookmark":{"term":0,"index":0,"x":1},"statistics":{"elapsed_ms":0,"rows":0,"nodes":0,"edges":0,"updates":0},"truncated":true})",
       SummaryEvent{kId, {}, {}, true, std::nullopt}},
      {R"(["schema","1b4e28ba-2fa1-41d2-883f-0016d3cca427",[["n","NODE",false]]])",
       SchemaEvent{kId, {QueryColumn{"n", "NODE", false}}}},
      {R"({"type":"error","request_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","code":"CANCELLED","message":"m","retryable":true,"retry_after_ms":0})",
       ErrorEvent{kId, types::ErrorCode::Cancelled, "m", true, 0}},
  };
  for (const auto& [text, event] : cases) {
    auto back = QueryStreamEvent::deserialize(text);
    ASSERT_TRUE(back) << text << ": " << back.error().display();
    EXPECT_EQ(*back, event) << text;
  }
}

TEST(QueryStreamEventJson, ReaderMessages) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"type":"batch"})", "missing field `request_id`"},
      {R"({"type":"Summary"})",
       "unknown variant `Summary`, expected one of `catalog`, `schema`, `batch`, `summary`, `error`"},
      {R"({"type":"batch","type":"batch"})", "duplicate field `type`"},
      {R"({})", "missing field `type`"},
      {"[]", "missing field `type`"},
      {"7", "invalid type: integer `7`, expected internally tagged enum QueryStreamEvent"},
      {R"(["catalog"])", "invalid type: sequence, expected struct variant QueryStreamEvent::Catalog"},
      {R"(["batch","1b4e28ba-2fa1-41d2-883f-0016d3cca427"])",
       "invalid length 1, expected struct variant QueryStreamEvent::Batch with 4 elements"},
      {R"({"type":"schema","request_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","columns":[{"name":"n","value_type":"N","nullable":true,"x":1}]})",
       "unknown field `x`, expected one of `name`, `value_type`, `nullable`"},
      {R"({"type":"summary","request_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","bookmark":{"term":0,"index":0},"statistics":{"elapsed_us":0},"truncated":false})",
       "missing field `elapsed_ms`"},
      {R"({"type":"summary","request_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","bookmark":{"term":0,"index":0},"statistics":{"elapsed_ms":0,"rows":0,"nodes":0,"edges":0,"updates":0,"depth":1},"truncated":false})",
       "unknown field `depth`, expected one of `elapsed_ms`, `elapsed_us`, `rows`, `nodes`, `edges`, `updates`"},
      {R"({"type":"schema","request_id":5,"columns":[]})",
       "invalid type: integer `5`, expected a formatted UUID string"},
      {R"({"type":"batch","request_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","sequence":-1,"row_count":0,"columns":[]})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"schema"} x)", "trailing characters"},
  };
  for (const auto& [text, message] : cases) {
    auto back = QueryStreamEvent::deserialize(text);
    ASSERT_FALSE(back) << text;
    EXPECT_EQ(back.error().message, message) << text;
  }
  std::string deep(200, '[');
  auto back = QueryStreamEvent::deserialize(deep);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().message, "recursion limit exceeded");
  auto err = QueryStreamEvent::deserialize(R"({"type":"batch"})");
  EXPECT_EQ(test_support::error_of(err).display(), "missing field `request_id` at line 1 column 16");
}

}  // namespace
}  // namespace qv::server

#include <gtest/gtest.h>

#include "server/protocol/events.h"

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
      {R"({"type":"Summary"})", "unknown variant `Summary`, expected one of `catalog`, `schema`, `batch`, `summary`, `error`"},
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
      {R"({"type":"schema","request_id":5,"columns":[]})", "invalid type: integer `5`, expected a formatted UUID string"},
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
  EXPECT_EQ(err.error().display(), "missing field `request_id` at line 1 column 16");
}

}  // namespace
}  // namespace qv::server

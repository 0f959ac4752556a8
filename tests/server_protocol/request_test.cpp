#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/protocol/request.h"
#include "support/result_check.h"

namespace qv::server {
namespace {

QueryRequest request(std::string query) {
  QueryRequest r;
  r.query = std::move(query);
  return r;
}

TEST(QueryRequestValidate, SizeBoundsAndLimits) {
  EXPECT_TRUE(request("RETURN 1").validate());
  std::string exact(kMaxQueryBytes, ' ');
  exact[100] = 'x';
  EXPECT_TRUE(request(exact).validate());
  for (std::string bad : {std::string(" \n\t\u00a0"), std::string(kMaxQueryBytes + 1, 'x'), std::string("\u3000")}) {
    auto r = request(bad).validate();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "query is empty or exceeds 4 MiB");
    EXPECT_EQ(r.error().code(), types::ErrorCode::InvalidData);
  }
  auto many = request("RETURN 1");
  for (std::size_t i = 0; i < kMaxQueryParameters; ++i) many.parameters[std::to_string(i)] = i;
  EXPECT_TRUE(many.validate());
  many.parameters["x"] = 1;
  EXPECT_EQ(test_support::error_of(many.validate()).message(), "query has too many parameters");

  auto big = request("RETURN 1");
  big.parameters["p"] = std::string(kMaxParameterBytes, 'x');
  EXPECT_EQ(test_support::error_of(big.validate()).message(), "query parameters exceed 16 MiB");
  auto bad_text = request("RETURN 1");
  bad_text.parameters["p"] = std::string("\xff");
  EXPECT_TRUE(test_support::error_of(bad_text.validate()).message().starts_with("parameter encoding failed: "));

  auto zero = request("RETURN 1");
  zero.limits.nodes = 0;
  EXPECT_EQ(test_support::error_of(zero.validate()).message(), "query result limits must be non-zero");
}

// The parameters' bound is on their compact JSON object, counted to the
// byte whatever the values hold (names and text that need escaping, floats,
// nested rows): exactly the bound passes, one byte more fails.
TEST(QueryRequestValidate, ParameterBytesAreTheCompactObjectsLength) {
  using nlohmann::json;
  const json rows = json::array({json{{"id", -12}, {"w", 0.1}, {"ok", true}, {"n", nullptr}},
                                 json{{"id", UINT64_MAX}, {"tags", {"a\"b", "caf\xc3\xa9", "\t"}}}});
  const struct {
    std::string name;
    json value;
  } cases[] = {{"p", json("")}, {"rows", rows}, {"quote\"name\n", json::array({1.5e300, -0.0, "x"})}};
  for (const auto& c : cases) {
    auto r = request("RETURN 1");
    r.parameters["pad"] = "";
    r.parameters[c.name] = c.value;
    const std::size_t unpadded = json(r.parameters).dump().size();
    ASSERT_LT(unpadded, kMaxParameterBytes);
    r.parameters["pad"] = std::string(kMaxParameterBytes - unpadded, 'x');
    ASSERT_EQ(json(r.parameters).dump().size(), kMaxParameterBytes);
    EXPECT_TRUE(r.validate()) << c.name;
    r.parameters["pad"] = std::string(kMaxParameterBytes - unpadded + 1, 'x');
    EXPECT_EQ(test_support::error_of(r.validate()).message(), "query parameters exceed 16 MiB") << c.name;
  }
}

TEST(QueryRequestJson, MemberOrder) {
  auto r = request("RETURN $a");
  r.request_id = *types::Uuid::parse("1b4e28ba-2fa1-41d2-883f-0016d3cca427");
  r.parameters["b"] = 1;
  r.parameters["a"] = "x";
  r.bookmark = types::Bookmark{1, 2};
  r.limits.rows = 10;
  EXPECT_EQ(
      r.to_json(),
      R"({"request_id":"1b4e28ba-2fa1-41d2-883f-0016d3cca427","project_id":null,"query":"RETURN $a","parameters":{"a":"x","b":1},"consistency":"PUBLISHED","bookmark":{"term":1,"index":2},"limits":{"rows":10,"bytes":18446744073709551615,"nodes":18446744073709551615,"edges":18446744073709551615}})");
}

TEST(QueryLimitsJson, ObjectAndArrayForms) {
  auto read = [](std::string_view text) { return QueryLimits::deserialize(*parse_json(text)); };
  EXPECT_EQ(*read(R"({"rows":5})"), (QueryLimits{5, kNoLimit, kNoLimit, kNoLimit}));
  EXPECT_EQ(*read("[5,6]"), (QueryLimits{5, 6, kNoLimit, kNoLimit}));
  EXPECT_EQ(*read("[]"), QueryLimits{});
  EXPECT_EQ(test_support::error_of(read(R"({"depth":1})")),
            "unknown field `depth`, expected one of `rows`, `bytes`, `nodes`, `edges`");
  EXPECT_EQ(test_support::error_of(read(R"({"rows":1,"rows":2})")), "duplicate field `rows`");
  EXPECT_EQ(test_support::error_of(read(R"({"rows":null})")), "invalid type: null, expected u64");
  EXPECT_EQ(test_support::error_of(read("[1,2,3,4,5]")), "invalid length 5, expected 4 elements in sequence");
  EXPECT_EQ(test_support::error_of(read("true")), "invalid type: boolean `true`, expected struct QueryLimits");
}

BatchEvent batch(std::uint64_t rows, std::vector<TypedValue> values) {
  return BatchEvent{types::Uuid(), 0, rows, {BatchColumn{"c", "ANY", std::move(values)}}};
}

TEST(QueryResultBudget, RowsLimitRefusesTheEventThatCrossesIt) {
  QueryLimits limits;
  limits.rows = 10;
  QueryResultBudget budget(limits);
  EXPECT_TRUE(budget.observe(batch(6, {})));
  EXPECT_TRUE(budget.observe(batch(4, {})));
  auto r = budget.observe(batch(1, {}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "query result exceeds the caller's rows limit (11/10)");
  EXPECT_EQ(r.error().code(), types::ErrorCode::ResultBudgetExceeded);
  EXPECT_EQ(budget.rows_seen(), 10u);
}

TEST(QueryResultBudget, BytesCountOneExtraPerEvent) {
  QueryStreamEvent first = SchemaEvent{};
  QueryLimits limits;
  limits.bytes = first.serialize().size() + 1;
  QueryResultBudget budget(limits);
  EXPECT_TRUE(budget.observe(first));
  auto r = budget.observe(CatalogEvent{});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("query result exceeds the caller's bytes limit"));
}

TEST(QueryResultBudget, GraphCountsPerOccurrence) {
  ResultNode node{"1", {}, {}};
  RelationshipValue rel{"9", "1", "2", "R", {}};
  PathValue path{{node, node, node}, {rel, rel}};
  ResultNode holder{"5", {}, {{"friends", TypedValue(ListValue{{TypedValue(node), TypedValue(node)}})}}};
  const std::tuple<TypedValue, std::uint64_t, std::uint64_t> cases[] = {
      {TypedValue(path), 3, 2},
      {TypedValue(ListValue{{TypedValue(path), TypedValue(rel)}}), 3, 3},
      {TypedValue(holder), 3, 0},
      {TypedValue::integer(1), 0, 0},
  };
  for (const auto& [value, nodes, rels] : cases) {
    auto counts = typed_graph_counts(value);
    ASSERT_TRUE(counts);
    EXPECT_EQ(counts->first, nodes);
    EXPECT_EQ(counts->second, rels);
  }
  QueryLimits limits;
  limits.nodes = 1;
  QueryResultBudget budget(limits);
  auto r = budget.observe(batch(1, {TypedValue(node), TypedValue(node)}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "query result exceeds the caller's nodes limit (2/1)");
  EXPECT_TRUE(budget.observe(SummaryEvent{}));  // only bytes count for a summary
}

}  // namespace
}  // namespace qv::server

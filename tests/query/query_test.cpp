#include "query/query.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "server/protocol/json_tree.h"
#include "support/result_check.h"

namespace qv::query {
namespace {

using server::BatchColumn;
using server::TypedValue;

Query query(std::string text) {
  Query q;
  q.cypher = std::move(text);
  return q;
}

server::JsonValue json(std::string_view text) {
  auto v = server::parse_json(text);
  if (!v) types::panic(v.error().message);
  return *v;
}

TEST(QueryValidate, BlankTextAndZeroLimits) {
  for (const char* text : {"", "   ", "\t\r\n", "\u3000 \u2028", "\u00a0"}) {
    auto r = query(text).validate();
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().display(), "invalid client configuration: Cypher is empty");
  }
  EXPECT_TRUE(query(" RETURN 1 ").validate());
  for (int i = 0; i < 4; ++i) {
    Query q = query("RETURN 1");
    std::uint64_t* fields[] = {&q.limits.rows, &q.limits.bytes, &q.limits.nodes, &q.limits.edges};
    *fields[i] = 0;
    EXPECT_EQ(test_support::error_of(q.validate()).text(), "query result limits must be non-zero");
  }
}

TEST(QueryProtocol, FreshIdentitiesAndFieldsCarried) {
  Query q = query("RETURN $x");
  q.parameters["x"] = 5;
  q.bookmark = types::Bookmark{1, 7};
  q.limits.rows = 9;
  Query copy = q;
  auto a = std::move(q).into_protocol();
  auto b = std::move(copy).into_protocol();
  EXPECT_NE(a.request_id, b.request_id);
  EXPECT_NE(a.connection, b.connection);
  EXPECT_EQ(a.request_id.bytes()[6] >> 4, 4);
  EXPECT_EQ(a.query, "RETURN $x");
  EXPECT_EQ(a.parameters.at("x"), 5);
  EXPECT_EQ(a.bookmark, (types::Bookmark{1, 7}));
  EXPECT_EQ(a.limits.rows, 9u);
  EXPECT_FALSE(a.deadline);
  EXPECT_FALSE(a.cancellation.is_cancelled());
}

TEST(ConfigureQuery, DocumentsAcceptedAndRefused) {
  struct Case {
    const char* options;
    const char* error;  // null: accepted
  };
  const Case cases[] = {
      {R"({})", nullptr},
      {R"({"bookmark":{"term":1,"index":2},"consistency":"PUBLISHED","limits":{"rows":5}})", nullptr},
      {R"([null])", nullptr},
      {R"([{"term":1,"index":2},"PUBLISHED",{}])", nullptr},
      {R"({"limits":{}})", nullptr},
      {R"([])", "query event decoding failed: invalid length 0, expected struct QueryOptions with 3 elements"},
      {R"([null,"PUBLISHED",{},1])",
       "query event decoding failed: invalid length 4, expected struct QueryOptions with 3 elements"},
      {R"(5)", "query event decoding failed: invalid type: integer `5`, expected struct QueryOptions with 3 elements"},
      {R"({"extra":1})",
       "query event decoding failed: unknown field `extra`, expected one of `bookmark`, `consistency`, `limits`"},
      {R"({"limits":null,"limits":null})", "query event decoding failed: duplicate field `limits`"},
      {R"({"consistency":"EVENTUAL"})",
       "query event decoding failed: unknown variant `EVENTUAL`, expected `PUBLISHED`"},
      {R"({"limits":{"rows":0}})", "invalid client configuration: query result limits must be non-zero"},
  };
  for (const auto& c : cases) {
    Query q = query("RETURN 1");
    auto r = configure_query(q, json(c.options));
    if (!c.error) {
      EXPECT_TRUE(r) << c.options << ": " << r.error().display();
    } else {
      ASSERT_FALSE(r) << c.options;
      EXPECT_EQ(r.error().display(), c.error) << c.options;
    }
  }
}

TEST(ConfigureQuery, ReplacesBookmarkAndLimits) {
  Query q = query("RETURN 1");
  q.bookmark = types::Bookmark{3, 4};
  q.limits.rows = 2;
  ASSERT_TRUE(configure_query(q, json(R"({"bookmark":null,"limits":{"bytes":10}})")));
  EXPECT_FALSE(q.bookmark);
  EXPECT_EQ(q.limits.rows, server::kNoLimit);
  EXPECT_EQ(q.limits.bytes, 10u);
  // A document that does not decode changes nothing.
  q.bookmark = types::Bookmark{3, 4};
  EXPECT_FALSE(configure_query(q, json(R"({"bookmark":null,"limits":{"rows":"x"}})")));
  EXPECT_EQ(q.bookmark, (types::Bookmark{3, 4}));
  // The plain JSON tree form reads the same.
  ASSERT_TRUE(configure_query(q, nlohmann::json::parse(R"({"bookmark":{"term":5,"index":6}})")));
  EXPECT_EQ(q.bookmark, (types::Bookmark{5, 6}));
}

BatchColumn column(std::vector<TypedValue> values) { return BatchColumn{"c", "INTEGER", std::move(values)}; }

TEST(AppendBatch, ShapesAndMismatch) {
  QueryResult r;
  auto bad = append_batch(r, 3,
                          {column({TypedValue::integer(1), TypedValue::integer(2), TypedValue::integer(3)}),
                           column({TypedValue::integer(1), TypedValue::integer(2)})});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "query result is malformed: column lengths do not match the batch row count");
  EXPECT_TRUE(r.rows.empty());
  ASSERT_TRUE(append_batch(r, 2, {}));
  EXPECT_EQ(r.rows, (std::vector<Row>{{}, {}}));
  ASSERT_TRUE(append_batch(r, 2,
                           {column({TypedValue::integer(1), TypedValue::integer(2)}),
                            column({TypedValue(std::string("a")), TypedValue()})}));
  ASSERT_EQ(r.rows.size(), 4u);
  EXPECT_EQ(r.rows[3], (Row{TypedValue::integer(2), TypedValue()}));
}

// Rows keep their batches' order and values however the result grows: a
// fold of many batches of mixed sizes (one of no columns, empty ones, ones
// past a doubling) equals the same batches appended one at a time, and
// each row holds its own number and text.
TEST(EventFold, ManyBatchesKeepTheirRowsInOrder) {
  const std::vector<std::uint64_t> sizes = {1, 0, 4096, 3, 0, 5000, 1, 4097, 2, 700};
  types::Uuid id;
  std::vector<server::QueryStreamEvent> events;
  std::vector<std::vector<BatchColumn>> batches;
  std::int64_t next = 0;
  for (std::uint64_t size : sizes) {
    std::vector<TypedValue> numbers, texts;
    for (std::uint64_t i = 0; i < size; ++i, ++next) {
      numbers.push_back(TypedValue::integer(next));
      texts.push_back(next % 3 == 0 ? TypedValue() : TypedValue("text number " + std::to_string(next)));
    }
    batches.push_back({column(std::move(numbers)), column(std::move(texts))});
    events.emplace_back(server::BatchEvent{id, events.size(), size, batches.back()});
  }
  // A batch of no columns folds into empty rows between the others.
  events.insert(events.begin() + 3, server::BatchEvent{id, 99, 2, {}});
  batches.insert(batches.begin() + 3, std::vector<BatchColumn>{});

  auto folded = fold_events(events);
  ASSERT_TRUE(folded);
  QueryResult appended;
  for (std::size_t b = 0; b < batches.size(); ++b) {
    const std::uint64_t rows = batches[b].empty() ? 2 : batches[b].front().values.size();
    ASSERT_TRUE(append_batch(appended, rows, batches[b]));
  }
  EXPECT_EQ(folded->rows, appended.rows);
  ASSERT_EQ(folded->rows.size(), static_cast<std::size_t>(next) + 2);
  std::int64_t expect = 0;
  std::size_t empty_rows = 0;
  for (const Row& row : folded->rows) {
    if (row.empty()) {
      ++empty_rows;
      continue;
    }
    ASSERT_EQ(row.size(), 2u);
    EXPECT_EQ(row[0], TypedValue::integer(expect));
    EXPECT_EQ(row[1], expect % 3 == 0 ? TypedValue() : TypedValue("text number " + std::to_string(expect)));
    ++expect;
  }
  EXPECT_EQ(empty_rows, 2u);
  EXPECT_EQ(folded->rows[4097], Row{});  // after the first three batches' 4,097 rows

  // Room is made for the values the batches hold, not the counts they
  // claim: a count past any memory is refused as malformed.
  events.insert(events.begin() + 1, server::BatchEvent{id, 98, UINT64_MAX / 2, {column({TypedValue::integer(1)})}});
  auto claimed = fold_events(events);
  ASSERT_FALSE(claimed);
  EXPECT_EQ(claimed.error().display(), "query result is malformed: column lengths do not match the batch row count");
}

TEST(EventFold, ErrorEndsTheFoldAndBatchesNeedNoSchema) {
  types::Uuid id;
  std::vector<server::QueryStreamEvent> events;
  events.emplace_back(server::BatchEvent{id, 0, 1, {column({TypedValue::integer(7)})}});
  events.emplace_back(server::SchemaEvent{id, {server::QueryColumn{"c", "INTEGER", true}}});
  events.emplace_back(server::SummaryEvent{id, types::Bookmark{1, 2}, {}, true, std::string("result_limit")});
  auto ok = fold_events(events);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->rows.size(), 1u);
  EXPECT_EQ(ok->columns.size(), 1u);
  EXPECT_EQ(ok->summary.bookmark, (types::Bookmark{1, 2}));
  EXPECT_TRUE(ok->summary.truncated);

  events.emplace_back(server::ErrorEvent{id, types::ErrorCode::QuerySyntax, "bad", true, 25});
  events.emplace_back(server::SummaryEvent{});
  auto err = fold_events(events);
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().display(), "database query failed with QUERY_SYNTAX: bad");
  EXPECT_TRUE(err.error().retryable());
  EXPECT_EQ(err.error().retry_after_ms(), 25u);

  auto empty = fold_events({});
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, QueryResult{});
}

// A consumer takes each batch's columns in order, after the same checks as
// the row fold, and sees nothing of a malformed batch or what follows an
// error; the folded result keeps everything but rows.
TEST(EventFold, ConsumerTakesCheckedBatchesInPlaceOfRows) {
  types::Uuid id;
  std::vector<server::QueryStreamEvent> events;
  events.emplace_back(server::SchemaEvent{id, {server::QueryColumn{"c", "INTEGER", true}}});
  events.emplace_back(server::BatchEvent{id, 0, 2, {column({TypedValue::integer(1), TypedValue::integer(2)})}});
  events.emplace_back(server::BatchEvent{id, 1, 1, {column({TypedValue::integer(3)})}});
  events.emplace_back(server::SummaryEvent{id, types::Bookmark{1, 2}, {}, false, std::nullopt});
  std::vector<std::uint64_t> seen;
  auto consumer = [&](std::uint64_t rows, std::vector<BatchColumn>& columns) -> ClientResult<void> {
    seen.push_back(rows);
    for (auto& v : columns.at(0).values) seen.push_back(std::stoull(v.get_if<server::IntegerText>()->text));
    return {};
  };
  auto ok = fold_events(events, consumer);
  ASSERT_TRUE(ok);
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{2, 1, 2, 1, 3}));
  EXPECT_TRUE(ok->rows.empty());
  EXPECT_EQ(ok->columns.size(), 1u);
  EXPECT_EQ(ok->summary.bookmark, (types::Bookmark{1, 2}));
  // Without a consumer the same events fold into the same result with rows.
  auto rows = fold_events(events);
  ASSERT_TRUE(rows);
  EXPECT_EQ(rows->rows.size(), 3u);
  rows->rows.clear();
  EXPECT_EQ(*rows, *ok);

  const std::vector<std::pair<server::QueryStreamEvent, std::string>> failures = {
      {server::BatchEvent{id, 2, 2, {column({TypedValue::integer(4)})}},
       "query result is malformed: column lengths do not match the batch row count"},
      {server::ErrorEvent{id, types::ErrorCode::QuerySyntax, "bad", false, std::nullopt},
       "database query failed with QUERY_SYNTAX: bad"},
  };
  for (const auto& [bad, message] : failures) {
    auto broken = events;
    broken.insert(broken.begin() + 2, bad);
    seen.clear();
    auto err = fold_events(broken, consumer);
    ASSERT_FALSE(err);
    EXPECT_EQ(err.error().display(), message);
    EXPECT_EQ(seen, (std::vector<std::uint64_t>{2, 1, 2}));
  }
  // The consumer's own failure ends the fold with it.
  auto refused = fold_events(events, [](std::uint64_t, std::vector<BatchColumn>&) -> ClientResult<void> {
    return fail(ClientError::malformed("no"));
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "query result is malformed: no");
}

TEST(ResultLimits, CountsAndExcess) {
  server::ResultNode n{"1", {}, {}};
  server::RelationshipValue e{"2", "1", "1", "T", {}};
  server::PathValue path{{n, n, n}, {e, e}};
  QueryResult r;
  r.rows.push_back(Row{TypedValue(server::ListValue{{TypedValue(path)}})});
  r.rows.push_back(Row{TypedValue(n)});
  auto counts = enforce_result_limits(r, {});
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (ResultCounts{2, 4, 2}));

  QueryLimits limits;
  limits.rows = 2;
  EXPECT_TRUE(enforce_result_limits(r, limits));
  limits.rows = 1;
  EXPECT_EQ(test_support::error_of(enforce_result_limits(r, limits)).display(),
            "database query failed with RESULT_BUDGET_EXCEEDED: query result exceeds the caller's rows limit (2/1)");
  limits = {};
  limits.edges = 1;
  EXPECT_EQ(test_support::error_of(enforce_result_limits(r, limits)).message(),
            "query result exceeds the caller's relationships limit (2/1)");
  limits = {};
  limits.bytes = r.to_json().size();
  EXPECT_TRUE(enforce_result_limits(r, limits));
  limits.bytes -= 1;
  EXPECT_FALSE(enforce_result_limits(r, limits));
}

// The bytes the check counts are the document's text exactly, whatever the
// rows hold: none, empty rows, escaped and non-ASCII text, every kind of
// value, a catalog and a summary of their own.
TEST(ResultLimits, BytesAreTheDocumentsText) {
  QueryResult head;
  head.catalog = server::CatalogEvent{};
  head.catalog->labels = {"Person", "Cité"};
  head.columns = {server::QueryColumn{"a", "ANY", true}, server::QueryColumn{"b\"", "STRING", false}};
  head.summary.bookmark = types::Bookmark{12, 345};
  head.summary.truncated = true;
  head.summary.truncation_reason = "result_limit";
  head.summary.statistics.rows = 3;
  server::ResultNode n{"17", {"Person"}, {{"name", TypedValue(std::string("Zoë \"z\"\n"))}}};
  const std::vector<std::vector<Row>> bodies = {
      {},
      {Row{}},
      {Row{}, Row{}, Row{TypedValue::integer(-5)}},
      {Row{TypedValue::integer(1), TypedValue(std::string("tab\there"))}, Row{TypedValue(), TypedValue(2.5)},
       Row{TypedValue(true), TypedValue(server::ListValue{{TypedValue(n), TypedValue()}})},
       Row{TypedValue(n), TypedValue(std::string("\x01 control"))}},
  };
  for (const auto& rows : bodies) {
    for (bool with_head : {false, true}) {
      QueryResult r = with_head ? head : QueryResult{};
      r.rows = rows;
      const std::uint64_t bytes = r.to_json().size();
      QueryLimits limits;
      limits.bytes = bytes;
      EXPECT_TRUE(enforce_result_limits(r, limits)) << r.to_json();
      limits.bytes = bytes - 1;
      EXPECT_EQ(test_support::error_of(enforce_result_limits(r, limits)).message(),
                fmt::format("query result exceeds the caller's bytes limit ({}/{})", bytes, bytes - 1))
          << r.to_json();
    }
  }
}

// Rows counted as they arrive reach exactly the byte count of the finished
// result (whose summary says nothing yet), so the guard refuses exactly what
// the final check would, and no sooner.
TEST(ResultLimits, GuardCountsRowsAsTheFinishedResult) {
  QueryResult head;
  head.columns = {{"a", "ANY", true}, {"b", "ANY", false}};
  const std::vector<Row> rows = {
      Row{TypedValue::integer(-7), TypedValue(std::string("é\""))},
      Row{},
      Row{TypedValue(server::ListValue{{TypedValue::null(), TypedValue(1.5)}}), TypedValue(true)},
  };
  QueryResult whole = head;
  whole.rows = rows;
  const std::uint64_t exact = whole.to_json().size();
  for (std::uint64_t slack : {0, 1}) {
    QueryLimits limits;
    limits.bytes = exact - slack;
    ResultLimitGuard guard(limits, head);
    ClientResult<void> last;
    for (std::size_t i = 0; i < rows.size(); ++i) {
      last = guard.add_row(rows[i]);
      if (i + 1 < rows.size()) {
        ASSERT_TRUE(last) << slack << " " << i;
      }
    }
    if (slack == 0) {
      EXPECT_TRUE(last) << last.error().display();
    } else {
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().message(),
                fmt::format("query result exceeds the caller's bytes limit ({}/{})", exact, exact - 1));
    }
  }
  // A first row may already pass the byte limit; the row limit holds on its own.
  QueryLimits limits;
  limits.rows = 2;
  limits.bytes = 1;
  ResultLimitGuard guard(limits, QueryResult{});
  EXPECT_EQ(
      test_support::error_of(guard.add_row(Row{})).message(),
      "query result exceeds the caller's bytes limit (" + std::to_string(QueryResult{}.to_json().size() + 2) + "/1)");
  limits.bytes = server::kNoLimit;
  ResultLimitGuard rows_only(limits, QueryResult{});
  EXPECT_TRUE(rows_only.add_row(Row{}));
  EXPECT_TRUE(rows_only.add_row(Row{}));
  EXPECT_EQ(test_support::error_of(rows_only.add_row(Row{})).message(),
            "query result exceeds the caller's rows limit (3/2)");
}

TEST(ResultJson, DocumentForm) {
  QueryResult r;
  EXPECT_EQ(r.to_json(),
            R"({"catalog":null,"columns":[],"rows":[],"summary":{"bookmark":null,"statistics":{"elapsed_ms":0,)"
            R"("elapsed_us":0,"rows":0,"nodes":0,"edges":0,"updates":0},"truncated":false,"truncation_reason":null}})");
  r.catalog = server::CatalogEvent{};
  r.columns.push_back({"a", "ANY", true});
  r.rows.push_back(Row{TypedValue::integer(1)});
  r.summary.bookmark = types::Bookmark{1, 2};
  EXPECT_EQ(
      r.to_json(),
      R"({"catalog":{"project_id":null,"schema_revision":0,"labels":[],"relationship_types":[],)"
      R"("properties":[],"functions":[],"indexes":[]},"columns":[{"name":"a","value_type":"ANY","nullable":true}],)"
      R"("rows":[[{"type":"integer","value":"1"}]],"summary":{"bookmark":{"term":1,"index":2},"statistics":)"
      R"({"elapsed_ms":0,"elapsed_us":0,"rows":0,"nodes":0,"edges":0,"updates":0},"truncated":false,)"
      R"("truncation_reason":null}})");
}

}  // namespace
}  // namespace qv::query

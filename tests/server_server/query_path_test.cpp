#include <gtest/gtest.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <map>

#include "fixture.h"
#include "server/protocol/request.h"
#include "server/server/conversion.h"
#include "server/server/render.h"
#include "support/result_check.h"

namespace qv::server::query_path_test {
namespace {

using execution::ResultValue;
using testing::bound_database;
using testing::request;
using testing::run;

execution::QueryResult integer_rows(std::size_t rows) {
  execution::QueryResult result;
  result.schema = {{"x", execution::ColumnType::Integer}};
  for (std::size_t start = 0; start < rows; start += kBatchRows) {
    execution::ResultBatch batch;
    batch.row_count = std::min(kBatchRows, rows - start);
    execution::ResultColumn column{"x", {}, execution::ColumnType::Integer};
    for (std::size_t i = 0; i < batch.row_count; ++i) {
      column.values.emplace_back(types::ScalarValue::integer(static_cast<std::int64_t>(start + i)));
    }
    batch.columns.push_back(std::move(column));
    result.batches.push_back(std::move(batch));
  }
  return result;
}

// Answers reads with `rows` integers and writes by creating one node per row.
class FakeEngine final : public QueryEngine {
 public:
  std::size_t rows = 3;
  types::Result<bool> bind(const cypher::Query& query, const ProjectState&, Capabilities caps) override {
    if (query.statement.index() != 0) return false;  // schema statements bind as writes
    bool writes = std::holds_alternative<cypher::stmt::Query>(query.statement) &&
                  !std::get<cypher::stmt::Query>(query.statement).body.clauses.empty() &&
                  std::get<cypher::stmt::Query>(query.statement).body.clauses.front().index() == 6;
    if (writes && !caps.write) return types::fail(types::ErrorCode::QueryType, "write capability is required");
    return !writes;
  }
  types::Result<EngineOutput> execute(const EngineCall& call, const execution::ResultSink* stream) override {
    EngineOutput out;
    if (call.query->statement.index() != 0) {
      out.statement = call.query->statement;
      out.result.statistics[0] = 1;
      return out;
    }
    out.result = integer_rows(rows);
    if (stream) {
      QV_CHECK((*stream)(out.result.schema));
      for (auto& b : out.result.batches) QV_CHECK((*stream)(std::move(b)));
      out.result.batches.clear();
      return out;
    }
    for (std::size_t i = 0; i < rows; ++i) {
      graph::mutation::InsertNode m;
      m.input.id = types::NodeId{call.project->next_node_id + i};
      out.mutations.push_back(m);
    }
    out.result.statistics[0] = rows;
    return out;
  }
};

struct EngineFixture {
  testing::Bound b = bound_database();
  std::shared_ptr<FakeEngine> engine = std::make_shared<FakeEngine>();
  EngineFixture() {
    b.db->bind_query_engine(engine);
    if (!run(*b.db, request("CREATE PROJECT p", 1))) types::panic("create");
  }
};

TEST(QueryPath, ReadStreamsCatalogSchemaBatchesSummary) {
  EngineFixture f;
  f.engine->rows = 5000;
  auto events = run(*f.b.db, request("USE p MATCH (n) RETURN n", 2));
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 5u);
  const auto* catalog = events->at(0).get_if<CatalogEvent>();
  ASSERT_TRUE(catalog);
  EXPECT_TRUE(catalog->project_id);
  EXPECT_EQ(catalog->schema_revision, 1u);
  EXPECT_EQ(catalog->functions.size(), 25u);
  EXPECT_EQ(events->at(1).get_if<SchemaEvent>()->columns[0].value_type, "INTEGER");
  EXPECT_EQ(events->at(2).get_if<BatchEvent>()->row_count, 4096u);
  EXPECT_EQ(events->at(3).get_if<BatchEvent>()->sequence, 1u);
  const auto* summary = events->at(4).get_if<SummaryEvent>();
  EXPECT_EQ(summary->statistics.rows, 5000u);
  EXPECT_EQ(summary->bookmark, (types::Bookmark{1, 1}));
}

TEST(QueryPath, WriteCommitsThenRendersAgainstTheCommit) {
  EngineFixture f;
  f.engine->rows = 10000;
  auto events = run(*f.b.db, request("USE p CREATE (n)", 3));
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 6u);
  const auto* catalog = events->at(0).get_if<CatalogEvent>();
  EXPECT_FALSE(catalog->project_id);
  EXPECT_EQ(catalog->schema_revision, 2u);
  EXPECT_EQ(events->at(2).get_if<BatchEvent>()->row_count, 4096u);
  EXPECT_EQ(events->at(4).get_if<BatchEvent>()->row_count, 1808u);
  EXPECT_EQ(events->at(4).get_if<BatchEvent>()->sequence, 2u);
  const auto* summary = events->at(5).get_if<SummaryEvent>();
  EXPECT_EQ(summary->bookmark, (types::Bookmark{1, 2}));
  EXPECT_EQ(summary->statistics.rows, 10000u);
  EXPECT_EQ(summary->statistics.updates, 10000u);
  auto project = *f.b.db->resolve_project_name("p");
  EXPECT_EQ(f.b.db->state_copy().project(project)->graph->live_counts().nodes, 10000u);
}

// Events of a run that hands its batches over unrendered, with each batch
// rendered here as the database would have (sequence included), so that the
// two roads' answers can be compared whole.
types::Result<std::vector<QueryStreamEvent>> run_unrendered(Database& db, QueryRequest r) {
  std::vector<QueryStreamEvent> events;
  const types::Uuid id = r.request_id;
  QV_CHECK(db.execute(
      std::move(r),
      [&](QueryStreamEvent e) -> types::Result<void> {
        events.push_back(std::move(e));
        return {};
      },
      [&](std::uint64_t sequence, execution::ResultBatch batch) -> types::Result<void> {
        events.push_back(QV_TRY(render_batch(id, batch, sequence)));
        return {};
      }));
  return events;
}

// Request ids (each write takes its own) and elapsed times differ from run
// to run; nothing else may.
void clear_elapsed(std::vector<QueryStreamEvent>& events) {
  for (auto& e : events) {
    std::visit(
        [](auto& event) {
          if constexpr (requires { event.request_id; }) event.request_id = types::Uuid();
        },
        e.storage());
    if (auto* summary = e.get_if<SummaryEvent>()) summary->statistics.elapsed_ms = summary->statistics.elapsed_us = 0;
  }
}

TEST(QueryPath, UnrenderedBatchesAnswerAsTheRenderedOnes) {
  EngineFixture f;
  f.engine->rows = 9000;  // three batches, the last one short
  auto rendered = run(*f.b.db, request("USE p MATCH (n) RETURN n", 2));
  ASSERT_TRUE(rendered);
  clear_elapsed(*rendered);
  std::uint64_t answer_bytes = 1;  // the summary's elapsed digits below
  for (const auto& e : *rendered) answer_bytes += e.serialized_size() + 1;
  struct Case {
    std::string name;
    QueryLimits limits;
  };
  const std::vector<Case> cases = {
      {"no limits", {}},
      {"rows at the total", {9000, kNoLimit, kNoLimit, kNoLimit}},
      {"rows one short", {8999, kNoLimit, kNoLimit, kNoLimit}},
      {"rows within the first batch", {4095, kNoLimit, kNoLimit, kNoLimit}},
      {"bytes well short", {kNoLimit, answer_bytes / 2, kNoLimit, kNoLimit}},
      {"bytes within the catalog", {kNoLimit, 10, kNoLimit, kNoLimit}},
      {"bytes ample", {kNoLimit, answer_bytes + 100, kNoLimit, kNoLimit}},
  };
  std::uint8_t id = 3;  // a write's request id is its own
  for (const auto& statement : {"USE p MATCH (n) RETURN n", "USE p CREATE (n)"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(fmt::format("{}: {}", statement, c.name));
      auto r = request(statement, id++);
      r.limits = c.limits;
      auto expected = run(*f.b.db, r);
      const auto applied = f.b.db->applied_bookmark();
      r.request_id = testing::uuid(id++);
      auto got = run_unrendered(*f.b.db, r);
      ASSERT_EQ(got.has_value(), expected.has_value()) << (got ? "" : got.error().message());
      if (!expected) {
        EXPECT_EQ(got.error().message(), expected.error().message());
        EXPECT_EQ(f.b.db->applied_bookmark(), applied);  // a refused write commits nothing
        continue;
      }
      clear_elapsed(*expected);
      clear_elapsed(*got);
      if (std::string_view(statement).find("CREATE") != std::string_view::npos) {
        // Each write commits anew: its bookmark and revision move on.
        ASSERT_EQ(got->size(), expected->size());
        for (std::size_t i = 0; i < got->size(); ++i) {
          if (got->at(i).get_if<BatchEvent>()) {
            EXPECT_EQ(got->at(i), expected->at(i)) << i;
          }
        }
        EXPECT_EQ(got->back().get_if<SummaryEvent>()->statistics, expected->back().get_if<SummaryEvent>()->statistics);
      } else {
        EXPECT_EQ(*got, *expected);
      }
    }
  }
}

TEST(QueryPath, WriteOverTheRowLimitIsRefusedBeforeCommit) {
  EngineFixture f;
  auto r = request("USE p CREATE (n)", 4);
  r.limits.rows = 2;
  auto out = run(*f.b.db, r);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "query result exceeds the caller's rows limit (3/2)");
  EXPECT_EQ(f.b.db->applied_bookmark().index, 1u);
}

// Statements are parsed once per text and the parse is kept: each text must
// still be answered from its own parse, also after the kept parses are
// dropped, and a text that does not parse fails every time.
TEST(QueryPath, RepeatedTextsAnswerFromTheirOwnParse) {
  EngineFixture f;
  ASSERT_TRUE(run(*f.b.db, request("CREATE PROJECT q", 2)));
  const types::ProjectId p = *f.b.db->resolve_project_name("p");
  const types::ProjectId q = *f.b.db->resolve_project_name("q");
  auto project_of = [&](std::string text) -> std::optional<types::ProjectId> {
    auto events = run(*f.b.db, request(std::move(text), 3));
    if (!events || events->empty() || !events->front().get_if<CatalogEvent>()) return std::nullopt;
    return events->front().get_if<CatalogEvent>()->project_id;
  };
  // More distinct texts than are kept, each run twice, rounds apart.
  for (int round = 0; round < 2; ++round) {
    for (int i = 0; i < 300; ++i) {
      const bool on_p = i % 2 == 0;
      const auto text = fmt::format("USE {} MATCH (n) RETURN n AS c{}", on_p ? "p" : "q", i);
      ASSERT_EQ(project_of(text), on_p ? p : q) << text << " in round " << round;
    }
  }
  // A text longer than any kept one.
  EXPECT_EQ(project_of("USE q MATCH (n) RETURN n" + std::string(5000, ' ')), q);
  for (int i = 0; i < 2; ++i) {
    auto failed = run(*f.b.db, request("USE p MATCH (n RETURN n", 4));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().code(), types::ErrorCode::QuerySyntax);
  }
}

TEST(QueryPath, CheckReadOnly) {
  EngineFixture f;
  auto r = request("CHECK READ ONLY", 5);
  r.parameters["statement"] = "USE p MATCH (n) RETURN n";
  auto events = run(*f.b.db, r);
  ASSERT_TRUE(events) << events.error().message();
  ASSERT_EQ(events->size(), 2u);
  EXPECT_TRUE(events->at(0).get_if<SchemaEvent>()->columns.empty());
  r.parameters["statement"] = "USE p CREATE (n)";
  EXPECT_EQ(test_support::error_of(run(*f.b.db, r)).message(), "write capability is required");
}

TEST(IndexStatements, CreateListDropThroughTheLog) {
  EngineFixture f;
  auto project = *f.b.db->resolve_project_name("p");
  dbm::Graph schema;
  schema.project = project;
  schema.validation.snapshot = {1, 1};
  schema.mutations.push_back(graph::mutation::DeclareLabel{"Person", types::LabelId{1}});
  schema.mutations.push_back(graph::mutation::DeclareProperty{"name", types::PropertyId{1}});
  ASSERT_TRUE(f.b.db->commit_from(std::move(schema), project, std::nullopt, 7, kCommitTimeout));

  auto created = run(*f.b.db, request("USE p CREATE INDEX by_name FOR (n:Person) ON (n.name)", 10));
  ASSERT_TRUE(created) << created.error().message();
  EXPECT_EQ(created->back().get_if<SummaryEvent>()->statistics.updates, 1u);
  ASSERT_TRUE(run(*f.b.db, request("USE p CREATE CONSTRAINT unique_name FOR (n:Person) REQUIRE n.name IS UNIQUE", 11)));

  auto listed = run(*f.b.db, request("USE p SHOW INDEXES", 12));
  ASSERT_TRUE(listed);
  const auto* batch = listed->at(1).get_if<BatchEvent>();
  ASSERT_EQ(batch->row_count, 2u);
  EXPECT_EQ(*batch->columns[0].values[0].get_if<std::string>(), "by_name");
  EXPECT_EQ(*batch->columns[1].values[0].get_if<std::string>(), "EQUALITY");
  EXPECT_EQ(batch->columns[3].values[0], TypedValue());
  auto constraints = run(*f.b.db, request("USE p SHOW CONSTRAINTS", 13));
  ASSERT_TRUE(constraints);
  const auto* rows = constraints->at(1).get_if<BatchEvent>();
  ASSERT_EQ(rows->row_count, 1u);
  EXPECT_EQ(*rows->columns[1].values[0].get_if<std::string>(), "Person");

  const std::pair<std::string, std::string_view> refused[] = {
      {"USE p CREATE INDEX other FOR (n:Missing) ON (n.name)", "index label is not declared"},
      {"USE p CREATE INDEX other FOR (n:Person) ON (n.age)", "index property is not declared"},
      {"USE p DROP CONSTRAINT by_name", "uniqueness constraint does not exist"},
      {"USE p DROP INDEX unique_name", "an enforced uniqueness constraint must be removed with DROP CONSTRAINT"},
  };
  std::uint8_t id = 20;
  for (const auto& [text, message] : refused) {
    auto r = run(*f.b.db, request(text, id++));
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), message) << text;
  }
  ASSERT_TRUE(run(*f.b.db, request("USE p DROP INDEX by_name", 30)));
  EXPECT_EQ(test_support::error_of(run(*f.b.db, request("USE p DROP INDEX by_name", 31))).message(),
            "index does not exist");
  EXPECT_TRUE(run(*f.b.db, request("USE p DROP INDEX IF EXISTS by_name", 32)));
  ASSERT_TRUE(run(*f.b.db, request("USE p DROP CONSTRAINT unique_name", 33)));
  EXPECT_TRUE(run(*f.b.db, request("USE p DROP CONSTRAINT IF EXISTS unique_name", 34)));
  EXPECT_FALSE(f.b.db->stopped());
}

TEST(TypedParameters, TaggedFormsAndTheirChecks) {
  using nlohmann::json;
  const std::pair<json, std::string_view> bad[] = {
      {{{"$quorvanta_type", 1}}, "typed parameter requires a string $quorvanta_type"},
      {{{"$quorvanta_type", "week"}}, "typed parameter has an unknown $quorvanta_type"},
      {{{"$quorvanta_type", "date"}, {"days", 1}, {"x", 1}}, "typed parameter has missing or unknown fields"},
      {{{"$quorvanta_type", "date"}, {"days", 1.5}}, "typed parameter days must be an integer"},
      {{{"$quorvanta_type", "bytes"}, {"value", {1, 256}}}, "byte parameter is outside 0..255"},
      {{{"$quorvanta_type", "duration"}, {"months", 0}, {"days", 0}, {"seconds", 0}, {"nanos", 5000000000}},
       "typed parameter nanos exceeds 32-bit range"},
      {{{"$quorvanta_type", "local_time"}, {"nanos", 86400000000000}}, "typed parameter nanos must lie within one day"},
      {{{"$quorvanta_type", "local_time"}, {"nanos", -1}}, "typed parameter nanos must lie within one day"},
      {{{"$quorvanta_type", "zoned_time"}, {"nanos", 0}, {"offset_seconds", 64801}},
       "typed parameter offset_seconds must lie within 18 hours of UTC"},
      {{{"$quorvanta_type", "local_datetime"}, {"seconds", 0}, {"nanos", 1000000000}},
       "typed parameter nanos must be below one second"},
      {{{"$quorvanta_type", "local_datetime"}, {"seconds", 0}, {"nanos", -1}},
       "typed parameter nanos is negative or exceeds 32-bit range"},
      {{{"$quorvanta_type", "zoned_datetime"}, {"seconds", 0}, {"nanos", 0}, {"timezone", ""}},
       "datetime timezone is empty or oversized"},
      {{{"$quorvanta_type", "zoned_datetime"}, {"seconds", 0}, {"nanos", 0}, {"timezone", "Mars/Olympus"}},
       "typed parameter timezone is not UTC, a fixed offset or a known time zone"},
      {{{"$quorvanta_type", "zoned_datetime"}, {"seconds", 0}, {"nanos", 0}, {"timezone", "+19:00"}},
       "typed parameter timezone is not UTC, a fixed offset or a known time zone"},
  };
  for (const auto& [value, message] : bad) {
    auto r = parameter_to_result("p", value);
    ASSERT_FALSE(r) << value.dump();
    EXPECT_EQ(r.error().message(), fmt::format("parameter $p: {}", message)) << value.dump();
    EXPECT_EQ(r.error().code(), types::ErrorCode::InvalidData);
  }
  const json good[] = {
      {{"$quorvanta_type", "zoned_datetime"}, {"seconds", 0}, {"nanos", 999999999}, {"timezone", "Europe/Paris"}},
      {{"$quorvanta_type", "zoned_datetime"}, {"seconds", 0}, {"nanos", 0}, {"timezone", "UTC"}},
      {{"$quorvanta_type", "zoned_datetime"}, {"seconds", 0}, {"nanos", 0}, {"timezone", "-05:30"}},
      {{"$quorvanta_type", "zoned_time"}, {"nanos", 86399999999999}, {"offset_seconds", -64800}},
      {{"$quorvanta_type", "duration"}, {"months", -1}, {"days", 40}, {"seconds", 1}, {"nanos", -5}},
  };
  for (const auto& value : good) EXPECT_TRUE(json_to_result(value)) << value.dump();
}

// The statement path converts parameters by taking them apart; every value,
// and every refusal, must come out as the copying conversion gives it, and
// the taken value is left null either way.
TEST(TypedParameters, TakenConversionEqualsTheCopy) {
  using nlohmann::json;
  json deep = 1;
  for (int i = 0; i < 200; ++i) deep = json::array({deep});
  const std::string long_text(100, 'x');
  const json values[] = {
      nullptr,
      true,
      -5,
      18446744073709551615ull,
      1.5,
      "short",
      long_text,
      json::array(),
      json::object(),
      json::array({1, "a", nullptr, json::array({2, json::array({3})}), json::object({{"k", 1}})}),
      // Rows as a loader sends them: maps with short and long keys, nested.
      json::array({json::object({{"author_id", 1}, {"b", 2}}), json::object({{long_text, long_text}, {"", 0}})}),
      json::object({{"m", json::object({{"z", 1}, {"a", json::array({true, 2.5})}})}}),
      json::array({json::object({{"$quorvanta_type", "date"}, {"days", 3}}), 1}),
      json::object({{"$quorvanta_type", "bytes"}, {"value", {1, 2, 255}}}),
      json::array({1, json::object({{"$quorvanta_type", "date"}, {"days", 1.5}})}),
      json::object({{"a", 1}, {"b", json::object({{"$quorvanta_type", "week"}})}}),
      deep,
  };
  for (const json& value : values) {
    SCOPED_TRACE(value.dump().substr(0, 200));
    auto copied = parameter_to_result("p", value);
    json taken = value;
    auto converted = parameter_to_result("p", std::move(taken));
    EXPECT_TRUE(taken.is_null());
    ASSERT_EQ(copied.has_value(), converted.has_value());
    if (copied) {
      EXPECT_EQ(*converted, *copied);
    } else {
      EXPECT_EQ(test_support::error_of(converted).message(), test_support::error_of(copied).message());
      EXPECT_EQ(test_support::error_of(converted).code(), test_support::error_of(copied).code());
    }
  }
}

// Parameters resolved in process in one walk. Where the walk takes them, the
// request's own check passes and each value is the one the request's
// conversion gives; where it declines, they are left as they were, for the
// request's check and conversion to answer.
TEST(TypedParameters, ResolvedInOneWalkAsTheRequestConverts) {
  using nlohmann::json;
  using Parameters = std::map<std::string, json>;
  auto nest = [](int levels) {
    json v = 1;
    for (int i = 0; i < levels; ++i) v = json::array({v});
    return v;
  };
  const json rows = json::array({
      json::object({{"id", 1}, {"name", "p1"}, {"score", 0.25}, {"ok", true}, {"gone", nullptr}}),
      json::object({{"id", -9223372036854775807LL - 1}, {"name", "tab\there \"quoted\" é"}, {"score", -0.0}}),
      json::object({{"id", 18446744073709551615ull}, {"tags", json::array({"a", json::array(), json::object()})}}),
      json::object({{"z", 1}, {"a", json::object({{"b", json::array({1.5e300, 5e-324})}})}, {"", 0}}),
  });
  Parameters many;
  for (std::size_t i = 0; i <= kMaxQueryParameters; ++i) many.emplace(fmt::format("p{}", i), 1);
  struct Case {
    const char* what;
    Parameters parameters;
    bool taken;
  };
  const Case cases[] = {
      {"rows of every plain kind", {{"rows", rows}, {"n", 3}}, true},
      {"names that need escapes", {{"a\"b\\c", 1}, {"\xc3\xa9", "\xc3\xbc"}, {"", nullptr}}, true},
      {"nesting at the bound", {{"p", nest(128)}}, true},
      {"nesting past the bound", {{"p", nest(129)}}, false},
      {"a typed map", {{"d", {{"$quorvanta_type", "date"}, {"days", 3}}}}, false},
      {"a typed map in a row", {{"rows", json::array({json::object({{"d", {{"$quorvanta_type", "week"}}}})})}}, false},
      {"text that is not UTF-8", {{"rows", json::array({json::object({{"name", "\xff"}})})}}, false},
      {"a name that is not UTF-8", {{"rows", json::array({json::object({{"\xfe", 1}})})}}, false},
      {"a parameter name that is not UTF-8", {{"\xfe", 1}}, false},
      {"a value that is not JSON", {{"p", json::binary({1, 2})}}, false},
      {"more parameters than a request takes", many, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    QueryRequest checked;
    checked.query = "RETURN 1";
    checked.parameters = c.parameters;
    const bool passes = static_cast<bool>(checked.validate());
    Parameters given = c.parameters;
    auto resolved = resolve_json_parameters(given);
    ASSERT_EQ(resolved != nullptr, c.taken);
    if (!resolved) {
      EXPECT_EQ(given, c.parameters);
      continue;
    }
    EXPECT_TRUE(passes);
    EXPECT_TRUE(given.empty());
    ASSERT_EQ(resolved->values.size(), c.parameters.size());
    for (const auto& [name, value] : c.parameters) {
      auto expected = parameter_to_result(name, value);
      ASSERT_TRUE(expected) << name;
      auto it = resolved->values.find(name);
      ASSERT_NE(it, resolved->values.end()) << name;
      EXPECT_EQ(it->second, *expected) << name;
    }
  }
}

// The walk counts the compact object's bytes as the request's check does:
// a batch padded to exactly the bound is taken, one byte more is left to
// the request, which refuses it. The rows hold every written form of a
// float (NaN and the infinities are written as null) and texts with escapes.
TEST(TypedParameters, ResolvedParametersMeetTheBoundByteForByte) {
  using nlohmann::json;
  using Parameters = std::map<std::string, json>;
  json rows = json::array();
  const double floats[] = {0.1, 1.0, -0.0, 1e300, 5e-324, 123456789.125, -2.5e-7, std::nan(""), INFINITY, -INFINITY};
  for (double f : floats) {
    rows.push_back(
        json::object({{"f", f}, {"i", -12345}, {"u", 18446744073709551615ull}, {"t", "a\n\"\\\x01\xc3\xa9"}}));
  }
  for (std::size_t extra : {0u, 1u}) {
    SCOPED_TRACE(extra);
    Parameters p{{"rows", rows}, {"pad", ""}};
    const std::size_t base = json(p).dump().size();
    p["pad"] = std::string(kMaxParameterBytes - base + extra, 'x');
    ASSERT_EQ(json(p).dump().size(), kMaxParameterBytes + extra);
    QueryRequest checked;
    checked.query = "RETURN 1";
    checked.parameters = p;
    auto verdict = checked.validate();
    EXPECT_EQ(static_cast<bool>(verdict), extra == 0);
    if (!verdict) {
      EXPECT_EQ(verdict.error().message(), kParameterBytesExceeded);
    }
    Parameters given = p;
    auto resolved = resolve_json_parameters(given);
    EXPECT_EQ(resolved != nullptr, extra == 0);
    EXPECT_EQ(given.empty(), extra == 0);
  }
}

TEST(ResultConversion, ValuesToTypedValues) {
  EXPECT_EQ(*json_to_result(nlohmann::json(18446744073709551615ull)),
            ResultValue(types::ScalarValue::float_(18446744073709551615.0)));
  execution::ResultNode node;
  node.id = types::NodeId{7};
  node.labels = {"P"};
  node.properties = execution::PropertyMap::from_entries(
      {{"b", types::ScalarValue::integer(2)}, {"a", types::ScalarValue::string("x")}});
  auto typed = result_to_typed(ResultValue(node));
  ASSERT_TRUE(typed);
  EXPECT_EQ(
      typed->to_json(),
      R"({"type":"node","value":{"id":"7","labels":["P"],"properties":{"a":{"type":"string","value":"x"},"b":{"type":"integer","value":"2"}}}})");
  auto dt = scalar_to_typed(types::ScalarValue::zoned_date_time({5, 6, types::SharedText::copy_of("UTC")}));
  EXPECT_EQ(dt->to_json(), R"({"type":"date_time","value":{"seconds":5,"nanos":6,"timezone":"UTC"}})");
  // Nesting deeper than the wire carries is refused, not recursed into.
  ResultValue deep;
  for (int i = 0; i < 200; ++i) deep = ResultValue(ResultValue::List{std::move(deep)});
  EXPECT_FALSE(result_to_typed(deep));
}

}  // namespace
}  // namespace qv::server::query_path_test

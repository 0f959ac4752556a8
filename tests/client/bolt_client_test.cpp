#include "client/bolt_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <stdlib.h>

#include <atomic>
#include <filesystem>
#include <limits>
#include <thread>

#include "client/bolt_test_server.h"
#include "support/bounded_wait.h"
#include "support/result_check.h"

namespace qv::client {

using query::ClientError;
using query::Query;
using query::QueryResult;
using query::Row;
namespace {

using packstream::List;
using packstream::Map;
using packstream::Structure;
using packstream::Value;
using server::TypedValue;
using testing::BoltTestServer;
using testing::RunRequest;
using testing::Script;
using ::testing::HasSubstr;

constexpr std::string_view kProject = "0b7c6a1e-3f5d-4c2b-9a8e-1d2c3b4a5f60";

Value st(std::uint8_t tag, List fields) { return Value(Structure{tag, std::move(fields)}); }
Value node(std::string id, List labels, Map props) {
  return st(bolt::kNode, {Value(1), Value(std::move(labels)), Value(std::move(props)), Value(std::move(id))});
}
Value unbound(std::string id, std::string type) {
  return st(bolt::kUnboundRelationship, {Value(7), Value(std::move(type)), Value(Map{}), Value(std::move(id))});
}

Query project_query(std::string text) {
  Query q;
  q.cypher = std::move(text);
  q.project_id = *types::ProjectId::parse(kProject);
  return q;
}

const Value* find(const Map& m, std::string_view key) {
  for (const auto& [k, v] : m) {
    if (k == key) return &v;
  }
  return nullptr;
}

// ---------------------------------------------------------------------------
// Pure conversions

TEST(BoltBookmark, TextsParseOnlyInTheirOneForm) {
  EXPECT_EQ(bolt_bookmark_text({3, 41}), "qv:3:41");
  struct Case {
    std::string_view text;
    std::optional<types::Bookmark> expected;
  };
  const Case cases[] = {
      {"qv:3:41", types::Bookmark{3, 41}},
      {"qv:+3:+0", types::Bookmark{3, 0}},
      {"qv:18446744073709551615:0", types::Bookmark{18446744073709551615ull, 0}},
      {"qv:18446744073709551616:0", std::nullopt},
      {"qv:3", std::nullopt},
      {"qv:-1:2", std::nullopt},
      {"qv:1:2:3", std::nullopt},
      {"qv::2", std::nullopt},
      {"qv:+:2", std::nullopt},
      {"QV:1:2", std::nullopt},
      {"other:7", std::nullopt},
      {"qv:1: 2", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_bolt_bookmark(c.text), c.expected) << c.text;
}

TEST(BoltUpdates, TwelveCountersNegativesAsZero) {
  EXPECT_EQ(bolt_update_count({{"nodes-created", Value(2)}, {"properties-set", Value(3)}}), 5u);
  EXPECT_EQ(bolt_update_count({{"nodes-created", Value(2)},
                               {"labels-added", Value(-4)},
                               {"other", Value(9)},
                               {"system-updates", Value(1)},
                               {"contains-updates", Value(true)}}),
            3u);
  Map all;
  for (const char* k : {"nodes-created", "nodes-deleted", "relationships-created", "relationships-deleted",
                        "properties-set", "labels-added", "labels-removed", "indexes-added", "indexes-removed",
                        "constraints-added", "constraints-removed", "system-updates"}) {
    all.emplace_back(k, Value(std::numeric_limits<std::int64_t>::max()));
  }
  EXPECT_EQ(bolt_update_count(all), std::numeric_limits<std::uint64_t>::max());
}

TEST(BoltParameters, JsonKindsAndTheSignedRange) {
  auto ok = [](const nlohmann::json& j) {
    auto v = json_to_bolt(j);
    EXPECT_TRUE(v) << j.dump();
    return v ? *v : Value();
  };
  EXPECT_EQ(ok(nullptr), Value());
  EXPECT_EQ(ok(true), Value(true));
  EXPECT_EQ(ok(nlohmann::json::parse("9223372036854775807")), Value(std::numeric_limits<std::int64_t>::max()));
  EXPECT_EQ(ok(nlohmann::json::parse("-9223372036854775808")), Value(std::numeric_limits<std::int64_t>::min()));
  EXPECT_EQ(ok(1.5), Value(1.5));
  EXPECT_EQ(ok("x"), Value("x"));
  EXPECT_EQ(ok(nlohmann::json::parse(R"([1,[2],{"b":1,"a":null}])")),
            Value(List{1, Value(List{2}), Value(Map{{"a", Value()}, {"b", 1}})}));
  for (const char* text : {"9223372036854775808", "[18446744073709551615]", R"({"a":{"b":9223372036854775808}})"}) {
    auto v = json_to_bolt(nlohmann::json::parse(text));
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().display(), "invalid client configuration: unsigned parameter exceeds i64");
  }
}

TEST(BoltValues, EveryKindConverts) {
  struct Case {
    const char* name;
    Value bolt;
    std::string json;  // the typed value's wire JSON
  };
  const Case cases[] = {
      {"null", Value(), R"({"type":"null"})"},
      {"boolean", Value(true), R"({"type":"boolean","value":true})"},
      {"integer min", Value(std::numeric_limits<std::int64_t>::min()),
       R"({"type":"integer","value":"-9223372036854775808"})"},
      {"float", Value(2.5), R"({"type":"float","value":2.5})"},
      {"bytes", Value(packstream::Bytes{0, 255}), R"({"type":"bytes","value":[0,255]})"},
      {"string", Value("é"), R"({"type":"string","value":"é"})"},
      {"list", Value(List{1, Value()}), R"({"type":"list","value":[{"type":"integer","value":"1"},{"type":"null"}]})"},
      {"dictionary sorted", Value(Map{{"b", 1}, {"a", 2}}),
       R"({"type":"map","value":{"a":{"type":"integer","value":"2"},"b":{"type":"integer","value":"1"}}})"},
      {"date before epoch", st(bolt::kDate, {Value(-1)}), R"({"type":"date","value":-1})"},
      {"local time", st(bolt::kLocalTime, {Value(std::int64_t{3'600'500'000'000})}),
       R"({"type":"time","value":{"nanos":3600500000000,"offset_seconds":null}})"},
      {"time", st(bolt::kTime, {Value(5), Value(-3600)}),
       R"({"type":"time","value":{"nanos":5,"offset_seconds":-3600}})"},
      {"local date time", st(bolt::kLocalDateTime, {Value(86400), Value(7)}),
       R"({"type":"date_time","value":{"seconds":86400,"nanos":7,"timezone":null}})"},
      {"date time offset", st(bolt::kDateTime, {Value(100), Value(0), Value(19800)}),
       R"({"type":"date_time","value":{"seconds":100,"nanos":0,"timezone":"+05:30"}})"},
      {"date time offset seconds", st(bolt::kDateTime, {Value(100), Value(0), Value(-3723)}),
       R"({"type":"date_time","value":{"seconds":100,"nanos":0,"timezone":"-01:02:03"}})"},
      {"date time zone id", st(bolt::kDateTimeZoneId, {Value(-5), Value(999'999'999), Value("Europe/Zurich")}),
       R"({"type":"date_time","value":{"seconds":-5,"nanos":999999999,"timezone":"Europe/Zurich"}})"},
      {"duration", st(bolt::kDuration, {Value(14), Value(-3), Value(61), Value(5)}),
       R"({"type":"duration","value":{"months":14,"days":-3,"seconds":61,"nanos":5}})"},
      {"node", node("n:1", {Value("B"), Value("A")}, {{"z", 1}, {"a", Value()}}),
       R"({"type":"node","value":{"id":"n:1","labels":["B","A"],"properties":{"a":{"type":"null"},"z":{"type":"integer","value":"1"}}}})"},
      {"relationship",
       st(bolt::kRelationship,
          {Value(1), Value(2), Value(3), Value("KNOWS"), Value(Map{}), Value("r:1"), Value("n:2"), Value("n:3")}),
       R"({"type":"relationship","value":{"id":"r:1","source":"n:2","target":"n:3","relationship_type":"KNOWS","properties":{}}})"},
      // a->b<-c: the second hop walks its relationship backwards.
      {"path",
       st(bolt::kPath, {Value(List{node("a", {}, {}), node("b", {}, {}), node("c", {}, {})}),
                        Value(List{unbound("r1", "T"), unbound("r2", "U")}), Value(List{1, 1, -2, 2})}),
       R"({"type":"path","value":{"nodes":[{"id":"a","labels":[],"properties":{}},{"id":"b","labels":[],"properties":{}},{"id":"c","labels":[],"properties":{}}],"relationships":[{"id":"r1","source":"a","target":"b","relationship_type":"T","properties":{}},{"id":"r2","source":"c","target":"b","relationship_type":"U","properties":{}}]}})"},
      {"single-node path", st(bolt::kPath, {Value(List{node("a", {}, {})}), Value(List{}), Value(List{})}),
       R"({"type":"path","value":{"nodes":[{"id":"a","labels":[],"properties":{}}],"relationships":[]}})"},
  };
  for (const Case& c : cases) {
    auto t = bolt_to_typed(c.bolt);
    ASSERT_TRUE(t) << c.name << ": " << t.error().display();
    EXPECT_EQ(t->to_json(), c.json) << c.name;
  }
}

TEST(BoltValues, UnsupportedAndBrokenValuesFail) {
  auto t = bolt_to_typed(Value(List{st(bolt::kPoint2D, {Value(4326), Value(1.5), Value(2.5)})}));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(), "unsupported Bolt value: Point2D { srid: 4326, x: 1.5, y: 2.5 }");
  t = bolt_to_typed(st(bolt::kPoint3D, {Value(9157), Value(1.0), Value(2.0), Value(3.0)}));
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), ClientError::Kind::UnsupportedBoltValue);

  const Value broken[] = {
      st(0x33, {}),                                                           // unknown tag
      st(bolt::kNode, {Value(1), Value(List{}), Value(Map{})}),               // no element id
      st(bolt::kNode, {Value(1), Value(List{1}), Value(Map{}), Value("n")}),  // label not text
      st(bolt::kDate, {Value("x")}),
      st(bolt::kLocalTime, {Value(std::int64_t{86'400'000'000'000})}),
      st(bolt::kDateTime, {Value(0), Value(1'000'000'000), Value(0)}),
      st(bolt::kDateTime, {Value(0), Value(0), Value(86'400)}),
      st(bolt::kDuration, {Value(0), Value(0), Value(0), Value(std::int64_t{1} << 40)}),
      st(bolt::kPath, {Value(List{}), Value(List{}), Value(List{})}),
      st(bolt::kPath, {Value(List{node("a", {}, {})}), Value(List{unbound("r", "T")}), Value(List{2, 0})}),
      st(bolt::kPath, {Value(List{node("a", {}, {})}), Value(List{unbound("r", "T")}), Value(List{1, 1})}),
      st(bolt::kPath, {Value(List{node("a", {}, {})}), Value(List{unbound("r", "T")}), Value(List{0, 0})}),
      st(bolt::kPath, {Value(List{node("a", {}, {})}), Value(List{unbound("r", "T")}), Value(List{1})}),
      st(bolt::kPath, {Value(List{node("a", {}, {})}), Value(List{unbound("r", "T")}),
                       Value(List{Value(std::numeric_limits<std::int64_t>::min()), 0})}),
      Value(Map{{"k", st(bolt::kRelationship, {Value(1)})}}),
  };
  for (const Value& v : broken) {
    auto r = bolt_to_typed(v);
    ASSERT_FALSE(r) << describe_bolt_value(v);
    EXPECT_EQ(r.error().kind(), ClientError::Kind::UnsupportedBoltValue) << describe_bolt_value(v);
    EXPECT_THAT(r.error().display(), HasSubstr("unsupported Bolt value: BrokenValue")) << describe_bolt_value(v);
  }
  // A long value's rendering stays short.
  EXPECT_LT(describe_bolt_value(Value(List(10'000, Value("some text")))).size(), 300u);
}

// ---------------------------------------------------------------------------
// Framing

TEST(BoltFraming, ChunksAndKeepAlives) {
  EXPECT_EQ(frame_message("\xB0\x0F"), std::string("\x00\x02\xB0\x0F\x00\x00", 6));
  const std::string big(bolt::kMaxChunk + 1, 'x');
  const std::string framed = frame_message(big);
  ASSERT_EQ(framed.size(), big.size() + 6);
  EXPECT_EQ(framed.substr(0, 2), "\xFF\xFF");
  EXPECT_EQ(framed.substr(2 + bolt::kMaxChunk, 4), std::string("\x00\x01x\x00", 4));

  // Keep-alives before and between messages, and bytes arriving one at a time.
  const std::string stream = std::string("\x00\x00", 2) + frame_message("ab") + std::string("\x00\x00\x00\x00", 4) +
                             std::string(
                                 "\x00\x01"
                                 "c"
                                 "\x00\x01"
                                 "d"
                                 "\x00\x00",
                                 8);
  MessageAssembler a;
  std::vector<std::string> got;
  for (char c : stream) {
    a.feed(std::string_view(&c, 1));
    for (auto m = a.next(); m && *m; m = a.next()) got.push_back(**m);
  }
  EXPECT_EQ(got, (std::vector<std::string>{"ab", "cd"}));
  EXPECT_FALSE(a.mid_message());
  a.feed(
      std::string_view("\x00\x05"
                       "ab",
                       4));
  auto partial = a.next();
  ASSERT_TRUE(partial);
  EXPECT_FALSE(*partial);
  EXPECT_TRUE(a.mid_message());

  auto m = decode_message("\x01");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().display(), "Bolt query failed: malformed Bolt message: a Integer instead of a message structure");
}

// A message may fill its bound exactly; the chunk header that would take it
// past is refused before its bytes arrive.
TEST(BoltFraming, OneMessageIsBounded) {
  struct Case {
    const char* name;
    std::string stream;
    bool refused;
  };
  const Case cases[] = {
      {"exactly the bound in one chunk", std::string("\x00\x08", 2) + std::string(8, 'x') + std::string(2, '\0'),
       false},
      {"exactly the bound in chunks",
       std::string("\x00\x05", 2) + "xxxxx" + std::string("\x00\x03", 2) + "xxx" + std::string(2, '\0'), false},
      {"one byte more, header only", std::string("\x00\x05", 2) + "xxxxx" + std::string("\x00\x04", 2), true},
      {"one chunk above", std::string("\x00\x09", 2), true},
  };
  for (const Case& c : cases) {
    MessageAssembler a(8);
    a.feed(c.stream);
    auto m = a.next();
    if (c.refused) {
      ASSERT_FALSE(m) << c.name;
      EXPECT_EQ(m.error().display(), "Bolt query failed: one Bolt message exceeds 64 MiB") << c.name;
    } else {
      ASSERT_TRUE(m && *m) << c.name;
      EXPECT_EQ(**m, std::string(8, 'x')) << c.name;
    }
  }
  // The bound is per message: each of many messages may fill it.
  MessageAssembler a(4);
  for (int i = 0; i < 3; ++i) a.feed(frame_message("abcd"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.next().value(), "abcd");
}

TEST(BoltUri, DriverReading) {
  auto a = parse_bolt_uri("neo4j+s://db.example:7000");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "db.example");
  EXPECT_EQ(a->port, 7000);
  EXPECT_TRUE(a->tls);
  EXPECT_TRUE(a->routing);
  a = parse_bolt_uri("bolt://[::1]");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->host, "[::1]");
  EXPECT_EQ(a->port, 7687);
  EXPECT_FALSE(a->tls);
  EXPECT_EQ(test_support::error_of(parse_bolt_uri("bolt://localhost/db")).text(), "Bolt URI must not have a path");
  EXPECT_EQ(test_support::error_of(parse_bolt_uri("bolt://u:p@localhost")).text(),
            "Bolt URI must not carry user information");
  EXPECT_EQ(test_support::error_of(parse_bolt_uri("bolt:///x")).text(), "Bolt URI has no host");
}

// ---------------------------------------------------------------------------
// Against the test server

std::string local_uri(const BoltTestServer& s) { return fmt::format("bolt://127.0.0.1:{}", s.port()); }

TEST(BoltClientPlain, ConstructionFollowsTheEndpointPolicy) {
  struct Case {
    std::string_view uri;
    std::string_view display;
  };
  const Case cases[] = {
      {"bolt://10.0.0.1:7687", "invalid client configuration: plain remote connections are forbidden; use mutual TLS"},
      {"bolt://db.example", "invalid client configuration: plain remote connections are forbidden; use mutual TLS"},
      {"bolt+s://localhost", "invalid client configuration: plain local endpoint must use bolt"},
      {"neo4j://localhost", "invalid client configuration: plain local endpoint must use bolt"},
  };
  for (const Case& c : cases) {
    auto client = BoltClient::new_(c.uri);
    ASSERT_FALSE(client) << c.uri;
    EXPECT_EQ(client.error().display(), c.display);
  }
  for (std::string_view uri : {"bolt://localhost", "bolt://LOCALHOST:1", "bolt://127.255.0.7", "bolt://[::1]:7687"}) {
    EXPECT_TRUE(BoltClient::new_(uri)) << uri;
  }
  auto mtls = BoltClient::with_mtls("bolt://localhost", TlsFiles{"a", "b", "c"});
  ASSERT_FALSE(mtls);
  EXPECT_EQ(mtls.error().display(), "invalid client configuration: mutual-TLS Bolt URLs must use bolt+s or neo4j+s");
}

TEST(BoltClientPlain, QueriesNeedAProjectBeforeAnyConnection) {
  BoltTestServer server;
  auto client = BoltClient::new_(local_uri(server));
  ASSERT_TRUE(client);
  Query q;
  q.cypher = "RETURN 1";
  auto r = client->query(std::move(q));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid client configuration: Bolt queries require a project ID");
  Query blank = project_query("  ");
  EXPECT_EQ(test_support::error_of(client->query(std::move(blank))).text(), "Cypher is empty");
  Query big = project_query("RETURN $p");
  big.parameters["p"] = nlohmann::json::parse("9223372036854775808");
  EXPECT_EQ(test_support::error_of(client->query(std::move(big))).text(), "unsigned parameter exceeds i64");
  EXPECT_EQ(server.connections(), 0);
}

TEST(BoltClientPlain, RoundTripOfEveryKind) {
  BoltTestServer server;
  const List record = {
      Value(),
      Value(false),
      Value(std::numeric_limits<std::int64_t>::min()),
      Value(-0.5),
      Value(packstream::Bytes{1, 2}),
      Value("text"),
      Value(List{Value(1), Value("x")}),
      Value(Map{{"b", 1}, {"a", 2}}),
      st(bolt::kDate, {Value(-1)}),
      st(bolt::kLocalTime, {Value(std::int64_t{3'600'500'000'000})}),
      st(bolt::kTime, {Value(5), Value(-3600)}),
      st(bolt::kLocalDateTime, {Value(86400), Value(7)}),
      st(bolt::kDateTime, {Value(1000), Value(5), Value(19800)}),
      st(bolt::kDateTimeZoneId, {Value(-5), Value(0), Value("Europe/Zurich")}),
      st(bolt::kDuration, {Value(1), Value(2), Value(3), Value(4)}),
      node("n:a", {Value("Person")}, {{"name", Value("Ada")}}),
      st(bolt::kRelationship,
         {Value(1), Value(2), Value(3), Value("KNOWS"), Value(Map{{"w", 1.5}}), Value("r"), Value("n:a"), Value("b")}),
      st(bolt::kPath,
         {Value(List{node("a", {}, {}), node("b", {}, {})}), Value(List{unbound("r", "T")}), Value(List{1, 1})}),
  };
  std::vector<std::string> fields;
  for (std::size_t i = 0; i < record.size(); ++i) fields.push_back(fmt::format("c{}", i));
  server.set_handler([&](const RunRequest&) {
    Script s;
    s.fields = fields;
    s.records = {record, record};
    s.run_metadata = {{"t_first", Value(3)}};
    s.summary = {{"bookmark", Value("qv:7:12")},
                 {"t_last", Value(4)},
                 {"stats", Value(Map{{"nodes-created", 2}, {"properties-set", 3}})}};
    return s;
  });
  auto client = BoltClient::new_(local_uri(server));
  ASSERT_TRUE(client);
  Query q = project_query("MATCH (n) RETURN n");
  q.bookmark = types::Bookmark{3, 41};
  q.parameters["big"] = nlohmann::json::parse("9223372036854775807");
  q.parameters["neg"] = -3;
  q.parameters["f"] = 0.25;
  q.parameters["s"] = "x";
  q.parameters["n"] = nullptr;
  q.parameters["b"] = true;
  q.parameters["l"] = nlohmann::json::parse(R"([1,"a",[null]])");
  q.parameters["m"] = nlohmann::json::parse(R"({"k":{"v":1}})");
  auto r = client->query(std::move(q));
  ASSERT_TRUE(r) << r.error().display();

  ASSERT_EQ(server.runs().size(), 1u);
  const RunRequest run = server.runs()[0];
  EXPECT_EQ(run.query, "MATCH (n) RETURN n");
  EXPECT_EQ(*find(run.extra, "db"), Value(kProject));
  EXPECT_EQ(*find(run.extra, "bookmarks"), Value(List{Value("qv:3:41")}));
  const Map expected_params = {
      {"b", Value(true)},
      {"big", Value(std::numeric_limits<std::int64_t>::max())},
      {"f", Value(0.25)},
      {"l", Value(List{1, Value("a"), Value(List{Value()})})},
      {"m", Value(Map{{"k", Value(Map{{"v", 1}})}})},
      {"n", Value()},
      {"neg", Value(-3)},
      {"s", Value("x")},
  };
  EXPECT_EQ(run.parameters, expected_params);
  ASSERT_EQ(server.hellos().size(), 1u);
  EXPECT_EQ(*find(server.hellos()[0], "user_agent"), Value("quorvanta/1.0"));
  EXPECT_EQ(find(server.hellos()[0], "scheme"), nullptr);  // LOGON carries it from 5.1 on
  EXPECT_EQ(server.received_tags(), (std::vector<std::uint8_t>{bolt::kHello, bolt::kLogon, bolt::kRun, bolt::kPull}));

  ASSERT_EQ(r->columns.size(), record.size());
  EXPECT_EQ(r->columns[0], (server::QueryColumn{"c0", "ANY", true}));
  ASSERT_EQ(r->rows.size(), 2u);
  ASSERT_EQ(r->rows[0].size(), record.size());
  for (std::size_t i = 0; i < record.size(); ++i) EXPECT_EQ(r->rows[0][i], *bolt_to_typed(record[i])) << i;
  EXPECT_EQ(r->rows[0][2].to_json(), R"({"type":"integer","value":"-9223372036854775808"})");
  EXPECT_FALSE(r->catalog);
  EXPECT_EQ(r->summary.bookmark, (types::Bookmark{7, 12}));
  const auto& s = r->summary.statistics;
  EXPECT_EQ(s.elapsed_ms, 7u);
  EXPECT_EQ(s.elapsed_us, 7000u);
  EXPECT_EQ(s.updates, 5u);
  EXPECT_EQ(s.rows, 2u);
  EXPECT_EQ(s.nodes, 2u * 3u);  // the node column and the path's two
  EXPECT_EQ(s.edges, 2u * 2u);  // the relationship column and the path's one
  EXPECT_FALSE(r->summary.truncated);
  EXPECT_FALSE(r->summary.truncation_reason);
}

TEST(BoltClientPlain, BookmarksAndShortRecords) {
  BoltTestServer server;
  std::vector<Map> summaries = {{{"bookmark", Value("other:7")}}, {}, {{"bookmark", Value("qv:1:2:3")}}};
  std::size_t call = 0;
  server.set_handler([&](const RunRequest&) {
    Script s;
    s.fields = {"a", "b"};
    s.records = {List{Value(1)}};  // a key without a value is left out
    s.summary = summaries[call++];
    return s;
  });
  auto client = BoltClient::new_(local_uri(server));
  ASSERT_TRUE(client);
  // The server's bookmark replaces the one sent; an unparsable one gives none.
  Query q = project_query("RETURN 1");
  q.bookmark = types::Bookmark{2, 9};
  auto r = client->query(q);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->summary.bookmark);
  EXPECT_EQ(r->rows, (std::vector<Row>{{TypedValue::integer(1)}}));
  // No new bookmark: the one sent stays.
  r = client->query(q);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->summary.bookmark, (types::Bookmark{2, 9}));
  q.bookmark.reset();
  r = client->query(q);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->summary.bookmark);
  EXPECT_EQ(find(server.runs()[2].extra, "bookmarks"), nullptr);
  EXPECT_EQ(server.connections(), 1);  // one pooled connection served all three
}

TEST(BoltClientPlain, ServerFailureThenTheNextQueryWorks) {
  BoltTestServer server;
  bool fail_next = true;
  server.set_handler([&](const RunRequest&) {
    Script s;
    if (fail_next) {
      s.failure = Map{{"code", Value("Neo.ClientError.Statement.SyntaxError")}, {"message", Value("bad input")}};
    } else {
      s.fields = {"x"};
      s.records = {List{Value(1)}};
    }
    fail_next = false;
    return s;
  });
  auto client = BoltClient::new_(local_uri(server));
  ASSERT_TRUE(client);
  auto r = client->query(project_query("RETURN"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Bolt);
  EXPECT_EQ(r.error().display(), "Bolt query failed: Neo.ClientError.Statement.SyntaxError: bad input");
  r = client->query(project_query("RETURN 1"));
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->rows.size(), 1u);
  EXPECT_EQ(server.connections(), 1);
  EXPECT_EQ(server.received_tags(), (std::vector<std::uint8_t>{bolt::kHello, bolt::kLogon, bolt::kRun, bolt::kPull,
                                                               bolt::kReset, bolt::kRun, bolt::kPull}));

  // A failure while streaming records discards the rows.
  server.set_handler([&](const RunRequest&) {
    Script s;
    s.fields = {"x"};
    s.records = {List{Value(1)}};
    s.pull_failure = Map{{"code", Value("Neo.TransientError.General")}, {"message", Value("gone")}};
    return s;
  });
  r = client->query(project_query("RETURN 1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Bolt query failed: Neo.TransientError.General: gone");
}

// Threads sharing one client each get a connection of their own from the
// pool; idle connections are reused.
TEST(BoltClientPlain, ThreadsShareTheConnectionPool) {
  BoltTestServer server;
  server.set_handler([](const RunRequest& run) {
    Script s;
    s.fields = {"q"};
    s.records = {List{Value(run.query)}};
    return s;
  });
  auto client = BoltClient::new_(local_uri(server));
  ASSERT_TRUE(client);
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string text = fmt::format("RETURN {}", t * 10 + i);
        auto r = client->query(project_query(text));
        if (r && r->rows == std::vector<Row>{{TypedValue(text)}}) ++good;
      }
    });
  }
  for (auto& t : threads) test_support::join_within_bound(t, "a thread's queries");
  EXPECT_EQ(good.load(), 20);
  EXPECT_LE(server.connections(), 4);
  EXPECT_EQ(server.runs().size(), 20u);
}

TEST(BoltClientPlain, ResultLimitsAreCheckedOnTheFinishedResult) {
  BoltTestServer server;
  server.set_handler([](const RunRequest&) {
    Script s;
    s.fields = {"x"};
    for (int i = 0; i < 10; ++i) s.records.push_back(List{node(fmt::format("n{}", i), {}, {})});
    return s;
  });
  auto client = BoltClient::new_(local_uri(server));
  ASSERT_TRUE(client);
  Query q = project_query("MATCH (n) RETURN n");
  q.limits.rows = 10;
  q.limits.nodes = 10;
  auto r = client->query(q);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->summary.statistics.nodes, 10u);
  q.limits.rows = 9;
  r = client->query(q);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "database query failed with RESULT_BUDGET_EXCEEDED: query result exceeds the caller's rows limit (10/9)");
  q.limits.rows = 10;
  q.limits.nodes = 3;
  EXPECT_EQ(test_support::error_of(client->query(q)).message(), "query result exceeds the caller's nodes limit (10/3)");
}

TEST(BoltClientPlain, UnsupportedValueFailsTheQuery) {
  BoltTestServer server;
  server.set_handler([](const RunRequest&) {
    Script s;
    s.fields = {"p"};
    s.records = {List{st(bolt::kPoint2D, {Value(7203), Value(1.0), Value(2.0)})}};
    return s;
  });
  auto client = BoltClient::new_(local_uri(server));
  auto r = client->query(project_query("RETURN point({x: 1, y: 2})"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "unsupported Bolt value: Point2D { srid: 7203, x: 1, y: 2 }");
}

TEST(BoltClientPlain, Bolt50AuthenticatesInHello) {
  testing::ServerOptions o;
  o.handshake_reply = std::string("\x00\x00\x00\x05", 4);
  BoltTestServer server(o);
  auto client = BoltClient::new_(local_uri(server));
  ASSERT_TRUE(client->query(project_query("RETURN 1")));
  ASSERT_EQ(server.hellos().size(), 1u);
  EXPECT_EQ(*find(server.hellos()[0], "scheme"), Value("none"));
  EXPECT_EQ(server.received_tags(), (std::vector<std::uint8_t>{bolt::kHello, bolt::kRun, bolt::kPull}));
}

// A broken or hostile server gives a clear error: never a crash, never a hang.
TEST(BoltClientPlain, MalformedServersFailClearly) {
  struct Case {
    const char* name;
    std::string handshake;  // empty: the ordinary one
    std::optional<Map> hello_failure;
    std::optional<std::string> raw;
    bool stall;
    std::string display;
  };
  const std::string garbage_marker = frame_message(std::string("\xB1\x71\x91\xC4", 4));
  const std::string nested = frame_message(std::string("\xB1\x71", 2) + std::string(200, '\x91') + "\xC0");
  const Case cases[] = {
      {"no version",
       std::string(4, '\0'),
       {},
       {},
       false,
       "Bolt query failed: the server supports none of the Bolt versions 5.0 to 5.4"},
      {"http",
       "HTTP",
       {},
       {},
       false,
       "Bolt query failed: the server chose a Bolt version that was not offered: 48545450"},
      {"newer minor",
       std::string("\x00\x00\x07\x05", 4),
       {},
       {},
       false,
       "Bolt query failed: the server chose a Bolt version that was not offered: 00000705"},
      {"hello refused",
       "",
       Map{{"code", Value("Neo.ClientError.Security.Unauthorized")}, {"message", Value("no")}},
       {},
       false,
       "Bolt query failed: the server refused HELLO: Neo.ClientError.Security.Unauthorized: no"},
      {"bad marker",
       "",
       {},
       garbage_marker,
       false,
       "Bolt query failed: malformed Bolt message: unknown PackStream marker 0xC4 at byte 3"},
      {"too deep",
       "",
       {},
       nested,
       false,
       "Bolt query failed: malformed Bolt message: PackStream nesting deeper than 128 levels at byte 130"},
      {"not a structure",
       "",
       {},
       frame_message("\x01"),
       false,
       "Bolt query failed: malformed Bolt message: a Integer instead of a message structure"},
      {"record for run",
       "",
       {},
       frame_message(std::string("\xB1\x71\x90", 3)),
       false,
       "Bolt query failed: unexpected Bolt message 0x71 with 1 fields in reply to RUN"},
      {"truncated chunk then close",
       "",
       {},
       std::string("\x00\x10\xB1\x70", 4),
       false,
       "Bolt query failed: connection closed by the server"},
      {"truncated chunk then silence",
       "",
       {},
       std::string("\x00\x10\xB1\x70", 4),
       true,
       "Bolt query failed: reading from the server timed out after 300 ms"},
      {"no end of message then silence",
       "",
       {},
       std::string("\x00\x02\xB0\x70", 4),
       true,
       "Bolt query failed: reading from the server timed out after 300 ms"},
      {"silence", "", {}, std::string(), true, "Bolt query failed: reading from the server timed out after 300 ms"},
  };
  for (const Case& c : cases) {
    testing::ServerOptions o;
    if (!c.handshake.empty()) o.handshake_reply = c.handshake;
    o.hello_failure = c.hello_failure;
    BoltTestServer server(o);
    server.set_handler([&](const RunRequest&) {
      Script s;
      s.raw = c.raw;
      s.stall = c.stall;
      return s;
    });
    auto client = BoltClient::new_(local_uri(server));
    ASSERT_TRUE(client);
    // The short read limit only where the server is silent: one that answers
    // must never lose the race against it on a busy machine.
    client->set_timeouts(
        {std::chrono::seconds(60), c.stall ? std::chrono::milliseconds(300) : std::chrono::seconds(60)});
    auto r = test_support::within_bound([&] { return client->query(project_query("RETURN 1")); }, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), c.display) << c.name;
  }
}

TEST(BoltClientPlain, RefusedConnection) {
  std::uint16_t port = 0;
  {
    BoltTestServer server;
    port = server.port();
  }
  auto client = BoltClient::new_(fmt::format("bolt://127.0.0.1:{}", port));
  ASSERT_TRUE(client);
  auto r = client->query(project_query("RETURN 1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            fmt::format("Bolt query failed: cannot connect to 127.0.0.1:{}: Connection refused", port));
}

// ---------------------------------------------------------------------------
// Mutual TLS

TlsFiles tls_files(const std::filesystem::path& cert, const std::filesystem::path& key,
                   const std::filesystem::path& ca) {
  return TlsFiles{cert.string(), key.string(), ca.string()};
}

class BoltClientTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "qv-bolt-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    pki_ = new test_support::TestPki(test_support::make_test_pki(pattern));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(pki_->dir);
    delete pki_;
  }
  static testing::ServerOptions options() {
    testing::ServerOptions o;
    o.tls = true;
    o.pki = pki_;
    return o;
  }
  static TlsFiles files() { return tls_files(pki_->client_cert, pki_->client_key, pki_->ca_cert); }
  static inline test_support::TestPki* pki_ = nullptr;
};

TEST_F(BoltClientTls, QueriesRunOverMutualTls) {
  BoltTestServer server(options());
  server.set_handler([](const RunRequest&) {
    Script s;
    s.fields = {"x"};
    s.records = {List{Value("over TLS")}};
    return s;
  });
  for (const char* scheme : {"bolt+s://localhost", "neo4j+s://127.0.0.1"}) {
    auto client = BoltClient::with_mtls(fmt::format("{}:{}", scheme, server.port()), files());
    ASSERT_TRUE(client) << client.error().display();
    auto r = client->query(project_query("RETURN 'over TLS'"));
    ASSERT_TRUE(r) << scheme << ": " << r.error().display();
    EXPECT_EQ(r->rows, (std::vector<Row>{{TypedValue(std::string("over TLS"))}}));
  }
  EXPECT_EQ(server.tls_refusals(), 0);
}

// Over TLS too, a server that never finishes meets the deadline, and a
// large answer arrives whole through the non-blocking socket.
TEST_F(BoltClientTls, TheDeadlineHoldsOverTls) {
  using namespace std::chrono_literals;
  BoltTestServer server(options());
  const std::string keep_alive(2, '\0');
  std::atomic<bool> endless{true};
  server.set_handler([&](const RunRequest&) {
    Script s;
    if (endless) {
      s.raw = "";
      s.endless = [&] { return keep_alive; };
      s.pace = 10ms;
      return s;
    }
    s.fields = {"x"};
    for (int i = 0; i < 64; ++i) s.records.push_back(List{Value(std::string(100'000, 'a'))});
    return s;
  });
  auto client = BoltClient::with_mtls(fmt::format("bolt+s://localhost:{}", server.port()), files());
  ASSERT_TRUE(client) << client.error().display();
  client->set_timeouts({5000ms, 300ms});
  auto r = test_support::within_bound([&] { return client->query(project_query("RETURN 1")); }, "the endless query");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Bolt query failed: reading from the server timed out after 300 ms");
  endless = false;
  client->set_timeouts({5000ms, 60'000ms});
  r = test_support::within_bound([&] { return client->query(project_query("RETURN 1")); }, "the large query");
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->rows.size(), 64u);
}

TEST_F(BoltClientTls, WrongAuthorityOrClientCertificateIsRefused) {
  BoltTestServer server(options());
  const std::string uri = fmt::format("bolt+s://localhost:{}", server.port());
  // The server's certificate is not signed by the authority the client trusts.
  auto client = BoltClient::with_mtls(uri, tls_files(pki_->client_cert, pki_->client_key, pki_->other_ca_cert));
  ASSERT_TRUE(client);
  auto r = client->query(project_query("RETURN 1"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            fmt::format("Bolt query failed: TLS handshake with localhost:{} failed: server certificate: self-signed "
                        "certificate in certificate chain",
                        server.port()));
  EXPECT_EQ(server.runs().size(), 0u);

  // Client certificates the server does not accept: another authority's, an expired one.
  const std::pair<TlsFiles, std::string_view> refused[] = {
      {tls_files(pki_->other_client_cert, pki_->other_client_key, pki_->ca_cert), "alert unknown ca"},
      {tls_files(pki_->expired_client_cert, pki_->expired_client_key, pki_->ca_cert), "alert certificate expired"}};
  for (const auto& [f, alert] : refused) {
    auto c = BoltClient::with_mtls(uri, f);
    ASSERT_TRUE(c) << c.error().display();
    r = c->query(project_query("RETURN 1"));
    ASSERT_FALSE(r) << f.certificate;
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Bolt);
    EXPECT_THAT(r.error().display(), HasSubstr("Bolt query failed: reading the Bolt handshake failed: TLS: "));
    EXPECT_THAT(r.error().display(), HasSubstr(alert));
  }
  EXPECT_EQ(server.runs().size(), 0u);

  // A missing client certificate is refused before any connection.
  auto missing = BoltClient::with_mtls(uri, tls_files(pki_->dir / "absent.pem", pki_->client_key, pki_->ca_cert));
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().display(),
              HasSubstr(fmt::format("invalid client configuration: cannot inspect TLS file {}/absent.pem",
                                    pki_->dir.string())));
  // Plain Bolt against the TLS server cannot get past the handshake.
  auto plain = BoltClient::new_(fmt::format("bolt://localhost:{}", server.port()));
  ASSERT_TRUE(plain);
  plain->set_timeouts({std::chrono::milliseconds(2000), std::chrono::milliseconds(2000)});
  EXPECT_FALSE(plain->query(project_query("RETURN 1")));
  EXPECT_EQ(server.runs().size(), 0u);
}

}  // namespace
}  // namespace qv::client

namespace qv::client {
namespace {

std::string msg(std::uint8_t tag, packstream::List fields) {
  std::string body;
  EXPECT_TRUE(packstream::encode(body, packstream::Value(packstream::Structure{tag, std::move(fields)})));
  return frame_message(body);
}

// Sessions replayed from fixed server bytes: what the test server does not
// send, such as a PULL answered in several parts.
TEST(BoltSessionReplay, PartialPullsAndEndsOfStream) {
  using packstream::Map;
  using packstream::Value;
  const std::string greet = msg(bolt::kSuccess, {Value(Map{})}) + msg(bolt::kSuccess, {Value(Map{})});
  const std::string run = msg(bolt::kSuccess, {Value(Map{{"fields", Value(packstream::List{Value("x")})}})});
  Query q;
  q.cypher = "RETURN 1";
  q.project_id = *types::ProjectId::parse("0b7c6a1e-3f5d-4c2b-9a8e-1d2c3b4a5f60");
  const std::string more = greet + run + msg(bolt::kRecord, {Value(packstream::List{Value(1)})}) +
                           msg(bolt::kSuccess, {Value(Map{{"has_more", Value(true)}})}) +
                           msg(bolt::kRecord, {Value(packstream::List{Value(2)})}) +
                           msg(bolt::kSuccess, {Value(Map{{"bookmark", Value("qv:1:1")}})});
  auto r = replay_bolt_session(more, 4, q);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(r->rows.size(), 2u);
  EXPECT_EQ(r->summary.bookmark, (types::Bookmark{1, 1}));

  // Every proper prefix of the session ends the connection too early.
  for (std::size_t cut = 0; cut < more.size(); ++cut) {
    auto p = replay_bolt_session(std::string_view(more).substr(0, cut), 4, q);
    ASSERT_FALSE(p) << cut;
    EXPECT_EQ(p.error().display(), "Bolt query failed: connection closed by the server") << cut;
  }
}

// Servers that keep a query going without finishing it. Each answers RUN
// and then sends its pieces until the client goes away.
Script never_ending(std::string start, std::string piece, std::chrono::milliseconds pace) {
  Script s;
  s.raw = std::move(start);
  s.endless = [piece = std::move(piece)] { return piece; };
  s.pace = pace;
  return s;
}

std::string run_success() { return msg(bolt::kSuccess, {Value(Map{{"fields", Value(packstream::List{Value("x")})}})}); }

Query project_query_of(std::string text) {
  Query q;
  q.cypher = std::move(text);
  q.project_id = *types::ProjectId::parse("0b7c6a1e-3f5d-4c2b-9a8e-1d2c3b4a5f60");
  return q;
}

// Keep-alives and bytes that trickle in never hold a query past its
// deadline: the client's time-out bounds the whole exchange, not each read.
TEST(BoltClientHostile, AnswersThatNeverEndMeetTheDeadline) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string start;
    std::string piece;
  };
  const Case cases[] = {
      {"keep-alives instead of a reply", "", std::string(2, '\0')},
      {"keep-alives between records", run_success(), std::string(2, '\0')},
      {"a byte at a time inside a chunk", run_success() + "\xFF\xFF", "a"},
      {"records at a trickle", run_success(), msg(bolt::kRecord, {Value(packstream::List{Value(1)})})},
  };
  for (const Case& c : cases) {
    BoltTestServer server;
    server.set_handler([&](const RunRequest&) { return never_ending(c.start, c.piece, 10ms); });
    auto client = BoltClient::new_(fmt::format("bolt://127.0.0.1:{}", server.port()));
    ASSERT_TRUE(client);
    client->set_timeouts({2000ms, 300ms});
    auto r = test_support::within_bound([&] { return client->query(project_query_of("RETURN 1")); }, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().display(), "Bolt query failed: reading from the server timed out after 300 ms") << c.name;
  }
}

// A message that never ends is refused at its bound, not held.
TEST(BoltClientHostile, OneMessageIsBoundedAt64MiB) {
  using namespace std::chrono_literals;
  BoltTestServer server;
  const std::string chunk = "\xFF\xFF" + std::string(bolt::kMaxChunk, 'a');
  server.set_handler([&](const RunRequest&) { return never_ending(run_success() + chunk, chunk, 0ms); });
  auto client = BoltClient::new_(fmt::format("bolt://127.0.0.1:{}", server.port()));
  ASSERT_TRUE(client);
  auto r =
      test_support::within_bound([&] { return client->query(project_query_of("RETURN 1")); }, "the endless message");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "Bolt query failed: one Bolt message exceeds 64 MiB");
}

// The caller's rows and bytes limits stop an endless stream of records as
// they arrive, with the error the finished result would get.
TEST(BoltClientHostile, ResultLimitsStopRecordsAsTheyArrive) {
  using namespace std::chrono_literals;
  const std::string record = msg(bolt::kRecord, {Value(packstream::List{Value("0123456789")})});
  // One row's JSON: ["0123456789" as a typed string], and a comma between rows.
  const std::string row_json = R"([{"type":"string","value":"0123456789"}])";
  QueryResult head;
  head.columns.push_back(server::QueryColumn{"x", "ANY", true});
  const std::size_t base = head.to_json().size();
  const std::size_t rows_to_pass = (1000 - base + 1) / (row_json.size() + 1);
  const std::size_t bytes_at_stop = base + (rows_to_pass + 1) * (row_json.size() + 1) - 1;
  struct Case {
    const char* name;
    std::uint64_t rows;
    std::uint64_t bytes;
    std::string message;
  };
  const Case cases[] = {
      {"rows", 5, server::kNoLimit, "query result exceeds the caller's rows limit (6/5)"},
      {"bytes", server::kNoLimit, 1000,
       fmt::format("query result exceeds the caller's bytes limit ({}/1000)", bytes_at_stop)},
  };
  for (const Case& c : cases) {
    BoltTestServer server;
    server.set_handler([&](const RunRequest&) { return never_ending(run_success(), record, 0ms); });
    auto client = BoltClient::new_(fmt::format("bolt://127.0.0.1:{}", server.port()));
    ASSERT_TRUE(client);
    Query q = project_query_of("RETURN 1");
    q.limits.rows = c.rows;
    q.limits.bytes = c.bytes;
    auto r = test_support::within_bound([&] { return client->query(q); }, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Database) << c.name << ": " << r.error().display();
    EXPECT_EQ(r.error().code(), "RESULT_BUDGET_EXCEEDED") << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
    // The stopped exchange leaves nothing behind: the next query runs on a
    // fresh connection.
    server.set_handler([](const RunRequest&) { return Script{}; });
    EXPECT_TRUE(client->query(project_query_of("RETURN 1"))) << c.name;
    EXPECT_EQ(server.connections(), 2) << c.name;
  }
}

// Without a bytes limit of the caller's, the client's own bound stops an
// endless stream of records; a caller's bytes limit, larger or smaller,
// takes its place.
TEST(BoltClientHostile, ResultsWithoutABytesLimitAreBoundedByTheClient) {
  const std::string record = msg(bolt::kRecord, {Value(packstream::List{Value("0123456789")})});
  const std::string row_json = R"([{"type":"string","value":"0123456789"}])";
  QueryResult head;
  head.columns.push_back(server::QueryColumn{"x", "ANY", true});
  const std::size_t base = head.to_json().size();
  const auto stop_past = [&](std::size_t bound) {
    const std::size_t rows_to_pass = (bound - base + 1) / (row_json.size() + 1);
    return base + (rows_to_pass + 1) * (row_json.size() + 1) - 1;
  };
  struct Case {
    const char* name;
    std::uint64_t caller_bytes;
    std::string message;
  };
  const Case cases[] = {
      {"no caller limit", server::kNoLimit,
       fmt::format("query result exceeds the client's default bytes limit ({}/4000); "
                   "a bytes limit of the query's own raises it",
                   stop_past(4000))},
      {"a larger caller limit", 9000,
       fmt::format("query result exceeds the caller's bytes limit ({}/9000)", stop_past(9000))},
      {"a smaller caller limit", 1000,
       fmt::format("query result exceeds the caller's bytes limit ({}/1000)", stop_past(1000))},
  };
  for (const Case& c : cases) {
    BoltTestServer server;
    server.set_handler(
        [&](const RunRequest&) { return never_ending(run_success(), record, std::chrono::milliseconds(0)); });
    auto client = BoltClient::new_(fmt::format("bolt://127.0.0.1:{}", server.port()));
    ASSERT_TRUE(client);
    client->set_default_result_bytes(4000);
    Query q = project_query_of("RETURN 1");
    q.limits.bytes = c.caller_bytes;
    auto r = test_support::within_bound([&] { return client->query(q); }, c.name);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().code(), "RESULT_BUDGET_EXCEEDED") << c.name;
    EXPECT_EQ(r.error().message(), c.message) << c.name;
  }
  // A finished result within the bound is whole.
  BoltTestServer server;
  server.set_handler([](const RunRequest&) { return Script{}; });
  auto client = BoltClient::new_(fmt::format("bolt://127.0.0.1:{}", server.port()));
  ASSERT_TRUE(client);
  client->set_default_result_bytes(4000);
  EXPECT_TRUE(client->query(project_query_of("RETURN 1")));
}

}  // namespace
}  // namespace qv::client

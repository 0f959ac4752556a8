#include "client/http_client.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/ssl.h>

#include "client/test_http_server.h"
#include "support/bounded_wait.h"
#include "support/result_check.h"
#include "support/test_pki.h"

namespace qv::client {

using query::ClientError;
using query::ClientResult;
using query::Query;
using query::QueryLimits;
using query::QueryResult;
namespace {

namespace fs = std::filesystem;
using test_support::HttpRequest;
using test_support::HttpResponse;
using test_support::http_response;
using test_support::TestHttpServer;

constexpr const char* kRequestId = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

std::string schema(const std::vector<std::string>& names) {
  nlohmann::json columns = nlohmann::json::array();
  for (const auto& n : names) columns.push_back({{"name", n}, {"value_type", "ANY"}, {"nullable", true}});
  return nlohmann::json({{"type", "schema"}, {"request_id", kRequestId}, {"columns", columns}}).dump();
}

// One batch of one row whose columns hold the given typed-value texts.
std::string batch(const std::vector<std::string>& values) {
  std::string out =
      fmt::format(R"({{"type":"batch","request_id":"{}","sequence":0,"row_count":1,"columns":[)", kRequestId);
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += fmt::format(R"({{"name":"c{}","value_type":"ANY","values":[{}]}})", i, values[i]);
  }
  return out + "]}";
}

std::string summary(std::uint64_t term, std::uint64_t index) {
  return fmt::format(
      R"({{"type":"summary","request_id":"{}","bookmark":{{"term":{},"index":{}}},"statistics":{{"elapsed_ms":2,"elapsed_us":2417,"rows":1,"nodes":0,"edges":0,"updates":3}},"truncated":false,"truncation_reason":null}})",
      kRequestId, term, index);
}

std::string error_event(std::string_view code, std::string_view message) {
  return fmt::format(
      R"({{"type":"error","request_id":"{}","code":"{}","message":"{}","retryable":true,"retry_after_ms":25}})",
      kRequestId, code, message);
}

Query query(std::string text) {
  Query q;
  q.cypher = std::move(text);
  return q;
}

// Answers every request with the same NDJSON body.
TestHttpServer::Handler answer(std::string body) {
  return [body = std::move(body)](const HttpRequest&) { return HttpResponse{http_response("200 OK", body)}; };
}

std::string base(const TestHttpServer& server, std::string_view host = "127.0.0.1") {
  return fmt::format("http://{}:{}", host, server.port());
}

TEST(ApiClient, PostsTheRequestToTheQueryEndpoint) {
  TestHttpServer server(answer(""));
  auto client = ApiClient::new_(base(server) + "/a/b?x=1#frag");
  ASSERT_TRUE(client) << client.error().display();
  EXPECT_EQ(client->endpoint(), base(server) + "/api/query");

  // The query text may hold what the limits member looks like.
  Query q = query(R"(RETURN $a, ',"limits":{' AS x)");
  const nlohmann::json parameters = nlohmann::json::parse(
      R"({"z":null,"b":true,"i":-9223372036854775808,"u":18446744073709551615,"f":1.5,"s":"é\u0000\"",
          "l":[1,[2,{"k":"v"}]],"m":{"y":1,"x":[]}})");
  for (const auto& [k, v] : parameters.items()) q.parameters[k] = v;
  q.project_id = types::ProjectId{types::Uuid::parse("6ba7b810-9dad-11d1-80b4-00c04fd430c8").value()};
  q.bookmark = types::Bookmark{3, 41};
  auto result = client->query(std::move(q));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(*result, QueryResult{});

  Query limited = query("RETURN 1");
  limited.limits.rows = 5;
  ASSERT_TRUE(client->query(std::move(limited)));

  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  const HttpRequest& r = requests[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/api/query");
  EXPECT_EQ(r.headers.at("accept"), "application/x-ndjson");
  EXPECT_EQ(r.headers.at("content-type"), "application/json");
  EXPECT_EQ(r.headers.count("expect"), 0u);

  const nlohmann::ordered_json body = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : body.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"request_id", "project_id", "query", "parameters", "consistency",
                                            "bookmark", "limits"}));
  EXPECT_EQ(body["project_id"], "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
  EXPECT_EQ(body["query"], R"(RETURN $a, ',"limits":{' AS x)");
  EXPECT_EQ(nlohmann::json(body["parameters"]), parameters);
  EXPECT_EQ(body["consistency"], "PUBLISHED");
  EXPECT_EQ(body["bookmark"].dump(), R"({"term":3,"index":41})");
  EXPECT_EQ(body["limits"].dump(), "{}");
  // Parameter names go in ascending byte order, values as given.
  EXPECT_NE(r.body.find(
                R"("parameters":{"b":true,"f":1.5,"i":-9223372036854775808,"l":[1,[2,{"k":"v"}]],"m":{"x":[],"y":1})"),
            std::string::npos)
      << r.body;

  const nlohmann::ordered_json second = nlohmann::ordered_json::parse(requests[1].body);
  EXPECT_EQ(second["limits"].dump(), R"({"rows":5})");
  EXPECT_EQ(second["project_id"], nullptr);
  EXPECT_EQ(second["bookmark"], nullptr);
  EXPECT_NE(second["request_id"], body["request_id"]);
}

TEST(ApiClient, TypedValuesOfEveryKindArriveUnchanged) {
  const std::string node = R"({"id":"n1","labels":["A","B"],"properties":{"p":{"type":"integer","value":"1"}}})";
  const std::string rel =
      R"({"id":"r1","source":"n1","target":"n2","relationship_type":"KNOWS","properties":{"w":{"type":"float","value":0.5}}})";
  const std::vector<std::string> values = {
      R"({"type":"null"})",
      R"({"type":"boolean","value":true})",
      R"({"type":"integer","value":"-9223372036854775808"})",
      R"({"type":"float","value":-1.5e-7})",
      R"({"type":"string","value":"é\n\""})",
      R"({"type":"bytes","value":[0,7,255]})",
      R"({"type":"date","value":-1})",
      R"({"type":"time","value":{"nanos":3600500000000,"offset_seconds":-3600}})",
      R"({"type":"date_time","value":{"seconds":5,"nanos":7,"timezone":"Europe/Paris"}})",
      R"({"type":"duration","value":{"months":1,"days":-2,"seconds":3,"nanos":-4}})",
      R"({"type":"vector","value":[1.0,2.5]})",
      R"({"type":"node","value":)" + node + "}",
      R"({"type":"relationship","value":)" + rel + "}",
      R"({"type":"path","value":{"nodes":[)" + node + "," + node + R"(],"relationships":[)" + rel + "]}}",
      R"({"type":"list","value":[{"type":"null"},{"type":"list","value":[]}]})",
      R"({"type":"map","value":{"a":{"type":"boolean","value":false},"b":{"type":"string","value":"x"}}})",
  };
  const std::string catalog =
      R"({"type":"catalog","project_id":null,"schema_revision":3,"labels":["A"],"relationship_types":[],"properties":["p"],"functions":[],"indexes":[]})";
  std::vector<std::string> names;
  for (std::size_t i = 0; i < values.size(); ++i) names.push_back(fmt::format("c{}", i));
  TestHttpServer server(answer(catalog + "\n" + schema(names) + "\n" + batch(values) + "\n" + summary(2, 9) + "\n"));
  auto result = ApiClient::new_(base(server, "localhost")).value().query(query("RETURN 1"));
  ASSERT_TRUE(result) << result.error().display();
  ASSERT_TRUE(result->catalog);
  EXPECT_EQ(result->catalog->schema_revision, 3u);
  ASSERT_EQ(result->columns.size(), values.size());
  ASSERT_EQ(result->rows.size(), 1u);
  ASSERT_EQ(result->rows[0].size(), values.size());
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_EQ(result->rows[0][i].to_json(), values[i]);
  EXPECT_EQ(result->summary.bookmark, (types::Bookmark{2, 9}));
  EXPECT_EQ(result->summary.statistics.updates, 3u);
}

TEST(ApiClient, StreamShapes) {
  const std::string one = batch({R"({"type":"integer","value":"1"})"});
  struct Case {
    const char* name;
    std::string body;
    std::size_t rows;   // when the query succeeds
    const char* error;  // display text, or its start when `prefix`
    bool prefix = false;
  };
  const Case cases[] = {
      {"crlf and blank lines", "\r\n" + schema({"x"}) + "\r\n\r\n\n" + one + "\r\n\r\n" + summary(1, 1) + "\r\n", 1,
       nullptr},
      {"last line without a line feed", schema({"x"}) + "\n" + one + "\n" + one, 2, nullptr},
      {"batch before schema", one + "\n" + schema({"x"}) + "\n", 1, nullptr},
      {"no summary", schema({"x"}) + "\n" + one + "\n", 1, nullptr},
      {"empty body", "", 0, nullptr},
      {"error after two batches",
       one + "\n" + one + "\n" + error_event("QUERY_SYNTAX", "bad input") + "\n" + one + "\n", 0,
       "database query failed with QUERY_SYNTAX: bad input"},
      {"result budget",
       one + "\n" + error_event("RESULT_BUDGET_EXCEEDED", "query result exceeds the rows limit") + "\n", 0,
       "database query failed with RESULT_BUDGET_EXCEEDED: query result exceeds the rows limit"},
      {"not json", one + "\n{\"type\":\"batch\"\n", 0, "query event decoding failed: ", true},
      // The whole body is read and decoded before its events count.
      {"error then a broken line", one + "\n" + error_event("QUERY_SYNTAX", "bad input") + "\n{\n", 0,
       "query event decoding failed: ", true},
      {"unknown event", "{\"type\":\"party\"}\n", 0, "query event decoding failed: ", true},
      {"trailing garbage", schema({"x"}) + " x\n", 0, "query event decoding failed: ", true},
      {"binary noise", std::string("\x00\xff\x01\n", 4), 0, "query event decoding failed: ", true},
      {"ragged batch",
       fmt::format(
           R"({{"type":"batch","request_id":"{}","sequence":0,"row_count":2,"columns":[{{"name":"x","value_type":"ANY","values":[{{"type":"null"}}]}}]}})",
           kRequestId) +
           "\n",
       0, "query result is malformed: column lengths do not match the batch row count"},
  };
  for (const Case& c : cases) {
    TestHttpServer server(answer(c.body));
    auto result = ApiClient::new_(base(server)).value().query(query("RETURN 1"));
    if (c.error == nullptr) {
      ASSERT_TRUE(result) << c.name << ": " << result.error().display();
      EXPECT_EQ(result->rows.size(), c.rows) << c.name;
    } else {
      ASSERT_FALSE(result) << c.name;
      const std::string shown = result.error().display();
      if (c.prefix) {
        EXPECT_EQ(shown.rfind(c.error, 0), 0u) << c.name << ": " << shown;
      } else {
        EXPECT_EQ(shown, c.error) << c.name;
      }
    }
  }
  // The error event's retry facts come through.
  TestHttpServer server(answer(error_event("WRITE_ADMISSION_FULL", "busy") + "\n"));
  auto busy = ApiClient::new_(base(server)).value().query(query("RETURN 1"));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().kind(), ClientError::Kind::Database);
  EXPECT_EQ(busy.error().code(), "WRITE_ADMISSION_FULL");
  EXPECT_TRUE(busy.error().retryable());
  EXPECT_EQ(busy.error().retry_after_ms(), 25u);
}

TEST(ApiClient, FailedStatusesAndRedirectsAreErrors) {
  const std::string events = schema({"x"}) + "\n";
  struct Case {
    std::string response;
    const char* status;
  };
  const Case cases[] = {
      {http_response("404 Not Found", events), "404"},
      {http_response("500 Internal Server Error", "oops"), "500"},
      {"HTTP/1.1 302 Found\r\nLocation: /elsewhere\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", "302"},
      {"HTTP/1.1 307 Temporary Redirect\r\nLocation: http://127.0.0.2:1/api/query\r\nContent-Length: 0\r\n"
       "Connection: close\r\n\r\n",
       "307"},
      {http_response("204 No Content", ""), nullptr},
  };
  for (const Case& c : cases) {
    TestHttpServer server([&](const HttpRequest&) { return HttpResponse{c.response}; });
    auto result = ApiClient::new_(fmt::format("http://user:secret@127.0.0.1:{}/", server.port()))
                      .value()
                      .query(query("RETURN 1"));
    if (c.status == nullptr) {
      EXPECT_TRUE(result) << result.error().display();
    } else {
      ASSERT_FALSE(result) << c.status;
      EXPECT_EQ(result.error().kind(), ClientError::Kind::Http);
      EXPECT_NE(result.error().display().find(fmt::format("HTTP status {}", c.status)), std::string::npos)
          << result.error().display();
      // The URL's password is never shown.
      EXPECT_EQ(result.error().display().find("secret"), std::string::npos) << result.error().display();
    }
    // A redirect is never followed.
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(ApiClient, BrokenExchangesFailWithoutHanging) {
  using namespace std::chrono_literals;
  // Content-Length promises more than is sent before the server closes.
  {
    TestHttpServer server([](const HttpRequest&) {
      return HttpResponse{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n" + schema({"x"})};
    });
    auto result = ApiClient::new_(base(server)).value().query(query("RETURN 1"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ClientError::Kind::Io) << result.error().display();
    EXPECT_EQ(result.error().display().rfind("query stream I/O failed: ", 0), 0u);
  }
  // The stalled servers below wait until they are stopped: a client that
  // waited for them instead of timing out would hold the test to its limit.
  constexpr auto kForever = std::chrono::hours(24);
  // A server that stops halfway through a line is cut off by the time-out.
  {
    TestHttpServer server([](const HttpRequest&) {
      return HttpResponse{"HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n{\"type\":", kForever};
    });
    auto client = ApiClient::new_(base(server), 300ms);
    auto result = test_support::within_bound([&] { return client->query(query("RETURN 1")); }, "the cut-off line");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ClientError::Kind::Io) << result.error().display();
  }
  // A server that accepts the connection and never answers.
  {
    TestHttpServer server([](const HttpRequest&) { return HttpResponse{"", kForever}; });
    auto client = ApiClient::new_(base(server), 300ms);
    auto result = test_support::within_bound([&] { return client->query(query("RETURN 1")); }, "the silent server");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ClientError::Kind::Http) << result.error().display();
  }
  // Nothing listens.
  std::uint16_t closed_port;
  {
    TestHttpServer server(answer(""));
    closed_port = server.port();
  }
  auto refused = ApiClient::new_(fmt::format("http://127.0.0.1:{}/", closed_port)).value().query(query("RETURN 1"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::Http);
}

// A server that keeps the answer going without finishing it is cut off at
// the client's time-out for the whole exchange: in the head it is the
// exchange that failed, in the body the reading of it.
TEST(ApiClient, AnswersThatNeverEndMeetTheDeadline) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::string start;
    std::string piece;
    ClientError::Kind kind;
  };
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nConnection: close\r\n";
  const Case cases[] = {
      {"a header a byte at a time", head + "X-Slow: ", "a", ClientError::Kind::Http},
      {"header after header", head, "X-More: a\r\n", ClientError::Kind::Http},
      {"blank lines in the body", head + "\r\n", "\n", ClientError::Kind::Io},
      {"a line a byte at a time", head + "\r\n" + schema({"x"}) + "\n{", " ", ClientError::Kind::Io},
  };
  for (const Case& c : cases) {
    TestHttpServer server([&](const HttpRequest&) {
      HttpResponse r{c.start};
      r.endless = [&] { return c.piece; };
      r.pace = 10ms;
      return r;
    });
    auto client = ApiClient::new_(base(server), 300ms);
    auto result = test_support::within_bound([&] { return client->query(query("RETURN 1")); }, c.name);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().kind(), c.kind) << c.name << ": " << result.error().display();
    EXPECT_THAT(result.error().display(), ::testing::HasSubstr("timed out")) << c.name;
  }
}

// A failure after a success status line but before the head has ended is
// the exchange's, not the body's; a head cut off is never an empty result.
TEST(ApiClient, BrokenHeadAfterASuccessStatusIsHttp) {
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\n";
  const std::string cases[] = {
      head + "X-Huge: " + std::string(1 << 20, 'a') + "\r\n\r\n",
      head + "Content-Len",  // then the server closes
  };
  for (const std::string& response : cases) {
    TestHttpServer server([&](const HttpRequest&) { return HttpResponse{response}; });
    auto result = ApiClient::new_(base(server)).value().query(query("RETURN 1"));
    ASSERT_FALSE(result) << response.size();
    EXPECT_EQ(result.error().kind(), ClientError::Kind::Http) << result.error().display();
  }
}

// The caller's limits are applied as the events arrive, counted as the
// server counts them (each event line before the summary, with its line
// feed), so a server that does not stop at them is cut off, and an answer
// that keeps them exactly passes.
TEST(ApiClient, ResultLimitsStopAnAnswerAsItArrives) {
  const std::string one = batch({R"({"type":"integer","value":"1"})"});
  const std::string start =
      "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nConnection: close\r\n\r\n" + schema({"x"}) + "\n";
  struct Case {
    const char* name;
    QueryLimits limits;
    std::string error;
  };
  QueryLimits rows;
  rows.rows = 5;
  QueryLimits bytes;
  bytes.bytes = 1000;
  QueryLimits nodes;
  nodes.nodes = 2;
  const std::string node_batch = batch({R"({"type":"node","value":{"id":"n","labels":[],"properties":{}}})"});
  const Case cases[] = {
      {"rows", rows,
       "database query failed with RESULT_BUDGET_EXCEEDED: query result exceeds the caller's rows limit (6/5)"},
      {"bytes", bytes,
       fmt::format(
           "database query failed with RESULT_BUDGET_EXCEEDED: query result exceeds the caller's bytes limit ({}/1000)",
           schema({"x"}).size() + 1 + (one.size() + 1) * ((1000 - schema({"x"}).size() - 1) / (one.size() + 1) + 1))},
      {"nodes", nodes,
       "database query failed with RESULT_BUDGET_EXCEEDED: query result exceeds the caller's nodes limit (3/2)"},
  };
  for (const Case& c : cases) {
    const std::string piece = (std::string_view(c.name) == "nodes" ? node_batch : one) + "\n";
    TestHttpServer server([&](const HttpRequest&) {
      HttpResponse r{start};
      r.endless = [&] { return piece; };
      return r;
    });
    Query q = query("RETURN 1");
    q.limits = c.limits;
    auto result = ApiClient::new_(base(server)).value().query(q);
    ASSERT_FALSE(result) << c.name;
    EXPECT_EQ(result.error().display(), c.error) << c.name;
  }

  // Exactly at the limits: the schema and two batches, the summary not counted.
  const std::string body = schema({"x"}) + "\n" + one + "\n" + one + "\n" + summary(1, 2) + "\n";
  const std::uint64_t exact = schema({"x"}).size() + 1 + 2 * (one.size() + 1);
  for (std::uint64_t slack : {0, 1}) {
    TestHttpServer server(answer(body));
    Query q = query("RETURN 1");
    q.limits.rows = 2;
    q.limits.bytes = exact - slack;
    auto result = ApiClient::new_(base(server)).value().query(q);
    if (slack == 0) {
      ASSERT_TRUE(result) << result.error().display();
      EXPECT_EQ(result->rows.size(), 2u);
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(),
                fmt::format("query result exceeds the caller's bytes limit ({}/{})", exact, exact - 1));
    }
  }
}

TEST(ApiClient, InvalidQueriesNeverLeaveTheProcess) {
  TestHttpServer server(answer(""));
  auto client = ApiClient::new_(base(server));
  Query zero = query("RETURN 1");
  zero.limits.bytes = 0;
  EXPECT_EQ(test_support::error_of(client->query(std::move(zero))).display(),
            "invalid client configuration: query result limits must be non-zero");
  EXPECT_EQ(test_support::error_of(client->query(query(" \n"))).display(),
            "invalid client configuration: Cypher is empty");
  EXPECT_TRUE(server.requests().empty());
}

TEST(ApiClient, PlainClientsRefuseRemoteAndTlsEndpoints) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://localhost:1/", "invalid client configuration: plain local endpoint must use http"},
      {"http://db.example.com/",
       "invalid client configuration: plain remote connections are forbidden; use mutual TLS"},
      {"http://10.0.0.1:8080/", "invalid client configuration: plain remote connections are forbidden; use mutual TLS"},
      {"not a url", "invalid client configuration: relative URL without a base"},
  };
  for (const auto& [url, message] : cases) {
    auto client = ApiClient::new_(url);
    ASSERT_FALSE(client) << url;
    EXPECT_EQ(client.error().display(), message);
  }
  auto mtls = ApiClient::with_mtls("http://localhost/", TlsFiles{"a", "b", "c"});
  ASSERT_FALSE(mtls);
  EXPECT_EQ(mtls.error().display(), "invalid client configuration: mutual-TLS API URLs must use https");
}

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ApiClient, PlainClientIgnoresEnvironmentProxies) {
  TestHttpServer server(answer(schema({"x"}) + "\n"));
  // A proxy that would see the query if it were used.
  TestHttpServer proxy(answer(""));
  const std::string proxy_url = fmt::format("http://127.0.0.1:{}", proxy.port());
  ScopedEnv a("http_proxy", proxy_url), b("HTTP_PROXY", proxy_url), c("ALL_PROXY", proxy_url),
      d("all_proxy", proxy_url), e("no_proxy", ""), f("NO_PROXY", "");
  auto result = ApiClient::new_(base(server)).value().query(query("RETURN 1"));
  ASSERT_TRUE(result) << result.error().display();
  EXPECT_EQ(result->columns.size(), 1u);
  EXPECT_TRUE(proxy.requests().empty());
  EXPECT_EQ(server.requests().size(), 1u);
}

class MutualTls : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (fs::temp_directory_path() / "qv-mtls-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    pki_ = test_support::make_test_pki(dir_);
  }
  static void TearDownTestSuite() { fs::remove_all(dir_); }

  static TlsFiles files(const fs::path& cert, const fs::path& key, const fs::path& ca) {
    return TlsFiles{cert.string(), key.string(), ca.string()};
  }
  static TlsFiles good() { return files(pki_.client_cert, pki_.client_key, pki_.ca_cert); }

  static inline fs::path dir_;
  static inline test_support::TestPki pki_;
};

TEST_F(MutualTls, QueriesOverTls13WithAClientCertificate) {
  TestHttpServer server(answer(schema({"x"}) + "\n" + batch({R"({"type":"boolean","value":true})"}) + "\n"), pki_);
  for (const char* host : {"localhost", "127.0.0.1"}) {
    auto client = ApiClient::with_mtls(fmt::format("https://{}:{}/ignored?q#f", host, server.port()), good());
    ASSERT_TRUE(client) << client.error().display();
    auto result = client->query(query("RETURN true"));
    ASSERT_TRUE(result) << host << ": " << result.error().display();
    EXPECT_EQ(result->rows.size(), 1u);
    // A second query on the same client.
    auto again = client->query(query("RETURN true"));
    EXPECT_TRUE(again) << again.error().display();
  }
  EXPECT_EQ(server.requests().size(), 4u);
  EXPECT_EQ(server.requests()[0].target, "/api/query");
}

TEST_F(MutualTls, WrongTrustOrIdentityIsRefused) {
  TestHttpServer server(answer(""), pki_);
  const std::string url = fmt::format("https://127.0.0.1:{}/", server.port());
  // The built-in anchors are never consulted, not even through the
  // environment's pointers to them.
  ScopedEnv cert_file("SSL_CERT_FILE", pki_.ca_cert.string());
  ScopedEnv cert_dir("SSL_CERT_DIR", pki_.dir.string());
  const TlsFiles refused[] = {
      files(pki_.client_cert, pki_.client_key, pki_.other_ca_cert),              // wrong CA
      files(pki_.expired_client_cert, pki_.expired_client_key, pki_.ca_cert),    // expired client
      files(pki_.other_client_cert, pki_.other_client_key, pki_.other_ca_cert),  // unknown client, wrong CA
      files(pki_.other_client_cert, pki_.other_client_key, pki_.ca_cert),        // client of another CA
  };
  for (const TlsFiles& f : refused) {
    auto client = ApiClient::with_mtls(url, f);
    ASSERT_TRUE(client) << client.error().display();
    auto result = client->query(query("RETURN 1"));
    ASSERT_FALSE(result) << f.certificate << " / " << f.certificate_authority;
    EXPECT_EQ(result.error().kind(), ClientError::Kind::Http) << result.error().display();
    EXPECT_EQ(result.error().display().rfind("HTTP query failed: ", 0), 0u);
  }
  EXPECT_TRUE(server.requests().empty());
  // A name the server's certificate does not carry.
  auto misnamed = ApiClient::with_mtls(fmt::format("https://127.0.0.2:{}/", server.port()), good());
  ASSERT_TRUE(misnamed);
  EXPECT_FALSE(misnamed->query(query("RETURN 1")));
}

TEST_F(MutualTls, NothingBelowTls13) {
  TestHttpServer server(answer(""), pki_, {}, TLS1_2_VERSION);
  auto client = ApiClient::with_mtls(fmt::format("https://localhost:{}/", server.port()), good());
  ASSERT_TRUE(client);
  auto result = client->query(query("RETURN 1"));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind(), ClientError::Kind::Http) << result.error().display();
  EXPECT_NE(result.error().display().find("version"), std::string::npos) << result.error().display();
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(MutualTls, MaterialIsCheckedWhenTheClientIsBuilt) {
  const std::string url = "https://db.example.com/";
  const std::string missing = (dir_ / "missing.pem").string();
  auto no_cert = ApiClient::with_mtls(url, TlsFiles{missing, pki_.client_key.string(), pki_.ca_cert.string()});
  ASSERT_FALSE(no_cert);
  EXPECT_EQ(no_cert.error().display(), "invalid client configuration: cannot inspect TLS file " + missing +
                                           ": No such file or directory (os error 2)");
  const fs::path link = dir_ / "ca-link.pem";
  fs::create_symlink(pki_.ca_cert, link);
  auto linked = ApiClient::with_mtls(url, files(pki_.client_cert, pki_.client_key, link));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().display(),
            "invalid client configuration: TLS material is not a bounded regular file: " + link.string());
  // Certificate and key that do not belong together, or no key at all.
  for (const TlsFiles& f : {files(pki_.client_cert, pki_.other_client_key, pki_.ca_cert),
                            files(pki_.client_cert, pki_.client_cert, pki_.ca_cert)}) {
    auto client = ApiClient::with_mtls(url, f);
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind(), ClientError::Kind::Http) << client.error().display();
  }
  // A remote host is fine with mutual TLS; nothing is contacted when building.
  EXPECT_TRUE(ApiClient::with_mtls(url, good()));
}

TEST(EventLineReader, LinesUpTo64MiBIncludingTheLineFeed) {
  const std::string event = schema({"x"});
  auto line_of = [&](std::size_t total_with_lf) {
    std::string line = event;
    line.resize(total_with_lf - 1, ' ');  // white space may follow the value
    line.push_back('\n');
    return line;
  };
  for (std::size_t extra : {0, 1}) {
    const std::string line = line_of(kMaxEventLineBytes + extra);
    EventLineReader reader;
    ClientResult<void> fed;
    for (std::size_t at = 0; at < line.size() && fed; at += 8192) {
      fed = reader.feed(std::string_view(line).substr(at, 8192));
    }
    if (extra == 0) {
      ASSERT_TRUE(fed) << fed.error().display();
      EXPECT_EQ(std::move(reader).finish().value().size(), 1u);
    } else {
      ASSERT_FALSE(fed);
      EXPECT_EQ(fed.error().display(), "query result is malformed: one query event exceeds 64 MiB");
    }
  }
  // Without a line feed the line itself may hold the whole bound.
  EventLineReader last(16);
  EXPECT_TRUE(last.feed("{\"type\":\"x\"}    "));
  EXPECT_FALSE(last.feed(" "));
}

TEST(EventLineReader, ChunkBoundariesDoNotMatter) {
  const std::string body = "\r\n" + schema({"x"}) + "\r\n\n" + batch({R"({"type":"null"})"}) + "\r\n" + summary(1, 2);
  for (std::size_t chunk : {1, 2, 3, 7, 64, 100000}) {
    EventLineReader reader;
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      ASSERT_TRUE(reader.feed(std::string_view(body).substr(at, chunk)));
    }
    EXPECT_EQ(std::move(reader).finish().value().size(), 3u) << chunk;
  }
}

}  // namespace
}  // namespace qv::client

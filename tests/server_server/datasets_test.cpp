#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>
#include <set>

#include <zlib.h>

#include "fake_embedding.h"
#include "fixture.h"
#include "server/server/conversion.h"
#include "server/server/cypher_query_engine.h"
#include "server/server/dataset_loader.h"

namespace qv::server::datasets_test {
namespace {

using nlohmann::json;
using testing::bound_database;
using testing::request;
using testing::run;

std::vector<std::uint8_t> gz(std::string_view text) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::vector<std::uint8_t> out(deflateBound(&z, text.size()) + 64);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  z.avail_in = static_cast<uInt>(text.size());
  z.next_out = out.data();
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Integer rows a runner sent as query values, as the JSON rows they stand
// for; anything else fails the test.
json as_json(const execution::ResultValue& value) {
  if (const auto* list = value.as_list()) {
    json out = json::array();
    for (const auto& item : *list) out.push_back(as_json(item));
    return out;
  }
  if (const auto* map = value.as_map()) {
    json out = json::object();
    for (const auto& [k, v] : *map) out[k] = as_json(v);
    return out;
  }
  const auto* scalar = value.as_scalar();
  if (scalar == nullptr || scalar->kind() != types::ValueKind::Integer) {
    ADD_FAILURE() << "a sent value is not an integer";
    return nullptr;
  }
  return scalar->as_integer();
}

// The rows a statement was sent with, in either form; null without rows.
json sent_rows(const QueryRequest& r) {
  if (r.resolved) {
    EXPECT_TRUE(r.parameters.empty());
    auto typed = r.resolved->values.find("rows");
    return typed == r.resolved->values.end() ? json(nullptr) : as_json(typed->second);
  }
  auto it = r.parameters.find("rows");
  return it == r.parameters.end() ? json(nullptr) : it->second;
}

// Records every statement a runner sends, with its rows.
struct Recorder {
  struct Sent {
    std::string statement;
    json rows;  // null for a statement without rows
  };
  std::vector<Sent> sent;
  std::function<void(const QueryRequest&)> on_send;
  DatasetRunner::Executor executor() {
    return [this](QueryRequest r, const QueryEventSink& sink) -> types::Result<void> {
      if (on_send) on_send(r);
      sent.push_back({r.query, sent_rows(r)});
      SummaryEvent summary;
      summary.bookmark = types::Bookmark{1, sent.size()};
      return sink(summary);
    };
  }
  std::vector<std::string> statements() const {
    std::vector<std::string> out;
    for (const auto& s : sent) out.push_back(s.statement);
    return out;
  }
  std::vector<json> all_rows(std::size_t i) const {
    return std::vector<json>(sent.at(i).rows.begin(), sent.at(i).rows.end());
  }
};

TEST(Datasets, CatalogueOrderAndUnknownNames) {
  std::vector<std::string_view> names;
  for (const auto& e : EXAMPLE_DATASETS) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"fraud", "flights", "trust", "epinions", "email", "social", "library",
                                                  "dblp", "citations", "overflow"}));
  for (auto name : {"fraud", "Fraud", "FRAUD"}) {
    auto found = find_example_dataset(name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ((*found)->name, "fraud");
  }
  for (auto name : {"Frauds", "", "fraud ", "ﬂights"}) {
    auto found = find_example_dataset(name);
    ASSERT_FALSE(found) << name;
    EXPECT_EQ(found.error().code(), types::ErrorCode::InvalidData);
    EXPECT_EQ(found.error().message(),
              fmt::format("unknown bundled dataset `{}`; choose fraud, flights, trust, epinions, email, social, "
                          "library, dblp, citations, overflow",
                          name));
  }
}

TEST(Datasets, IntegerParsing) {
  struct Case {
    std::string_view text;
    std::optional<std::int64_t> value;
    std::string_view error;
  };
  const Case cases[] = {
      {"0", 0, ""},
      {"+17", 17, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"9223372036854775808", {}, "number too large to fit in target type"},
      {"-9223372036854775809", {}, "number too small to fit in target type"},
      {"99999999999999999999999", {}, "number too large to fit in target type"},
      {"", {}, "cannot parse integer from empty string"},
      {"-", {}, "invalid digit found in string"},
      {"+-1", {}, "invalid digit found in string"},
      {" 1", {}, "invalid digit found in string"},
      {"1.5", {}, "invalid digit found in string"},
  };
  for (const auto& c : cases) {
    auto v = parse(c.text);
    if (c.value) {
      ASSERT_TRUE(v) << c.text;
      EXPECT_EQ(*v, *c.value);
    } else {
      ASSERT_FALSE(v) << c.text;
      EXPECT_EQ(v.error().code(), types::ErrorCode::InvalidData);
      EXPECT_EQ(v.error().message(), fmt::format("bundled dataset is invalid: {}", c.error)) << c.text;
    }
  }
}

TEST(Datasets, IsoTimesAndDistances) {
  EXPECT_EQ(iso(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(iso(1480000000), "2016-11-24T15:06:40Z");
  EXPECT_EQ(iso(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(iso(951782400), "2000-02-29T00:00:00Z");
  EXPECT_EQ(iso(253402300800), "+10000-01-01T00:00:00Z");
  EXPECT_EQ(iso(-62167219201), "-0001-12-31T23:59:59Z");
  EXPECT_FALSE(iso(INT64_MAX).empty());
  EXPECT_FALSE(iso(INT64_MIN).empty());
  EXPECT_EQ(haversine(12.5, 40.25, 12.5, 40.25), 0.0);
  EXPECT_DOUBLE_EQ(haversine(0, 0, 0, 1), 111.195);
  EXPECT_DOUBLE_EQ(haversine(0, 0, 0, 180), 20015.114);
}

TEST(Datasets, NumberFiles) {
  auto lines = gzip_numbers(gz("# comment\n  \n1 2\r\n3,4,,5\n6\t-7\n,,\n8"));
  ASSERT_TRUE(lines) << lines.error().message();
  EXPECT_EQ(*lines, (NumberLines{{1, 2}, {3, 4, 5}, {6, -7}, {}, {8}}));
  // Unicode white space around a line is trimmed.
  auto spaced = gzip_numbers(gz("\xC2\xA0 9 10\xE3\x80\x80\n"));
  ASSERT_TRUE(spaced);
  EXPECT_EQ(*spaced, (NumberLines{{9, 10}}));
  struct Bad {
    std::vector<std::uint8_t> data;
    std::string_view message;
  };
  auto truncated = gz("1 2\n3 4\n");
  truncated.resize(truncated.size() - 6);
  const Bad bad[] = {
      {gz("1 2\n8 x\n"), "bundled dataset is invalid: invalid digit found in string"},
      {gz("1 2\n\xFF 3\n"), "bundled dataset is invalid: stream did not contain valid UTF-8"},
      {truncated, "bundled dataset is invalid: unexpected end of file"},
      {{'n', 'o', 't', ' ', 'g', 'z'}, "bundled dataset is invalid: incorrect header check"},
  };
  for (const auto& b : bad) {
    auto r = gzip_numbers(b.data);
    ASSERT_FALSE(r) << b.message;
    EXPECT_EQ(r.error().code(), types::ErrorCode::InvalidData);
    EXPECT_EQ(r.error().message(), b.message);
  }
}

TEST(Datasets, RowsTravelInBoundedBatches) {
  QueryRequest import = request("IMPORT DATASET fraud");
  struct Case {
    std::vector<json> rows;
    std::vector<std::size_t> batches;
  };
  std::vector<json> many(20001, json{{"id", 1}});
  // Two rows whose compact encodings add up to exactly the byte bound share
  // one batch; one byte more splits them.
  const std::string overhead = json{{"s", ""}}.dump();
  const std::size_t half = kDatasetBatchBytes / 2 - overhead.size();
  json a{{"s", std::string(half, 'a')}};
  json b{{"s", std::string(half, 'b')}};
  json c{{"s", std::string(half + 1, 'c')}};
  json huge{{"s", std::string(kDatasetBatchBytes, 'h')}};
  const Case cases[] = {
      {{}, {}},           {std::vector<json>(many.begin(), many.begin() + 20000), {20000}},
      {many, {20000, 1}}, {{a, b}, {2}},
      {{a, c}, {1, 1}},   {{a, huge, b}, {1, 1, 1}},
  };
  for (const auto& c : cases) {
    Recorder rec;
    DatasetRunner runner(rec.executor(), import);
    ASSERT_TRUE(runner.rows("S", c.rows));
    std::vector<std::size_t> sizes;
    for (const auto& s : rec.sent) sizes.push_back(s.rows.size());
    EXPECT_EQ(sizes, c.batches);
    EXPECT_EQ(runner.bookmark.index, rec.sent.size());
  }
}

// Integer rows made as query values are the rows, in the batches, that the
// same rows as JSON make: cut at the row bound, and at the byte bound by
// their JSON's length to the byte.
TEST(Datasets, IntegerRowsTravelAsTheirJsonWould) {
  QueryRequest import = request("IMPORT DATASET fraud");
  const std::vector<std::int64_t> edge_values = {0, -1, 9, 10, -10, 99, 100, INT64_MIN, INT64_MAX, 123456789};
  // Rows of 400 members a little under 21 KiB each: the byte bound cuts
  // them, and where it cuts depends on every digit.
  std::vector<std::string> wide_names;
  for (int k = 0; k < 400; ++k) wide_names.push_back(fmt::format("member_with_a_long_name_{:03}", k));
  // Rows of 400 short members whose JSON adds up to exactly the byte bound
  // at row `full`: it shares the batch, the row after it does not. A row of
  // sevens is 3,601 bytes; the last one's values are widened to fill the rest.
  std::vector<std::string> short_names;
  for (int k = 0; k < 400; ++k) short_names.push_back(fmt::format("k{:03}", k));
  const std::uint64_t sevens = 2 + 399 + 400 * 8;
  const std::size_t full = kDatasetBatchBytes / sevens - 1;
  std::uint64_t extra = kDatasetBatchBytes - full * sevens - sevens;
  std::vector<std::int64_t> filler(400, 7);
  for (auto& v : filler) {
    const std::uint64_t a = std::min<std::uint64_t>(extra, 19);
    extra -= a;
    if (a == 19) v = INT64_MIN;
    else if (a > 0) v = static_cast<std::int64_t>(std::pow(10.0, static_cast<double>(a)));
  }
  ASSERT_EQ(extra, 0u);
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    std::size_t count;
    std::function<std::int64_t(std::size_t, std::size_t)> value;  // (row, key)
  };
  const Case cases[] = {
      {"none", {"id"}, 0, [](std::size_t, std::size_t) { return 0; }},
      {"one key, past the row bound",
       {"id"},
       20001,
       [&](std::size_t i, std::size_t) { return edge_values[i % edge_values.size()]; }},
      {"keys out of order",
       {"target", "source"},
       40000,
       [&](std::size_t i, std::size_t k) {
         return edge_values[(i + k) % edge_values.size()] ^ static_cast<std::int64_t>(i);
       }},
      {"exactly the byte bound", short_names, full + 2,
       [&](std::size_t i, std::size_t k) { return i == full ? filler[k] : 7; }},
      {"past the byte bound", wide_names, 1300,
       [&](std::size_t i, std::size_t k) {
         return (i * 7 + k) % 3 == 0 ? INT64_MIN : static_cast<std::int64_t>(i * k);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Recorder as_values, as_json_rows;
    DatasetRunner typed(as_values.executor(), import), plain(as_json_rows.executor(), import);
    std::vector<std::string_view> keys(c.keys.begin(), c.keys.end());
    ASSERT_TRUE(typed.integer_rows("S", keys, c.count, [&](std::size_t i, std::span<std::int64_t> row) {
      for (std::size_t k = 0; k < row.size(); ++k) row[k] = c.value(i, k);
    }));
    ASSERT_TRUE(plain.rows("S", c.count, [&](std::size_t i) {
      json row = json::object();
      for (std::size_t k = 0; k < c.keys.size(); ++k) row[c.keys[k]] = c.value(i, k);
      return row;
    }));
    ASSERT_EQ(as_values.sent.size(), as_json_rows.sent.size());
    if (c.keys == short_names) {
      ASSERT_EQ(as_json_rows.sent.size(), 2u);
      EXPECT_EQ(as_json_rows.sent[0].rows.size(), full + 1);
      EXPECT_EQ(as_json_rows.sent[0].rows.dump().size() - 2 - full, kDatasetBatchBytes);  // less brackets and commas
    }
    for (std::size_t b = 0; b < as_values.sent.size(); ++b) {
      EXPECT_EQ(as_values.sent[b].statement, "S");
      // Compared whole, reported by size: a batch prints as megabytes.
      EXPECT_EQ(as_values.sent[b].rows.size(), as_json_rows.sent[b].rows.size()) << "batch " << b;
      EXPECT_TRUE(as_values.sent[b].rows == as_json_rows.sent[b].rows) << "batch " << b;
    }
    EXPECT_EQ(typed.bookmark.index, as_values.sent.size());
  }
}

TEST(Datasets, RowBytesAreTheCompactEncodingsLength) {
  json deep = json::array();
  for (int i = 0; i < 12; ++i) deep = json::array({deep, i});
  const json cases[] = {
      nullptr,
      true,
      false,
      0,
      -1,
      9,
      10,
      -10,
      INT64_MIN,
      INT64_MAX,
      UINT64_MAX,
      0.5,
      -2.0,
      1e300,
      // Floats in every form the writer picks: integral ones keep ".0",
      // exponents, the extremes, signed zero; NaN and infinities write null.
      0.0,
      -0.0,
      1.0,
      0.1,
      1e15,
      1e16,
      1e20,
      1.5e-5,
      1e-7,
      123456789.125,
      -1.7976931348623157e308,
      2.2250738585072014e-308,
      4.9e-324,
      std::numeric_limits<double>::quiet_NaN(),
      std::numeric_limits<double>::infinity(),
      -std::numeric_limits<double>::infinity(),
      json{{"score", 0.25}, {"ratio", {1e-9, -3.5}}},
      "",
      "plain",
      "quote \" and \\ backslash",
      "tab\t",
      "\x7f",
      "caf\xc3\xa9",
      json::array(),
      json::object(),
      json{{"id", 1}, {"name", "x"}, {"list", {1, 2.5, nullptr, "y"}}, {"m", {{"k\n", false}}}},
      deep,
  };
  for (const json& j : cases) EXPECT_EQ(dumped_json_size(j), j.dump().size()) << j.dump();
  // Text that is not UTF-8 fails as dump() does.
  EXPECT_THROW((void)dumped_json_size(json(std::string("\xff"))), json::exception);
}

TEST(Datasets, RunnerCopiesTheImportRequest) {
  QueryRequest import = request("IMPORT DATASET fraud");
  import.project_id = types::ProjectId{testing::uuid(3)};
  import.limits.rows = 5;
  std::vector<QueryRequest> seen;
  Recorder rec;
  rec.on_send = [&](const QueryRequest& r) { seen.push_back(r); };
  DatasetRunner runner(rec.executor(), import);
  ASSERT_TRUE(runner.run("SHOW PROJECTS"));
  ASSERT_TRUE(runner.run("SHOW PROJECTS"));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_NE(seen[0].request_id, import.request_id);
  EXPECT_NE(seen[0].request_id, seen[1].request_id);
  EXPECT_EQ(seen[0].request_id.bytes()[6] >> 4, 4);
  EXPECT_FALSE(seen[0].project_id);
  EXPECT_EQ(seen[0].limits, import.limits);
  EXPECT_EQ(seen[0].connection, import.connection);
  import.cancellation.cancel();
  auto r = runner.run("SHOW PROJECTS");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code(), types::ErrorCode::Cancelled);
  EXPECT_EQ(r.error().message(), "dataset import was cancelled");
  EXPECT_EQ(seen.size(), 2u);
  // The cleanup still goes out, with a live token.
  ASSERT_TRUE(runner.run_cleanup("DROP PROJECT fraud CASCADE"));
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_FALSE(seen[2].cancellation.is_cancelled());
}

TEST(Datasets, EdgeListStatementsInOrder) {
  QueryRequest import = request("IMPORT DATASET social");
  Recorder rec;
  DatasetRunner runner(rec.executor(), import);
  ASSERT_TRUE(runner.load_simple_edges("social", "Person", "person_id", "FRIEND", gz("# x\n5 5\n3 1\n9\n"), false));
  EXPECT_EQ(rec.statements(),
            (std::vector<std::string>{
                "USE social UNWIND $rows AS row CREATE (:Person {person_id: row.id})",
                "USE social CREATE INDEX social_person_id FOR (n:Person) ON (n.person_id)",
                "USE social UNWIND $rows AS row MATCH (source:Person {person_id: row.source}), (target:Person "
                "{person_id: row.target}) CREATE (source)-[:FRIEND]->(target)"}));
  EXPECT_EQ(rec.sent[0].rows, json::parse(R"([{"id":1},{"id":3},{"id":5},{"id":9}])"));
  EXPECT_EQ(rec.sent[2].rows, json::parse(R"([{"source":5,"target":5},{"source":3,"target":1}])"));

  Recorder timed;
  DatasetRunner overflow(timed.executor(), import);
  ASSERT_TRUE(
      overflow.load_simple_edges("overflow", "User", "user_id", "INTERACTED", gz("1 2 1480000000\n2 3\n"), true));
  ASSERT_EQ(timed.sent.size(), 3u);
  EXPECT_EQ(timed.sent[0].rows, json::parse(R"([{"id":1},{"id":2},{"id":3}])"));
  EXPECT_EQ(timed.sent[2].statement,
            "USE overflow UNWIND $rows AS row MATCH (source:User {user_id: row.source}), (target:User {user_id: "
            "row.target}) CREATE (source)-[:INTERACTED {at: datetime(row.at), at_epoch: row.at_epoch}]->(target)");
  EXPECT_EQ(timed.sent[2].rows, json::parse(R"([{"source":1,"target":2,"at":"2016-11-24T15:06:40Z",
                                                 "at_epoch":1480000000},{"source":2,"target":3}])"));
}

// The node rows are every id the edges name, once each and ascending,
// whether the ids lie close together (marked in a bit per id) or far apart
// (sorted).
TEST(Datasets, EdgeListNodeIdsOnceAscending) {
  QueryRequest import = request("IMPORT DATASET social");
  struct Case {
    std::string edges;
    std::string ids;
  };
  const Case cases[] = {
      {"4 4\n", R"([{"id":4}])"},
      {"5 5\n3 1\n9 -2\n3 9\n", R"([{"id":-2},{"id":1},{"id":3},{"id":5},{"id":9}])"},
      {"63 0\n64 127\n128 64\n", R"([{"id":0},{"id":63},{"id":64},{"id":127},{"id":128}])"},
      {"9000000000000 -9000000000000\n1 9000000000000\n", R"([{"id":-9000000000000},{"id":1},{"id":9000000000000}])"},
      {"-9223372036854775808 9223372036854775807\n0 0\n",
       R"([{"id":-9223372036854775808},{"id":0},{"id":9223372036854775807}])"},
  };
  for (const Case& c : cases) {
    Recorder rec;
    DatasetRunner runner(rec.executor(), import);
    ASSERT_TRUE(runner.load_simple_edges("social", "Person", "person_id", "FRIEND", gz(c.edges), false)) << c.edges;
    ASSERT_FALSE(rec.sent.empty());
    EXPECT_EQ(rec.sent[0].rows, json::parse(c.ids)) << c.edges;
  }
}

TEST(Datasets, EmailDblpFraudStatementsInOrder) {
  QueryRequest import = request("IMPORT DATASET email");
  Recorder rec;
  DatasetRunner runner(rec.executor(), import);
  ASSERT_TRUE(runner.load_email(gz("1 4\n2 7\n2 8\n3\n"), gz("1 2\n1 1\n2 9\n")));
  EXPECT_EQ(rec.statements(),
            (std::vector<std::string>{
                "USE email UNWIND $rows AS row CREATE (:Member {member_id: row.id, department: row.department})",
                "USE email CREATE INDEX member_by_id FOR (m:Member) ON (m.member_id)",
                "USE email UNWIND $rows AS row MATCH (source:Member {member_id: row.source}), (target:Member "
                "{member_id: row.target}) CREATE (source)-[:EMAILED]->(target)"}));
  EXPECT_EQ(rec.sent[0].rows,
            json::parse(R"([{"id":1,"department":4},{"id":2,"department":8},{"id":9,"department":-1}])"));
  EXPECT_EQ(rec.sent[2].rows, json::parse(R"([{"source":1,"target":2},{"source":2,"target":9}])"));

  Recorder dblp;
  DatasetRunner d(dblp.executor(), import);
  ASSERT_TRUE(d.load_dblp(gz("1 2\n"), gz("1 2 7\n2\n")));
  auto s = dblp.statements();
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[3], "USE dblp UNWIND $rows AS row CREATE (:Community {community_id: row.id, size: row.size})");
  EXPECT_EQ(s[4], "USE dblp CREATE INDEX community_by_id FOR (c:Community) ON (c.community_id)");
  EXPECT_EQ(dblp.sent[3].rows, json::parse(R"([{"id":0,"size":3},{"id":1,"size":1}])"));
  EXPECT_EQ(dblp.sent[5].rows, json::parse(R"([{"author_id":1,"community_id":0},{"author_id":2,"community_id":0},
      {"author_id":7,"community_id":0},{"author_id":2,"community_id":1}])"));

  Recorder fraud;
  DatasetRunner f(fraud.executor(), import);
  ASSERT_TRUE(f.load_fraud());
  ASSERT_EQ(fraud.sent.size(), 3u);
  EXPECT_EQ(fraud.sent[0].rows.size(), 7u);
  EXPECT_EQ(fraud.sent[0].rows[6]["id"], "acct-700");
  EXPECT_EQ(fraud.sent[1].statement, "USE fraud CREATE INDEX fraud_account_by_id FOR (a:Account) ON (a.id)");
  EXPECT_EQ(fraud.sent[2].rows.size(), 8u);
}

TEST(Datasets, TrustRatingsAndReputation) {
  QueryRequest import = request("IMPORT DATASET trust");
  Recorder rec;
  DatasetRunner runner(rec.executor(), import);
  ASSERT_TRUE(runner.load_trust(gz("5,7,1,1480000000.75\n6,7,-10,30\n4,7,10,-0.5\n")));
  auto s = rec.statements();
  ASSERT_EQ(s.size(), 6u);
  EXPECT_EQ(s[3], "USE trust ALTER NODE PROPERTY Account.reputation SET TEMPORAL FLOAT RETENTION duration('P7300D')");
  EXPECT_EQ(s[5],
            "USE trust CREATE ROLLUP reputation_monthly FOR (a:Account) ON a.reputation WINDOW TUMBLING "
            "duration('P30D') AGGREGATE avg, min, max, count");
  EXPECT_EQ(rec.sent[0].rows, json::parse(R"([{"id":4},{"id":5},{"id":6},{"id":7}])"));
  EXPECT_EQ(rec.sent[2].rows, json::parse(R"([
      {"source":4,"target":7,"rating":10,"at":"1970-01-01T00:00:00Z","at_epoch":0},
      {"source":6,"target":7,"rating":-10,"at":"1970-01-01T00:00:30Z","at_epoch":30},
      {"source":5,"target":7,"rating":1,"at":"2016-11-24T15:06:40Z","at_epoch":1480000000}])"));
  EXPECT_EQ(rec.sent[4].rows, json::parse(R"([
      {"account_id":7,"value":10.0,"at":"1970-01-01T00:00:00Z"},
      {"account_id":7,"value":0.0,"at":"1970-01-01T00:00:30Z"},
      {"account_id":7,"value":0.3333,"at":"2016-11-24T15:06:40Z"}])"));

  // Three-field records import no ratings: only the definitions go out.
  Recorder empty;
  DatasetRunner e(empty.executor(), import);
  ASSERT_TRUE(e.load_trust(gz("1,2,3\n")));
  EXPECT_EQ(empty.sent.size(), 3u);

  const std::pair<std::string_view, std::string_view> bad[] = {
      {"1,2,3,x\n", "bundled dataset is invalid: invalid float literal"},
      {"1,2,3,\n", "bundled dataset is invalid: cannot parse float from empty string"},
      {"1,2,z,4\n", "bundled dataset is invalid: invalid digit found in string"},
      {"1,2,3,4\n1,2\n", "bundled dataset is invalid: CSV record at line 2 has 2 fields, but the first record has 4"},
  };
  for (const auto& [text, message] : bad) {
    Recorder r;
    DatasetRunner t(r.executor(), import);
    auto out = t.load_trust(gz(text));
    ASSERT_FALSE(out) << text;
    EXPECT_EQ(out.error().message(), message);
    EXPECT_TRUE(r.sent.empty());
  }
}

TEST(Datasets, FlightsParsingRules) {
  const std::string airports =
      "1,\"Alpha, Intl\",Alpha,Aland,AAA,AAAA,0,0,120,1,U,Etc/GMT-1,airport,x\n"
      "2,Beta,Beta,Bland,\\N,-,0,1,abc,1,U,\\N,airport,x\n"
      "3,Gamma,Gamma,Cland,CCC,CCCC,north,1,,1,U,Etc/UTC,airport,x\n"
      "4,Delta,Delta,Dland,DDD,DDDD,1e1,-2.5,,1,U,,airport,x\n";
  const std::string airlines =
      "-1,Unknown,\\N,-,N/A,\\N,\\N,Y\n"
      "7,Seven Air,\\N,S7,SVN,SEVEN,Aland,Y\n"
      "8,Eight Air,\\N,,EGT,EIGHT,\\N,y\n"
      "x,Bad,\\N,,EGT,EIGHT,\\N,Y\n";
  const std::string routes =
      "S7,7,AAA,1,\\N,2,,0,320 321 738\r\n"
      "S7,7,AAA,1,\\N,2,,1,777\r\n"
      "E8,8,AAA,1,\\N,2,,x,\r\n"
      "S7,7,AAA,\\N,\\N,2,,0,320\r\n"
      "S7,7,AAA,1,\\N,1,,0,320\r\n"
      "S7,7,AAA,1,\\N,3,,0,320\r\n"
      "S7,7,AAA,4,\\N,1,,0,320\r\n";
  auto rows = flight_rows(airports, airlines, routes);
  ASSERT_TRUE(rows) << rows.error().message();
  ASSERT_EQ(rows->airports.size(), 3u);
  EXPECT_EQ(rows->airports[0]["name"], "Alpha, Intl");
  EXPECT_EQ(rows->airports[1]["iata"], nullptr);
  EXPECT_EQ(rows->airports[1]["icao"], nullptr);
  EXPECT_EQ(rows->airports[1]["altitude_ft"], 0);
  EXPECT_EQ(rows->airports[1]["timezone"], nullptr);
  EXPECT_EQ(rows->airports[2]["airport_id"], 4);
  EXPECT_EQ(rows->airports[2]["latitude"], 10.0);
  ASSERT_EQ(rows->airlines.size(), 2u);
  EXPECT_EQ(rows->airlines[0], json::parse(R"({"airline_id":7,"name":"Seven Air","iata":"S7","icao":"SVN",
                                               "country":"Aland","active":true})"));
  EXPECT_EQ(rows->airlines[1]["active"], false);
  EXPECT_EQ(rows->airlines[1]["iata"], nullptr);
  ASSERT_EQ(rows->routes.size(), 3u);
  EXPECT_EQ(rows->routes[0], json::parse(R"({"source":1,"target":2,"airline":"S7","stops":0,"equipment":"320",
                                             "km":111.195})"));
  EXPECT_EQ(rows->routes[1]["airline"], "E8");
  EXPECT_EQ(rows->routes[1]["stops"], 0);
  EXPECT_EQ(rows->routes[1]["equipment"], "");
  EXPECT_EQ(rows->routes[2]["source"], 4);

  const std::pair<std::string, std::string_view> bad[] = {
      {"1,2\n1,2,3\n", "bundled dataset is invalid: CSV record at line 2 has 3 fields, but the first record has 2"},
      {"1,\"open\n", "bundled dataset is invalid: unterminated quoted CSV field at line 1"},
      {"1,\"a\"b\n", "bundled dataset is invalid: unexpected text after a quoted CSV field at line 1"},
      {"1,\xFF\n", "bundled dataset is invalid: invalid UTF-8 in CSV record at line 1"},
  };
  for (const auto& [text, message] : bad) {
    auto out = flight_rows(airports, airlines, text);
    ASSERT_FALSE(out) << text;
    EXPECT_EQ(out.error().code(), types::ErrorCode::InvalidData);
    EXPECT_EQ(out.error().message(), message);
  }
}

// A ustar archive of the given files (name, content; a trailing '/' makes a
// directory).
std::string tar_of(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  for (const auto& [name, content] : files) {
    std::string header(512, '\0');
    const bool dir = name.ends_with('/');
    header.replace(0, name.size(), name);
    header.replace(100, 7, "0000644");
    header.replace(124, 11, fmt::format("{:011o}", dir ? 0 : content.size()));
    header.replace(136, 11, "00000000000");
    header[156] = dir ? '5' : '0';
    header.replace(257, 6, std::string("ustar\0", 6));
    header.replace(263, 2, "00");
    header.replace(148, 8, "        ");
    unsigned sum = 0;
    for (unsigned char ch : header) sum += ch;
    header.replace(148, 7, fmt::format("{:06o}", sum) + std::string(1, '\0'));
    out += header;
    if (!dir) {
      out += content;
      out.append((512 - content.size() % 512) % 512, '\0');
    }
  }
  out.append(1024, '\0');
  return out;
}

TEST(Datasets, CitationArchiveAndDates) {
  const std::string abs1 =
      "----\n\\\\\nPaper: hep-th/0001008\nTitle:   A  title  \nAuthors: A. One, B. Two\n  continued\n"
      "Journal-ref: Phys. Lett. B1 (2000) 1\n\\\\\n  Some   abstract\n text.\n\\\\\nnot this\n";
  const std::string abs2 = "x\\\\\nTitle: Second\n\\\\\n" + std::string(5000, 'w') + "\n";
  auto archive = gz(tar_of({{"2000/", ""},
                            {"2000/0001008.abs", abs1},
                            {"2000/7.abs", abs2},
                            {"2000/notes.txt", "Title: none"},
                            {"2000/12", "\\\\\\\\bare"}}));
  auto all = citation_metadata(archive, nullptr);
  ASSERT_TRUE(all) << all.error().message();
  ASSERT_EQ(all->size(), 3u);
  EXPECT_EQ(all->at(1008), json::parse(R"({"title":"A  title","authors":"A. One, B. Two",
                                           "journal_ref":"Phys. Lett. B1 (2000) 1","abstract":"Some abstract text."})"));
  EXPECT_FALSE(all->at(7).contains("journal_ref"));
  EXPECT_EQ(all->at(7)["abstract"].get<std::string>().size(), 4000u);
  EXPECT_EQ(all->at(12)["abstract"], "bare");
  const std::set<std::int64_t> wanted{7};
  auto some = citation_metadata(archive, &wanted);
  ASSERT_TRUE(some);
  EXPECT_EQ(some->size(), 1u);

  auto broken = tar_of({{"1.abs", "x"}});
  broken[148] = '7';
  auto bad = citation_metadata(gz(broken), nullptr);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "bundled dataset is invalid: tar header checksum mismatch");

  auto dates = citation_dates(gz("# paper date\n0001008 2000-01-03\r\n7\nx 1999-01-01\n7 1992-01-02 extra\n"), nullptr);
  ASSERT_TRUE(dates);
  EXPECT_EQ(*dates, (std::map<std::int64_t, std::string>{{1008, "2000-01-03"}, {7, "1992-01-02"}}));
  EXPECT_EQ(arxiv_id(1008), "hep-th/0001008");
  EXPECT_EQ(arxiv_id(1234567), "hep-th/1234567");
  EXPECT_EQ(arxiv_id(123456789), "hep-th/123456789");
}

TEST(Datasets, CitationAndLibraryStatements) {
  QueryRequest import = request("IMPORT DATASET citations");
  auto archive = gz(tar_of({{"a/1008.abs", "\\\\\nTitle: T\n\\\\\nA b\n"}}));
  Recorder rec;
  DatasetRunner runner(rec.executor(), import);
  ASSERT_TRUE(runner.load_citations(gz("7 7\n1008 5\n"), gz("# c\n9 2001-01-01\n"), archive));
  auto s = rec.statements();
  ASSERT_EQ(s.size(), 5u);
  EXPECT_EQ(s[2], "USE citations CREATE TEXT INDEX paper_title_text FOR (p:Paper) ON (p.title)");
  const auto& papers = rec.sent[0].rows;
  ASSERT_EQ(papers.size(), 4u);
  EXPECT_EQ(papers[0]["paper_id"], 5);
  EXPECT_EQ(papers[2], json::parse(R"({"paper_id":9,"arxiv_id":"hep-th/0000009","title":null,"authors":null,
                                       "journal_ref":null,"submitted":"2001-01-01","abstract":null})"));
  EXPECT_EQ(papers[3]["title"], "T");
  EXPECT_EQ(rec.sent[4].rows, json::parse(R"([{"source":7,"target":7},{"source":1008,"target":5}])"));

  Recorder lib;
  DatasetRunner l(lib.executor(), import);
  ASSERT_TRUE(l.load_library(gz("1008 2000-01-03\n5 1999-01-01\n"), archive));
  ASSERT_EQ(lib.sent.size(), 4u);
  EXPECT_EQ(lib.sent[3].statement,
            "USE library CREATE EMBEDDING INDEX abstract_semantic FOR (p:Paper) FROM p.abstract INTO p.embedding "
            "USING MODEL default SIMILARITY COSINE");
  const auto& rows = lib.sent[0].rows;
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[0], json::parse(R"({"paper_id":1008,"arxiv_id":"hep-th/0001008","title":"T","authors":null,
                                     "submitted":"2000-01-03","abstract":"A b","embedding":[0.0]})"));
  EXPECT_EQ(rows[7]["paper_id"], 3064);
  EXPECT_EQ(rows[7]["title"], nullptr);
}

// Replays the statements a loader sends against a model of the graph: node
// rows add keys, relationship rows count when both ends match.
struct CountingRecorder {
  std::set<std::tuple<std::string, std::string, std::string>> keys;  // label, property, value
  std::uint64_t nodes = 0, relationships = 0;
  DatasetRunner::Executor executor() {
    return [this](QueryRequest r, const QueryEventSink&) -> types::Result<void> {
      static const std::regex create_node(R"(CREATE \(:(\w+) \{(\w+): row\.(\w+))");
      static const std::regex match_two(
          R"(MATCH \(\w+:(\w+) \{(\w+): row\.(\w+)\}\), \(\w+:(\w+) \{(\w+): row\.(\w+)\}\) CREATE)");
      const json rows = sent_rows(r);
      if (rows.is_null()) return {};
      std::smatch m;
      if (std::regex_search(r.query, m, match_two)) {
        for (const auto& row : rows) {
          if (keys.contains({m[1], m[2], row[m[3].str()].dump()}) &&
              keys.contains({m[4], m[5], row[m[6].str()].dump()})) {
            ++relationships;
          }
        }
      } else if (std::regex_search(r.query, m, create_node)) {
        for (const auto& row : rows) {
          keys.insert({m[1], m[2], row[m[3].str()].dump()});
          ++nodes;
        }
      }
      return {};
    };
  }
};

TEST(Datasets, CatalogueCountsAreWhatTheShippedDataCreates) {
  QueryRequest import = request("IMPORT DATASET x");
  for (const auto& entry : EXAMPLE_DATASETS) {
    CountingRecorder rec;
    DatasetRunner runner(rec.executor(), import);
    auto loaded = runner.load(entry.name);
    ASSERT_TRUE(loaded) << entry.name << ": " << loaded.error().message();
    EXPECT_EQ(rec.nodes, entry.nodes) << entry.name;
    EXPECT_EQ(rec.relationships, entry.relationships) << entry.name;
  }
}

// ---- the import through the database (no query engine bound: the loaders'
// statements fail, which exercises the cleanup)

std::vector<std::string> project_names(Database& db) {
  std::vector<std::string> out;
  for (const auto& [id, p] : db.state_copy().projects) out.push_back(p->display_name);
  return out;
}

TEST(Datasets, FailedImportLeavesNoProject) {
  auto [db, runtime] = bound_database();
  auto out = run(*db, request("IMPORT DATASET Fraud"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "dataset `fraud` import stopped: query engine is not bound");
  EXPECT_EQ(out.error().code(), types::ErrorCode::Internal);
  EXPECT_FALSE(out.error().retryable());
  EXPECT_TRUE(project_names(*db).empty());

  auto unknown = run(*db, request("IMPORT DATASET Frauds"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(),
            "unknown bundled dataset `Frauds`; choose fraud, flights, trust, epinions, email, social, library, dblp, "
            "citations, overflow");
  EXPECT_TRUE(project_names(*db).empty());
}

// Cancels the import while its first batch runs.
class CancellingEngine final : public QueryEngine {
 public:
  types::Result<bool> bind(const cypher::Query&, const ProjectState&, Capabilities) override { return false; }
  types::Result<EngineOutput> execute(const EngineCall& call, const execution::ResultSink*) override {
    ++calls;
    call.request->cancellation.cancel();
    return EngineOutput{};
  }
  int calls = 0;
};

TEST(Datasets, CancelledImportIsCleanedUp) {
  auto [db, runtime] = bound_database();
  auto engine = std::make_shared<CancellingEngine>();
  db->bind_query_engine(engine);
  auto out = run(*db, request("IMPORT DATASET fraud"));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().code(), types::ErrorCode::Cancelled);
  // The first batch sees the cancellation at its write admission.
  EXPECT_TRUE(out.error().message().starts_with("dataset `fraud` import stopped: ")) << out.error().message();
  EXPECT_EQ(engine->calls, 1);
  EXPECT_TRUE(project_names(*db).empty());
}

TEST(Datasets, PresentDatasetIsReportedWithoutUpdates) {
  auto [db, runtime] = bound_database();
  ASSERT_TRUE(run(*db, request("CREATE PROJECT email", 1)));
  const auto writes = runtime->writes;
  auto events = run(*db, request("IMPORT DATASET EMAIL", 2));
  ASSERT_TRUE(events) << events.error().message();
  EXPECT_EQ(runtime->writes, writes);
  ASSERT_EQ(events->size(), 3u);
  const auto* schema = events->at(0).get_if<SchemaEvent>();
  ASSERT_TRUE(schema);
  EXPECT_EQ(schema->request_id, testing::uuid(2));
  EXPECT_EQ(schema->columns, (std::vector<QueryColumn>{{"dataset", "STRING", false},
                                                       {"project", "STRING", false},
                                                       {"status", "STRING", false},
                                                       {"nodes", "INTEGER", false},
                                                       {"relationships", "INTEGER", false}}));
  const auto* batch = events->at(1).get_if<BatchEvent>();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->row_count, 1u);
  EXPECT_EQ(batch->columns[0].values[0], TypedValue(std::string("email")));
  EXPECT_EQ(batch->columns[2].values[0], TypedValue(std::string("already_present")));
  EXPECT_EQ(batch->columns[3].values[0], TypedValue::integer(1005));
  EXPECT_EQ(batch->columns[4].values[0], TypedValue::integer(24929));
  const auto* summary = events->at(2).get_if<SummaryEvent>();
  ASSERT_TRUE(summary);
  EXPECT_EQ(summary->statistics.updates, 0u);
  EXPECT_EQ(summary->statistics.rows, 1u);
  EXPECT_EQ(summary->bookmark, db->applied_bookmark());
}

// ---- the imports through the database and the Cypher engine

struct Imported {
  std::vector<QueryStreamEvent> events;
  std::shared_ptr<const ProjectState> project;
};

Imported import_through_engine(testing::Bound& b, std::string_view dataset) {
  auto events = run(*b.db, request(fmt::format("IMPORT DATASET {}", dataset), 1));
  if (!events) types::panic(fmt::format("{}: {}", dataset, events.error().message()));
  auto state = b.db->state_copy();
  return {std::move(*events), state.projects.at(state.names.at(std::string(dataset)))};
}

void expect_catalogue_answer(const Imported& imported, std::string_view dataset) {
  const auto* entry = *find_example_dataset(dataset);
  ASSERT_EQ(imported.events.size(), 3u);
  const auto* batch = imported.events[1].get_if<BatchEvent>();
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->columns[2].values[0], TypedValue(std::string("imported")));
  EXPECT_EQ(batch->columns[3].values[0], TypedValue::integer(static_cast<std::int64_t>(entry->nodes)));
  EXPECT_EQ(batch->columns[4].values[0], TypedValue::integer(static_cast<std::int64_t>(entry->relationships)));
  const auto counts = imported.project->graph->live_counts();
  EXPECT_EQ(counts.nodes, entry->nodes);
  EXPECT_EQ(counts.relationships, entry->relationships);
}

TEST(DatasetImport, TrustWithItsReputationHistoryAndRollup) {
  auto b = bound_database();
  b.db->bind_query_engine(std::make_shared<CypherQueryEngine>());
  auto imported = import_through_engine(b, "trust");
  expect_catalogue_answer(imported, "trust");
  const auto& temporal = *imported.project->temporal;
  ASSERT_EQ(temporal.declarations().size(), 1u);
  EXPECT_EQ(temporal.declarations().begin()->second.retention_nanos, 7300LL * 86400 * 1'000'000'000);
  ASSERT_EQ(temporal.columns().size(), 1u);
  // One reputation sample per rating.
  EXPECT_EQ(temporal.columns().begin()->second->rows(), 35592u);
  ASSERT_TRUE(temporal.rollups().contains("reputation_monthly"));
  EXPECT_FALSE(temporal.rollups().at("reputation_monthly")->merged_buckets().empty());
  EXPECT_FALSE(b.db->stopped());
}

TEST(DatasetImport, LibraryWithItsEmbeddingIndex) {
  auto b = bound_database();
  b.db->bind_query_engine(std::make_shared<CypherQueryEngine>());
  // Without the local model the embedding index cannot be made, and the
  // import leaves nothing behind.
  auto refused = run(*b.db, request("IMPORT DATASET library", 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), types::ErrorCode::EmbeddingUnavailable);
  EXPECT_EQ(refused.error().message(),
            "dataset `library` import stopped: the local text embedding artifact is not bound");
  EXPECT_TRUE(project_names(*b.db).empty());

  ASSERT_TRUE(b.db->bind_text_embedding(graph::TextEmbeddingRef(types::Rc<testing::FakeEmbedding>::make())));
  auto imported = import_through_engine(b, "library");
  expect_catalogue_answer(imported, "library");
  const auto& indexes = *imported.project->indexes;
  ASSERT_TRUE(indexes.embeddings().contains("abstract_semantic"));
  ASSERT_TRUE(indexes.entry("library_paper_by_id"));
  ASSERT_TRUE(indexes.entry("library_title_text"));
  const auto& definition = indexes.embeddings().at("abstract_semantic");
  EXPECT_EQ(indexes.vector_columns().at(definition.target_property)->entity_ids().len(), 8u);
  EXPECT_FALSE(b.db->stopped());
}

}  // namespace
}  // namespace qv::server::datasets_test

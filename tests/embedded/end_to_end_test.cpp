// The whole road of a statement in process: facade, operation registry,
// database dispatch, the Cypher engine, the write engine's log, snapshots, and
// recovery after a reopen.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>

#include "embedded/database.h"
#include "embedded/database_core.h"
#include "storage/temp_dir.h"
#include "support/result_check.h"

namespace qv::embedded::end_to_end_test {
namespace {

namespace fs = std::filesystem;
using server::TypedValue;

query::Query cypher(std::string text, std::map<std::string, nlohmann::json> parameters = {}) {
  query::Query q;
  q.cypher = std::move(text);
  q.parameters = std::move(parameters);
  return q;
}

EmbeddedOptions options(const fs::path& dir) {
  EmbeddedOptions o;
  o.data_dir = dir;
  o.load_embeddings = false;
  o.device = DeviceKind::Cpu;
  return o;
}

std::vector<query::Row> names_over(EmbeddedDatabase& db, std::int64_t min_age) {
  auto r = db.query(
      cypher("USE shop MATCH (p:Person) WHERE p.age > $min RETURN p.name AS name ORDER BY name", {{"min", min_age}}));
  if (!r) types::panic(r.error().display());
  return r->rows;
}

TEST(EndToEnd, CreateMatchFlushCloseReopen) {
  storage::test::TempDir tmp;
  const fs::path dir = fs::path(tmp.path()) / "db";
  {
    auto db = EmbeddedDatabase::open(options(dir));
    ASSERT_TRUE(db) << db.error().display();
    auto project = (*db)->query(cypher("CREATE PROJECT shop"));
    ASSERT_TRUE(project) << project.error().display();
    types::Bookmark last_write;
    const std::pair<const char*, int> people[] = {{"Ada", 36}, {"Bob", 17}, {"Cy", 52}};
    for (const auto& [name, age] : people) {
      auto created =
          (*db)->query(cypher("USE shop CREATE (:Person {name: $name, age: $age})", {{"name", name}, {"age", age}}));
      ASSERT_TRUE(created) << created.error().display();
      EXPECT_GE(created->summary.statistics.updates, 1u);
      EXPECT_GT(created->summary.bookmark->index, project->summary.bookmark->index);
      last_write = *created->summary.bookmark;
    }
    const std::vector<query::Row> expected = {{TypedValue(std::string("Ada"))}, {TypedValue(std::string("Cy"))}};
    EXPECT_EQ(names_over(**db, 18), expected);
    auto read = (*db)->query(cypher("USE shop MATCH (p:Person) RETURN count(p) AS n"));
    ASSERT_TRUE(read) << read.error().display();
    ASSERT_EQ(read->columns.size(), 1u);
    EXPECT_EQ(read->columns[0].name, "n");
    EXPECT_EQ(read->rows, (std::vector<query::Row>{{TypedValue::integer(3)}}));
    auto snapshot = (*db)->snapshot();
    ASSERT_TRUE(snapshot) << snapshot.error().display();
    EXPECT_EQ(*snapshot, last_write);
    ASSERT_TRUE((*db)->query(cypher("USE shop CREATE (:Person {name: 'Eve', age: 70})")));
    ASSERT_TRUE((*db)->flush());
    auto closed = (*db)->close_inner();
    ASSERT_TRUE(closed) << closed.error().display();
  }
  auto db = EmbeddedDatabase::open(options(dir));
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ(names_over(**db, 18),
            (std::vector<query::Row>{
                {TypedValue(std::string("Ada"))}, {TypedValue(std::string("Cy"))}, {TypedValue(std::string("Eve"))}}));
  // A write after the reopen continues the identifiers and the log.
  ASSERT_TRUE((*db)->query(cypher("USE shop CREATE (:Person {name: 'Dee', age: 40})")));
  EXPECT_EQ(names_over(**db, 18).size(), 4u);
  auto syntax = (*db)->query(cypher("USE shop MATCH (p:Person) RETURN p.nope("));
  ASSERT_FALSE(syntax);
  // A typed parameter out of its range is refused and named; nothing is stored.
  auto bad = (*db)->query(cypher("USE shop CREATE (:Clock {at: $t})",
                                 {{"t", {{"$quorvanta_type", "local_time"}, {"nanos", 86400000000000LL}}}}));
  ASSERT_FALSE(bad);
  ASSERT_TRUE(bad.error().error()) << bad.error().display();
  EXPECT_TRUE(bad.error().error()->message().starts_with("parameter $t: ")) << bad.error().display();
  auto clocks = (*db)->query(cypher("USE shop MATCH (c:Clock) RETURN count(c) AS n"));
  ASSERT_TRUE(clocks) << clocks.error().display();
  EXPECT_EQ(clocks->rows, (std::vector<query::Row>{{TypedValue::integer(0)}}));
  ASSERT_TRUE((*db)->close_inner());
  // The reopen installed the final snapshot of the first run.
  EXPECT_FALSE(fs::is_empty(dir / kSnapshotDirectoryName));
}

// The facade folds the engine's batches itself; its answer is the one the
// rendered events fold into, statement by statement: values of every kind,
// nulls, answers of many batches, limits, and a failure after some batches.
TEST(EndToEnd, TheFoldOfTheEnginesBatchesIsTheRenderedAnswer) {
  storage::test::TempDir tmp;
  auto db = EmbeddedDatabase::open(options(fs::path(tmp.path()) / "db"));
  ASSERT_TRUE(test_support::succeeded(db));
  for (const char* text :
       {"CREATE PROJECT p",
        "USE p UNWIND range(0, 9999) AS i CREATE (:P {id: i, name: 'n' + toString(i % 97), w: toFloat(i) / 8.0, "
        "m: CASE WHEN i % 3 = 0 THEN [i, i + 1] ELSE null END})",
        "USE p MATCH (a:P), (b:P) WHERE b.id = a.id + 1 AND a.id < 50 CREATE (a)-[:NEXT {k: a.id}]->(b)"}) {
    ASSERT_TRUE(test_support::succeeded((*db)->query(cypher(text)))) << text;
  }
  const char* reads[] = {
      "USE p MATCH (a:P) RETURN a.id AS id, a.name AS name, a.w AS w, a.m AS m",
      "USE p MATCH (a:P) RETURN a ORDER BY a.id DESC",
      "USE p MATCH (a:P) WHERE a.id < 10 RETURN a.id, {n: a.name, l: [a.w, null]} AS doc, a.id % 2 = 0 AS even",
      "USE p MATCH p = (a:P)-[r:NEXT]->(b) RETURN p, r, b.id ORDER BY b.id",
      "USE p MATCH (a:P) RETURN a.name AS name, count(*) AS c ORDER BY name",
      "USE p MATCH (a:P) WHERE a.id > 100000 RETURN a.id",
      "USE p UNWIND range(0, 9999) AS i RETURN i, 10 / (i - 9000) AS q",
      "USE p MATCH (a:P) RETURN a.id AS id ORDER BY id LIMIT 4100",
  };
  std::vector<std::string> failures;
  std::size_t rows = 0;
  for (const char* text : reads) {
    for (const bool limited : {false, true}) {
      query::Query q = cypher(text);
      if (limited) q.limits.rows = 5000;
      query::Query again = q;
      auto folded = (*db)->query(std::move(q));
      auto events = (*db)->query_events(std::move(again), {});
      ASSERT_EQ(static_cast<bool>(folded), static_cast<bool>(events)) << text;
      if (!folded) {
        EXPECT_EQ(folded.error().display(), events.error().display()) << text;
        failures.push_back(folded.error().display());
        continue;
      }
      rows += folded->rows.size();
      auto rendered = query::fold_events(std::move(*events));
      ASSERT_TRUE(rendered) << text;
      folded->summary.statistics.elapsed_ms = rendered->summary.statistics.elapsed_ms = 0;
      folded->summary.statistics.elapsed_us = rendered->summary.statistics.elapsed_us = 0;
      folded->summary.bookmark = rendered->summary.bookmark;
      EXPECT_EQ(folded->columns, rendered->columns) << text;
      EXPECT_EQ(folded->rows.size(), rendered->rows.size()) << text;
      EXPECT_TRUE(folded->rows == rendered->rows) << text;
      EXPECT_EQ(folded->summary, rendered->summary) << text;
      EXPECT_EQ(folded->catalog, rendered->catalog) << text;
    }
  }
  // Both roads refused the same answers: past the rows limit after two
  // batches, and the division by zero after two.
  const std::string over =
      "database startup or shutdown failed: ResultBudgetExceeded: query result exceeds the "
      "caller's rows limit (8192/5000)";
  const std::string zero = "database startup or shutdown failed: QueryType: division by zero";
  EXPECT_EQ(failures, (std::vector<std::string>{over, over, zero, zero}));
  EXPECT_EQ(rows, 28'514u);
  ASSERT_TRUE((*db)->close_inner());
}

TEST(EndToEnd, StreamAppendAboveTheWriteBudgetIsRefusedBeforeDispatch) {
  storage::test::TempDir tmp;
  EmbeddedOptions o = options(fs::path(tmp.path()) / "db");
  o.max_write_bytes = 1 << 20;
  auto db = EmbeddedDatabase::open(o);
  ASSERT_TRUE(test_support::succeeded(db));
  ASSERT_TRUE(test_support::succeeded((*db)->query(cypher("CREATE PROJECT shop"))));
  auto projects = (*db)->query(cypher("SHOW PROJECTS"));
  ASSERT_TRUE(test_support::succeeded(projects));
  ASSERT_EQ(projects->rows.size(), 1u);
  const std::string* id = projects->rows[0][0].get_if<std::string>();
  ASSERT_NE(id, nullptr);
  auto project = types::ProjectId::parse(*id);
  ASSERT_TRUE(test_support::succeeded(project));
  query::Query topic = cypher("CREATE TOPIC events PARTITIONS 1");
  topic.project_id = *project;
  ASSERT_TRUE(test_support::succeeded((*db)->query(std::move(topic))));

  auto append = [&](std::size_t value_bytes) {
    StreamAppend a;
    a.project_id = *project;
    a.topic = "events";
    a.records.resize(1);
    a.records[0].value = Bytes(value_bytes, 0x61);
    return (*db)->stream_append(std::move(a), {});
  };
  // A record's estimate is its value plus 64: one byte over the budget.
  auto over = append((1 << 20) - 64 + 1);
  ASSERT_TRUE(test_support::failed(over));
  const types::Error* e = test_support::error_of(over).error();
  ASSERT_NE(e, nullptr) << test_support::error_of(over).display();
  EXPECT_EQ(e->code(), types::ErrorCode::Backpressure);
  EXPECT_EQ(e->message(), "stream append exceeds the configured write budget before dispatch");
  // Nothing of it was stored: the next append is the partition's first.
  auto small = append(3);
  ASSERT_TRUE(test_support::succeeded(small));
  EXPECT_EQ(small->first_offset, 0u);
  StreamFetch f;
  f.project_id = *project;
  f.topic = "events";
  f.max_records = 10;
  f.max_bytes = 1 << 20;
  auto page = (*db)->stream_fetch(std::move(f), {});
  ASSERT_TRUE(test_support::succeeded(page));
  EXPECT_EQ(page->high_watermark, 1u);
  ASSERT_TRUE((*db)->close_inner());
}

}  // namespace
}  // namespace qv::embedded::end_to_end_test

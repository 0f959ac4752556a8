// The Cypher engine behind the database: statements run through
// execute_autocommit, writes commit through the write engine's log, and a
// restart replays them.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <filesystem>
#include <set>

#include "execution/cpu/cpu_backend.h"
#include "server/engine/bootstrap.h"
#include "server/server/cypher_query_engine.h"
#include "server_server/fixture.h"
#include "storage/temp_dir.h"

namespace qv::server {
namespace {

namespace fs = std::filesystem;

struct Node {
  std::shared_ptr<Database> db;
  BootstrappedNode node;
};

types::Result<Node> open_node(const fs::path& dir) {
  StandaloneOptions o;
  o.startup_timeout = Duration::from_millis(60000);
  o.limits.max_record_bytes = 2 << 20;
  o.max_write_bytes = 1 << 20;
  o.request_timeout = Duration::from_millis(30000);
  std::shared_ptr<Database> db;
  BootstrappedNode node = QV_TRY(open_standalone(o, dir, [&](DatabaseSeed seed) {
    DatabaseOptions options;
    options.store_id = seed.store_id;
    options.max_write_bytes = seed.max_write_bytes;
    db = Database::create(options);
    db->bind_query_engine(std::make_shared<CypherQueryEngine>());
    return types::Result<std::shared_ptr<MutationStateBackend>>(db);
  }));
  QV_CHECK(db->bind_runtime(node.runtime));
  QV_CHECK(node.runtime->replay_standalone_wal());
  return Node{db, std::move(node)};
}

types::Result<std::vector<QueryStreamEvent>> autocommit(Database& db, QueryRequest r) {
  std::vector<QueryStreamEvent> events;
  QV_CHECK(db.execute_autocommit(std::move(r), [&](QueryStreamEvent e) -> types::Result<void> {
    events.push_back(std::move(e));
    return {};
  }));
  return events;
}

const BatchEvent* only_batch(const std::vector<QueryStreamEvent>& events) {
  const BatchEvent* found = nullptr;
  for (const auto& e : events) {
    if (const auto* b = e.get_if<BatchEvent>()) {
      if (found) return nullptr;
      found = b;
    }
  }
  return found;
}

TEST(CypherQueryEngine, CreateThenMatchThroughTheLogAndAfterARestart) {
  storage::test::TempDir tmp;
  {
    auto opened = open_node(tmp.path());
    ASSERT_TRUE(opened) << opened.error().message();
    Database& db = *opened->db;
    ASSERT_TRUE(autocommit(db, testing::request("CREATE PROJECT p", 1)));
    auto r = testing::request(
        "USE p CREATE (a:Person {name: $name})-[:KNOWS]->(b:Person {name: 'Bo'}) RETURN a.name AS n", 2);
    r.parameters["name"] = "Al";
    auto created = autocommit(db, r);
    ASSERT_TRUE(created) << created.error().message();
    const auto* summary = created->back().get_if<SummaryEvent>();
    ASSERT_NE(summary, nullptr);
    EXPECT_EQ(summary->bookmark, (types::Bookmark{1, 2}));
    const auto* batch = only_batch(*created);
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->columns[0].values, std::vector<TypedValue>{TypedValue(std::string("Al"))});

    // A read streams at the applied bookmark and sees the commit.
    auto matched =
        autocommit(db, testing::request("USE p MATCH (a:Person)-[:KNOWS]->(b) RETURN a.name AS a, b.name AS b", 3));
    ASSERT_TRUE(matched) << matched.error().message();
    const auto* rows = only_batch(*matched);
    ASSERT_NE(rows, nullptr);
    EXPECT_EQ(rows->row_count, 1u);
    EXPECT_EQ(rows->columns[1].values[0], TypedValue(std::string("Bo")));
    EXPECT_EQ(matched->back().get_if<SummaryEvent>()->bookmark, (types::Bookmark{1, 2}));
    ASSERT_TRUE(opened->node.runtime->flush_wal());
    ASSERT_TRUE(opened->node.runtime->shutdown());
  }
  auto again = open_node(tmp.path());
  ASSERT_TRUE(again) << again.error().message();
  // New nodes after the restart continue the identifiers of the replayed ones.
  ASSERT_TRUE(autocommit(*again->db, testing::request("USE p CREATE (:Person {name: 'Cy'})", 4)));
  auto counted = autocommit(*again->db, testing::request("USE p MATCH (n:Person) RETURN count(n) AS c", 5));
  ASSERT_TRUE(counted) << counted.error().message();
  EXPECT_EQ(only_batch(*counted)->columns[0].values[0], TypedValue::integer(3));
  auto ids = autocommit(*again->db, testing::request("USE p MATCH (n:Person) RETURN n", 6));
  ASSERT_TRUE(ids) << ids.error().message();
  std::set<std::string> distinct;
  for (const auto& v : only_batch(*ids)->columns[0].values) distinct.insert(v.get_if<ResultNode>()->id);
  EXPECT_EQ(distinct.size(), 3u);
}

TEST(CypherQueryEngine, ErrorsAndCancellation) {
  storage::test::TempDir tmp;
  auto opened = open_node(tmp.path());
  ASSERT_TRUE(opened) << opened.error().message();
  Database& db = *opened->db;
  ASSERT_TRUE(autocommit(db, testing::request("CREATE PROJECT p", 1)));
  auto r = testing::request("USE p RETURN $missing AS m", 2);
  auto missing = autocommit(db, r);
  ASSERT_FALSE(missing);

  auto cancelled = testing::request("USE p CREATE (:X)", 3);
  cancelled.cancellation.cancel();
  auto refused = autocommit(db, cancelled);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), types::ErrorCode::Cancelled);
  auto late = testing::request("USE p MATCH (n) RETURN n", 4);
  late.deadline = types::MonotonicClock::now();
  auto expired = autocommit(db, late);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().code(), types::ErrorCode::DeadlineExceeded);
  auto none = autocommit(db, testing::request("USE p MATCH (n:X) RETURN count(n) AS c", 5));
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_EQ(only_batch(*none)->columns[0].values[0], TypedValue::integer(0));
  EXPECT_EQ(db.applied_bookmark(), (types::Bookmark{1, 1}));

  // A write whose answer would exceed the caller's limits commits nothing.
  auto wide = testing::request("USE p UNWIND [1, 2, 3] AS x CREATE (:Q {x: x}) RETURN x", 6);
  wide.limits.rows = 2;
  auto over = testing::run(db, wide);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().code(), types::ErrorCode::ResultBudgetExceeded);
  auto kept = autocommit(db, testing::request("USE p MATCH (q:Q) RETURN count(q) AS c", 7));
  ASSERT_TRUE(kept) << kept.error().message();
  EXPECT_EQ(only_batch(*kept)->columns[0].values[0], TypedValue::integer(0));
  EXPECT_EQ(db.applied_bookmark(), (types::Bookmark{1, 1}));
}

// A CPU backend that counts the node scans statements hand it, and can
// report its image one entry behind.
class CountingBackend final : public execution::CpuBackend {
 public:
  CountingBackend() : CpuBackend(execution::DeviceMemoryGovernor(UINT64_MAX, 0)) {}
  bool behind = false;
  mutable std::atomic<int> scans{0};

  std::optional<types::Bookmark> resident_bookmark(const types::ProjectId& project) const override {
    auto at = CpuBackend::resident_bookmark(project);
    if (at && behind && at->index > 0) --at->index;
    return at;
  }
  types::Result<std::vector<std::uint32_t>> scan_nodes(const types::ProjectId& project,
                                                       std::optional<types::LabelId> label, types::LayerMask layers,
                                                       const types::CancellationToken& cancel) const override {
    ++scans;
    return CpuBackend::scan_nodes(project, label, layers, cancel);
  }
  // The resident route pins the image and runs its pipeline on the pin.
  types::Result<std::unique_ptr<execution::ExecutionBackend>> pin_project(
      const types::ProjectId& project) const override {
    ++scans;
    return CpuBackend::pin_project(project);
  }
};

TEST(CypherQueryEngine, ReadsRunOnTheBoundBackendOnlyWhileItsImageIsInStep) {
  for (const bool behind : {false, true}) {
    SCOPED_TRACE(behind ? "image behind the snapshot" : "image in step");
    storage::test::TempDir tmp;
    auto opened = open_node(tmp.path());
    ASSERT_TRUE(opened) << opened.error().message();
    Database& db = *opened->db;
    auto owned = std::make_unique<CountingBackend>();
    CountingBackend& backend = *owned;
    ASSERT_TRUE(db.bind_execution_backend(std::move(owned)));
    ASSERT_TRUE(autocommit(db, testing::request("CREATE PROJECT p", 1)));
    // One node a write: each is published to the image as it applies.
    std::uint64_t n = 2;
    for (const char* create :
         {"CREATE (:P {v: 1, name: 'a'})", "CREATE (:P {v: 2, name: 'b'})", "CREATE (:Q {v: 2})"}) {
      ASSERT_TRUE(autocommit(db, testing::request(std::string("USE p ") + create, n++)));
    }
    backend.behind = behind;
    const int before = backend.scans.load();
    auto read =
        autocommit(db, testing::request("USE p MATCH (n:P) WHERE n.v = 2 RETURN n.name AS name ORDER BY name", n));
    ASSERT_TRUE(read) << read.error().message();
    const auto* batch = only_batch(*read);
    ASSERT_NE(batch, nullptr);
    EXPECT_EQ(batch->columns[0].values, std::vector<TypedValue>{TypedValue(std::string("b"))});
    EXPECT_EQ(backend.scans.load() > before, !behind);
  }
}

}  // namespace
}  // namespace qv::server

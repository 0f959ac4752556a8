// The embedded facade over the real database state machine and write engine.
#include "embedded/database_core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "embedded/database.h"
#include "server/engine/bootstrap.h"
#include "storage/durable_file.h"
#include "storage/mutation_log.h"
#include "storage/temp_dir.h"
#include "support/counting_io.h"
#include "support/full_disk_io.h"

namespace qv::embedded::database_core_test {
namespace {

namespace fs = std::filesystem;

query::Query cypher(std::string text) {
  query::Query q;
  q.cypher = std::move(text);
  return q;
}

struct RealCore : ::testing::Test {
  storage::test::TempDir tmp;
  std::shared_ptr<server::QueryEngine> engine;

  CoreServices services() {
    return CoreServices{[this](server::DatabaseSeed seed) -> types::Result<std::shared_ptr<CoreDatabase>> {
                          return QV_TRY(DatabaseCore::create(std::move(seed), engine));
                        },
                        {}};
  }
  EmbeddedOptions options() {
    EmbeddedOptions o;
    o.data_dir = fs::path(tmp.path()) / "db";
    o.load_embeddings = false;
    o.device = DeviceKind::Cpu;
    return o;
  }
  void TearDown() override { EXPECT_FALSE(embedded_instance_active().load()); }
};

TEST_F(RealCore, ProjectStatementsCommitThroughTheLogAndSurviveAReopen) {
  {
    auto db = EmbeddedDatabase::open(options(), services());
    ASSERT_TRUE(db) << db.error().display();
    auto created = (*db)->query(cypher("CREATE PROJECT sales"));
    ASSERT_TRUE(created) << created.error().display();
    EXPECT_EQ(created->summary.bookmark, (types::Bookmark{1, 1}));
    EXPECT_EQ(created->summary.statistics.updates, 1u);
    auto again = (*db)->query(cypher("CREATE PROJECT sales"));
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().display(),
              "database startup or shutdown failed: TransactionConflict: project name already exists");
    ASSERT_TRUE((*db)->flush());
    (void)(*db)->close_inner();
  }
  auto db = EmbeddedDatabase::open(options(), services());
  ASSERT_TRUE(db) << db.error().display();
  auto shown = (*db)->query(cypher("SHOW PROJECTS"));
  ASSERT_TRUE(shown) << shown.error().display();
  ASSERT_EQ(shown->rows.size(), 1u);
  EXPECT_EQ(shown->rows[0][1], server::TypedValue(std::string("sales")));
  EXPECT_EQ(shown->columns[1].name, "display_name");
  // Limits are the caller's: a single row over a one-byte budget is refused.
  query::Query limited = cypher("SHOW PROJECTS");
  limited.limits.bytes = 1;
  auto refused = (*db)->query(std::move(limited));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error()->code(), types::ErrorCode::ResultBudgetExceeded);

  // A write whose answer would not fit is refused before it commits.
  query::Query tight = cypher("CREATE PROJECT tight");
  tight.limits.bytes = 10;
  auto uncommitted = (*db)->query(std::move(tight));
  ASSERT_FALSE(uncommitted);
  EXPECT_EQ(uncommitted.error().error()->code(), types::ErrorCode::ResultBudgetExceeded);
  auto after = (*db)->query(cypher("SHOW PROJECTS"));
  ASSERT_TRUE(after);
  EXPECT_EQ(after->rows.size(), 1u);
  EXPECT_EQ(after->summary.bookmark, (types::Bookmark{1, 1}));
}

TEST_F(RealCore, SnapshotThenLogReplayRestoresEveryProject) {
  {
    auto db = EmbeddedDatabase::open(options(), services());
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE((*db)->query(cypher("CREATE PROJECT first")));
    auto at = (*db)->snapshot();
    ASSERT_TRUE(at) << at.error().display();
    EXPECT_EQ(*at, (types::Bookmark{1, 1}));
    ASSERT_TRUE((*db)->query(cypher("CREATE PROJECT second")));
    ASSERT_TRUE((*db)->flush());
    (void)(*db)->close_inner();
  }
  const fs::path dir = options().data_dir / kSnapshotDirectoryName;
  EXPECT_TRUE(fs::exists(dir / "LATEST"));
  // Reopened: the newest snapshot installs and the log after it replays.
  auto db = EmbeddedDatabase::open(options(), services());
  ASSERT_TRUE(db) << db.error().display();
  auto shown = (*db)->query(cypher("SHOW PROJECTS"));
  ASSERT_TRUE(shown) << shown.error().display();
  EXPECT_EQ(shown->rows.size(), 2u);
}

TEST_F(RealCore, ACompactedLogWithoutItsSnapshotFailsTheOpen) {
  {
    auto db = EmbeddedDatabase::open(options(), services());
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE((*db)->query(cypher("CREATE PROJECT first")));
    ASSERT_TRUE((*db)->query(cypher("CREATE PROJECT second")));
    ASSERT_TRUE((*db)->flush());
    (void)(*db)->close_inner();
  }
  // Close compacted the log behind its final snapshot; then the snapshots
  // are lost.
  std::optional<fs::path> wal;
  for (const auto& e : fs::recursive_directory_iterator(options().data_dir))
    if (e.path().filename() == "standalone.wal") wal = e.path();
  ASSERT_TRUE(wal);
  {
    auto log = storage::DurableLog::open(wal->string(), 1 << 20);
    ASSERT_TRUE(log) << log.error().display();
    EXPECT_EQ(log->base(), (types::Bookmark{1, 2}));
    EXPECT_TRUE(log->entries().empty());
  }
  fs::remove_all(options().data_dir / kSnapshotDirectoryName);
  auto db = EmbeddedDatabase::open(options(), services());
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().display().find("durable state is missing its snapshot"), std::string::npos)
      << db.error().display();
}

// As a kill between publishing the identity and making the log leaves it.
TEST_F(RealCore, AFirstOpenCutShortBeforeItsLogOpensAsANewDatabase) {
  const fs::path dir = options().data_dir;
  fs::create_directories(dir / "database" / "segments");
  storage::test::write_file((dir / server::kCreationMarkerName).string(), {});
  auto identity = server::NodeIdentity::generate_genesis().encode();
  ASSERT_TRUE(identity);
  ASSERT_TRUE(storage::atomic_write((dir / server::kIdentityFileName).string(), identity->bytes(), true));
  {
    auto db = EmbeddedDatabase::open(options(), services());
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE((*db)->query(cypher("CREATE PROJECT first")));
    ASSERT_TRUE((*db)->flush());
    (void)(*db)->close_inner();
  }
  EXPECT_FALSE(fs::exists(dir / server::kCreationMarkerName));
  auto db = EmbeddedDatabase::open(options(), services());
  ASSERT_TRUE(db) << db.error().display();
  auto shown = (*db)->query(cypher("SHOW PROJECTS"));
  ASSERT_TRUE(shown) << shown.error().display();
  EXPECT_EQ(shown->rows.size(), 1u);
}

TEST_F(RealCore, SnapshotsWithoutTheirLogFailTheOpen) {
  {
    auto db = EmbeddedDatabase::open(options(), services());
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE((*db)->query(cypher("CREATE PROJECT first")));
    ASSERT_TRUE((*db)->snapshot());
    ASSERT_TRUE((*db)->query(cypher("CREATE PROJECT second")));
    ASSERT_TRUE((*db)->flush());
    (void)(*db)->close_inner();
  }
  // The close's own snapshot holds both; the log is what the newer ones need.
  fs::remove(options().data_dir / "write" / "standalone.wal");
  auto db = EmbeddedDatabase::open(options(), services());
  ASSERT_FALSE(db);
  EXPECT_NE(db.error().display().find("durable state is missing its log"), std::string::npos) << db.error().display();
  EXPECT_NE(db.error().display().find("standalone.wal"), std::string::npos);
  EXPECT_FALSE(fs::exists(options().data_dir / "write" / "standalone.wal"));
}

// A session that only reads: its close finds the snapshot it opened from in
// place and the log already compacted behind the older one, so it reads no
// snapshot beyond the headers and changes nothing on disk; the next open
// reads the same state.
TEST_F(RealCore, ACloseAfterAReadOnlySessionReadsNoSnapshotAndWritesNothing) {
  {
    auto db = EmbeddedDatabase::open(options(), services());
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE((*db)->query(cypher("CREATE PROJECT first")));
    ASSERT_TRUE((*db)->snapshot());
    ASSERT_TRUE((*db)->query(cypher("CREATE PROJECT second")));
    ASSERT_TRUE((*db)->flush());
    ASSERT_TRUE((*db)->close_inner());
  }
  const fs::path dir = options().data_dir / kSnapshotDirectoryName;
  std::size_t snapshots = 0;
  for (const auto& e : fs::directory_iterator(dir)) snapshots += e.path().extension() == ".qvdb";
  ASSERT_EQ(snapshots, 2u);
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    auto db = EmbeddedDatabase::open(options(), services());
    ASSERT_TRUE(db) << db.error().display();
    auto shown = (*db)->query(cypher("SHOW PROJECTS"));
    ASSERT_TRUE(shown) << shown.error().display();
    EXPECT_EQ(shown->rows.size(), 2u);
    test_support::CountingIo io;
    {
      storage::ScopedIo scoped(io);
      auto closed = (*db)->close_inner();
      ASSERT_TRUE(closed) << closed.error().display();
    }
    EXPECT_LE(io.bytes_read_from(".qvdb"), 2u * 4096);
    EXPECT_EQ(io.changes(), std::vector<std::string>{});
  }
}

// A full disk stops the log; the refusals and the status say so, not only
// that the log's worker is gone.
TEST_F(RealCore, AFullDiskIsNamedInTheFirstRefusedWriteAndTheStatus) {
  test_support::FullDiskIo disk;
  storage::ScopedIo scoped(disk);
  EmbeddedOptions o = options();
  o.snapshot_interval = Duration{3600, 0};
  auto db = EmbeddedDatabase::open(o, services());
  ASSERT_TRUE(db) << db.error().display();
  ASSERT_TRUE((*db)->query(cypher("CREATE PROJECT first")));
  ASSERT_TRUE((*db)->flush());
  EXPECT_EQ((*db)->status()->write_error, std::nullopt);
  disk.full = true;
  // Answered as applied before its entry reaches the log, which then fails.
  ASSERT_TRUE((*db)->query(cypher("CREATE PROJECT second")));
  const std::string cause = "No space left on device";
  auto flushed = (*db)->flush();
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().display().find(cause), std::string::npos) << flushed.error().display();
  auto refused = (*db)->query(cypher("CREATE PROJECT third"));
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().display().find("WAL persistence worker is unavailable: the log append failed: " + cause),
            std::string::npos)
      << refused.error().display();
  auto status = (*db)->status();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->ready);
  ASSERT_TRUE(status->write_error);
  EXPECT_NE(status->write_error->find(cause), std::string::npos) << *status->write_error;
  disk.full = false;
  (void)(*db)->close_inner();
}

// The database's transaction reaper runs on the facade's runtime, not a
// thread of its own, and ends once the node's write runtime is gone.
TEST_F(RealCore, TheReaperRunsOnTheFacadeRuntimeUntilTheNodeStops) {
  auto db = EmbeddedDatabase::open(options(), services());
  ASSERT_TRUE(db) << db.error().display();
  EXPECT_EQ((*db)->runtime().periodic_tasks(), 1u);
  ASSERT_TRUE((*db)->close_inner());
  // Its next tick (every 50 ms) finds the write runtime dropped, however late
  // that tick comes; one that never ends holds the test to its time limit.
  while ((*db)->runtime().periodic_tasks() != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

}  // namespace
}  // namespace qv::embedded::database_core_test

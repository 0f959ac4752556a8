// The database's state machine behind the write engine: statements commit
// through the writer thread, and a restart replays them from the log.
#include <gtest/gtest.h>

#include <filesystem>

#include "server/engine/bootstrap.h"
#include "server_server/fixture.h"
#include "storage/temp_dir.h"

namespace qv::server {
namespace {

namespace fs = std::filesystem;

struct Opened {
  std::shared_ptr<Database> db;
  BootstrappedNode node;
};

types::Result<Opened> open_node(const fs::path& dir) {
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
    return types::Result<std::shared_ptr<MutationStateBackend>>(db);
  }));
  QV_CHECK(db->bind_runtime(node.runtime));
  QV_CHECK(node.runtime->replay_standalone_wal());
  return Opened{db, std::move(node)};
}

TEST(DatabaseOverWriteEngine, ProjectsSurviveARestart) {
  storage::test::TempDir tmp;
  {
    auto opened = open_node(tmp.path());
    ASSERT_TRUE(opened) << opened.error().message();
    auto created = testing::run(*opened->db, testing::request("CREATE PROJECT sales", 1));
    ASSERT_TRUE(created) << created.error().message();
    auto renamed = testing::run(*opened->db, testing::request("CREATE PROJECT revenue", 2));
    ASSERT_TRUE(renamed) << renamed.error().message();
    ASSERT_TRUE(opened->node.runtime->flush_wal());
    EXPECT_EQ(opened->db->applied_bookmark(), (types::Bookmark{1, 2}));
    ASSERT_TRUE(opened->node.runtime->shutdown());
  }
  auto again = open_node(tmp.path());
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(again->db->applied_bookmark(), (types::Bookmark{1, 2}));
  auto shown = testing::run(*again->db, testing::request("SHOW PROJECTS", 3));
  ASSERT_TRUE(shown) << shown.error().message();
  ASSERT_GE(shown->size(), 2u);
  const auto* batch = (*shown)[1].get_if<BatchEvent>();
  ASSERT_NE(batch, nullptr);
  EXPECT_EQ(batch->row_count, 2u);
}

}  // namespace
}  // namespace qv::server

#include "server/engine/bootstrap.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "server_engine/test_backend.h"
#include "storage/durable_file.h"
#include "storage/temp_dir.h"
#include "support/result_check.h"

namespace qv::server {
namespace {

namespace fs = std::filesystem;
using storage::test::TempDir;
using storage::test::write_file;
using types::ErrorCode;

StandaloneOptions options() {
  StandaloneOptions o;
  o.startup_timeout = Duration::from_millis(60000);
  o.limits.max_record_bytes = 2 << 20;
  o.max_write_bytes = 1 << 20;
  o.request_timeout = Duration::from_millis(30000);
  return o;
}

DatabaseFactory test_database() {
  return [](DatabaseSeed) -> types::Result<std::shared_ptr<MutationStateBackend>> {
    return std::make_shared<test::TestBackend>();
  };
}

types::Result<BootstrappedNode> open(const fs::path& dir, StandaloneOptions o = options()) {
  return open_standalone(o, dir, test_database());
}

TEST(Bootstrap, FreshDirectoryCreatesIdentityAndLayoutThenReloadsIt) {
  TempDir tmp;
  const fs::path dir = fs::path(tmp.path()) / "a" / "b";
  std::array<std::uint8_t, 32> key{};
  std::array<std::uint8_t, 16> store{}, process{};
  {
    auto node = open(dir);
    ASSERT_TRUE(node) << node.error().message();
    EXPECT_TRUE(node->identity_created);
    struct stat st {};
    ASSERT_EQ(::stat((dir / "node-identity.bin").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 132);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const char* p : {".node-process.lock", "database/segments", "write/standalone.wal"}) {
      EXPECT_TRUE(fs::exists(dir / p)) << p;
    }
    EXPECT_FALSE(fs::exists(dir / kCreationMarkerName));
    EXPECT_EQ(node->runtime->store_id(), node->identity->store_id());
    key = node->identity->public_key();
    store = node->identity->store_id();
    process = node->identity->process_id();
    ASSERT_TRUE(node->runtime->write(test::request_for("x")));
  }
  auto again = open(dir);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->identity_created);
  EXPECT_EQ(again->identity->public_key(), key);
  EXPECT_EQ(again->identity->store_id(), store);
  EXPECT_EQ(again->identity->process_id(), process);
}

TEST(Bootstrap, DataDirectoryThatIsAFileFails) {
  TempDir tmp;
  write_file(tmp / "file", {1});
  auto node = open(tmp / "file");
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().code(), ErrorCode::Io);
}

TEST(Bootstrap, SecondOwnerIsRefusedUntilTheFirstCloses) {
  TempDir tmp;
  auto first = open(tmp.path());
  ASSERT_TRUE(first);
  // Another process.
  pid_t pid = ::fork();
  if (pid == 0) {
    auto second = DataDirectoryLock::acquire(tmp.path());
    bool ok = !second && second.error().code() == ErrorCode::Io && second.error().retryable() &&
              test_support::error_of(second).message() == "another database process owns this data directory" &&
              !test_support::error_of(second).retry_after_ms();
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  // And another open in this process.
  auto busy = open(tmp.path());
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "another database process owns this data directory");
  first = types::fail(ErrorCode::Internal, "closed");
  EXPECT_TRUE(open(tmp.path()));
}

TEST(Bootstrap, MissingIdentityOverDurableStateIsRefused) {
  TempDir tmp;
  ASSERT_TRUE(open(tmp.path()));
  fs::remove(fs::path(tmp.path()) / "node-identity.bin");
  auto node = open(tmp.path());
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(node.error().message(), "durable node state exists without its identity");

  // With write/ and database/ empty a new identity is made.
  fs::remove_all(fs::path(tmp.path()) / "write");
  fs::remove_all(fs::path(tmp.path()) / "database");
  fs::create_directories(fs::path(tmp.path()) / "write");
  auto fresh = open(tmp.path());
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_TRUE(fresh->identity_created);
}

// The log is made on the first open, before any write or snapshot, and only
// ever replaced by a rename: an identity without it means its writes were
// lost, with or without snapshots beside it.
TEST(Bootstrap, AnIdentityWithoutItsLogIsRefused) {
  for (const bool snapshots : {false, true}) {
    SCOPED_TRACE(snapshots ? "snapshots" : "no snapshot");
    TempDir tmp;
    const fs::path dir = tmp.path();
    StandaloneOptions o = options();
    o.snapshot_dir = dir / "standalone-snapshots";
    ASSERT_TRUE(open(dir, o));
    const fs::path wal = dir / "write" / "standalone.wal";
    ASSERT_TRUE(fs::exists(wal));
    if (snapshots) {
      fs::create_directories(o.snapshot_dir);
      write_file((o.snapshot_dir / "snapshot-00000000000000000001-00000000000000000007.qvdb").string(), {1, 2, 3});
    }
    fs::remove(wal);
    const std::string shows = snapshots ? "holds snapshots" : "shows the directory held a database";
    for (int attempt = 0; attempt < 2; ++attempt) {  // a refused open creates no empty log
      auto node = open(dir, o);
      ASSERT_FALSE(node);
      EXPECT_EQ(node.error().code(), ErrorCode::CorruptStorage);
      EXPECT_TRUE(node.error().message().starts_with("durable state is missing its log: " + wal.string()))
          << node.error().message();
      EXPECT_NE(node.error().message().find(shows), std::string::npos) << node.error().message();
      EXPECT_FALSE(fs::exists(wal));
    }
  }
}

TEST(Bootstrap, IdentityBehindASymlinkIsRefused) {
  TempDir tmp;
  ASSERT_TRUE(open(tmp.path()));
  const fs::path id = fs::path(tmp.path()) / "node-identity.bin";
  fs::rename(id, fs::path(tmp.path()) / "real.bin");
  fs::create_symlink(fs::path(tmp.path()) / "real.bin", id);
  auto node = open(tmp.path());
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().code(), ErrorCode::AuthenticationFailed);
}

TEST(Bootstrap, StrayTemporaryFilesOfTheSegmentStoreAreRemoved) {
  TempDir tmp;
  const fs::path seg = fs::path(tmp.path()) / "database" / "segments";
  ASSERT_TRUE(open(tmp.path()));
  write_file((seg / ".tmp").string(), {1});
  write_file((seg / ".abc.1234.tmp").string(), {1});
  write_file((seg / "abc.tmp").string(), {1});
  fs::create_directories(seg / ".dir.tmp");
  ASSERT_TRUE(open(tmp.path()));
  EXPECT_FALSE(fs::exists(seg / ".tmp"));
  EXPECT_FALSE(fs::exists(seg / ".abc.1234.tmp"));
  EXPECT_TRUE(fs::exists(seg / "abc.tmp"));
  EXPECT_TRUE(fs::exists(seg / ".dir.tmp"));
}

TEST(Bootstrap, StrayTemporariesOfTheIdentityAndMarkerAreRemovedOnlyByTheOwner) {
  TempDir tmp;
  const fs::path dir = tmp.path();
  ASSERT_TRUE(open(dir));
  struct Entry {
    const char* name;
    bool removed;
  };
  const Entry entries[] = {
      {".node-identity.bin.6f1c2a4e-8d3b-4f5a-9c7e-0a1b2c3d4e5f.tmp", true},
      {".node-identity.bin.0123.tmp", true},
      {"..node-creation-unfinished.0123.tmp", true},
      {".node-identity.bin.tmp", false},  // nothing between the name and ".tmp"
      {"node-identity.bin.0123.tmp", false},
      {".node-identity.bin.0123", false},
      {".other.bin.0123.tmp", false},
  };
  const auto place = [&] {
    for (const Entry& e : entries) write_file((dir / e.name).string(), {1});
    fs::create_directories(dir / ".node-identity.bin.d.tmp");
  };
  place();
  {
    // While another open owns the directory its temporaries are its own.
    auto first = open(dir);
    ASSERT_TRUE(first) << first.error().message();
    for (const Entry& e : entries) EXPECT_EQ(fs::exists(dir / e.name), !e.removed) << e.name;
    place();
    auto busy = open(dir);
    ASSERT_FALSE(busy);
    for (const Entry& e : entries) EXPECT_TRUE(fs::exists(dir / e.name)) << e.name;
  }
  auto again = open(dir);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_FALSE(again->identity_created);
  for (const Entry& e : entries) EXPECT_EQ(fs::exists(dir / e.name), !e.removed) << e.name;
  EXPECT_TRUE(fs::is_directory(dir / ".node-identity.bin.d.tmp"));
}

TEST(Bootstrap, OptionChecks) {
  TempDir tmp;
  struct Case {
    const char* name;
    std::function<void(StandaloneOptions&)> change;
    const char* message;
  };
  const Case cases[] = {
      {"600 s",
       [](StandaloneOptions& o) {
         o.startup_timeout = Duration{600, 0};
       },
       nullptr},
      {"600 s + 1 ns",
       [](StandaloneOptions& o) {
         o.startup_timeout = Duration{600, 1};
       },
       "invalid one-node bootstrap options"},
      {"zero", [](StandaloneOptions& o) { o.startup_timeout = Duration{}; }, "invalid one-node bootstrap options"},
      {"no record bound", [](StandaloneOptions& o) { o.limits.max_record_bytes = 0; },
       "write storage limits must be non-zero"},
  };
  for (const Case& c : cases) {
    StandaloneOptions o = options();
    c.change(o);
    auto node = open(tmp.path(), o);
    if (!c.message) {
      EXPECT_TRUE(node) << c.name;
      continue;
    }
    ASSERT_FALSE(node) << c.name;
    EXPECT_EQ(node.error().code(), ErrorCode::InvalidData) << c.name;
    EXPECT_EQ(node.error().message(), c.message) << c.name;
  }
}

TEST(Bootstrap, TinyWriteBudgetFailsAfterTheLayoutExistsAndReleasesTheLock) {
  TempDir tmp;
  StandaloneOptions o = options();
  o.max_write_bytes = 255;
  auto node = open(tmp.path(), o);
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().message(), "explicit-transaction admission byte limit is too small");
  for (const char* p : {".node-process.lock", "node-identity.bin", "database/segments"}) {
    EXPECT_TRUE(fs::exists(fs::path(tmp.path()) / p)) << p;
  }
  EXPECT_TRUE(DataDirectoryLock::acquire(tmp.path()));
  // The failed first open took no write: a corrected one completes it.
  auto fixed = open(tmp.path());
  ASSERT_TRUE(fixed) << fixed.error().message();
  EXPECT_TRUE(fixed->identity_created);
  EXPECT_TRUE(fs::exists(fs::path(tmp.path()) / "write" / "standalone.wal"));
}

// A kill during the first open of a new directory leaves one of these; each
// must open as a new database (keeping an identity already published), while
// an identity without its log and without the creation marker still means a
// lost log. Once an open completes, losing the log is refused again.
TEST(Bootstrap, FirstOpenCutShortAtEachStepReopens) {
  enum Step : unsigned {
    kMarker = 1,
    kIdentityTemporary = 2,
    kIdentity = 4,
    kDatabase = 8,
    kSegments = 16,
    kWriteDir = 32,
    kLog = 64,
    kSnapshot = 128,
  };
  struct Case {
    const char* name;
    unsigned steps;
    const char* refusal;  // nullptr: opens
  };
  const Case cases[] = {
      {"lock only", 0, nullptr},
      {"marker", kMarker, nullptr},
      {"marker and identity temporary", kMarker | kIdentityTemporary, nullptr},
      {"identity published", kMarker | kIdentity, nullptr},
      {"database directory", kMarker | kIdentity | kDatabase, nullptr},
      {"segments directory", kMarker | kIdentity | kDatabase | kSegments, nullptr},
      {"empty write directory", kMarker | kIdentity | kDatabase | kSegments | kWriteDir, nullptr},
      {"log made, marker left", kMarker | kIdentity | kDatabase | kSegments | kWriteDir | kLog, nullptr},
      {"identity without log or marker", kIdentity | kDatabase | kSegments, "shows the directory held a database"},
      {"marker beside snapshots", kMarker | kIdentity | kDatabase | kSegments | kSnapshot, "holds snapshots"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const fs::path dir = tmp.path();
    StandaloneOptions o = options();
    o.snapshot_dir = dir / "standalone-snapshots";
    const fs::path wal = dir / "write" / "standalone.wal";
    ASSERT_TRUE(DataDirectoryLock::acquire(dir));
    if (c.steps & kMarker) write_file((dir / kCreationMarkerName).string(), {});
    if (c.steps & kIdentityTemporary) write_file((dir / ".node-identity.bin.0123.tmp").string(), {1, 2});
    std::array<std::uint8_t, 16> store{};
    if (c.steps & kIdentity) {
      NodeIdentity id = NodeIdentity::generate_genesis();
      store = id.store_id();
      auto bytes = id.encode();
      ASSERT_TRUE(bytes);
      ASSERT_TRUE(storage::atomic_write((dir / kIdentityFileName).string(), bytes->bytes(), true));
    }
    if (c.steps & kDatabase) fs::create_directories(dir / "database");
    if (c.steps & kSegments) fs::create_directories(dir / "database" / "segments");
    if (c.steps & kWriteDir) fs::create_directories(dir / "write");
    if (c.steps & kLog) {
      auto log = open_standalone_wal(dir / "write", o.limits.max_record_bytes);
      ASSERT_TRUE(log) << log.error().message();
    }
    if (c.steps & kSnapshot) {
      fs::create_directories(o.snapshot_dir);
      write_file((o.snapshot_dir / "snapshot-00000000000000000001-00000000000000000007.qvdb").string(), {1, 2, 3});
    }

    auto node = open(dir, o);
    if (c.refusal) {
      ASSERT_FALSE(node);
      EXPECT_EQ(node.error().code(), ErrorCode::CorruptStorage);
      EXPECT_TRUE(node.error().message().starts_with("durable state is missing its log: " + wal.string()))
          << node.error().message();
      EXPECT_NE(node.error().message().find(c.refusal), std::string::npos) << node.error().message();
      EXPECT_FALSE(fs::exists(wal));
      continue;
    }
    ASSERT_TRUE(node) << node.error().message();
    EXPECT_TRUE(node->identity_created);
    if (c.steps & kIdentity) {
      EXPECT_EQ(node->identity->store_id(), store);
    }
    EXPECT_TRUE(fs::exists(wal));
    EXPECT_FALSE(fs::exists(dir / kCreationMarkerName));
    ASSERT_TRUE(node->runtime->write(test::request_for("x")));
    node = types::fail(ErrorCode::Internal, "closed");

    auto again = open(dir, o);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(again->identity_created);
    again = types::fail(ErrorCode::Internal, "closed");
    fs::remove(wal);
    auto lost = open(dir, o);
    ASSERT_FALSE(lost);
    EXPECT_NE(lost.error().message().find("shows the directory held a database"), std::string::npos)
        << lost.error().message();
  }
}

}  // namespace
}  // namespace qv::server

#include "storage/durable_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "storage/sim_disk.h"
#include "storage/temp_dir.h"
#include "support/result_check.h"

namespace qv::storage {
namespace {

using test::bytes_of;
using test::read_file;
using test::TempDir;
using test::write_file;
using types::ErrorCode;

std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(TemporaryPath, IsAHiddenSiblingWithAFreshUuid) {
  auto a = temporary_path("/data/write/standalone.wal");
  auto b = temporary_path("/data/write/standalone.wal");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(test::is_temporary_sibling(*a, "/data/write", "standalone.wal")) << *a;
  EXPECT_EQ(temporary_path("LATEST")->substr(0, 8), ".LATEST.");

  for (const char* bad : {"/", ""}) {
    auto r = temporary_path(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "durable file has no parent directory");
  }
  for (std::string bad : {std::string("/a/."), std::string("/a/\xff\xfe")}) {
    auto r = temporary_path(bad);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "durable file name is not valid UTF-8");
  }
}

TEST(SyncParent, NeedsAParent) {
  auto r = sync_parent("/");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::InvalidData);
  EXPECT_EQ(r.error().message(), "durable file has no parent directory");
  // A bare name's parent is the empty path, which does not open.
  auto bare = sync_parent("name");
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().code(), ErrorCode::Io);
  TempDir dir;
  EXPECT_TRUE(sync_parent(dir / "anything").has_value());
}

TEST(AtomicWrite, ReplacesWholeFilesAndLeavesNoTemporary) {
  TempDir dir;
  std::string path = dir / "nested/dir/LATEST";
  ASSERT_TRUE(atomic_write(path, bytes_of("one"), false).has_value());
  EXPECT_EQ(read_file(path), bytes_of("one"));
  ASSERT_TRUE(atomic_write(path, {}, true).has_value());
  EXPECT_TRUE(read_file(path).empty());
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0u);  // private
  EXPECT_EQ(names_in(dir / "nested/dir"), std::vector<std::string>{"LATEST"});
}

TEST(AtomicCreate, NeverOverwrites) {
  TempDir dir;
  std::string path = dir / "node-identity.bin";
  auto first = atomic_create(path, bytes_of("id-1"), true);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  auto second = atomic_create(path, bytes_of("id-2"), true);
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(read_file(path), bytes_of("id-1"));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"node-identity.bin"});
}

TEST(ReadBounded, StopsAtTheLimit) {
  TempDir dir;
  std::string path = dir / "f";
  write_file(path, bytes_of("12345"));
  auto ok = read_bounded(path, 5);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, bytes_of("12345"));
  auto big = read_bounded(path, 4);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(big.error().message(), "durable file exceeds its configured size limit");
  EXPECT_EQ(test_support::error_of(read_bounded(dir / "missing", 4)).code(), ErrorCode::Io);
}

TEST(RemoveStrayTemporaries, DeletesOnlyHiddenTmpFiles) {
  TempDir dir;
  for (const char* n : {".a.tmp", ".tmp", "keep.tmp", ".keep", "x"}) write_file(dir / n, {});
  std::filesystem::create_directory(dir / ".dir.tmp");
  auto removed = remove_stray_temporaries(dir.path());
  ASSERT_TRUE(removed.has_value());
  EXPECT_EQ(*removed, 2u);
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{".dir.tmp", ".keep", "keep.tmp", "x"}));
}

// --- Through the seam ---------------------------------------------------------

TEST(FullFsync, EintrOnTheFirstRequestFails) {
  test::SimDisk disk;
  test::FaultyIo faulty(disk);
  faulty.add({test::Op::Fsync, 1, test::Fault::Kind::Errno, EINTR});
  ScopedIo seam(faulty);
  int fd = io().open("/f", O_RDWR | O_CREAT, 0666);
  auto r = full_fsync(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code(), ErrorCode::Io);
  EXPECT_TRUE(full_fsync(fd).has_value());
  // A file system that refuses the request falls back to the plain sync,
  // which is repeated on EINTR.
  faulty.add({test::Op::Fsync, 3, test::Fault::Kind::Errno, EINVAL});
  faulty.add({test::Op::Fsync, 4, test::Fault::Kind::Errno, EINTR});
  EXPECT_TRUE(full_fsync(fd).has_value());
  io().close(fd);
}

TEST(AtomicWrite, PublishesInTheDurableOrder) {
  test::SimDisk disk;
  disk.mkdir("/d", 0777);
  test::FaultyIo faulty(disk);
  ScopedIo seam(faulty);
  ASSERT_TRUE(atomic_write("/d/LATEST", bytes_of("v1"), false).has_value());
  const auto& t = faulty.trace();
  ASSERT_EQ(t.size(), 5u);
  const std::string tmp = test::trace_arg(t[0], "create");
  ASSERT_TRUE(test::is_temporary_sibling(tmp, "/d", "LATEST")) << t[0];
  EXPECT_EQ(t[1], "write(" + tmp + ")");
  EXPECT_EQ(t[2], "fsync(" + tmp + ")");
  EXPECT_EQ(t[3], "rename(" + tmp + " -> /d/LATEST)");
  EXPECT_EQ(t[4], "fsync(/d)");
}

// A crash before any step of a replacement leaves the old or the new content,
// never a mixture, and at most a stray temporary file.
TEST(AtomicWrite, SurvivesACrashAtEveryBoundary) {
  for (bool create : {false, true}) {
    for (int boundary = 1;; ++boundary) {
      SCOPED_TRACE(fmt::format("create {} boundary {}", create, boundary));
      test::SimDisk disk;
      disk.mkdir("/d", 0777);
      disk.put("/d/LATEST", bytes_of("old"));
      test::FaultyIo faulty(disk);
      faulty.crash_at_boundary(boundary);
      {
        ScopedIo seam(faulty);
        if (create) {
          auto r = atomic_create("/d/NEW", bytes_of("new"), false);
          if (r.has_value()) {
            EXPECT_TRUE(*r);
          }
        } else {
          (void)atomic_write("/d/LATEST", bytes_of("new"), false);
        }
      }
      bool crashed = faulty.crashed();
      disk.crash();
      std::string target = create ? "/d/NEW" : "/d/LATEST";
      auto content = disk.contents(target);
      if (create) {
        EXPECT_TRUE(!disk.exists(target) || content == bytes_of("new"));
      } else {
        EXPECT_TRUE(content == bytes_of("old") || content == bytes_of("new"));
      }
      if (!crashed) {
        EXPECT_EQ(content, bytes_of("new"));
        std::vector<DirEntry> entries;
        disk.list_dir("/d", &entries);
        EXPECT_EQ(entries.size(), create ? 2u : 1u);  // no temporary left
        break;
      }
    }
  }
}

}  // namespace
}  // namespace qv::storage

namespace qv::storage {
namespace {

// A tree goes with everything in it, but a symbolic link inside it is removed
// as a link: what it points at stays.
TEST(RemoveTree, RemovesNestedEntriesAndNeverFollowsALink) {
  test::TempDir tmp;
  const std::string outside = tmp / "outside";
  std::filesystem::create_directories(outside);
  test::write_file(outside + "/keep", test::bytes_of("kept"));
  const std::string tree = tmp / "tree";
  std::filesystem::create_directories(tree + "/a/b");
  test::write_file(tree + "/a/b/f", test::bytes_of("x"));
  test::write_file(tree + "/g", test::bytes_of("y"));
  std::filesystem::create_directory_symlink(outside, tree + "/a/link");
  EXPECT_TRUE(path_exists(tree));
  ASSERT_TRUE(remove_tree(tree));
  EXPECT_FALSE(path_exists(tree));
  EXPECT_TRUE(path_exists(outside + "/keep"));
  EXPECT_TRUE(remove_tree(tree));  // absent is success
  test::write_file(tmp / "file", test::bytes_of("z"));
  ASSERT_TRUE(remove_tree(tmp / "file"));
  EXPECT_FALSE(path_exists(tmp / "file"));
}

}  // namespace
}  // namespace qv::storage

// A crash at every step of a snapshot run: the process dies before the n-th
// file-system change of the run (every call fails from there on, so nothing
// after it reaches the disk and nothing is cleaned up), for every n until a
// run completes. A restart must then install the previous or the new
// snapshot, complete, and with the log after it arrive at the state the
// crashed process had: nothing lost, nothing half-installed. Broker messages
// make the snapshots carry payload segments, and the restart begins with an
// empty segment store, so everything a snapshot needs must come from its
// attachments or the log.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include <set>

#include "broker_world.h"
#include "storage/durable_file.h"
#include "storage/io.h"
#include "storage/sim_disk.h"

namespace qv::server::snapshot_crash_test {
namespace {

namespace fs = std::filesystem;
using snapshot_world::node;
using snapshot_world::read_partition;
using snapshot_world::state_bytes;
using snapshot_world::with_segments;
using snapshot_world::World;

// Applies the log from `from` on, as a restart's replay does.
void replay_log(Database& fresh, World& w, std::size_t from, std::uint64_t term) {
  for (std::size_t i = from; i < w.b.runtime->log.size(); ++i) {
    const WriteCommand& c = w.b.runtime->log[i];
    const std::uint64_t index = i + 1;
    MutationEntryView entry = testing::entry_of(c, {term, index});
    auto applied = fresh.apply_mutation(entry);
    ASSERT_TRUE(applied) << "entry " << index << ": " << applied.error().message();
  }
}

TEST(SnapshotCrash, EveryStepLeavesTheOldOrTheNewSnapshotAndTheLogCompletesIt) {
  const fs::path base = fs::temp_directory_path() / ("qv-snapshot-crash-" + std::to_string(::getpid()));
  fs::remove_all(base);
  bool completed = false;
  int steps = 0;
  std::set<std::uint64_t> recovered_at;
  for (int n = 1; !completed && n < 400; ++n) {
    SCOPED_TRACE("crash before mutating call " + std::to_string(n));
    const fs::path root = base / std::to_string(n);
    World w(root);
    const types::Bookmark first = *standalone_snapshot(*w.b.db, w.snapshots());
    // The log after the first snapshot: a graph write and messages, one of
    // them in a segment of its own.
    w.commit({node(2)});
    w.publish(0, {"b"});
    w.publish(1, {"z", "z"});

    const types::Bookmark target = w.b.db->applied_bookmark();
    storage::test::FaultyIo faulty(storage::posix_io());
    faulty.crash_at_boundary(n);
    types::Result<types::Bookmark> second = types::fail(types::ErrorCode::Internal, "not run");
    {
      storage::ScopedIo scoped(faulty);
      second = standalone_snapshot(*w.b.db, w.snapshots());
    }
    if (!faulty.crashed()) {
      ASSERT_TRUE(second) << second.error().message();
      completed = true;
      steps = n - 1;
    }

    // LATEST never names a snapshot that is not complete.
    const std::string latest = (fs::path(w.snapshots()) / "LATEST").string();
    if (auto named = storage::read_bounded(latest, 4096)) {
      const std::string file = (fs::path(w.snapshots()) / std::string(named->begin(), named->end())).string();
      auto complete = standalone_snapshot_is_complete(file, database_state_reader());
      ASSERT_TRUE(complete) << complete.error().message();
      EXPECT_TRUE(*complete);
    }

    // Restart with an empty segment store.
    testing::Bound fresh = testing::bound_database(with_segments(root / "segments-after"));
    auto installed = recover_database_snapshot(*fresh.db, w.snapshots(), first.index);
    ASSERT_TRUE(installed) << installed.error().message();
    ASSERT_TRUE(installed->has_value());
    const types::Bookmark at = **installed;
    // A crash after LATEST moved (in its directory sync, say) fails the run
    // although the new snapshot is in place.
    EXPECT_TRUE(at == first || at == target) << at.index;
    if (second) {
      EXPECT_EQ(*second, target);
    }
    recovered_at.insert(at.index);
    replay_log(*fresh.db, w, at.index, at.term);
    if (HasFatalFailure()) return;
    EXPECT_EQ(state_bytes(fresh.db->state_copy()), state_bytes(w.b.db->state_copy()));
    EXPECT_EQ(read_partition(*fresh.db, w.project, 0), (std::vector<std::string>{"a", "a", "a", "b"}));
    EXPECT_EQ(read_partition(*fresh.db, w.project, 1), (std::vector<std::string>{"x", "y", "z", "z"}));
    fs::remove_all(root);
  }
  fs::remove_all(base);
  EXPECT_TRUE(completed);
  EXPECT_GT(steps, 10);
  // Both outcomes were seen: crashes before publication and after it.
  EXPECT_EQ(recovered_at.size(), 2u);
}

// The first snapshot of a directory has no earlier one to fall back on: a
// crash at any step of it must leave a directory that restarts from the new
// snapshot or from the log alone, never a partial file that a restart would
// try and refuse.
TEST(SnapshotCrash, CrashInTheFirstSnapshotLeavesNoPartialFile) {
  const fs::path base = fs::temp_directory_path() / ("qv-snapshot-first-" + std::to_string(::getpid()));
  fs::remove_all(base);
  bool completed = false;
  for (int n = 1; !completed && n < 400; ++n) {
    SCOPED_TRACE("crash before mutating call " + std::to_string(n));
    const fs::path root = base / std::to_string(n);
    World w(root);
    const types::Bookmark target = w.b.db->applied_bookmark();
    storage::test::FaultyIo faulty(storage::posix_io());
    faulty.crash_at_boundary(n);
    {
      storage::ScopedIo scoped(faulty);
      (void)standalone_snapshot(*w.b.db, w.snapshots());
    }
    completed = !faulty.crashed();

    // A name appears only on a whole file (its attachments may still be
    // on their way).
    for (const auto& path : standalone_snapshot_paths(w.snapshots())) {
      auto manifest = read_standalone_snapshot_manifest(path);
      EXPECT_TRUE(manifest) << path << ": " << manifest.error().message();
    }
    testing::Bound fresh = testing::bound_database(with_segments(root / "segments-after"));
    auto installed = recover_database_snapshot(*fresh.db, w.snapshots(), 0);
    ASSERT_TRUE(installed) << installed.error().message();
    const std::uint64_t from = installed->has_value() ? (*installed)->index : 0;
    replay_log(*fresh.db, w, from, target.term);
    if (HasFatalFailure()) return;
    EXPECT_EQ(state_bytes(fresh.db->state_copy()), state_bytes(w.b.db->state_copy()));
    fs::remove_all(root);
  }
  fs::remove_all(base);
  EXPECT_TRUE(completed);
}

// The same run under power loss: the snapshot directory and the segment
// store live on a simulated disk, the run is cut before its n-th file-system
// change, and the disk then keeps only what was synced (or, torn, half of
// each file's unsynced tail). A restart must still find the previous or the
// new snapshot complete, and LATEST must never name an incomplete file.
void make_dirs(storage::test::SimDisk& disk, const fs::path& dir) {
  fs::path at = "/";
  for (const auto& part : dir.relative_path()) {
    at /= part;
    (void)disk.mkdir(at.c_str(), 0755);
  }
}

TEST(SnapshotCrash, PowerLossAtEveryStepLeavesTheOldOrTheNewSnapshot) {
  using Mode = storage::test::SimDisk::CrashMode;
  const fs::path base = fs::temp_directory_path() / ("qv-snapshot-power-" + std::to_string(::getpid()));
  for (Mode mode : {Mode::DropUnsynced, Mode::TornUnsynced}) {
    SCOPED_TRACE(mode == Mode::DropUnsynced ? "unsynced bytes dropped" : "unsynced tails torn");
    bool completed = false;
    int steps = 0;
    std::set<std::uint64_t> recovered_at;
    for (int n = 1; !completed && n < 400; ++n) {
      SCOPED_TRACE("power lost before mutating call " + std::to_string(n));
      const fs::path root = base / std::to_string(n);
      storage::test::SimDisk disk;
      make_dirs(disk, root / "segments");
      make_dirs(disk, root / "segments-after");
      storage::ScopedIo on_disk(disk);
      World w(root);
      auto made = standalone_snapshot(*w.b.db, w.snapshots());
      ASSERT_TRUE(made) << made.error().message();
      const types::Bookmark first = *made;
      w.commit({node(2)});
      w.publish(0, {"b"});
      w.publish(1, {"z", "z"});
      const types::Bookmark target = w.b.db->applied_bookmark();
      storage::test::FaultyIo faulty(disk);
      faulty.crash_at_boundary(n);
      types::Result<types::Bookmark> second = types::fail(types::ErrorCode::Internal, "not run");
      {
        storage::ScopedIo scoped(faulty);
        second = standalone_snapshot(*w.b.db, w.snapshots());
      }
      if (!faulty.crashed()) {
        ASSERT_TRUE(second) << second.error().message();
        completed = true;
        steps = n - 1;
      }
      disk.crash(mode);

      const std::string latest = (fs::path(w.snapshots()) / "LATEST").string();
      auto named = storage::read_bounded(latest, 4096);
      ASSERT_TRUE(named) << "LATEST is gone: " << named.error().message();
      const std::string file = (fs::path(w.snapshots()) / std::string(named->begin(), named->end())).string();
      auto complete = standalone_snapshot_is_complete(file, database_state_reader());
      ASSERT_TRUE(complete) << complete.error().message();
      EXPECT_TRUE(*complete);

      testing::Bound fresh = testing::bound_database(with_segments(root / "segments-after"));
      auto installed = recover_database_snapshot(*fresh.db, w.snapshots(), first.index);
      ASSERT_TRUE(installed) << installed.error().message();
      ASSERT_TRUE(installed->has_value());
      const types::Bookmark at = **installed;
      EXPECT_TRUE(at == first || at == target) << at.index;
      // A run that reported success survives the power loss.
      if (second) {
        EXPECT_EQ(at, target);
      }
      recovered_at.insert(at.index);
      replay_log(*fresh.db, w, at.index, at.term);
      if (HasFatalFailure()) return;
      EXPECT_EQ(state_bytes(fresh.db->state_copy()), state_bytes(w.b.db->state_copy()));
      EXPECT_EQ(read_partition(*fresh.db, w.project, 0), (std::vector<std::string>{"a", "a", "a", "b"}));
      EXPECT_EQ(read_partition(*fresh.db, w.project, 1), (std::vector<std::string>{"x", "y", "z", "z"}));
    }
    EXPECT_TRUE(completed);
    EXPECT_GT(steps, 10);
    EXPECT_EQ(recovered_at.size(), 2u);
  }
  // with_segments made the real directories too; they stay empty.
  fs::remove_all(base);
}

}  // namespace
}  // namespace qv::server::snapshot_crash_test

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

namespace qv::server {
namespace {

namespace fs = std::filesystem;
using snapshot_world::node;
using snapshot_world::read_partition;
using snapshot_world::state_bytes;
using snapshot_world::with_segments;
using snapshot_world::World;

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
    for (std::size_t i = at.index; i < w.b.runtime->log.size(); ++i) {
      const WriteCommand& c = w.b.runtime->log[i];
      const std::uint64_t index = i + 1;
      MutationEntryView entry{{at.term, index}, c.kind, c.project, c.request_id,
                              static_cast<std::int64_t>(c.commit_time_ms), c.payload,
                              testing::checksum_of(c.payload, index), true};
      auto applied = fresh.db->apply_mutation(entry);
      ASSERT_TRUE(applied) << "entry " << index << ": " << applied.error().message();
    }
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

}  // namespace
}  // namespace qv::server

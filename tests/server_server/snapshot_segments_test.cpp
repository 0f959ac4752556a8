// Snapshots of a database with broker messages: the manifest lists the
// payload segments the state refers to, the attachments hold them by hard
// link, the segment store keeps only what the live state or a pin needs, and
// an installation brings the segments back from the attachments.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <set>

#include "broker_world.h"
#include "storage/io.h"

namespace qv::server::snapshot_segments_test {
namespace {

namespace fs = std::filesystem;
using snapshot_world::read_partition;
using snapshot_world::with_segments;
using snapshot_world::World;

std::set<std::string> segment_files(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".segment") out.insert(e.path().filename().string());
  return out;
}

struct Tmp {
  fs::path path = fs::temp_directory_path() / ("qv-snapshot-segments-" + std::to_string(::getpid()));
  Tmp() { fs::remove_all(path); }
  ~Tmp() { fs::remove_all(path); }
};

TEST(SnapshotSegments, ManifestListsAndAttachmentsHoldTheStatesSegments) {
  Tmp tmp;
  World w(tmp.path);
  const types::Bookmark at = *standalone_snapshot(*w.b.db, w.snapshots());
  const std::string file = (fs::path(w.snapshots()) / standalone_snapshot_file_name(at)).string();
  const auto listed = w.b.db->state_copy().broker.payload_segment_list();
  ASSERT_EQ(listed.size(), 2u);
  auto manifest = read_standalone_snapshot_manifest(file);
  ASSERT_TRUE(manifest) << manifest.error().message();
  EXPECT_EQ(manifest->broker_segments, listed);
  for (const auto& d : listed) {
    const fs::path link = fs::path(file + ".attachments") / d.file_name.substr(0, 64);
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0) << link;
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), d.bytes);
    EXPECT_GE(st.st_nlink, 2u);  // the same file as the store's, not a copy
  }

  // Installed into a database with an empty store: the segments come back.
  testing::Bound fresh = testing::bound_database(with_segments(tmp.path / "other"));
  auto installed = recover_database_snapshot(*fresh.db, w.snapshots(), at.index);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(read_partition(*fresh.db, w.project, 0), (std::vector<std::string>{"a", "a", "a"}));
  EXPECT_EQ(segment_files(tmp.path / "other").size(), 2u);

  // An attachment of the wrong length makes the candidate unreadable.
  const fs::path victim = fs::path(file + ".attachments") / listed[0].file_name.substr(0, 64);
  fs::remove(victim);
  { std::ofstream(victim, std::ios::binary) << "short"; }
  testing::Bound again = testing::bound_database(with_segments(tmp.path / "again"));
  auto refused = recover_database_snapshot(*again.db, w.snapshots(), at.index);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "snapshot attachment metadata is invalid");
}

TEST(SnapshotSegments, TheStoreKeepsOnlyWhatTheLiveStateOrAPinNeeds) {
  Tmp tmp;
  World w(tmp.path);
  const fs::path store = tmp.path / "segments";
  const types::Bookmark first = *standalone_snapshot(*w.b.db, w.snapshots());
  const auto before = segment_files(store);
  ASSERT_EQ(before.size(), 2u);

  // Clearing the topic drops every message: its segments are unreferenced.
  w.submit(broker::BrokerCommand::ClearTopic{w.project, "t"});
  ASSERT_TRUE(w.b.db->state_copy().broker.payload_segment_list().empty());
  w.publish(0, {"fresh"});
  const auto live = w.b.db->state_copy().broker.payload_segment_list();
  ASSERT_EQ(live.size(), 1u);

  // A pin keeps an unreferenced file through a sweep.
  const auto old = w.b.db->segment_store();
  std::optional<storage::SegmentPin> pin;
  {
    auto desc =
        *read_standalone_snapshot_manifest((fs::path(w.snapshots()) / standalone_snapshot_file_name(first)).string());
    pin.emplace(*old->pin(desc.broker_segments[0]));
  }
  auto swept = reclaim_unreferenced_segments(*w.b.db);
  ASSERT_TRUE(swept) << swept.error().message();
  EXPECT_EQ(*swept, 1u);
  EXPECT_EQ(segment_files(store), (std::set<std::string>{pin->descriptor().file_name, live[0].file_name}));
  pin.reset();

  // The next snapshot run sweeps the rest; the older snapshot keeps its own
  // segments through its attachments and still installs.
  const types::Bookmark second = *standalone_snapshot(*w.b.db, w.snapshots());
  EXPECT_EQ(segment_files(store), (std::set<std::string>{live[0].file_name}));
  EXPECT_EQ(read_partition(*w.b.db, w.project, 0, 3), (std::vector<std::string>{"fresh"}));
  EXPECT_EQ(standalone_wal_compaction_bookmark(w.snapshots(), second), first);
  fs::remove(fs::path(w.snapshots()) / standalone_snapshot_file_name(second));
  testing::Bound fresh = testing::bound_database(with_segments(tmp.path / "other"));
  auto installed = recover_database_snapshot(*fresh.db, w.snapshots(), first.index);
  ASSERT_TRUE(installed) << installed.error().message();
  EXPECT_EQ(**installed, first);
  EXPECT_EQ(read_partition(*fresh.db, w.project, 1), (std::vector<std::string>{"x", "y"}));
}

}  // namespace
}  // namespace qv::server::snapshot_segments_test

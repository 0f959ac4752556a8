// The snapshot directory: listing, completeness, quarantine, pruning, the
// snapshot run with its attachments and LATEST, recovery and the compaction
// bookmark, and a crash at every mutating step of a run.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "server/server/snapshot_build.h"
#include "server/server/snapshot_directory.h"
#include "server_server/snapshot_fixture.h"
#include "storage/io.h"
#include "storage/sim_disk.h"
#include "storage/temp_dir.h"

namespace qv::server::snapshot_directory_test {
namespace {

namespace fs = std::filesystem;
using namespace snapshot_test;
using storage::test::TempDir;
using storage::test::read_file;
using storage::test::write_file;

// A database stand-in: a ToyState whose bookmark moves as "mutations" apply.
class ToySource final : public SnapshotSource {
 public:
  explicit ToySource(const storage::SegmentStore& segments) : segments_(segments) {}
  types::Uuid snapshot_store_id() const override { return store(); }
  types::Bookmark snapshot_applied_bookmark() override {
    std::lock_guard g(mu_);
    return state_.applied;
  }
  types::Result<CapturedSnapshot> capture_snapshot(const types::Bookmark& b) override {
    std::lock_guard g(mu_);
    if (captures_until_move_ > 0 && --captures_until_move_ == 0) state_.applied.index += 1;
    if (!(state_.applied == b))
      return types::fail(types::ErrorCode::CorruptStorage,
                         "database state does not exactly match the requested snapshot bookmark");
    CapturedSnapshot c;
    c.pins = QV_TRY(pin_snapshot_segments(segments_, state_.segments));
    c.broker_segments = state_.segments;
    auto clone = std::make_shared<ToyState>(state_);
    c.write_state = [clone](cbor::Encoder& enc) { return writer_of(*clone)(enc); };
    return c;
  }
  SnapshotStateReader snapshot_state_reader() const override { return toy_reader(); }

  void set(const ToyState& s) {
    std::lock_guard g(mu_);
    state_ = s;
  }
  // The state moves on just before the n-th capture.
  void move_before_capture(int n) { captures_until_move_ = n; }

 private:
  const storage::SegmentStore& segments_;
  std::mutex mu_;
  ToyState state_;
  int captures_until_move_ = 0;
};

struct Fixture {
  TempDir tmp;
  std::string dir = tmp / "standalone-snapshots";
  storage::SegmentStore segments = *storage::SegmentStore::open(tmp / "segments", 1 << 20);
  ToySource source{segments};

  storage::SegmentDescriptor import(std::string_view text) {
    auto [bytes, d] = make_segment(text);
    std::size_t at = 0;
    auto r = segments.import_raw_from(d, [&](std::span<std::uint8_t> buf) -> types::Result<std::size_t> {
      std::size_t n = std::min(buf.size(), bytes.size() - at);
      std::memcpy(buf.data(), bytes.data() + at, n);
      at += n;
      return n;
    });
    EXPECT_TRUE(r) << r.error().display();
    return d;
  }
  types::Bookmark snapshot_at(types::Bookmark b, std::vector<storage::SegmentDescriptor> segs = {}) {
    ToyState s;
    s.applied = b;
    s.segments = std::move(segs);
    source.set(s);
    auto r = run_standalone_snapshot(source, dir);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : types::Bookmark{};
  }
  std::string path_of(types::Bookmark b) const { return dir + "/" + standalone_snapshot_file_name(b); }
  std::string latest() const {
    auto b = read_file(dir + "/LATEST");
    return std::string(b.begin(), b.end());
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // Recovery with an installer that runs the installation checks.
  types::Result<std::optional<types::Bookmark>> recover(std::uint64_t log_base = 0) {
    return recover_standalone_snapshot(
        dir,
        [](const BackendSnapshot& s, const types::Bookmark& b) -> types::Result<void> {
          QV_CHECK(check_snapshot_for_install(s, b, store(), toy_reader()));
          return {};
        },
        log_base);
  }
};

TEST(SnapshotNames, FileAndAttachmentDirectory) {
  EXPECT_EQ(standalone_snapshot_file_name({1, 42}), "snapshot-00000000000000000001-00000000000000000042.qvdb");
  EXPECT_EQ(standalone_snapshot_file_name({UINT64_MAX, 0}).size(), 55u);
  EXPECT_EQ(*standalone_snapshot_attachment_directory("/d/snapshot-1.qvdb"), "/d/snapshot-1.qvdb.attachments");
  EXPECT_EQ(*standalone_snapshot_attachment_directory("snapshot-1.qvdb"), "snapshot-1.qvdb.attachments");
  auto none = standalone_snapshot_attachment_directory("/");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "standalone snapshot path has no parent");
}

TEST(SnapshotDescriptions, AttachmentAndBackendChecks) {
  TempDir tmp;
  write_file(tmp / "a", std::vector<std::uint8_t>(10, 1));
  write_file(tmp / "empty", {});
  fs::create_symlink(tmp / "a", tmp / "link");
  ContentAddress addr{};
  addr[31] = 1;
  EXPECT_TRUE(SnapshotAttachment::make(tmp / "a", 10, addr));
  for (auto [path, bytes, zero] : std::vector<std::tuple<std::string, std::uint64_t, bool>>{
           {tmp / "a", 11, false}, {tmp / "empty", 0, false}, {tmp / "link", 10, false}, {tmp / "a", 10, true}}) {
    auto r = SnapshotAttachment::make(path, bytes, zero ? ContentAddress{} : addr);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().message(), "snapshot attachment metadata is invalid") << path;
  }
  auto missing = SnapshotAttachment::make(tmp / "missing", 10, addr);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), types::ErrorCode::Io);

  ContentAddress hi = addr, lo = addr;
  hi[31] = 2;
  SnapshotAttachment a1 = *SnapshotAttachment::make(tmp / "a", 10, hi);
  SnapshotAttachment a0 = *SnapshotAttachment::make(tmp / "a", 10, lo);
  auto b = BackendSnapshot::make(tmp / "a", 10, {a1, a0, a1});
  ASSERT_TRUE(b);
  ASSERT_EQ(b->attachments.size(), 2u);
  EXPECT_EQ(b->attachments[0].content_address, lo);
  SnapshotAttachment other = a1;
  other.bytes = 9;
  auto amb = BackendSnapshot::make(tmp / "a", 10, {a1, other});
  ASSERT_FALSE(amb);
  EXPECT_EQ(amb.error().message(), "snapshot attachment content address is ambiguous");
  auto bad = BackendSnapshot::make(tmp / "a", 9, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "snapshot canonical state metadata is invalid");
}

TEST(SnapshotDirectory, ListingAndLatestFirst) {
  TempDir tmp;
  EXPECT_TRUE(standalone_snapshot_paths(tmp / "missing").empty());
  for (const char* n : {"snapshot-2.qvdb", "snapshot-1.qvdb", "snapshot-3.qvdb", "other", "snapshot-.qvdb.x"})
    write_file(tmp / n, {1});
  std::vector<std::string> want = {tmp / "snapshot-3.qvdb", tmp / "snapshot-2.qvdb", tmp / "snapshot-1.qvdb"};
  EXPECT_EQ(standalone_snapshot_paths(tmp.path()), want);
  write_file(tmp / "LATEST", storage::test::bytes_of(" snapshot-1.qvdb\n"));
  std::vector<std::string> latest = {tmp / "snapshot-1.qvdb", tmp / "snapshot-3.qvdb", tmp / "snapshot-2.qvdb"};
  EXPECT_EQ(standalone_snapshot_paths_with_latest_first(tmp.path()), latest);
  write_file(tmp / "LATEST", storage::test::bytes_of("snapshot-9.qvdb"));
  EXPECT_EQ(standalone_snapshot_paths_with_latest_first(tmp.path()), want);
}

TEST(SnapshotRun, PublishesWithAttachmentsAndPrunes) {
  Fixture f;
  auto s1 = f.import("payload one");
  auto s2 = f.import("payload two");
  EXPECT_EQ(f.snapshot_at({1, 10}, {s1, s2, s1}), (types::Bookmark{1, 10}));
  EXPECT_EQ(f.latest(), standalone_snapshot_file_name({1, 10}));
  const std::string att = *standalone_snapshot_attachment_directory(f.path_of({1, 10}));
  EXPECT_EQ(fs::file_size(att + "/" + s1.file_name.substr(0, 64)), s1.bytes);
  EXPECT_EQ(std::distance(fs::directory_iterator(att), fs::directory_iterator()), 2);
  EXPECT_TRUE(*standalone_snapshot_is_complete(f.path_of({1, 10}), toy_reader()));
  EXPECT_EQ(f.segments.pin_count(s1.file_name), 0u);

  // A run at the same bookmark keeps the complete file.
  EXPECT_EQ(*run_standalone_snapshot(f.source, f.dir), (types::Bookmark{1, 10}));
  // Three more: two complete snapshots remain, the older attachments go with theirs.
  f.snapshot_at({1, 20}, {s2});
  f.snapshot_at({1, 30});
  // Staging files of runs that stopped part-way go too.
  write_file(f.dir + "/.state.0b2c.checkpoint.tmp", storage::test::bytes_of("half"));
  write_file(f.dir + "/.LATEST.0b2c.tmp", storage::test::bytes_of("snapshot-"));
  f.snapshot_at({2, 40});
  EXPECT_EQ(f.names(), (std::vector<std::string>{"LATEST", standalone_snapshot_file_name({1, 30}),
                                                 standalone_snapshot_file_name({2, 40})}));

  // A missing attachment makes a snapshot incomplete; pruning quarantines it.
  f.snapshot_at({3, 1}, {s1});
  fs::remove(*standalone_snapshot_attachment_directory(f.path_of({3, 1})) + "/" + s1.file_name.substr(0, 64));
  EXPECT_FALSE(*standalone_snapshot_is_complete(f.path_of({3, 1}), toy_reader()));
  f.snapshot_at({3, 2});
  auto names = f.names();
  EXPECT_TRUE(std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return n.starts_with(standalone_snapshot_file_name({3, 1}) + ".corrupt-") && !n.ends_with(".attachments");
  }));
  EXPECT_FALSE(fs::exists(f.path_of({3, 1})));
}

TEST(SnapshotRun, RetriesWhileTheStateMoves) {
  Fixture f;
  ToyState s;
  s.applied = {1, 5};
  f.source.set(s);
  f.source.move_before_capture(1);
  auto r = run_standalone_snapshot(f.source, f.dir);
  ASSERT_TRUE(r) << r.error().display();
  EXPECT_EQ(*r, (types::Bookmark{1, 6}));
  EXPECT_FALSE(fs::exists(f.path_of({1, 5})));
  EXPECT_EQ(f.latest(), standalone_snapshot_file_name({1, 6}));
  // No temporary state file or staging directory is left.
  EXPECT_EQ(f.names(), (std::vector<std::string>{"LATEST", standalone_snapshot_file_name({1, 6})}));
}

TEST(SnapshotRun, ConcurrentRunsOfOneDirectoryDoNotOverlap) {
  Fixture f;
  ToyState s;
  s.applied = {4, 4};
  f.source.set(s);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      if (run_standalone_snapshot(f.source, f.dir)) ++ok;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(f.names(), (std::vector<std::string>{"LATEST", standalone_snapshot_file_name({4, 4})}));
}

TEST(SnapshotRecovery, LatestFirstThenOlderAndMissingSnapshot) {
  Fixture f;
  auto none = f.recover(0);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  auto missing = f.recover(17);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), types::ErrorCode::CorruptStorage);
  EXPECT_TRUE(missing.error().message().starts_with("durable state is missing its snapshot"));

  auto seg = f.import("kept");
  f.snapshot_at({1, 10}, {seg});
  f.snapshot_at({1, 20}, {seg});
  EXPECT_EQ(**f.recover(), (types::Bookmark{1, 20}));

  // A flipped state byte in the newest: the older one is installed.
  auto bytes = read_file(f.path_of({1, 20}));
  bytes[bytes.size() - 100] ^= 0x10;
  write_file(f.path_of({1, 20}), bytes);
  EXPECT_EQ(**f.recover(), (types::Bookmark{1, 10}));
  // Nothing installable: the last error.
  fs::remove(f.path_of({1, 10}));
  auto bad = f.recover();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "database checkpoint state digest does not match its manifest");
}

TEST(SnapshotRecovery, SnapshotsBeyondTheRecoveredLogAreSetAside) {
  Fixture f;
  f.snapshot_at({1, 10});
  f.snapshot_at({1, 20});
  auto moved = set_aside_snapshots_beyond(f.dir, {1, 15});
  ASSERT_TRUE(moved) << moved.error().display();
  EXPECT_EQ(*moved, 1u);
  auto recovered = f.recover();
  ASSERT_TRUE(recovered && *recovered);
  EXPECT_EQ(**recovered, (types::Bookmark{1, 10}));
  EXPECT_EQ(*set_aside_snapshots_beyond(f.dir, {1, 10}), 0u);
}

TEST(SnapshotCompaction, NewestCompleteOlderThanLimit) {
  Fixture f;
  f.snapshot_at({1, 10});
  f.snapshot_at({1, 20});
  // Pruning keeps two: build the third by hand next to them.
  EXPECT_EQ(choose_compaction_bookmark(f.dir, {1, 20}, toy_reader()), (types::Bookmark{1, 10}));
  EXPECT_EQ(choose_compaction_bookmark(f.dir, {1, 10}, toy_reader()), (types::Bookmark{}));
  auto b = read_file(f.path_of({1, 10}));
  b.pop_back();
  write_file(f.path_of({1, 10}), b);
  EXPECT_EQ(choose_compaction_bookmark(f.dir, {1, 20}, toy_reader()), (types::Bookmark{}));
}

// A crash before each mutating call of a run: reopening finds the previous or
// the new snapshot complete and installable, and LATEST names a complete file.
TEST(SnapshotRun, CrashAtEveryStep) {
  int boundary = 1;
  for (;; ++boundary) {
    Fixture f;
    auto seg = f.import("crash");
    f.snapshot_at({1, 10}, {seg});
    ToyState next;
    next.applied = {1, 20};
    next.segments = {seg};
    f.source.set(next);
    bool crashed = false;
    {
      storage::test::FaultyIo faulty(storage::posix_io());
      faulty.crash_at_boundary(boundary);
      storage::ScopedIo scoped(faulty);
      (void)run_standalone_snapshot(f.source, f.dir);
      crashed = faulty.crashed();
    }
    const std::string latest = f.latest();
    EXPECT_TRUE(latest == standalone_snapshot_file_name({1, 10}) || latest == standalone_snapshot_file_name({1, 20}))
        << boundary;
    auto complete = standalone_snapshot_is_complete(f.dir + "/" + latest, toy_reader());
    EXPECT_TRUE(complete && *complete) << "LATEST names an incomplete file at boundary " << boundary;
    auto recovered = f.recover();
    ASSERT_TRUE(recovered) << boundary << ": " << recovered.error().display();
    ASSERT_TRUE(*recovered);
    EXPECT_TRUE(**recovered == (types::Bookmark{1, 10}) || **recovered == (types::Bookmark{1, 20})) << boundary;
    // The next run leaves the new snapshot complete and named by LATEST, also
    // when the crashed run had completed the file but not named it: a caller
    // compacts the log behind what a run returns, so recovery must start there.
    auto again = run_standalone_snapshot(f.source, f.dir);
    ASSERT_TRUE(again) << boundary << ": " << again.error().display();
    EXPECT_TRUE(*standalone_snapshot_is_complete(f.path_of({1, 20}), toy_reader())) << boundary;
    EXPECT_EQ(f.latest(), standalone_snapshot_file_name({1, 20})) << boundary;
    auto after = f.recover();
    ASSERT_TRUE(after && *after) << boundary;
    EXPECT_EQ(**after, (types::Bookmark{1, 20})) << boundary;
    if (!crashed) break;
  }
  EXPECT_GT(boundary, 5);
}

}  // namespace
}  // namespace qv::server::snapshot_directory_test

#include "embedded/snapshot_maintenance.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include "server/engine/events.h"

namespace qv::embedded::snapshot_maintenance_test {
namespace {

using types::Bookmark;
using types::ErrorCode;

struct FakeDatabase final : SnapshotTarget {
  std::mutex mutex;
  Bookmark applied{1, 1};
  std::vector<Bookmark> snapshots;  // written, oldest first
  std::optional<types::Error> snapshot_error;
  std::function<void()> on_snapshot;  // runs as a snapshot begins

  Bookmark applied_bookmark() override {
    std::lock_guard lock(mutex);
    return applied;
  }
  types::Result<Bookmark> standalone_snapshot(const std::filesystem::path&) override {
    if (on_snapshot) on_snapshot();
    std::lock_guard lock(mutex);
    if (snapshot_error) return types::fail(*snapshot_error);
    snapshots.push_back(applied);
    return applied;
  }
  types::Result<Bookmark> standalone_wal_compaction_bookmark(const std::filesystem::path&, const Bookmark& s) override {
    std::lock_guard lock(mutex);
    for (const Bookmark& b : snapshots) {
      if (b.term < s.term || (b.term == s.term && b.index < s.index)) return b;
    }
    return Bookmark{};
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return snapshots.size();
  }
};

struct FakeCompactor final : WalCompactor {
  std::vector<Bookmark> calls;
  std::optional<types::Error> error;
  types::Result<void> compact_wal_through(const Bookmark& b) override {
    calls.push_back(b);
    if (error) return types::fail(*error);
    return {};
  }
};

struct Warnings {
  std::mutex mutex;
  std::vector<std::string> messages;
  server::EventReceiver previous;
  Warnings() {
    previous = server::set_event_receiver([this](const server::Event& e) {
      std::lock_guard lock(mutex);
      messages.push_back(e.message);
    });
  }
  ~Warnings() { server::set_event_receiver(previous); }
};

constexpr Duration kHour{3600, 0};

// The runtime the tasks run on; one for the whole suite.
EmbeddedRuntime& runtime() {
  static const std::unique_ptr<EmbeddedRuntime> shared = [] {
    RuntimeOptions o;
    o.worker_threads = 1;
    o.max_blocking_threads = 2;
    auto built = EmbeddedRuntime::build(o);
    if (!built) std::abort();
    return std::move(*built);
  }();
  return *shared;
}

TEST(SnapshotMaintenance, CyclesSnapshotThenCompactThroughAnOlderOne) {
  auto db = std::make_shared<FakeDatabase>();
  auto compactor = std::make_shared<FakeCompactor>();
  auto task =
      SnapshotMaintenance::spawn(runtime(), db, compactor, "/snapshots", kHour, std::make_shared<types::Mutex>());
  // The first cycle of a fresh directory has nothing older to compact through.
  task->run_cycle();
  EXPECT_EQ(db->count(), 1u);
  EXPECT_TRUE(compactor->calls.empty());
  EXPECT_EQ(task->last_maintained(), (Bookmark{1, 1}));
  // Nothing applied since: nothing written.
  task->run_cycle();
  EXPECT_EQ(db->count(), 1u);
  db->applied = {1, 5};
  task->run_cycle();
  EXPECT_EQ(db->count(), 2u);
  EXPECT_EQ(compactor->calls, (std::vector<Bookmark>{{1, 1}}));
  EXPECT_EQ(task->last_maintained(), (Bookmark{1, 5}));
}

TEST(SnapshotMaintenance, FailedCycleWarnsAndRetriesNextTick) {
  Warnings warnings;
  auto db = std::make_shared<FakeDatabase>();
  auto compactor = std::make_shared<FakeCompactor>();
  auto task =
      SnapshotMaintenance::spawn(runtime(), db, compactor, "/snapshots", kHour, std::make_shared<types::Mutex>());
  task->run_cycle();
  db->applied = {1, 2};
  compactor->error = types::Error(ErrorCode::Io, "disk");
  task->run_cycle();
  EXPECT_EQ(task->last_maintained(), (Bookmark{1, 1}));
  // Without new writes the next tick snapshots and compacts again.
  compactor->error.reset();
  task->run_cycle();
  EXPECT_EQ(db->count(), 3u);
  EXPECT_EQ(compactor->calls.size(), 2u);
  EXPECT_EQ(task->last_maintained(), (Bookmark{1, 2}));

  db->applied = {1, 3};
  db->snapshot_error = types::Error(ErrorCode::Io, "full");
  task->run_cycle();
  std::lock_guard lock(warnings.mutex);
  EXPECT_EQ(warnings.messages,
            (std::vector<std::string>{"embedded WAL compaction failed", "embedded periodic snapshot failed"}));
}

TEST(SnapshotMaintenance, TicksOnItsScheduleAndIdlesWithoutWrites) {
  auto db = std::make_shared<FakeDatabase>();
  auto compactor = std::make_shared<FakeCompactor>();
  auto task = SnapshotMaintenance::spawn(runtime(), db, compactor, "/snapshots", Duration{0, 20000000},
                                         std::make_shared<types::Mutex>());
  while (db->count() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(db->count(), 1u);
  task->cancel();
  EXPECT_TRUE(task->join());
}

TEST(SnapshotMaintenance, CancelDuringACycleEndsAfterIt) {
  auto db = std::make_shared<FakeDatabase>();
  // The first snapshot holds until the task has been cancelled.
  std::promise<void> began, cancelled;
  std::shared_future<void> go = cancelled.get_future().share();
  db->on_snapshot = [&began, go, first = true]() mutable {
    if (!std::exchange(first, false)) return;
    began.set_value();
    go.wait();
  };
  auto compactor = std::make_shared<FakeCompactor>();
  auto task = SnapshotMaintenance::spawn(runtime(), db, compactor, "/snapshots", Duration{0, 10000000},
                                         std::make_shared<types::Mutex>());
  began.get_future().wait();
  task->cancel();
  cancelled.set_value();
  EXPECT_TRUE(task->join());
  EXPECT_EQ(db->count(), 1u);
}

TEST(SnapshotMaintenance, RuntimeShutdownEndsAWaitingTask) {
  RuntimeOptions o;
  o.worker_threads = 1;
  auto own = EmbeddedRuntime::build(o);
  ASSERT_TRUE(own);
  auto db = std::make_shared<FakeDatabase>();
  auto task = SnapshotMaintenance::spawn(**own, db, std::make_shared<FakeCompactor>(), "/snapshots", kHour,
                                         std::make_shared<types::Mutex>());
  (*own)->shutdown();
  EXPECT_TRUE(task->join());
  EXPECT_EQ(db->count(), 0u);
}

TEST(SnapshotMaintenance, CancelWhileWaitingEndsAtOnce) {
  auto db = std::make_shared<FakeDatabase>();
  auto task = SnapshotMaintenance::spawn(runtime(), db, std::make_shared<FakeCompactor>(), "/snapshots", kHour,
                                         std::make_shared<types::Mutex>());
  // A join that waited for the hour's timer would outlast the test's own limit.
  task->cancel();
  EXPECT_TRUE(task->join());
  EXPECT_EQ(db->count(), 0u);
}

}  // namespace
}  // namespace qv::embedded::snapshot_maintenance_test

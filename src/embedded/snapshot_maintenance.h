#pragma once
// Periodic snapshot maintenance: every interval, a standalone snapshot of the
// whole database, then compaction of the write-ahead log through an older
// complete snapshot (never the one just written, so the log keeps every
// entry the newest snapshot might still need). Skips the work while nothing
// was applied since its last complete cycle. It never fails: each failure is a
// warning event and the next tick tries again.
//
// Ticks fall on start + k * interval; a tick that comes late (a slow cycle)
// fires at once and the missed ones are dropped.

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "embedded/options.h"
#include "server/engine/write_runtime.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::embedded {

// What maintenance needs of the database and its persistence.
class SnapshotTarget {
 public:
  virtual ~SnapshotTarget() = default;
  virtual types::Bookmark applied_bookmark() = 0;
  // Writes and publishes a snapshot of the whole database; its bookmark.
  virtual types::Result<types::Bookmark> standalone_snapshot(const std::filesystem::path& directory) = 0;
  // The first complete snapshot below `newest`, or the zero bookmark.
  virtual types::Result<types::Bookmark> standalone_wal_compaction_bookmark(const std::filesystem::path& directory,
                                                                            const types::Bookmark& newest) = 0;
};

// What maintenance compacts.
class WalCompactor {
 public:
  virtual ~WalCompactor() = default;
  virtual types::Result<void> compact_wal_through(const types::Bookmark& checkpoint) = 0;
};

class RuntimeCompactor final : public WalCompactor {
 public:
  explicit RuntimeCompactor(std::shared_ptr<server::WriteRuntime> runtime) : runtime_(std::move(runtime)) {}
  types::Result<void> compact_wal_through(const types::Bookmark& checkpoint) override {
    return runtime_->compact_wal_through(checkpoint);
  }

 private:
  std::shared_ptr<server::WriteRuntime> runtime_;
};

class SnapshotMaintenance {
 public:
  // Starts the task; its first tick comes one interval from now.
  // `snapshot_lock` is held for a cycle's snapshot and compaction; explicit
  // snapshots take the same lock, so the two never interleave.
  static std::unique_ptr<SnapshotMaintenance> spawn(std::shared_ptr<SnapshotTarget> database,
                                                    std::shared_ptr<WalCompactor> compactor,
                                                    std::filesystem::path snapshot_directory, Duration interval,
                                                    std::shared_ptr<std::mutex> snapshot_lock);
  ~SnapshotMaintenance();

  // Ends the task at its next wait; a cycle under way finishes first.
  void cancel();
  // Waits for the task to end; an error when it failed ("snapshot worker
  // failed: ...").
  types::Result<void> join();

  // One cycle, as a tick runs it (tests).
  void run_cycle();
  const std::optional<types::Bookmark>& last_maintained() const noexcept { return last_maintained_; }

 private:
  SnapshotMaintenance(std::shared_ptr<SnapshotTarget> database, std::shared_ptr<WalCompactor> compactor,
                      std::filesystem::path dir, Duration interval, std::shared_ptr<std::mutex> snapshot_lock)
      : database_(std::move(database)),
        compactor_(std::move(compactor)),
        dir_(std::move(dir)),
        interval_(interval),
        snapshot_lock_(std::move(snapshot_lock)) {}
  void run(std::chrono::steady_clock::time_point start);
  // False when cancelled before `until`.
  bool wait_until(std::chrono::steady_clock::time_point until);

  std::shared_ptr<SnapshotTarget> database_;
  std::shared_ptr<WalCompactor> compactor_;
  std::filesystem::path dir_;
  Duration interval_;
  std::shared_ptr<std::mutex> snapshot_lock_;
  std::optional<types::Bookmark> last_maintained_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool cancelled_ = false;
  std::optional<std::string> failure_;
  std::thread thread_;
};

}  // namespace qv::embedded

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
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "embedded/options.h"
#include "embedded/runtime.h"
#include "server/engine/write_runtime.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/mutex.h"

namespace qv::embedded {

// A warning event with the error's `code` and `message` fields: how
// maintenance and close report the failures that lose nothing.
void warn_event(const char* message, const types::Error& e);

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

// A task on the facade's runtime: its timer waits on the runtime's workers,
// each cycle (snapshot, prefix choice, compaction) runs on the blocking pool.
class SnapshotMaintenance {
 public:
  // Starts the task; its first tick comes one interval from now.
  // `snapshot_lock` is held for a cycle's snapshot and compaction; explicit
  // snapshots take the same lock, so the two never interleave. The runtime
  // outlives the task.
  static std::unique_ptr<SnapshotMaintenance> spawn(EmbeddedRuntime& runtime, std::shared_ptr<SnapshotTarget> database,
                                                    std::shared_ptr<WalCompactor> compactor,
                                                    std::filesystem::path snapshot_directory, Duration interval,
                                                    std::shared_ptr<types::Mutex> snapshot_lock);
  // Cancels and waits.
  ~SnapshotMaintenance();
  SnapshotMaintenance(const SnapshotMaintenance&) = delete;
  SnapshotMaintenance& operator=(const SnapshotMaintenance&) = delete;

  // Ends the task at once while it waits; a cycle under way finishes first.
  void cancel();
  // Waits for the task to end; an error when it failed ("snapshot worker
  // failed: ...").
  types::Result<void> join();

  // One cycle, as a tick runs it (tests).
  void run_cycle();
  std::optional<types::Bookmark> last_maintained() const;

  struct Shared;

 private:
  explicit SnapshotMaintenance(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

}  // namespace qv::embedded

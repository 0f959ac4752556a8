#include "embedded/snapshot_maintenance.h"

#include <pthread.h>

#include <string>

#include "server/engine/events.h"

namespace qv::embedded {

using server::emit_event;
using server::Event;
using server::EventLevel;
using types::Bookmark;

namespace {

void warn(const char* message, const types::Error& e) {
  emit_event(Event{EventLevel::Warning, message,
                   {{"code", std::string(types::wire_name_view(e.code()))}, {"message", e.message()}}});
}

std::chrono::nanoseconds to_nanos(Duration d) {
  // Intervals come from millisecond budgets; clamp what the clock cannot hold.
  constexpr std::uint64_t kMaxSeconds = 100ULL * 365 * 24 * 3600;
  if (d.seconds > kMaxSeconds) return std::chrono::seconds(kMaxSeconds);
  return std::chrono::seconds(d.seconds) + std::chrono::nanoseconds(d.nanos);
}

}  // namespace

std::unique_ptr<SnapshotMaintenance> SnapshotMaintenance::spawn(std::shared_ptr<SnapshotTarget> database,
                                                                std::shared_ptr<WalCompactor> compactor,
                                                                std::filesystem::path snapshot_directory,
                                                                Duration interval,
                                                                std::shared_ptr<std::mutex> snapshot_lock) {
  std::unique_ptr<SnapshotMaintenance> task(new SnapshotMaintenance(
      std::move(database), std::move(compactor), std::move(snapshot_directory), interval, std::move(snapshot_lock)));
  const auto start = std::chrono::steady_clock::now();
  SnapshotMaintenance* self = task.get();
  task->thread_ = std::thread([self, start] {
    ::pthread_setname_np(::pthread_self(), "quorvanta-snap");
    try {
      self->run(start);
    } catch (const std::exception& e) {
      std::lock_guard lock(self->mutex_);
      self->failure_ = e.what();
    }
  });
  return task;
}

SnapshotMaintenance::~SnapshotMaintenance() {
  cancel();
  if (thread_.joinable()) thread_.join();
}

void SnapshotMaintenance::cancel() {
  {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
  }
  cv_.notify_all();
}

types::Result<void> SnapshotMaintenance::join() {
  if (thread_.joinable()) thread_.join();
  std::lock_guard lock(mutex_);
  if (failure_) return types::fail(types::ErrorCode::Internal, "snapshot worker failed: {}", *failure_);
  return {};
}

bool SnapshotMaintenance::wait_until(std::chrono::steady_clock::time_point until) {
  std::unique_lock lock(mutex_);
  cv_.wait_until(lock, until, [&] { return cancelled_; });
  return !cancelled_;
}

void SnapshotMaintenance::run(std::chrono::steady_clock::time_point start) {
  const auto interval = std::max<std::chrono::nanoseconds>(to_nanos(interval_), std::chrono::nanoseconds(1));
  auto next = start + interval;
  bool overdue = false;
  for (;;) {
    if (overdue) {
      std::lock_guard lock(mutex_);
      if (cancelled_) return;
    } else if (!wait_until(next)) {
      return;
    }
    const bool was_overdue = overdue;
    overdue = false;
    run_cycle();
    const auto now = std::chrono::steady_clock::now();
    if (!was_overdue) next += interval;
    if (next <= now) {
      // One late tick fires at once; the schedule resumes after now.
      overdue = true;
      next = start + ((now - start) / interval + 1) * interval;
    }
  }
}

void SnapshotMaintenance::run_cycle() {
  const Bookmark applied = database_->applied_bookmark();
  if (last_maintained_ && *last_maintained_ == applied) return;
  std::lock_guard exclusive(*snapshot_lock_);
  auto snapshot = database_->standalone_snapshot(dir_);
  if (!snapshot) {
    warn("embedded periodic snapshot failed", snapshot.error());
    return;
  }
  auto older = database_->standalone_wal_compaction_bookmark(dir_, *snapshot);
  if (!older) {
    warn("embedded snapshot prefix selection failed", older.error());
    return;
  }
  if (*older == Bookmark{}) {
    last_maintained_ = *snapshot;
    return;
  }
  auto compacted = compactor_->compact_wal_through(*older);
  if (!compacted) {
    warn("embedded WAL compaction failed", compacted.error());
    return;
  }
  last_maintained_ = *snapshot;
}

}  // namespace qv::embedded

#include "embedded/snapshot_maintenance.h"

#include <algorithm>
#include <condition_variable>
#include <string>

#include "server/engine/events.h"
#include "types/mutex.h"

namespace qv::embedded {

using server::emit_event;
using server::Event;
using server::EventLevel;
using types::Bookmark;

void warn_event(const char* message, const types::Error& e) {
  emit_event(Event{EventLevel::Warning,
                   message,
                   {{"code", std::string(types::wire_name_view(e.code()))}, {"message", e.message()}}});
}

namespace {

std::chrono::nanoseconds to_nanos(Duration d) {
  // Intervals come from millisecond budgets; clamp what the clock cannot hold.
  constexpr std::uint64_t kMaxSeconds = 100ULL * 365 * 24 * 3600;
  if (d.seconds > kMaxSeconds) return std::chrono::seconds(kMaxSeconds);
  return std::chrono::seconds(d.seconds) + std::chrono::nanoseconds(d.nanos);
}

}  // namespace

struct SnapshotMaintenance::Shared : std::enable_shared_from_this<Shared> {
  enum class Phase : std::uint8_t { Waiting, Running, Finished };

  EmbeddedRuntime* runtime = nullptr;
  std::shared_ptr<SnapshotTarget> database QV_GUARDED_BY(mutex);
  std::shared_ptr<WalCompactor> compactor QV_GUARDED_BY(mutex);
  std::filesystem::path dir;
  std::shared_ptr<types::Mutex> snapshot_lock;
  std::chrono::steady_clock::time_point start;
  std::chrono::nanoseconds interval{1};
  std::chrono::steady_clock::time_point next;
  bool overdue = false;

  mutable types::Mutex mutex;
  types::CondVar cv;
  Phase phase QV_GUARDED_BY(mutex) = Phase::Waiting;
  bool cancelled QV_GUARDED_BY(mutex) = false;
  std::optional<std::string> failure QV_GUARDED_BY(mutex);
  std::optional<Bookmark> last_maintained;  // touched by one cycle at a time

  // Ends the task when the runtime drops the step it was handed (shut-down)
  // before running it.
  struct Ticket {
    std::shared_ptr<Shared> owner;
    explicit Ticket(std::shared_ptr<Shared> s) : owner(std::move(s)) {}
    Ticket(Ticket&& other) noexcept : owner(std::move(other.owner)) {}
    Ticket& operator=(Ticket&&) = delete;
    ~Ticket() {
      if (owner) owner->finish(std::nullopt);
    }
    std::shared_ptr<Shared> take() { return std::move(owner); }
  };

  void finish(std::optional<std::string> why) {
    types::LockGuard lock(mutex);
    if (phase == Phase::Finished) return;
    failure = std::move(why);
    finished_locked();
  }

  // Called with the mutex held. The task's handles go with it, not when the
  // runtime drops a spent timer.
  void finished_locked() QV_REQUIRES(mutex) {
    phase = Phase::Finished;
    database.reset();
    compactor.reset();
    cv.notify_all();
  }

  void arm(std::chrono::steady_clock::time_point when) {
    runtime->spawn_at(when, [ticket = Ticket(shared_from_this())]() mutable { ticket.take()->tick(); });
  }

  // On a worker: the timer came; the cycle goes to the blocking pool.
  void tick() {
    {
      types::LockGuard lock(mutex);
      if (phase != Phase::Waiting) return;
      if (cancelled) {
        finished_locked();
        return;
      }
      phase = Phase::Running;
    }
    runtime->spawn_blocking([ticket = Ticket(shared_from_this())]() mutable { ticket.take()->cycle_and_rearm(); });
  }

  void cycle_and_rearm() {
    try {
      run_cycle();
    } catch (const std::exception& e) {
      finish(std::string(e.what()));
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    const bool was_overdue = overdue;
    overdue = false;
    if (!was_overdue) next += interval;
    if (next <= now) {
      // One late tick fires at once; the schedule resumes after now.
      overdue = true;
      next = start + ((now - start) / interval + 1) * interval;
    }
    {
      types::LockGuard lock(mutex);
      if (cancelled) {
        finished_locked();
        return;
      }
      phase = Phase::Waiting;
    }
    arm(overdue ? now : next);
  }

  void run_cycle() {
    std::shared_ptr<SnapshotTarget> db;
    std::shared_ptr<WalCompactor> wal;
    {
      types::LockGuard lock(mutex);
      db = database;
      wal = compactor;
    }
    if (!db || !wal) return;
    const Bookmark applied = db->applied_bookmark();
    if (last_maintained && *last_maintained == applied) return;
    types::LockGuard exclusive(*snapshot_lock);
    auto snapshot = db->standalone_snapshot(dir);
    if (!snapshot) {
      warn_event("embedded periodic snapshot failed", snapshot.error());
      return;
    }
    auto older = db->standalone_wal_compaction_bookmark(dir, *snapshot);
    if (!older) {
      warn_event("embedded snapshot prefix selection failed", older.error());
      return;
    }
    if (*older == Bookmark{}) {
      last_maintained = *snapshot;
      return;
    }
    auto compacted = wal->compact_wal_through(*older);
    if (!compacted) {
      warn_event("embedded WAL compaction failed", compacted.error());
      return;
    }
    last_maintained = *snapshot;
  }
};

std::unique_ptr<SnapshotMaintenance> SnapshotMaintenance::spawn(
    EmbeddedRuntime& runtime, std::shared_ptr<SnapshotTarget> database, std::shared_ptr<WalCompactor> compactor,
    std::filesystem::path snapshot_directory, Duration interval, std::shared_ptr<types::Mutex> snapshot_lock) {
  auto shared = std::make_shared<Shared>();
  shared->runtime = &runtime;
  {
    types::LockGuard lock(shared->mutex);
    shared->database = std::move(database);
    shared->compactor = std::move(compactor);
  }
  shared->dir = std::move(snapshot_directory);
  shared->snapshot_lock = std::move(snapshot_lock);
  shared->interval = std::max<std::chrono::nanoseconds>(to_nanos(interval), std::chrono::nanoseconds(1));
  shared->start = std::chrono::steady_clock::now();
  shared->next = shared->start + shared->interval;
  shared->arm(shared->next);
  return std::unique_ptr<SnapshotMaintenance>(new SnapshotMaintenance(std::move(shared)));
}

SnapshotMaintenance::~SnapshotMaintenance() {
  cancel();
  (void)join();
}

void SnapshotMaintenance::cancel() {
  types::LockGuard lock(shared_->mutex);
  shared_->cancelled = true;
  if (shared_->phase != Shared::Phase::Waiting) return;
  // Waiting for its timer: the task ends now; the timer, when it comes,
  // finds it finished.
  shared_->phase = Shared::Phase::Finished;
  shared_->database.reset();
  shared_->compactor.reset();
  shared_->cv.notify_all();
}

types::Result<void> SnapshotMaintenance::join() {
  types::UniqueLock lock(shared_->mutex);
  shared_->cv.wait(lock, [&]() QV_REQUIRES(shared_->mutex) { return shared_->phase == Shared::Phase::Finished; });
  if (shared_->failure) return types::fail(types::ErrorCode::Internal, "snapshot worker failed: {}", *shared_->failure);
  return {};
}

void SnapshotMaintenance::run_cycle() { shared_->run_cycle(); }

std::optional<Bookmark> SnapshotMaintenance::last_maintained() const { return shared_->last_maintained; }

}  // namespace qv::embedded

#include "embedded/core.h"

#include <limits>

#include "gpu/metal/metal_backend.h"
#include "server/engine/events.h"
#include "server/server/snapshot_build.h"
#include "server/server/snapshot_database.h"
#include "server/server/snapshot_directory.h"

namespace qv::embedded {

using server::emit_event;
using server::Event;
using server::EventLevel;
using types::Error;
using types::ErrorCode;

namespace {

// The least share of the log file a compaction at close must free: the
// rewrite reads, writes and syncs every kept byte, so below a quarter it
// copies more than three bytes for each it frees.
constexpr double kCloseCompactionShare = 0.25;

// Clears the one-instance flag unless disarmed.
struct FlagGuard {
  bool armed = true;
  ~FlagGuard() {
    if (armed) embedded_instance_active().store(false, std::memory_order_release);
  }
};

void warn_candidate(const char* message, const std::filesystem::path& path, const Error& e) {
  emit_event(Event{
      EventLevel::Warning,
      message,
      {{"path", path.string()}, {"code", std::string(types::wire_name_view(e.code()))}, {"message", e.message()}}});
}

// The outcome of a task on the blocking pool; a task that could not deliver
// it (it threw, or the runtime dropped it) fails with `what` and its text.
template <typename T>
types::Result<T> on_blocking_pool(EmbeddedRuntime& runtime, std::string_view what,
                                  std::move_only_function<types::Result<T>()> task) {
  types::Result<types::Result<T>> joined = runtime.spawn_blocking(std::move(task)).join();
  if (!joined) return types::fail(ErrorCode::Internal, "{}{}", what, joined.error().message());
  return std::move(*joined);
}

// The snapshot candidates and the newest one read and checked, on the
// blocking pool while the log is opened and scanned (at scale the two take
// seconds each): they read different files and write nothing the other
// reads. The snapshot is still installed only once the log is open.
struct SnapshotsAhead {
  types::Result<std::vector<std::filesystem::path>> candidates;
  std::optional<types::Result<server::DatabaseSnapshot>> newest;
};

class SnapshotReadAhead {
 public:
  void start(EmbeddedRuntime& runtime, std::shared_ptr<CoreDatabase> db, std::filesystem::path dir) {
    handle_ = runtime.spawn_blocking([db = std::move(db), dir = std::move(dir)] {
      SnapshotsAhead out;
      out.candidates = db->snapshot_paths_latest_first(dir);
      if (out.candidates && !out.candidates->empty()) out.newest = db->read_snapshot(out.candidates->front());
      return out;
    });
    started_ = true;
  }
  types::Result<SnapshotsAhead> join() {
    started_ = false;
    return handle_.join();
  }
  // An open that fails before recovery still waits for the read.
  ~SnapshotReadAhead() {
    if (started_) (void)handle_.join();
  }

 private:
  JoinHandle<SnapshotsAhead> handle_;
  bool started_ = false;
};

// Installs the newest snapshot that reads and installs; nothing when none was
// published. A log whose base says entries were compacted away needs one:
// without it those writes are gone, and opening empty would hide that.
types::Result<void> recover_snapshot(CoreDatabase& db, std::uint64_t log_base, EmbeddedRuntime& runtime,
                                     SnapshotReadAhead& ahead) {
  types::Result<SnapshotsAhead> read_ahead = ahead.join();
  if (!read_ahead)
    return types::fail(ErrorCode::Internal, "snapshot discovery task failed: {}", read_ahead.error().message());
  std::vector<std::filesystem::path> candidates = QV_TRY(std::move(read_ahead->candidates));
  if (candidates.empty()) {
    if (log_base == 0) return {};
    return types::fail(ErrorCode::CorruptStorage,
                       "durable state is missing its snapshot: the log was compacted through index {} but no "
                       "snapshot was found",
                       log_base);
  }
  std::optional<Error> last;
  for (std::size_t i = 0; i < candidates.size(); ++i) {
    const std::filesystem::path& path = candidates[i];
    types::Result<types::Result<server::DatabaseSnapshot>> read =
        i == 0 && read_ahead->newest
            ? types::Result<types::Result<server::DatabaseSnapshot>>(std::move(*read_ahead->newest))
            : runtime.spawn_blocking([&] { return db.read_snapshot(path); }).join();
    if (!read) return types::fail(ErrorCode::Internal, "snapshot recovery task failed: {}", read.error().message());
    types::Result<server::DatabaseSnapshot>& snapshot = *read;
    if (!snapshot) {
      warn_candidate("standalone snapshot candidate is unreadable; trying previous", path, snapshot.error());
      last = snapshot.error();
      continue;
    }
    types::Result<void> installed = db.install_snapshot(snapshot->bookmark, *snapshot);
    if (!installed) {
      warn_candidate("standalone snapshot candidate was rejected; trying previous", path, installed.error());
      last = installed.error();
      continue;
    }
    return {};
  }
  return types::fail(*last);
}

}  // namespace

types::Result<void> CoreDatabase::execute_query(server::QueryRequest, const server::QueryEventSink&) {
  return types::fail(ErrorCode::Internal, "query execution is not available");
}

types::Result<void> CoreDatabase::execute_query_batches(server::QueryRequest request,
                                                        const server::QueryEventSink& sink,
                                                        const server::ResultBatchSink&) {
  return execute_query(std::move(request), sink);
}

types::Result<server::BrokerSubmission> CoreDatabase::submit_broker_command(server::broker::BrokerCommand,
                                                                            std::uint32_t) {
  return types::fail(ErrorCode::Internal, "message streams are not available");
}

types::Result<server::PartitionReadResult> CoreDatabase::fetch_partition_bounded(const server::PartitionReadRequest&) {
  return types::fail(ErrorCode::Internal, "message streams are not available");
}

std::pair<std::uint8_t, std::uint32_t> backend_selection(DeviceKind device, std::uint32_t ordinal) noexcept {
  switch (device) {
    case DeviceKind::Auto: return {1, 0};
    case DeviceKind::Cpu: return {0, 0};
    case DeviceKind::Metal: return {1, ordinal};
    case DeviceKind::Cuda: return {2, ordinal};
  }
  return {0, 0};
}

std::uint8_t effective_backend_kind(DeviceKind device, std::uint8_t selected) noexcept {
  if (device == DeviceKind::Auto && !execution::kAutoSelectsMetal) return 0;
  return selected;
}

EmbeddedResult<std::unique_ptr<EmbeddedCore>> EmbeddedCore::open(EmbeddedOptions options, const CoreServices& services,
                                                                 EmbeddedRuntime& runtime) {
  FlagGuard flag;
  if (auto v = validate(options); !v) return std::unexpected(std::move(v).error());
  auto absolute = absolute_path(options.data_dir);
  if (!absolute) return std::unexpected(std::move(absolute).error());
  options.data_dir = *absolute;
  auto db_error = [](Error e) { return fail(EmbeddedError::database(std::move(e))); };

  const auto [selected_kind, ordinal] = backend_selection(options.device, options.device_ordinal);
  const std::uint8_t backend_kind = effective_backend_kind(options.device, selected_kind);
  execution::DeviceMemoryGovernor governor(options.device_memory_limit_bytes, options.device_reserved_bytes);
  auto backend = gpu::create_execution_backend_with_governor(ordinal, backend_kind, governor);
  if (!backend) return db_error(std::move(backend).error());
  server::StandaloneOptions standalone;
  standalone.startup_timeout = options.startup_timeout;
  standalone.limits.max_record_bytes = options.max_write_bytes > std::numeric_limits<std::uint64_t>::max() / 2
                                           ? std::numeric_limits<std::uint64_t>::max()
                                           : 2 * options.max_write_bytes;
  standalone.backend_kind = backend_kind;
  standalone.max_write_bytes = options.max_write_bytes;
  standalone.request_timeout = options.request_timeout;
  standalone.snapshot_dir = options.data_dir / kSnapshotDirectoryName;

  std::shared_ptr<CoreDatabase> database;
  SnapshotReadAhead snapshots_ahead;
  auto node = server::open_standalone(
      standalone, options.data_dir,
      [&](server::DatabaseSeed seed) -> types::Result<std::shared_ptr<server::MutationStateBackend>> {
        database = QV_TRY(services.make_database(std::move(seed)));
        snapshots_ahead.start(runtime, database, options.data_dir / kSnapshotDirectoryName);
        return std::shared_ptr<server::MutationStateBackend>(database);
      });
  if (!node) return db_error(std::move(node).error());

  std::unique_ptr<EmbeddedCore> core(new EmbeddedCore());
  core->node_ = std::make_unique<server::BootstrappedNode>(std::move(*node));
  core->database_ = database;
  auto on_runtime_timers = [&runtime](std::chrono::milliseconds period, std::function<bool()> tick) {
    runtime.spawn_every(period, std::move(tick));
  };
  if (auto r = database->bind_runtime(core->node_->runtime, on_runtime_timers); !r) {
    return db_error(std::move(r).error());
  }
  core->snapshot_directory_ = options.data_dir / kSnapshotDirectoryName;
  const std::uint64_t log_base = core->node_->runtime->log_bounds().first.index;
  if (auto r = recover_snapshot(*database, log_base, runtime, snapshots_ahead); !r) {
    return db_error(std::move(r).error());
  }
  if (auto r = database->bind_execution_backend(std::move(*backend)); !r) return db_error(std::move(r).error());
  auto recovered = core->node_->runtime->replay_standalone_wal();
  if (!recovered) return db_error(std::move(recovered).error());
  if (auto r = on_blocking_pool<std::size_t>(
          runtime, "snapshot discovery task failed: ",
          [&] { return server::set_aside_snapshots_beyond(core->snapshot_directory_.string(), *recovered); });
      !r) {
    return db_error(std::move(r).error());
  }
  if (options.load_embeddings) {
    if (!services.start_embeddings) {
      return db_error(Error(ErrorCode::EmbeddingUnavailable, "text-embedding encoder is not available in this build"));
    }
    auto started = on_blocking_pool<void>(runtime, "embedded embedding startup task failed: ", [&] {
      return services.start_embeddings(options, *database);
    });
    if (!started) return db_error(std::move(started).error());
  }
  core->maintenance_ =
      SnapshotMaintenance::spawn(runtime, database, std::make_shared<RuntimeCompactor>(core->node_->runtime),
                                 core->snapshot_directory_, options.snapshot_interval, core->snapshot_lock_);
  flag.armed = false;
  return core;
}

types::Result<types::Bookmark> EmbeddedCore::snapshot() {
  types::LockGuard exclusive(*snapshot_lock_);
  return database_->standalone_snapshot(snapshot_directory_);
}

void EmbeddedCore::compact_wal_after_final_snapshot(const types::Bookmark& snapshot) {
  // As a periodic cycle does, the log keeps what an older complete snapshot
  // needs should the newest one be unreadable at the next open. With no
  // older one, the final snapshot (published and synced by now) replaces the
  // whole log, which would otherwise stay on disk and be read at every open.
  // Nothing to drop, so no older snapshot to look for (a check can read one).
  const types::Bookmark base = node_->runtime->log_bounds().first;
  if (snapshot.index <= base.index) return;
  // The log already starts behind every older snapshot (the last close
  // compacted it so): there is nothing to drop, and checking one would read
  // it whole.
  const std::string dir = snapshot_directory_.string();
  const auto prior = server::newest_snapshot_before(dir, snapshot);
  if (prior && prior->index <= base.index) return;
  // A compaction behind an older snapshot goes no further than `prior`: when
  // that frees too little, so would any older one, and no snapshot need be
  // checked (a check can read one whole). The log then stays whole, as it
  // would with no older snapshot complete, which is as sound.
  if (prior) {
    auto bytes = node_->runtime->wal_prefix_rewrite_bytes(*prior);
    if (bytes && !bytes->frees(kCloseCompactionShare)) return;
  }
  auto older = database_->standalone_wal_compaction_bookmark(snapshot_directory_, snapshot);
  if (!older) {
    warn_event("embedded snapshot prefix selection failed", older.error());
    return;
  }
  const types::Bookmark through = *older == types::Bookmark{} ? snapshot : *older;
  if (through.index <= base.index) return;
  // The rewrite replaces the file atomically: a failure leaves the old log.
  // It copies every kept byte and syncs them, so the close does it only
  // where it frees a good part of the file; a log left longer is sound (the
  // open replays from the snapshot it restores) and is compacted by a later
  // close once its droppable prefix has grown.
  if (auto r = node_->runtime->compact_wal_through_if_it_frees(through, kCloseCompactionShare); !r) {
    warn_event("embedded WAL compaction failed", r.error());
  }
}

types::Result<void> EmbeddedCore::query(server::QueryRequest request, std::vector<server::QueryStreamEvent>& events) {
  server::QueryEventSink collect = [&events](server::QueryStreamEvent event) -> types::Result<void> {
    events.push_back(std::move(event));
    return {};
  };
  return database_->execute_query(std::move(request), collect);
}

types::Result<void> EmbeddedCore::query(server::QueryRequest request, std::vector<AnswerPart>& parts) {
  server::QueryEventSink collect = [&parts](server::QueryStreamEvent event) -> types::Result<void> {
    parts.emplace_back(std::move(event));
    return {};
  };
  server::ResultBatchSink keep = [&parts](std::uint64_t, execution::ResultBatch batch) -> types::Result<void> {
    parts.emplace_back(std::move(batch));
    return {};
  };
  return database_->execute_query_batches(std::move(request), collect, keep);
}

types::Result<void> EmbeddedCore::query(server::QueryRequest request, const server::QueryEventSink& events,
                                        const server::ResultBatchSink& batches) {
  return database_->execute_query_batches(std::move(request), events, batches);
}

EmbeddedCore::~EmbeddedCore() {
  // A core dropped without close (a failed open) still stops in order and
  // leaves the flag to the open's guard.
  if (maintenance_) {
    maintenance_->cancel();
    (void)maintenance_->join();
  }
  if (node_ && node_->runtime) (void)node_->runtime->shutdown();
}

EmbeddedResult<void> EmbeddedCore::close(std::unique_ptr<EmbeddedCore> core) {
  FlagGuard flag;
  std::optional<Error> maintenance_failure, snapshot_failure, shutdown_failure;
  if (core->maintenance_) {
    core->maintenance_->cancel();
    if (auto r = core->maintenance_->join(); !r) maintenance_failure = r.error();
    core->maintenance_.reset();
  }
  if (auto r = core->snapshot(); !r) {
    snapshot_failure = r.error();
  } else {
    core->compact_wal_after_final_snapshot(*r);
  }
  if (auto r = core->node_->runtime->shutdown(); !r) shutdown_failure = r.error();
  // Snapshots checked in this session stay remembered by their bytes, but
  // are no longer held open: the data directory may be removed after close.
  server::database_snapshot_memo().release_files();
  core->database_.reset();
  core.reset();  // drops the node: the data directory is unlocked
  for (auto* failure : {&maintenance_failure, &snapshot_failure, &shutdown_failure}) {
    if (*failure) return fail(EmbeddedError::database(std::move(**failure)));
  }
  return {};
}

}  // namespace qv::embedded

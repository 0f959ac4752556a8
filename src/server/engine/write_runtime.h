#pragma once
// The write engine of a standalone node.
//
// One writer thread sequences every write: it gives it the next log index,
// applies it to the state machine, answers the caller, and hands the batch's
// log entries to the persistence thread. The persistence thread appends them
// to write/standalone.wal without syncing and syncs once per 10 ms window
// (group commit), or at once for a flush or shutdown. So a write is answered
// once applied; `flush_wal` is what makes every answered write durable.
//
// After any persistence failure (append or sync) no later write is answered
// as committed and every flush fails, until the node is opened again: a sync
// that failed is never retried, since the kernel may have dropped the pages it
// could not write.
//
// Locks: the sequencer lock (held by a writer batch, by replay and by
// compaction) is always taken before the log mutex.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "server/engine/channel.h"
#include "server/server/write_path.h"
#include "storage/admission.h"
#include "storage/mutation_log.h"
#include "types/error.h"
#include "types/ids.h"
#include "types/mutex.h"

namespace qv::server {

using Clock = std::chrono::steady_clock;

inline constexpr std::size_t kWriterQueueCapacity = 8192;
inline constexpr std::size_t kPersistenceQueueCapacity = 8;
inline constexpr std::size_t kWriterBatchLimit = 8192;
inline constexpr auto kGroupCommitWindow = std::chrono::milliseconds(10);
inline constexpr std::uint64_t kMaxConsistencyTimeoutMs = 600000;
inline constexpr std::uint64_t kAdmissionOverheadBytes = 128;
inline constexpr std::uint64_t kQueueFullRetryAfterMs = 1;
inline constexpr char kStandaloneWalName[] = "standalone.wal";  // in the write directory
// Callers that poll for their write's answer at once; the others park. A
// parked caller costs a wake-up through the kernel and then waits for a CPU,
// so it returns late and its next write misses the batch its peers join;
// but polling callers take cores from the writer they wait for. So as many
// poll as this process has cores beyond the writer's and the persistence
// thread's, and at least one.
std::uint32_t max_reply_spinners() noexcept;

// Where the writer and the caller that last sent it a write run, each
// published by its own thread, so that each one's poll for the other can give
// up a CPU they share (see SpinPeer).
struct WriterPlacement {
  std::atomic<int> writer{-1};
  std::atomic<int> caller{-1};
};

struct WriteStorageLimits {
  std::uint64_t max_record_bytes = 0;  // payload bound of one log record
};

// The public part of the node identity.
struct NodePublicIdentity {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 32> genesis{};
  std::array<std::uint8_t, 16> store_id{};
  std::array<std::uint8_t, 16> process_id{};
};

using VoidReply = OneShot<types::Result<void>>;
using WriteReply = OneShot<types::Result<CommittedWrite>>;

struct QueuedWrite {
  std::optional<WriteCommand> command;
  Clock::time_point deadline;
  std::optional<storage::AdmissionPermit> permit;
  WriteReply::Sender reply;
  bool prepared = false;
};

struct WriterFlush {
  VoidReply::Sender reply;
};
struct WriterShutdown {
  VoidReply::Sender reply;
};
using WriterMessage = std::variant<QueuedWrite, WriterFlush, WriterShutdown>;

struct PersistenceAppend {
  std::vector<storage::MutationEntry> entries;
  std::uint64_t payload_bytes = 0;
};

// How far the writer may run ahead of a persistence thread that is busy
// syncing, by folding batches into the last queued append.
inline constexpr std::size_t kMaxCoalescedEntries = 65536;
inline constexpr std::uint64_t kMaxCoalescedBytes = 64ULL << 20;
struct PersistenceFlush {
  VoidReply::Sender reply;
};
struct PersistenceShutdown {
  VoidReply::Sender reply;
};
using PersistenceMessage = std::variant<PersistenceAppend, PersistenceFlush, PersistenceShutdown>;

using WriterChannel = Channel<WriterMessage>;
using PersistenceChannel = Channel<PersistenceMessage>;

// The log behind its own mutex, shared with the persistence thread; taken
// after the runtime's sequencer.
struct SharedLog {
  types::Mutex mutex;
  storage::DurableLog log QV_GUARDED_BY(mutex);
  explicit SharedLog(storage::DurableLog l) : log(std::move(l)) {}
};

// Set once by the first persistence failure; read by the writer before every
// batch and every flush.
class PersistenceHealth {
 public:
  // Records the first failure; later ones only follow from it.
  void fail(const types::Error& cause);
  bool failed() const noexcept { return failed_.load(std::memory_order_acquire); }
  // The failure that stopped persistence, once there is one.
  std::optional<types::Error> cause() const;
  // INTERNAL "WAL persistence worker is unavailable", with ": " and the
  // cause's text after it when there is one: the writer that meets it first
  // learns why (a full disk, say), not only that.
  types::Error unavailable() const;

 private:
  std::atomic<bool> failed_{false};
  mutable types::Mutex mutex_;
  std::optional<types::Error> cause_ QV_GUARDED_BY(mutex_);
};

// Opens and recovers write/standalone.wal under `write_dir` (creating both).
types::Result<storage::DurableLog> open_standalone_wal(const std::filesystem::path& write_dir,
                                                       std::uint64_t max_record_bytes);

// The write engine's own admission limits for a record bound.
storage::AdmissionLimits sequencer_admission_limits(std::uint64_t max_record_bytes);

class WriteRuntime final : public WriteRuntimePort, public std::enable_shared_from_this<WriteRuntime> {
 public:
  // Opens the log, then starts the persistence thread and the writer thread.
  static types::Result<std::shared_ptr<WriteRuntime>> start(const std::filesystem::path& write_dir,
                                                            std::shared_ptr<MutationStateBackend> backend,
                                                            const WriteStorageLimits& limits, std::uint8_t backend_kind,
                                                            const NodePublicIdentity& identity);
  // Drop: stops the threads without reporting.
  ~WriteRuntime() override;
  WriteRuntime(const WriteRuntime&) = delete;
  WriteRuntime& operator=(const WriteRuntime&) = delete;

  // Brings the state machine from its applied bookmark to the end of the log.
  types::Result<types::Bookmark> replay_standalone_wal();

  types::Result<CommittedWrite> write(WriteRequest request) override;
  types::Result<storage::AdmissionPermit> admit_at_sequencer(const WriteRequest& request, Clock::time_point deadline);
  // Returns once every write answered before the call is on stable storage.
  types::Result<void> flush_wal();
  // Stops the writer, waits for the last sync and joins both threads; a
  // second call succeeds at once.
  types::Result<void> shutdown();
  // Syncs, then drops the log prefix through `checkpoint`.
  types::Result<void> compact_wal_through(const types::Bookmark& checkpoint);
  // The same, only when the rewrite would free at least `share` (0 to 1) of
  // the log file's bytes: a rewrite copies every kept byte, so one that
  // frees little costs far more than it gives back. Whether it compacted.
  types::Result<bool> compact_wal_through_if_it_frees(const types::Bookmark& checkpoint, double share);
  // Syncs, then what a compaction through `checkpoint` would leave of the
  // log file, without rewriting it.
  types::Result<storage::DurableLog::PrefixRewrite> wal_prefix_rewrite_bytes(const types::Bookmark& checkpoint);

  std::array<std::uint8_t, 16> store_id() const override { return identity_.store_id; }
  // The node's process identity as two big-endian halves.
  std::array<std::uint64_t, 2> sequencer_identity() const override;
  const NodePublicIdentity& identity() const noexcept { return identity_; }
  std::uint8_t backend_kind() const noexcept { return backend_kind_; }
  const storage::AdmissionController& admission() const noexcept { return admission_; }
  // Writes queued for the writer and not yet taken by it.
  std::size_t queued_writes() const { return writer_tx_.queued(); }
  bool persistence_failed() const noexcept { return health_->failed(); }
  // What every write is refused with once persistence has stopped; none while it runs.
  std::optional<types::Error> persistence_failure() const {
    if (!health_->failed()) return std::nullopt;
    return health_->unavailable();
  }
  // A copy of the log's base and tail (tests and status).
  std::pair<types::Bookmark, types::Bookmark> log_bounds() const;

 private:
  struct Workers {
    std::thread writer;
    std::thread persistence;
    std::shared_ptr<std::atomic<bool>> writer_panicked;
    std::shared_ptr<std::atomic<bool>> persistence_panicked;
  };

  WriteRuntime(storage::AdmissionController admission) : admission_(std::move(admission)) {}
  static types::Result<void> join_workers(Workers workers, PersistenceChannel::Sender persistence);
  // Waits until every appended record is synced.
  types::Result<void> flush_persistence();

  PersistenceChannel::Sender persistence_tx_;
  WriterChannel::Sender writer_tx_;
  std::shared_ptr<MutationStateBackend> backend_;
  storage::AdmissionController admission_;
  // Orders the sequencer's steps; it guards no member. Taken before the log's
  // mutex. A timed lock (the writer gives up at a write's deadline), which
  // `types/mutex.h` does not offer.
  std::shared_ptr<std::timed_mutex> sequencer_ = std::make_shared<std::timed_mutex>();
  std::shared_ptr<SharedLog> log_;
  std::shared_ptr<PersistenceHealth> health_ = std::make_shared<PersistenceHealth>();
  std::atomic<std::uint32_t> reply_spinners_{0};
  std::shared_ptr<WriterPlacement> placement_ = std::make_shared<WriterPlacement>();
  types::Mutex workers_mutex_;
  std::optional<Workers> workers_ QV_GUARDED_BY(workers_mutex_);
  NodePublicIdentity identity_;
  std::uint8_t backend_kind_ = 0;
};

// The command class (WriteClass) of a log entry's kind.
std::uint8_t write_class_of(storage::MutationKind kind) noexcept;
// How the state machine sees a log entry.
MutationEntryView entry_view(const storage::MutationEntry& entry);

// The checks `write` makes before admission, in their order.
types::Result<void> validate_write_request(const WriteRequest& request);

}  // namespace qv::server

#include "server/engine/write_runtime.h"

#include <pthread.h>
#include <sched.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "server/engine/events.h"
#include "server/server/deflated_payload.h"
#include "types/saturating.h"

namespace qv::server {

using types::Bookmark;
using types::Error;
using types::ErrorCode;
using types::fail;
using types::Result;

namespace {

constexpr std::uint64_t kMaxIndex = std::numeric_limits<std::uint64_t>::max();

Error internal(std::string message) { return Error(ErrorCode::Internal, std::move(message)); }

std::string error_code_text(const Error& e) { return std::string(types::wire_name_view(e.code())); }

#if defined(__GLIBC__)
// Whether the process was started with its own malloc settings, which then
// stand.
bool malloc_settings_chosen_by_process() {
  const char* tunables = std::getenv("GLIBC_TUNABLES");
  if (tunables != nullptr && std::string_view(tunables).find("glibc.malloc.") != std::string_view::npos) return true;
  for (const char* name : {"MALLOC_TRIM_THRESHOLD_", "MALLOC_TOP_PAD_", "MALLOC_MMAP_THRESHOLD_", "MALLOC_MMAP_MAX_"}) {
    if (std::getenv(name) != nullptr) return true;
  }
  return false;
}
#endif

// Every write allocates the pages and trie nodes of a new version and frees
// the replaced one's. With glibc's defaults an arena grows and shrinks its
// heap by what each request needs, so under a stream of writes the writer's
// and callers' arenas change their mappings thousands of times a second
// (mprotect) and fault the pages in again. Growing by 16 MiB, and trimming
// back to that much, keeps at most 16 MiB of free top per arena. Set once a
// process; it also ends glibc's moving mmap threshold, which stays at its
// 128 KiB start.
void tune_allocator_once() {
#if defined(__GLIBC__)
  static std::once_flag once;
  std::call_once(once, [] {
    if (malloc_settings_chosen_by_process()) return;
    (void)::mallopt(M_TOP_PAD, 16 << 20);
  });
#endif
}

// ---------------------------------------------------------------------------
// Persistence thread

struct PersistenceLoop {
  PersistenceChannel::Receiver rx;
  std::shared_ptr<SharedLog> log;
  std::shared_ptr<PersistenceHealth> health;
  bool dirty = false;
  Clock::time_point last_sync = Clock::now();

  Result<void> sync() {
    types::LockGuard lock(log->mutex);
    return log->log.sync();
  }

  // Persistence ends here: every later write, flush and compaction is
  // refused with this cause named.
  void stop(const char* step, const Error& e) {
    health->fail(Error(e.code(), fmt::format("the log {} failed: {}", step, e.message())));
  }

  // Once the thread has stopped after a failure, the flushes and shutdowns
  // still queued get the cause rather than a lost reply.
  void close_queue() {
    std::deque<PersistenceMessage> left = rx.close_and_take();
    if (!health->failed()) return;
    for (PersistenceMessage& m : left) {
      if (auto* flush = std::get_if<PersistenceFlush>(&m)) flush->reply.send(fail(health->unavailable()));
      if (auto* shutdown = std::get_if<PersistenceShutdown>(&m)) shutdown->reply.send(fail(health->unavailable()));
    }
  }

  void report(const char* message, const Error& e) {
    emit_event(Event{EventLevel::Error, message, {{"code", error_code_text(e)}, {"message", e.message()}}});
  }

  // Returns false when the thread ends.
  bool handle(PersistenceMessage& msg) {
    if (auto* append = std::get_if<PersistenceAppend>(&msg)) {
      Result<Bookmark> r = [&]() -> Result<Bookmark> {
        types::LockGuard lock(log->mutex);
        if (append->entries.size() == 1) return log->log.append_with_durability(std::move(append->entries[0]), false);
        return log->log.append_batch_with_durability(append->entries, false);
      }();
      if (!r) {
        stop("append", r.error());
        report("standalone WAL append failed; the persistence thread is shutting down and WAL flushes will be rejected",
               r.error());
        return false;
      }
      dirty = true;
      return true;
    }
    if (auto* flush = std::get_if<PersistenceFlush>(&msg)) {
      Result<void> r = sync();
      if (r) {
        last_sync = Clock::now();
        dirty = false;
        flush->reply.send(std::move(r));
        return true;
      }
      // A failed sync is never retried: the pages it could not write may be
      // gone, so a later successful sync would prove nothing.
      stop("sync", r.error());
      report("standalone WAL sync failed; the persistence thread is shutting down and WAL flushes will be rejected",
             r.error());
      flush->reply.send(std::move(r));
      return false;
    }
    auto& shutdown = std::get<PersistenceShutdown>(msg);
    Result<void> r = sync();
    if (!r) stop("sync", r.error());
    shutdown.reply.send(std::move(r));
    return false;
  }

  // Receives without polling first: appends come without a wake-up (the
  // writer's lazy send) and wait for the window anyway, and a flush's
  // wake-up is small beside its sync. A polling thread here only took a
  // core from the writer and its callers.
  void run() {
    for (;;) {
      PersistenceMessage msg;
      RecvStatus st;
      if (!dirty) {
        st = rx.recv(msg, std::chrono::microseconds(0));
        if (st == RecvStatus::Closed) return;
      } else {
        st = rx.recv_until(msg, last_sync + kGroupCommitWindow, std::chrono::microseconds(0));
        if (st == RecvStatus::Timeout) {
          // Appends arrive without waking this thread while a window is open:
          // take what is queued, then sync the window. Consecutive appends go
          // to the log as one batch (the same records, one write instead of
          // three system calls each); a flush or shutdown among them is
          // handled after the appends before it.
          PersistenceMessage run = PersistenceAppend{};
          auto& appends = std::get<PersistenceAppend>(run);
          auto append_run = [&] {
            if (appends.entries.empty()) return true;
            const bool ok = handle(run);
            appends.entries.clear();
            appends.payload_bytes = 0;
            return ok;
          };
          for (;;) {
            RecvStatus ready = rx.try_recv(msg);
            if (ready != RecvStatus::Message) break;
            if (auto* append = std::get_if<PersistenceAppend>(&msg)) {
              if (appends.entries.empty()) {
                appends.entries = std::move(append->entries);
              } else {
                appends.entries.insert(appends.entries.end(), std::make_move_iterator(append->entries.begin()),
                                       std::make_move_iterator(append->entries.end()));
              }
              appends.payload_bytes += append->payload_bytes;
              continue;
            }
            if (!append_run() || !handle(msg)) return;
          }
          if (!append_run()) return;
          if (!dirty) continue;
          Result<void> r = sync();
          if (!r) {
            stop("sync", r.error());
            report(
                "standalone WAL sync failed; the persistence thread is shutting down and WAL flushes will be rejected",
                r.error());
            return;
          }
          last_sync = Clock::now();
          dirty = false;
          continue;
        }
        if (st == RecvStatus::Closed) {
          if (Result<void> r = sync(); !r) stop("sync", r.error());
          return;
        }
      }
      if (!handle(msg)) return;
    }
  }
};

// ---------------------------------------------------------------------------
// Writer thread

struct PreparedWrite {
  storage::MutationEntry entry;
  CommandReservation reservation;
  WriteReply::Sender reply;
  std::optional<storage::AdmissionPermit> permit;
  std::optional<Checksum> payload_digest;
};

void answer(QueuedWrite& w, Result<CommittedWrite> result) {
  if (w.permit) w.permit->release_inner();
  w.reply.send(std::move(result));
}

Error expired_in_queue() {
  return Error(ErrorCode::DeadlineExceeded, "standalone write expired in the writer queue").with_retryable();
}

// The log's kind numbering and the commands' differ: the log has no slot for
// the never-valid class 1, so the five valid classes map one to one.
Result<storage::MutationKind> entry_kind(std::uint8_t kind) {
  switch (static_cast<WriteClass>(kind)) {
    case WriteClass::Graph: return storage::MutationKind::ProjectWrite;
    case WriteClass::EmbeddingProfile: return storage::MutationKind::StoreWrite;
    case WriteClass::Security: return storage::MutationKind::Control;
    case WriteClass::Broker: return storage::MutationKind::Broker;
    case WriteClass::ProjectLifecycle: return storage::MutationKind::ProjectLifecycle;
    default: return fail(ErrorCode::InvalidData, "write command kind {} has no log entry kind", kind);
  }
}

struct WriterLoop {
  WriterChannel::Receiver rx;
  PersistenceChannel::Sender persistence;
  std::shared_ptr<MutationStateBackend> backend;
  std::shared_ptr<std::timed_mutex> sequencer;
  std::shared_ptr<PersistenceHealth> health;
  std::deque<QueuedWrite> pending;
  std::optional<WriterMessage> held;
  bool queue_closed = false;
  std::shared_ptr<WriterPlacement> placement;
  // Sleeping callers of the batch being answered, woken together after it.
  std::shared_ptr<WakeLane> waker;
  std::vector<WakeLane::Word> wakes;
  // The log keeps each entry until a checkpoint: its payload goes into
  // huge-page blocks, and the command's buffer back to the encoder.
  storage::PayloadArena payloads;

  ~WriterLoop() { wake_answered(); }

  void answer_later(PreparedWrite& w, Result<CommittedWrite> result) {
    if (w.permit) w.permit->release_inner();
    if (WakeLane::Word word = w.reply.send_unwoken(std::move(result))) wakes.push_back(std::move(word));
  }

  // One sleeper costs the same system call here as handing it over.
  void wake_answered() {
    if (wakes.empty()) return;
    if (waker && wakes.size() > 1) {
      waker->wake(wakes);
      return;
    }
    for (const WakeLane::Word& w : wakes) futex::wake_all(*w);
    wakes.clear();
  }

  // Takes ready messages without waiting into pending, until `limit` writes
  // are gathered or a flush/shutdown is met (held back).
  void gather(std::size_t limit) {
    if (held || queue_closed || pending.size() >= limit) return;
    const RecvStatus st = rx.try_recv_each(limit - pending.size(), [&](WriterMessage&& msg) {
      if (auto* w = std::get_if<QueuedWrite>(&msg)) {
        pending.push_back(std::move(*w));
        return true;
      }
      held = std::move(msg);
      return false;
    });
    if (st == RecvStatus::Closed) queue_closed = true;
  }

  // Sends a flush or shutdown to persistence and waits for the answer.
  Result<void> forward(bool shutdown) {
    if (health->failed()) return fail(health->unavailable());
    auto [tx, rx_reply] = VoidReply::make();
    PersistenceMessage msg = shutdown ? PersistenceMessage(PersistenceShutdown{std::move(tx)})
                                      : PersistenceMessage(PersistenceFlush{std::move(tx)});
    if (!persistence.send(std::move(msg))) return fail(health->unavailable());
    std::optional<Result<void>> reply = rx_reply.wait();
    if (!reply) {
      return fail(internal(shutdown ? "WAL persistence shutdown response was lost"
                                    : "WAL persistence flush response was lost"));
    }
    return std::move(*reply);
  }

  // A flush goes to persistence behind every append sent before it, and
  // persistence answers it once those are synced: the writer does not wait
  // for the sync, and the writes queued behind the flush do not either.
  void hand_flush(VoidReply::Sender& reply) {
    if (health->failed()) {
      reply.send(fail(health->unavailable()));
      return;
    }
    PersistenceMessage msg = PersistenceFlush{std::move(reply)};
    if (persistence.send_or_keep(msg)) return;
    std::get<PersistenceFlush>(msg).reply.send(fail(health->unavailable()));
  }

  std::vector<storage::MutationEntry> process_batch() {
    std::vector<storage::MutationEntry> out;
    if (pending.empty()) return out;
    const auto now = Clock::now();
    if (now >= pending.front().deadline) {
      QueuedWrite w = std::move(pending.front());
      pending.pop_front();
      answer(w, fail(expired_in_queue()));
      return out;
    }
    std::unique_lock<std::timed_mutex> lock(*sequencer, std::defer_lock);
    if (!lock.try_lock_until(pending.front().deadline)) {
      QueuedWrite w = std::move(pending.front());
      pending.pop_front();
      answer(w, fail(Error(ErrorCode::DeadlineExceeded, "standalone write admission timed out").with_retryable()));
      return out;
    }
    // No write is answered as committed once persistence has failed.
    if (health->failed()) {
      while (!pending.empty()) {
        answer(pending.front(), fail(health->unavailable()));
        pending.pop_front();
      }
      return out;
    }
    const Bookmark applied = backend->applied_bookmark();
    const std::uint64_t term = std::max<std::uint64_t>(applied.term, 1);
    if (applied.index == kMaxIndex) {
      QueuedWrite w = std::move(pending.front());
      pending.pop_front();
      answer(w, fail(internal("standalone mutation index exhausted")));
      return out;
    }
    std::uint64_t index = applied.index + 1;

    std::vector<PreparedWrite> batch;
    batch.reserve(std::min(pending.size(), kWriterBatchLimit));
    // The batch's graph writes are staged on one working state, published
    // together below.
    backend->set_batch_staging(true);
    for (;;) {
      if (pending.empty()) break;
      QueuedWrite w = std::move(pending.front());
      pending.pop_front();
      if (Clock::now() >= w.deadline) {
        answer(w, fail(expired_in_queue()));
        continue;
      }
      if (!w.command) {
        answer(w, fail(internal("queued write lost its command")));
        continue;
      }
      if (!w.prepared) {
        auto wall = std::chrono::system_clock::now().time_since_epoch();
        auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(wall).count();
        if (ms < 0) {
          answer(w, fail(internal("commit time exceeds i64 milliseconds")));
          continue;
        }
        Result<WriteCommand> prepared = backend->prepare_command(std::move(*w.command), static_cast<std::int64_t>(ms));
        if (!prepared) {
          answer(w, fail(std::move(prepared).error()));
          continue;
        }
        w.command = std::move(*prepared);
        w.prepared = true;
      }
      Result<CommandReservation> reservation = backend->reserve_command(*w.command, term, index);
      if (!reservation) {
        if (reservation.error().code() == ErrorCode::WriteAdmissionFull && !batch.empty()) {
          pending.push_front(std::move(w));
          break;
        }
        answer(w, fail(std::move(reservation).error()));
        continue;
      }
      WriteCommand& cmd = *w.command;
      const std::optional<Checksum> digest = cmd.payload_digest;
      Result<storage::MutationEntry> entry = [&]() -> Result<storage::MutationEntry> {
        storage::MutationKind kind = QV_TRY(entry_kind(cmd.kind));
        return storage::MutationEntry::new_(term, index, kind, cmd.project, cmd.request_id,
                                            static_cast<std::int64_t>(cmd.commit_time_ms), std::move(cmd.payload),
                                            &payloads);
      }();
      if (!entry) {
        Result<void> released = backend->complete_command_reservation(*reservation, true);
        answer(w, fail(released ? std::move(entry).error() : std::move(released).error()));
        continue;
      }
      const bool pipelined = reservation->pipelined;
      batch.push_back(
          PreparedWrite{std::move(*entry), std::move(*reservation), std::move(w.reply), std::move(w.permit), digest});
      if (index == kMaxIndex || !pipelined) break;
      gather(kWriterBatchLimit > batch.size() ? kWriterBatchLimit - batch.size() : 0);
      ++index;
      if (batch.size() >= kWriterBatchLimit) break;
    }
    backend->set_batch_staging(false);
    if (batch.empty()) return out;

    out.reserve(batch.size());
    if (health->failed()) {
      for (PreparedWrite& p : batch) {
        (void)backend->complete_command_reservation(p.reservation, true);
        answer_later(p, fail(health->unavailable()));
      }
      return out;
    }
    // Every write is answered once the state holding the whole batch is
    // published, so that an answered write is visible to its caller's next
    // read.
    std::vector<MutationEntryView> views;
    views.reserve(batch.size());
    for (const PreparedWrite& p : batch) {
      views.push_back(entry_view(p.entry));
      views.back().payload_digest = p.payload_digest;
    }
    std::vector<Result<MutationApplyResult>> results = backend->apply_batch(views);
    views.clear();
    for (std::size_t i = 0; i < batch.size(); ++i) {
      PreparedWrite& p = batch[i];
      Result<MutationApplyResult> result = fail(internal("write batch apply lost an entry's result"));
      if (i < results.size()) result = std::move(results[i]);
      if (!result) {
        (void)backend->complete_command_reservation(p.reservation, true);
        answer_later(p, fail(std::move(result).error()));
        continue;
      }
      const Bookmark bookmark = p.entry.bookmark();
      out.push_back(std::move(p.entry));
      Result<void> completed = backend->complete_command_reservation(p.reservation, false);
      if (!completed) {
        answer_later(p, fail(std::move(completed).error()));
        continue;
      }
      answer_later(p, CommittedWrite{std::move(*result), bookmark});
    }
    return out;
  }

  // Hands a batch to persistence. While the persistence thread syncs, its
  // queue may fill up; the batch then joins the last queued append (within a
  // bound) rather than stalling every writer for the length of a sync.
  bool send_append(std::vector<storage::MutationEntry> entries) {
    std::uint64_t bytes = 0;
    for (const auto& e : entries) bytes += e.payload().size();
    return persistence.send_lazy(
        PersistenceAppend{std::move(entries), bytes}, [](PersistenceMessage& back, PersistenceMessage& value) {
          auto* last = std::get_if<PersistenceAppend>(&back);
          auto& next = std::get<PersistenceAppend>(value);
          if (!last || last->entries.size() + next.entries.size() > kMaxCoalescedEntries ||
              last->payload_bytes + next.payload_bytes > kMaxCoalescedBytes) {
            return false;
          }
          last->entries.insert(last->entries.end(), std::make_move_iterator(next.entries.begin()),
                               std::make_move_iterator(next.entries.end()));
          last->payload_bytes += next.payload_bytes;
          return true;
        });
  }

  void run() {
    for (;;) {
      if (pending.empty()) {
        WriterMessage msg;
        if (held) {
          msg = std::move(*held);
          held.reset();
        } else if (queue_closed ||
                   rx.recv(msg, kSpinWait, SpinPeer{&placement->writer, &placement->caller}) == RecvStatus::Closed) {
          auto [tx, rx_reply] = VoidReply::make();
          if (persistence.send(PersistenceShutdown{std::move(tx)})) (void)rx_reply.wait();
          return;
        }
        if (auto* flush = std::get_if<WriterFlush>(&msg)) {
          hand_flush(flush->reply);
          continue;
        }
        if (auto* shutdown = std::get_if<WriterShutdown>(&msg)) {
          shutdown->reply.send(forward(true));
          return;
        }
        pending.push_back(std::move(std::get<QueuedWrite>(msg)));
      }
      if (pending.size() < kWriterBatchLimit) gather(kWriterBatchLimit);
      placement->writer.store(current_cpu(), std::memory_order_relaxed);
      std::vector<storage::MutationEntry> entries = process_batch();
      wake_answered();
      if (!entries.empty() && !send_append(std::move(entries))) {
        // The writer stays up so that every later write and flush gets a clear
        // answer instead of an uncertain outcome.
        health->fail(internal("persistence queue closed"));
        emit_event(Event{EventLevel::Error, "standalone WAL persistence stopped; further writes will be rejected", {}});
      }
      // The batch's callers have their answers: what it replaced is freed now.
      backend->release_replaced();
    }
  }
};

template <typename Body>
Result<std::thread> spawn_named(const char* name, std::shared_ptr<std::atomic<bool>> panicked, Body body) {
  try {
    std::thread t([name, panicked, body = std::move(body)]() mutable {
      // Linux keeps 15 bytes of a name and refuses a longer one outright.
      const std::string shown = std::string(name).substr(0, 15);
      ::pthread_setname_np(::pthread_self(), shown.c_str());
      try {
        body();
      } catch (...) {
        panicked->store(true, std::memory_order_release);
      }
    });
    return t;
  } catch (const std::system_error& e) {
    return fail(internal(e.what()));
  }
}

}  // namespace

// ---------------------------------------------------------------------------

void PersistenceHealth::fail(const Error& cause) {
  {
    types::LockGuard lock(mutex_);
    if (!cause_) cause_ = cause;
  }
  failed_.store(true, std::memory_order_release);
}

std::optional<Error> PersistenceHealth::cause() const {
  types::LockGuard lock(mutex_);
  return cause_;
}

Error PersistenceHealth::unavailable() const {
  std::optional<Error> why = cause();
  if (!why) return internal("WAL persistence worker is unavailable");
  return internal(fmt::format("WAL persistence worker is unavailable: {}", why->message()));
}

Result<storage::DurableLog> open_standalone_wal(const std::filesystem::path& write_dir,
                                                std::uint64_t max_record_bytes) {
  std::error_code ec;
  std::filesystem::create_directories(write_dir, ec);
  if (ec) return fail(Error::from_system_error(ec));
  // The replay reads back what the snapshot does not cover; nothing else
  // needs the payloads in memory.
  return storage::DurableLog::open((write_dir / kStandaloneWalName).string(), max_record_bytes,
                                   storage::DurableLog::Payloads::InFile);
}

storage::AdmissionLimits sequencer_admission_limits(std::uint64_t max_record_bytes) {
  const std::uint64_t q = types::sat_mul(64, max_record_bytes);
  std::uint64_t share = q;
  if (max_record_bytes <= std::numeric_limits<std::uint64_t>::max() / 16) share = std::min(q, 16 * max_record_bytes);
  return storage::AdmissionLimits{1024, q, 64, std::max<std::uint64_t>(q / 16, 1), 64, share, 25};
}

Result<std::shared_ptr<WriteRuntime>> WriteRuntime::start(const std::filesystem::path& write_dir,
                                                          std::shared_ptr<MutationStateBackend> backend,
                                                          const WriteStorageLimits& limits, std::uint8_t backend_kind,
                                                          const NodePublicIdentity& identity) {
  tune_allocator_once();
  storage::DurableLog log = QV_TRY(open_standalone_wal(write_dir, limits.max_record_bytes));
  storage::AdmissionController admission =
      QV_TRY(storage::AdmissionController::new_(sequencer_admission_limits(limits.max_record_bytes)));

  std::shared_ptr<WriteRuntime> rt(new WriteRuntime(std::move(admission)));
  rt->backend_ = std::move(backend);
  rt->log_ = std::make_shared<SharedLog>(std::move(log));
  rt->identity_ = identity;
  rt->backend_kind_ = backend_kind;

  auto [writer_tx, writer_rx] = WriterChannel::make(kWriterQueueCapacity);
  auto [persist_tx, persist_rx] = PersistenceChannel::make(kPersistenceQueueCapacity);

  Workers workers;
  workers.writer_panicked = std::make_shared<std::atomic<bool>>(false);
  workers.persistence_panicked = std::make_shared<std::atomic<bool>>(false);

  auto persistence_loop = std::make_shared<PersistenceLoop>();
  persistence_loop->rx = std::move(persist_rx);
  persistence_loop->log = rt->log_;
  persistence_loop->health = rt->health_;
  auto persistence = spawn_named("quorvanta-wal-persistence", workers.persistence_panicked, [persistence_loop] {
    persistence_loop->run();
    persistence_loop->close_queue();
  });
  if (!persistence) return fail(internal("failed to start WAL persistence: " + persistence.error().message()));
  workers.persistence = std::move(*persistence);

  auto writer_loop = std::make_shared<WriterLoop>();
  writer_loop->rx = std::move(writer_rx);
  writer_loop->persistence = persist_tx;
  writer_loop->backend = rt->backend_;
  writer_loop->sequencer = rt->sequencer_;
  writer_loop->health = rt->health_;
  writer_loop->waker = WakeLane::start(max_reply_spinners() > 1 ? kSpinWait : std::chrono::microseconds(0));
  writer_loop->placement = rt->placement_;
  auto writer = spawn_named("quorvanta-wal-writer", workers.writer_panicked, [writer_loop] {
    writer_loop->run();
    // Dropping the receiver and the pending writes closes their replies.
    writer_loop->rx.close();
    writer_loop->pending.clear();
    writer_loop->persistence.reset();
  });
  if (!writer) {
    // The persistence thread ends once its queue closes.
    persist_tx.reset();
    writer_loop.reset();
    workers.persistence.detach();
    return fail(internal("failed to start WAL writer: " + writer.error().message()));
  }
  workers.writer = std::move(*writer);

  rt->writer_tx_ = std::move(writer_tx);
  rt->persistence_tx_ = std::move(persist_tx);
  {
    types::LockGuard lock(rt->workers_mutex_);
    rt->workers_ = std::move(workers);
  }
  return rt;
}

WriteRuntime::~WriteRuntime() {
  std::optional<Workers> workers;
  {
    types::LockGuard lock(workers_mutex_);
    workers.swap(workers_);
  }
  if (!workers) return;
  {
    auto [tx, rx] = VoidReply::make();
    WriterChannel::Sender sender = writer_tx_;
    (void)sender.send(WriterShutdown{std::move(tx)});
  }
  (void)join_workers(std::move(*workers), persistence_tx_);
}

std::uint8_t write_class_of(storage::MutationKind kind) noexcept {
  switch (kind) {
    case storage::MutationKind::ProjectWrite: return static_cast<std::uint8_t>(WriteClass::Graph);
    case storage::MutationKind::StoreWrite: return static_cast<std::uint8_t>(WriteClass::EmbeddingProfile);
    case storage::MutationKind::Control: return static_cast<std::uint8_t>(WriteClass::Security);
    case storage::MutationKind::Broker: return static_cast<std::uint8_t>(WriteClass::Broker);
    case storage::MutationKind::ProjectLifecycle: return static_cast<std::uint8_t>(WriteClass::ProjectLifecycle);
  }
  return static_cast<std::uint8_t>(WriteClass::None);
}

MutationEntryView entry_view(const storage::MutationEntry& e) {
  return MutationEntryView{e.bookmark(),     write_class_of(e.kind()),
                           e.project_id(),   e.request_id(),
                           e.timestamp_ms(), e.payload(),
                           e.checksum(),     e.verified()};
}

std::array<std::uint64_t, 2> WriteRuntime::sequencer_identity() const {
  std::array<std::uint64_t, 2> out{};
  for (std::size_t i = 0; i < 16; ++i) out[i / 8] = (out[i / 8] << 8) | identity_.process_id[i];
  return out;
}

std::pair<Bookmark, Bookmark> WriteRuntime::log_bounds() const {
  types::LockGuard lock(log_->mutex);
  return {log_->log.base(), log_->log.tail()};
}

std::uint32_t max_reply_spinners() noexcept {
  static const std::uint32_t limit = [] {
    long cores = 0;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof(set), &set) == 0) cores = CPU_COUNT(&set);
    if (cores <= 0) cores = static_cast<long>(std::thread::hardware_concurrency());
    return static_cast<std::uint32_t>(cores > 3 ? cores - 2 : 1);
  }();
  return limit;
}

Result<void> validate_write_request(const WriteRequest& request) {
  const WriteCommand& cmd = request.command;
  if (cmd.payload.empty()) return fail(ErrorCode::InvalidData, "write mutation payload is empty");
  const auto kind = static_cast<WriteClass>(cmd.kind);
  const bool project_scoped =
      kind == WriteClass::Graph || kind == WriteClass::Broker || kind == WriteClass::ProjectLifecycle;
  const bool store_wide = kind == WriteClass::Security || kind == WriteClass::EmbeddingProfile;
  if (project_scoped && !cmd.project) {
    return fail(ErrorCode::InvalidData, "project-scoped mutation is missing project ID");
  }
  if (store_wide && cmd.project) return fail(ErrorCode::InvalidData, "store-wide mutation carries a project ID");
  if (request.timeout_ms < 1 || request.timeout_ms > kMaxConsistencyTimeoutMs) {
    return fail(ErrorCode::InvalidData, "client consistency timeout is out of range");
  }
  if (request.connection == 0) {
    return fail(ErrorCode::InvalidData, "write request is missing its origin connection identity");
  }
  if (request.fence) {
    const TransactionFence& f = *request.fence;
    if (f.transaction == types::Uuid() || f.upper == 0 || f.lower > f.upper) {
      return fail(ErrorCode::InvalidData, "explicit transaction fence is invalid");
    }
  }
  return {};
}

Result<storage::AdmissionPermit> WriteRuntime::admit_at_sequencer(const WriteRequest& request,
                                                                  Clock::time_point deadline) {
  if (deadline <= Clock::now()) {
    return fail(Error(ErrorCode::DeadlineExceeded, "client deadline exhausted").with_retryable());
  }
  const std::uint64_t bytes =
      types::sat_add(server::admitted_payload_bytes(request.command.payload), kAdmissionOverheadBytes);
  return admission_.try_admit(storage::ConnectionId::from_value(request.connection), request.admission_class, bytes,
                              deadline);
}

Result<CommittedWrite> WriteRuntime::write(WriteRequest request) {
  QV_CHECK(validate_write_request(request));
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(request.timeout_ms);
  storage::AdmissionPermit permit = QV_TRY(admit_at_sequencer(request, deadline));

  auto [reply_tx, reply_rx] = WriteReply::make();
  WriterMessage msg = QueuedWrite{std::move(request.command), deadline, std::move(permit), std::move(reply_tx), false};
  placement_->caller.store(current_cpu(), std::memory_order_relaxed);
  if (auto err = writer_tx_.try_send(msg)) {
    // The message (and its permit) is dropped here: nothing was dispatched.
    if (*err == SendError::Full) {
      return fail(Error(ErrorCode::WriteAdmissionFull, "standalone writer queue is full")
                      .with_retry_after_ms(kQueueFullRetryAfterMs));
    }
    return fail(internal("standalone writer is unavailable"));
  }
  if (Clock::now() >= deadline) {
    return fail(ErrorCode::DeadlineExceeded,
                "write was dispatched; its outcome is uncertain; do not retry automatically");
  }
  std::optional<Result<CommittedWrite>> reply;
  switch (reply_rx.wait_until(deadline, reply, &reply_spinners_, max_reply_spinners(),
                              SpinPeer{&placement_->caller, &placement_->writer})) {
    case RecvStatus::Message: return std::move(*reply);
    case RecvStatus::Timeout:
      return fail(ErrorCode::DeadlineExceeded,
                  "write completion timed out after dispatch; its outcome is uncertain; do not retry automatically");
    default:
      return fail(internal("writer stopped after dispatch; write outcome is uncertain; do not retry automatically"));
  }
}

Result<void> WriteRuntime::flush_wal() {
  auto [tx, rx] = VoidReply::make();
  WriterMessage msg = WriterFlush{std::move(tx)};
  if (auto err = writer_tx_.try_send(msg)) {
    return fail(internal(fmt::format("failed to request WAL flush: {}", send_error_text(*err))));
  }
  std::optional<Result<void>> reply = rx.wait();
  if (!reply) return fail(internal("standalone writer stopped before WAL flush completed"));
  return std::move(*reply);
}

Result<void> WriteRuntime::join_workers(Workers workers, PersistenceChannel::Sender persistence) {
  if (workers.writer.joinable()) workers.writer.join();
  {
    auto [tx, rx] = VoidReply::make();
    (void)persistence.send(PersistenceShutdown{std::move(tx)});
  }
  if (workers.persistence.joinable()) workers.persistence.join();
  if (workers.writer_panicked->load(std::memory_order_acquire)) return fail(internal("WAL writer panicked"));
  if (workers.persistence_panicked->load(std::memory_order_acquire)) return fail(internal("WAL persistence panicked"));
  return {};
}

Result<void> WriteRuntime::shutdown() {
  std::optional<Workers> workers;
  {
    types::LockGuard lock(workers_mutex_);
    workers.swap(workers_);
  }
  if (!workers) return {};
  std::optional<Error> send_error, reply_error;
  auto [tx, rx] = VoidReply::make();
  WriterChannel::Sender sender = writer_tx_;
  if (!sender.send(WriterShutdown{std::move(tx)})) {
    send_error = internal("standalone writer is unavailable during shutdown");
  } else {
    std::optional<Result<void>> reply = rx.wait();
    if (!reply) {
      reply_error = internal("standalone writer stopped before shutdown completed");
    } else if (!*reply) {
      reply_error = reply->error();
    }
  }
  Result<void> joined = join_workers(std::move(*workers), persistence_tx_);
  if (send_error) return fail(*send_error);
  if (reply_error) return fail(*reply_error);
  return joined;
}

Result<void> WriteRuntime::compact_wal_through(const Bookmark& checkpoint) {
  QV_TRY(compact_wal_through_if_it_frees(checkpoint, 0.0));
  return {};
}

Result<void> WriteRuntime::flush_persistence() {
  auto [tx, rx] = VoidReply::make();
  if (health_->failed() || !PersistenceChannel::Sender(persistence_tx_).send(PersistenceFlush{std::move(tx)})) {
    return fail(health_->unavailable());
  }
  std::optional<Result<void>> reply = rx.wait();
  if (!reply) return fail(internal("WAL persistence flush response was lost"));
  return std::move(*reply);
}

Result<bool> WriteRuntime::compact_wal_through_if_it_frees(const Bookmark& checkpoint, double share) {
  types::LockGuard sequencer(*sequencer_);
  QV_CHECK(flush_persistence());
  types::LockGuard lock(log_->mutex);
  // Measured after the flush, so every appended record is counted.
  if (share > 0.0 && !QV_TRY(log_->log.prefix_rewrite_bytes(checkpoint)).frees(share)) return false;
  QV_CHECK(log_->log.compact_prefix(checkpoint));
  return true;
}

Result<storage::DurableLog::PrefixRewrite> WriteRuntime::wal_prefix_rewrite_bytes(const Bookmark& checkpoint) {
  types::LockGuard sequencer(*sequencer_);
  QV_CHECK(flush_persistence());
  types::LockGuard lock(log_->mutex);
  return log_->log.prefix_rewrite_bytes(checkpoint);
}

Result<Bookmark> WriteRuntime::replay_standalone_wal() {
  types::LockGuard sequencer(*sequencer_);
  const Bookmark applied = backend_->applied_bookmark();
  Bookmark base, tail;
  bool empty;
  {
    types::LockGuard lock(log_->mutex);
    base = log_->log.base();
    tail = log_->log.tail();
    empty = log_->log.entries().empty();
  }
  if (applied.index < base.index && empty) {
    // Rewriting the base down to the snapshot would silently drop the writes
    // between the two: refuse to open instead.
    return fail(ErrorCode::CorruptStorage,
                "standalone WAL base (index {}) lies above the restored snapshot (index {}) and the log holds no "
                "entries; writes {} to {} are missing",
                base.index, applied.index, applied.index + 1, base.index);
  }
  if (tail.index < applied.index) {
    emit_event(Event{EventLevel::Warning,
                     "restored snapshot is newer than the standalone WAL; discarding the covered entries",
                     {{"snapshot_index", std::to_string(applied.index)}, {"wal_tail", std::to_string(tail.index)}}});
    types::LockGuard lock(log_->mutex);
    QV_CHECK(log_->log.discard_snapshot_covered_entries(applied));
    return applied;
  }
  if (applied.index == kMaxIndex) return fail(ErrorCode::CorruptStorage, "applied bookmark overflow");
  std::vector<storage::MutationEntry> copies;
  {
    types::LockGuard lock(log_->mutex);
    copies = QV_TRY(log_->log.replay_from(applied.index + 1));
    // From here on only a rewrite reads the payloads again, from the file;
    // each copy's goes as soon as it is applied.
    log_->log.release_payloads();
  }
  Bookmark last = applied;
  for (storage::MutationEntry& copy : copies) {
    const storage::MutationEntry entry = std::move(copy);
    const std::uint64_t expected = last.index == kMaxIndex ? kMaxIndex : last.index + 1;
    if (entry.index() != expected) {
      return fail(ErrorCode::CorruptStorage, "standalone WAL does not continue the restored snapshot");
    }
    Result<MutationApplyResult> r = backend_->apply_mutation(entry_view(entry));
    if (!r) {
      // A logged entry may have been answered as committed: never cut it.
      // The open fails so that an operator can look at the log as it is.
      const Error& e = r.error();
      return fail(ErrorCode::CorruptStorage, "standalone WAL entry {} failed to apply during recovery: {}: {}",
                  entry.index(), types::wire_name_view(e.code()), e.message());
    }
    last = entry.bookmark();
  }
  if (last != tail) return fail(ErrorCode::CorruptStorage, "standalone WAL tail was not fully replayed");
  return last;
}

}  // namespace qv::server

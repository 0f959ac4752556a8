#include "server/engine/write_runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>

#include "server/engine/events.h"
#include "server_engine/test_backend.h"
#include "storage/io.h"
#include "storage/temp_dir.h"
#include "support/bounded_wait.h"
#include "support/full_disk_io.h"
#include "support/result_check.h"

namespace qv::server {
namespace {

using test::Gate;
using test::request_for;
using test::TestBackend;
using types::Bookmark;
using types::ErrorCode;

constexpr std::uint64_t kRecordBytes = 1 << 20;

struct Node {
  storage::test::TempDir dir;
  std::shared_ptr<TestBackend> backend = std::make_shared<TestBackend>();
  std::shared_ptr<WriteRuntime> runtime;

  std::filesystem::path write_dir() const { return std::filesystem::path(dir.path()) / "write"; }
  std::string wal() const { return (write_dir() / "standalone.wal").string(); }

  void start() {
    auto rt = WriteRuntime::start(write_dir(), backend, WriteStorageLimits{kRecordBytes}, 0, NodePublicIdentity{});
    ASSERT_TRUE(rt) << rt.error().message();
    runtime = *rt;
  }
  // Stops the engine and starts it again over the same log with a fresh state.
  void restart(std::shared_ptr<TestBackend> fresh = std::make_shared<TestBackend>()) {
    if (runtime) {
      ASSERT_TRUE(runtime->shutdown());
    }
    runtime.reset();
    backend = std::move(fresh);
    start();
  }
};

// Collects the events emitted while it lives.
struct EventLog {
  std::mutex mutex;
  std::vector<Event> events;
  EventReceiver previous;
  EventLog() {
    previous = set_event_receiver([this](const Event& e) {
      std::lock_guard lock(mutex);
      events.push_back(e);
    });
  }
  ~EventLog() { set_event_receiver(previous); }
  std::vector<std::string> messages() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(e.message);
    return out;
  }
};

TEST(WriteRuntime, FreshLogWritesFromIndexOneAndReplaysAfterRestart) {
  Node n;
  n.start();
  EXPECT_TRUE(std::filesystem::exists(n.wal()));
  EXPECT_EQ(n.runtime->log_bounds().first, (Bookmark{0, 0}));
  for (int i = 0; i < 5; ++i) {
    auto w = n.runtime->write(request_for("w" + std::to_string(i)));
    ASSERT_TRUE(w) << w.error().message();
    EXPECT_EQ(w->bookmark, (Bookmark{1, static_cast<std::uint64_t>(i + 1)}));
  }
  ASSERT_TRUE(n.runtime->flush_wal());
  EXPECT_EQ(n.runtime->log_bounds().second, (Bookmark{1, 5}));

  n.restart();
  auto end = n.runtime->replay_standalone_wal();
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(*end, (Bookmark{1, 5}));
  EXPECT_EQ(n.backend->payloads(), (std::vector<std::string>{"w0", "w1", "w2", "w3", "w4"}));
  auto next = n.runtime->write(request_for("w5"));
  ASSERT_TRUE(next);
  EXPECT_EQ(next->bookmark, (Bookmark{1, 6}));
}

TEST(WriteRuntime, RequestChecksInOrder) {
  Node n;
  n.start();
  auto project = types::ProjectId::parse("6f1c2a6e-8d7b-4a59-9f0e-0b3b7c1f2d11");
  ASSERT_TRUE(project);
  struct Case {
    const char* name;
    std::function<void(WriteRequest&)> change;
    const char* message;  // nullptr: accepted
  };
  const Case cases[] = {
      {"empty payload first",
       [](WriteRequest& r) {
         r.command.payload.clear();
         r.connection = 0;
       },
       "write mutation payload is empty"},
      {"graph without project", [](WriteRequest& r) { r.command.kind = 0; },
       "project-scoped mutation is missing project ID"},
      {"lifecycle without project", [](WriteRequest& r) { r.command.kind = 5; },
       "project-scoped mutation is missing project ID"},
      {"security with project", [&](WriteRequest& r) { r.command.project = *project; },
       "store-wide mutation carries a project ID"},
      {"timeout 0", [](WriteRequest& r) { r.timeout_ms = 0; }, "client consistency timeout is out of range"},
      {"timeout 600001", [](WriteRequest& r) { r.timeout_ms = 600001; }, "client consistency timeout is out of range"},
      {"timeout 600000", [](WriteRequest& r) { r.timeout_ms = 600000; }, nullptr},
      {"no connection", [](WriteRequest& r) { r.connection = 0; },
       "write request is missing its origin connection identity"},
      {"fence without transaction",
       [](WriteRequest& r) {
         r.fence = TransactionFence{types::Uuid(), 1, 2};
       },
       "explicit transaction fence is invalid"},
      {"fence lower above upper",
       [](WriteRequest& r) {
         r.fence = TransactionFence{types::Uuid({1}), 3, 2};
       },
       "explicit transaction fence is invalid"},
      {"fence upper zero",
       [](WriteRequest& r) {
         r.fence = TransactionFence{types::Uuid({1}), 0, 0};
       },
       "explicit transaction fence is invalid"},
  };
  for (const Case& c : cases) {
    WriteRequest r = request_for("x");
    c.change(r);
    auto w = n.runtime->write(std::move(r));
    if (!c.message) {
      EXPECT_TRUE(w) << c.name;
      continue;
    }
    ASSERT_FALSE(w) << c.name;
    EXPECT_EQ(w.error().code(), ErrorCode::InvalidData) << c.name;
    EXPECT_EQ(w.error().message(), c.message) << c.name;
  }
}

TEST(WriteRuntime, AdmissionChargesPayloadPlusOverheadUntilAnswered) {
  Node n;
  Gate gate;
  n.backend->on_apply = [&](const MutationEntryView&) -> types::Result<void> {
    gate.wait();
    return {};
  };
  n.start();
  auto pending = std::async(std::launch::async, [&] { return n.runtime->write(request_for("0123456789")); });
  gate.wait_arrived();
  EXPECT_EQ(n.runtime->admission().usage(), (std::pair<std::uint64_t, std::uint64_t>{1, 138}));
  gate.open();
  ASSERT_TRUE(test_support::await(pending, "the gated write"));
  EXPECT_EQ(n.runtime->admission().usage(), (std::pair<std::uint64_t, std::uint64_t>{0, 0}));
}

// Submits several writes while the writer is stalled on `gate`, so that they
// are sequenced in one batch after it.
std::vector<types::Result<CommittedWrite>> batch_behind_gate(Node& n, Gate& gate,
                                                             const std::vector<std::string>& payloads) {
  auto first = std::async(std::launch::async, [&] { return n.runtime->write(request_for("gate")); });
  gate.wait_arrived();
  std::vector<std::future<types::Result<CommittedWrite>>> futures;
  for (const auto& p : payloads) {
    futures.push_back(std::async(std::launch::async, [&n, p] { return n.runtime->write(request_for(p)); }));
    // Keep arrival order, however slow the machine: the next write starts
    // only once this one waits in the writer's queue (the writer is held
    // by the gate, so every queued write joins the batch after it).
    test_support::await_until([&] { return n.runtime->queued_writes() >= futures.size(); }, "the queued write");
  }
  gate.open();
  EXPECT_TRUE(test_support::await(first, "the gated write"));
  std::vector<types::Result<CommittedWrite>> out;
  for (auto& f : futures) out.push_back(test_support::await(f, "a write of the batch"));
  return out;
}

types::Result<void> stall_on(Gate& gate, const MutationEntryView& e) {
  if (TestBackend::text(e.payload) == "gate") gate.wait();
  return {};
}

TEST(WriteRuntime, FailedPrepareUsesNoIndex) {
  Node n;
  Gate gate;
  n.backend->on_apply = [&](const MutationEntryView& e) { return stall_on(gate, e); };
  n.backend->on_prepare = [](const std::string& p) -> types::Result<void> {
    if (p == "b") return types::fail(ErrorCode::QueryType, "refused b");
    return {};
  };
  n.start();
  auto r = batch_behind_gate(n, gate, {"a", "b", "c"});
  ASSERT_TRUE(r[0]);
  ASSERT_FALSE(r[1]);
  EXPECT_EQ(r[1].error().message(), "refused b");
  ASSERT_TRUE(r[2]);
  EXPECT_EQ(r[0]->bookmark.index, 2u);
  EXPECT_EQ(r[2]->bookmark.index, 3u);
}

TEST(WriteRuntime, FullReservationClosesTheBatchAndKeepsThePreparedWrite) {
  Node n;
  Gate gate;
  n.backend->on_apply = [&](const MutationEntryView& e) { return stall_on(gate, e); };
  std::atomic<int> refusals{0};
  n.backend->on_reserve = [&](const std::string& p) -> types::Result<void> {
    if (p == "e" && refusals.fetch_add(1) == 0) {
      return types::fail(types::Error(ErrorCode::WriteAdmissionFull, "batch full").with_retryable());
    }
    return {};
  };
  n.start();
  auto r = batch_behind_gate(n, gate, {"a", "b", "c", "d", "e"});
  for (auto& w : r) ASSERT_TRUE(w) << w.error().message();
  EXPECT_EQ(r[4]->bookmark.index, 6u);
  // "gate" plus five writes, each prepared once although "e" was reserved twice.
  EXPECT_EQ(n.backend->prepares.load(), 6);
  EXPECT_EQ(n.backend->open_reservations(), 0);

  // The same refusal on the first write of a batch goes to its caller.
  n.backend->on_reserve = [](const std::string&) -> types::Result<void> {
    return types::fail(types::Error(ErrorCode::WriteAdmissionFull, "batch full").with_retryable());
  };
  auto alone = n.runtime->write(request_for("f"));
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error().code(), ErrorCode::WriteAdmissionFull);
}

TEST(WriteRuntime, FailedApplyFailsTheRestOfTheBatchAndLogsOnlyTheApplied) {
  Node n;
  Gate gate;
  n.backend->on_apply = [&](const MutationEntryView& e) -> types::Result<void> {
    if (TestBackend::text(e.payload) == "b") return types::fail(ErrorCode::TransactionConflict, "conflict on b");
    return stall_on(gate, e);
  };
  n.start();
  auto r = batch_behind_gate(n, gate, {"a", "b", "c", "d"});
  ASSERT_TRUE(r[0]);
  for (int i = 1; i < 4; ++i) {
    ASSERT_FALSE(r[static_cast<std::size_t>(i)]);
    EXPECT_EQ(r[static_cast<std::size_t>(i)].error().code(), ErrorCode::TransactionConflict);
    EXPECT_EQ(r[static_cast<std::size_t>(i)].error().message(), "conflict on b");
  }
  EXPECT_EQ(n.backend->discarded(), 3);
  ASSERT_TRUE(n.runtime->flush_wal());
  EXPECT_EQ(n.runtime->log_bounds().second.index, 2u);
  EXPECT_EQ(n.backend->payloads(), (std::vector<std::string>{"gate", "a"}));
}

TEST(WriteRuntime, WriteThatOutlivesItsDeadlineIsUncertainAndNeverApplied) {
  Node n;
  Gate gate;
  n.backend->on_apply = [&](const MutationEntryView& e) { return stall_on(gate, e); };
  n.start();
  auto first = std::async(std::launch::async, [&] { return n.runtime->write(request_for("gate")); });
  gate.wait_arrived();
  // A caller descheduled for its whole 20 ms before admission is refused
  // unsent; ask again until the write is sent. It may then expire waiting
  // for its answer, or already before the caller looks after sending.
  types::Result<CommittedWrite> late = n.runtime->write(request_for("late", 20));
  test_support::await_until(
      [&] {
        if (late || late.error().message() != "write deadline expired before admission") return true;
        late = n.runtime->write(request_for("late", 20));
        return false;
      },
      "a late write sent");
  ASSERT_TRUE(test_support::failed(late));
  EXPECT_EQ(late.error().code(), ErrorCode::DeadlineExceeded);
  EXPECT_FALSE(late.error().retryable());
  EXPECT_THAT(late.error().message(),
              testing::AnyOf("write completion timed out after dispatch; its outcome is uncertain; do not retry "
                             "automatically",
                             "write was dispatched; its outcome is uncertain; do not retry automatically"));
  gate.open();
  ASSERT_TRUE(test_support::await(first, "the gated write"));
  auto next = n.runtime->write(request_for("next"));
  ASSERT_TRUE(next);
  // The expired write took no index and never reached the state machine.
  EXPECT_EQ(next->bookmark.index, 2u);
  EXPECT_EQ(n.backend->payloads(), (std::vector<std::string>{"gate", "next"}));
}

TEST(WriteRuntime, FlushesAnswerInOrderBehindTheirWrites) {
  Node n;
  n.start();
  std::vector<std::future<types::Result<CommittedWrite>>> writes;
  for (int i = 0; i < 100; ++i) {
    // One connection each: a connection's share (64 writes in flight) would
    // refuse some of them whenever more than that are in flight at once.
    writes.push_back(std::async(std::launch::async, [&n, i] {
      WriteRequest r = request_for(std::to_string(i));
      r.connection = 1000 + static_cast<std::uint64_t>(i);
      return n.runtime->write(std::move(r));
    }));
  }
  for (auto& w : writes) ASSERT_TRUE(test_support::succeeded(test_support::await(w, "a write")));
  ASSERT_TRUE(test_support::succeeded(n.runtime->flush_wal()));
  // Everything answered before the flush is in the file: a reopen sees it.
  storage::DurableLog copy = *storage::DurableLog::open(n.wal(), kRecordBytes);
  EXPECT_EQ(copy.entries().size(), 100u);
  // A flush with nothing appended still succeeds.
  EXPECT_TRUE(n.runtime->flush_wal());
}

// A connection has 64 writes in flight at most: with the writer held, the
// next write of that connection is refused at once, retryable with the
// admission's retry-after hint, and the 64 are answered once it goes on.
TEST(WriteRuntime, FullConnectionShareIsRetryableWithItsHint) {
  Node n;
  Gate gate;
  n.backend->on_apply = [&](const MutationEntryView& e) { return stall_on(gate, e); };
  n.start();
  std::vector<std::future<types::Result<CommittedWrite>>> writes;
  writes.push_back(std::async(std::launch::async, [&] { return n.runtime->write(request_for("gate")); }));
  gate.wait_arrived();
  for (int i = 1; i < 64; ++i) {
    writes.push_back(
        std::async(std::launch::async, [&n, i] { return n.runtime->write(request_for(std::to_string(i))); }));
  }
  auto in_flight = [&] {
    auto usage = n.runtime->admission().connection_usage(storage::ConnectionId::from_value(7));
    return usage ? usage->requests : 0;
  };
  test_support::await_until([&] { return in_flight() >= 64; }, "64 writes in flight");
  auto refused = n.runtime->write(request_for("65"));
  ASSERT_TRUE(test_support::failed(refused));
  EXPECT_EQ(refused.error().code(), ErrorCode::WriteAdmissionFull);
  EXPECT_EQ(refused.error().message(), "connection write-admission share is full");
  EXPECT_TRUE(refused.error().retryable());
  EXPECT_EQ(refused.error().retry_after_ms(), 25u);
  gate.open();
  for (auto& w : writes) ASSERT_TRUE(test_support::succeeded(test_support::await(w, "a write in flight")));
  // The refused write took nothing: the retry goes through.
  ASSERT_TRUE(test_support::succeeded(n.runtime->write(request_for("65"))));
}

TEST(WriteRuntime, FlushesMetWhileGatheringAreAnsweredAfterTheWritesBeforeThemAreDurable) {
  Node n;
  Gate gate;
  n.backend->on_apply = [&](const MutationEntryView& e) { return stall_on(gate, e); };
  n.start();
  auto first = std::async(std::launch::async, [&] { return n.runtime->write(request_for("gate")); });
  gate.wait_arrived();
  std::vector<std::future<types::Result<CommittedWrite>>> writes;
  for (int i = 0; i < 20; ++i) {
    writes.push_back(
        std::async(std::launch::async, [&n, i] { return n.runtime->write(request_for(std::to_string(i))); }));
  }
  // The writer is held by the gate, so each message waits in its queue: the
  // 20 writes, then the first flush, then the second.
  auto queued = [&](std::size_t k) {
    test_support::await_until([&] { return n.runtime->queued_writes() >= k; }, "the queued messages");
  };
  queued(20);
  auto f1 = std::async(std::launch::async, [&] { return n.runtime->flush_wal(); });
  queued(21);
  auto f2 = std::async(std::launch::async, [&] { return n.runtime->flush_wal(); });
  queued(22);
  gate.open();
  ASSERT_TRUE(test_support::await(first, "the gated write"));
  for (auto& w : writes) ASSERT_TRUE(test_support::await(w, "a queued write"));
  ASSERT_TRUE(test_support::await(f1, "the first flush"));
  // When the first flush is answered, every write queued before it is durable.
  EXPECT_EQ(storage::DurableLog::open(n.wal(), kRecordBytes)->entries().size(), 21u);
  ASSERT_TRUE(test_support::await(f2, "the second flush"));
}

TEST(WriteRuntime, ShutdownTwiceAndCallsAfterShutdown) {
  Node n;
  n.start();
  ASSERT_TRUE(n.runtime->write(request_for("a")));
  ASSERT_TRUE(n.runtime->shutdown());
  EXPECT_TRUE(n.runtime->shutdown());
  auto w = n.runtime->write(request_for("b"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "standalone writer is unavailable");
  auto f = n.runtime->flush_wal();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), "failed to request WAL flush: sending on a closed channel");
  auto c = n.runtime->compact_wal_through(Bookmark{1, 1});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "WAL persistence worker is unavailable");
  // Shutdown synced the write.
  EXPECT_EQ(storage::DurableLog::open(n.wal(), kRecordBytes)->entries().size(), 1u);
}

TEST(WriteRuntime, DropStopsTheThreadsAndSyncs) {
  Node n;
  n.start();
  ASSERT_TRUE(n.runtime->write(request_for("a")));
  n.runtime.reset();
  EXPECT_EQ(storage::DurableLog::open(n.wal(), kRecordBytes)->entries().size(), 1u);
}

TEST(WriteRuntime, WriterPanicIsReportedAfterBothThreadsEnd) {
  Node n;
  n.backend->on_apply = [](const MutationEntryView&) -> types::Result<void> { throw std::runtime_error("boom"); };
  n.start();
  auto w = n.runtime->write(request_for("a"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(),
            "writer stopped after dispatch; write outcome is uncertain; do not retry automatically");
  auto s = n.runtime->shutdown();
  ASSERT_FALSE(s);
  // The writer's queue closes as its thread ends, which may be just before or
  // just after the shutdown request is sent: either way shutdown fails first
  // with the writer's loss, not with the later join report.
  EXPECT_THAT(s.error().message(), testing::AnyOf("standalone writer is unavailable during shutdown",
                                                  "standalone writer stopped before shutdown completed"));
  EXPECT_TRUE(n.runtime->shutdown());
}

constexpr std::string_view kSyncFailed =
    "WAL persistence worker is unavailable: the log sync failed: Input/output error (os error 5)";

// Fails every fsync once armed; holds every fsync at `stall` while set.
class FailingSyncIo final : public storage::Io {
 public:
  std::atomic<bool> armed{false};
  std::atomic<Gate*> stall{nullptr};
  storage::Io& base = storage::posix_io();
  int open(const char* p, int f, mode_t m) override { return base.open(p, f, m); }
  int close(int fd) override { return base.close(fd); }
  ssize_t read(int fd, void* b, std::size_t n) override { return base.read(fd, b, n); }
  ssize_t write(int fd, const void* b, std::size_t n) override { return base.write(fd, b, n); }
  off_t lseek(int fd, off_t o, int w) override { return base.lseek(fd, o, w); }
  int fstat(int fd, storage::FileStat* out) override { return base.fstat(fd, out); }
  int stat(const char* p, storage::FileStat* out) override { return base.stat(p, out); }
  int ftruncate(int fd, off_t l) override { return base.ftruncate(fd, l); }
  int fsync(int fd) override {
    if (Gate* g = stall.load()) g->wait();
    if (armed.load()) {
      errno = EIO;
      return -1;
    }
    return base.fsync(fd);
  }
  int fdatasync(int fd) override { return fsync(fd); }
  int rename(const char* a, const char* b) override { return base.rename(a, b); }
  int link(const char* a, const char* b) override { return base.link(a, b); }
  int unlink(const char* p) override { return base.unlink(p); }
  int mkdir(const char* p, mode_t m) override { return base.mkdir(p, m); }
  int rmdir(const char* p) override { return base.rmdir(p); }
  int list_dir(const char* p, std::vector<storage::DirEntry>* out) override { return base.list_dir(p, out); }
};

TEST(WriteRuntime, NoWriteIsAnsweredAsCommittedAfterAFailedSync) {
  FailingSyncIo faulty;
  storage::ScopedIo scoped(faulty);
  EventLog events;
  Node n;
  n.start();
  ASSERT_TRUE(n.runtime->write(request_for("a")));
  ASSERT_TRUE(n.runtime->flush_wal());
  faulty.armed = true;
  ASSERT_TRUE(n.runtime->write(request_for("b")));
  auto f = n.runtime->flush_wal();
  ASSERT_FALSE(f);
  // Either this flush's own sync failed, or the group-commit window's sync
  // failed first and the flush found persistence gone.
  EXPECT_TRUE(f.error().code() == ErrorCode::Io || f.error().message() == kSyncFailed) << f.error().message();
  // The sync is not retried even once the disk recovers.
  faulty.armed = false;
  for (int i = 0; i < 3; ++i) {
    auto w = n.runtime->write(request_for("c"));
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(), kSyncFailed);
    auto again = n.runtime->flush_wal();
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().message(), kSyncFailed);
  }
  EXPECT_EQ(n.backend->payloads(), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(n.runtime->persistence_failed());
  EXPECT_EQ(events.messages(),
            (std::vector<std::string>{"standalone WAL sync failed; the persistence thread is shutting down and WAL "
                                      "flushes will be rejected"}));
  (void)n.runtime->shutdown();
  n.runtime.reset();
  // Reopening recovers what the log holds; only "a" was promised durable.
  n.restart();
  ASSERT_TRUE(n.runtime->replay_standalone_wal());
  auto p = n.backend->payloads();
  ASSERT_GE(p.size(), 1u);
  EXPECT_EQ(p[0], "a");
}

// A flush waits for its sync on the persistence thread, not on the writer:
// writes sent after it are answered while the sync is held, and the flush
// answers only once it is done, with everything before it in the file.
TEST(WriteRuntime, WritesBehindAFlushDoNotWaitForItsSync) {
  FailingSyncIo io;
  storage::ScopedIo scoped(io);
  Node n;
  n.start();
  ASSERT_TRUE(n.runtime->write(request_for("a")));
  // Nothing left for the group-commit window, so the held sync is the flush's.
  ASSERT_TRUE(n.runtime->flush_wal());
  ASSERT_TRUE(n.runtime->write(request_for("b")));
  ASSERT_TRUE(n.runtime->flush_wal());
  Gate sync;
  io.stall.store(&sync);
  auto flush = std::async(std::launch::async, [&] { return n.runtime->flush_wal(); });
  sync.wait_arrived();
  ASSERT_TRUE(n.runtime->write(request_for("c")));
  EXPECT_EQ(flush.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  io.stall.store(nullptr);
  sync.open();
  ASSERT_TRUE(test_support::await(flush, "the held flush"));
  ASSERT_TRUE(n.runtime->flush_wal());
  EXPECT_EQ(storage::DurableLog::open(n.wal(), kRecordBytes)->entries().size(), 3u);
  EXPECT_EQ(n.backend->payloads(), (std::vector<std::string>{"a", "b", "c"}));
}

TEST(WriteRuntime, WindowSyncFailureAlsoStopsCommits) {
  FailingSyncIo faulty;
  storage::ScopedIo scoped(faulty);
  Node n;
  n.start();
  faulty.armed = true;
  ASSERT_TRUE(n.runtime->write(request_for("a")));
  // The group-commit window syncs within about 10 ms and fails (however
  // late a busy machine gets to it).
  test_support::await_until([&] { return n.runtime->persistence_failed(); }, "the window's failed sync");
  auto w = n.runtime->write(request_for("b"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), kSyncFailed);
  faulty.armed = false;
}

// The first answer that refuses a write names the full disk, and so does
// every later one, the flush's included; the runtime reports it too.
TEST(WriteRuntime, AFullDiskIsNamedInTheFirstRefusal) {
  test_support::FullDiskIo disk;
  storage::ScopedIo scoped(disk);
  Node n;
  n.start();
  ASSERT_TRUE(n.runtime->write(request_for("a")));
  ASSERT_TRUE(n.runtime->flush_wal());
  EXPECT_FALSE(n.runtime->persistence_failure());
  disk.full = true;
  // Answered before its append; the append then fails on the full disk.
  ASSERT_TRUE(n.runtime->write(request_for("b")));
  const std::string refused =
      "WAL persistence worker is unavailable: the log append failed: No space left on device (os error 28)";
  auto f = n.runtime->flush_wal();
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().message(), refused);
  auto w = n.runtime->write(request_for("c"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().code(), ErrorCode::Internal);
  EXPECT_EQ(w.error().message(), refused);
  ASSERT_TRUE(n.runtime->persistence_failure());
  EXPECT_EQ(n.runtime->persistence_failure()->message(), refused);
  auto c = n.runtime->compact_wal_through(Bookmark{1, 1});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), refused);
  disk.full = false;
  (void)n.runtime->shutdown();
}

// ---------------------------------------------------------------------------
// Replay

// Writes entries `from..to` (term 1) into a fresh log under `node`, over a base.
void seed_log(Node& n, Bookmark base, std::uint64_t from, std::uint64_t to) {
  std::filesystem::create_directories(n.write_dir());
  auto log = storage::DurableLog::open(n.wal(), kRecordBytes);
  ASSERT_TRUE(log);
  if (base.index != 0) {
    // An empty log compacted to `base` gets the base record.
    ASSERT_TRUE(log->discard_snapshot_covered_entries(base));
  }
  for (std::uint64_t i = from; i <= to; ++i) {
    std::string p = "e" + std::to_string(i);
    auto e = storage::MutationEntry::new_(base.term == 0 ? 1 : base.term, i, storage::MutationKind::Control,
                                          std::nullopt, std::nullopt, 1, {p.begin(), p.end()});
    ASSERT_TRUE(e);
    ASSERT_TRUE(log->append_with_durability(*e, true));
  }
}

TEST(WriteRuntime, ReplayFromASnapshotContinuesTheLog) {
  Node n;
  seed_log(n, {}, 1, 14);
  n.backend->install({1, 10}, {});
  n.start();
  auto end = n.runtime->replay_standalone_wal();
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(*end, (Bookmark{1, 14}));
  EXPECT_EQ(n.backend->payloads(), (std::vector<std::string>{"e11", "e12", "e13", "e14"}));
}

TEST(WriteRuntime, ReplayFailureKeepsEveryLoggedEntry) {
  Node n;
  seed_log(n, {}, 1, 14);
  n.backend->install({1, 10}, {});
  n.backend->on_apply = [](const MutationEntryView& e) -> types::Result<void> {
    if (e.bookmark.index == 13) return types::fail(ErrorCode::TransactionConflict, "stale");
    return {};
  };
  n.start();
  auto end = n.runtime->replay_standalone_wal();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(end.error().message(),
            "standalone WAL entry 13 failed to apply during recovery: TRANSACTION_CONFLICT: stale");
  n.runtime.reset();
  EXPECT_EQ(storage::DurableLog::open(n.wal(), kRecordBytes)->tail().index, 14u);
}

TEST(WriteRuntime, EmptyLogAboveTheSnapshotFailsTheOpen) {
  Node n;
  seed_log(n, {1, 12}, 1, 0);
  n.backend->install({1, 10}, {});
  n.start();
  EXPECT_EQ(n.runtime->log_bounds().first, (Bookmark{1, 12}));
  auto end = n.runtime->replay_standalone_wal();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().code(), ErrorCode::CorruptStorage);
  EXPECT_EQ(end.error().message(),
            "standalone WAL base (index 12) lies above the restored snapshot (index 10) and the log holds no "
            "entries; writes 11 to 12 are missing");
  // The base was not rewritten.
  n.runtime.reset();
  EXPECT_EQ(storage::DurableLog::open(n.wal(), kRecordBytes)->base(), (Bookmark{1, 12}));
}

TEST(WriteRuntime, LogThatSkipsPastTheSnapshotFails) {
  Node n;
  seed_log(n, {1, 12}, 13, 14);
  n.backend->install({1, 10}, {});
  n.start();
  auto end = n.runtime->replay_standalone_wal();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "standalone WAL does not continue the restored snapshot");
}

TEST(WriteRuntime, SnapshotNewerThanTheLogDiscardsTheCoveredEntries) {
  EventLog events;
  Node n;
  seed_log(n, {}, 1, 15);
  n.backend->install({1, 20}, {});
  n.start();
  auto end = n.runtime->replay_standalone_wal();
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(*end, (Bookmark{1, 20}));
  EXPECT_EQ(n.runtime->log_bounds().first, (Bookmark{1, 20}));
  EXPECT_EQ(
      events.messages(),
      (std::vector<std::string>{"restored snapshot is newer than the standalone WAL; discarding the covered entries"}));
  auto w = n.runtime->write(request_for("after"));
  ASSERT_TRUE(w);
  EXPECT_EQ(w->bookmark, (Bookmark{1, 21}));
}

TEST(WriteRuntime, CompactionDropsThePrefixAndRefusesABookmarkOutsideTheLog) {
  Node n;
  n.start();
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(n.runtime->write(request_for(std::to_string(i))));
  auto beyond = n.runtime->compact_wal_through(Bookmark{1, 9});
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().message(), "checkpoint bookmark is outside mutation log");
  EXPECT_EQ(n.runtime->log_bounds().first, (Bookmark{0, 0}));
  ASSERT_TRUE(n.runtime->compact_wal_through(Bookmark{1, 4}));
  EXPECT_EQ(n.runtime->log_bounds(), (std::pair<Bookmark, Bookmark>{{1, 4}, {1, 6}}));

  // A restart over a snapshot at 4 replays 5 and 6.
  auto fresh = std::make_shared<TestBackend>();
  fresh->install({1, 4}, {"0", "1", "2", "3"});
  n.restart(fresh);
  auto end = n.runtime->replay_standalone_wal();
  ASSERT_TRUE(end);
  EXPECT_EQ(n.backend->payloads(), (std::vector<std::string>{"0", "1", "2", "3", "4", "5"}));
}

TEST(WriteRuntime, TornTailIsCutAtOpen) {
  Node n;
  n.start();
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(n.runtime->write(request_for(std::to_string(i))));
  ASSERT_TRUE(n.runtime->shutdown());
  n.runtime.reset();
  {
    std::FILE* f = std::fopen(n.wal().c_str(), "ab");
    std::fwrite("QVWAL001torn", 1, 12, f);
    std::fclose(f);
  }
  n.start();
  auto end = n.runtime->replay_standalone_wal();
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(end->index, 3u);
}

// Pins the calling thread, and every thread it starts from now on, to the
// CPU it runs on, so that the writer, its callers and the test share one CPU:
// each poll then finds its peer on its own CPU. Restores the mask after.
class PinnedToOneCpu {
 public:
  PinnedToOneCpu() {
    CPU_ZERO(&before_);
    if (::sched_getaffinity(0, sizeof before_, &before_) != 0) return;
    cpu_ = current_cpu();
    if (cpu_ < 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(cpu_, &one);
    pinned_ = ::sched_setaffinity(0, sizeof one, &one) == 0;
  }
  ~PinnedToOneCpu() {
    if (pinned_) (void)::sched_setaffinity(0, sizeof before_, &before_);
  }
  PinnedToOneCpu(const PinnedToOneCpu&) = delete;
  PinnedToOneCpu& operator=(const PinnedToOneCpu&) = delete;
  bool pinned() const { return pinned_; }
  int cpu() const { return cpu_; }

 private:
  cpu_set_t before_;
  int cpu_ = -1;
  bool pinned_ = false;
};

// The writer and its callers on one CPU, where every poll gives the CPU up to
// its peer: rounds of writes with no pause, a pause shorter than the writer's
// poll and one past it (the writer parks and a send must wake it), from one
// and from several callers. Every write is answered once, in log order per
// caller, and a flush still answers after them all.
TEST(WriteRuntime, HandOffsOnOneSharedCpuLoseNoAnswer) {
  using namespace std::chrono_literals;
  PinnedToOneCpu pin;
  ASSERT_TRUE(pin.pinned());
  Node n;
  n.start();
  struct Case {
    int callers;
    std::chrono::microseconds pause;
  };
  const Case cases[] = {{1, 0us}, {1, 20us}, {1, kSpinWait + 150us}, {3, 0us}, {3, kSpinWait + 150us}};
  std::uint64_t written = 0;
  for (const Case& c : cases) {
    const int rounds = c.pause > kSpinWait ? 40 : 300;
    std::vector<std::thread> callers;
    std::atomic<int> answered{0};
    std::atomic<bool> out_of_order{false};
    for (int k = 0; k < c.callers; ++k) {
      callers.emplace_back([&, k] {
        std::uint64_t last = 0;
        for (int i = 0; i < rounds; ++i) {
          auto w = n.runtime->write(request_for(std::to_string(k) + "/" + std::to_string(i)));
          if (!w) continue;
          if (w->bookmark.index <= last) out_of_order = true;
          last = w->bookmark.index;
          answered.fetch_add(1);
          if (c.pause.count() > 0) std::this_thread::sleep_for(c.pause);
        }
      });
    }
    for (auto& t : callers) test_support::join_within_bound(t, "a caller's writes");
    written += static_cast<std::uint64_t>(c.callers * rounds);
    EXPECT_EQ(answered.load(), c.callers * rounds) << c.callers << " callers, pause " << c.pause.count() << " us";
    EXPECT_FALSE(out_of_order.load());
    ASSERT_TRUE(n.runtime->flush_wal());
    EXPECT_EQ(storage::DurableLog::open(n.wal(), kRecordBytes)->entries().size(), written);
  }
  EXPECT_EQ(n.backend->payloads().size(), written);
}

// A shutdown asked for while a caller waits for its write: the caller gets
// its answer, the shutdown waits for it and succeeds, and a write after it is
// refused; on one shared CPU as well as unpinned.
TEST(WriteRuntime, ShutdownWhileACallerWaitsAnswersItFirst) {
  for (const bool one_cpu : {false, true}) {
    std::optional<PinnedToOneCpu> pin;
    if (one_cpu) {
      pin.emplace();
      ASSERT_TRUE(pin->pinned());
    }
    Node n;
    Gate gate;
    n.backend->on_apply = [&](const MutationEntryView& e) { return stall_on(gate, e); };
    n.start();
    auto waiting = std::async(std::launch::async, [&] { return n.runtime->write(request_for("gate")); });
    gate.wait_arrived();
    auto stopped = std::async(std::launch::async, [&] { return n.runtime->shutdown(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    gate.open();
    auto answer = test_support::await(waiting, "the waiting write");
    ASSERT_TRUE(answer) << answer.error().message();
    EXPECT_EQ(answer->bookmark.index, 1u);
    EXPECT_TRUE(test_support::await(stopped, "the shutdown"));
    auto after = n.runtime->write(request_for("after"));
    ASSERT_FALSE(after);
    EXPECT_EQ(after.error().message(), "standalone writer is unavailable");
    EXPECT_EQ(storage::DurableLog::open(n.wal(), kRecordBytes)->entries().size(), 1u);
  }
}

// Two threads on one CPU passing a value back and forth through a channel
// and one-shot replies, each poll naming the other as its peer: every round
// arrives (a lost wake-up would hang here), and each poll publishes the CPU
// it ran on.
TEST(Channel, PollsWhosePeerSharesTheirCpuStillMeetEveryRound) {
  PinnedToOneCpu pin;
  ASSERT_TRUE(pin.pinned());
  using Reply = OneShot<int>;
  struct Ask {
    int value = 0;
    Reply::Sender reply;
  };
  std::atomic<int> left_cpu{-1}, right_cpu{-1};
  auto [tx, rx] = Channel<Ask>::make(4);
  constexpr int kRounds = 2000;
  std::thread server([&, r = std::move(rx)]() mutable {
    for (;;) {
      Ask ask;
      if (r.recv(ask, kSpinWait, SpinPeer{&right_cpu, &left_cpu}) != RecvStatus::Message) return;
      ask.reply.send(ask.value + 1);
    }
  });
  // Far enough never to decide the verdict: a lost wake-up fails the round.
  const auto far = std::chrono::steady_clock::now() + test_support::kHangBound;
  int value = 0;
  for (int i = 0; i < kRounds; ++i) {
    left_cpu.store(current_cpu());
    auto [reply_tx, reply_rx] = Reply::make();
    ASSERT_TRUE(tx.send(Ask{value, std::move(reply_tx)}));
    std::optional<int> got;
    ASSERT_EQ(reply_rx.wait_until(far, got, nullptr, 0, SpinPeer{&left_cpu, &right_cpu}), RecvStatus::Message);
    ASSERT_EQ(got, value + 1);
    value = *got;
    // Now and then past the server's poll, so that it parks and is woken.
    if (i % 100 == 99) std::this_thread::sleep_for(kSpinWait + std::chrono::microseconds(100));
  }
  tx.reset();
  test_support::join_within_bound(server, "the server's end");
  EXPECT_EQ(value, kRounds);
  EXPECT_EQ(right_cpu.load(), pin.cpu());
}

TEST(Channel, TrySendReportsFullAndClosed) {
  auto [tx, rx] = Channel<int>::make(2);
  int v = 1;
  EXPECT_FALSE(tx.try_send(v));
  EXPECT_FALSE(tx.try_send(v));
  auto full = tx.try_send(v);
  ASSERT_TRUE(full);
  EXPECT_EQ(*full, SendError::Full);
  EXPECT_STREQ(send_error_text(*full), "sending on a full channel");
  rx.close();
  auto closed = tx.try_send(v);
  ASSERT_TRUE(closed);
  EXPECT_EQ(*closed, SendError::Closed);
  EXPECT_FALSE(tx.send(3));
}

// A run of items taken under one lock: in order, stopping after the item
// the sink refuses more past, or at the bound; Closed once drained and
// without senders.
TEST(Channel, TryRecvEachTakesRunsInOrder) {
  auto [tx, rx] = Channel<int>::make(16);
  for (int v = 1; v <= 6; ++v) ASSERT_TRUE(tx.send(v));
  std::vector<int> got;
  EXPECT_EQ(rx.try_recv_each(2,
                             [&](int&& v) {
                               got.push_back(v);
                               return true;
                             }),
            RecvStatus::Message);
  EXPECT_EQ(got, (std::vector<int>{1, 2}));
  EXPECT_EQ(rx.try_recv_each(10,
                             [&](int&& v) {
                               got.push_back(v);
                               return v != 4;
                             }),
            RecvStatus::Message);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(rx.try_recv_each(10,
                             [&](int&& v) {
                               got.push_back(v);
                               return true;
                             }),
            RecvStatus::Message);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(rx.try_recv_each(10, [&](int&&) { return true; }), RecvStatus::Empty);
  // Room freed by a run lets a sender blocked on the full channel in.
  for (int v = 0; v < 16; ++v) ASSERT_TRUE(tx.send(v));
  std::thread blocked([&] { EXPECT_TRUE(tx.send(99)); });
  std::vector<int> rest;
  test_support::await_until(
      [&] {
        (void)rx.try_recv_each(16, [&](int&& v) {
          rest.push_back(v);
          return true;
        });
        return rest.size() >= 17;
      },
      "the blocked sender's item");
  test_support::join_within_bound(blocked, "the blocked sender");
  EXPECT_EQ(rest.back(), 99);
  tx.reset();
  EXPECT_EQ(rx.try_recv_each(16, [](int&&) { return true; }), RecvStatus::Closed);
}

TEST(Channel, ReceiverSeesCloseOnlyAfterDrainingAndLastSender) {
  auto [tx, rx] = Channel<int>::make(4);
  auto tx2 = tx;
  ASSERT_TRUE(tx.send(5));
  tx.reset();
  int out = 0;
  EXPECT_EQ(rx.try_recv(out), RecvStatus::Message);
  EXPECT_EQ(rx.try_recv(out), RecvStatus::Empty);
  tx2.reset();
  EXPECT_EQ(rx.recv_until(out, std::chrono::steady_clock::now() + test_support::kHangBound), RecvStatus::Closed);
}

// A reply reaches a waiter that polls and one that has parked (a sender
// that comes after the polling bound); a dropped sender closes; a deadline
// with no answer times out; past the spinner bound a waiter parks at once
// and still gets its answer.
TEST(OneShot, AnswersPolledParkedClosedAndTimedOut) {
  using namespace std::chrono_literals;
  using Reply = OneShot<int>;
  // Far enough never to decide the verdict: a lost answer fails the case.
  const auto far = std::chrono::steady_clock::now() + test_support::kHangBound;
  for (auto delay : {0ms, 5ms}) {
    auto [tx, rx] = Reply::make();
    std::thread sender([&, t = std::move(tx)]() mutable {
      std::this_thread::sleep_for(delay);
      t.send(42);
    });
    std::optional<int> got;
    EXPECT_EQ(rx.wait_until(far, got), RecvStatus::Message);
    EXPECT_EQ(got, 42);
    sender.join();
  }
  {
    auto [tx, rx] = Reply::make();
    std::thread dropper([t = std::move(tx)]() mutable {
      std::this_thread::sleep_for(5ms);
      Reply::Sender gone = std::move(t);
    });
    std::optional<int> got;
    EXPECT_EQ(rx.wait_until(far, got), RecvStatus::Closed);
    dropper.join();
  }
  {
    auto [tx, rx] = Reply::make();
    std::optional<int> got;
    EXPECT_EQ(rx.wait_until(std::chrono::steady_clock::now() + 2ms, got), RecvStatus::Timeout);
    tx.send(1);  // after the waiter gave up: harmless
  }
  {
    std::atomic<std::uint32_t> spinners{2};  // the bound is already taken
    auto [tx, rx] = Reply::make();
    std::thread sender([t = std::move(tx)]() mutable {
      std::this_thread::sleep_for(2ms);
      t.send(7);
    });
    std::optional<int> got;
    EXPECT_EQ(rx.wait_until(far, got, &spinners, 2), RecvStatus::Message);
    EXPECT_EQ(got, 7);
    EXPECT_EQ(spinners.load(), 2u);
    sender.join();
  }
}

// Answers sent without waking: a receiver still polling needs no wake-up,
// parked ones are woken through the lane (also when the lane is dropped
// right after the hand-over), and a receiver that is gone costs nothing.
TEST(OneShot, SleepersAnsweredUnwokenAreWokenThroughTheLane) {
  using namespace std::chrono_literals;
  using Reply = OneShot<int>;
  const auto far = std::chrono::steady_clock::now() + test_support::kHangBound;
  {
    auto [tx, rx] = Reply::make();
    EXPECT_EQ(tx.send_unwoken(3), nullptr);  // nobody waits yet
    std::optional<int> got;
    EXPECT_EQ(rx.wait_until(far, got), RecvStatus::Message);
    EXPECT_EQ(got, 3);
  }
  {
    auto [tx, rx] = Reply::make();
    { Reply::Receiver gone = std::move(rx); }
    EXPECT_EQ(tx.send_unwoken(4), nullptr);
  }
  // A lane that polls between hand-overs wakes them the same; one dropped
  // while polling still wakes what it was handed.
  for (const auto& [drop_lane, poll] :
       {std::pair{false, 0us}, std::pair{true, 0us}, std::pair{false, 150us}, std::pair{true, 150us}}) {
    constexpr int kWaiters = 16;
    std::shared_ptr<WakeLane> lane = WakeLane::start(poll);
    ASSERT_NE(lane, nullptr);
    std::atomic<std::uint32_t> spinners{0};
    std::vector<Reply::Sender> senders;
    std::vector<std::thread> waiters;
    std::atomic<int> got{0};
    std::atomic<int> parked{0};
    for (int i = 0; i < kWaiters; ++i) {
      auto [tx, rx] = Reply::make();
      senders.push_back(std::move(tx));
      waiters.emplace_back([&, i, r = std::move(rx)]() mutable {
        std::optional<int> v;
        parked.fetch_add(1);
        // No polling allowed: each parks at once.
        if (r.wait_until(far, v, &spinners, 0) == RecvStatus::Message && v == i) got.fetch_add(1);
      });
    }
    test_support::await_until([&] { return parked.load() >= kWaiters; }, "the waiters' start");
    std::this_thread::sleep_for(5ms);  // let them reach the futex
    std::vector<WakeLane::Word> words;
    for (int i = 0; i < kWaiters; ++i) {
      if (WakeLane::Word w = senders[static_cast<std::size_t>(i)].send_unwoken(i)) words.push_back(std::move(w));
    }
    EXPECT_FALSE(words.empty());
    const std::size_t handed = words.size();
    lane->wake(words);
    EXPECT_TRUE(words.empty()) << handed;
    if (drop_lane) lane.reset();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(got.load(), kWaiters);
  }
}

}  // namespace
}  // namespace qv::server

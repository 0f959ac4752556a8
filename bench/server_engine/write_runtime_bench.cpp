// Write engine throughput: single-row writes answered per second from one and
// from eight callers (each flushing every 1,000 writes), the latency of a
// flush against one raw fsync of the same disk, and log replay after a restart.

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <mutex>

#include "server/engine/bootstrap.h"
#include "server/engine/write_runtime.h"
#include "server_engine/test_backend.h"
#include "storage/temp_dir.h"

namespace qv::server {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kRecordBytes = 1 << 20;

// Applies by moving the bookmark only, so the figures are the engine's.
class CountingBackend final : public MutationStateBackend {
 public:
  types::Result<WriteCommand> prepare_command(WriteCommand c, std::int64_t ms) override {
    c.commit_time_ms = static_cast<std::uint64_t>(ms);
    return c;
  }
  types::Result<void> validate_command(const WriteCommand&) override { return {}; }
  types::Result<CommandReservation> reserve_command(const WriteCommand&, std::uint64_t term,
                                                    std::uint64_t position) override {
    return CommandReservation{term, position, std::nullopt, true};
  }
  types::Result<void> complete_command_reservation(const CommandReservation&, bool) override { return {}; }
  types::Result<MutationApplyResult> apply_mutation(const MutationEntryView& e) override {
    std::lock_guard lock(mutex_);
    applied_ = e.bookmark;
    return MutationApplyResult{};
  }
  types::Result<DatabaseSnapshot> build_snapshot() override {
    return types::fail(types::ErrorCode::Internal, "no snapshots");
  }
  types::Result<void> install_snapshot(const types::Bookmark&, const DatabaseSnapshot&) override {
    return types::fail(types::ErrorCode::Internal, "no snapshots");
  }
  types::Bookmark applied_bookmark() override {
    std::lock_guard lock(mutex_);
    return applied_;
  }

 private:
  std::mutex mutex_;
  types::Bookmark applied_;
};

struct Engine {
  storage::test::TempDir dir;
  std::shared_ptr<CountingBackend> backend = std::make_shared<CountingBackend>();
  std::shared_ptr<WriteRuntime> runtime;
  Engine() {
    runtime = *WriteRuntime::start(fs::path(dir.path()) / "write", backend, WriteStorageLimits{kRecordBytes}, 0,
                                   NodePublicIdentity{});
  }
};

Engine& shared_engine() {
  static Engine* engine = new Engine();  // lives for the process; threads share it
  return *engine;
}

// A single-row statement's worth of payload.
const std::string kPayload(96, 'r');

// Each iteration: every caller writes 1,000 single-row statements and then
// flushes; items are the writes answered across all callers.
void BM_WriteWithFlushEvery1000(benchmark::State& state) {
  Engine& e = shared_engine();
  const int callers = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::vector<std::thread> threads;
    std::atomic<bool> failed{false};
    for (int c = 0; c < callers; ++c) {
      threads.emplace_back([&, c] {
        WriteRequest proto = test::request_for(kPayload);
        proto.connection = 100 + static_cast<std::uint64_t>(c);
        for (int i = 0; i < 1000; ++i) {
          if (!e.runtime->write(proto)) failed = true;
        }
        if (!e.runtime->flush_wal()) failed = true;
      });
    }
    for (auto& t : threads) t.join();
    if (failed) state.SkipWithError("write or flush failed");
  }
  state.SetItemsProcessed(state.iterations() * callers * 1000);
}
BENCHMARK(BM_WriteWithFlushEvery1000)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FlushAfterOneWrite(benchmark::State& state) {
  Engine& e = shared_engine();
  WriteRequest proto = test::request_for(kPayload);
  for (auto _ : state) {
    state.PauseTiming();
    (void)e.runtime->write(proto);
    state.ResumeTiming();
    if (!e.runtime->flush_wal()) state.SkipWithError("flush failed");
  }
}
BENCHMARK(BM_FlushAfterOneWrite)->UseRealTime();

// The disk's own cost: append 160 bytes and fsync.
void BM_RawAppendAndFsync(benchmark::State& state) {
  storage::test::TempDir dir;
  const std::string path = dir / "raw";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND, 0600);
  char buf[160] = {};
  for (auto _ : state) {
    if (::write(fd, buf, sizeof buf) != sizeof buf) state.SkipWithError("write failed");
    ::fsync(fd);
  }
  ::close(fd);
}
BENCHMARK(BM_RawAppendAndFsync)->UseRealTime();

// Restart: open and scan the log, then replay every entry into a fresh state.
void BM_RestartAndReplay(benchmark::State& state) {
  const auto entries = static_cast<std::uint64_t>(state.range(0));
  Engine seed;
  {
    std::vector<std::thread> writers;
    for (int t = 0; t < 8; ++t) {
      writers.emplace_back([&, t] {
        WriteRequest proto = test::request_for(kPayload);
        proto.connection = 200 + static_cast<std::uint64_t>(t);
        for (std::uint64_t i = 0; i < entries / 8; ++i) (void)seed.runtime->write(proto);
      });
    }
    for (auto& w : writers) w.join();
    (void)seed.runtime->shutdown();
    seed.runtime.reset();
  }
  for (auto _ : state) {
    auto backend = std::make_shared<CountingBackend>();
    auto rt = WriteRuntime::start(fs::path(seed.dir.path()) / "write", backend, WriteStorageLimits{kRecordBytes}, 0,
                                  NodePublicIdentity{});
    if (!rt) state.SkipWithError(rt.error().message().c_str());
    auto end = (*rt)->replay_standalone_wal();
    if (!end) state.SkipWithError(end.error().message().c_str());
    benchmark::DoNotOptimize(end);
    state.PauseTiming();
    (void)(*rt)->shutdown();
    rt->reset();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(entries / 8 * 8));
}
BENCHMARK(BM_RestartAndReplay)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Opening a node: the bootstrap (lock, identity, layout, log, threads) and
// replay of an empty log. Arg 0: a fresh directory (creates the identity);
// arg 1: a directory opened before.
void BM_OpenEmptyNode(benchmark::State& state) {
  const bool existing = state.range(0) == 1;
  StandaloneOptions options;
  options.startup_timeout = Duration::from_millis(60000);
  options.limits.max_record_bytes = 128ULL << 20;
  options.max_write_bytes = 64ULL << 20;
  options.request_timeout = Duration::from_millis(30000);
  auto factory = [](DatabaseSeed) -> types::Result<std::shared_ptr<MutationStateBackend>> {
    return std::make_shared<CountingBackend>();
  };
  storage::test::TempDir root;
  int n = 0;
  if (existing) (void)open_standalone(options, fs::path(root.path()) / "node", factory);
  for (auto _ : state) {
    const fs::path dir = fs::path(root.path()) / (existing ? "node" : "node" + std::to_string(++n));
    auto node = open_standalone(options, dir, factory);
    if (!node) {
      state.SkipWithError(node.error().message().c_str());
      break;
    }
    if (!node->runtime->replay_standalone_wal()) state.SkipWithError("replay failed");
    state.PauseTiming();
    (void)node->runtime->shutdown();
    node = types::fail(types::ErrorCode::Internal, "closed");
    state.ResumeTiming();
  }
}
BENCHMARK(BM_OpenEmptyNode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::server

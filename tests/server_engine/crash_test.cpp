// Kill-and-reopen test of the write engine. A child process writes a known
// sequence ("k0", "k1", ...) through a one-node bootstrap, flushes at random
// points and reports each completed flush to the parent over a pipe; the
// parent kills it with SIGKILL at a random moment, reopens the directory and
// checks that the open succeeds, that every write answered before a completed
// flush is present, and that the state is an exact prefix of the sequence
// (nothing half-applied, nothing out of order).
//
// Variants: periodic snapshots with log compaction behind them, and a torn
// record appended to the log by hand before the reopen. The cycle count is
// QV_CRASH_CYCLES (default small for CI; scripts/crash-test runs it long).

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/kill_cycle.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <sstream>
#include <thread>

#include "server/engine/bootstrap.h"
#include "server_engine/test_backend.h"
#include "storage/durable_file.h"
#include "storage/framed_file.h"
#include "storage/temp_dir.h"

namespace qv::server {
namespace {

namespace fs = std::filesystem;
using types::Bookmark;

int cycles() {
  const char* v = std::getenv("QV_CRASH_CYCLES");
  return v ? std::max(1, std::atoi(v)) : 12;
}

StandaloneOptions crash_options() {
  StandaloneOptions o;
  o.startup_timeout = Duration::from_millis(60000);
  o.limits.max_record_bytes = 2 << 20;
  o.max_write_bytes = 1 << 20;
  o.request_timeout = Duration::from_millis(30000);
  return o;
}

std::string name(std::uint64_t i) { return "k" + std::to_string(i); }

fs::path snapshot_path(const fs::path& dir) { return dir / "test-snapshot"; }

void write_snapshot(const fs::path& dir, const Bookmark& at, const std::vector<std::string>& payloads) {
  std::string text = std::to_string(at.term) + " " + std::to_string(at.index) + "\n";
  for (const auto& p : payloads) text += p + "\n";
  auto r = storage::atomic_write(
      snapshot_path(dir).string(),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()), true);
  if (!r) types::panic(r.error().message());
}

// Opens the node, installs the snapshot if there is one and replays the log.
types::Result<BootstrappedNode> reopen(const fs::path& dir, std::shared_ptr<test::TestBackend>& backend) {
  backend = std::make_shared<test::TestBackend>();
  auto shared = backend;
  BootstrappedNode node = QV_TRY(open_standalone(crash_options(), dir, [shared](DatabaseSeed) {
    return types::Result<std::shared_ptr<MutationStateBackend>>(shared);
  }));
  if (fs::exists(snapshot_path(dir))) {
    auto bytes = QV_TRY(storage::read_bounded(snapshot_path(dir).string(), 1 << 26));
    std::istringstream text(std::string(bytes.begin(), bytes.end()));
    Bookmark at;
    text >> at.term >> at.index;
    std::vector<std::string> payloads;
    for (std::string line; text >> line;) payloads.push_back(line);
    backend->install(at, std::move(payloads));
  }
  QV_CHECK(node.runtime->replay_standalone_wal());
  return node;
}

[[noreturn]] void child(const fs::path& dir, int report_fd, bool snapshots, unsigned seed) {
  std::shared_ptr<test::TestBackend> backend;
  auto node = reopen(dir, backend);
  if (!node) ::_exit(3);
  std::mt19937 rng(seed);
  std::uint64_t next = backend->payloads().size();
  // Tells the parent the node is open, so its kill lands among the writes.
  const std::uint64_t ready = qv::test::kKillCycleReady;
  if (::write(report_fd, &ready, sizeof ready) != sizeof ready) ::_exit(6);
  std::optional<Bookmark> previous_snapshot;
  for (std::uint64_t n = 0;; ++n, ++next) {
    auto w = node->runtime->write(test::request_for(name(next)));
    if (!w) ::_exit(4);
    if (rng() % 16 == 0) {
      if (!node->runtime->flush_wal()) ::_exit(5);
      // Every write up to `next` was answered before this flush completed.
      std::uint64_t through = next;
      if (::write(report_fd, &through, sizeof through) != sizeof through) ::_exit(6);
    }
    if (snapshots && rng() % 16 == 0) {
      auto [at, payloads] = backend->snapshot();
      write_snapshot(dir, at, payloads);
      // Compact only through an older snapshot, never the one just written.
      if (previous_snapshot && !node->runtime->compact_wal_through(*previous_snapshot)) ::_exit(7);
      previous_snapshot = at;
    }
  }
}

// Appends a record header that promises more payload than follows. Only onto
// a log that ends on a record boundary: a crash leaves at most one torn
// record, and the next open cuts it before anything is appended.
void tear_tail(const fs::path& wal, std::mt19937& rng) {
  {
    storage::Fd fd(::open(wal.c_str(), O_RDONLY));
    if (!storage::scan_and_recover(fd.get(), storage::kWalMagic, crash_options().limits.max_record_bytes, false)) {
      return;
    }
  }
  std::vector<std::uint8_t> payload(64 + rng() % 64, 0xab);
  std::uint8_t header[storage::kFramedHeaderBytes];
  storage::encode_header(storage::kWalMagic, payload, header);
  std::vector<std::uint8_t> torn(std::begin(header), std::end(header));
  const std::size_t kept = rng() % payload.size();
  for (std::size_t i = 0; i < kept; ++i) torn.push_back(payload[i]);
  std::FILE* f = std::fopen(wal.c_str(), "ab");
  ASSERT_NE(f, nullptr);
  std::fwrite(torn.data(), 1, torn.size(), f);
  std::fclose(f);
}

struct CrashStats {
  int cycles = 0;
  int flushes_reported = 0;
  std::uint64_t final_writes = 0;
};

CrashStats run_crash_cycles(bool snapshots, bool tear) {
  storage::test::TempDir tmp;
  const fs::path dir = fs::path(tmp.path()) / "node";
  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  CrashStats stats;
  std::uint64_t known = 0;  // entries seen on disk by the previous reopen
  const int total = cycles();
  for (int cycle = 0; cycle < total; ++cycle) {
    // Kill at a random moment after the child has opened the node (or
    // during its open, one time in eight).
    const auto run = qv::test::run_kill_cycle(
        rng, 60000, [&](int fd, unsigned child_seed) { child(dir, fd, snapshots, child_seed); });
    EXPECT_TRUE(run);
    if (!run) break;
    // A child that exited by itself failed a step; its code says which.
    EXPECT_FALSE(run->stalled) << "the child made no progress in cycle " << cycle;
    if (run->stalled) break;
    EXPECT_TRUE(run->killed) << "child exit code " << run->exit_code << " in cycle " << cycle;
    const std::optional<std::uint64_t> flushed = run->flushed;
    stats.flushes_reported += run->flushes;
    if (tear && rng() % 2 == 0 && fs::exists(dir / "write" / "standalone.wal")) {
      tear_tail(dir / "write" / "standalone.wal", rng);
    }

    std::shared_ptr<test::TestBackend> backend;
    auto node = reopen(dir, backend);
    EXPECT_TRUE(node) << "cycle " << cycle << ": " << node.error().message();
    if (!node) break;
    const std::vector<std::string> state = backend->payloads();
    for (std::size_t i = 0; i < state.size(); ++i) {
      EXPECT_EQ(state[i], name(i)) << "cycle " << cycle;
      if (state[i] != name(i)) break;
    }
    if (flushed) {
      EXPECT_GT(state.size(), *flushed) << "cycle " << cycle << ": a flushed write is missing";
    }
    EXPECT_GE(state.size(), known) << "cycle " << cycle << ": writes seen on disk before went missing";
    known = state.size();
    ++stats.cycles;
    if (::testing::Test::HasFailure()) break;
  }
  stats.final_writes = known;
  return stats;
}

void report(const char* variant, const CrashStats& s) {
  std::printf("crash cycles (%s): %d reopened, %d flushes reported, %llu writes recovered\n", variant, s.cycles,
              s.flushes_reported, static_cast<unsigned long long>(s.final_writes));
}

TEST(CrashTest, KilledWriterLosesNothingFlushed) { report("plain", run_crash_cycles(false, false)); }
TEST(CrashTest, KilledWriterWithSnapshotsAndCompaction) { report("snapshots", run_crash_cycles(true, false)); }
TEST(CrashTest, KilledWriterWithTornTails) { report("torn tails", run_crash_cycles(true, true)); }

}  // namespace
}  // namespace qv::server

// Kill-and-reopen test of the embedded database over the real state
// machine: a child process opens the database, runs a known sequence of
// statements and flushes at random points, reporting each completed flush to
// the parent over a pipe; the parent kills it with SIGKILL at a random moment,
// reopens the directory and checks that the open succeeds, that every
// statement answered before a completed flush is there, and that what is
// there is exactly a prefix of the sequence.
//
// The cycle count is QV_CRASH_CYCLES (small by default; scripts/crash-test
// runs it long).

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <nlohmann/json.hpp>

#include "support/kill_cycle.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <set>
#include <thread>

#include "embedded/database.h"
#include "embedded/database_core.h"
#include "storage/temp_dir.h"

namespace qv::embedded::crash_test {
namespace {

namespace fs = std::filesystem;

int cycles() {
  const char* v = std::getenv("QV_CRASH_CYCLES");
  return v ? std::max(1, std::atoi(v)) : 8;
}

// What the child runs and how the parent reads back what survived.
struct Workload {
  CoreServices services;
  std::vector<std::string> setup;  // idempotent statements run at every open
  std::function<query::Query(std::uint64_t)> write;
  std::string read;                                        // one row per write
  std::function<std::uint64_t(const query::Row&)> number;  // of a row read back
  // Explicit snapshots at random points, and periodic ones (with the log
  // compacted behind them) at this interval.
  bool snapshots = false;
  Duration snapshot_interval{30, 0};
};

EmbeddedOptions options(const fs::path& dir, Duration snapshot_interval) {
  EmbeddedOptions o;
  o.data_dir = dir;
  o.snapshot_interval = snapshot_interval;
  o.load_embeddings = false;
  o.device = DeviceKind::Cpu;
  return o;
}

query::Query cypher(std::string text) {
  query::Query q;
  q.cypher = std::move(text);
  return q;
}

// The write numbers the database holds, in ascending order.
std::vector<std::uint64_t> recovered(EmbeddedDatabase& db, const Workload& work) {
  auto shown = db.query(cypher(work.read));
  if (!shown) types::panic(shown.error().display());
  std::vector<std::uint64_t> out;
  for (const auto& row : shown->rows) out.push_back(work.number(row));
  std::sort(out.begin(), out.end());
  return out;
}

types::Result<void> set_up(EmbeddedDatabase& db, const Workload& work) {
  for (const auto& statement : work.setup) {
    auto r = db.query(cypher(statement));
    if (!r) return types::fail(types::ErrorCode::Internal, r.error().display());
  }
  return {};
}

[[noreturn]] void child(const fs::path& dir, const Workload& work, int report_fd, unsigned seed) {
  auto db = EmbeddedDatabase::open(options(dir, work.snapshot_interval), work.services);
  if (!db || !set_up(**db, work)) ::_exit(3);
  std::uint64_t next = recovered(**db, work).size();
  const std::uint64_t ready = qv::test::kKillCycleReady;
  if (::write(report_fd, &ready, sizeof ready) != sizeof ready) ::_exit(6);
  std::mt19937 rng(seed);
  for (;; ++next) {
    if (!(*db)->query(work.write(next))) ::_exit(4);
    if (rng() % 8 == 0) {
      if (!(*db)->flush()) ::_exit(5);
      // Every statement up to `next` was answered before this flush completed.
      if (::write(report_fd, &next, sizeof next) != sizeof next) ::_exit(6);
    }
    if (work.snapshots && rng() % 32 == 0 && !(*db)->snapshot()) ::_exit(7);
  }
}

void run_crash_cycles(const char* variant, const Workload& work) {
  // Each cycle forks this process after it has opened the database to check
  // it: a worker of the parallel loops' shared pool alive at the fork could
  // hold a lock (the allocator's, the pool's own) that the child then waits
  // on forever. The pool starts none while this is held, in the parent and
  // so in every child forked from it.
  const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  storage::test::TempDir tmp;
  const fs::path dir = fs::path(tmp.path()) / "db";
  std::random_device rd;
  const unsigned seed = rd();
  std::mt19937 rng(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::uint64_t known = 0;
  int flushes = 0;
  int reopened = 0;
  for (int cycle = 0; cycle < cycles(); ++cycle) {
    // Kill at a random moment after the open, or during it one time in eight.
    const auto run =
        qv::test::run_kill_cycle(rng, 80000, [&](int fd, unsigned child_seed) { child(dir, work, fd, child_seed); });
    ASSERT_TRUE(run);
    ASSERT_FALSE(run->stalled) << "the child made no progress in cycle " << cycle;
    EXPECT_TRUE(run->killed) << "child exit code " << run->exit_code << " in cycle " << cycle;
    const std::optional<std::uint64_t> flushed = run->flushed;
    flushes += run->flushes;

    auto db = EmbeddedDatabase::open(options(dir, work.snapshot_interval), work.services);
    ASSERT_TRUE(db) << "cycle " << cycle << ": " << db.error().display();
    // A child killed during its first open may not have set anything up yet.
    ASSERT_TRUE(set_up(**db, work)) << "cycle " << cycle;
    const auto state = recovered(**db, work);
    for (std::size_t i = 0; i < state.size(); ++i) ASSERT_EQ(state[i], i) << "cycle " << cycle;
    if (flushed) {
      EXPECT_GT(state.size(), *flushed) << "cycle " << cycle << ": a flushed statement is missing";
    }
    EXPECT_GE(state.size(), known) << "cycle " << cycle << ": statements seen before went missing";
    known = state.size();
    ++reopened;
    (void)(*db)->close_inner();
  }
  std::printf("embedded crash cycles (%s): %d reopened, %d flushes reported, %llu writes recovered\n", variant,
              reopened, flushes, static_cast<unsigned long long>(known));
}

// Project lifecycle statements: answered by the database itself.
TEST(EmbeddedCrash, KilledWriterLosesNoFlushedProject) {
  Workload work;
  work.services = CoreServices{[](server::DatabaseSeed seed) -> types::Result<std::shared_ptr<CoreDatabase>> {
                                 return QV_TRY(DatabaseCore::create(std::move(seed), nullptr));
                               },
                               {}};
  work.write = [](std::uint64_t i) { return cypher("CREATE PROJECT k" + std::to_string(i)); };
  work.read = "SHOW PROJECTS";
  work.number = [](const query::Row& row) {
    const auto* text = row.at(1).get_if<std::string>();
    if (!text || !text->starts_with("k")) types::panic("unexpected project name");
    return std::stoull(text->substr(1));
  };
  run_crash_cycles("projects", work);
}

// Cypher writes: one node per statement through the query engine.
Workload nodes() {
  Workload work;
  work.services = default_core_services();
  work.setup = {"CREATE PROJECT IF NOT EXISTS c"};
  work.write = [](std::uint64_t i) {
    query::Query q = cypher("USE c CREATE (:K {i: $i})");
    q.parameters["i"] = i;
    return q;
  };
  work.read = "USE c MATCH (k:K) RETURN k.i AS i";
  work.number = [](const query::Row& row) {
    const auto* number = row.at(0).get_if<server::IntegerText>();
    if (!number) types::panic("unexpected write number");
    return std::stoull(number->text);
  };
  return work;
}

// Statements large enough to be logged deflated: each write's rows come
// back all of them or none.
Workload bulk_nodes() {
  constexpr std::uint64_t kRows = 500;
  Workload work = nodes();
  work.write = [](std::uint64_t i) {
    query::Query q = cypher("USE c UNWIND range(1, 500) AS j CREATE (:K {i: $i, j: j, note: 'a bulk row'})");
    q.parameters["i"] = i;
    return q;
  };
  work.read = "USE c MATCH (k:K) WITH k.i AS i, count(*) AS rows RETURN i, rows";
  work.number = [number = work.number](const query::Row& row) {
    const auto* rows = row.at(1).get_if<server::IntegerText>();
    if (!rows || std::stoull(rows->text) != kRows) types::panic("a write came back in part");
    return number(row);
  };
  return work;
}

// Threads still alive and not on their way out, by id. A joined thread can
// stay listed for a moment: the kernel wakes the joiner from the middle of
// the thread's exit, before it leaves /proc. Its exiting flag is set by then.
std::set<std::string> live_threads() {
  constexpr unsigned long kExiting = 0x4;
  std::set<std::string> ids;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream stat(task.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // gone since the listing
    // The flags are the seventh field after the name's closing parenthesis.
    std::istringstream fields(line.substr(line.rfind(')') + 1));
    std::string field;
    for (int i = 0; i < 6; ++i) fields >> field;
    unsigned long flags = 0;
    if (!(fields >> flags)) continue;
    if ((flags & kExiting) == 0) ids.insert(task.path().filename().string());
  }
  return ids;
}

// Threads alive now that were not in `before`.
std::size_t new_threads(const std::set<std::string>& before) {
  std::size_t n = 0;
  for (const std::string& id : live_threads()) n += before.count(id) == 0 ? 1 : 0;
  return n;
}

// A thread left running after close (and a process forked meanwhile, as the
// cycles above do) could hold a lock the child then waits on forever.
TEST(EmbeddedCrash, ClosingLeavesNoThreadBehind) {
  // The parallel loops' shared worker pool is not the database's: earlier
  // tests may have started workers that end whenever the pool lets them go,
  // so the test counts only threads that appear during it and keeps the pool
  // from starting any.
  const tbb::global_control one_thread(tbb::global_control::max_allowed_parallelism, 1);
  storage::test::TempDir tmp;
  const Workload work = nodes();
  const std::set<std::string> before = live_threads();
  {
    auto db = EmbeddedDatabase::open(options(fs::path(tmp.path()) / "db", work.snapshot_interval), work.services);
    ASSERT_TRUE(db) << db.error().display();
    ASSERT_TRUE(set_up(**db, work));
    ASSERT_TRUE((*db)->query(work.write(0)));
    ASSERT_TRUE((*db)->flush());
    EXPECT_GT(new_threads(before), 0u);
  }
  EXPECT_EQ(new_threads(before), 0u);
}

// A snapshot can hold applied writes that a crash kept from the log. The next
// run recovers an older snapshot and the log, and its writes reuse those
// positions: the snapshot of the lost writes must never be restored again.
TEST(EmbeddedCrash, SnapshotOfWritesTheLogLostIsSetAside) {
  storage::test::TempDir tmp;
  const fs::path dir = fs::path(tmp.path()) / "db";
  const fs::path lost = fs::path(tmp.path()) / "lost";
  const Workload work = nodes();
  const auto run = [&](const fs::path& d, std::vector<std::uint64_t> writes) {
    auto db = EmbeddedDatabase::open(options(d, work.snapshot_interval), work.services);
    if (!db) return std::vector<std::uint64_t>{};
    EXPECT_TRUE(set_up(**db, work));
    for (auto i : writes) EXPECT_TRUE((*db)->query(work.write(i)));
    EXPECT_TRUE((*db)->flush());
    EXPECT_TRUE((*db)->snapshot());
    return recovered(**db, work);
  };
  ASSERT_EQ(run(dir, {0, 1, 2}).size(), 3u);
  fs::copy(dir, lost, fs::copy_options::recursive);
  ASSERT_EQ(run(lost, {3, 4}).size(), 5u);
  // The lost run's newest snapshot lands next to the log that never saw its
  // last two writes, unnamed, as a crash before LATEST would leave it.
  std::vector<fs::path> snapshots;
  for (const auto& e : fs::directory_iterator(lost / "standalone-snapshots")) {
    if (e.path().extension() == ".qvdb") snapshots.push_back(e.path());
  }
  ASSERT_FALSE(snapshots.empty());
  const fs::path newest = *std::max_element(snapshots.begin(), snapshots.end());
  fs::copy_file(newest, dir / "standalone-snapshots" / newest.filename());

  EXPECT_EQ(run(dir, {100, 101}), (std::vector<std::uint64_t>{0, 1, 2, 100, 101}));
  EXPECT_EQ(run(dir, {}), (std::vector<std::uint64_t>{0, 1, 2, 100, 101}));
}

TEST(EmbeddedCrash, KilledWriterLosesNoFlushedNode) { run_crash_cycles("nodes", nodes()); }

TEST(EmbeddedCrash, KilledWriterWithSnapshotsAndCompaction) {
  Workload work = nodes();
  work.snapshots = true;
  work.snapshot_interval = Duration::from_millis(20);
  run_crash_cycles("nodes with snapshots", work);
}

TEST(EmbeddedCrash, KilledBulkWriterWithSnapshotsAndCompaction) {
  Workload work = bulk_nodes();
  work.snapshots = true;
  work.snapshot_interval = Duration::from_millis(20);
  run_crash_cycles("bulk nodes with snapshots", work);
}

}  // namespace
}  // namespace qv::embedded::crash_test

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

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>
#include <thread>

#include "embedded/database.h"
#include "embedded/database_core.h"
#include "storage/temp_dir.h"

namespace qv::embedded {
namespace {

namespace fs = std::filesystem;

int cycles() {
  const char* v = std::getenv("QV_CRASH_CYCLES");
  return v ? std::max(1, std::atoi(v)) : 8;
}

constexpr std::uint64_t kReady = ~0ULL;

CoreServices services() {
  return CoreServices{[](server::DatabaseSeed seed) -> types::Result<std::shared_ptr<CoreDatabase>> {
                        return QV_TRY(DatabaseCore::create(std::move(seed), nullptr));
                      },
                      {}};
}

EmbeddedOptions options(const fs::path& dir) {
  EmbeddedOptions o;
  o.data_dir = dir;
  o.load_embeddings = false;
  o.device = DeviceKind::Cpu;
  return o;
}

client::Query cypher(std::string text) {
  client::Query q;
  q.cypher = std::move(text);
  return q;
}

std::string name(std::uint64_t i) { return "k" + std::to_string(i); }

// The statement numbers the database holds, in ascending order.
std::vector<std::uint64_t> recovered(EmbeddedDatabase& db) {
  auto shown = db.query(cypher("SHOW PROJECTS"));
  if (!shown) types::panic(shown.error().display());
  std::vector<std::uint64_t> out;
  for (const auto& row : shown->rows) {
    const auto* text = row.at(1).get_if<std::string>();
    if (!text || !text->starts_with("k")) types::panic("unexpected project name");
    out.push_back(std::stoull(text->substr(1)));
  }
  std::sort(out.begin(), out.end());
  return out;
}

[[noreturn]] void child(const fs::path& dir, int report_fd, unsigned seed) {
  auto db = EmbeddedDatabase::open(options(dir), services());
  if (!db) ::_exit(3);
  std::uint64_t next = recovered(**db).size();
  const std::uint64_t ready = kReady;
  if (::write(report_fd, &ready, sizeof ready) != sizeof ready) ::_exit(6);
  std::mt19937 rng(seed);
  for (;; ++next) {
    if (!(*db)->query(cypher("CREATE PROJECT " + name(next)))) ::_exit(4);
    if (rng() % 8 == 0) {
      if (!(*db)->flush()) ::_exit(5);
      // Every statement up to `next` was answered before this flush completed.
      if (::write(report_fd, &next, sizeof next) != sizeof next) ::_exit(6);
    }
  }
}

TEST(EmbeddedCrash, KilledWriterLosesNothingFlushed) {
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
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const unsigned child_seed = static_cast<unsigned>(rng());
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      child(dir, fds[1], child_seed);
    }
    ::close(fds[1]);
    // Kill at a random moment after the open, or during it one time in eight.
    std::uint64_t first = 0;
    if (rng() % 8 != 0) (void)::read(fds[0], &first, sizeof first);
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 80000));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status)) << "child exit code " << WEXITSTATUS(status) << " in cycle " << cycle;
    std::optional<std::uint64_t> flushed;
    for (std::uint64_t v; ::read(fds[0], &v, sizeof v) == sizeof v;) {
      if (v == kReady) continue;
      flushed = v;
      ++flushes;
    }
    ::close(fds[0]);

    auto db = EmbeddedDatabase::open(options(dir), services());
    ASSERT_TRUE(db) << "cycle " << cycle << ": " << db.error().display();
    const auto state = recovered(**db);
    for (std::size_t i = 0; i < state.size(); ++i) ASSERT_EQ(state[i], i) << "cycle " << cycle;
    if (flushed) {
      EXPECT_GT(state.size(), *flushed) << "cycle " << cycle << ": a flushed statement is missing";
    }
    EXPECT_GE(state.size(), known) << "cycle " << cycle << ": statements seen before went missing";
    known = state.size();
    ++reopened;
    (void)(*db)->close_inner();
  }
  std::printf("embedded crash cycles: %d reopened, %d flushes reported, %llu statements recovered\n", reopened,
              flushes, static_cast<unsigned long long>(known));
}

}  // namespace
}  // namespace qv::embedded

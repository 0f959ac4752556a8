#pragma once
// One cycle of a crash test: fork a child that works on a data directory and
// reports over a pipe, kill it at a random moment (after its first report, or
// during start-up one time in eight), and collect what it reported.
// The child writes kKillCycleReady once it is open, and the count of
// statements it knows to be durable after each flush.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <thread>

namespace qv::test {

inline constexpr std::uint64_t kKillCycleReady = ~0ULL;

struct KillCycle {
  bool killed = false;  // false: the child exited by itself (a failed step)
  int exit_code = 0;
  std::optional<std::uint64_t> flushed;  // the last durable count reported
  int flushes = 0;
  // The child sent nothing within a minute: it hung before it was ready.
  bool stalled = false;
};

// `child` runs in the forked process with the pipe's write end and must not
// return normally.
inline std::optional<KillCycle> run_kill_cycle(std::mt19937& rng, std::uint32_t max_sleep_us,
                                               const std::function<void(int fd, unsigned seed)>& child) {
  int fds[2];
  if (::pipe(fds) != 0) return std::nullopt;
  const unsigned child_seed = static_cast<unsigned>(rng());
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    child(fds[1], child_seed);
    ::_exit(100);
  }
  ::close(fds[1]);
  std::uint64_t first = 0;
  bool stalled = false;
  if (rng() % 8 != 0) {
    // Bounded: a child that hangs must fail the test, not stall the run.
    pollfd ready{fds[0], POLLIN, 0};
    if (::poll(&ready, 1, 60000) == 1) {
      (void)::read(fds[0], &first, sizeof first);
    } else {
      stalled = true;
    }
  }
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % max_sleep_us));
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  KillCycle out;
  out.stalled = stalled;
  out.killed = WIFSIGNALED(status);
  out.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 0;
  for (std::uint64_t v; ::read(fds[0], &v, sizeof v) == sizeof v;) {
    if (v == kKillCycleReady) continue;
    out.flushed = v;
    ++out.flushes;
  }
  ::close(fds[0]);
  return out;
}

}  // namespace qv::test

#include "embedded/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>
#include "support/result_check.h"

namespace qv::embedded::runtime_test {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<EmbeddedRuntime> make(std::uint64_t workers, std::uint64_t blocking,
                                      std::chrono::milliseconds keep_alive = 10000ms) {
  RuntimeOptions o;
  o.worker_threads = workers;
  o.max_blocking_threads = blocking;
  o.blocking_keep_alive = keep_alive;
  auto built = EmbeddedRuntime::build(o);
  EXPECT_TRUE(built) << built.error().message();
  return built ? std::move(*built) : nullptr;
}

std::string os_thread_name() {
  char name[32] = {};
  ::pthread_getname_np(::pthread_self(), name, sizeof name);
  return name;
}

// A gate that tasks wait at until the test opens it.
struct Gate {
  std::mutex mutex;
  std::condition_variable cv;
  bool open = false;
  int waiting = 0;
  void pass() {
    std::unique_lock lock(mutex);
    ++waiting;
    cv.notify_all();
    cv.wait(lock, [&] { return open; });
  }
  void wait_for_waiting(int n) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return waiting >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    cv.notify_all();
  }
};

TEST(EmbeddedRuntime, EveryThreadCarriesTheRuntimeName) {
  auto rt = make(2, 4);
  ASSERT_TRUE(rt);
  struct Seen {
    std::string full, os;
    bool on_runtime;
  };
  auto seen = [] {
    return Seen{EmbeddedRuntime::current_thread_name(), os_thread_name(), EmbeddedRuntime::on_runtime_thread()};
  };
  for (auto* where : {"worker", "blocking", "timer"}) {
    SCOPED_TRACE(where);
    types::Result<Seen> r = std::string(where) == "worker" ? rt->spawn(seen).join()
                            : std::string(where) == "blocking"
                                ? rt->spawn_blocking(seen).join()
                                : rt->spawn_at(std::chrono::steady_clock::now() + 5ms, seen).join();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->full, "quorvanta-embedded");
    // Linux keeps the first 15 bytes of a thread's name.
    EXPECT_EQ(r->os, "quorvanta-embed");
    EXPECT_TRUE(r->on_runtime);
  }
  EXPECT_FALSE(EmbeddedRuntime::on_runtime_thread());
  EXPECT_EQ(EmbeddedRuntime::current_thread_name(), "");
}

TEST(EmbeddedRuntime, BlockingPoolNeverExceedsItsBoundAndQueuesTheRest) {
  auto rt = make(1, 3);
  ASSERT_TRUE(rt);
  Gate gate;
  std::atomic<int> running{0}, most{0};
  std::vector<JoinHandle<std::thread::id>> handles;
  for (int i = 0; i < 10; ++i) {
    handles.push_back(rt->spawn_blocking([&] {
      const int now = ++running;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {}
      gate.pass();
      --running;
      return std::this_thread::get_id();
    }));
  }
  gate.wait_for_waiting(3);
  std::this_thread::sleep_for(20ms);  // a fourth thread, were one started, would have arrived by now
  EXPECT_EQ(running.load(), 3);
  gate.release();
  std::set<std::thread::id> threads;
  for (auto& h : handles) {
    auto id = h.join();
    ASSERT_TRUE(id);
    threads.insert(*id);
  }
  EXPECT_EQ(most.load(), 3);
  EXPECT_EQ(threads.size(), 3u);
  EXPECT_EQ(rt->peak_blocking_threads(), 3u);
  EXPECT_LE(rt->blocking_threads(), 3u);
}

TEST(EmbeddedRuntime, IdleBlockingThreadsLeaveAndComeBackOnDemand) {
  auto rt = make(1, 2, 10ms);
  ASSERT_TRUE(rt);
  ASSERT_TRUE(rt->spawn_blocking([] {}).join());
  // However long a busy machine takes to let it go: a thread that never
  // leaves hangs here until the test's own time limit.
  while (rt->blocking_threads() > 0) std::this_thread::sleep_for(1ms);
  auto again = rt->spawn_blocking([] { return 7; }).join();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, 7);
}

TEST(EmbeddedRuntime, OutcomesFailuresAndTimers) {
  // One worker: two timers that are both due when a descheduled worker looks
  // would otherwise run side by side and record in either order.
  auto rt = make(1, 2);
  ASSERT_TRUE(rt);
  auto value = rt->block_on([] { return std::string("done"); });
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, "done");
  auto thrown = rt->spawn_blocking([]() -> int { throw std::runtime_error("boom"); }).join();
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().message(), "task panicked: boom");
  // Timers fire in due order, not in the order they were set.
  std::mutex mutex;
  std::vector<int> order;
  const auto now = std::chrono::steady_clock::now();
  auto late = rt->spawn_at(now + 40ms, [&] {
    std::lock_guard lock(mutex);
    order.push_back(2);
  });
  auto early = rt->spawn_at(now + 10ms, [&] {
    std::lock_guard lock(mutex);
    order.push_back(1);
  });
  ASSERT_TRUE(late.join());
  ASSERT_TRUE(early.join());
  EXPECT_GE(std::chrono::steady_clock::now() - now, 40ms);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  // A blocking call from the runtime's own thread would wait for itself.
  auto nested = rt->spawn([&] { return rt->block_on([] { return 1; }); }).join();
  ASSERT_TRUE(nested);
  ASSERT_FALSE(*nested);
  EXPECT_EQ(test_support::error_of(*nested).message(), "a blocking call was made from the runtime's own thread");
}

TEST(EmbeddedRuntime, ShutdownFinishesRunningTasksAndDropsTheRest) {
  auto rt = make(1, 1);
  ASSERT_TRUE(rt);
  Gate gate;
  std::atomic<bool> finished{false};
  auto running = rt->spawn_blocking([&] {
    gate.pass();
    std::this_thread::sleep_for(30ms);
    finished = true;
  });
  auto queued = rt->spawn_blocking([] { return 1; });
  auto timer = rt->spawn_at(std::chrono::steady_clock::now() + std::chrono::hours(1), [] { return 2; });
  gate.wait_for_waiting(1);
  gate.release();
  rt->shutdown();
  EXPECT_TRUE(finished.load());  // shut-down waited for the running task
  EXPECT_TRUE(running.join());
  for (auto* result : {&queued, &timer}) {
    auto r = result->join();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "task was dropped before it ran");
  }
  auto after = rt->spawn([] { return 3; }).join();
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "task was dropped before it ran");
  rt->shutdown();  // twice is harmless
  EXPECT_EQ(rt->blocking_threads(), 0u);
}

// A periodic task ticks on start + k * period on the runtime's workers, ends
// when its tick says so, and an armed one is dropped by shut-down.
TEST(EmbeddedRuntime, PeriodicTasksTickOnScheduleAndEnd) {
  auto rt = make(2, 1);
  ASSERT_TRUE(rt);
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Clock::time_point> ticks;
  bool on_runtime = true;
  const auto start = Clock::now();
  rt->spawn_every(20ms, [&] {
    std::lock_guard lock(mutex);
    ticks.push_back(Clock::now());
    on_runtime = on_runtime && EmbeddedRuntime::on_runtime_thread();
    cv.notify_all();
    return ticks.size() < 4;
  });
  EXPECT_EQ(rt->periodic_tasks(), 1u);
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return ticks.size() == 4; });
  }
  // The fourth tick ended it: no timer is left to carry it (the count drops
  // once the tick has returned).
  while (rt->periodic_tasks() != 0) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(60ms);
  std::lock_guard lock(mutex);
  ASSERT_EQ(ticks.size(), 4u);
  EXPECT_TRUE(on_runtime);
  for (std::size_t k = 0; k < ticks.size(); ++k) EXPECT_GE(ticks[k] - start, (k + 1) * 20ms) << k;

  // One that never ends by itself stops with the runtime, tick captures freed.
  auto alive = std::make_shared<int>(0);
  std::atomic<int> count{0};
  rt->spawn_every(5ms, [&count, held = alive] {
    (void)held;
    ++count;
    return true;
  });
  while (count.load() < 3) std::this_thread::sleep_for(1ms);
  rt->shutdown();
  EXPECT_EQ(rt->periodic_tasks(), 0u);
  EXPECT_EQ(alive.use_count(), 1);
  const int at_shutdown = count.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(count.load(), at_shutdown);
  // After shut-down nothing is armed at all.
  rt->spawn_every(1ms, [] { return true; });
  EXPECT_EQ(rt->periodic_tasks(), 0u);
}

}  // namespace
}  // namespace qv::embedded::runtime_test

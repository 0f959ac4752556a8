#pragma once
// The facade's own runtime: a fixed set of worker threads that run short
// tasks and timers, and a bounded pool of threads for blocking work (file
// system, syncs, model loading). Every thread carries the runtime's name.
//
// Workers are started when the runtime is built; blocking threads are started
// on demand up to the bound and leave after a spell of idleness, so a large
// bound costs nothing until it is used. Tasks beyond the bound wait in order.
//
// Shut-down: no task is accepted any more; tasks and timers that have not
// started are dropped (their handles report it); running tasks finish, and
// the threads are joined.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "types/error.h"
#include "types/mutex.h"

namespace qv::embedded {

inline constexpr char kRuntimeThreadName[] = "quorvanta-embedded";

struct RuntimeOptions {
  std::uint64_t worker_threads = 2;
  std::uint64_t max_blocking_threads = 32;
  std::string thread_name = kRuntimeThreadName;
  // How long an idle blocking thread waits for work before it leaves.
  std::chrono::milliseconds blocking_keep_alive{10000};
};

// The outcome of one task, shared by the runtime and the task's handle.
template <typename T>
class TaskState {
 public:
  void deliver(types::Result<T> outcome) {
    {
      types::LockGuard lock(mutex_);
      if (outcome_) return;
      outcome_.emplace(std::move(outcome));
    }
    cv_.notify_all();
  }
  types::Result<T> wait() {
    types::UniqueLock lock(mutex_);
    cv_.wait(lock, [&]() QV_REQUIRES(mutex_) { return outcome_.has_value(); });
    return std::move(*outcome_);
  }
  bool ready() const {
    types::LockGuard lock(mutex_);
    return outcome_.has_value();
  }

 private:
  mutable types::Mutex mutex_;
  types::CondVar cv_;
  std::optional<types::Result<T>> outcome_ QV_GUARDED_BY(mutex_);
};

// Waits for a task's outcome. A task that threw, or that the runtime dropped
// before it ran, yields an `INTERNAL` error whose message is the failure's
// text.
template <typename T>
class JoinHandle {
 public:
  JoinHandle() = default;
  explicit JoinHandle(std::shared_ptr<TaskState<T>> state) : state_(std::move(state)) {}
  types::Result<T> join() {
    if (!state_) return types::fail(types::ErrorCode::Internal, "task has no handle");
    return state_->wait();
  }
  bool finished() const { return state_ && state_->ready(); }

 private:
  std::shared_ptr<TaskState<T>> state_;
};

class EmbeddedRuntime {
 public:
  using Task = std::move_only_function<void()>;
  using Clock = std::chrono::steady_clock;

  // Starts the worker threads; a thread that cannot be started is the
  // operating system's error text, and nothing is left running.
  static types::Result<std::unique_ptr<EmbeddedRuntime>> build(RuntimeOptions options);
  // Shuts down.
  ~EmbeddedRuntime();
  EmbeddedRuntime(const EmbeddedRuntime&) = delete;
  EmbeddedRuntime& operator=(const EmbeddedRuntime&) = delete;

  // Runs `f` on a worker and blocks the calling thread until it is done. A
  // call from one of the runtime's own threads is refused: it could wait for
  // itself.
  template <typename F>
  auto block_on(F&& f) -> types::Result<std::invoke_result_t<F&>> {
    if (owns_current_thread()) {
      return types::fail(types::ErrorCode::Internal, "a blocking call was made from the runtime's own thread");
    }
    return spawn(std::forward<F>(f)).join();
  }

  // Runs `f` on a worker.
  template <typename F>
  auto spawn(F&& f) -> JoinHandle<std::invoke_result_t<F&>> {
    return submit(std::forward<F>(f), [this](Task t) { push_worker(std::move(t), std::nullopt); });
  }
  // Runs `f` on a worker once `when` has come.
  template <typename F>
  auto spawn_at(Clock::time_point when, F&& f) -> JoinHandle<std::invoke_result_t<F&>> {
    return submit(std::forward<F>(f), [this, when](Task t) { push_worker(std::move(t), when); });
  }
  // Calls `tick` on a worker once a period, the first time one period from
  // now, until it returns false (or throws) or the runtime shuts down. Ticks
  // fall on start + k * period; a late one runs at once and the ones it
  // missed are dropped.
  void spawn_every(Clock::duration period, std::function<bool()> tick);
  // Runs `f` on the blocking pool.
  template <typename F>
  auto spawn_blocking(F&& f) -> JoinHandle<std::invoke_result_t<F&>> {
    return submit(std::forward<F>(f), [this](Task t) { push_blocking(std::move(t)); });
  }

  // Stops taking tasks, drops those not started, waits for running ones and
  // joins every thread. Idempotent; never from one of its own threads.
  void shutdown();

  const RuntimeOptions& options() const noexcept { return options_; }
  // Blocking threads alive now, and the most ever alive at once.
  std::uint64_t blocking_threads() const;
  std::uint64_t peak_blocking_threads() const;
  // Schedules of spawn_every still running.
  std::uint64_t periodic_tasks() const noexcept { return periodic_live_.load(std::memory_order_acquire); }
  // Whether the calling thread belongs to any embedded runtime, and that
  // thread's full name (the operating system keeps at most 15 bytes of it).
  static bool on_runtime_thread() noexcept;
  bool owns_current_thread() const noexcept;
  static const std::string& current_thread_name() noexcept;

 private:
  explicit EmbeddedRuntime(RuntimeOptions options) : options_(std::move(options)) {}

  // Wraps `f` so that its outcome (or its failure, or its being dropped)
  // reaches the handle.
  template <typename F, typename Push>
  auto submit(F&& f, Push&& push) -> JoinHandle<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    using Outcome = std::conditional_t<std::is_void_v<R>, void, R>;
    auto state = std::make_shared<TaskState<Outcome>>();
    // Reports a task dropped unrun when the last copy of it goes.
    struct Dropped {
      std::shared_ptr<TaskState<Outcome>> state;
      Dropped(std::shared_ptr<TaskState<Outcome>> s) : state(std::move(s)) {}
      Dropped(Dropped&& other) noexcept : state(std::move(other.state)) {}
      Dropped& operator=(Dropped&&) = delete;
      ~Dropped() {
        if (state) state->deliver(types::fail(types::ErrorCode::Internal, "task was dropped before it ran"));
      }
    };
    Task task = [fn = std::decay_t<F>(std::forward<F>(f)), guard = Dropped(state)]() mutable {
      auto target = std::move(guard.state);
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          target->deliver({});
        } else {
          target->deliver(fn());
        }
      } catch (const std::exception& e) {
        target->deliver(types::fail(types::ErrorCode::Internal, "task panicked: {}", e.what()));
      } catch (...) {
        target->deliver(types::fail(types::ErrorCode::Internal, "task panicked"));
      }
    };
    push(std::move(task));
    return JoinHandle<Outcome>(std::move(state));
  }

  void push_worker(Task task, std::optional<Clock::time_point> when);
  struct Periodic;
  void arm_periodic(Clock::time_point due, std::unique_ptr<Periodic> schedule);
  void push_blocking(Task task);
  void worker_loop();
  void blocking_loop();
  void name_this_thread();

  RuntimeOptions options_;
  mutable types::Mutex mutex_;
  types::CondVar worker_cv_;
  types::CondVar blocking_cv_;
  types::CondVar blocking_gone_cv_;
  bool stopping_ QV_GUARDED_BY(mutex_) = false;
  std::deque<Task> ready_ QV_GUARDED_BY(mutex_);
  // Timers by due time; equal times keep their order of arrival.
  std::multimap<Clock::time_point, Task> timers_ QV_GUARDED_BY(mutex_);
  std::vector<std::thread> workers_ QV_GUARDED_BY(mutex_);
  std::deque<Task> blocking_queue_ QV_GUARDED_BY(mutex_);
  std::uint64_t blocking_alive_ QV_GUARDED_BY(mutex_) = 0;
  std::uint64_t blocking_idle_ QV_GUARDED_BY(mutex_) = 0;
  std::uint64_t blocking_peak_ QV_GUARDED_BY(mutex_) = 0;
  std::vector<std::thread> blocking_threads_ QV_GUARDED_BY(mutex_);  // joined at shut-down
  std::vector<std::thread::id> blocking_finished_ QV_GUARDED_BY(mutex_);
  std::atomic<std::uint64_t> periodic_live_{0};
};

}  // namespace qv::embedded

#include "embedded/runtime.h"

#include <pthread.h>

#include <algorithm>
#include <system_error>

namespace qv::embedded {

namespace {

thread_local const EmbeddedRuntime* t_runtime = nullptr;
thread_local std::string t_thread_name;

// Linux keeps 15 bytes of a thread's name.
constexpr std::size_t kOsNameBytes = 15;

}  // namespace

types::Result<std::unique_ptr<EmbeddedRuntime>> EmbeddedRuntime::build(RuntimeOptions options) {
  if (options.worker_threads == 0 || options.max_blocking_threads == 0) {
    return types::fail(types::ErrorCode::InvalidData, "runtime needs at least one worker and one blocking thread");
  }
  std::unique_ptr<EmbeddedRuntime> runtime(new EmbeddedRuntime(std::move(options)));
  for (std::uint64_t i = 0; i < runtime->options_.worker_threads; ++i) {
    try {
      types::LockGuard lock(runtime->mutex_);  // released before the handler's shutdown
      runtime->workers_.emplace_back([self = runtime.get()] { self->worker_loop(); });
    } catch (const std::system_error& e) {
      runtime->shutdown();
      return types::fail(types::ErrorCode::Internal, "{}", e.code().message());
    }
  }
  return runtime;
}

EmbeddedRuntime::~EmbeddedRuntime() { shutdown(); }

bool EmbeddedRuntime::on_runtime_thread() noexcept { return t_runtime != nullptr; }

bool EmbeddedRuntime::owns_current_thread() const noexcept { return t_runtime == this; }

const std::string& EmbeddedRuntime::current_thread_name() noexcept { return t_thread_name; }

std::uint64_t EmbeddedRuntime::blocking_threads() const {
  types::LockGuard lock(mutex_);
  return blocking_alive_;
}

std::uint64_t EmbeddedRuntime::peak_blocking_threads() const {
  types::LockGuard lock(mutex_);
  return blocking_peak_;
}

void EmbeddedRuntime::name_this_thread() {
  t_runtime = this;
  t_thread_name = options_.thread_name;
  const std::string os_name = options_.thread_name.substr(0, kOsNameBytes);
  ::pthread_setname_np(::pthread_self(), os_name.c_str());
}

void EmbeddedRuntime::push_worker(Task task, std::optional<Clock::time_point> when) {
  {
    types::LockGuard lock(mutex_);
    if (!stopping_) {
      if (when) {
        timers_.emplace(*when, std::move(task));
      } else {
        ready_.push_back(std::move(task));
      }
    }
  }
  // A task refused after shut-down is dropped here, outside the lock.
  task = nullptr;
  worker_cv_.notify_one();
}

// One schedule of spawn_every, carried from each armed timer to the next; it
// ends when the last timer that carries it runs out or is dropped.
struct EmbeddedRuntime::Periodic {
  EmbeddedRuntime* runtime;
  Clock::duration period;
  std::function<bool()> tick;
  Periodic(EmbeddedRuntime* rt, Clock::duration p, std::function<bool()> t)
      : runtime(rt), period(p), tick(std::move(t)) {
    runtime->periodic_live_.fetch_add(1, std::memory_order_acq_rel);
  }
  Periodic(const Periodic&) = delete;
  Periodic& operator=(const Periodic&) = delete;
  ~Periodic() { runtime->periodic_live_.fetch_sub(1, std::memory_order_acq_rel); }
};

void EmbeddedRuntime::spawn_every(Clock::duration period, std::function<bool()> tick) {
  if (period <= Clock::duration::zero()) types::panic("periodic task needs a positive period");
  arm_periodic(Clock::now() + period, std::make_unique<Periodic>(this, period, std::move(tick)));
}

void EmbeddedRuntime::arm_periodic(Clock::time_point due, std::unique_ptr<Periodic> schedule) {
  // Shut-down drops the armed timer, and with it the schedule.
  push_worker(
      [this, due, schedule = std::move(schedule)]() mutable {
        bool again = false;
        try {
          again = schedule->tick();
        } catch (...) {
          again = false;
        }
        if (!again) return;
        const Clock::duration period = schedule->period;
        Clock::time_point next = due + period;
        const auto now = Clock::now();
        if (next <= now) next += ((now - next) / period + 1) * period;
        arm_periodic(next, std::move(schedule));
      },
      due);
}

void EmbeddedRuntime::push_blocking(Task task) {
  std::vector<std::thread> finished;
  {
    types::UniqueLock lock(mutex_);
    if (stopping_) {
      lock.unlock();
      task = nullptr;
      return;
    }
    blocking_queue_.push_back(std::move(task));
    // Threads that left after their idle spell are joined here.
    for (const std::thread::id id : blocking_finished_) {
      auto it = std::find_if(blocking_threads_.begin(), blocking_threads_.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it != blocking_threads_.end()) {
        finished.push_back(std::move(*it));
        blocking_threads_.erase(it);
      }
    }
    blocking_finished_.clear();
    if (blocking_idle_ > blocking_queue_.size() - 1) {
      blocking_cv_.notify_one();
    } else if (blocking_alive_ < options_.max_blocking_threads) {
      try {
        blocking_threads_.emplace_back([this] { blocking_loop(); });
        ++blocking_alive_;
        blocking_peak_ = std::max(blocking_peak_, blocking_alive_);
      } catch (const std::system_error&) {
        // No thread to run it: a task nobody would run is dropped, so that
        // its caller hears of it instead of waiting.
        if (blocking_alive_ == 0) {
          Task orphan = std::move(blocking_queue_.back());
          blocking_queue_.pop_back();
          lock.unlock();
          orphan = nullptr;
          for (auto& t : finished) t.join();
          return;
        }
      }
    }
  }
  for (auto& t : finished) t.join();
}

void EmbeddedRuntime::worker_loop() {
  name_this_thread();
  types::UniqueLock lock(mutex_);
  for (;;) {
    if (stopping_) return;
    const auto now = Clock::now();
    while (!timers_.empty() && timers_.begin()->first <= now) {
      ready_.push_back(std::move(timers_.begin()->second));
      timers_.erase(timers_.begin());
    }
    if (!ready_.empty()) {
      Task task = std::move(ready_.front());
      ready_.pop_front();
      // Another worker may take the next one meanwhile.
      if (!ready_.empty()) worker_cv_.notify_one();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    if (timers_.empty()) {
      worker_cv_.wait(lock);
    } else {
      // A copy: the wait reads its deadline again after waking, when the
      // entry may already be gone (taken by another worker or shut-down).
      const Clock::time_point until = timers_.begin()->first;
      worker_cv_.wait_until(lock, until);
    }
  }
}

void EmbeddedRuntime::blocking_loop() {
  name_this_thread();
  types::UniqueLock lock(mutex_);
  for (;;) {
    if (!blocking_queue_.empty()) {
      Task task = std::move(blocking_queue_.front());
      blocking_queue_.pop_front();
      lock.unlock();
      task();
      task = nullptr;
      lock.lock();
      continue;
    }
    if (stopping_) break;
    ++blocking_idle_;
    const bool woken = blocking_cv_.wait_for(lock, options_.blocking_keep_alive, [&]() QV_REQUIRES(mutex_) {
      return stopping_ || !blocking_queue_.empty();
    });
    --blocking_idle_;
    if (!woken) break;
  }
  --blocking_alive_;
  blocking_finished_.push_back(std::this_thread::get_id());
  blocking_gone_cv_.notify_all();
}

void EmbeddedRuntime::shutdown() {
  std::deque<Task> ready, blocking;
  std::multimap<Clock::time_point, Task> timers;
  std::vector<std::thread> workers, blocking_threads;
  {
    types::LockGuard lock(mutex_);
    // Its own thread would wait for itself, and then run on in a runtime that
    // is gone.
    if (owns_current_thread()) types::panic("embedded runtime shut down from one of its own threads");
    stopping_ = true;
    ready.swap(ready_);
    timers.swap(timers_);
    blocking.swap(blocking_queue_);
    workers.swap(workers_);
  }
  worker_cv_.notify_all();
  blocking_cv_.notify_all();
  // Dropped outside the lock: a task's captures may call back in.
  ready.clear();
  timers.clear();
  blocking.clear();
  for (auto& t : workers) t.join();
  {
    types::UniqueLock lock(mutex_);
    blocking_gone_cv_.wait(lock, [&]() QV_REQUIRES(mutex_) { return blocking_alive_ == 0; });
    blocking_threads.swap(blocking_threads_);
    blocking_finished_.clear();
  }
  for (auto& t : blocking_threads) t.join();
}

}  // namespace qv::embedded

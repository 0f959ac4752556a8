#include "execution/row/deferred_release.h"

#include <unistd.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "types/mutex.h"

namespace qv::execution {
namespace {

class Releaser {
 public:
  // False when the holding was destroyed here instead.
  bool take(std::unique_ptr<deferred::Held>& held) {
    std::call_once(started_, [this] {
      try {
        std::thread([this] { run(); }).detach();
        pid_.store(getpid(), std::memory_order_release);
      } catch (...) {}
    });
    // A forked child has no releasing thread, and may hold the lock as the
    // thread had it at the fork: it is not taken there.
    if (pid_.load(std::memory_order_acquire) != getpid()) return false;
    types::UniqueLock lock(mutex_);
    try {
      queue_.push_back(std::move(held));
    } catch (...) {
      return false;
    }
    wake_.notify_one();
    return true;
  }

  void wait_idle() {
    if (pid_.load(std::memory_order_acquire) != getpid()) return;
    types::UniqueLock lock(mutex_);
    while (!queue_.empty() || busy_) idle_.wait(lock);
  }

 private:
  void run() {
    types::UniqueLock lock(mutex_);
    for (;;) {
      while (queue_.empty()) wake_.wait(lock);
      std::unique_ptr<deferred::Held> held = std::move(queue_.front());
      queue_.pop_front();
      busy_ = true;
      lock.unlock();
      held.reset();
      lock.lock();
      busy_ = false;
      if (queue_.empty()) idle_.notify_all();
    }
  }

  types::Mutex mutex_;
  types::CondVar wake_;
  types::CondVar idle_;
  std::deque<std::unique_ptr<deferred::Held>> queue_ QV_GUARDED_BY(mutex_);
  bool busy_ QV_GUARDED_BY(mutex_) = false;
  std::once_flag started_;
  std::atomic<pid_t> pid_{-1};  // the process whose thread releases; -1 when none started
};

// Never destroyed: its thread runs for the life of the process.
Releaser& releaser() {
  static Releaser* const r = new Releaser();
  return *r;
}

}  // namespace

void deferred::hand_over(std::unique_ptr<Held> held) noexcept {
  if (!held) return;
  try {
    if (releaser().take(held)) return;
  } catch (...) {}
  held.reset();
}

void wait_for_deferred_releases() { releaser().wait_idle(); }

}  // namespace qv::execution

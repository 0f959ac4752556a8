#include "execution/row/deferred_release.h"

#include <unistd.h>

#include <deque>
#include <thread>

#include "types/mutex.h"

namespace qv::execution {
namespace {

class Releaser {
 public:
  // False when the holding was destroyed here instead.
  bool take(std::unique_ptr<deferred::Held>& held) {
    types::UniqueLock lock(mutex_);
    if (!started_) {
      started_ = true;
      try {
        std::thread([this] { run(); }).detach();
        pid_ = getpid();
      } catch (...) {
        pid_ = -1;
      }
    }
    // A forked child has no releasing thread.
    if (pid_ != getpid()) return false;
    try {
      queue_.push_back(std::move(held));
    } catch (...) {
      return false;
    }
    wake_.notify_one();
    return true;
  }

  void wait_idle() {
    types::UniqueLock lock(mutex_);
    if (pid_ != getpid()) return;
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
  bool started_ QV_GUARDED_BY(mutex_) = false;
  bool busy_ QV_GUARDED_BY(mutex_) = false;
  pid_t pid_ QV_GUARDED_BY(mutex_) = -1;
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

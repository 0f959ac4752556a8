#include "gpu/accelerator/metal_pages/release_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace qv::gpu::metal_pages {

namespace {

struct Queue {
  std::mutex mutex;
  std::condition_variable wake;     // the worker: a hold queued or the hook lifted
  std::condition_variable dropped;  // drainers: the worker finished a drop
  std::deque<std::shared_ptr<const void>> queued;
  bool dropping = false;  // the worker holds one outside the lock
  bool held = false;      // the test hook
  bool started = false;

  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return !held && !queued.empty(); });
      std::shared_ptr<const void> next = std::move(queued.front());
      queued.pop_front();
      dropping = true;
      lock.unlock();
      next.reset();
      lock.lock();
      dropping = false;
      dropped.notify_all();
    }
  }
};

// Never destroyed: the worker runs for the life of the process, and holds
// left at exit are reachable through it (every owner drains at its close).
Queue& queue() {
  static Queue* q = new Queue;
  return *q;
}

}  // namespace

void release_later(std::shared_ptr<const void> held) {
  if (!held) return;
  Queue& q = queue();
  {
    std::lock_guard lock(q.mutex);
    if (q.queued.size() + (q.dropping ? 1 : 0) < kPendingReleases) {
      if (!q.started) {
        std::thread([&q] { q.run(); }).detach();
        q.started = true;
      }
      q.queued.push_back(std::move(held));
      q.wake.notify_one();
      return;
    }
  }
  held.reset();  // the queue is full: dropped here, outside the lock
}

void drain_releases() {
  Queue& q = queue();
  std::deque<std::shared_ptr<const void>> mine;
  std::unique_lock lock(q.mutex);
  mine.swap(q.queued);
  q.dropped.wait(lock, [&] { return !q.dropping; });
  lock.unlock();
  mine.clear();
}

bool releases_pending() {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  return q.dropping || !q.queued.empty();
}

namespace testing {

void hold_releases(bool held) {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  q.held = held;
  q.wake.notify_all();
}

std::uint64_t queued_releases() {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  return q.queued.size();
}

}  // namespace testing

}  // namespace qv::gpu::metal_pages

#include "gpu/accelerator/metal_pages/release_queue.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <utility>

#include "graph/persistent/node_pool_ahead.h"

namespace qv::gpu::metal_pages {

namespace {

thread_local bool tl_dropping_hold = false;

// Drops `held` as a hold: what its destructors leave goes after it.
void drop_as_hold(std::shared_ptr<const void>& held) {
  tl_dropping_hold = true;
  held.reset();
  tl_dropping_hold = false;
}

struct Queue {
  std::mutex mutex;
  std::condition_variable wake;     // the worker: something queued or the hook lifted
  std::condition_variable dropped;  // drainers: the worker finished a drop
  std::deque<std::shared_ptr<const void>> queued;
  std::deque<std::shared_ptr<const void>> deferred;  // host memory drops left
  bool dropping = false;                             // the worker holds a hold outside the lock
  bool dropping_deferred = false;                    // or host memory a drop left
  bool held = false;                                 // the test hook
  bool started = false;

  // Holds first: a staging may be waiting for them, never for the rest.
  void run() {
    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return !held && (!queued.empty() || !deferred.empty()); });
      const bool hold = !queued.empty();
      std::deque<std::shared_ptr<const void>>& from = hold ? queued : deferred;
      std::shared_ptr<const void> next = std::move(from.front());
      from.pop_front();
      (hold ? dropping : dropping_deferred) = true;
      lock.unlock();
      if (hold) {
        drop_as_hold(next);
      } else {
        next.reset();
      }
      lock.lock();
      (hold ? dropping : dropping_deferred) = false;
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
  // Until the worker's drops have left nothing behind them.
  for (;;) {
    for (auto* from : {&q.deferred, &q.queued}) {
      for (auto& h : *from) mine.push_back(std::move(h));
      from->clear();
    }
    q.dropped.wait(lock, [&] { return !q.dropping && !q.dropping_deferred; });
    if (q.queued.empty() && q.deferred.empty()) break;
  }
  lock.unlock();
  mine.clear();  // not as holds: nothing is left behind
}

void wait_for_holds() {
  Queue& q = queue();
  std::deque<std::shared_ptr<const void>> mine;
  std::unique_lock lock(q.mutex);
  if (!q.dropping && q.queued.empty()) return;
  mine.swap(q.queued);
  q.dropped.wait(lock, [&] { return !q.dropping; });
  lock.unlock();
  for (auto& h : mine) drop_as_hold(h);
}

bool releases_pending() {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  return q.dropping || q.dropping_deferred || !q.queued.empty() || !q.deferred.empty();
}

bool dropping_a_hold() noexcept { return tl_dropping_hold; }

bool drop_after_hold(std::shared_ptr<const void>& host) {
  if (!tl_dropping_hold || !host) return false;
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  if (q.deferred.size() >= kDeferredDrops) return false;
  q.deferred.push_back(std::move(host));
  q.wake.notify_one();
  return true;
}

bool drop_after_hold_then_fault_pool(std::shared_ptr<const void>& host) noexcept {
  if (!tl_dropping_hold) return false;
  struct ThenFault {
    std::shared_ptr<const void> host;
    bool taken = true;
    ~ThenFault() {
      host.reset();
      if (taken) graph::node_pool::populate_ahead(kPoolAhead);
    }
  };
  std::shared_ptr<ThenFault> then;
  try {
    then = std::make_shared<ThenFault>();
  } catch (const std::bad_alloc&) {
    return false;
  }
  then->host = std::move(host);
  ThenFault* t = then.get();
  std::shared_ptr<const void> deferred = std::move(then);
  try {
    if (drop_after_hold(deferred)) return true;
  } catch (const std::bad_alloc&) {
    // Not taken: given back below.
  }
  t->taken = false;
  host = std::move(t->host);
  return false;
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

std::uint64_t deferred_drops() {
  Queue& q = queue();
  std::lock_guard lock(q.mutex);
  return q.deferred.size();
}

}  // namespace testing

}  // namespace qv::gpu::metal_pages

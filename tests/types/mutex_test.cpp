#include "types/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

namespace qv::types {
namespace {

struct Queue {
  Mutex mutex;
  CondVar ready;
  std::vector<int> items QV_GUARDED_BY(mutex);
  bool closed QV_GUARDED_BY(mutex) = false;

  void push(int v) {
    {
      LockGuard lock(mutex);
      items.push_back(v);
    }
    ready.notify_one();
  }
  void close() {
    {
      LockGuard lock(mutex);
      closed = true;
    }
    ready.notify_all();
  }
  // -1 once closed and drained.
  int pop() {
    UniqueLock lock(mutex);
    ready.wait(lock, [&]() QV_REQUIRES(mutex) { return closed || !items.empty(); });
    if (items.empty()) return -1;
    const int v = items.front();
    items.erase(items.begin());
    return v;
  }
};

TEST(CondVar, WaitReturnsWithTheLockHeldOnceThePredicateHolds) {
  Queue q;
  std::thread producer([&] {
    for (int i = 0; i < 1000; ++i) q.push(i);
    q.close();
  });
  std::vector<int> got;
  for (int v = q.pop(); v != -1; v = q.pop()) got.push_back(v);
  producer.join();
  ASSERT_EQ(got.size(), 1000u);
  for (int i = 0; i < 1000; ++i) EXPECT_EQ(got[static_cast<std::size_t>(i)], i);
  // The waits gave the mutex back: it is free now.
  if (q.mutex.try_lock()) {
    q.mutex.unlock();
  } else {
    ADD_FAILURE() << "the mutex is still held";
  }
}

TEST(CondVar, TimedWaitsReportThePredicateAndKeepTheLock) {
  Queue q;
  UniqueLock lock(q.mutex);
  EXPECT_FALSE(q.ready.wait_for(lock, std::chrono::milliseconds(1), [&]() QV_REQUIRES(q.mutex) { return q.closed; }));
  EXPECT_EQ(q.ready.wait_until(lock, std::chrono::steady_clock::now()), std::cv_status::timeout);
  EXPECT_TRUE(lock.owns_lock());
  q.closed = true;
  EXPECT_TRUE(q.ready.wait_for(lock, std::chrono::hours(1), [&]() QV_REQUIRES(q.mutex) { return q.closed; }));
}

}  // namespace
}  // namespace qv::types

#pragma once
// Mutexes and lock guards that clang's thread-safety analysis understands
// (`types/thread_annotations.h`): the standard ones under other names, for the
// classes whose members are annotated with the lock that guards them. Code
// without annotations keeps using the standard types.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "types/thread_annotations.h"

namespace qv::types {

class CondVar;

class QV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() QV_ACQUIRE() { m_.lock(); }
  bool try_lock() QV_TRY_ACQUIRE(true) { return m_.try_lock(); }
  void unlock() QV_RELEASE() { m_.unlock(); }

 private:
  friend class CondVar;
  std::mutex m_;
};

class QV_CAPABILITY("shared mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;
  void lock() QV_ACQUIRE() { m_.lock(); }
  void unlock() QV_RELEASE() { m_.unlock(); }
  void lock_shared() QV_ACQUIRE_SHARED() { m_.lock_shared(); }
  void unlock_shared() QV_RELEASE_SHARED() { m_.unlock_shared(); }

 private:
  std::shared_mutex m_;
};

// std::lock_guard: held for the whole scope.
template <typename M>
class QV_SCOPED_CAPABILITY LockGuard {
 public:
  explicit LockGuard(M& m) QV_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~LockGuard() QV_RELEASE() { m_.unlock(); }
  LockGuard(const LockGuard&) = delete;
  LockGuard& operator=(const LockGuard&) = delete;

 private:
  M& m_;
};

// std::unique_lock without deferral or moves: taken at construction, and may
// be released (and taken again) before the scope ends.
template <typename M>
class QV_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(M& m) QV_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~UniqueLock() QV_RELEASE() {
    if (owns_) m_.unlock();
  }
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;
  void lock() QV_ACQUIRE() {
    m_.lock();
    owns_ = true;
  }
  void unlock() QV_RELEASE() {
    m_.unlock();
    owns_ = false;
  }
  bool owns_lock() const noexcept { return owns_; }

 private:
  friend class CondVar;
  M& m_;
  bool owns_ = true;
};

// std::shared_lock, likewise.
template <typename M>
class QV_SCOPED_CAPABILITY SharedLock {
 public:
  explicit SharedLock(M& m) QV_ACQUIRE_SHARED(m) : m_(m) { m_.lock_shared(); }
  ~SharedLock() QV_RELEASE() {
    if (owns_) m_.unlock_shared();
  }
  SharedLock(const SharedLock&) = delete;
  SharedLock& operator=(const SharedLock&) = delete;
  void lock() QV_ACQUIRE_SHARED() {
    m_.lock_shared();
    owns_ = true;
  }
  void unlock() QV_RELEASE() {
    m_.unlock_shared();
    owns_ = false;
  }

 private:
  M& m_;
  bool owns_ = true;
};

// std::condition_variable over a `Mutex` held by a `UniqueLock`: the wait
// releases the mutex while blocked and holds it again on return, so to the
// analysis the lock is held throughout. A predicate reads what the mutex
// guards; the analysis sees it as a separate function, so write it as a loop
// around `wait(lock)` in the caller, or annotate the lambda with
// `QV_REQUIRES(mutex)`.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }

  void wait(UniqueLock<Mutex>& lock) {
    std::unique_lock<std::mutex> held(lock.m_.m_, std::adopt_lock);
    cv_.wait(held);
    held.release();
  }
  template <typename Clock, typename Duration>
  std::cv_status wait_until(UniqueLock<Mutex>& lock, const std::chrono::time_point<Clock, Duration>& deadline) {
    std::unique_lock<std::mutex> held(lock.m_.m_, std::adopt_lock);
    const std::cv_status status = cv_.wait_until(held, deadline);
    held.release();
    return status;
  }
  template <typename Rep, typename Period>
  std::cv_status wait_for(UniqueLock<Mutex>& lock, const std::chrono::duration<Rep, Period>& timeout) {
    return wait_until(lock, std::chrono::steady_clock::now() + timeout);
  }

  // The predicate forms; the predicate runs with the mutex held.
  template <typename Predicate>
  void wait(UniqueLock<Mutex>& lock, Predicate ready) QV_NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) wait(lock);
  }
  template <typename Clock, typename Duration, typename Predicate>
  bool wait_until(UniqueLock<Mutex>& lock, const std::chrono::time_point<Clock, Duration>& deadline,
                  Predicate ready) QV_NO_THREAD_SAFETY_ANALYSIS {
    while (!ready()) {
      if (wait_until(lock, deadline) == std::cv_status::timeout) return ready();
    }
    return true;
  }
  template <typename Rep, typename Period, typename Predicate>
  bool wait_for(UniqueLock<Mutex>& lock, const std::chrono::duration<Rep, Period>& timeout,
                Predicate ready) QV_NO_THREAD_SAFETY_ANALYSIS {
    return wait_until(lock, std::chrono::steady_clock::now() + timeout, std::move(ready));
  }

 private:
  std::condition_variable cv_;
};

}  // namespace qv::types

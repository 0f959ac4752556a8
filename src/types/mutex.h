#pragma once
// Mutexes and lock guards that clang's thread-safety analysis understands
// (`types/thread_annotations.h`): the standard ones under other names, for the
// classes whose members are annotated with the lock that guards them. Code
// without annotations keeps using the standard types.

#include <mutex>
#include <shared_mutex>

#include "types/thread_annotations.h"

namespace qv::types {

class QV_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;
  void lock() QV_ACQUIRE() { m_.lock(); }
  bool try_lock() QV_TRY_ACQUIRE(true) { return m_.try_lock(); }
  void unlock() QV_RELEASE() { m_.unlock(); }

 private:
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

}  // namespace qv::types

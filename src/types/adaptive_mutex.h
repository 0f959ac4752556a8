#pragma once
// A mutex that spins a little before it sleeps (glibc's adaptive kind), for
// the short critical sections every write passes through from several
// threads at once: a plain mutex parks a thread that finds it held even for a
// few hundred nanoseconds, and the park and the wake-up cost two system calls
// and a scheduling round, far more than the section itself.

#include <pthread.h>

#include "types/thread_annotations.h"

namespace qv::types {

class QV_CAPABILITY("mutex") AdaptiveMutex {
 public:
  AdaptiveMutex() noexcept = default;
  ~AdaptiveMutex() { (void)::pthread_mutex_destroy(&mutex_); }
  AdaptiveMutex(const AdaptiveMutex&) = delete;
  AdaptiveMutex& operator=(const AdaptiveMutex&) = delete;

  void lock() noexcept QV_ACQUIRE() { (void)::pthread_mutex_lock(&mutex_); }
  bool try_lock() noexcept QV_TRY_ACQUIRE(true) { return ::pthread_mutex_trylock(&mutex_) == 0; }
  void unlock() noexcept QV_RELEASE() { (void)::pthread_mutex_unlock(&mutex_); }

 private:
#if defined(PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP)
  pthread_mutex_t mutex_ = PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP;
#else
  pthread_mutex_t mutex_ = PTHREAD_MUTEX_INITIALIZER;
#endif
};

}  // namespace qv::types

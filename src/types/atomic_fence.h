#pragma once
// The acquire fence of a reference count's last release, in a form that
// ThreadSanitizer understands: it does not model fences, so its builds make
// the same ordering with an acquire load of the count itself (which reads
// the value of the release sequence the other holders' decrements head).

#include <atomic>

namespace qv::types {

#if defined(__SANITIZE_THREAD__)
inline constexpr bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kThreadSanitizer = true;
#else
inline constexpr bool kThreadSanitizer = false;
#endif
#else
inline constexpr bool kThreadSanitizer = false;
#endif

// A plain acquire fence; nothing in ThreadSanitizer builds, whose callers
// take a path that needs none.
inline void acquire_fence() noexcept {
  if constexpr (!kThreadSanitizer) std::atomic_thread_fence(std::memory_order_acquire);
}

// Call after a release decrement of `count` that dropped the last reference,
// before the object is freed or reused.
template <typename T>
inline void acquire_after_release(const std::atomic<T>& count) noexcept {
  if constexpr (kThreadSanitizer) {
    (void)count.load(std::memory_order_acquire);
  } else {
    std::atomic_thread_fence(std::memory_order_acquire);
  }
}

}  // namespace qv::types

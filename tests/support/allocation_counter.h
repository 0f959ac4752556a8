#pragma once
// The allocation counters that support/counting_new.h feeds. Include this in
// any number of translation units of a binary whose one other unit includes
// counting_new.h.

#include <cstddef>
#include <cstdlib>
#include <new>

namespace qv::test_support {
inline thread_local bool g_count_allocations = false;
inline thread_local std::size_t g_allocations = 0;
inline thread_local std::size_t g_frees = 0;

inline void* counted_alloc(std::size_t n) {
  if (g_count_allocations) ++g_allocations;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}

// Counts the allocations made on this thread while it lives.
class AllocationCounter {
 public:
  AllocationCounter() : start_(g_allocations), was_(g_count_allocations) { g_count_allocations = true; }
  ~AllocationCounter() { g_count_allocations = was_; }
  std::size_t count() const { return g_allocations - start_; }
  // Allocations not yet freed: a leak check for work that frees everything
  // it made on this thread.
  std::ptrdiff_t live() const {
    return static_cast<std::ptrdiff_t>(g_allocations - start_) - static_cast<std::ptrdiff_t>(g_frees - frees_start_);
  }

 private:
  std::size_t start_;
  std::size_t frees_start_ = g_frees;
  bool was_;
};

inline void counted_free(void* p) noexcept {
  if (p && g_count_allocations) ++g_frees;
  std::free(p);
}
}  // namespace qv::test_support

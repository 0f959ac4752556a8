#pragma once
// Replaces the global allocation functions with ones that count the
// allocations of a thread while it asks for counting. Include in exactly one
// translation unit of a test or benchmark binary; other units of the binary
// include support/allocation_counter.h.

#include <cstddef>
#include <cstdlib>
#include <new>

#include "support/allocation_counter.h"

void* operator new(std::size_t n) { return qv::test_support::counted_alloc(n); }
void* operator new[](std::size_t n) { return qv::test_support::counted_alloc(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return qv::test_support::counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  try {
    return qv::test_support::counted_alloc(n);
  } catch (...) {
    return nullptr;
  }
}
// GCC cannot see that these pair with the counting operator new above.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { qv::test_support::counted_free(p); }
void operator delete[](void* p) noexcept { qv::test_support::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { qv::test_support::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { qv::test_support::counted_free(p); }
#pragma GCC diagnostic pop

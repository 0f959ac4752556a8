#pragma once
// A standard allocator over the node pool: for the small objects every write
// copies and the next release frees (page buffers, page records, shared
// state objects), which the heap's arenas serve slowly and lock against
// frees from other threads.

#include <cstddef>
#include <limits>
#include <memory>
#include <new>

#include "graph/persistent/node_pool.h"

namespace qv::graph {

template <typename T>
struct PoolAllocator {
  using value_type = T;

  PoolAllocator() noexcept = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(node_pool::allocate(n * sizeof(T), alignof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { node_pool::deallocate(p, n * sizeof(T), alignof(T)); }

  friend bool operator==(const PoolAllocator&, const PoolAllocator&) noexcept { return true; }
};

// Class-scope allocation from the node pool for a final class T: records
// that one write makes and a later one frees, often on another thread.
template <typename T>
struct PoolAllocated {
  static void* operator new(std::size_t bytes) { return node_pool::allocate(bytes, alignof(T)); }
  static void operator delete(void* p, std::size_t bytes) noexcept { node_pool::deallocate(p, bytes, alignof(T)); }
};

// make_shared with the object and its count in one pooled block.
template <typename T, typename... Args>
std::shared_ptr<T> make_pooled_shared(Args&&... args) {
  return std::allocate_shared<T>(PoolAllocator<T>(), std::forward<Args>(args)...);
}

}  // namespace qv::graph

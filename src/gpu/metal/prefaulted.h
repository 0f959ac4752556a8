#pragma once
// Sizing a large vector of fresh memory on one thread pays one page fault
// per 4 KiB there, which for a million results is most of the work of
// sizing it. Here the pages are faulted in side by side first (in huge
// pages where the kernel grants them), and the elements are then
// constructed over resident pages.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "types/prefault_pages.h"

namespace qv::gpu {

using types::kPrefaultBytes;
using types::prefault_pages;

// Resizes `v` to `n` elements, constructed as its allocator constructs
// them, the room it grows into faulted in first.
template <typename T, typename Allocator>
void resize_prefaulted(std::vector<T, Allocator>& v, std::size_t n) {
  if (n > v.capacity() && (n - v.size()) * sizeof(T) >= kPrefaultBytes) {
    v.reserve(n);
    prefault_pages(v.data() + v.size(), (n - v.size()) * sizeof(T));
  }
  v.resize(n);
}

}  // namespace qv::gpu

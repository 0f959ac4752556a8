#pragma once
// The node pool's pages faulted in ahead of its next blocks.
//
// A fresh huge page of the pool's arena is zeroed (and, on a virtual
// machine, often backed afresh) at its first touch, which can take
// milliseconds: whoever allocates the first node on it waits for that. A
// thread with nothing to wait for calls populate_ahead, so that the next
// nodes land on pages already there.

#include <cstddef>

namespace qv::graph::node_pool {

// Faults in the arena's pages up to `bytes` past where the next range
// handed to a thread starts, mapping the next arena first where the
// current one ends sooner. Each page is populated once; pages already
// faulted in cost nothing. Only a hint: no block changes, and a failure
// leaves the pages to fault as before.
void populate_ahead(std::size_t bytes) noexcept;

namespace testing {
// The current arena ([arena, arena_end)), how far populate_ahead has
// claimed its pages, where the next range handed to a thread starts, and
// the arena mapped ahead for the next growth (null when none) with how far
// its pages are claimed.
struct Window {
  const char* arena = nullptr;
  const char* arena_end = nullptr;
  const char* populated_to = nullptr;
  const char* next = nullptr;
  const char* next_arena = nullptr;
  const char* next_populated_to = nullptr;
};
Window window() noexcept;
}  // namespace testing

}  // namespace qv::graph::node_pool

#pragma once
// Memory for radix-map nodes.
//
// A large map is walked by random lookups whose every level is a dependent
// load at a scattered address; on small pages each of those loads is also a
// TLB miss. Nodes therefore come from arenas backed by transparent huge pages
// (a few TLB entries cover millions of nodes), cut into size classes of 16
// bytes and recycled through free lists.
//
// Any thread may free a block, whichever thread allocated it (nodes are
// shared between map versions that live on different threads). Each thread
// keeps its own free lists and trades whole lists with a shared depot, one
// lock per size class, when its own run long or dry; a thread that ends
// hands its lists and the rest of its arena chunk back.
//
// Memory given to the pool stays with it for reuse by later nodes; it is not
// returned to the system. Under AddressSanitizer a free block is poisoned
// until it is handed out again, so a read through a dangling node reference
// is still reported.

#include <cstddef>
#include <cstdint>

namespace qv::graph::node_pool {

// Blocks up to this size, with alignment up to 16, come from the pool; the
// rest from the global heap.
inline constexpr std::size_t kMaxPooled = 1024;
inline constexpr std::size_t kPoolAlign = 16;

constexpr bool pooled(std::size_t bytes, std::size_t align) noexcept {
  return bytes <= kMaxPooled && align <= kPoolAlign;
}

// A block of at least `bytes` bytes aligned to `align`; throws
// std::bad_alloc when memory runs out.
void* allocate(std::size_t bytes, std::size_t align);
// Frees a block from allocate() given the same size and alignment.
void deallocate(void* p, std::size_t bytes, std::size_t align) noexcept;

// Bytes of arena memory handed to threads so far (a test hook: it stops
// growing while freed blocks are being reused).
std::size_t arena_bytes() noexcept;

}  // namespace qv::graph::node_pool

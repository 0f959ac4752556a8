#include "execution/row/slab.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

#include "types/error.h"
#include "types/huge_pages.h"
#include "types/mutex.h"

namespace qv::execution {

namespace {

// A maker's first two slabs are small (16, then 256 objects), so that a
// small result takes little; every later slab is 8 MiB (huge pages inside)
// and comes from the cache below when it can.
constexpr std::size_t kFirstSlabObjects = 16;
constexpr std::size_t kSecondSlabObjects = 256;
constexpr std::size_t kLargestSlabBytes = std::size_t{8} << 20;

// Freed 8 MiB slabs kept for the next large result: fresh memory costs a
// page fault and a zeroed page per 4 KiB (or 2 MiB), which for a million
// rows is more than making them. The cache is bounded; beyond it slabs go
// back to the allocator.
constexpr std::size_t kCachedSlabs = 32;

class SlabCache {
 public:
  void* take() {
    types::LockGuard lock(mutex_);
    if (free_.empty()) return nullptr;
    void* slab = free_.back();
    free_.pop_back();
    return slab;
  }
  bool keep(void* slab) {
    types::LockGuard lock(mutex_);
    if (free_.size() >= kCachedSlabs) return false;
    free_.push_back(slab);
    return true;
  }

 private:
  types::Mutex mutex_;
  std::vector<void*> free_ QV_GUARDED_BY(mutex_);
};

SlabCache& slab_cache() {
  static auto* cache = new SlabCache();  // never destroyed: rows may outlive static destruction order
  return *cache;
}

}  // namespace

Slabs::Slabs(std::size_t object_bytes) : object_bytes_(object_bytes) {
  if (object_bytes == 0 || object_bytes % alignof(Header) != 0) types::panic("slab object size is not 16-byte aligned");
  largest_ = static_cast<std::uint32_t>(
      std::clamp<std::size_t>((kLargestSlabBytes - sizeof(Header)) / object_bytes, kFirstSlabObjects, UINT32_MAX / 2));
}

Slabs::Slabs(Slabs&& other) noexcept
    : object_bytes_(other.object_bytes_),
      per_slab_(other.per_slab_),
      largest_(other.largest_),
      open_(std::exchange(other.open_, nullptr)),
      used_(other.used_) {}

Slabs::~Slabs() { close(); }

void Slabs::close() noexcept {
  if (!open_) return;
  // The unused rest of the slab is freed with its last object. Objects
  // never taken were counted as handed out: they go first, then the hold.
  if (used_ < per_slab_) open_->live.fetch_sub(per_slab_ - used_, std::memory_order_relaxed);
  release(open_);
  open_ = nullptr;
}

void Slabs::release(Header* header) noexcept {
  if (header->live.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  const std::size_t bytes = header->bytes;
  header->~Header();
  if (bytes == kLargestSlabBytes && slab_cache().keep(header)) return;
  ::operator delete(header);
}

Slabs::Taken Slabs::take() {
  if (!open_ || used_ == per_slab_) {
    close();
    per_slab_ = static_cast<std::uint32_t>(std::min<std::size_t>(per_slab_ == 0                   ? kFirstSlabObjects
                                                                 : per_slab_ == kFirstSlabObjects ? kSecondSlabObjects
                                                                                                  : largest_,
                                                                 largest_));
    std::size_t bytes = sizeof(Header) + std::size_t{per_slab_} * object_bytes_;
    void* memory = nullptr;
    if (per_slab_ == largest_ && bytes <= kLargestSlabBytes) {
      // Every largest slab has one size, whatever its objects, so that the
      // cache serves them all.
      bytes = kLargestSlabBytes;
      memory = slab_cache().take();
    }
    if (!memory) {
      memory = ::operator new(bytes);
      types::advise_huge_pages(memory, bytes);
    }
    open_ = new (memory) Header();
    open_->bytes = bytes;
    // Every object counts as handed out from the start, so that taking one
    // costs no atomic operation; closing gives back the ones never taken.
    open_->live.store(std::uint64_t{per_slab_} + 1, std::memory_order_relaxed);
    used_ = 0;
  }
  ++used_;
  return {reinterpret_cast<char*>(open_ + 1) + std::size_t{used_ - 1} * object_bytes_, used_};
}

void Slabs::give_back(void* object, std::uint32_t slot, std::size_t object_bytes) noexcept {
  release(reinterpret_cast<Header*>(static_cast<char*>(object) - std::size_t{slot - 1} * object_bytes) - 1);
}

}  // namespace qv::execution

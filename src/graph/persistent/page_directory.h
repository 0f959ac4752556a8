#pragma once
// The shared state behind one paged vector: a radix map from leaf keys to
// page leaves of 256 page slots each, plus the vector's base page, length
// and optional fill value. Every record is reference counted and never
// changed while another holder sees it.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "graph/persistent/pool_allocator.h"
#include "graph/persistent/radix_map.h"
#include "graph/persistent/rc_box.h"
#include "graph/persistent/shared_flat.h"
#include "types/error.h"
#include "types/rc.h"

namespace qv::graph {

// Elements per page: at most 4096 and at most 16 KiB of element data.
template <typename T>
inline constexpr std::uint64_t page_capacity = std::min<std::uint64_t>(4096, 16384 / sizeof(T));

// An owned page's element storage. Unlike std::vector it fixes the capacity
// exactly where asked and stays contiguous for bool.
//
// Several versions of a vector may share one page, each reading the first
// elements up to its own length. The element count is the page's claimed
// length: the version whose length ends exactly there may append in place
// by claiming the next slot (compare-and-swap from its own offset), so at
// most one version ever writes a slot, and only a slot no version has read.
// Readers never look at or past their own version's length, and elements
// below it never change while the page is shared, so a reader that races
// with a claim touches different memory; the count is atomic only because
// readers compare it with their length while a writer bumps it. The buffer
// is reallocated, truncated or grown by push_back only while its page is
// exclusive (no other version holds it), never while shared.
template <typename T>
class PageBuffer {
 public:
  PageBuffer() noexcept = default;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer(PageBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(o.size_.exchange(0, std::memory_order_relaxed)),
        cap_(std::exchange(o.cap_, 0)) {}
  PageBuffer& operator=(PageBuffer&& o) noexcept {
    if (this != &o) {
      release();
      data_ = std::exchange(o.data_, nullptr);
      size_.store(o.size_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
      cap_ = std::exchange(o.cap_, 0);
    }
    return *this;
  }
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer() { release(); }

  // The first n elements of `from` (which holds at least n) in a new buffer
  // of the given capacity (at least n).
  static PageBuffer copy_prefix(const T* from, std::uint64_t n, std::uint64_t capacity) {
    PageBuffer buf;
    buf.reserve_exact(std::max(capacity, n));
    for (std::uint64_t i = 0; i < n; ++i) buf.push_back(from[i]);
    return buf;
  }

  T* data() noexcept { return data_; }
  const T* data() const noexcept { return data_; }
  // Acquire pairs with the release of push_back and of a claim, for a
  // thread that goes on to read below the count it saw.
  std::uint64_t size() const noexcept { return size_.load(std::memory_order_acquire); }
  std::uint64_t capacity() const noexcept { return cap_; }

  // Grows the capacity to exactly n (no-op when it is already n or more).
  // Exclusive pages only.
  void reserve_exact(std::uint64_t n) {
    if (n <= cap_) return;
    PoolAllocator<T> alloc;
    T* fresh = alloc.allocate(static_cast<std::size_t>(n));
    const std::uint64_t size = size_.load(std::memory_order_relaxed);
    for (std::uint64_t i = 0; i < size; ++i) {
      std::construct_at(fresh + i, std::move(data_[i]));
      std::destroy_at(data_ + i);
    }
    if (data_ != nullptr) alloc.deallocate(data_, static_cast<std::size_t>(cap_));
    data_ = fresh;
    cap_ = n;
  }
  // The caller holds the page exclusively and guarantees room.
  void push_back(T value) {
    const std::uint64_t size = size_.load(std::memory_order_relaxed);
    std::construct_at(data_ + size, std::move(value));
    size_.store(size + 1, std::memory_order_release);
  }
  // Appends at `at` when the claimed length is exactly `at` and there is
  // room, for a version whose length ends there; false (value untouched)
  // when another version already claimed that slot or the page is full.
  // The element is built after the claim: nothing reads a claimed slot but
  // its claimer (and the destructor, after every holder let go).
  bool try_claim(std::uint64_t at, T& value) noexcept
    requires std::is_nothrow_move_constructible_v<T>
  {
    if (at >= cap_) return false;
    std::uint64_t expected = at;
    if (!size_.compare_exchange_strong(expected, at + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
      return false;
    std::construct_at(data_ + at, std::move(value));
    return true;
  }
  // Drops the elements from n on. Exclusive pages only: they are claims of
  // versions that are gone.
  void truncate(std::uint64_t n) noexcept {
    const std::uint64_t size = size_.load(std::memory_order_relaxed);
    if (n >= size) return;
    std::destroy(data_ + n, data_ + size);
    size_.store(n, std::memory_order_relaxed);
  }

 private:
  void release() noexcept {
    if (data_ == nullptr) return;
    std::destroy(data_, data_ + size_.load(std::memory_order_acquire));
    PoolAllocator<T>().deallocate(data_, static_cast<std::size_t>(cap_));
    data_ = nullptr;
    size_.store(0, std::memory_order_relaxed);
    cap_ = 0;
  }

  T* data_ = nullptr;
  std::atomic<std::uint64_t> size_{0};
  std::uint64_t cap_ = 0;
};

// One page: owned elements, or a view of shared memory. Both read as one
// contiguous run. Pages are never copied whole: a copy-on-write copy takes
// only the copying version's own elements (see PagedVec).
template <typename T>
class ValuePage final : public types::RefCounted, public PoolAllocated<ValuePage<T>> {
 public:
  explicit ValuePage(PageBuffer<T> owned) noexcept : owned_(std::move(owned)) {}
  explicit ValuePage(SharedFlat<T> view) noexcept : view_(std::move(view)) {}
  ValuePage(const ValuePage&) = delete;
  ValuePage& operator=(const ValuePage&) = delete;

  bool is_shared() const noexcept { return view_.has_value(); }
  const T* data() const noexcept { return view_ ? view_->data() : owned_.data(); }
  std::uint64_t size() const noexcept { return view_ ? view_->len() : owned_.size(); }

  // Owned pages only.
  PageBuffer<T>& owned() noexcept { return owned_; }
  const PageBuffer<T>& owned() const noexcept { return owned_; }
  const std::optional<SharedFlat<T>>& view() const noexcept { return view_; }

 private:
  PageBuffer<T> owned_;
  std::optional<SharedFlat<T>> view_;
};

template <typename T>
using PageRef = types::Rc<ValuePage<T>>;

// 256 page slots; slot s of leaf n holds page 256 n + s. A copy shares pages.
template <typename T>
struct PageLeaf final : types::RefCounted, PoolAllocated<PageLeaf<T>> {
  std::vector<PageRef<T>, PoolAllocator<PageRef<T>>> slots;
};

template <typename T>
using PageLeafRef = types::Rc<PageLeaf<T>>;

constexpr std::uint64_t reverse_bits64(std::uint64_t x) noexcept {
  x = ((x >> 1) & 0x5555555555555555ull) | ((x & 0x5555555555555555ull) << 1);
  x = ((x >> 2) & 0x3333333333333333ull) | ((x & 0x3333333333333333ull) << 2);
  x = ((x >> 4) & 0x0f0f0f0f0f0f0f0full) | ((x & 0x0f0f0f0f0f0f0f0full) << 4);
  x = ((x >> 8) & 0x00ff00ff00ff00ffull) | ((x & 0x00ff00ff00ff00ffull) << 8);
  x = ((x >> 16) & 0x0000ffff0000ffffull) | ((x & 0x0000ffff0000ffffull) << 16);
  return (x >> 32) | (x << 32);
}

// Leaf number n sits under the key whose high half is n bit-reversed, so
// consecutive leaves spread from the top of the trie down.
constexpr MapKey page_leaf_key(std::uint64_t leaf_number) noexcept { return map_key(reverse_bits64(leaf_number), 0); }

template <typename T>
class PageDirectory final : public types::RefCounted, public PoolAllocated<PageDirectory<T>> {
 public:
  PageDirectory() = default;
  // Constant time: shares the map root and the fill value. The copy shares
  // every page and leaf of the source, so neither may keep writing to its
  // cached tail page in place: the source's cache is dropped (atomically, as
  // several holders of a shared record may copy it at once) and the copy
  // starts without one.
  PageDirectory(const PageDirectory& o)
      : types::RefCounted(o), pages(o.pages), base_page(o.base_page), len(o.len), fill(o.fill) {
    o.tail_.store(nullptr, std::memory_order_relaxed);
  }
  PageDirectory& operator=(const PageDirectory&) = delete;

  PersistentMap<PageLeafRef<T>> pages;
  std::uint64_t base_page = 0;
  std::uint64_t len = 0;
  types::Rc<RcBox<T>> fill;

  const T* fill_value() const noexcept { return fill ? &fill->value : nullptr; }

  // The page stored at page number p, or null. Allocates nothing and touches
  // no reference count.
  const ValuePage<T>* page(std::uint64_t p) const noexcept {
    const PageLeafRef<T>* leaf = pages.get(page_leaf_key(p >> 8));
    if (leaf == nullptr) return nullptr;
    const std::uint64_t s = p & 0xff;
    const auto& slots = (*leaf)->slots;
    return s < slots.size() ? slots[s].get() : nullptr;
  }

  // The page of number p that this record alone owns (record, map path,
  // leaf and page all exclusive since the cache was set), or null. Only the
  // holder of a unique record may call it. A copy of the record drops the
  // cache, and so does every other way to the pages (page_mut, and
  // PagedVec::directory_mut for holders that edit the record), so the page
  // stays exclusive while cached; its own count is checked as well, for a
  // page handed to another vector by reference. No other version can then
  // claim a slot in it, so its count is this record's length.
  ValuePage<T>* owned_tail(std::uint64_t p) const noexcept {
    ValuePage<T>* page = tail_.load(std::memory_order_relaxed);
    if (page == nullptr || tail_page_ != p || !page->rc_unique()) return nullptr;
    return page;
  }
  // The cached tail page if it is page p, for reads: while cached it is the
  // page this record holds at p, shared since or not.
  const ValuePage<T>* cached_tail(std::uint64_t p) const noexcept {
    const ValuePage<T>* page = tail_.load(std::memory_order_relaxed);
    return page != nullptr && tail_page_ == p ? page : nullptr;
  }
  void set_owned_tail(std::uint64_t p, ValuePage<T>* page) noexcept {
    tail_page_ = p;
    tail_.store(page, std::memory_order_relaxed);
  }
  void drop_owned_tail() noexcept { tail_.store(nullptr, std::memory_order_relaxed); }

  // The writable slot of page p (empty when no page is stored there). Makes
  // the map path and the page leaf unique, creating the leaf if missing. The
  // caller has made this directory record unique. The caller may replace the
  // slot's page, so the cached tail is dropped.
  PageRef<T>& page_mut(std::uint64_t p) {
    drop_owned_tail();
    const MapKey key = page_leaf_key(p >> 8);
    // The copy-on-write descent for a missing leaf copies exactly the path
    // that inserting it copies anyway, so one descent serves the common case.
    PageLeafRef<T>* leaf = pages.find_cow(key);
    if (leaf == nullptr) {
      pages.insert_cow(key, PageLeafRef<T>(new PageLeaf<T>()));
      leaf = pages.find_cow(key);
      if (leaf == nullptr) types::panic("page leaf was inserted");
    }
    if (!leaf->unique()) *leaf = PageLeafRef<T>(new PageLeaf<T>(**leaf));
    auto& slots = (*leaf)->slots;
    const std::uint64_t s = p & 0xff;
    if (slots.size() <= s) slots.resize(s + 1);
    return slots[s];
  }

 private:
  // The write cache: the page a write (append or element write) last made
  // exclusive, and its number.
  mutable std::atomic<ValuePage<T>*> tail_{nullptr};
  std::uint64_t tail_page_ = 0;
};

}  // namespace qv::graph

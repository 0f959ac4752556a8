#pragma once
// A small, bounded, thread-safe store of large buffers whose owners are gone,
// kept for the next owner that fits one instead of being freed: mapping and
// faulting in fresh pages for every large batch costs more than reusing them.
// The store is few items and a byte bound: what it holds is not there for the
// allocator to hand out elsewhere.

#include <array>
#include <cstddef>
#include <mutex>
#include <optional>
#include <utility>

#include "types/mutex.h"

namespace qv::types {

template <typename Item, std::size_t kCount>
class SpareStorage {
 public:
  explicit constexpr SpareStorage(std::size_t max_bytes) noexcept : max_bytes_(max_bytes) {}
  SpareStorage(const SpareStorage&) = delete;
  SpareStorage& operator=(const SpareStorage&) = delete;

  // The item kept last among those `fits` accepts (the likeliest to be in
  // the caches still), removed from the store; none when no item fits.
  template <typename Fits>
  std::optional<Item> take(Fits fits) noexcept {
    types::LockGuard lock(mutex_);
    for (std::size_t i = count_; i-- > 0;) {
      if (!fits(slots_[i].item)) continue;
      std::optional<Item> out(std::move(slots_[i].item));
      bytes_ -= slots_[i].bytes;
      for (std::size_t j = i + 1; j < count_; ++j) slots_[j - 1] = std::move(slots_[j]);
      slots_[--count_] = Slot{};
      return out;
    }
    return std::nullopt;
  }

  // Takes `item` (of `bytes` bytes) when the store has room for it in both
  // bounds; false leaves `item` with the caller, to free.
  bool keep(Item& item, std::size_t bytes) noexcept {
    types::LockGuard lock(mutex_);
    if (count_ == kCount || bytes > max_bytes_ - bytes_) return false;
    slots_[count_++] = Slot{std::move(item), bytes};
    bytes_ += bytes;
    return true;
  }

 private:
  struct Slot {
    Item item{};
    std::size_t bytes = 0;
  };
  types::Mutex mutex_;
  const std::size_t max_bytes_;
  std::array<Slot, kCount> slots_ QV_GUARDED_BY(mutex_){};
  std::size_t count_ QV_GUARDED_BY(mutex_) = 0;
  std::size_t bytes_ QV_GUARDED_BY(mutex_) = 0;
};

}  // namespace qv::types

#include "execution/row/row.h"

#include <algorithm>
#include <new>

#include "types/atomic_fence.h"
#include "types/error.h"

namespace qv::execution {

Row::Block* Row::allocate(std::size_t capacity) {
  if (capacity > UINT32_MAX) types::panic("row entry count overflows");
  void* memory = ::operator new(block_bytes(capacity));
  Block* block = new (memory) Block();
  block->capacity = static_cast<std::uint32_t>(capacity);
  return block;
}

void Row::destroy(Block* block) noexcept {
  Entry* e = block->entries();
  for (std::uint32_t i = 0; i < block->size; ++i) e[i].~Entry();
  const std::uint32_t slot = block->slot;
  const std::size_t bytes = block_bytes(block->capacity);
  block->~Block();
  if (slot != 0) {
    Slabs::give_back(block, slot, bytes);
  } else {
    ::operator delete(block);
  }
}

void Row::release() noexcept {
  if (!block_) return;
  if (block_->refs.fetch_sub(1, std::memory_order_release) == 1) {
    types::acquire_after_release(block_->refs);
    destroy(block_);
  }
  block_ = nullptr;
}

void Row::own(std::size_t capacity, std::optional<std::size_t> gap) {
  const std::size_t n = size();
  const bool unique = block_ && !shares_entries();
  if (unique && capacity <= block_->capacity) {
    if (gap) {
      // Opens the slot by moving the tail one place to the right.
      Entry* e = block_->entries();
      for (std::size_t i = n; i > *gap; --i) {
        new (&e[i]) Entry(std::move(e[i - 1]));
        e[i - 1].~Entry();
      }
      ++block_->size;
    }
    return;
  }
  Block* fresh = allocate(capacity);
  Entry* to = fresh->entries();
  const std::size_t split = gap ? *gap : n;
  const std::size_t shift = gap ? 1 : 0;
  if (unique) {
    Entry* from = block_->entries();
    for (std::size_t i = 0; i < n; ++i) {
      new (&to[i < split ? i : i + shift]) Entry(std::move(from[i]));
    }
    block_->size = 0;  // moved out: nothing left to destroy
    destroy(block_);
  } else if (block_) {
    const Entry* from = block_->entries();
    std::size_t built = 0;
    try {
      for (; built < n; ++built) new (&to[built < split ? built : built + shift]) Entry(from[built]);
    } catch (...) {
      for (std::size_t i = 0; i < built; ++i) to[i < split ? i : i + shift].~Entry();
      fresh->~Block();
      ::operator delete(fresh);
      throw;
    }
    release();
  }
  fresh->size = static_cast<std::uint32_t>(n + shift);
  block_ = fresh;
}

std::size_t Row::lower_bound(std::string_view name) const noexcept {
  const Entry* e = begin();
  std::size_t lo = 0, hi = size();
  while (lo < hi) {
    std::size_t mid = lo + (hi - lo) / 2;
    if (std::string_view(e[mid].first) < name) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

const BindingValue* Row::get(std::string_view name) const noexcept {
  std::size_t i = lower_bound(name);
  return i < size() && (*this)[i].first == name ? &(*this)[i].second : nullptr;
}

std::optional<std::size_t> Row::position(std::string_view name) const noexcept {
  const std::size_t i = lower_bound(name);
  if (i < size() && (*this)[i].first == name) return i;
  return std::nullopt;
}

void Row::rebind(std::size_t i, BindingValue binding) {
  if (shares_entries()) own(block_->capacity, std::nullopt);
  block_->entries()[i].second = std::move(binding);
}

void Row::reserve(std::size_t extra) {
  const std::size_t want = size() + extra;
  if (block_ && !shares_entries() && want <= block_->capacity) return;
  own(want, std::nullopt);
}

std::optional<BindingValue> Row::insert(std::string name, BindingValue binding) {
  const std::size_t i = lower_bound(name);
  const std::size_t n = size();
  if (i < n && (*this)[i].first == name) {
    own(block_->capacity, std::nullopt);
    std::optional<BindingValue> old(std::move(block_->entries()[i].second));
    block_->entries()[i].second = std::move(binding);
    return old;
  }
  const std::size_t room = block_ ? block_->capacity : 0;
  own(n + 1 <= room ? room : std::max<std::size_t>(4, n * 2), i);
  new (&block_->entries()[i]) Entry(std::move(name), std::move(binding));
  return std::nullopt;
}

void Row::insert_if_absent(std::string name, BindingValue binding) {
  if (get(name)) return;
  insert(std::move(name), std::move(binding));
}

bool Row::erase(std::string_view name) {
  const std::size_t i = lower_bound(name);
  const std::size_t n = size();
  if (i >= n || (*this)[i].first != name) return false;
  own(block_->capacity, std::nullopt);
  Entry* e = block_->entries();
  e[i].~Entry();
  for (std::size_t k = i; k + 1 < n; ++k) {
    new (&e[k]) Entry(std::move(e[k + 1]));
    e[k + 1].~Entry();
  }
  --block_->size;
  return true;
}

namespace {

std::uint32_t maker_capacity(const Row& base, std::size_t extra) {
  const std::size_t capacity = base.size() + extra;
  if (capacity > UINT32_MAX) types::panic("row entry count overflows");
  return static_cast<std::uint32_t>(std::max<std::size_t>(capacity, 1));
}

}  // namespace

RowMaker::RowMaker(const Row& base, std::size_t extra)
    : base_(base), capacity_(maker_capacity(base, extra)), slabs_(Row::block_bytes(capacity_)) {}

Row RowMaker::make() {
  const Slabs::Taken taken = slabs_.take();
  auto* block = new (taken.memory) Row::Block();
  block->capacity = capacity_;
  block->slot = taken.slot;
  Row row;
  row.block_ = block;  // from here the row gives the block back
  const Row::Entry* from = base_.begin();
  Row::Entry* to = block->entries();
  for (std::size_t i = 0; i < base_.size(); ++i) {
    new (&to[i]) Row::Entry(from[i]);
    block->size = static_cast<std::uint32_t>(i + 1);
  }
  return row;
}

bool operator==(const Row& a, const Row& b) {
  if (a.block_ == b.block_) return true;
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].first != b[i].first || !(a[i].second == b[i].second)) return false;
  }
  return true;
}

}  // namespace qv::execution

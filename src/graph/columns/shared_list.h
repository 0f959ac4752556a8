#pragma once
// An immutable, reference-counted list of fixed-size items in one allocation.
//
// Packed-list rows (label lists, byte strings, document bytes) are held one
// shared list per row; keeping the count and the items in the same block as
// the reference count costs one allocation and an 8-byte header per row.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>

#include "types/error.h"
#include "types/rc.h"

namespace qv::graph {

template <typename T>
class SharedList final : public types::RefCounted {
  static_assert(std::is_trivially_copyable_v<T>, "shared lists hold plain items");

 public:
  static types::Rc<SharedList> make(std::span<const T> items) {
    if (items.size() > UINT32_MAX) types::panic("shared list is longer than 2^32 - 1 items");
    std::size_t bytes = items_offset() + items.size() * sizeof(T);
    void* raw = ::operator new(bytes);
    auto* list = new (raw) SharedList(static_cast<std::uint32_t>(items.size()));
    if (!items.empty()) std::memcpy(list->data_mut(), items.data(), items.size() * sizeof(T));
    return types::Rc<SharedList>(list);
  }

  std::uint32_t size() const noexcept { return size_; }
  bool empty() const noexcept { return size_ == 0; }
  const T* data() const noexcept {
    return reinterpret_cast<const T*>(reinterpret_cast<const std::byte*>(this) + items_offset());
  }
  std::span<const T> items() const noexcept { return {data(), size_}; }

  // Matches the allocation in make(): the block is larger than the class.
  static void operator delete(void* p) { ::operator delete(p); }

  // Shared lists are immutable and never copied as objects.
  SharedList(const SharedList&) = delete;
  SharedList& operator=(const SharedList&) = delete;

 private:
  explicit SharedList(std::uint32_t size) : size_(size) {}
  static constexpr std::size_t items_offset() noexcept {
    constexpr std::size_t a = alignof(T) > alignof(std::uint64_t) ? alignof(T) : alignof(std::uint64_t);
    return (sizeof(SharedList) + a - 1) / a * a;
  }
  T* data_mut() noexcept { return reinterpret_cast<T*>(reinterpret_cast<std::byte*>(this) + items_offset()); }

  std::uint32_t size_;
};

template <typename T>
using SharedListRef = types::Rc<SharedList<T>>;

}  // namespace qv::graph

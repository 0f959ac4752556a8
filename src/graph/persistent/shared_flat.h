#pragma once
// Checked typed views of shared memory, and flat columns that are either an
// owned vector or such a view. The host never writes through a view.

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <span>
#include <type_traits>
#include <variant>
#include <vector>

#include "graph/persistent/element_serialization.h"
#include "graph/persistent/plain_failure.h"
#include "graph/persistent/rc_box.h"
#include "graph/persistent/shared_allocation.h"

namespace qv::graph {

template <typename T>
class SharedFlat {
 public:
  // A view of `count` elements at byte `offset` of `allocation`, which it
  // takes over (released on every failure).
  static PlainResult<SharedFlat> new_(SharedAllocationRef allocation, std::uint64_t offset, std::uint64_t count) {
    std::uint64_t bytes = 0;
    if (__builtin_mul_overflow(count, std::uint64_t{sizeof(T)}, &bytes))
      return plain_fail("shared flat allocation size overflow");
    std::uint64_t end = 0;
    if (__builtin_add_overflow(offset, bytes, &end)) return plain_fail("shared flat allocation range overflow");
    if (count == 0) return empty();
    if (allocation->byte_len() < end) return plain_fail("shared flat allocation range is out of bounds");
    const std::byte* base = allocation->base_ptr();
    if (base == nullptr) return plain_fail("shared flat allocation has a null base pointer");
    const std::byte* first = base + offset;
    if (reinterpret_cast<std::uintptr_t>(first) % alignof(T) != 0)
      return plain_fail("shared flat allocation is not aligned for its value type");
    return SharedFlat(std::move(allocation), reinterpret_cast<const T*>(first), count);
  }

  // An empty view over a new EmptyAllocation.
  static SharedFlat empty() {
    return SharedFlat(SharedAllocationRef(new EmptyAllocation()), reinterpret_cast<const T*>(alignof(T)), 0);
  }

  // Elements start to start + count - 1 of the same memory.
  PlainResult<SharedFlat> slice(std::uint64_t start, std::uint64_t count) const {
    std::uint64_t end = 0;
    if (__builtin_add_overflow(start, count, &end)) return plain_fail("shared flat slice range overflow");
    if (end > len_) return plain_fail("shared flat slice is out of bounds");
    const auto base = reinterpret_cast<std::uintptr_t>(allocation_->base_ptr());
    const auto here = reinterpret_cast<std::uintptr_t>(ptr_);
    if (here < base) return plain_fail("shared flat pointer precedes its allocation");
    std::uint64_t skip = 0;
    std::uint64_t offset = 0;
    if (__builtin_mul_overflow(start, std::uint64_t{sizeof(T)}, &skip) ||
        __builtin_add_overflow(std::uint64_t{here - base}, skip, &offset))
      return plain_fail("shared flat slice byte range overflow");
    return new_(allocation_, offset, count);
  }

  // The same bytes read as booleans, after checking every byte is 0 or 1.
  PlainResult<SharedFlat<bool>> into_bools() &&
        requires std::same_as<T, std::uint8_t>
  {
    SharedFlat self = std::move(*this);
    for (std::uint64_t i = 0; i < self.len_; ++i) {
      if (self.ptr_[i] > 1) return plain_fail("shared boolean column contains a non-boolean byte");
    }
    const auto base = reinterpret_cast<std::uintptr_t>(self.allocation_->base_ptr());
    const auto here = reinterpret_cast<std::uintptr_t>(self.ptr_);
    if (here < base) return plain_fail("shared boolean pointer precedes its allocation");
    return SharedFlat<bool>::new_(std::move(self.allocation_), here - base, self.len_);
  }

  const T* data() const noexcept { return ptr_; }
  std::uint64_t len() const noexcept { return len_; }
  std::uint64_t size() const noexcept { return len_; }
  bool empty_view() const noexcept { return len_ == 0; }
  const T& operator[](std::uint64_t i) const noexcept { return ptr_[i]; }
  std::span<const T> span() const noexcept { return {ptr_, static_cast<std::size_t>(len_)}; }
  const T* begin() const noexcept { return ptr_; }
  const T* end() const noexcept { return ptr_ + len_; }
  const SharedAllocationRef& allocation() const noexcept { return allocation_; }

 private:
  template <typename U>
  friend class SharedFlat;

  SharedFlat(SharedAllocationRef allocation, const T* ptr, std::uint64_t len) noexcept
      : allocation_(std::move(allocation)), ptr_(ptr), len_(len) {}

  SharedAllocationRef allocation_;
  const T* ptr_;
  std::uint64_t len_;
};

// A column that is an owned, shared, immutable vector or a view of shared
// memory; both read as one contiguous run.
template <typename T>
class FlatColumn {
  static_assert(!std::is_same_v<T, bool>, "a flat column needs contiguous storage");

 public:
  using OwnedVec = RcBox<std::vector<T>>;

  // The empty owned column.
  FlatColumn() = default;
  static FlatColumn owned(std::vector<T> values) {
    FlatColumn c;
    c.v_ = types::Rc<OwnedVec>(new OwnedVec(std::move(values)));
    return c;
  }
  static FlatColumn shared(SharedFlat<T> view) {
    FlatColumn c;
    c.v_ = std::move(view);
    return c;
  }

  bool is_shared() const noexcept { return std::holds_alternative<SharedFlat<T>>(v_); }
  std::span<const T> span() const noexcept {
    if (const auto* view = std::get_if<SharedFlat<T>>(&v_)) return view->span();
    const auto& vec = std::get<types::Rc<OwnedVec>>(v_);
    if (!vec) return {};
    return {vec->value.data(), vec->value.size()};
  }
  const T* data() const noexcept { return span().data(); }
  std::uint64_t len() const noexcept { return span().size(); }
  std::uint64_t size() const noexcept { return span().size(); }
  const T& operator[](std::uint64_t i) const noexcept { return span()[i]; }
  auto begin() const noexcept { return span().begin(); }
  auto end() const noexcept { return span().end(); }

  // CBOR form, the same for both variants: a definite-length array of the
  // elements in order.
  types::Result<void> serialize(cbor::Encoder& enc) const {
    const std::span<const T> s = span();
    QV_CHECK(enc.write_array_head(s.size()));
    for (const T& e : s) QV_CHECK(ElementSerialization<T>::write(enc, e));
    return {};
  }
  types::Result<void> encode(cbor::Encoder& enc) const { return serialize(enc); }

 private:
  std::variant<types::Rc<OwnedVec>, SharedFlat<T>> v_;
};

}  // namespace qv::graph

#pragma once
// Intrusive atomic reference counting for the copy-on-write structures.
//
// Rule: an object whose count is one may be changed in place by its holder; a
// shared one is never mutated, the writer copies it first. The uniqueness test
// is acquire-ordered so that writes made by other holders before they dropped
// their references are visible to the thread that now owns the object alone.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "types/atomic_fence.h"

namespace qv::types {

class RefCounted {
 public:
  RefCounted() noexcept = default;
  // A copy is a new object with its own count.
  RefCounted(const RefCounted&) noexcept : refs_(0) {}
  RefCounted& operator=(const RefCounted&) noexcept { return *this; }

  void rc_retain() const noexcept { refs_.fetch_add(1, std::memory_order_relaxed); }
  // Returns true when this call dropped the last reference.
  bool rc_release() const noexcept {
    if (refs_.fetch_sub(1, std::memory_order_release) == 1) {
      acquire_after_release(refs_);
      return true;
    }
    return false;
  }
  bool rc_unique() const noexcept { return refs_.load(std::memory_order_acquire) == 1; }
  std::uint32_t rc_count() const noexcept { return refs_.load(std::memory_order_relaxed); }

 protected:
  ~RefCounted() = default;

 private:
  mutable std::atomic<std::uint32_t> refs_{0};
};

// Shared pointer to a RefCounted object (which must be final or have a virtual
// destructor reachable through T).
template <typename T>
class Rc {
 public:
  Rc() noexcept = default;
  Rc(std::nullptr_t) noexcept {}
  explicit Rc(T* p) noexcept : p_(p) {
    if (p_) p_->rc_retain();
  }
  Rc(const Rc& o) noexcept : p_(o.p_) {
    if (p_) p_->rc_retain();
  }
  Rc(Rc&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  template <typename U>
  Rc(const Rc<U>& o) noexcept : p_(o.get()) {
    if (p_) p_->rc_retain();
  }
  ~Rc() { reset(); }

  Rc& operator=(const Rc& o) noexcept {
    Rc(o).swap(*this);
    return *this;
  }
  Rc& operator=(Rc&& o) noexcept {
    Rc(std::move(o)).swap(*this);
    return *this;
  }

  template <typename... Args>
  static Rc make(Args&&... args) {
    return Rc(new T(std::forward<Args>(args)...));
  }

  void reset() noexcept {
    if (p_ && p_->rc_release()) delete p_;
    p_ = nullptr;
  }
  void swap(Rc& o) noexcept { std::swap(p_, o.p_); }

  T* get() const noexcept { return p_; }
  T& operator*() const noexcept { return *p_; }
  T* operator->() const noexcept { return p_; }
  explicit operator bool() const noexcept { return p_ != nullptr; }
  bool unique() const noexcept { return p_ && p_->rc_unique(); }
  bool same(const Rc& o) const noexcept { return p_ == o.p_; }

  // Copy-on-write access: clones the object first when it is shared.
  T& make_mut() {
    if (!unique()) *this = Rc::make(std::as_const(*p_));
    return *p_;
  }

  friend bool operator==(const Rc& a, const Rc& b) noexcept { return a.p_ == b.p_; }

 private:
  T* p_ = nullptr;
};

}  // namespace qv::types

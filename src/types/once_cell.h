#pragma once
// A lazily computed value that many reader threads may ask for: the first
// caller computes it, concurrent callers wait and all read the same value. A
// computation that throws (a broken invariant) leaves the cell empty so a
// later call tries again. Resetting and setting need exclusive access to the
// owner (the writer's private copy), as every change of a persistent graph
// value does.
//
// OnceCell hands its value to a copy of its owner. OnceCache does not: a
// copy starts empty, for derived data too large to duplicate on every clone
// of its owner (flattened columns, for instance).

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include "types/isolated.h"
#include "types/mutex.h"

namespace qv::types {

template <typename T, bool kCopyValue = true>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell& o) {
    if constexpr (kCopyValue) {
      if (const T* v = o.get()) set(*v);
    }
  }
  OnceCell& operator=(const OnceCell& o) {
    if (this != &o) {
      reset();
      if constexpr (kCopyValue) {
        if (const T* v = o.get()) set(*v);
      }
    }
    return *this;
  }

  // The value when it has been computed, else nullptr.
  const T* get() const noexcept { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  template <typename F>
  const T& get_or_init(F&& compute) const {
    if (const T* v = get()) return *v;
    types::LockGuard lock(mutex_);
    if (!ready_.load(std::memory_order_relaxed)) {
      // Isolated: a computation that waits on the pool while holding the
      // lock must not take a task that asks this cell and waits on it.
      types::isolated([&] { value_.emplace(std::forward<F>(compute)()); });
      ready_.store(true, std::memory_order_release);
    }
    return *value_;
  }

  void set(T value) {
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
  }
  void reset() noexcept {
    ready_.store(false, std::memory_order_relaxed);
    value_.reset();
  }

 private:
  // Serialises the one computation. It guards nothing the analysis could
  // check: `value_` is published through `ready_`, and readers take no lock.
  mutable types::Mutex mutex_;
  mutable std::optional<T> value_;
  mutable std::atomic<bool> ready_{false};
};

template <typename T>
using OnceCache = OnceCell<T, false>;

}  // namespace qv::types

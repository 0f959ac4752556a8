#pragma once
// A lazily computed value that many reader threads may ask for: the first
// caller computes it, concurrent callers wait and all read the same value.
// Resetting and setting need exclusive access to the owner (the writer's
// private copy), as every change of a persistent graph value does.

#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

namespace qv::graph {

template <typename T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell& o) {
    if (const T* v = o.get()) set(*v);
  }
  OnceCell& operator=(const OnceCell& o) {
    if (this != &o) {
      reset();
      if (const T* v = o.get()) set(*v);
    }
    return *this;
  }

  const T* get() const noexcept { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }

  template <typename F>
  const T& get_or_init(F&& compute) const {
    if (const T* v = get()) return *v;
    std::lock_guard<std::mutex> lock(mutex_);
    if (!ready_.load(std::memory_order_relaxed)) {
      value_.emplace(std::forward<F>(compute)());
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
  mutable std::mutex mutex_;
  mutable std::optional<T> value_;
  mutable std::atomic<bool> ready_{false};
};

}  // namespace qv::graph

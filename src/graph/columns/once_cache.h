#pragma once
// A lazily computed value filled exactly once while readers share its owner.
//
// The first caller computes the value; concurrent callers wait for it. A
// computation that throws (a broken invariant) leaves the cache empty so a
// later call tries again. Writers, who hold their owner exclusively, empty it
// with reset(). A copy starts empty: a clone never inherits a cache.

#include <atomic>
#include <cstdint>
#include <utility>

namespace qv::graph {

template <typename T>
class OnceCache {
 public:
  OnceCache() noexcept = default;
  OnceCache(const OnceCache&) noexcept {}
  OnceCache(OnceCache&&) noexcept {}
  OnceCache& operator=(const OnceCache&) noexcept {
    reset();
    return *this;
  }
  OnceCache& operator=(OnceCache&&) noexcept {
    reset();
    return *this;
  }
  ~OnceCache() { delete value_.load(std::memory_order_relaxed); }

  // The cached value, computing it with fn() (which returns a T) when empty.
  template <typename Fn>
  const T& get_or_init(Fn&& fn) const {
    for (;;) {
      if (const T* v = value_.load(std::memory_order_acquire)) return *v;
      std::uint8_t expected = kEmpty;
      if (state_.compare_exchange_strong(expected, kBusy, std::memory_order_acq_rel)) {
        T* made = nullptr;
        try {
          made = new T(fn());
        } catch (...) {
          state_.store(kEmpty, std::memory_order_release);
          state_.notify_all();
          throw;
        }
        value_.store(made, std::memory_order_release);
        state_.store(kReady, std::memory_order_release);
        state_.notify_all();
        return *made;
      }
      if (expected == kBusy) state_.wait(kBusy, std::memory_order_acquire);
    }
  }

  // The value when it has been computed, else nullptr.
  const T* peek() const noexcept { return value_.load(std::memory_order_acquire); }

  // Only for a holder with exclusive access.
  void reset() noexcept {
    delete value_.exchange(nullptr, std::memory_order_acq_rel);
    state_.store(kEmpty, std::memory_order_release);
  }

 private:
  static constexpr std::uint8_t kEmpty = 0, kBusy = 1, kReady = 2;
  mutable std::atomic<T*> value_{nullptr};
  mutable std::atomic<std::uint8_t> state_{kEmpty};
};

}  // namespace qv::graph

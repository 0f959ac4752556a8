#pragma once
// A process-wide cell filled once with a built product: read without a lock
// once full; builders that race each build, the first offer wins and every
// caller gets a clone of the winner. A failed build leaves the cell empty, so
// the next call starts again.

#include <atomic>
#include <mutex>

#include "gpu/tensor/tensor.h"

namespace qv::gpu::shaders {

template <typename T>
class BuildOnce {
 public:
  // `serialise`: builds under the cell's mutex, so that at most one runs.
  explicit BuildOnce(bool serialise = false) : serialise_(serialise) {}
  // The process-wide cells are never destroyed (see their owners); a cell
  // of a shorter life frees its product with it.
  ~BuildOnce() { delete cell_.load(std::memory_order_acquire); }
  BuildOnce(const BuildOnce&) = delete;
  BuildOnce& operator=(const BuildOnce&) = delete;

  template <typename Build>
  tensor::Result<T> get(Build&& build) {
    if (const T* v = cell_.load(std::memory_order_acquire)) return T(*v);
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (serialise_) {
      lock.lock();
      if (const T* v = cell_.load(std::memory_order_acquire)) return T(*v);
    }
    tensor::Result<T> built = build();
    if (!built) return built;
    T* offered = new T(*built);
    T* expected = nullptr;
    if (!cell_.compare_exchange_strong(expected, offered, std::memory_order_acq_rel, std::memory_order_acquire)) {
      delete offered;  // another caller filled the cell first
    }
    return T(*cell_.load(std::memory_order_acquire));
  }

  bool filled() const noexcept { return cell_.load(std::memory_order_acquire) != nullptr; }

 private:
  std::atomic<T*> cell_{nullptr};
  std::mutex mutex_;
  bool serialise_;
};

}  // namespace qv::gpu::shaders

#pragma once
// A process-wide cell filled once with a built product: read without a lock
// once full; builders that race each build, the first offer wins and every
// caller gets a clone of the winner. A failed build leaves the cell empty, so
// the next call starts again.

#include <array>
#include <atomic>
#include <mutex>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "gpu/mtl/kernel_abi.h"
#include "gpu/shaders/pipeline_sets.h"
#include "gpu/tensor/tensor.h"
#include "types/mutex.h"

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
    tensor::Result<const T*> v = get_shared(build);
    if (!v) return std::unexpected(std::move(v.error()));
    return T(**v);
  }

  // The product itself, for a cell that outlives its callers (the
  // process-wide ones): no clone, so a caller takes no reference on each
  // pipeline of a set.
  template <typename Build>
  tensor::Result<const T*> get_shared(Build&& build) {
    if (const T* v = cell_.load(std::memory_order_acquire)) return v;
    if (serialise_) {
      types::LockGuard lock(mutex_);
      if (const T* v = cell_.load(std::memory_order_acquire)) return v;
      return build_and_offer(build);
    }
    return build_and_offer(build);
  }

  bool filled() const noexcept { return cell_.load(std::memory_order_acquire) != nullptr; }

 private:
  template <typename Build>
  tensor::Result<const T*> build_and_offer(Build& build) {
    tensor::Result<T> built = build();
    if (!built) return std::unexpected(std::move(built.error()));
    T* offered = new T(std::move(*built));
    T* expected = nullptr;
    if (!cell_.compare_exchange_strong(expected, offered, std::memory_order_acq_rel, std::memory_order_acquire)) {
      delete offered;  // another caller filled the cell first
    }
    return cell_.load(std::memory_order_acquire);
  }

  std::atomic<T*> cell_{nullptr};
  // Only keeps serialised builds one at a time: the product is published
  // through the atomic cell, so the mutex guards no member.
  types::Mutex mutex_;
  bool serialise_;
};

// Makes a natively built kernel table known to the device's compiler, once
// per process.
template <std::span<const mtl::KernelEntry> (*Table)()>
void register_table_once() {
  static std::once_flag once;
  std::call_once(once, [] { mtl::register_kernels(Table()); });
}

// Compiles `source` (its kernels made known by `register_kernels`) and loads
// one pipeline per name into `fields`, in table order; `what` names the
// kernels in the message of a failed compile.
template <std::size_t N>
tensor::Result<void> load_kernel_set(std::array<PipelineRef, N>& fields, const tensor::MetalDevice& device,
                                     std::string_view source, void (*register_kernels)(), std::string_view what,
                                     const std::array<std::string_view, N>& names, const LoaderMessages& loader) {
  register_kernels();
  tensor::Result<mtl::Rc<mtl::Library>> library = device.new_library_with_source(source);
  if (!library) {
    return tensor::message_error(fmt::format("compiling Metal {} kernels failed: {}", what, library.error().display()));
  }
  for (std::size_t k = 0; k < N; ++k)
    fields[k] = QV_TRY(load_kernel_pipeline(**library, *device.device(), names[k], loader));
  return {};
}

// A copy of the process's one set built by `build`, on the first call that
// completes. One cell per caller: each set has one such call.
template <typename Set, typename Build>
tensor::Result<Set> process_kernel_set(Build&& build) {
  // Never destroyed: the set lives for the process, also while it exits.
  static BuildOnce<Set>* cell = new BuildOnce<Set>();
  return cell->get(std::forward<Build>(build));
}

// The process's one set itself, as process_kernel_set builds it: valid for
// the process's life. One cell per caller, as there.
template <typename Set, typename Build>
tensor::Result<const Set*> process_kernel_set_shared(Build&& build) {
  static BuildOnce<Set>* cell = new BuildOnce<Set>();
  return cell->get_shared(std::forward<Build>(build));
}

}  // namespace qv::gpu::shaders

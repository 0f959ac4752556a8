#pragma once
// What a natively built kernel looks like to the device: the table entry the
// build generates for each `kernel` of a shader text, and the dispatch record
// its glue reads. Kept free of other headers: kernel translation units include
// it through the shader prelude.

#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>

namespace qv::gpu::mtl {

inline constexpr std::uint32_t kMaxBufferIndex = 31;

// One dispatch as the kernels see it: the bound buffers (base plus offset)
// and the one-dimensional grid.
struct DispatchArgs {
  void* buffers[kMaxBufferIndex] = {};
  std::uint64_t lengths[kMaxBufferIndex] = {};
  std::uint32_t group_count = 0;
  std::uint32_t group_size = 0;
};

struct KernelEntry {
  const char* name;
  // FNV-1a of the kernel's text, from its `kernel` keyword to its closing brace.
  std::uint64_t digest;
  // Buffer indices the kernel declares, one bit each.
  std::uint32_t buffer_mask;
  // Whether the kernel reaches a threadgroup barrier, directly or through a
  // function it calls.
  bool barriers;
  // Whether the build split the kernel at its barriers: run_group then runs
  // the stretches between barriers one after another, each as a loop over the
  // group's lanes. Kernels with barriers the build could not split (inside
  // lane-dependent control flow or functions) run lane by lane on fibers; the
  // others run a whole group as one loop.
  bool phased;
  void (*run_group)(const DispatchArgs& args, std::uint32_t group);
  void (*run_lane)(const DispatchArgs& args, std::uint32_t group, std::uint32_t lane);
};

// Makes a table of built kernels known to the source compiler; tables may be
// registered more than once (later copies of a name are ignored).
void register_kernels(std::span<const KernelEntry> table);

// Parks the calling lane until every lane of its group has arrived.
void lane_barrier();

// Per-lane storage for a variable a split kernel keeps across a barrier: one
// array per variable (Site) and worker thread, grown to the group's size. A
// worker runs one group at a time, so the array is its group's alone.
template <typename T, typename Site>
inline T* lane_slots(std::uint32_t lanes) {
  static thread_local std::unique_ptr<T[]> slots;
  static thread_local std::uint32_t capacity = 0;
  if (capacity < lanes) {
    slots = std::make_unique<T[]>(lanes);
    capacity = lanes;
  }
  return slots.get();
}

#if defined(QV_DEBUG_CHECKS)
// A binding a kernel reads that the dispatch did not supply: debug builds
// stop there (executor.cpp) rather than read through it.
[[noreturn]] void binding_invariant_failed(const char* kernel_parameter, std::uint32_t index, std::uint64_t length,
                                           std::uint64_t needed);
#endif

// A bound buffer as the parameter type the kernel declares: a pointer, or a
// reference to a small argument record.
template <typename T>
inline T bind_buffer(const DispatchArgs& args, std::uint32_t index) {
#if defined(QV_DEBUG_CHECKS)
  // Every index a kernel declares is bound (commit refuses a dispatch that
  // leaves one unbound), and an argument record is read whole, so the bytes
  // bound for it must cover it.
  if (index >= kMaxBufferIndex || args.buffers[index] == nullptr) {
    binding_invariant_failed("buffer", index, 0, 0);
  }
  if constexpr (!std::is_pointer_v<T>) {
    if (args.lengths[index] < sizeof(std::remove_reference_t<T>)) {
      binding_invariant_failed("argument record", index, args.lengths[index], sizeof(std::remove_reference_t<T>));
    }
  }
#endif
  if constexpr (std::is_pointer_v<T>) {
    return static_cast<T>(args.buffers[index]);
  } else {
    return *static_cast<std::remove_reference_t<T>*>(args.buffers[index]);
  }
}

}  // namespace qv::gpu::mtl

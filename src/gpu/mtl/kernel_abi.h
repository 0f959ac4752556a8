#pragma once
// What a natively built kernel looks like to the device: the table entry the
// build generates for each `kernel` of a shader text, and the dispatch record
// its glue reads. Kept free of other headers: kernel translation units include
// it through the shader prelude.

#include <cstdint>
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
  // Kernels with threadgroup barriers run lane by lane on fibers; the others
  // run a whole group as one loop.
  bool barriers;
  void (*run_group)(const DispatchArgs& args, std::uint32_t group);
  void (*run_lane)(const DispatchArgs& args, std::uint32_t group, std::uint32_t lane);
};

// Makes a table of built kernels known to the source compiler; tables may be
// registered more than once (later copies of a name are ignored).
void register_kernels(std::span<const KernelEntry> table);

// Parks the calling lane until every lane of its group has arrived.
void lane_barrier();

// A bound buffer as the parameter type the kernel declares: a pointer, or a
// reference to a small argument record.
template <typename T>
inline T bind_buffer(const DispatchArgs& args, std::uint32_t index) {
  if constexpr (std::is_pointer_v<T>) {
    return static_cast<T>(args.buffers[index]);
  } else {
    return *static_cast<std::remove_reference_t<T>*>(args.buffers[index]);
  }
}

}  // namespace qv::gpu::mtl

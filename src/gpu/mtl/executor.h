#pragma once
// Runs the dispatches of a built kernel: every group, in parallel on the
// worker pool or in order on the calling thread.

#include <optional>
#include <span>
#include <string>

#include "gpu/mtl/device.h"

namespace qv::gpu::mtl {

// The failure a dispatch reports (a strict-mode finding), or none.
std::optional<std::string> run_dispatch(const KernelEntry& kernel, const DispatchArgs& args, ExecutionMode mode,
                                        bool strict);

// One dispatch of a command buffer, with the argument table it was encoded
// with; `args.group_count` is at least one.
struct PreparedDispatch {
  const KernelEntry* kernel;
  DispatchArgs args;
};

// Runs a command buffer's dispatches in order, each seeing every write of the
// ones before it, and stops at the first that fails: its failure, or none.
// In parallel mode the pool's threads join once for every dispatch of many
// groups, not once a dispatch.
std::optional<std::string> run_dispatches(std::span<const PreparedDispatch> dispatches, ExecutionMode mode,
                                          bool strict);

}  // namespace qv::gpu::mtl

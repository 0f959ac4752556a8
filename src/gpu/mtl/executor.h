#pragma once
// Runs one dispatch of a built kernel: every group, in parallel on the worker
// pool or in order on the calling thread.

#include <optional>
#include <string>

#include "gpu/mtl/device.h"

namespace qv::gpu::mtl {

// The failure a dispatch reports (a strict-mode finding), or none.
std::optional<std::string> run_dispatch(const KernelEntry& kernel, const DispatchArgs& args, ExecutionMode mode,
                                        bool strict);

}  // namespace qv::gpu::mtl

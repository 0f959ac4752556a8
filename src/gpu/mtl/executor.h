#pragma once
// Runs one dispatch of a built kernel: every group, in parallel on the worker
// pool or in order on the calling thread.

#include <optional>
#include <string>

#include "gpu/mtl/device.h"

namespace qv::gpu::mtl {

// Dispatches of at most this many threads run on the calling thread in
// group order, whatever their kernel. Chosen from measurements: a pool
// round trip costs about a microsecond a dispatch while the workers are
// awake, and a path kernel over 1,000 threads ran half again as long on one
// thread as on the pool.
inline constexpr std::uint64_t kInlineDispatchThreads = 512;

// The failure a dispatch reports (a strict-mode finding), or none.
std::optional<std::string> run_dispatch(const KernelEntry& kernel, const DispatchArgs& args, ExecutionMode mode,
                                        bool strict);

}  // namespace qv::gpu::mtl

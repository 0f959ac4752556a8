#pragma once
// Runs one dispatch of a built kernel: every group, in parallel on the worker
// pool or in order on the calling thread.

#include <optional>
#include <string>

#include "gpu/mtl/device.h"

namespace qv::gpu::mtl {

// Dispatches of more than one group and at most this many threads run on
// the calling thread in group order. None do: a thread's work is not its
// count (a tile kernel's 128 threads each walk thousands of rows, and ran
// two to four times as long on one thread as on the pool), so only a
// single group, or a serial device, runs on the calling thread.
inline constexpr std::uint64_t kInlineDispatchThreads = 0;

// The failure a dispatch reports (a strict-mode finding), or none.
std::optional<std::string> run_dispatch(const KernelEntry& kernel, const DispatchArgs& args, ExecutionMode mode,
                                        bool strict);

}  // namespace qv::gpu::mtl

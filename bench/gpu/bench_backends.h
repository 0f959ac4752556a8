#pragma once
// Both backends of the device benchmarks, with no memory limit, holding the
// same graph image: every figure is the device beside the CPU reference.

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "execution/cpu/cpu_backend.h"
#include "gpu/metal/metal_backend.h"

namespace qv::bench {

struct BackendPair {
  std::unique_ptr<execution::ExecutionBackend> metal;
  std::unique_ptr<execution::CpuBackend> cpu;
  types::ProjectId project{};
};

// One image (with its captured indexes) on both backends.
inline void admit_both(BackendPair& out, const execution::ResidentProjectImage& image) {
  out.metal = std::move(*gpu::MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(UINT64_MAX, 0)));
  out.cpu = std::make_unique<execution::CpuBackend>(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
  if (!out.metal->admit_project(image)) std::abort();
  if (!out.cpu->admit_project(image)) std::abort();
}

inline void admit_both(BackendPair& out, const types::Rc<graph::GraphSnapshot>& g) {
  admit_both(out, execution::ResidentProjectImage::graph_only(g));
}

}  // namespace qv::bench

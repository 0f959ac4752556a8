#pragma once
// The DELETE kernels compiled from their own shader text into a
// pipeline set built once per process, one pipeline per kernel in table
// order.

#include <array>
#include <cstdint>
#include <string_view>

#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu::shaders {

// The text the DELETE kernels live in, as the module carries it.
std::string_view delete_source();
// Makes the natively built DELETE kernels known to the device's compiler.
void register_delete_kernels();

enum class DeleteKernel : std::uint32_t {
  Filter,
  ClearMarks,
  MarkKept,
  ClaimEdges,
};
inline constexpr std::size_t kDeleteKernelCount = 4;
inline constexpr std::array<std::string_view, kDeleteKernelCount> kDeleteKernelNames = {
    "qv_delete_filter",
    "qv_delete_clear_marks",
    "qv_delete_mark_kept",
    "qv_delete_claim_edges",
};

struct MetalDeletePipelines {
  std::array<PipelineRef, kDeleteKernelCount> fields;
  const PipelineRef& operator[](DeleteKernel k) const noexcept { return fields[static_cast<std::size_t>(k)]; }
};

inline constexpr LoaderMessages kDeleteLoader = {"loading Metal DELETE kernel {} failed: {}",
                                                 "creating Metal DELETE pipeline {} failed: {}"};

// A copy of the process's DELETE set, built on the first call that
// completes (whatever device later callers pass).
tensor::Result<MetalDeletePipelines> metal_delete_pipelines(const tensor::MetalDevice& device);

}  // namespace qv::gpu::shaders

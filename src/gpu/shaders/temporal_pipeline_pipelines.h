#pragma once
// The temporal pipeline's history selection kernel, compiled from its own
// shader text into a pipeline set built once per process.

#include <array>
#include <cstdint>
#include <string_view>

#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu::shaders {

// The text the temporal pipeline kernel lives in, as the module carries it.
std::string_view temporal_pipeline_source();
// Makes the natively built temporal pipeline kernel known to the device's compiler.
void register_temporal_pipeline_kernels();

enum class TemporalPipelineKernel : std::uint32_t {
  Select,
};
inline constexpr std::size_t kTemporalPipelineKernelCount = 1;
inline constexpr std::array<std::string_view, kTemporalPipelineKernelCount> kTemporalPipelineKernelNames = {
    "qv_temporal_select",
};

struct MetalTemporalPipelinePipelines {
  std::array<PipelineRef, kTemporalPipelineKernelCount> fields;
  const PipelineRef& operator[](TemporalPipelineKernel k) const noexcept { return fields[static_cast<std::size_t>(k)]; }
};

inline constexpr LoaderMessages kTemporalPipelineLoader = {"loading Metal temporal pipeline kernel {} failed: {}",
                                                           "creating Metal temporal pipeline pipeline {} failed: {}"};

// A copy of the process's temporal pipeline set, built on the first call
// that completes (whatever device later callers pass).
tensor::Result<MetalTemporalPipelinePipelines> metal_temporal_pipeline_pipelines(const tensor::MetalDevice& device);

}  // namespace qv::gpu::shaders

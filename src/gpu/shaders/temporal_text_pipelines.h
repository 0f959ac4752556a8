#pragma once
// The temporal text kernel (dates, times and datetimes read from ISO text)
// compiled from its own shader text into a pipeline set built once per
// process.

#include <array>
#include <cstdint>
#include <string_view>

#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu::shaders {

// The text the temporal text kernel lives in, as the module carries it.
std::string_view temporal_text_source();
// Makes the natively built temporal text kernel known to the device's compiler.
void register_temporal_text_kernels();

enum class TemporalTextKernel : std::uint32_t {
  Parse,
};
inline constexpr std::size_t kTemporalTextKernelCount = 1;
inline constexpr std::array<std::string_view, kTemporalTextKernelCount> kTemporalTextKernelNames = {
    "qv_temporal_text_program",
};

struct MetalTemporalTextPipelines {
  std::array<PipelineRef, kTemporalTextKernelCount> fields;
  const PipelineRef& operator[](TemporalTextKernel k) const noexcept { return fields[static_cast<std::size_t>(k)]; }
};

inline constexpr LoaderMessages kTemporalTextLoader = {"loading Metal temporal text kernel {} failed: {}",
                                                       "creating Metal temporal text pipeline {} failed: {}"};

// A copy of the process's temporal text set, built on the first call that
// completes (whatever device later callers pass).
tensor::Result<MetalTemporalTextPipelines> metal_temporal_text_pipelines(const tensor::MetalDevice& device);

}  // namespace qv::gpu::shaders

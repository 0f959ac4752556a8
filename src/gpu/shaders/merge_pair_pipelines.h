#pragma once
// The kernels of relationships between bound node pairs, compiled from
// their own shader text into a pipeline set built once per process.

#include <array>
#include <cstdint>
#include <string_view>

#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu::shaders {

// The text the pair kernels live in, as the module carries it.
std::string_view merge_pair_source();
// Makes the natively built pair kernels known to the device's compiler.
void register_merge_pair_kernels();

enum class MergePairKernel : std::uint32_t { Edges };
inline constexpr std::size_t kMergePairKernelCount = 1;
inline constexpr std::array<std::string_view, kMergePairKernelCount> kMergePairKernelNames = {"qv_pair_edges"};

struct MetalMergePairPipelines {
  std::array<PipelineRef, kMergePairKernelCount> fields;
  const PipelineRef& operator[](MergePairKernel k) const noexcept { return fields[static_cast<std::size_t>(k)]; }
};

inline constexpr LoaderMessages kMergePairLoader = {"loading Metal pair relationship kernel {} failed: {}",
                                                    "creating Metal pair relationship pipeline {} failed: {}"};

// A copy of the process's pair kernel set, built on the first call that
// completes.
tensor::Result<MetalMergePairPipelines> metal_merge_pair_pipelines(const tensor::MetalDevice& device);

}  // namespace qv::gpu::shaders

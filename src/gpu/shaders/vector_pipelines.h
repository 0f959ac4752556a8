#pragma once
// The vector kernels (search row masks, exact scores, exact L2, IVF-PQ
// assignment) compiled from their own shader text into a pipeline set
// built once per process, one pipeline per kernel in table order.

#include <array>
#include <cstdint>
#include <string_view>

#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu::shaders {

// The text the vector kernels live in, as the module carries it.
std::string_view vector_source();
// Makes the natively built vector kernels known to the device's compiler.
void register_vector_kernels();

enum class VectorKernel : std::uint32_t {
  RowMask,
  Scores,
  ExactL2,
  Assign,
};
inline constexpr std::size_t kVectorKernelCount = 4;
inline constexpr std::array<std::string_view, kVectorKernelCount> kVectorKernelNames = {
    "qv_vector_row_mask",
    "qv_vector_scores",
    "qv_vector_exact_l2",
    "qv_vector_assign",
};

struct MetalVectorPipelines {
  std::array<PipelineRef, kVectorKernelCount> fields;
  const PipelineRef& operator[](VectorKernel k) const noexcept { return fields[static_cast<std::size_t>(k)]; }
};

inline constexpr LoaderMessages kVectorLoader = {"loading Metal vector kernel {} failed: {}",
                                                 "creating Metal vector pipeline {} failed: {}"};

// A copy of the process's vector set, built on the first call that
// completes (whatever device later callers pass).
tensor::Result<MetalVectorPipelines> metal_vector_pipelines(const tensor::MetalDevice& device);

}  // namespace qv::gpu::shaders

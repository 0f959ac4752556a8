#pragma once
// The quantifier row kernels, compiled from their own shader text into a
// pipeline set built once per process, one pipeline per kernel in table
// order.

#include <array>
#include <cstdint>
#include <string_view>

#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu::shaders {

// The text the quantifier kernels live in, as the module carries it.
std::string_view quantifier_source();
// Makes the natively built quantifier kernels known to the device's compiler.
void register_quantifier_kernels();

enum class QuantifierKernel : std::uint32_t {
  Rows,
};
inline constexpr std::size_t kQuantifierKernelCount = 1;
inline constexpr std::array<std::string_view, kQuantifierKernelCount> kQuantifierKernelNames = {
    "qv_quantifier_rows",
};

struct MetalQuantifierPipelines {
  std::array<PipelineRef, kQuantifierKernelCount> fields;
  const PipelineRef& operator[](QuantifierKernel k) const noexcept { return fields[static_cast<std::size_t>(k)]; }
};

inline constexpr LoaderMessages kQuantifierLoader = {"loading Metal quantifier kernel {} failed: {}",
                                                     "creating Metal quantifier pipeline {} failed: {}"};

// A copy of the process's quantifier set, built on the first call that
// completes (whatever device later callers pass).
tensor::Result<MetalQuantifierPipelines> metal_quantifier_pipelines(const tensor::MetalDevice& device);

}  // namespace qv::gpu::shaders

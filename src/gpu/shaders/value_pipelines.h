#pragma once
// The value-program kernels (toBoolean, range, the Boolean row program and
// its aggregate, the scalar value program, the value matrix, the binary64
// table) compiled from their own shader text,
// with software binary64 before it, into a pipeline set built once per
// process, one pipeline per kernel in table order.

#include <array>
#include <cstdint>
#include <string_view>

#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu::shaders {

// The text the value kernels live in, as the module carries it.
std::string_view value_source();
// Makes the natively built value kernels known to the device's compiler.
void register_value_kernels();

enum class ValueKernel : std::uint32_t {
  ToBoolean,
  RangeProgram,
  BooleanProgram,
  BooleanGlobalAggregate,
  Binary64Table,
  ScalarProgram,
  ValueMatrix,
};
inline constexpr std::size_t kValueKernelCount = 7;
inline constexpr std::array<std::string_view, kValueKernelCount> kValueKernelNames = {
    "qv_to_boolean",     "qv_range_program",  "qv_boolean_program", "qv_boolean_global_aggregate",
    "qv_binary64_table", "qv_scalar_program", "qv_value_matrix",
};

static_assert(!kValueKernelNames.back().empty(), "every value kernel has its name");

struct MetalValuePipelines {
  std::array<PipelineRef, kValueKernelCount> fields;
  const PipelineRef& operator[](ValueKernel k) const noexcept { return fields[static_cast<std::size_t>(k)]; }
};

inline constexpr LoaderMessages kValueLoader = {"loading Metal value kernel {} failed: {}",
                                                "creating Metal value pipeline {} failed: {}"};

// A copy of the process's value set, built on the first call that
// completes (whatever device later callers pass).
tensor::Result<MetalValuePipelines> metal_value_pipelines(const tensor::MetalDevice& device);
// The same build from a given text, without the cache (tests).
tensor::Result<MetalValuePipelines> build_value_pipelines(const tensor::MetalDevice& device, std::string_view source);

}  // namespace qv::gpu::shaders

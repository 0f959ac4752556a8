#pragma once
// The row CREATE kernels compiled from their own shader text into a
// pipeline set built once per process, one pipeline per kernel in table
// order.

#include <array>
#include <cstdint>
#include <string_view>

#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu::shaders {

// The text the row CREATE kernels live in, as the module carries it.
std::string_view row_create_source();
// Makes the natively built row CREATE kernels known to the device's compiler.
void register_row_create_kernels();

enum class RowCreateKernel : std::uint32_t {
  Intents,
  Receipts,
};
inline constexpr std::size_t kRowCreateKernelCount = 2;
inline constexpr std::array<std::string_view, kRowCreateKernelCount> kRowCreateKernelNames = {
    "qv_row_create_intents",
    "qv_row_create_receipts",
};

struct MetalRowCreatePipelines {
  std::array<PipelineRef, kRowCreateKernelCount> fields;
  const PipelineRef& operator[](RowCreateKernel k) const noexcept { return fields[static_cast<std::size_t>(k)]; }
};

inline constexpr LoaderMessages kRowCreateLoader = {"loading Metal row CREATE kernel {} failed: {}",
                                                    "creating Metal row CREATE pipeline {} failed: {}"};

// A copy of the process's row CREATE set, built on the first call that
// completes (whatever device later callers pass).
tensor::Result<MetalRowCreatePipelines> metal_row_create_pipelines(const tensor::MetalDevice& device);

}  // namespace qv::gpu::shaders

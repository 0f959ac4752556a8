#pragma once
// The node key lookup kernels compiled from their own shader text into a
// pipeline set built once per process, one pipeline per kernel in table
// order.

#include <array>
#include <cstdint>
#include <string_view>

#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu::shaders {

// The text the node key lookup kernels live in, as the module carries it.
std::string_view node_key_source();
// Makes the natively built node key lookup kernels known to the device's compiler.
void register_node_key_kernels();

enum class NodeKeyKernel : std::uint32_t {
  Eligible,
  Label,
  Clear,
  Insert,
  Probe,
  Text,
  Float,
  Mixed,
  Boolean,
  Index,
  IndexText,
};
inline constexpr std::size_t kNodeKeyKernelCount = 11;
inline constexpr std::array<std::string_view, kNodeKeyKernelCount> kNodeKeyKernelNames = {
    "qv_key_eligible", "qv_key_label", "qv_key_clear",   "qv_key_insert", "qv_key_probe",      "qv_key_text",
    "qv_key_float",    "qv_key_mixed", "qv_key_boolean", "qv_key_index",  "qv_key_index_text",
};

struct MetalNodeKeyPipelines {
  std::array<PipelineRef, kNodeKeyKernelCount> fields;
  const PipelineRef& operator[](NodeKeyKernel k) const noexcept { return fields[static_cast<std::size_t>(k)]; }
};

inline constexpr LoaderMessages kNodeKeyLoader = {"loading Metal node key lookup kernel {} failed: {}",
                                                  "creating Metal node key lookup pipeline {} failed: {}"};

// A copy of the process's node key lookup set, built on the first call that
// completes (whatever device later callers pass).
tensor::Result<MetalNodeKeyPipelines> metal_node_key_pipelines(const tensor::MetalDevice& device);

}  // namespace qv::gpu::shaders

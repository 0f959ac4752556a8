#pragma once
// The mutation kernels (the CREATE node intent) compiled from their own
// shader text into a pipeline set built once per process, one pipeline per
// kernel in table order.

#include <array>
#include <cstdint>
#include <string_view>

#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu::shaders {

// The text the mutation kernels live in, as the module carries it.
std::string_view mutation_source();
// Makes the natively built mutation kernels known to the device's compiler.
void register_mutation_kernels();

enum class MutationKernel : std::uint32_t {
  CreateNodeIntent,
  TypedIntents,
  TypedClose,
};
inline constexpr std::size_t kMutationKernelCount = 3;
inline constexpr std::array<std::string_view, kMutationKernelCount> kMutationKernelNames = {
    "qv_create_node_intent_program",
    "qv_mutation_typed_intents",
    "qv_mutation_typed_close",
};

struct MetalMutationPipelines {
  std::array<PipelineRef, kMutationKernelCount> fields;
  const PipelineRef& operator[](MutationKernel k) const noexcept { return fields[static_cast<std::size_t>(k)]; }
};

inline constexpr LoaderMessages kMutationLoader = {"loading Metal mutation kernel {} failed: {}",
                                                   "creating Metal mutation pipeline {} failed: {}"};

// A copy of the process's mutation set, built on the first call that
// completes (whatever device later callers pass).
tensor::Result<MetalMutationPipelines> metal_mutation_pipelines(const tensor::MetalDevice& device);

}  // namespace qv::gpu::shaders

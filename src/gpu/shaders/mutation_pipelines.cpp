#include "gpu/shaders/mutation_pipelines.h"

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> mutation_kernel_table();

void register_mutation_kernels() { register_table_once<mutation_kernel_table>(); }

namespace {

tensor::Result<MetalMutationPipelines> build_mutation_pipelines(const tensor::MetalDevice& device,
                                                                std::string_view source) {
  MetalMutationPipelines set;
  QV_CHECK(load_kernel_set(set.fields, device, source, register_mutation_kernels, "mutation", kMutationKernelNames,
                           kMutationLoader));
  return set;
}

}  // namespace

tensor::Result<MetalMutationPipelines> metal_mutation_pipelines(const tensor::MetalDevice& device) {
  return process_kernel_set<MetalMutationPipelines>(
      [&] { return build_mutation_pipelines(device, mutation_source()); });
}

}  // namespace qv::gpu::shaders

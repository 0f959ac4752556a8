#include "gpu/shaders/merge_pair_pipelines.h"

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> merge_pair_kernel_table();

void register_merge_pair_kernels() { register_table_once<merge_pair_kernel_table>(); }

namespace merge_pair_pipelines {

tensor::Result<MetalMergePairPipelines> build(const tensor::MetalDevice& device, std::string_view source) {
  MetalMergePairPipelines set;
  QV_CHECK(load_kernel_set(set.fields, device, source, register_merge_pair_kernels, "pair relationship",
                           kMergePairKernelNames, kMergePairLoader));
  return set;
}

}  // namespace merge_pair_pipelines

tensor::Result<MetalMergePairPipelines> metal_merge_pair_pipelines(const tensor::MetalDevice& device) {
  return process_kernel_set<MetalMergePairPipelines>(
      [&] { return merge_pair_pipelines::build(device, merge_pair_source()); });
}

}  // namespace qv::gpu::shaders

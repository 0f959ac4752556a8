#include "gpu/shaders/node_pipeline_pipelines.h"

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> node_pipeline_kernel_table();

void register_node_pipeline_kernels() { register_table_once<node_pipeline_kernel_table>(); }

tensor::Result<MetalNodePipelinePipelines> build_node_pipeline_pipelines(const tensor::MetalDevice& device,
                                                                         std::string_view source) {
  MetalNodePipelinePipelines set;
  QV_CHECK(load_kernel_set(set.fields, device, source, register_node_pipeline_kernels, "node pipeline",
                           kNodePipelineKernelNames, kNodePipelineLoader));
  return set;
}

tensor::Result<MetalNodePipelinePipelines> metal_node_pipeline_pipelines(const tensor::MetalDevice& device) {
  return process_kernel_set<MetalNodePipelinePipelines>(
      [&] { return build_node_pipeline_pipelines(device, node_pipeline_source()); });
}

}  // namespace qv::gpu::shaders

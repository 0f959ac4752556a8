#include "gpu/shaders/node_key_pipelines.h"

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> node_key_kernel_table();

void register_node_key_kernels() { register_table_once<node_key_kernel_table>(); }

namespace node_key_pipelines {

tensor::Result<MetalNodeKeyPipelines> build(const tensor::MetalDevice& device, std::string_view source) {
  MetalNodeKeyPipelines set;
  QV_CHECK(load_kernel_set(set.fields, device, source, register_node_key_kernels, "node key lookup",
                           kNodeKeyKernelNames, kNodeKeyLoader));
  return set;
}

}  // namespace node_key_pipelines

tensor::Result<MetalNodeKeyPipelines> metal_node_key_pipelines(const tensor::MetalDevice& device) {
  return process_kernel_set<MetalNodeKeyPipelines>(
      [&] { return node_key_pipelines::build(device, node_key_source()); });
}

}  // namespace qv::gpu::shaders

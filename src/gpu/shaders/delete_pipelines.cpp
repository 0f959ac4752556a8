#include "gpu/shaders/delete_pipelines.h"

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> delete_kernel_table();

void register_delete_kernels() { register_table_once<delete_kernel_table>(); }

namespace delete_pipelines {

tensor::Result<MetalDeletePipelines> build(const tensor::MetalDevice& device, std::string_view source) {
  MetalDeletePipelines set;
  QV_CHECK(load_kernel_set(set.fields, device, source, register_delete_kernels, "DELETE", kDeleteKernelNames,
                           kDeleteLoader));
  return set;
}

}  // namespace delete_pipelines

tensor::Result<MetalDeletePipelines> metal_delete_pipelines(const tensor::MetalDevice& device) {
  return process_kernel_set<MetalDeletePipelines>([&] { return delete_pipelines::build(device, delete_source()); });
}

}  // namespace qv::gpu::shaders

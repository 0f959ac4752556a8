#include "gpu/shaders/path_pipelines.h"

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> path_kernel_table();

void register_path_kernels() { register_table_once<path_kernel_table>(); }

tensor::Result<MetalPathPipelines> build_path_pipelines(const tensor::MetalDevice& device, std::string_view source) {
  MetalPathPipelines set;
  QV_CHECK(load_kernel_set(set.fields, device, source, register_path_kernels, "path", kPathKernelNames, kPathLoader));
  return set;
}

tensor::Result<const MetalPathPipelines*> metal_path_pipeline_set(const tensor::MetalDevice& device) {
  return process_kernel_set_shared<MetalPathPipelines>([&] { return build_path_pipelines(device, path_source()); });
}

tensor::Result<MetalPathPipelines> metal_path_pipelines(const tensor::MetalDevice& device) {
  tensor::Result<const MetalPathPipelines*> set = metal_path_pipeline_set(device);
  if (!set) return std::unexpected(std::move(set.error()));
  return **set;
}

}  // namespace qv::gpu::shaders

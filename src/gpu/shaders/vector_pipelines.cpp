#include "gpu/shaders/vector_pipelines.h"

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> vector_kernel_table();

void register_vector_kernels() { register_table_once<vector_kernel_table>(); }

namespace {

tensor::Result<MetalVectorPipelines> build_vector_pipelines(const tensor::MetalDevice& device,
                                                            std::string_view source) {
  MetalVectorPipelines set;
  QV_CHECK(load_kernel_set(set.fields, device, source, register_vector_kernels, "vector", kVectorKernelNames,
                           kVectorLoader));
  return set;
}

}  // namespace

tensor::Result<MetalVectorPipelines> metal_vector_pipelines(const tensor::MetalDevice& device) {
  return process_kernel_set<MetalVectorPipelines>([&] { return build_vector_pipelines(device, vector_source()); });
}

}  // namespace qv::gpu::shaders

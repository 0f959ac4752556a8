#include "gpu/shaders/row_create_pipelines.h"

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> row_create_kernel_table();

void register_row_create_kernels() { register_table_once<row_create_kernel_table>(); }

namespace row_create_pipelines {

tensor::Result<MetalRowCreatePipelines> build(const tensor::MetalDevice& device, std::string_view source) {
  MetalRowCreatePipelines set;
  QV_CHECK(load_kernel_set(set.fields, device, source, register_row_create_kernels, "row CREATE", kRowCreateKernelNames,
                           kRowCreateLoader));
  return set;
}

}  // namespace row_create_pipelines

tensor::Result<MetalRowCreatePipelines> metal_row_create_pipelines(const tensor::MetalDevice& device) {
  return process_kernel_set<MetalRowCreatePipelines>(
      [&] { return row_create_pipelines::build(device, row_create_source()); });
}

}  // namespace qv::gpu::shaders

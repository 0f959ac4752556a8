#include "gpu/shaders/row_program_pipelines.h"

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> row_program_kernel_table();

void register_row_program_kernels() { register_table_once<row_program_kernel_table>(); }

tensor::Result<MetalRowProgramPipelines> build_row_program_pipelines(const tensor::MetalDevice& device,
                                                                     std::string_view source) {
  MetalRowProgramPipelines set;
  QV_CHECK(load_kernel_set(set.fields, device, source, register_row_program_kernels, "typed-row",
                           kRowProgramKernelNames, kRowProgramLoader));
  return set;
}

tensor::Result<MetalRowProgramPipelines> metal_row_program_pipelines(const tensor::MetalDevice& device) {
  return process_kernel_set<MetalRowProgramPipelines>(
      [&] { return build_row_program_pipelines(device, row_program_source()); });
}

}  // namespace qv::gpu::shaders

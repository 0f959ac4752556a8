#include "gpu/shaders/temporal_text_pipelines.h"

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> temporal_text_kernel_table();

void register_temporal_text_kernels() { register_table_once<temporal_text_kernel_table>(); }

namespace temporal_text_pipelines {

tensor::Result<MetalTemporalTextPipelines> build(const tensor::MetalDevice& device, std::string_view source) {
  MetalTemporalTextPipelines set;
  QV_CHECK(load_kernel_set(set.fields, device, source, register_temporal_text_kernels, "temporal text",
                           kTemporalTextKernelNames, kTemporalTextLoader));
  return set;
}

}  // namespace temporal_text_pipelines

tensor::Result<MetalTemporalTextPipelines> metal_temporal_text_pipelines(const tensor::MetalDevice& device) {
  return process_kernel_set<MetalTemporalTextPipelines>(
      [&] { return temporal_text_pipelines::build(device, temporal_text_source()); });
}

}  // namespace qv::gpu::shaders

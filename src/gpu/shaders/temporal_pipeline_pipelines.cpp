#include "gpu/shaders/temporal_pipeline_pipelines.h"

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> temporal_pipeline_kernel_table();

void register_temporal_pipeline_kernels() { register_table_once<temporal_pipeline_kernel_table>(); }

namespace temporal_pipeline_pipelines {

tensor::Result<MetalTemporalPipelinePipelines> build(const tensor::MetalDevice& device, std::string_view source) {
  MetalTemporalPipelinePipelines set;
  QV_CHECK(load_kernel_set(set.fields, device, source, register_temporal_pipeline_kernels, "temporal pipeline",
                           kTemporalPipelineKernelNames, kTemporalPipelineLoader));
  return set;
}

}  // namespace temporal_pipeline_pipelines

tensor::Result<MetalTemporalPipelinePipelines> metal_temporal_pipeline_pipelines(const tensor::MetalDevice& device) {
  return process_kernel_set<MetalTemporalPipelinePipelines>(
      [&] { return temporal_pipeline_pipelines::build(device, temporal_pipeline_source()); });
}

}  // namespace qv::gpu::shaders

#include "gpu/shaders/temporal_pipelines.h"

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> temporal_kernel_table();

void register_temporal_kernels() { register_table_once<temporal_kernel_table>(); }

namespace {

tensor::Result<MetalTemporalPipelines> build_temporal_pipelines(const tensor::MetalDevice& device,
                                                                std::string_view source) {
  MetalTemporalPipelines set;
  QV_CHECK(load_kernel_set(set.fields, device, source, register_temporal_kernels, "temporal", kTemporalKernelNames,
                           kTemporalLoader));
  return set;
}

}  // namespace

tensor::Result<MetalTemporalPipelines> metal_temporal_pipelines(const tensor::MetalDevice& device) {
  return process_kernel_set<MetalTemporalPipelines>(
      [&] { return build_temporal_pipelines(device, temporal_source()); });
}

}  // namespace qv::gpu::shaders

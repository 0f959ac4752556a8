#include "gpu/shaders/temporal_pipeline_pipelines.h"

#include <mutex>

#include <fmt/format.h>

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> temporal_pipeline_kernel_table();

void register_temporal_pipeline_kernels() {
  static std::once_flag once;
  std::call_once(once, [] { mtl::register_kernels(temporal_pipeline_kernel_table()); });
}

namespace temporal_pipeline_pipelines {

tensor::Result<MetalTemporalPipelinePipelines> build(const tensor::MetalDevice& device, std::string_view source) {
  register_temporal_pipeline_kernels();
  tensor::Result<mtl::Rc<mtl::Library>> library = device.new_library_with_source(source);
  if (!library) {
    return tensor::message_error(
        fmt::format("compiling Metal temporal pipeline kernels failed: {}", library.error().display()));
  }
  MetalTemporalPipelinePipelines set;
  for (std::size_t k = 0; k < kTemporalPipelineKernelCount; ++k) {
    set.fields[k] = QV_TRY(
        load_kernel_pipeline(**library, *device.device(), kTemporalPipelineKernelNames[k], kTemporalPipelineLoader));
  }
  return set;
}

}  // namespace temporal_pipeline_pipelines

tensor::Result<MetalTemporalPipelinePipelines> metal_temporal_pipeline_pipelines(const tensor::MetalDevice& device) {
  // Never destroyed: the set lives for the process, also while it exits.
  static BuildOnce<MetalTemporalPipelinePipelines>* pipelines = new BuildOnce<MetalTemporalPipelinePipelines>();
  return pipelines->get([&] { return temporal_pipeline_pipelines::build(device, temporal_pipeline_source()); });
}

}  // namespace qv::gpu::shaders

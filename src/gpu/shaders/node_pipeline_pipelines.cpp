#include "gpu/shaders/node_pipeline_pipelines.h"

#include <mutex>

#include <fmt/format.h>

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> node_pipeline_kernel_table();

void register_node_pipeline_kernels() {
  static std::once_flag once;
  std::call_once(once, [] { mtl::register_kernels(node_pipeline_kernel_table()); });
}

tensor::Result<MetalNodePipelinePipelines> build_node_pipeline_pipelines(const tensor::MetalDevice& device,
                                                                         std::string_view source) {
  register_node_pipeline_kernels();
  tensor::Result<mtl::Rc<mtl::Library>> library = device.new_library_with_source(source);
  if (!library) {
    return tensor::message_error(
        fmt::format("compiling Metal node pipeline kernels failed: {}", library.error().display()));
  }
  MetalNodePipelinePipelines set;
  for (std::size_t k = 0; k < kNodePipelineKernelCount; ++k) {
    set.fields[k] =
        QV_TRY(load_kernel_pipeline(**library, *device.device(), kNodePipelineKernelNames[k], kNodePipelineLoader));
  }
  return set;
}

tensor::Result<MetalNodePipelinePipelines> metal_node_pipeline_pipelines(const tensor::MetalDevice& device) {
  // Never destroyed: the set lives for the process, also while it exits.
  static BuildOnce<MetalNodePipelinePipelines>* pipelines = new BuildOnce<MetalNodePipelinePipelines>();
  return pipelines->get([&] { return build_node_pipeline_pipelines(device, node_pipeline_source()); });
}

}  // namespace qv::gpu::shaders

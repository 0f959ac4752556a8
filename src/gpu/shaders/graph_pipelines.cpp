#include "gpu/shaders/graph_pipelines.h"

#include <mutex>

#include <fmt/format.h>

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> graph_kernel_table();

namespace {
void register_graph_kernels() {
  static std::once_flag once;
  std::call_once(once, [] { mtl::register_kernels(graph_kernel_table()); });
}
}  // namespace

tensor::Result<MetalGraphPipelines> build_graph_pipelines(const tensor::MetalDevice& device, std::string_view source) {
  register_graph_kernels();
  tensor::Result<mtl::Rc<mtl::Library>> library = device.new_library_with_source(source);
  if (!library) {
    return tensor::message_error(fmt::format("compiling Metal graph kernels failed: {}", library.error().display()));
  }
  MetalGraphPipelines set;
  for (std::size_t k = 0; k < kGraphKernelCount; ++k) {
    set.fields[k] = QV_TRY(load_kernel_pipeline(**library, *device.device(), kGraphKernelNames[k], kGraphLoader));
  }
  for (const PipelineRef& p : set.fields) {
    if (p->max_total_threads_per_threadgroup() < 256) {
      return tensor::message_error("selected Metal device cannot run 256-thread graph groups");
    }
  }
  return set;
}

tensor::Result<MetalGraphPipelines> metal_graph_pipelines(const tensor::MetalDevice& device) {
  // Never destroyed: the set lives for the process, also while it exits.
  static BuildOnce<MetalGraphPipelines>* pipelines = new BuildOnce<MetalGraphPipelines>();
  return pipelines->get([&] { return build_graph_pipelines(device, graph_source()); });
}

}  // namespace qv::gpu::shaders

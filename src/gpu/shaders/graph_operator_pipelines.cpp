#include "gpu/shaders/graph_operator_pipelines.h"

#include <mutex>

#include <fmt/format.h>

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> graph_operator_kernel_table();

void register_graph_operator_kernels() {
  static std::once_flag once;
  std::call_once(once, [] { mtl::register_kernels(graph_operator_kernel_table()); });
}

tensor::Result<MetalGraphOperatorPipelines> build_graph_operator_pipelines(const tensor::MetalDevice& device,
                                                                           std::string_view source) {
  register_graph_operator_kernels();
  tensor::Result<mtl::Rc<mtl::Library>> library = device.new_library_with_source(source);
  if (!library) {
    return tensor::message_error(
        fmt::format("compiling Metal graph operator kernels failed: {}", library.error().display()));
  }
  MetalGraphOperatorPipelines set;
  for (std::size_t k = 0; k < kGraphOperatorKernelCount; ++k) {
    set.fields[k] =
        QV_TRY(load_kernel_pipeline(**library, *device.device(), kGraphOperatorKernelNames[k], kGraphOperatorLoader));
  }
  return set;
}

tensor::Result<MetalGraphOperatorPipelines> metal_graph_operator_pipelines(const tensor::MetalDevice& device) {
  // Never destroyed: the set lives for the process, also while it exits.
  static BuildOnce<MetalGraphOperatorPipelines>* pipelines = new BuildOnce<MetalGraphOperatorPipelines>();
  return pipelines->get([&] { return build_graph_operator_pipelines(device, graph_operator_source()); });
}

}  // namespace qv::gpu::shaders

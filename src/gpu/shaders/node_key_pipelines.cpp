#include "gpu/shaders/node_key_pipelines.h"

#include <mutex>

#include <fmt/format.h>

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> node_key_kernel_table();

void register_node_key_kernels() {
  static std::once_flag once;
  std::call_once(once, [] { mtl::register_kernels(node_key_kernel_table()); });
}

namespace node_key_pipelines {

tensor::Result<MetalNodeKeyPipelines> build(const tensor::MetalDevice& device, std::string_view source) {
  register_node_key_kernels();
  tensor::Result<mtl::Rc<mtl::Library>> library = device.new_library_with_source(source);
  if (!library) {
    return tensor::message_error(
        fmt::format("compiling Metal node key lookup kernels failed: {}", library.error().display()));
  }
  MetalNodeKeyPipelines set;
  for (std::size_t k = 0; k < kNodeKeyKernelCount; ++k) {
    set.fields[k] = QV_TRY(load_kernel_pipeline(**library, *device.device(), kNodeKeyKernelNames[k], kNodeKeyLoader));
  }
  return set;
}

}  // namespace node_key_pipelines

tensor::Result<MetalNodeKeyPipelines> metal_node_key_pipelines(const tensor::MetalDevice& device) {
  // Never destroyed: the set lives for the process, also while it exits.
  static BuildOnce<MetalNodeKeyPipelines>* pipelines = new BuildOnce<MetalNodeKeyPipelines>();
  return pipelines->get([&] { return node_key_pipelines::build(device, node_key_source()); });
}

}  // namespace qv::gpu::shaders

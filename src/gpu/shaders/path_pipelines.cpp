#include "gpu/shaders/path_pipelines.h"

#include <mutex>

#include <fmt/format.h>

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> path_kernel_table();

void register_path_kernels() {
  static std::once_flag once;
  std::call_once(once, [] { mtl::register_kernels(path_kernel_table()); });
}

tensor::Result<MetalPathPipelines> build_path_pipelines(const tensor::MetalDevice& device, std::string_view source) {
  register_path_kernels();
  tensor::Result<mtl::Rc<mtl::Library>> library = device.new_library_with_source(source);
  if (!library) {
    return tensor::message_error(fmt::format("compiling Metal path kernels failed: {}", library.error().display()));
  }
  MetalPathPipelines set;
  for (std::size_t k = 0; k < kPathKernelCount; ++k) {
    set.fields[k] = QV_TRY(load_kernel_pipeline(**library, *device.device(), kPathKernelNames[k], kPathLoader));
  }
  return set;
}

tensor::Result<MetalPathPipelines> metal_path_pipelines(const tensor::MetalDevice& device) {
  // Never destroyed: the set lives for the process, also while it exits.
  static BuildOnce<MetalPathPipelines>* pipelines = new BuildOnce<MetalPathPipelines>();
  return pipelines->get([&] { return build_path_pipelines(device, path_source()); });
}

}  // namespace qv::gpu::shaders

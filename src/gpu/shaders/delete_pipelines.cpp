#include "gpu/shaders/delete_pipelines.h"

#include <mutex>

#include <fmt/format.h>

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> delete_kernel_table();

void register_delete_kernels() {
  static std::once_flag once;
  std::call_once(once, [] { mtl::register_kernels(delete_kernel_table()); });
}

namespace delete_pipelines {

tensor::Result<MetalDeletePipelines> build(const tensor::MetalDevice& device, std::string_view source) {
  register_delete_kernels();
  tensor::Result<mtl::Rc<mtl::Library>> library = device.new_library_with_source(source);
  if (!library) {
    return tensor::message_error(fmt::format("compiling Metal DELETE kernels failed: {}", library.error().display()));
  }
  MetalDeletePipelines set;
  for (std::size_t k = 0; k < kDeleteKernelCount; ++k) {
    set.fields[k] = QV_TRY(load_kernel_pipeline(**library, *device.device(), kDeleteKernelNames[k], kDeleteLoader));
  }
  return set;
}

}  // namespace delete_pipelines

tensor::Result<MetalDeletePipelines> metal_delete_pipelines(const tensor::MetalDevice& device) {
  // Never destroyed: the set lives for the process, also while it exits.
  static BuildOnce<MetalDeletePipelines>* pipelines = new BuildOnce<MetalDeletePipelines>();
  return pipelines->get([&] { return delete_pipelines::build(device, delete_source()); });
}

}  // namespace qv::gpu::shaders

#include "gpu/shaders/value_pipelines.h"

#include <mutex>

#include <fmt/format.h>

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> value_kernel_table();

void register_value_kernels() {
  static std::once_flag once;
  std::call_once(once, [] { mtl::register_kernels(value_kernel_table()); });
}

tensor::Result<MetalValuePipelines> build_value_pipelines(const tensor::MetalDevice& device, std::string_view source) {
  register_value_kernels();
  tensor::Result<mtl::Rc<mtl::Library>> library = device.new_library_with_source(source);
  if (!library) {
    return tensor::message_error(fmt::format("compiling Metal value kernels failed: {}", library.error().display()));
  }
  MetalValuePipelines set;
  for (std::size_t k = 0; k < kValueKernelCount; ++k) {
    set.fields[k] = QV_TRY(load_kernel_pipeline(**library, *device.device(), kValueKernelNames[k], kValueLoader));
    if (set.fields[k]->max_total_threads_per_threadgroup() < 256) {
      return tensor::message_error("selected Metal device cannot run 256-thread value groups");
    }
  }
  return set;
}

tensor::Result<MetalValuePipelines> metal_value_pipelines(const tensor::MetalDevice& device) {
  // Never destroyed: the set lives for the process, also while it exits.
  static BuildOnce<MetalValuePipelines>* pipelines = new BuildOnce<MetalValuePipelines>();
  return pipelines->get([&] { return build_value_pipelines(device, value_source()); });
}

}  // namespace qv::gpu::shaders

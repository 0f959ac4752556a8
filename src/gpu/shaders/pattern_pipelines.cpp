#include "gpu/shaders/pattern_pipelines.h"

#include <mutex>

#include <fmt/format.h>

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> pattern_kernel_table();

void register_pattern_kernels() {
  static std::once_flag once;
  std::call_once(once, [] { mtl::register_kernels(pattern_kernel_table()); });
}

tensor::Result<MetalPatternPipelines> build_pattern_pipelines(const tensor::MetalDevice& device,
                                                              std::string_view source) {
  register_pattern_kernels();
  tensor::Result<mtl::Rc<mtl::Library>> library = device.new_library_with_source(source);
  if (!library) {
    return tensor::message_error(fmt::format("compiling Metal pattern kernels failed: {}", library.error().display()));
  }
  MetalPatternPipelines set;
  for (std::size_t k = 0; k < kPatternKernelCount; ++k) {
    set.fields[k] = QV_TRY(load_kernel_pipeline(**library, *device.device(), kPatternKernelNames[k], kPatternLoader));
  }
  return set;
}

tensor::Result<MetalPatternPipelines> metal_pattern_pipelines(const tensor::MetalDevice& device) {
  // Never destroyed: the set lives for the process, also while it exits.
  static BuildOnce<MetalPatternPipelines>* pipelines = new BuildOnce<MetalPatternPipelines>();
  return pipelines->get([&] { return build_pattern_pipelines(device, pattern_source()); });
}

}  // namespace qv::gpu::shaders

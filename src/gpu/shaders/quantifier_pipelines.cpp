#include "gpu/shaders/quantifier_pipelines.h"

#include <mutex>

#include <fmt/format.h>

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> quantifier_kernel_table();

void register_quantifier_kernels() {
  static std::once_flag once;
  std::call_once(once, [] { mtl::register_kernels(quantifier_kernel_table()); });
}

namespace {

tensor::Result<MetalQuantifierPipelines> build_quantifier_pipelines(const tensor::MetalDevice& device,
                                                                    std::string_view source) {
  register_quantifier_kernels();
  tensor::Result<mtl::Rc<mtl::Library>> library = device.new_library_with_source(source);
  if (!library) {
    return tensor::message_error(
        fmt::format("compiling Metal quantifier kernels failed: {}", library.error().display()));
  }
  MetalQuantifierPipelines set;
  for (std::size_t k = 0; k < kQuantifierKernelCount; ++k) {
    set.fields[k] =
        QV_TRY(load_kernel_pipeline(**library, *device.device(), kQuantifierKernelNames[k], kQuantifierLoader));
  }
  return set;
}

}  // namespace

tensor::Result<MetalQuantifierPipelines> metal_quantifier_pipelines(const tensor::MetalDevice& device) {
  // Never destroyed: the set lives for the process, also while it exits.
  static BuildOnce<MetalQuantifierPipelines>* pipelines = new BuildOnce<MetalQuantifierPipelines>();
  return pipelines->get([&] { return build_quantifier_pipelines(device, quantifier_source()); });
}

}  // namespace qv::gpu::shaders

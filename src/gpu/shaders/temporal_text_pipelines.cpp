#include "gpu/shaders/temporal_text_pipelines.h"

#include <mutex>

#include <fmt/format.h>

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> temporal_text_kernel_table();

void register_temporal_text_kernels() {
  static std::once_flag once;
  std::call_once(once, [] { mtl::register_kernels(temporal_text_kernel_table()); });
}

namespace temporal_text_pipelines {

tensor::Result<MetalTemporalTextPipelines> build(const tensor::MetalDevice& device, std::string_view source) {
  register_temporal_text_kernels();
  tensor::Result<mtl::Rc<mtl::Library>> library = device.new_library_with_source(source);
  if (!library) {
    return tensor::message_error(
        fmt::format("compiling Metal temporal text kernels failed: {}", library.error().display()));
  }
  MetalTemporalTextPipelines set;
  for (std::size_t k = 0; k < kTemporalTextKernelCount; ++k) {
    set.fields[k] =
        QV_TRY(load_kernel_pipeline(**library, *device.device(), kTemporalTextKernelNames[k], kTemporalTextLoader));
  }
  return set;
}

}  // namespace temporal_text_pipelines

tensor::Result<MetalTemporalTextPipelines> metal_temporal_text_pipelines(const tensor::MetalDevice& device) {
  // Never destroyed: the set lives for the process, also while it exits.
  static BuildOnce<MetalTemporalTextPipelines>* pipelines = new BuildOnce<MetalTemporalTextPipelines>();
  return pipelines->get([&] { return temporal_text_pipelines::build(device, temporal_text_source()); });
}

}  // namespace qv::gpu::shaders

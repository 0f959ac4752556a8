#include "gpu/shaders/temporal_pipelines.h"

#include <mutex>

#include <fmt/format.h>

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> temporal_kernel_table();

void register_temporal_kernels() {
  static std::once_flag once;
  std::call_once(once, [] { mtl::register_kernels(temporal_kernel_table()); });
}

namespace {

tensor::Result<MetalTemporalPipelines> build_temporal_pipelines(const tensor::MetalDevice& device,
                                                                std::string_view source) {
  register_temporal_kernels();
  tensor::Result<mtl::Rc<mtl::Library>> library = device.new_library_with_source(source);
  if (!library) {
    return tensor::message_error(fmt::format("compiling Metal temporal kernels failed: {}", library.error().display()));
  }
  MetalTemporalPipelines set;
  for (std::size_t k = 0; k < kTemporalKernelCount; ++k) {
    set.fields[k] = QV_TRY(load_kernel_pipeline(**library, *device.device(), kTemporalKernelNames[k], kTemporalLoader));
  }
  return set;
}

}  // namespace

tensor::Result<MetalTemporalPipelines> metal_temporal_pipelines(const tensor::MetalDevice& device) {
  // Never destroyed: the set lives for the process, also while it exits.
  static BuildOnce<MetalTemporalPipelines>* pipelines = new BuildOnce<MetalTemporalPipelines>();
  return pipelines->get([&] { return build_temporal_pipelines(device, temporal_source()); });
}

}  // namespace qv::gpu::shaders

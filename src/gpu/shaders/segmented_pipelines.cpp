#include "gpu/shaders/segmented_pipelines.h"

#include <mutex>

#include <fmt/format.h>

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> segmented_kernel_table();

void register_segmented_kernels() {
  static std::once_flag once;
  std::call_once(once, [] { mtl::register_kernels(segmented_kernel_table()); });
}

namespace {

tensor::Result<MetalSegmentedPipelines> build_segmented_pipelines(const tensor::MetalDevice& device,
                                                                  std::string_view source) {
  register_segmented_kernels();
  tensor::Result<mtl::Rc<mtl::Library>> library = device.new_library_with_source(source);
  if (!library) {
    return tensor::message_error(
        fmt::format("compiling Metal segmented kernels failed: {}", library.error().display()));
  }
  MetalSegmentedPipelines set;
  for (std::size_t k = 0; k < kSegmentedKernelCount; ++k) {
    set.fields[k] =
        QV_TRY(load_kernel_pipeline(**library, *device.device(), kSegmentedKernelNames[k], kSegmentedLoader));
  }
  return set;
}

}  // namespace

tensor::Result<MetalSegmentedPipelines> metal_segmented_pipelines(const tensor::MetalDevice& device) {
  // Never destroyed: the set lives for the process, also while it exits.
  static BuildOnce<MetalSegmentedPipelines>* pipelines = new BuildOnce<MetalSegmentedPipelines>();
  return pipelines->get([&] { return build_segmented_pipelines(device, segmented_source()); });
}

}  // namespace qv::gpu::shaders

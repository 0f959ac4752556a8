#include "gpu/shaders/vector_pipelines.h"

#include <mutex>

#include <fmt/format.h>

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> vector_kernel_table();

void register_vector_kernels() {
  static std::once_flag once;
  std::call_once(once, [] { mtl::register_kernels(vector_kernel_table()); });
}

namespace {

tensor::Result<MetalVectorPipelines> build_vector_pipelines(const tensor::MetalDevice& device,
                                                            std::string_view source) {
  register_vector_kernels();
  tensor::Result<mtl::Rc<mtl::Library>> library = device.new_library_with_source(source);
  if (!library) {
    return tensor::message_error(fmt::format("compiling Metal vector kernels failed: {}", library.error().display()));
  }
  MetalVectorPipelines set;
  for (std::size_t k = 0; k < kVectorKernelCount; ++k) {
    set.fields[k] = QV_TRY(load_kernel_pipeline(**library, *device.device(), kVectorKernelNames[k], kVectorLoader));
  }
  return set;
}

}  // namespace

tensor::Result<MetalVectorPipelines> metal_vector_pipelines(const tensor::MetalDevice& device) {
  // Never destroyed: the set lives for the process, also while it exits.
  static BuildOnce<MetalVectorPipelines>* pipelines = new BuildOnce<MetalVectorPipelines>();
  return pipelines->get([&] { return build_vector_pipelines(device, vector_source()); });
}

}  // namespace qv::gpu::shaders

#include "gpu/shaders/row_create_pipelines.h"

#include <mutex>

#include <fmt/format.h>

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> row_create_kernel_table();

void register_row_create_kernels() {
  static std::once_flag once;
  std::call_once(once, [] { mtl::register_kernels(row_create_kernel_table()); });
}

namespace row_create_pipelines {

tensor::Result<MetalRowCreatePipelines> build(const tensor::MetalDevice& device, std::string_view source) {
  register_row_create_kernels();
  tensor::Result<mtl::Rc<mtl::Library>> library = device.new_library_with_source(source);
  if (!library) {
    return tensor::message_error(
        fmt::format("compiling Metal row CREATE kernels failed: {}", library.error().display()));
  }
  MetalRowCreatePipelines set;
  for (std::size_t k = 0; k < kRowCreateKernelCount; ++k) {
    set.fields[k] =
        QV_TRY(load_kernel_pipeline(**library, *device.device(), kRowCreateKernelNames[k], kRowCreateLoader));
  }
  return set;
}

}  // namespace row_create_pipelines

tensor::Result<MetalRowCreatePipelines> metal_row_create_pipelines(const tensor::MetalDevice& device) {
  // Never destroyed: the set lives for the process, also while it exits.
  static BuildOnce<MetalRowCreatePipelines>* pipelines = new BuildOnce<MetalRowCreatePipelines>();
  return pipelines->get([&] { return row_create_pipelines::build(device, row_create_source()); });
}

}  // namespace qv::gpu::shaders

#include "gpu/shaders/row_program_pipelines.h"

#include <mutex>

#include <fmt/format.h>

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> row_program_kernel_table();

void register_row_program_kernels() {
  static std::once_flag once;
  std::call_once(once, [] { mtl::register_kernels(row_program_kernel_table()); });
}

tensor::Result<MetalRowProgramPipelines> build_row_program_pipelines(const tensor::MetalDevice& device,
                                                                     std::string_view source) {
  register_row_program_kernels();
  tensor::Result<mtl::Rc<mtl::Library>> library = device.new_library_with_source(source);
  if (!library) {
    return tensor::message_error(
        fmt::format("compiling Metal typed-row kernels failed: {}", library.error().display()));
  }
  MetalRowProgramPipelines set;
  for (std::size_t k = 0; k < kRowProgramKernelCount; ++k) {
    set.fields[k] =
        QV_TRY(load_kernel_pipeline(**library, *device.device(), kRowProgramKernelNames[k], kRowProgramLoader));
  }
  return set;
}

tensor::Result<MetalRowProgramPipelines> metal_row_program_pipelines(const tensor::MetalDevice& device) {
  // Never destroyed: the set lives for the process, also while it exits.
  static BuildOnce<MetalRowProgramPipelines>* pipelines = new BuildOnce<MetalRowProgramPipelines>();
  return pipelines->get([&] { return build_row_program_pipelines(device, row_program_source()); });
}

}  // namespace qv::gpu::shaders

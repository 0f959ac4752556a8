#include "gpu/shaders/mutation_pipelines.h"

#include <mutex>

#include <fmt/format.h>

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> mutation_kernel_table();

void register_mutation_kernels() {
  static std::once_flag once;
  std::call_once(once, [] { mtl::register_kernels(mutation_kernel_table()); });
}

namespace {

tensor::Result<MetalMutationPipelines> build_mutation_pipelines(const tensor::MetalDevice& device,
                                                                std::string_view source) {
  register_mutation_kernels();
  tensor::Result<mtl::Rc<mtl::Library>> library = device.new_library_with_source(source);
  if (!library) {
    return tensor::message_error(fmt::format("compiling Metal mutation kernels failed: {}", library.error().display()));
  }
  MetalMutationPipelines set;
  for (std::size_t k = 0; k < kMutationKernelCount; ++k) {
    set.fields[k] = QV_TRY(load_kernel_pipeline(**library, *device.device(), kMutationKernelNames[k], kMutationLoader));
  }
  return set;
}

}  // namespace

tensor::Result<MetalMutationPipelines> metal_mutation_pipelines(const tensor::MetalDevice& device) {
  // Never destroyed: the set lives for the process, also while it exits.
  static BuildOnce<MetalMutationPipelines>* pipelines = new BuildOnce<MetalMutationPipelines>();
  return pipelines->get([&] { return build_mutation_pipelines(device, mutation_source()); });
}

}  // namespace qv::gpu::shaders

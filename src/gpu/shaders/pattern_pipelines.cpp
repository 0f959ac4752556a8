#include "gpu/shaders/pattern_pipelines.h"

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> pattern_kernel_table();

void register_pattern_kernels() { register_table_once<pattern_kernel_table>(); }

tensor::Result<MetalPatternPipelines> build_pattern_pipelines(const tensor::MetalDevice& device,
                                                              std::string_view source) {
  MetalPatternPipelines set;
  QV_CHECK(load_kernel_set(set.fields, device, source, register_pattern_kernels, "pattern", kPatternKernelNames,
                           kPatternLoader));
  return set;
}

tensor::Result<MetalPatternPipelines> metal_pattern_pipelines(const tensor::MetalDevice& device) {
  return process_kernel_set<MetalPatternPipelines>([&] { return build_pattern_pipelines(device, pattern_source()); });
}

}  // namespace qv::gpu::shaders

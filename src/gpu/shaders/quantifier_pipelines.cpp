#include "gpu/shaders/quantifier_pipelines.h"

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> quantifier_kernel_table();

void register_quantifier_kernels() { register_table_once<quantifier_kernel_table>(); }

namespace {

tensor::Result<MetalQuantifierPipelines> build_quantifier_pipelines(const tensor::MetalDevice& device,
                                                                    std::string_view source) {
  MetalQuantifierPipelines set;
  QV_CHECK(load_kernel_set(set.fields, device, source, register_quantifier_kernels, "quantifier",
                           kQuantifierKernelNames, kQuantifierLoader));
  return set;
}

}  // namespace

tensor::Result<MetalQuantifierPipelines> metal_quantifier_pipelines(const tensor::MetalDevice& device) {
  return process_kernel_set<MetalQuantifierPipelines>(
      [&] { return build_quantifier_pipelines(device, quantifier_source()); });
}

}  // namespace qv::gpu::shaders

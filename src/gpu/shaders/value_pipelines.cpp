#include "gpu/shaders/value_pipelines.h"

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> value_kernel_table();

void register_value_kernels() { register_table_once<value_kernel_table>(); }

tensor::Result<MetalValuePipelines> build_value_pipelines(const tensor::MetalDevice& device, std::string_view source) {
  MetalValuePipelines set;
  QV_CHECK(
      load_kernel_set(set.fields, device, source, register_value_kernels, "value", kValueKernelNames, kValueLoader));
  for (std::size_t k = 0; k < kValueKernelCount; ++k) {
    if (set.fields[k]->max_total_threads_per_threadgroup() < 256) {
      return tensor::message_error("selected Metal device cannot run 256-thread value groups");
    }
  }
  return set;
}

tensor::Result<MetalValuePipelines> metal_value_pipelines(const tensor::MetalDevice& device) {
  return process_kernel_set<MetalValuePipelines>([&] { return build_value_pipelines(device, value_source()); });
}

}  // namespace qv::gpu::shaders

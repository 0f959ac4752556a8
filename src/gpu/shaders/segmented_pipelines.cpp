#include "gpu/shaders/segmented_pipelines.h"

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> segmented_kernel_table();

void register_segmented_kernels() { register_table_once<segmented_kernel_table>(); }

namespace {

tensor::Result<MetalSegmentedPipelines> build_segmented_pipelines(const tensor::MetalDevice& device,
                                                                  std::string_view source) {
  MetalSegmentedPipelines set;
  QV_CHECK(load_kernel_set(set.fields, device, source, register_segmented_kernels, "segmented", kSegmentedKernelNames,
                           kSegmentedLoader));
  return set;
}

}  // namespace

tensor::Result<MetalSegmentedPipelines> metal_segmented_pipelines(const tensor::MetalDevice& device) {
  return process_kernel_set<MetalSegmentedPipelines>(
      [&] { return build_segmented_pipelines(device, segmented_source()); });
}

}  // namespace qv::gpu::shaders

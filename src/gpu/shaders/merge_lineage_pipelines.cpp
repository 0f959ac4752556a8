#include "gpu/shaders/merge_lineage_pipelines.h"

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> merge_lineage_kernel_table();

void register_merge_lineage_kernels() { register_table_once<merge_lineage_kernel_table>(); }

namespace merge_lineage_pipelines {

tensor::Result<MetalMergeLineagePipelines> build(const tensor::MetalDevice& device, std::string_view source) {
  MetalMergeLineagePipelines set;
  QV_CHECK(load_kernel_set(set.fields, device, source, register_merge_lineage_kernels, "MERGE lineage",
                           kMergeLineageKernelNames, kMergeLineageLoader));
  return set;
}

}  // namespace merge_lineage_pipelines

tensor::Result<MetalMergeLineagePipelines> metal_merge_lineage_pipelines(const tensor::MetalDevice& device) {
  return process_kernel_set<MetalMergeLineagePipelines>(
      [&] { return merge_lineage_pipelines::build(device, merge_lineage_source()); });
}

}  // namespace qv::gpu::shaders

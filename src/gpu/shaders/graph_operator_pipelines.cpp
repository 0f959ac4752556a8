#include "gpu/shaders/graph_operator_pipelines.h"

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> graph_operator_kernel_table();

void register_graph_operator_kernels() { register_table_once<graph_operator_kernel_table>(); }

tensor::Result<MetalGraphOperatorPipelines> build_graph_operator_pipelines(const tensor::MetalDevice& device,
                                                                           std::string_view source) {
  MetalGraphOperatorPipelines set;
  QV_CHECK(load_kernel_set(set.fields, device, source, register_graph_operator_kernels, "graph operator",
                           kGraphOperatorKernelNames, kGraphOperatorLoader));
  return set;
}

tensor::Result<const MetalGraphOperatorPipelines*> metal_graph_operator_pipeline_set(
    const tensor::MetalDevice& device) {
  return process_kernel_set_shared<MetalGraphOperatorPipelines>(
      [&] { return build_graph_operator_pipelines(device, graph_operator_source()); });
}

tensor::Result<MetalGraphOperatorPipelines> metal_graph_operator_pipelines(const tensor::MetalDevice& device) {
  tensor::Result<const MetalGraphOperatorPipelines*> set = metal_graph_operator_pipeline_set(device);
  if (!set) return std::unexpected(std::move(set.error()));
  return **set;
}

}  // namespace qv::gpu::shaders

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

tensor::Result<MetalGraphOperatorPipelines> metal_graph_operator_pipelines(const tensor::MetalDevice& device) {
  return process_kernel_set<MetalGraphOperatorPipelines>(
      [&] { return build_graph_operator_pipelines(device, graph_operator_source()); });
}

}  // namespace qv::gpu::shaders

#include "gpu/shaders/graph_pipelines.h"

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> graph_kernel_table();

namespace {
void register_graph_kernels() { register_table_once<graph_kernel_table>(); }
}  // namespace

tensor::Result<MetalGraphPipelines> build_graph_pipelines(const tensor::MetalDevice& device, std::string_view source) {
  MetalGraphPipelines set;
  QV_CHECK(
      load_kernel_set(set.fields, device, source, register_graph_kernels, "graph", kGraphKernelNames, kGraphLoader));
  for (const PipelineRef& p : set.fields) {
    if (p->max_total_threads_per_threadgroup() < 256) {
      return tensor::message_error("selected Metal device cannot run 256-thread graph groups");
    }
  }
  return set;
}

tensor::Result<MetalGraphPipelines> metal_graph_pipelines(const tensor::MetalDevice& device) {
  return process_kernel_set<MetalGraphPipelines>([&] { return build_graph_pipelines(device, graph_source()); });
}

}  // namespace qv::gpu::shaders

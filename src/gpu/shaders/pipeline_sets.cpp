#include "gpu/shaders/pipeline_sets.h"

#include <algorithm>
#include <fmt/format.h>

#include "gpu/shaders/build_once.h"

namespace qv::gpu::shaders {

std::span<const mtl::KernelEntry> operator_kernel_table();

void register_operator_kernels() { register_table_once<operator_kernel_table>(); }

tensor::Result<PipelineRef> load_kernel_pipeline(const mtl::Library& library, mtl::Device& device,
                                                 std::string_view name, const LoaderMessages& messages) {
  tensor::Result<mtl::Rc<mtl::Function>> function = tensor::MetalDevice::new_function(library, name);
  if (!function) {
    return tensor::message_error(fmt::format(fmt::runtime(messages.lookup), name, function.error().display()));
  }
  mtl::Error error;
  error.domain = "MTLComputePipelineErrorDomain";
  error.localized_description = "pipeline creation failed";
  PipelineRef pipeline = device.new_compute_pipeline_state(*function, &error);
  if (!pipeline) return tensor::message_error(fmt::format(fmt::runtime(messages.create), name, error.description()));
  return pipeline;
}

tensor::Result<MetalSortPipelines> build_sort_pipelines(const tensor::MetalDevice& device, std::string_view source) {
  MetalSortPipelines set;
  QV_CHECK(
      load_kernel_set(set.fields, device, source, register_operator_kernels, "sort", kSortKernelNames, kSortLoader));
  for (std::size_t k = 0; k < kSortKernelCount; ++k) {
    const bool unchecked = std::find(kSortUncheckedWidth.begin(), kSortUncheckedWidth.end(),
                                     static_cast<SortKernel>(k)) != kSortUncheckedWidth.end();
    if (!unchecked && set.fields[k]->max_total_threads_per_threadgroup() < 256) {
      return tensor::message_error("selected Metal device cannot run 256-thread sort groups");
    }
  }
  return set;
}

tensor::Result<MetalSortPipelines> metal_sort_pipelines(const tensor::MetalDevice& device) {
  return process_kernel_set<MetalSortPipelines>([&] { return build_sort_pipelines(device, operator_source()); });
}

}  // namespace qv::gpu::shaders

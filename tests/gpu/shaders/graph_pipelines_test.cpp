#include <gtest/gtest.h>

#include <string>

#include "gpu/shaders/graph_pipelines.h"

namespace qv::gpu::shaders {
std::span<const mtl::KernelEntry> graph_kernel_table();
namespace {

tensor::MetalDevice device_with(std::uint64_t max_threads) {
  mtl::DeviceOptions o;
  o.max_threads_per_threadgroup = max_threads;
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

// One pipeline per kernel in table order, built once and then copied; the
// graph kernels have no barriers, so none runs on fibers.
TEST(GraphPipelines, OneSetPerProcessInTableOrder) {
  for (const mtl::KernelEntry& k : graph_kernel_table()) EXPECT_FALSE(k.barriers) << k.name;
  auto first = metal_graph_pipelines(device_with(1024));
  ASSERT_TRUE(first) << first.error().display();
  auto second = metal_graph_pipelines(device_with(64));
  ASSERT_TRUE(second);
  for (std::size_t k = 0; k < kGraphKernelCount; ++k) {
    EXPECT_TRUE(first->fields[k].same(second->fields[k])) << k;
    EXPECT_EQ(first->fields[k]->name(), kGraphKernelNames[k]);
  }
}

TEST(GraphPipelines, FailuresNameTheStep) {
  auto narrow = build_graph_pipelines(device_with(255), graph_source());
  ASSERT_FALSE(narrow);
  EXPECT_EQ(narrow.error().display(), "selected Metal device cannot run 256-thread graph groups");
  // A text without the last kernel of the table.
  std::string text(graph_source());
  text.resize(text.rfind("kernel void qv_graph_louvain_coarsen"));
  auto missing = build_graph_pipelines(device_with(1024), text);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display().rfind("loading Metal graph kernel qv_graph_louvain_coarsen failed: ", 0), 0u)
      << missing.error().display();
}

}  // namespace
}  // namespace qv::gpu::shaders

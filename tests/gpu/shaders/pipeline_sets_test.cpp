#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "gpu/shaders/build_once.h"
#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu::shaders {
std::span<const mtl::KernelEntry> operator_kernel_table();
namespace {

// Every operator kernel with barriers is split at them when built, none left
// to run lane by lane on fibers (many times slower).
TEST(PipelineSets, OperatorKernelsWithBarriersAreSplit) {
  std::size_t with_barriers = 0;
  for (const mtl::KernelEntry& k : operator_kernel_table()) {
    if (!k.barriers) continue;
    ++with_barriers;
    EXPECT_TRUE(k.phased) << k.name;
  }
  EXPECT_EQ(with_barriers, 3u);
}

tensor::MetalDevice device_with(std::uint64_t max_threads) {
  mtl::DeviceOptions o;
  o.max_threads_per_threadgroup = max_threads;
  return tensor::MetalDevice::over(mtl::Device::create(o));
}

TEST(PipelineSets, TheOperatorSetIsBuiltOnceAndCopied) {
  const tensor::MetalDevice d = device_with(1024);
  auto first = metal_sort_pipelines(d);
  ASSERT_TRUE(first) << first.error().display();
  auto second = metal_sort_pipelines(device_with(64));  // a later device gets the cached set
  ASSERT_TRUE(second);
  for (std::size_t k = 0; k < kSortKernelCount; ++k) {
    EXPECT_TRUE(first->fields[k].same(second->fields[k])) << k;
    EXPECT_EQ(first->fields[k]->name(), kSortKernelNames[k]);
  }
}

TEST(PipelineSets, FailuresNameTheStepAndTheKernel) {
  const tensor::MetalDevice d = device_with(1024);
  std::string source(operator_source());
  const std::size_t at = source.find("kernel void qv_integer_bound(");
  ASSERT_NE(at, std::string::npos);
  source.replace(at, 29, "kernel void qv_integer_bounx(");  // also no longer built: a compile error
  auto r = build_sort_pipelines(d, source);
  ASSERT_FALSE(r);
  EXPECT_EQ(
      r.error().display().rfind("compiling Metal sort kernels failed: Error while loading library: program_source:", 0),
      0u)
      << r.error().display();

  // Cut the kernel out: the first missing name in table order is reported.
  source = std::string(operator_source());
  const std::size_t start = source.find("kernel void qv_integer_bound(");
  const std::size_t end = source.find("kernel void qv_integer_bound_ranges(");
  source.erase(start, end - start);
  r = build_sort_pipelines(d, source);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "loading Metal sort kernel qv_integer_bound failed: Error while loading function: qv_integer_bound");

  r = build_sort_pipelines(device_with(255), operator_source());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "selected Metal device cannot run 256-thread sort groups");
  EXPECT_TRUE(build_sort_pipelines(device_with(256), operator_source()));
  EXPECT_EQ(tensor::tensor_error(r.error()).code(), types::ErrorCode::GpuAdmissionFailure);
}

TEST(BuildOnce, RacingBuildersAllGetTheWinner) {
  BuildOnce<std::shared_ptr<int>> cell;
  std::atomic<int> builds{0};
  std::vector<std::shared_ptr<int>> got(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      got[t] = *cell.get(
          [&]() -> tensor::Result<std::shared_ptr<int>> { return std::make_shared<int>(builds.fetch_add(1)); });
    });
  }
  for (auto& t : threads) t.join();
  for (const auto& g : got) EXPECT_EQ(g, got[0]);
  EXPECT_GE(builds.load(), 1);

  BuildOnce<int> failing(true);
  EXPECT_FALSE(failing.get([]() -> tensor::Result<int> { return tensor::message_error("no"); }));
  EXPECT_FALSE(failing.filled());  // a later call tries again
  EXPECT_EQ(*failing.get([]() -> tensor::Result<int> { return 5; }), 5);
  EXPECT_EQ(*failing.get([]() -> tensor::Result<int> { return 6; }), 5);
}

// The shared read is the cell's own product: the same one every call,
// built once, with no reference taken on it (a set's pipelines are not
// retained a run); a copy is a clone of it. A failed build leaves the cell
// empty for the next call.
TEST(BuildOnce, SharedReadsTheOneProductWithoutAReference) {
  BuildOnce<std::shared_ptr<int>> cell;
  int builds = 0;
  const auto build = [&]() -> tensor::Result<std::shared_ptr<int>> {
    ++builds;
    return std::make_shared<int>(7);
  };
  const std::shared_ptr<int>* first = *cell.get_shared(build);
  EXPECT_EQ(*cell.get_shared(build), first);
  EXPECT_EQ(first->use_count(), 1);
  {
    const std::shared_ptr<int> copy = *cell.get(build);
    EXPECT_EQ(copy, *first);
    EXPECT_EQ(first->use_count(), 2);
  }
  EXPECT_EQ(builds, 1);

  BuildOnce<int> failing(true);
  EXPECT_FALSE(failing.get_shared([]() -> tensor::Result<int> { return tensor::message_error("no"); }));
  EXPECT_FALSE(failing.filled());
  EXPECT_EQ(**failing.get_shared([]() -> tensor::Result<int> { return 5; }), 5);
  EXPECT_EQ(*failing.get([]() -> tensor::Result<int> { return 6; }), 5);
}

}  // namespace
}  // namespace qv::gpu::shaders

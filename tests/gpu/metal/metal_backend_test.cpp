#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "gpu/metal/metal_backend.h"

namespace qv::gpu {
namespace {

using types::ErrorCode;

execution::DeviceMemoryGovernor governor(std::uint64_t limit = UINT64_MAX) {
  return execution::DeviceMemoryGovernor(limit, 0);
}

TEST(MetalFactory, KindsAndTheirErrors) {
  auto cpu = gpu::create_execution_backend_with_governor(7, 0, governor());
  ASSERT_TRUE(cpu);
  EXPECT_EQ((*cpu)->kind(), execution::BackendKind::Cpu);
  auto metal = gpu::create_execution_backend_with_governor(0, 1, governor());
  ASSERT_TRUE(metal) << metal.error().message();
  EXPECT_EQ((*metal)->kind(), execution::BackendKind::Metal);
  for (std::uint8_t kind : {2, 9}) {
    auto cuda = gpu::create_execution_backend_with_governor(0, kind, governor());
    ASSERT_FALSE(cuda);
    EXPECT_EQ(cuda.error().code(), ErrorCode::GpuAdmissionFailure);
    EXPECT_EQ(cuda.error().message(), "CUDA support is not enabled");
  }
  auto beyond = gpu::create_execution_backend_with_governor(1, 1, governor());
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(beyond.error().message(), "Metal device ordinal 1 is unavailable; detected 1 device(s)");
  auto wide = MetalBackend::with_governor(std::uint64_t{1} << 32, governor());
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "Metal device ordinal exceeds u32");
}

TEST(MetalFactory, TheWorkingSetCapsTheGovernor) {
  auto backend = MetalBackend::with_governor(0, governor());
  ASSERT_TRUE(backend);
  const std::uint64_t ws = (*backend)->working_set_bytes();
  EXPECT_GT(ws, 0u);
  EXPECT_LE((*backend)->available_query_scratch_bytes(), ws);
  // A smaller limit stays as it was.
  auto small = MetalBackend::with_governor(0, governor(1 << 20));
  ASSERT_TRUE(small);
  EXPECT_EQ((*small)->available_query_scratch_bytes(), 1u << 20);
}

TEST(MetalFactory, EachBackendHasItsOwnDeviceObjectAndGate) {
  auto a = MetalBackend::with_governor(0, governor());
  auto b = MetalBackend::with_governor(0, governor());
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->device().id(), (*b)->device().id());
  EXPECT_NE(&(*a)->gate(), &(*b)->gate());
  EXPECT_EQ(&(*a)->gate(), metal_device_gate(tensor::Device::metal((*a)->device())));
  EXPECT_EQ(metal_device_gate(tensor::Device::cpu()), nullptr);
}

TEST(MetalBackendOnThisDevice, HoldsNoImageSoStatementsStayOnTheHost) {
  auto backend = *MetalBackend::with_governor(0, governor());
  const types::ProjectId project{};
  EXPECT_FALSE(backend->resident_bookmark(project));
  EXPECT_FALSE(backend->resident_graph_revision(project));
  EXPECT_FALSE(backend->shared_project_backing(project));
  EXPECT_TRUE(backend->evict_project(project));
  const types::CancellationToken cancel;
  auto scan = backend->scan_nodes(project, std::nullopt, types::LayerMask::all(), cancel);
  ASSERT_FALSE(scan);
  EXPECT_EQ(scan.error().code(), ErrorCode::GpuAdmissionFailure);
  EXPECT_EQ(scan.error().message(),
            "project " + project.to_string() + " has no complete Metal-resident image");
  EXPECT_EQ(backend->gate().held_by_me(), 0u);  // released on the failure path
  EXPECT_FALSE(backend->pin_project(project));
}

TEST(DeviceGate, ReentersOnItsThreadAndExcludesOthers) {
  DeviceGate gate;
  gate.lock();
  gate.lock();  // the same thread enters again
  EXPECT_EQ(gate.held_by_me(), 2u);
  std::atomic<bool> entered{false};
  std::thread other([&] {
    GateHold hold(gate);
    entered = true;
  });
  gate.unlock();
  EXPECT_FALSE(entered.load());  // still held once
  gate.unlock();
  other.join();
  EXPECT_TRUE(entered.load());
  EXPECT_EQ(gate.held_by_me(), 0u);
}

TEST(MetalDevices, ResolvingTensorDevices) {
  auto automatic = resolve_tensor_device(0, 0, ErrorCode::EmbeddingUnavailable);
  ASSERT_TRUE(automatic);
  EXPECT_TRUE(automatic->device.is_metal());
  EXPECT_TRUE(automatic->accelerated);
  EXPECT_EQ(automatic->precision, ComputePrecision::Half);
  auto cpu = resolve_tensor_device(1, 5, ErrorCode::EmbeddingUnavailable);
  ASSERT_TRUE(cpu);
  EXPECT_TRUE(cpu->device.is_cpu());
  EXPECT_EQ(cpu->precision, ComputePrecision::Single);
  auto missing = resolve_tensor_device(2, 3, ErrorCode::EmbeddingUnavailable);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().code(), ErrorCode::EmbeddingUnavailable);
  EXPECT_EQ(missing.error().message(),
            "Metal device 3 is unavailable: Metal device ordinal 3 is unavailable; detected 1 device(s)");
  EXPECT_EQ(resolve_tensor_device(3, 1, ErrorCode::EmbeddingUnavailable).error().message(),
            "CUDA device 1 was requested but CUDA is not compiled in");
  const auto free = host_available_bytes();
  ASSERT_TRUE(free);
  EXPECT_GT(*free, 0u);
}

}  // namespace
}  // namespace qv::gpu

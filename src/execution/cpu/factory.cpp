#include "execution/backend/execution_backend.h"
#include "execution/cpu/cpu_backend.h"

namespace qv::execution {

namespace {

// Lists the Metal devices this layer can open: none; the gpu layer's
// factory is the one that opens the Metal backend.
std::size_t metal_device_count() { return 0; }

}  // namespace

types::Result<std::unique_ptr<ExecutionBackend>> create_execution_backend_with_governor(std::uint32_t ordinal,
                                                                                        std::uint8_t kind,
                                                                                        DeviceMemoryGovernor governor) {
  switch (kind) {
    case 0: return std::make_unique<CpuBackend>(std::move(governor));
    case 1: {
      // Opening the device is the first step that can fail; without Metal
      // there is no device at any ordinal.
      return types::fail(types::ErrorCode::GpuAdmissionFailure,
                         "Metal device ordinal {} is unavailable; detected {} device(s)", ordinal,
                         metal_device_count());
    }
    default: return types::fail(types::ErrorCode::GpuAdmissionFailure, "CUDA support is not enabled");
  }
}

}  // namespace qv::execution

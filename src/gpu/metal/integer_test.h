#pragma once
// Computed tests of integer arithmetic on the device: a node's integer
// properties and integer constants through unary minus, abs and
// + - * / %, compared at the end with an integer or a float, with the
// host's checked arithmetic. A row where the host's arithmetic fails (an
// overflow, a division or modulo by zero) fails the run with
// GpuAdmissionFailure, as the CPU reference leaves such a row to the host.

#include <cstdint>
#include <optional>
#include <vector>

#include "execution/backend/resident_pipeline.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/device_work.h"

namespace qv::gpu {

// One step of the lowered program, as the kernel reads it.
struct DeviceIntegerStep {
  std::uint32_t kind = 0;  // see qv_node_pipeline_integer_test
  std::uint32_t slot = 0;
  std::int64_t operand = 0;
};

struct DeviceIntegerTest {
  execution::ResidentNodeBinding binding;
  // The properties the program reads, slot by slot (one or two).
  std::vector<types::PropertyId> properties;
  std::vector<DeviceIntegerStep> steps;
};

// The lowered program, or none where the test is not integer arithmetic
// over one node's integer columns (or keys no column holds) the device
// carries.
std::optional<DeviceIntegerTest> device_integer_test(
    const GpuResident& image, const execution::ResidentPropertyFilterInstruction::Compute& compute);

// The truth column (0 null, 1 false, 2 true) of the test at the rows;
// runs the batch.
types::Result<mtl::Rc<mtl::Buffer>> integer_test_truth(DeviceWork& work, const GpuResident& image,
                                                       const DeviceIntegerTest& test, const BoundColumn& rows);

}  // namespace qv::gpu

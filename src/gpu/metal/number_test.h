#pragma once
// Computed tests of arithmetic on the device: a node's integer and float
// properties and number constants through unary minus, abs and + - * / %,
// compared at the end, with the host's arithmetic (integers checked,
// floats IEEE, integers and floats compared exactly). A row where the
// host's arithmetic fails (an overflow, a division or modulo by zero)
// fails the run with GpuAdmissionFailure, as the CPU reference leaves such
// a row to the host.

#include <cstdint>
#include <optional>
#include <vector>

#include "execution/backend/resident_pipeline.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/device_work.h"

namespace qv::gpu {

// One step of the lowered program, as the kernel reads it.
struct DeviceNumberStep {
  std::uint32_t kind = 0;  // see qv_node_pipeline_number_test
  std::uint32_t slot = 0;
  std::int64_t operand = 0;
};

struct DeviceNumberTest {
  execution::ResidentNodeBinding binding;
  // The relationship column read in place of the binding's node, where the
  // properties are a relationship's.
  std::optional<std::uint16_t> relationship;
  // The properties the program reads, slot by slot (at most two), and
  // whether each is held as floats.
  std::vector<types::PropertyId> properties;
  std::vector<bool> floats;
  std::vector<DeviceNumberStep> steps;
};

// The lowered program, or none where the test is not arithmetic over one
// node's or one relationship's integer and float columns (or keys no
// column holds) and number
// constants, ending in its one comparison.
std::optional<DeviceNumberTest> device_number_test(
    const GpuResident& image, const execution::ResidentPropertyFilterInstruction::Compute& compute);

// The truth column (0 null, 1 false, 2 true) of the test at the rows;
// runs the batch.
types::Result<mtl::Rc<mtl::Buffer>> number_test_truth(DeviceWork& work, const GpuResident& image,
                                                      const DeviceNumberTest& test, const BoundColumn& rows);

}  // namespace qv::gpu

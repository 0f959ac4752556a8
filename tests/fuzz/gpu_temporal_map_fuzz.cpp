// Temporal map and truncation packets through the device's kernels beside
// the CPU reference: the first byte picks the constructor (its low bits,
// date to duration) and the kernel (bit 3: truncation; bit 4: a program of
// the map and a read of its duration field in bits 5-6), the rest is the
// packet. The device's value equals the reference's, or the
// device refuses the row and the host answers it; never a crash.

#include <vector>

#include "execution/cpu/cpu_temporal_value.h"
#include "fuzz_check.h"
#include "gpu/metal/temporal_programs.h"
#include "gpu/mtl/device.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  using Family = execution::ResidentTemporalValueFunction;
  if (size == 0) return 0;
  static const auto* device = [] {
    gpu::mtl::DeviceOptions o;
    o.strict = true;
    return new gpu::tensor::MetalDevice(gpu::tensor::MetalDevice::over(gpu::mtl::Device::create(o)));
  }();
  const auto family = static_cast<Family>((data[0] & 7) % 6);
  const bool truncate = (data[0] & 8) != 0;
  std::vector<std::uint8_t> bytes(data + 1, data + size);
  std::vector<execution::ResidentTemporalValueInvocation> rows(1);
  rows[0].function = family;
  if (truncate) {
    rows[0].input = execution::temporal_input::Truncate{std::move(bytes)};
  } else {
    rows[0].input = execution::temporal_input::Map{std::move(bytes)};
  }
  if (!truncate && (data[0] & 16) != 0) {
    execution::ResidentTemporalValueProgramRequest request;
    request.invocations = {
        {Family::Duration, std::move(rows[0].input)},
        {Family::Duration, execution::temporal_input::DurationProperty{
                               0, static_cast<execution::ResidentTemporalDurationProperty>((data[0] >> 5) & 3)}}};
    request.output_registers = {1, 0};
    const auto program = gpu::device_temporal_value_program(*device, request, {});
    const auto reference = execution::execute_cpu_temporal_value_program(request, {});
    if (!program) {
      QV_FUZZ_CHECK(program.error().code() == types::ErrorCode::GpuAdmissionFailure);
      return 0;
    }
    QV_FUZZ_CHECK(reference.has_value() && *program == *reference);
    return 0;
  }
  const auto got = truncate ? gpu::device_temporal_truncate_batch(*device, rows, {})
                            : gpu::device_temporal_map_batch(*device, rows, family, {});
  if (!got) {
    QV_FUZZ_CHECK(got.error().code() == types::ErrorCode::GpuAdmissionFailure);
    return 0;
  }
  const auto want = execution::evaluate_resident_temporal_invocation(rows[0], {}, 0);
  QV_FUZZ_CHECK(want.has_value());
  QV_FUZZ_CHECK(got->size() == 1 && got->front() == *want);
  return 0;
}

// Durations between two values built from maps, on the device beside the
// CPU reference. The first byte gives the left value's constructor (low 3
// bits, date to duration), the mode (bits 3-4) and the field read of the
// result (bits 5-6); the second the right value's constructor (low 3 bits)
// and the operator the two values and the duration compare under (the rest,
// modulo six); then each
// value's fields, two bytes of year and one byte for each other field, out
// of range at times. The device's values equal the reference's, or the
// device refuses the program and the host answers it; never a crash.

#include <vector>

#include "execution/cpu/cpu_temporal_value.h"
#include "fuzz_check.h"
#include "gpu/metal/temporal_programs.h"
#include "gpu/mtl/device.h"

namespace {

using Family = qv::execution::ResidentTemporalValueFunction;

void put(std::vector<std::uint8_t>& b, const void* p, std::size_t n) {
  const auto* c = static_cast<const std::uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}

// The fields a constructor takes, from eight bytes at `f`.
std::vector<std::uint8_t> packet(Family family, const std::uint8_t* f) {
  const std::int64_t year = static_cast<std::int64_t>(f[0] | (f[1] << 8)) * 9 - 262'144;
  const std::int64_t date[][2] = {{1, year}, {2, f[2] % 14}, {3, f[3] % 33}};
  const std::int64_t clock[][2] = {{9, f[4] % 25}, {10, f[5] % 61}, {11, f[6] % 61}, {14, f[7] * 3'921'569}};
  std::vector<std::uint8_t> b = {1, 0};
  auto field = [&](std::int64_t key, std::int64_t value) {
    b.push_back(static_cast<std::uint8_t>(key));
    b.push_back(1);
    put(b, &value, 8);
    ++b[1];
  };
  if (family == Family::Duration) {
    field(24, year);
    field(30, f[7] * 3'921'569);
    return b;
  }
  if (family != Family::LocalTime && family != Family::Time)
    for (const auto& [k, v] : date) field(k, v);
  if (family != Family::Date)
    for (const auto& [k, v] : clock) field(k, v);
  return b;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  namespace in = execution::temporal_input;
  if (size < 18) return 0;
  static const auto* device = [] {
    gpu::mtl::DeviceOptions o;
    o.strict = true;
    return new gpu::tensor::MetalDevice(gpu::tensor::MetalDevice::over(gpu::mtl::Device::create(o)));
  }();
  const auto left = static_cast<Family>((data[0] & 7) % 6);
  const auto right = static_cast<Family>((data[1] & 7) % 6);
  execution::ResidentTemporalValueProgramRequest request;
  request.invocations = {
      {left, in::Map{packet(left, data + 2)}},
      {right, in::Map{packet(right, data + 10)}},
      {Family::Duration,
       in::DurationBetween{static_cast<execution::ResidentTemporalDurationMode>((data[0] >> 3) & 3), 0, 1}},
      {Family::Duration,
       in::DurationProperty{2, static_cast<execution::ResidentTemporalDurationProperty>((data[0] >> 5) & 3)}},
      {left, in::Comparison{static_cast<execution::CompareOp>((data[1] >> 3) % 6), 0, 1}},
      {Family::Duration, in::Comparison{static_cast<execution::CompareOp>((data[1] >> 3) % 6), 2, 2}},
  };
  const auto program = gpu::device_temporal_value_program(*device, request, {});
  const auto reference = execution::execute_cpu_temporal_value_program(request, {});
  if (!program) {
    QV_FUZZ_CHECK(program.error().code() == types::ErrorCode::GpuAdmissionFailure);
    return 0;
  }
  QV_FUZZ_CHECK(reference.has_value() && *program == *reference);
  return 0;
}

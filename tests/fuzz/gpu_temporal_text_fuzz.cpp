// Temporal texts through the device's text kernel beside the CPU reference:
// the first byte picks the constructor (its low bits, date to duration; bit
// 3 adds a second row, a date of the same text, so one batch holds two
// rows; bit 4 adds toString of the first row's value; bit 5, for a date to
// a datetime, a truncation of the text to the day), the rest is the text. The device's values equal the reference's,
// datetimes in named zones placed through its zone table included; only a
// named zone's wall clock on the table's last day and a duration whose sums
// leave 64 bits (which needs a number of seven digits or more) are refused,
// for the host; never a crash.

#include <algorithm>
#include <string>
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
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  execution::ResidentTemporalValueProgramRequest request;
  request.invocations.push_back({family, execution::temporal_input::String{text}});
  if ((data[0] & 8) != 0) request.invocations.push_back({Family::Date, execution::temporal_input::String{text}});
  if ((data[0] & 16) != 0) request.invocations.push_back({family, execution::temporal_input::ToString{0}});
  if ((data[0] & 32) != 0 && family != Family::Duration) {
    // The packet: version 1, the unit "day", the source's constructor, the
    // text, no fields set.
    std::vector<std::uint8_t> packet = {1, 1, 3, 0, 0, 0, 'd', 'a', 'y', static_cast<std::uint8_t>(family), 1};
    const auto n = static_cast<std::uint32_t>(text.size());
    for (int k = 0; k < 4; ++k) packet.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
    packet.insert(packet.end(), text.begin(), text.end());
    packet.insert(packet.end(), {0, 0, 0, 0, 0});
    request.invocations.push_back({family, execution::temporal_input::Truncate{std::move(packet)}});
  }
  const auto program = gpu::device_temporal_value_program(*device, request, {});
  const auto reference = execution::execute_cpu_temporal_value_program(request, {});
  if (!reference) {
    // A program the checks reject fails alike on both.
    QV_FUZZ_CHECK(!program && program.error().code() == reference.error().code());
    return 0;
  }
  if (!program) {
    QV_FUZZ_CHECK(program.error().code() == types::ErrorCode::GpuAdmissionFailure);
    // Left to the host: a datetime in a named zone (the table's last day), a
    // duration of a wide number.
    if (family == Family::Duration) {
      std::size_t run = 0, longest = 0;
      for (const char c : text) longest = std::max(longest, run = c >= '0' && c <= '9' ? run + 1 : 0);
      QV_FUZZ_CHECK(longest >= 7);
    } else {
      QV_FUZZ_CHECK(family == Family::DateTime && !text.empty() && text.back() == ']');
    }
    return 0;
  }
  QV_FUZZ_CHECK(*program == *reference);
  return 0;
}

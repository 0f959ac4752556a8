// Temporal texts through the device's text kernel beside the CPU reference:
// the first byte picks the constructor (its low bits, date to datetime; bit
// 3 adds a second row, a date of the same text, so one batch holds two
// rows), the rest is the text. The device's values equal the reference's,
// or the device refuses the program and the host answers it; never a crash.

#include <string>
#include <vector>

#include "execution/cpu/cpu_temporal_value.h"
#include "execution/temporal/iso_text.h"
#include "fuzz_check.h"
#include "gpu/metal/temporal_programs.h"
#include "gpu/mtl/device.h"

namespace {

// Whether the kernel's reading (the host's diagnostic grammar) takes the text
// otherwise than the reference did.
bool reading_differs(qv::execution::ResidentTemporalValueFunction family, const std::string& text,
                     const qv::execution::ResidentTemporalValue& reference) {
  using namespace qv::execution;
  using Family = ResidentTemporalValueFunction;
  const bool took = !std::holds_alternative<temporal_value::InvalidArgument>(reference);
  auto fits = [](const ClockParts& c) {
    return std::int64_t(c.seconds) * 1'000'000'000 + c.nanos < 86'400'000'000'000;
  };
  switch (family) {
    case Family::Date: return parse_iso_civil_date(text).has_value() != took;
    case Family::LocalTime: {
      auto c = parse_local_time(text);
      return (c && fits(*c)) != took;
    }
    case Family::Time: {
      auto c = parse_time_with_offset(text);
      return (c && fits(c->clock)) != took;
    }
    case Family::LocalDateTime: return parse_iso_local_datetime(text).has_value() != took;
    case Family::DateTime: return parse_datetime_text(text).has_value() != took;
    case Family::Duration: return true;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  using Family = execution::ResidentTemporalValueFunction;
  if (size == 0) return 0;
  static const auto* device = [] {
    gpu::mtl::DeviceOptions o;
    o.strict = true;
    return new gpu::tensor::MetalDevice(gpu::tensor::MetalDevice::over(gpu::mtl::Device::create(o)));
  }();
  const auto family = static_cast<Family>((data[0] & 7) % 5);
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  execution::ResidentTemporalValueProgramRequest request;
  request.invocations.push_back({family, execution::temporal_input::String{text}});
  if ((data[0] & 8) != 0) request.invocations.push_back({Family::Date, execution::temporal_input::String{text}});
  const auto program = gpu::device_temporal_value_program(*device, request, {});
  const auto reference = execution::execute_cpu_temporal_value_program(request, {});
  if (!reference) {
    // A program the checks reject fails alike on both.
    QV_FUZZ_CHECK(!program && program.error().code() == reference.error().code());
    return 0;
  }
  if (!program) {
    QV_FUZZ_CHECK(program.error().code() == types::ErrorCode::GpuAdmissionFailure);
    // Left to the host: a datetime in a named zone, and a text the kernel's
    // reading would take or refuse otherwise than the reference.
    const bool named = family == Family::DateTime && !text.empty() && text.back() == ']';
    QV_FUZZ_CHECK(named || reading_differs(family, text, (*reference)[0]) ||
                  (request.invocations.size() == 2 && reading_differs(Family::Date, text, (*reference)[1])));
    return 0;
  }
  QV_FUZZ_CHECK(*program == *reference);
  return 0;
}

// Datetime maps in named zones through the device beside the CPU reference.
// The first byte picks the zone (low 4 bits, from a list that also holds an
// unknown name, a misspelt one and a fixed offset); with bit 4 set the rest
// is the map packet itself,
// otherwise it gives the wall clock's fields, two bytes of year from 1700
// and one byte for each other field, out of range at times. The device's
// values equal the reference's, or the device refuses the program and the
// host answers it; never a crash.

#include <cstring>
#include <string_view>
#include <vector>

#include "execution/cpu/cpu_temporal_value.h"
#include "fuzz_check.h"
#include "gpu/metal/temporal_programs.h"
#include "gpu/mtl/device.h"

namespace {

void put(std::vector<std::uint8_t>& b, const void* p, std::size_t n) {
  const auto* c = static_cast<const std::uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}

std::vector<std::uint8_t> wall_clock(const std::uint8_t* f, std::size_t n, std::string_view zone) {
  auto at = [&](std::size_t i) -> std::int64_t { return i < n ? f[i] : 0; };
  const std::int64_t fields[][2] = {{1, 1700 + (at(0) | (at(1) << 8)) % 560},
                                    {2, at(2) % 14},
                                    {3, at(3) % 33},
                                    {9, at(4) % 25},
                                    {10, at(5) % 61},
                                    {11, at(6) % 61},
                                    {14, at(7) * 3'921'569}};
  std::vector<std::uint8_t> b = {1, static_cast<std::uint8_t>(std::size(fields) + 1)};
  for (const auto& [key, value] : fields) {
    b.push_back(static_cast<std::uint8_t>(key));
    b.push_back(1);
    put(b, &value, 8);
  }
  b.push_back(15);
  b.push_back(3);
  const auto length = static_cast<std::uint32_t>(zone.size());
  put(b, &length, 4);
  put(b, zone.data(), length);
  return b;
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
  static constexpr std::string_view kZones[] = {"Europe/Berlin",
                                                "America/New_York",
                                                "Australia/Lord_Howe",
                                                "Asia/Kathmandu",
                                                "Pacific/Apia",
                                                "Africa/Casablanca",
                                                "America/Santiago",
                                                "Antarctica/Troll",
                                                "Europe/Dublin",
                                                "Pacific/Chatham",
                                                "Asia/Tokyo",
                                                "America/St_Johns",
                                                "Mars/Olympus",
                                                "europe/berlin",
                                                "+01:00",
                                                "UTC"};
  const std::string_view zone = kZones[data[0] & 15];
  std::vector<std::uint8_t> packet =
      (data[0] & 16) != 0 ? std::vector<std::uint8_t>(data + 1, data + size) : wall_clock(data + 1, size - 1, zone);
  execution::ResidentTemporalValueProgramRequest request;
  request.invocations = {{Family::DateTime, execution::temporal_input::Map{std::move(packet)}},
                         {Family::DateTime, execution::temporal_input::Null{}}};
  const auto program = gpu::device_temporal_value_program(*device, request, {});
  const auto reference = execution::execute_cpu_temporal_value_program(request, {});
  if (!program) {
    QV_FUZZ_CHECK(program.error().code() == types::ErrorCode::GpuAdmissionFailure);
    return 0;
  }
  QV_FUZZ_CHECK(reference.has_value() && *program == *reference);
  return 0;
}

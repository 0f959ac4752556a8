// The temporal pipeline's history selection: the input's first 24 bytes are
// the range and the sequence bound, the rest versions of 16 bytes (event
// time, sequence index). The device's flags equal the host's predicate.
// Then the same bytes as raw selection words: the decoder keeps a word of 0
// or 1 and refuses any other, never a crash.

#include <cstring>
#include <vector>

#include "fuzz_check.h"
#include "gpu/metal/temporal_pipeline.h"
#include "gpu/mtl/device.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qv;
  static const auto* device = [] {
    gpu::mtl::DeviceOptions o;
    o.strict = true;
    return new gpu::tensor::MetalDevice(gpu::tensor::MetalDevice::over(gpu::mtl::Device::create(o)));
  }();
  std::vector<std::uint32_t> words(size / 4);
  if (!words.empty()) std::memcpy(words.data(), data, words.size() * 4);
  const auto decoded = gpu::decode_temporal_selection(words);
  bool flags = true;
  for (const std::uint32_t w : words) flags = flags && w <= 1;
  QV_FUZZ_CHECK(decoded.has_value() == flags);
  if (decoded) {
    for (std::size_t i = 0; i < words.size(); ++i) QV_FUZZ_CHECK((*decoded)[i] == words[i]);
  }

  if (size < 24) return 0;
  std::int64_t from = 0, to = 0;
  std::uint64_t bound = 0;
  std::memcpy(&from, data, 8);
  std::memcpy(&to, data + 8, 8);
  std::memcpy(&bound, data + 16, 8);
  const std::size_t n = (size - 24) / 16;
  std::vector<std::int64_t> times(n);
  std::vector<std::uint64_t> sequences(n);
  for (std::size_t i = 0; i < n; ++i) {
    std::memcpy(&times[i], data + 24 + 16 * i, 8);
    std::memcpy(&sequences[i], data + 32 + 16 * i, 8);
  }
  // Split in two runs, as the backend passes the column and the deltas.
  const std::size_t half = n / 2;
  const gpu::TemporalVersionRun runs[] = {{std::span(times).first(half), std::span(sequences).first(half)},
                                          {std::span(times).subspan(half), std::span(sequences).subspan(half)}};
  const auto selected = gpu::run_temporal_selection(*device, runs, from, to, bound);
  QV_FUZZ_CHECK(selected.has_value() && selected->size() == n);
  for (std::size_t i = 0; i < n; ++i) {
    const bool expected = from <= times[i] && times[i] < to && sequences[i] <= bound;
    QV_FUZZ_CHECK((*selected)[i] == (expected ? 1 : 0));
  }
  return 0;
}

// The device's stable radix argsort alone on 1M keys of several shapes: a
// packed pair of group keys (17 varying bits, no nulls, the sorted words
// asked for), nullable keys of 0..99 and of 0..9,999 (a tenth null), and
// keys of the full 64-bit range (every byte varies).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>
#include <vector>

#include "gpu/metal/device_sorting.h"

namespace qv::gpu {
namespace {

using tensor::DType;

constexpr std::uint64_t kRows = 1'000'000;

void BM_StableRadixArgsort(benchmark::State& state) {
  const auto shape = state.range(0);
  static const tensor::MetalDevice metal = tensor::MetalDevice::over(mtl::Device::create({}));
  const tensor::Device device = tensor::Device::metal(metal);
  std::mt19937_64 rng(7);
  std::vector<std::int64_t> keys(kRows);
  std::vector<std::uint8_t> valid(kRows, 1);
  for (std::uint64_t i = 0; i < kRows; ++i) {
    const std::uint64_t r = rng();
    keys[i] = shape == 0   ? static_cast<std::int64_t>((r % 100) << 10 | (r >> 32) % 1000)
              : shape == 1 ? static_cast<std::int64_t>(r % 100)
              : shape == 2 ? static_cast<std::int64_t>(r % 10'000)
                           : static_cast<std::int64_t>(r);
    if ((shape == 1 || shape == 2) && (r >> 40) % 10 == 0) valid[i] = 0;
  }
  const auto values = upload_column<std::int64_t>(metal, keys, DType::I64, "bench keys");
  const auto validity = upload_column<std::uint8_t>(metal, valid, DType::U8, "bench validity");
  if (!values || !validity) {
    state.SkipWithError("upload failed");
    return;
  }
  const bool nullable = shape == 1 || shape == 2;
  const types::CancellationToken cancel;
  for (auto _ : state) {
    std::optional<tensor::Tensor> words;
    auto order = metal_stable_radix_argsort(*values, *validity, false, nullable, false, device, cancel,
                                            shape == 0 ? &words : nullptr);
    if (!order) {
      state.SkipWithError("the sort failed");
      return;
    }
    benchmark::DoNotOptimize(order);
  }
}
BENCHMARK(BM_StableRadixArgsort)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace qv::gpu

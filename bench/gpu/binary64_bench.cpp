// Software binary64 on the device: one operation per thread over 4M pairs
// of random normal operands, uploads and read-back included. Run under
// `taskset -c 2-9` for the figure on 8 cores (docs/perf/gpu.md).
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "gpu/metal/value_programs.h"
#include "gpu/mtl/device.h"

namespace {

using namespace qv::gpu;

constexpr std::size_t kPairs = 4'000'000;

void BM_Binary64(benchmark::State& state) {
  const auto op = static_cast<Binary64Op>(state.range(0));
  const tensor::MetalDevice device = tensor::MetalDevice::over(mtl::Device::create_system_default_device());
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> left(kPairs), right(kPairs);
  for (std::size_t i = 0; i < kPairs; ++i) {
    left[i] = (rng() & 0x800FFFFFFFFFFFFFull) | (std::uint64_t{900 + rng() % 200} << 52);
    right[i] = (rng() & 0x800FFFFFFFFFFFFFull) | (std::uint64_t{900 + rng() % 200} << 52);
  }
  for (auto _ : state) {
    auto out = device_binary64_table(device, op, left, right);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPairs));
}
BENCHMARK(BM_Binary64)->Arg(0)->Arg(2)->Arg(3)->ArgName("op")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

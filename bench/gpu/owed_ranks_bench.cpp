// What the first byte-order read pays after a load of new texts: a device
// string dictionary grown in 10,000-text batches (as a bulk load's deltas
// grow it, its host view in runs) owes its ranks, which the first read
// makes from the view's runs. range(0) texts in all; `runs` the view's.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "gpu/accelerator/metal_pages/extend.h"
#include "gpu/accelerator/string_dictionary.h"

namespace {

using namespace qv;

gpu::tensor::Device rank_device() {
  gpu::mtl::DeviceOptions o;
  o.max_buffer_length = std::uint64_t{1} << 30;
  return gpu::tensor::Device::metal(gpu::tensor::MetalDevice::over(gpu::mtl::Device::create(o)));
}

void BM_OwedRanksFirstRead(benchmark::State& state) {
  const auto total = static_cast<std::uint64_t>(state.range(0));
  constexpr std::uint64_t kBatch = 10'000;
  const gpu::tensor::Device device = rank_device();
  gpu::StringDictionary d{
      gpu::tensor::Tensor::zeros(1, gpu::tensor::DType::U32, device).value(), {}, {}, 0, nullptr, false};
  std::vector<std::string> first;
  for (std::uint64_t i = 0; i < std::min(total, kBatch); ++i) first.push_back("p" + std::to_string(i));
  if (!gpu::replace_resident_string_dictionary(d, first, device)) {
    state.SkipWithError("dictionary not built");
    return;
  }
  std::shared_ptr<const gpu::HostStringDictionary> view = d.host;
  for (std::uint64_t from = kBatch; from < total; from += kBatch) {
    std::vector<std::string> batch;
    for (std::uint64_t i = from; i < std::min(total, from + kBatch); ++i) batch.push_back("p" + std::to_string(i));
    view = view->grown(std::move(batch));
  }
  for (auto _ : state) {
    state.PauseTiming();
    gpu::StringDictionary owing = d;
    gpu::defer_resident_string_dictionary_ranks(owing, view, device);
    state.ResumeTiming();
    auto column = gpu::resident_string_dictionary_rank_column(owing);
    if (!column || !*column) {
      state.SkipWithError("ranks not made");
      return;
    }
    benchmark::DoNotOptimize(column);
  }
  state.counters["runs"] = static_cast<double>(view->run_count());
  state.SetItemsProcessed(static_cast<std::int64_t>(total) * state.iterations());
}
BENCHMARK(BM_OwedRanksFirstRead)->Arg(200'000)->Arg(1'000'000)->Unit(benchmark::kMillisecond);

}  // namespace

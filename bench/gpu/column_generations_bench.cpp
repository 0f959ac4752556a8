// One more generation of a device column after a chain of earlier ones, as
// committed writes make them: rows appended, a few rows rewritten, or the
// tail spliced. The chain is built before timing; each timed step makes the
// next generation from the newest one and drops it. A write's cost should
// follow its own change, not the number of generations before it.
#include <benchmark/benchmark.h>

#include <vector>

#include "gpu/accelerator/metal_pages/extend.h"

namespace {

using namespace qv;
using gpu::metal_pages::extend;
using gpu::metal_pages::splice;

using GenerationUpdates = std::vector<std::pair<std::uint64_t, std::int64_t>>;

gpu::tensor::Device column_device() {
  gpu::mtl::DeviceOptions o;
  o.max_buffer_length = std::uint64_t{1} << 30;
  return gpu::tensor::Device::metal(gpu::tensor::MetalDevice::over(gpu::mtl::Device::create(o)));
}

// The updates of one generation: `appended` new rows after `rows`, and
// `rewritten` existing rows spread over the column.
GenerationUpdates generation_updates(std::uint64_t rows, std::uint64_t appended, std::uint64_t rewritten,
                                     std::int64_t g) {
  GenerationUpdates u;
  for (std::uint64_t k = 0; k < rewritten; ++k) u.emplace_back((k * 104729 + g * 7919) % rows, g);
  for (std::uint64_t r = rows; r < rows + appended; ++r) u.emplace_back(r, g);
  return u;
}

// Args: generations before, rows appended per generation, rows rewritten
// per generation, whether the tail is spliced instead (from the last tenth).
void BM_ColumnNextGeneration(benchmark::State& state) {
  const auto generations = static_cast<std::uint64_t>(state.range(0));
  const auto appended = static_cast<std::uint64_t>(state.range(1));
  const auto rewritten = static_cast<std::uint64_t>(state.range(2));
  const bool spliced = state.range(3) != 0;
  const gpu::tensor::Device d = column_device();
  std::uint64_t rows = 100'000;
  auto made = gpu::metal_pages::zeros(gpu::tensor::DType::I64, rows, d);
  if (!made) {
    state.SkipWithError(made.error().message().c_str());
    return;
  }
  gpu::tensor::Tensor column = std::move(*made);
  std::vector<std::int64_t> tail;
  auto next = [&](std::int64_t g) {
    if (spliced) {
      const std::uint64_t keep = rows - rows / 10;
      tail.assign(rows - keep + appended, g);
      return splice<std::int64_t>(column, keep, std::span<const std::int64_t>(tail), d);
    }
    return extend<std::int64_t>(column, generation_updates(rows, appended, rewritten, g), rows + appended, d);
  };
  for (std::uint64_t g = 0; g < generations; ++g) {
    gpu::metal_pages::write_capture().emplace(false);
    auto n = next(static_cast<std::int64_t>(g));
    gpu::metal_pages::write_capture().reset();
    if (!n) {
      state.SkipWithError(n.error().message().c_str());
      return;
    }
    column = std::move(*n);
    rows += appended;
  }
  for (auto _ : state) {
    gpu::metal_pages::write_capture().emplace(false);
    auto n = next(-1);
    gpu::metal_pages::write_capture().reset();
    if (!n) {
      state.SkipWithError(n.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(n->elem_count());
  }
}
BENCHMARK(BM_ColumnNextGeneration)
    ->ArgNames({"before", "appended", "rewritten", "spliced"})
    ->Args({10, 1'000, 0, 0})
    ->Args({1'000, 1'000, 0, 0})
    ->Args({1'000, 10'000, 0, 0})
    ->Args({10, 0, 16, 0})
    ->Args({1'000, 0, 16, 0})
    ->Args({1'000, 100, 16, 0})
    ->Args({10, 1'000, 0, 1})
    ->Args({1'000, 1'000, 0, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace

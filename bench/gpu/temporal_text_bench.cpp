// Temporal texts read on the device beside the CPU reference: 1M independent
// rows, uploads and decoding included. Shapes: calendar dates, local times
// with fractions, times with offsets, local datetimes and datetimes at fixed
// offsets. Run under `taskset -c 2-9` for the figures on 8 cores
// (docs/perf/gpu.md).
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "execution/cpu/cpu_temporal_value.h"
#include "gpu/metal/temporal_programs.h"
#include "gpu/mtl/device.h"

namespace {

using namespace qv;
using execution::ResidentTemporalValueInvocation;
using Family = execution::ResidentTemporalValueFunction;

constexpr std::size_t kRows = 1'000'000;
constexpr Family kTextShapes[] = {Family::Date, Family::LocalTime, Family::Time, Family::LocalDateTime,
                                  Family::DateTime};

std::string text_of(Family family, std::mt19937_64& rng) {
  const auto n = [&](unsigned bound) { return static_cast<unsigned>(rng() % bound); };
  const std::string date = fmt::format("{:04}-{:02}-{:02}", 1900 + n(300), 1 + n(12), 1 + n(28));
  const std::string clock = fmt::format("{:02}:{:02}:{:02}.{:09}", n(24), n(60), n(60), n(1'000'000'000));
  const std::string offset = fmt::format("{}{:02}:{:02}", n(2) ? '+' : '-', 1 + n(13), 15 * n(4));
  switch (family) {
    case Family::Date: return date;
    case Family::LocalTime: return clock;
    case Family::Time: return clock + offset;
    case Family::LocalDateTime: return date + "T" + clock;
    default: return date + "T" + clock + offset;
  }
}

std::vector<ResidentTemporalValueInvocation> rows_of(Family family) {
  std::mt19937_64 rng(89);
  std::vector<ResidentTemporalValueInvocation> rows;
  rows.reserve(kRows);
  for (std::size_t r = 0; r < kRows; ++r)
    rows.push_back({family, execution::temporal_input::String{text_of(family, rng)}});
  return rows;
}

void BM_TemporalTextDevice(benchmark::State& state) {
  const auto rows = rows_of(kTextShapes[state.range(0)]);
  auto device = gpu::tensor::MetalDevice::over(gpu::mtl::Device::create_system_default_device());
  for (auto _ : state) {
    auto values = gpu::device_temporal_text_batch(device, rows, {});
    if (!values) state.SkipWithError(values.error().message().c_str());
    benchmark::DoNotOptimize(values);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_TemporalTextCpuReference(benchmark::State& state) {
  const auto rows = rows_of(kTextShapes[state.range(0)]);
  for (auto _ : state) {
    std::vector<execution::ResidentTemporalValue> values;
    values.reserve(kRows);
    for (const auto& r : rows) {
      auto v = execution::evaluate_resident_temporal_invocation(r, {}, 0);
      if (!v) state.SkipWithError(v.error().message().c_str());
      values.push_back(std::move(*v));
    }
    benchmark::DoNotOptimize(values);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

}  // namespace

BENCHMARK(BM_TemporalTextDevice)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TemporalTextCpuReference)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

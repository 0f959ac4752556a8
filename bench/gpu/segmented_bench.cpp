// Segmented aggregation of a 1M-row host-built relation on the device beside
// the CPU reference, upload and decoding included. Shapes: keyless count,
// sum, min and max of integers; keyless sum and avg of floats (replayed in
// row order on one thread); count, sum and avg of integers by one key of
// 1,000 groups; the same by two keys of 100,000 groups; min, max and avg of
// floats by a key of 1,000 groups (each group replayed in row order). Run
// under `taskset -c 2-9` for the figures on 8 cores (docs/perf/gpu.md).
#include <benchmark/benchmark.h>

#include <bit>
#include <random>
#include <vector>

#include "execution/backend/segmented_builders.h"
#include "execution/cpu/cpu_segmented.h"
#include "gpu/metal/segmented_programs.h"
#include "gpu/mtl/device.h"

namespace {

using namespace qv;
using namespace qv::execution::segmented_test;
using AK = execution::ResidentSegmentedAggregateKind;
using Tag = execution::ResidentSegmentedValueTag;

constexpr std::uint32_t kRows = 1'000'000;

struct Shape {
  std::uint16_t keys;
  std::uint64_t groups;  // of the first key; a second key splits each in 100
  std::vector<execution::ResidentSegmentedAggregate> aggregates;
};

// Columns: the keys, then an integer and a float value (a tenth null);
// aggregate columns count from the first value.
const std::vector<Shape>& shapes() {
  static const std::vector<Shape> s = {
      {0, 1, {agg(AK::CountAll, {}), agg(AK::Sum, 0), agg(AK::Minimum, 0), agg(AK::Maximum, 0)}},
      {0, 1, {agg(AK::Sum, 1), agg(AK::Average, 1)}},
      {1, 1000, {agg(AK::CountAll, {}), agg(AK::Sum, 0), agg(AK::Average, 0)}},
      {2, 1000, {agg(AK::CountAll, {}), agg(AK::Sum, 0), agg(AK::Average, 0)}},
      {1, 1000, {agg(AK::Minimum, 1), agg(AK::Maximum, 1), agg(AK::Average, 1)}},
  };
  return s;
}

execution::ResidentSegmentedAggregationRequest request_of(const Shape& shape) {
  std::mt19937_64 rng(7);
  execution::ResidentSegmentedRelation r;
  r.column_count = static_cast<std::uint16_t>(shape.keys + 2);
  r.row_count = kRows;
  r.cells.reserve(std::uint64_t{kRows} * r.column_count);
  for (std::uint32_t i = 0; i < kRows; ++i) {
    if (shape.keys > 0) r.cells.push_back({Tag::Integer, rng() % shape.groups, 0});
    if (shape.keys > 1) r.cells.push_back({Tag::Integer, rng() % 100, 0});
    const bool null = rng() % 10 == 0;
    r.cells.push_back(null ? execution::ResidentSegmentedCell{}
                           : execution::ResidentSegmentedCell{Tag::Integer, rng() % 100000, 0});
    const double f = static_cast<double>(rng() % 1000000) / 64.0 - 5000.0;
    r.cells.push_back(null ? execution::ResidentSegmentedCell{}
                           : execution::ResidentSegmentedCell{Tag::Float, std::bit_cast<std::uint64_t>(f), 0});
  }
  auto aggregates = shape.aggregates;
  for (auto& a : aggregates) {
    if (a.input_column) a.input_column = static_cast<std::uint16_t>(*a.input_column + shape.keys);
  }
  return request(std::move(r), shape.keys, std::move(aggregates));
}

const gpu::tensor::MetalDevice& device() {
  static const auto* d =
      new gpu::tensor::MetalDevice(gpu::tensor::MetalDevice::over(gpu::mtl::Device::create_system_default_device()));
  return *d;
}

void BM_SegmentedDevice(benchmark::State& state) {
  const auto q = request_of(shapes()[state.range(0)]);
  types::CancellationToken cancel;
  for (auto _ : state) {
    auto plan = gpu::plan_segmented_aggregation(q);
    if (!plan) state.SkipWithError(plan.error().message().c_str());
    auto result = gpu::device_segmented_aggregation(device(), q, *plan, cancel);
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_SegmentedCpuReference(benchmark::State& state) {
  const auto q = request_of(shapes()[state.range(0)]);
  types::CancellationToken cancel;
  for (auto _ : state) {
    auto result = execution::execute_cpu_segmented_aggregation(q, cancel);
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

BENCHMARK(BM_SegmentedDevice)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SegmentedCpuReference)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

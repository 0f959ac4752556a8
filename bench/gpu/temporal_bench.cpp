// Temporal constructors from maps of components, and truncations of the
// values they build, on the device beside the CPU reference: 1M independent
// rows, packet encoding, uploads and decoding included. Shapes: a calendar date, an ISO week date,
// an ordinal date, a local datetime with clock fields and a time with
// sub-second fields. Run under `taskset -c 2-9` for the figures on 8 cores
// (docs/perf/gpu.md).
#include <benchmark/benchmark.h>

#include <cstring>
#include <random>
#include <span>
#include <string_view>
#include <vector>

#include "execution/cpu/cpu_temporal_value.h"
#include "gpu/metal/temporal_programs.h"
#include "gpu/mtl/device.h"

namespace {

using namespace qv;
using execution::ResidentTemporalValueInvocation;
using Family = execution::ResidentTemporalValueFunction;

constexpr std::size_t kRows = 1'000'000;

void put_int(std::vector<std::uint8_t>& b, std::uint8_t key, std::int64_t v) {
  b.push_back(key);
  b.push_back(1);
  const auto* c = reinterpret_cast<const std::uint8_t*>(&v);
  b.insert(b.end(), c, c + 8);
}

struct Shape {
  Family family;
  std::vector<std::uint8_t> keys;
};

// Shapes by index: calendar date, week date, ordinal date, local datetime,
// time with sub-second fields.
const Shape kShapes[] = {
    {Family::Date, {1, 2, 3}},
    {Family::Date, {1, 4, 5}},
    {Family::Date, {1, 6}},
    {Family::LocalDateTime, {1, 2, 3, 9, 10, 11, 14}},
    {Family::Time, {9, 10, 11, 12, 13}},
};

std::int64_t value_of(std::uint8_t key, std::mt19937_64& rng) {
  switch (key) {
    case 1: return 1900 + static_cast<std::int64_t>(rng() % 300);
    case 2: return 1 + static_cast<std::int64_t>(rng() % 12);
    case 3: return 1 + static_cast<std::int64_t>(rng() % 28);
    case 4: return 1 + static_cast<std::int64_t>(rng() % 52);
    case 5: return 1 + static_cast<std::int64_t>(rng() % 7);
    case 6: return 1 + static_cast<std::int64_t>(rng() % 365);
    case 9: return static_cast<std::int64_t>(rng() % 24);
    case 10:
    case 11: return static_cast<std::int64_t>(rng() % 60);
    case 12:
    case 13: return static_cast<std::int64_t>(rng() % 1000);
    default: return static_cast<std::int64_t>(rng() % 1'000'000'000);
  }
}

std::vector<ResidentTemporalValueInvocation> rows_of(const Shape& shape) {
  std::mt19937_64 rng(89);
  std::vector<ResidentTemporalValueInvocation> rows;
  rows.reserve(kRows);
  for (std::size_t r = 0; r < kRows; ++r) {
    std::vector<std::uint8_t> b = {1, static_cast<std::uint8_t>(shape.keys.size())};
    for (std::uint8_t k : shape.keys) put_int(b, k, value_of(k, rng));
    rows.push_back({shape.family, execution::temporal_input::Map{std::move(b)}});
  }
  return rows;
}

void BM_TemporalMapDevice(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const auto rows = rows_of(shape);
  auto device = gpu::tensor::MetalDevice::over(gpu::mtl::Device::create_system_default_device());
  for (auto _ : state) {
    auto values = gpu::device_temporal_map_batch(device, rows, shape.family, {});
    if (!values) state.SkipWithError(values.error().message().c_str());
    benchmark::DoNotOptimize(values);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_TemporalMapCpuReference(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const auto rows = rows_of(shape);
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

// Truncations of values built from maps: a date to its month, a local
// datetime to its hour with the minute set, a time to its second.
struct TruncateShape {
  Family target;
  std::string_view unit;
  int source;  // the shape of kShapes the source is built as
  bool minute_override;
};
const TruncateShape kTruncateShapes[] = {
    {Family::Date, "month", 0, false},
    {Family::LocalDateTime, "hour", 3, true},
    {Family::Time, "second", 4, false},
};

void put_run(std::vector<std::uint8_t>& b, std::span<const std::uint8_t> bytes) {
  const auto n = static_cast<std::uint32_t>(bytes.size());
  const auto* c = reinterpret_cast<const std::uint8_t*>(&n);
  b.insert(b.end(), c, c + 4);
  b.insert(b.end(), bytes.begin(), bytes.end());
}

std::vector<ResidentTemporalValueInvocation> truncations_of(const TruncateShape& shape) {
  auto sources = rows_of(kShapes[shape.source]);
  std::vector<std::uint8_t> overrides = {1, 1};
  put_int(overrides, 10, 5);
  std::vector<ResidentTemporalValueInvocation> rows;
  rows.reserve(kRows);
  for (const auto& source : sources) {
    std::vector<std::uint8_t> b = {1, 1};
    put_run(b, std::span(reinterpret_cast<const std::uint8_t*>(shape.unit.data()), shape.unit.size()));
    b.push_back(static_cast<std::uint8_t>(source.function));
    b.push_back(3);
    put_run(b, std::get<execution::temporal_input::Map>(source.input).bytes);
    b.push_back(shape.minute_override ? 3 : 0);
    put_run(b, shape.minute_override ? std::span<const std::uint8_t>(overrides) : std::span<const std::uint8_t>());
    rows.push_back({shape.target, execution::temporal_input::Truncate{std::move(b)}});
  }
  return rows;
}

void BM_TemporalTruncateDevice(benchmark::State& state) {
  const auto rows = truncations_of(kTruncateShapes[state.range(0)]);
  auto device = gpu::tensor::MetalDevice::over(gpu::mtl::Device::create_system_default_device());
  for (auto _ : state) {
    auto values = gpu::device_temporal_truncate_batch(device, rows, {});
    if (!values) state.SkipWithError(values.error().message().c_str());
    benchmark::DoNotOptimize(values);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_TemporalTruncateCpuReference(benchmark::State& state) {
  const auto rows = truncations_of(kTruncateShapes[state.range(0)]);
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

// Field reads of durations in register programs: 1M durations from maps
// (months, days, hours and nanoseconds set) in programs of 31,250 maps and
// as many reads, each shape reading one field, or every field of each map.
constexpr std::size_t kProgramRows = 31'250;
std::vector<execution::ResidentTemporalValueProgramRequest> read_programs(int shape) {
  using execution::ResidentTemporalDurationProperty;
  std::mt19937_64 rng(157);
  std::vector<execution::ResidentTemporalValueProgramRequest> programs(kRows / kProgramRows);
  for (auto& program : programs) {
    const std::size_t maps = shape == 4 ? (kProgramRows + 3) / 4 : kProgramRows;
    for (std::size_t r = 0; r < maps; ++r) {
      std::vector<std::uint8_t> b = {1, 4};
      put_int(b, 22, static_cast<std::int64_t>(rng() % 200) - 100);                      // months
      put_int(b, 24, static_cast<std::int64_t>(rng() % 20000) - 10000);                  // days
      put_int(b, 25, static_cast<std::int64_t>(rng() % 100000) - 50000);                 // hours
      put_int(b, 30, static_cast<std::int64_t>(rng() % 4'000'000'000) - 2'000'000'000);  // nanoseconds
      program.invocations.push_back({Family::Duration, execution::temporal_input::Map{std::move(b)}});
    }
    for (std::size_t r = 0; r < kProgramRows; ++r) {
      const auto property = static_cast<ResidentTemporalDurationProperty>(shape == 4 ? r % 4 : shape);
      const auto source = static_cast<std::uint16_t>(shape == 4 ? r / 4 : r);
      program.invocations.push_back({Family::Duration, execution::temporal_input::DurationProperty{source, property}});
      program.output_registers.push_back(static_cast<std::uint16_t>(maps + r));
    }
  }
  return programs;
}

void BM_TemporalFieldReadDevice(benchmark::State& state) {
  const auto programs = read_programs(static_cast<int>(state.range(0)));
  auto device = gpu::tensor::MetalDevice::over(gpu::mtl::Device::create_system_default_device());
  for (auto _ : state) {
    for (const auto& program : programs) {
      auto values = gpu::device_temporal_value_program(device, program, {});
      if (!values) state.SkipWithError(values.error().message().c_str());
      benchmark::DoNotOptimize(values);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_TemporalFieldReadCpuReference(benchmark::State& state) {
  const auto programs = read_programs(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& program : programs) {
      auto values = execution::execute_cpu_temporal_value_program(program, {});
      if (!values) state.SkipWithError(values.error().message().c_str());
      benchmark::DoNotOptimize(values);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

// Datetimes in named zones from maps: 1M rows in programs of 31,250, in one
// zone with many changes, spread over eight zones, and as ISO week dates in a
// zone whose offset is not whole hours. Wall clocks from 1900 to 2199.
std::vector<execution::ResidentTemporalValueProgramRequest> zone_programs(int shape) {
  static constexpr std::string_view kZones[] = {"Europe/Berlin",    "America/New_York", "Australia/Lord_Howe",
                                                "Asia/Kolkata",     "Pacific/Apia",     "Africa/Casablanca",
                                                "America/Santiago", "Europe/Dublin"};
  std::mt19937_64 rng(153);
  std::vector<execution::ResidentTemporalValueProgramRequest> programs(kRows / kProgramRows);
  for (auto& program : programs) {
    for (std::size_t r = 0; r < kProgramRows; ++r) {
      const std::vector<std::uint8_t> keys =
          shape == 2 ? std::vector<std::uint8_t>{1, 4, 5, 9, 10} : std::vector<std::uint8_t>{1, 2, 3, 9, 10, 11};
      const std::string_view zone = shape == 0 ? kZones[0] : shape == 1 ? kZones[rng() % 8] : "Asia/Kathmandu";
      std::vector<std::uint8_t> b = {1, static_cast<std::uint8_t>(keys.size() + 1)};
      for (std::uint8_t k : keys) put_int(b, k, value_of(k, rng));
      b.push_back(15);
      b.push_back(3);
      put_run(b, std::span(reinterpret_cast<const std::uint8_t*>(zone.data()), zone.size()));
      program.invocations.push_back({Family::DateTime, execution::temporal_input::Map{std::move(b)}});
    }
  }
  return programs;
}

// Durations between values from maps: 1M durations in programs of 15,625
// pairs, between dates, between local datetimes, inSeconds of datetimes,
// the days of durations between local datetimes, and between datetimes in
// Europe/Berlin.
std::vector<execution::ResidentTemporalValueProgramRequest> between_programs(int shape) {
  using execution::ResidentTemporalDurationMode;
  constexpr std::size_t kPairs = 15'625;
  std::mt19937_64 rng(170);
  const Shape& values = shape == 0 ? kShapes[0] : kShapes[3];
  const Family family = shape == 2 ? Family::DateTime : values.family;
  std::vector<execution::ResidentTemporalValueProgramRequest> programs(kRows / kPairs);
  for (auto& program : programs) {
    for (std::size_t r = 0; r < 2 * kPairs; ++r) {
      std::vector<std::uint8_t> b = {1, static_cast<std::uint8_t>(values.keys.size())};
      for (std::uint8_t k : values.keys) put_int(b, k, value_of(k, rng));
      if (shape == 4) {
        constexpr std::string_view kZone = "Europe/Berlin";
        ++b[1];
        b.push_back(15);
        b.push_back(3);
        put_run(b, std::span(reinterpret_cast<const std::uint8_t*>(kZone.data()), kZone.size()));
      }
      program.invocations.push_back(
          {shape == 4 ? Family::DateTime : family, execution::temporal_input::Map{std::move(b)}});
    }
    for (std::size_t r = 0; r < kPairs; ++r) {
      const auto mode = shape == 2 ? ResidentTemporalDurationMode::InSeconds : ResidentTemporalDurationMode::Between;
      program.invocations.push_back(
          {Family::Duration, execution::temporal_input::DurationBetween{mode, static_cast<std::uint16_t>(2 * r),
                                                                        static_cast<std::uint16_t>(2 * r + 1)}});
      program.output_registers.push_back(static_cast<std::uint16_t>(2 * kPairs + r));
    }
    if (shape == 3) {
      program.output_registers.clear();
      for (std::size_t r = 0; r < kPairs; ++r) {
        program.invocations.push_back({Family::Duration, execution::temporal_input::DurationProperty{
                                                             static_cast<std::uint16_t>(2 * kPairs + r),
                                                             execution::ResidentTemporalDurationProperty::Days}});
        program.output_registers.push_back(static_cast<std::uint16_t>(3 * kPairs + r));
      }
    }
  }
  return programs;
}

template <auto Programs>
void BM_ProgramsDevice(benchmark::State& state) {
  const auto programs = Programs(static_cast<int>(state.range(0)));
  auto device = gpu::tensor::MetalDevice::over(gpu::mtl::Device::create_system_default_device());
  for (auto _ : state) {
    for (const auto& program : programs) {
      auto values = gpu::device_temporal_value_program(device, program, {});
      if (!values) state.SkipWithError(values.error().message().c_str());
      benchmark::DoNotOptimize(values);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

template <auto Programs>
void BM_ProgramsCpuReference(benchmark::State& state) {
  const auto programs = Programs(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    for (const auto& program : programs) {
      auto values = execution::execute_cpu_temporal_value_program(program, {});
      if (!values) state.SkipWithError(values.error().message().c_str());
      benchmark::DoNotOptimize(values);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_TemporalNamedZoneDevice(benchmark::State& state) { BM_ProgramsDevice<zone_programs>(state); }
void BM_TemporalNamedZoneCpuReference(benchmark::State& state) { BM_ProgramsCpuReference<zone_programs>(state); }
void BM_TemporalBetweenDevice(benchmark::State& state) { BM_ProgramsDevice<between_programs>(state); }
void BM_TemporalBetweenCpuReference(benchmark::State& state) { BM_ProgramsCpuReference<between_programs>(state); }

BENCHMARK(BM_TemporalNamedZoneDevice)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TemporalNamedZoneCpuReference)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TemporalBetweenDevice)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TemporalBetweenCpuReference)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TemporalFieldReadDevice)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TemporalFieldReadCpuReference)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TemporalTruncateDevice)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TemporalTruncateCpuReference)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TemporalMapDevice)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TemporalMapCpuReference)->DenseRange(0, 4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

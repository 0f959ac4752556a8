// Temporal texts read on the device beside the CPU reference: 1M independent
// rows, uploads and decoding included. Shapes: calendar dates, local times
// with fractions, times with offsets, local datetimes, datetimes at fixed
// offsets, and datetimes in named zones (six zones, 1900 to 2199) without an
// offset and with one, half of them the zone's there; durations of every
// unit with a fraction of a second, short ones of one unit with either sign,
// and fractions of months carried down; toString of values read from
// texts, and truncations of them. Run under `taskset -c 2-9` for the figures on 8 cores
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
constexpr Family kTextShapes[] = {Family::Date,     Family::LocalTime, Family::Time,     Family::LocalDateTime,
                                  Family::DateTime, Family::DateTime,  Family::DateTime, Family::Duration,
                                  Family::Duration, Family::Duration};
constexpr std::size_t kNamedShape = 5, kNamedOffsetShape = 6, kEveryUnitShape = 7, kOneUnitShape = 8;

std::string text_of(std::size_t shape, std::mt19937_64& rng) {
  const Family family = kTextShapes[shape];
  const auto n = [&](unsigned bound) { return static_cast<unsigned>(rng() % bound); };
  const std::string date = fmt::format("{:04}-{:02}-{:02}", 1900 + n(300), 1 + n(12), 1 + n(28));
  const std::string clock = fmt::format("{:02}:{:02}:{:02}.{:09}", n(24), n(60), n(60), n(1'000'000'000));
  const std::string offset = fmt::format("{}{:02}:{:02}", n(2) ? '+' : '-', 1 + n(13), 15 * n(4));
  if (shape == kNamedShape || shape == kNamedOffsetShape) {
    static constexpr const char* kZones[] = {"Europe/Berlin",       "America/New_York",  "Asia/Kolkata",
                                             "Australia/Lord_Howe", "Africa/Casablanca", "Pacific/Apia"};
    static constexpr const char* kOffsets[] = {"+01:00", "-05:00", "+05:30", "+10:30", "+00:00", "+13:00"};
    const unsigned z = n(6);
    const std::string declared = shape == kNamedOffsetShape ? (n(2) ? kOffsets[z] : "+02:00") : "";
    return date + "T" + clock + declared + "[" + kZones[z] + "]";
  }
  if (shape == kEveryUnitShape)
    return fmt::format("P{}Y{}M{}W{}DT{}H{}M{}.{:09}S", n(100), n(12), n(5), n(7), n(24), n(60), n(60),
                       n(1'000'000'000));
  if (shape == kOneUnitShape) return fmt::format("{}P{}{}", n(2) ? "-" : "", n(100'000), "YMWD"[n(4)]);
  if (family == Family::Duration) return fmt::format("P{}.{}MT-{}S", n(1'000), n(1'000'000), n(100'000));
  switch (family) {
    case Family::Date: return date;
    case Family::LocalTime: return clock;
    case Family::Time: return clock + offset;
    case Family::LocalDateTime: return date + "T" + clock;
    default: return date + "T" + clock + offset;
  }
}

std::vector<ResidentTemporalValueInvocation> rows_of(std::size_t shape) {
  std::mt19937_64 rng(89);
  std::vector<ResidentTemporalValueInvocation> rows;
  rows.reserve(kRows);
  for (std::size_t r = 0; r < kRows; ++r)
    rows.push_back({kTextShapes[shape], execution::temporal_input::String{text_of(shape, rng)}});
  return rows;
}

void BM_TemporalTextDevice(benchmark::State& state) {
  const auto rows = rows_of(static_cast<std::size_t>(state.range(0)));
  auto device = gpu::tensor::MetalDevice::over(gpu::mtl::Device::create_system_default_device());
  for (auto _ : state) {
    auto values = gpu::device_temporal_text_batch(device, rows, {});
    if (!values) state.SkipWithError(values.error().message().c_str());
    benchmark::DoNotOptimize(values);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_TemporalTextCpuReference(benchmark::State& state) {
  const auto rows = rows_of(static_cast<std::size_t>(state.range(0)));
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

// toString in programs of 32,767 values read from texts and their texts
// (a register index is 16 bits): dates, times with offsets, datetimes in
// named zones, durations of every unit.
constexpr std::size_t kToStringShapes[] = {0, 2, kNamedOffsetShape, kEveryUnitShape};
constexpr std::size_t kProgramValues = 32'767;

execution::ResidentTemporalValueProgramRequest to_string_program(std::size_t shape) {
  std::mt19937_64 rng(89);
  execution::ResidentTemporalValueProgramRequest program;
  const std::size_t text = kToStringShapes[shape];
  for (std::size_t r = 0; r < kProgramValues; ++r)
    program.invocations.push_back({kTextShapes[text], execution::temporal_input::String{text_of(text, rng)}});
  for (std::size_t r = 0; r < kProgramValues; ++r)
    program.invocations.push_back(
        {kTextShapes[text], execution::temporal_input::ToString{static_cast<std::uint16_t>(r)}});
  return program;
}

void BM_TemporalToStringDevice(benchmark::State& state) {
  const auto program = to_string_program(static_cast<std::size_t>(state.range(0)));
  auto device = gpu::tensor::MetalDevice::over(gpu::mtl::Device::create_system_default_device());
  for (auto _ : state) {
    auto values = gpu::device_temporal_value_program(device, program, {});
    if (!values) state.SkipWithError(values.error().message().c_str());
    benchmark::DoNotOptimize(values);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kProgramValues));
}

void BM_TemporalToStringCpuReference(benchmark::State& state) {
  const auto program = to_string_program(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto values = execution::execute_cpu_temporal_value_program(program, {});
    if (!values) state.SkipWithError(values.error().message().c_str());
    benchmark::DoNotOptimize(values);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kProgramValues));
}

// Truncations of 1M values read from texts: dates to the month, local
// datetimes to the hour with a minute set, datetimes at fixed offsets to the day.
std::vector<ResidentTemporalValueInvocation> truncation_rows(std::size_t shape) {
  static constexpr std::size_t kSources[] = {0, 3, 4};
  static constexpr const char* kUnits[] = {"month", "hour", "day"};
  std::mt19937_64 rng(89);
  std::vector<ResidentTemporalValueInvocation> rows;
  rows.reserve(kRows);
  const std::size_t text = kSources[shape];
  const auto family = static_cast<std::uint8_t>(kTextShapes[text]);
  for (std::size_t r = 0; r < kRows; ++r) {
    const std::string source = text_of(text, rng);
    const std::string unit = kUnits[shape];
    std::vector<std::uint8_t> b = {1, 1};
    auto run = [&](const std::string& bytes) {
      const auto n = static_cast<std::uint32_t>(bytes.size());
      for (int k = 0; k < 4; ++k) b.push_back(static_cast<std::uint8_t>(n >> (8 * k)));
      b.insert(b.end(), bytes.begin(), bytes.end());
    };
    run(unit);
    b.push_back(family);
    b.push_back(1);
    run(source);
    if (shape == 1) {
      // {minute: 5}
      b.push_back(3);
      std::string map = {1, 1, 10, 1, 5, 0, 0, 0, 0, 0, 0, 0};
      run(map);
    } else {
      b.push_back(0);
      run({});
    }
    rows.push_back({kTextShapes[text], execution::temporal_input::Truncate{std::move(b)}});
  }
  return rows;
}

void BM_TemporalTextTruncateDevice(benchmark::State& state) {
  const auto rows = truncation_rows(static_cast<std::size_t>(state.range(0)));
  auto device = gpu::tensor::MetalDevice::over(gpu::mtl::Device::create_system_default_device());
  for (auto _ : state) {
    auto values = gpu::device_temporal_truncate_batch(device, rows, {});
    if (!values) state.SkipWithError(values.error().message().c_str());
    benchmark::DoNotOptimize(values);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
}

void BM_TemporalTextTruncateCpuReference(benchmark::State& state) {
  const auto rows = truncation_rows(static_cast<std::size_t>(state.range(0)));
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

BENCHMARK(BM_TemporalToStringDevice)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TemporalToStringCpuReference)->DenseRange(0, 3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TemporalTextTruncateDevice)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TemporalTextTruncateCpuReference)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TemporalTextDevice)->DenseRange(0, 9)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TemporalTextCpuReference)->DenseRange(0, 9)->Unit(benchmark::kMillisecond)->UseRealTime();

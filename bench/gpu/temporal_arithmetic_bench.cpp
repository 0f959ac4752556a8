// Temporal arithmetic over 1M range rows on the device beside the CPU
// reference, the program's run whole: constants built, every register read
// back and checked, columns decoded. Shapes: a date plus a month times the
// row (month ends clamped), a local datetime minus days and seconds times
// the row, a duration plus a scaled duration, a local time around midnight,
// a chain of three operations, and a duration divided by the row and scaled
// by a float (software binary64 on the device). Run under `taskset -c 2-9` for the
// figures on 8 cores (docs/perf/gpu.md).
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "execution/cpu/cpu_temporal_arithmetic.h"
#include "gpu/metal/temporal_arithmetic.h"
#include "gpu/mtl/device.h"

namespace bench_temporal_arithmetic {

using namespace qv;
using Family = execution::ResidentTemporalValueFunction;
using VT = execution::ResidentTemporalArithmeticValueType;
using Op = execution::ResidentTemporalArithmeticOperation;
namespace source = execution::temporal_arithmetic_source;
namespace operand = execution::temporal_arithmetic_operand;

constexpr std::int64_t kRows = 1'000'000;

source::Literal map_of(Family f, const std::vector<std::pair<const char*, std::int64_t>>& fields) {
  std::vector<std::uint8_t> b = {1, static_cast<std::uint8_t>(fields.size())};
  for (const auto& [key, value] : fields) {
    b.push_back(execution::resident_temporal_map_key_code(key));
    b.push_back(1);
    const auto* c = reinterpret_cast<const std::uint8_t*>(&value);
    b.insert(b.end(), c, c + 8);
  }
  return source::Literal{{f, execution::temporal_input::Map{std::move(b)}}};
}

execution::ResidentTemporalArithmeticInstruction ins(Op op, std::uint16_t l, std::uint16_t r, VT t) {
  return {op, operand::Register{l}, operand::Register{r}, t};
}

// Registers 0 and 1 the value and the duration, 2 the row's integer.
execution::ResidentTemporalArithmeticRequest shape(std::int64_t which) {
  source::Literal value = map_of(Family::Date, {{"year", 1900}, {"month", 1}, {"day", 31}});
  source::Literal duration = map_of(Family::Duration, {{"months", 1}});
  VT type = VT::Date;
  std::vector<execution::ResidentTemporalArithmeticInstruction> program;
  switch (which) {
    case 1:
      value = map_of(Family::LocalDateTime, {{"year", 2024}, {"month", 2}, {"day", 29}, {"hour", 12}});
      duration = map_of(Family::Duration, {{"days", 1}, {"seconds", 7}, {"nanoseconds", 333}});
      type = VT::LocalDateTime;
      break;
    case 2:
      value = map_of(Family::Duration, {{"months", 2}, {"nanoseconds", 999'999'999}});
      duration = map_of(Family::Duration, {{"days", 1}, {"nanoseconds", 600'000'001}});
      type = VT::Duration;
      break;
    case 3:
      value = map_of(Family::LocalTime, {{"hour", 23}, {"nanosecond", 5}});
      duration = map_of(Family::Duration, {{"seconds", 61}, {"nanoseconds", 7}});
      type = VT::LocalTime;
      break;
    default: break;
  }
  program = {ins(Op::Multiply, 1, 2, VT::Duration), ins(which == 1 ? Op::Subtract : Op::Add, 0, 3, type)};
  if (which == 4) program.push_back(ins(Op::Add, 4, 1, VT::Date));
  if (which == 5) {
    // A duration divided by the row, then scaled by a float.
    value = map_of(Family::Duration, {{"years", 1}, {"seconds", 7}, {"nanoseconds", 5}});
    type = VT::Duration;
    program = {ins(Op::Divide, 0, 2, VT::Duration),
               {Op::Multiply, operand::Register{3}, operand::FloatBits{0x3FF8000000000000}, VT::Duration}};
  }
  const auto last = static_cast<std::uint16_t>(program.size() + 2);
  const execution::ResidentTemporalArithmeticCapacities capacities{0, static_cast<std::uint32_t>(kRows),
                                                                   static_cast<std::uint16_t>(last + 1), 1};
  auto request = execution::ResidentTemporalArithmeticRequest::build(
      {}, {1, 2}, types::LayerMask{7}, {}, {value, duration, source::RowItem{VT::Integer}}, std::move(program),
      {{last, type}}, capacities, 1,
      execution::temporal_arithmetic_rows::Range{{1, kRows, 1, {true, true, true}, static_cast<std::uint64_t>(kRows)}});
  return std::move(*request);
}

void BM_TemporalArithmeticDevice(benchmark::State& state) {
  const auto request = shape(state.range(0));
  auto device = gpu::tensor::MetalDevice::over(gpu::mtl::Device::create_system_default_device());
  for (auto _ : state) {
    auto result = gpu::device_temporal_arithmetic(device, request, {});
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

void BM_TemporalArithmeticCpuReference(benchmark::State& state) {
  const auto request = shape(state.range(0));
  const execution::ResidentReference image;
  for (auto _ : state) {
    auto result = execution::execute_cpu_temporal_arithmetic(image, request, {});
    if (!result) state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * kRows);
}

}  // namespace bench_temporal_arithmetic

BENCHMARK(bench_temporal_arithmetic::BM_TemporalArithmeticDevice)
    ->DenseRange(0, 5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(bench_temporal_arithmetic::BM_TemporalArithmeticCpuReference)
    ->DenseRange(0, 5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Quantifier programs over a 50M-value range, which both backends take a
// block at a time, on the device beside the CPU reference. The first
// argument is the backend (0 the CPU reference, 1 the device), the second
// the shape: 0 count(*); 1 WITH x WHERE x % 7 = 0 RETURN count(*); 2 WHERE
// x % 1000 = 0 RETURN x, x * 2 (a projection of 50,000 rows); 3 a
// projection of every value, over 4M values, as its rows are held. Items
// are the range's values. Run under `taskset -c 2-9` for 8 cores
// (docs/perf/quantifier-programs.md).
#include <benchmark/benchmark.h>

#include <vector>

#include "execution/cpu/cpu_quantifier.h"
#include "gpu/metal/quantifier_programs.h"
#include "gpu/mtl/device.h"

namespace {

using namespace qv;
using V = execution::ResidentQuantifierValue;
using E = execution::ResidentQuantifierExpression;
using B = execution::ResidentQuantifierBinary;
using Stage = execution::ResidentQuantifierStage;
using execution::ResidentObligationScope;

constexpr std::int64_t kValues = 50'000'000;
constexpr std::int64_t kProjected = 4'000'000;

E num(std::int64_t v) { return E::of_literal(V::of_integer(v)); }
E slot(std::uint16_t s) { return E::of_slot(s); }
E bin(E a, B op, E b) { return E::of_binary(std::move(a), op, std::move(b)); }
Stage filter(E e) {
  Stage s;
  s.kind = Stage::Kind::Filter;
  s.expression = std::move(e);
  return s;
}
Stage count_to(std::uint16_t out) {
  Stage s;
  s.kind = Stage::Kind::GroupCount;
  s.count_outputs = {out};
  return s;
}
Stage project(std::vector<std::pair<std::uint16_t, E>> bindings, bool keep) {
  Stage s;
  s.kind = Stage::Kind::Project;
  s.keep_scope = keep;
  for (auto& [out, e] : bindings) s.bindings.push_back({out, std::move(e)});
  return s;
}

std::int64_t values_of(std::int64_t shape) { return shape == 3 ? kProjected : kValues; }

execution::ResidentQuantifierProgramRequest request_of(std::int64_t shape) {
  const std::int64_t values = values_of(shape);
  execution::ResidentQuantifierRangeSource r;
  r.request.start = 1;
  r.request.end = values;
  r.request.max_values = static_cast<std::uint64_t>(values);
  r.obligation = {9, execution::ResidentObligationKind::Expression,
                  ResidentObligationScope::of(ResidentObligationScope::Kind::Expression, 65533)};
  execution::ResidentQuantifierProgram program;
  program.slot_count = 4;
  const auto multiple = [](std::int64_t k, std::uint16_t s) {
    return bin(bin(slot(s), B::Modulo, num(k)), B::Equal, num(0));
  };
  switch (shape) {
    case 0:
      program.stages.push_back(count_to(1));
      program.outputs = {{"n", 1}};
      break;
    case 1:
      program.stages.push_back(project({{1, slot(0)}}, false));
      program.stages.push_back(filter(multiple(7, 1)));
      program.stages.push_back(count_to(2));
      program.outputs = {{"n", 2}};
      break;
    case 2:
      program.stages.push_back(filter(multiple(1000, 0)));
      program.stages.push_back(project({{1, bin(slot(0), B::Multiply, num(2))}}, true));
      program.outputs = {{"x", 0}, {"y", 1}};
      break;
    default:
      program.stages.push_back(project({{1, bin(slot(0), B::Multiply, num(2))}}, true));
      program.outputs = {{"x", 0}, {"y", 1}};
      break;
  }
  auto built = execution::ResidentQuantifierProgramRequest::build_with_source(
      {}, {3, 4}, std::move(r), std::move(program), static_cast<std::uint64_t>(values),
      execution::kQuantifierMaxListItems, 0);
  if (!built) std::abort();
  return std::move(*built);
}

void BM_QuantifierRange(benchmark::State& state) {
  const auto request = request_of(state.range(1));
  static const auto device = gpu::tensor::MetalDevice::over(gpu::mtl::Device::create_system_default_device());
  types::CancellationToken cancel;
  for (auto _ : state) {
    types::Result<execution::ResidentQuantifierProgramResult> result;
    if (state.range(0) == 0) {
      result = execution::execute_cpu_quantifier_program(request, cancel);
    } else {
      auto image = gpu::build_quantifier_image(request);
      if (!image) {
        state.SkipWithError(image.error().message().c_str());
        break;
      }
      result = gpu::device_quantifier_program(device, request, *image, cancel);
    }
    if (!result) {
      state.SkipWithError(result.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(state.iterations() * values_of(state.range(1)));
}

BENCHMARK(BM_QuantifierRange)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(2);

}  // namespace

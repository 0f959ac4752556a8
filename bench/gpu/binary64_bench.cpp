// The value programs on the device: software binary64, one operation per
// thread over 4M pairs of random normal operands (the kernel alone); a
// 1M-row Boolean program and a 1M-value range beside the CPU reference,
// encoding, uploads and decoding included; a scalar value program of float
// registers (one statement's program) beside the CPU reference. Run under `taskset -c 2-9` for the figures on 8 cores
// (docs/perf/gpu.md).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <random>
#include <vector>

#include "execution/cpu/cpu_scalar_result.h"
#include "execution/backend/resident_boolean.h"
#include "execution/backend/resident_range.h"
#include "execution/cpu/cpu_boolean_program.h"
#include "execution/cpu/cpu_range_backend.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/value_programs.h"
#include "gpu/mtl/device.h"
#include "gpu/shaders/value_pipelines.h"
#include "support/scalar_program_builder.h"

namespace {

using namespace qv::gpu;

constexpr std::size_t kPairs = 4'000'000;

// The kernel alone over buffers that stay on the device, as a resident
// program's columns do. `positive`: every operand's sign cleared, as in a
// sum of non-negative terms.
void binary64_table(benchmark::State& state, std::uint32_t op, bool positive) {
  shaders::register_value_kernels();
  mtl::Rc<mtl::Device> device = mtl::Device::create_system_default_device();
  mtl::Error error;
  mtl::Rc<mtl::Library> library = device->new_library_with_source(shaders::value_source(), nullptr, &error);
  mtl::Rc<mtl::ComputePipelineState> pipeline =
      device->new_compute_pipeline_state(library->new_function("qv_binary64_table"), &error);
  mtl::Rc<mtl::CommandQueue> queue = device->new_command_queue();
  auto left = device->new_buffer(kPairs * 8, 0x100);
  auto right = device->new_buffer(kPairs * 8, 0x100);
  auto out = device->new_buffer(kPairs * 16, 0x100);
  std::mt19937_64 rng(7);
  auto* l = static_cast<std::uint64_t*>(left->contents());
  auto* r = static_cast<std::uint64_t*>(right->contents());
  const std::uint64_t kept = positive ? 0x000FFFFFFFFFFFFFull : 0x800FFFFFFFFFFFFFull;
  for (std::size_t i = 0; i < kPairs; ++i) {
    l[i] = (rng() & kept) | (std::uint64_t{900 + rng() % 200} << 52);
    r[i] = (rng() & kept) | (std::uint64_t{900 + rng() % 200} << 52);
  }
  struct Args {
    std::uint64_t count;
    std::uint32_t op;
  } args{kPairs, op};
  for (auto _ : state) {
    auto cb = queue->command_buffer();
    auto enc = cb->compute_command_encoder();
    enc->set_compute_pipeline_state(pipeline);
    enc->set_buffer(left, 0, 0);
    enc->set_buffer(right, 0, 1);
    enc->set_buffer(out, 0, 2);
    enc->set_bytes(&args, sizeof args, 3);
    enc->dispatch_threadgroups({(kPairs + 255) / 256, 1, 1}, {256, 1, 1});
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
    benchmark::DoNotOptimize(out->contents());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kPairs));
}
void BM_Binary64(benchmark::State& state) { binary64_table(state, static_cast<std::uint32_t>(state.range(0)), false); }
BENCHMARK(BM_Binary64)->Arg(0)->Arg(2)->Arg(3)->Arg(7)->ArgName("op")->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_Binary64PositiveOperands(benchmark::State& state) {
  binary64_table(state, static_cast<std::uint32_t>(state.range(0)), true);
}
BENCHMARK(BM_Binary64PositiveOperands)->Arg(0)->ArgName("op")->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {

// The Boolean row program over 1M rows of three inputs and a list input,
// with connectives, a quantifier and a filter: the device and the CPU
// reference on the same request.
qv::execution::ResidentBooleanProgramRequest million_rows() {
  using namespace qv::execution;
  using V = ResidentBooleanValue;
  ResidentBooleanProgramRequest r;
  r.row_count = 1'000'000;
  r.input_count = 3;
  r.list_input_count = 1;
  std::mt19937_64 rng(11);
  for (std::uint64_t i = 0; i < r.row_count * 3; ++i) r.inputs.push_back(static_cast<V>(rng() % 3));
  for (std::uint64_t i = 0; i < r.row_count; ++i) {
    auto& l = r.list_inputs.emplace_back();
    for (int k = 0; k < 4; ++k) l.values.push_back(static_cast<V>(rng() % 3));
  }
  auto reduction = ResidentBooleanReduction{{0, 1, 2}, static_cast<std::uint32_t>(ResidentBooleanReductionKind::Any)};
  r.reductions.push_back(reduction);
  // 3: a AND b, 4: 3 OR c, 5: a XOR c, 6: any(a, b, c), 7: a IN list, 8: NOT 7, 9: 4 AND 6
  r.instructions = {{0, 1, 1}, {3, 2, 2}, {0, 2, 3}, {0, 0, 10}, {0, 0, 15}, {7, 0, 4}, {4, 6, 1}};
  r.outputs = {3, 4, 5, 6, 7, 8};
  r.filters = {9};
  return r;
}

// `fresh`: before each run (untimed) the device's kept scratch buffers and
// pages are freed, so each run starts from fresh memory as a process's
// first one does.
void boolean_program_device(benchmark::State& state, bool fresh) {
  const tensor::MetalDevice device = tensor::MetalDevice::over(mtl::Device::create_system_default_device());
  const auto request = million_rows();
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    if (fresh) {
      state.PauseTiming();
      release_kept_scratch_for_testing(device);
      state.ResumeTiming();
    }
    auto out = device_boolean_program(device, request, {});
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->rows.data());
  }
  // Page faults and kernel time a run, which fresh memory costs.
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const auto runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  state.counters["faults"] = static_cast<double>(after.ru_minflt - before.ru_minflt) / runs;
  state.counters["sys_ms"] = (ms(after.ru_stime) - ms(before.ru_stime)) / runs;
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * request.row_count));
}
void BM_BooleanProgramDevice(benchmark::State& state) { boolean_program_device(state, false); }
BENCHMARK(BM_BooleanProgramDevice)->Unit(benchmark::kMillisecond)->UseRealTime();
void BM_BooleanProgramDeviceFirstRun(benchmark::State& state) { boolean_program_device(state, true); }
BENCHMARK(BM_BooleanProgramDeviceFirstRun)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BooleanProgramCpu(benchmark::State& state) {
  const auto request = million_rows();
  for (auto _ : state) {
    auto out = qv::execution::execute_cpu_boolean_program(request, {});
    benchmark::DoNotOptimize(out->rows.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * request.row_count));
}
BENCHMARK(BM_BooleanProgramCpu)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RangeDevice(benchmark::State& state) {
  const tensor::MetalDevice device = tensor::MetalDevice::over(mtl::Device::create_system_default_device());
  const qv::execution::ResidentRangeProgramRequest request{1, 1'000'000, 1, {true, true, true}, 2'000'000};
  for (auto _ : state) {
    auto out = device_range_program(device, request, 1'000'000, {});
    benchmark::DoNotOptimize(out->data());
  }
}
BENCHMARK(BM_RangeDevice)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RangeCpu(benchmark::State& state) {
  const qv::execution::ResidentRangeProgramRequest request{1, 1'000'000, 1, {true, true, true}, 2'000'000};
  for (auto _ : state) {
    auto out = qv::execution::execute_cpu_range_program(request, {});
    benchmark::DoNotOptimize(out->data());
  }
}
BENCHMARK(BM_RangeCpu)->Unit(benchmark::kMillisecond)->UseRealTime();

// One statement's program at the register file's size: 63 float and
// mixed arithmetic steps over edge-free operands, each step's register
// read by the next, and the last converted to FLOAT. The device runs it on
// one lane, so the figure is a statement's latency, not a parallel rate.
qv::execution::PreparedScalarProgram float_register_program() {
  using Op = qv::execution::ResidentScalarOpcode;
  qv::test_support::ScalarProgramBuilder b;
  const auto x = b.c(b.real(1.0000001)), y = b.c(b.real(0.75)), n = b.c(b.integer(3));
  const Op ops[] = {Op::Multiply, Op::Add, Op::Subtract, Op::Divide, Op::Modulo, Op::Add};
  auto at = b.op(Op::Add, x, n);
  for (int k = 0; k < 62; ++k) at = b.op(ops[k % std::size(ops)], at, k % 2 ? y : n);
  auto prepared = qv::execution::PreparedScalarProgram::prepare(b.finish({b.op(Op::ToFloat, at)}));
  if (!prepared) std::abort();
  return std::move(*prepared);
}

void BM_FloatRegisterProgramDevice(benchmark::State& state) {
  const tensor::MetalDevice device = tensor::MetalDevice::over(mtl::Device::create_system_default_device());
  const auto program = float_register_program();
  for (auto _ : state) {
    auto out = device_scalar_program(device, program, {});
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->cells.data());
  }
}
BENCHMARK(BM_FloatRegisterProgramDevice)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_FloatRegisterProgramCpu(benchmark::State& state) {
  const auto program = float_register_program();
  for (auto _ : state) {
    auto out = qv::execution::cpu_scalar_program_result(program);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out->cells.data());
  }
}
BENCHMARK(BM_FloatRegisterProgramCpu)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

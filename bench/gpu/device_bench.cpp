// The software device: a barrier-free element-wise kernel against the
// machine's memory bandwidth, a 256-lane reduction with barriers per group
// (split at its barriers, and on fibers), the cost of one dispatch and of a
// small program's batch of them.
#include <benchmark/benchmark.h>

#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "gpu/mtl/device.h"
#include "gpu/mtl/executor.h"

namespace qv::gpu::shaders {
std::span<const mtl::KernelEntry> operator_kernel_table();
}  // namespace qv::gpu::shaders

namespace qv::gpu::bench {
std::span<const mtl::KernelEntry> bench_kernel_table();
std::string_view bench_kernel_text();
}  // namespace qv::gpu::bench

namespace {

using namespace qv::gpu;
using mtl::Rc;

struct Setup {
  Rc<mtl::Device> device;
  Rc<mtl::Library> library;
  Rc<mtl::CommandQueue> queue;
  Setup() {
    mtl::register_kernels(bench::bench_kernel_table());
    device = mtl::Device::create_system_default_device();
    mtl::Error e;
    library = device->new_library_with_source(bench::bench_kernel_text(), nullptr, &e);
    queue = device->new_command_queue();
  }
  Rc<mtl::ComputePipelineState> pipeline(std::string_view name) {
    mtl::Error e;
    return device->new_compute_pipeline_state(library->new_function(name), &e);
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

constexpr std::uint64_t kElements = 100'000'000;

void BM_ElementWiseU32(benchmark::State& state) {
  Setup& s = setup();
  auto pipeline = s.pipeline("qv_bench_scale_u32");
  auto input = s.device->new_buffer(kElements * 4, 0x100);
  auto output = s.device->new_buffer(kElements * 4, 0x100);
  std::memset(input->contents(), 1, kElements * 4);
  std::memset(output->contents(), 0, kElements * 4);
  const std::uint64_t count = kElements;
  for (auto _ : state) {
    auto cb = s.queue->command_buffer();
    auto enc = cb->compute_command_encoder();
    enc->set_compute_pipeline_state(pipeline);
    enc->set_buffer(input, 0, 0);
    enc->set_buffer(output, 0, 1);
    enc->set_bytes(&count, sizeof count, 2);
    enc->dispatch_threadgroups({(kElements + 255) / 256, 1, 1}, {256, 1, 1});
    enc->end_encoding();
    cb->commit();
    benchmark::DoNotOptimize(output->contents());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kElements * 8));
}
BENCHMARK(BM_ElementWiseU32)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same bytes read and written by a plain parallel host loop: the
// machine's reachable bandwidth for this access pattern.
void BM_HostLoopU32(benchmark::State& state) {
  std::vector<std::uint32_t> input(kElements, 0x01010101u), output(kElements);
  for (auto _ : state) {
    tbb::parallel_for(tbb::blocked_range<std::uint64_t>(0, kElements, 1 << 16),
                      [&](const tbb::blocked_range<std::uint64_t>& r) {
                        for (std::uint64_t i = r.begin(); i != r.end(); ++i) output[i] = input[i] * 3u + 1u;
                      });
    benchmark::DoNotOptimize(output.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kElements * 8));
}
BENCHMARK(BM_HostLoopU32)->Unit(benchmark::kMillisecond)->UseRealTime();

// Per group: 256 lanes, nine barriers.
void BM_GroupReduction256(benchmark::State& state) {
  Setup& s = setup();
  auto pipeline = s.pipeline("qv_bench_group_sum");
  const auto groups = static_cast<std::uint64_t>(state.range(0));
  auto input = s.device->new_buffer(groups * 256 * 4, 0x100);
  auto output = s.device->new_buffer(groups * 4, 0x100);
  for (auto _ : state) {
    auto cb = s.queue->command_buffer();
    auto enc = cb->compute_command_encoder();
    enc->set_compute_pipeline_state(pipeline);
    enc->set_buffer(input, 0, 0);
    enc->set_buffer(output, 0, 1);
    enc->dispatch_threadgroups({groups, 1, 1}, {256, 1, 1});
    enc->end_encoding();
    cb->commit();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * groups));
}
BENCHMARK(BM_GroupReduction256)->Arg(1)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same reduction with the build's split undone: every lane a fiber,
// switched at each barrier, as kernels whose barriers the build cannot split
// still run.
void BM_GroupReduction256OnFibers(benchmark::State& state) {
  mtl::KernelEntry kernel{};
  for (const mtl::KernelEntry& k : bench::bench_kernel_table()) {
    if (std::string_view(k.name) == "qv_bench_group_sum") kernel = k;
  }
  kernel.phased = false;
  const auto groups = static_cast<std::uint32_t>(state.range(0));
  std::vector<std::uint32_t> input(std::size_t{groups} * 256, 1), output(groups);
  mtl::DispatchArgs args;
  args.buffers[0] = input.data();
  args.buffers[1] = output.data();
  args.group_count = groups;
  args.group_size = 256;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mtl::run_dispatch(kernel, args, mtl::ExecutionMode::Parallel, false));
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * groups));
}
BENCHMARK(BM_GroupReduction256OnFibers)->Arg(1)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

// One radix scatter pass over one tile of 1024 rows whose digits the
// histogram kept, by the one thread of the tile.
void BM_RadixScatterTile(benchmark::State& state) {
  mtl::KernelEntry kernel{};
  for (const mtl::KernelEntry& k : shaders::operator_kernel_table()) {
    if (std::string_view(k.name) == "qv_stable_radix_scatter") kernel = k;
  }
  struct RadixArgs {
    std::uint64_t row_count, block_count;
    std::uint32_t digit_pass, descending, nullable, nulls_first, value_type, merged_nulls;
  } radix{1024, 1, 0, 0, 0, 0, 1, 0};
  std::vector<std::uint8_t> digits(1024);
  std::vector<std::int64_t> positions(1024), out(1024);
  std::vector<std::uint64_t> offsets(256, 0);  // every destination stays inside the tile
  for (std::uint32_t i = 0; i < 1024; ++i) {
    digits[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 24);
    positions[i] = i;
  }
  mtl::DispatchArgs args;
  void* bound[] = {digits.data(), positions.data(), offsets.data(), out.data(), &radix};
  for (std::uint32_t i = 0; i < 5; ++i) args.buffers[i] = bound[i];
  args.group_count = 1;
  args.group_size = 16;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mtl::run_dispatch(kernel, args, mtl::ExecutionMode::Serial, false));
  }
}
BENCHMARK(BM_RadixScatterTile)->Unit(benchmark::kMicrosecond);

// One command buffer with one dispatch of one group of one lane.
void BM_DispatchOverhead(benchmark::State& state) {
  Setup& s = setup();
  auto pipeline = s.pipeline("qv_bench_touch");
  auto output = s.device->new_buffer(4096, 0x100);
  for (auto _ : state) {
    auto cb = s.queue->command_buffer();
    auto enc = cb->compute_command_encoder();
    enc->set_compute_pipeline_state(pipeline);
    enc->set_buffer(output, 0, 0);
    enc->dispatch_threadgroups({1, 1, 1}, {1, 1, 1});
    enc->end_encoding();
    cb->commit();
  }
}
BENCHMARK(BM_DispatchOverhead)->Unit(benchmark::kMicrosecond);

// One command buffer of 40 dispatches, as a small device program encodes
// them: each binds its input, its output and its argument record and reads
// what the one before it wrote, over `threads` threads in groups of 256.
void BM_DispatchBatch(benchmark::State& state) {
  Setup& s = setup();
  auto pipeline = s.pipeline("qv_bench_scale_u32");
  const auto threads = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t group = std::min<std::uint64_t>(threads, 256);
  Rc<mtl::Buffer> columns[2] = {s.device->new_buffer(threads * 4, 0x100), s.device->new_buffer(threads * 4, 0x100)};
  std::memset(columns[0]->contents(), 1, threads * 4);
  struct BenchArgs {
    std::uint64_t count;
  };
  constexpr int kDispatches = 40;
  for (auto _ : state) {
    auto cb = s.queue->command_buffer();
    auto enc = cb->compute_command_encoder();
    enc->set_compute_pipeline_state(pipeline);
    for (int d = 0; d < kDispatches; ++d) {
      const BenchArgs args{threads};
      enc->set_buffer(columns[d % 2], 0, 0);
      enc->set_buffer(columns[1 - d % 2], 0, 1);
      enc->set_bytes(&args, sizeof args, 2);
      enc->dispatch_threadgroups({(threads + group - 1) / group, 1, 1}, {group, 1, 1});
      enc->memory_barrier_with_scope(1);
    }
    enc->end_encoding();
    cb->commit();
    cb->wait_until_completed();
    if (cb->status() != mtl::CommandBufferStatus::Completed) state.SkipWithError("the command buffer failed");
  }
  state.counters["dispatches"] = kDispatches;
}
BENCHMARK(BM_DispatchBatch)->Arg(1)->Arg(300)->Arg(1024)->Arg(4096)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace

// Typed-row programs over the 1M nodes of a graph, whose Boolean, integer,
// float and string property loads read the resident image: on the CPU
// reference and on the Metal backend (software device), both over one
// 8-thread pool. The first argument is the backend (0 the CPU reference, 1
// Metal), the second the shape: 0 a projection of n.i * 3, n.i % 7 and
// NOT n.b over every row; 1 n.f + 0.25 ORDER BY n.i * 3 DESC LIMIT 100; 2
// n.i ORDER BY n.f LIMIT 10; 3 n.s, n.i ORDER BY n.s LIMIT 100; 4 n.s + '!'
// over every row.
#include <benchmark/benchmark.h>

#include <tbb/task_arena.h>

#include <bit>
#include <memory>
#include <random>
#include <string>

#include "../execution/random_graph.h"
#include "execution/backend/resident_row.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/backend/resident_reference.h"
#include "execution/row_program_builders.h"
#include "gpu/metal/metal_backend.h"

namespace {

using namespace qv;
using namespace qv::execution::testing;

constexpr std::uint32_t kNodes = 1'000'000;
constexpr std::uint64_t kI = 1, kF = 2, kB = 3, kS = 4;

struct Fixture {
  types::ProjectId project{types::Uuid(std::array<std::uint8_t, 16>{3})};
  std::unique_ptr<execution::ExecutionBackend> backends[2];
  types::Bookmark bookmark;
  std::uint64_t revision = 0, layout = 0;
  std::uint32_t widest = 0;
  tbb::task_arena arena{8};
  Fixture() {
    std::uint32_t longest = 0;
    auto image = bench::random_graph_image(project, kNodes, 0, 13, 1, [&](std::mt19937_64& rng) {
      std::vector<graph::PropertyPair> props;
      if (rng() % 10 != 0)
        props.emplace_back(types::PropertyId(kI),
                           types::ScalarValue::integer(static_cast<std::int64_t>(rng() % 2'000'000) - 1'000'000));
      if (rng() % 10 != 0)
        props.emplace_back(types::PropertyId(kF),
                           types::ScalarValue::float_(
                               static_cast<double>(static_cast<std::int64_t>(rng() % 4'000'000) - 2'000'000) / 7.0));
      if (rng() % 10 != 0) props.emplace_back(types::PropertyId(kB), types::ScalarValue::boolean(rng() % 2 == 0));
      if (rng() % 10 != 0) {
        const std::string s = "k" + std::to_string(rng() % 300'000);
        longest = std::max<std::uint32_t>(longest, static_cast<std::uint32_t>(s.size()));
        props.emplace_back(types::PropertyId(kS), types::ScalarValue::string(s));
      }
      return props;
    });
    widest = longest;
    auto cpu = std::make_unique<execution::CpuBackend>(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
    backends[1] = std::move(*gpu::MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(UINT64_MAX, 0)));
    (void)cpu->admit_project(image);
    (void)backends[1]->admit_project(image);
    const auto resident = cpu->resident(project);
    bookmark = resident->bookmark;
    revision = resident->graph_revision;
    layout = resident->layout_version;
    backends[0] = std::move(cpu);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

void BM_RowProgramGraphLoads(benchmark::State& state) {
  Fixture& f = fixture();
  // n.i, n.f, n.b, n.s, n.i * 3, n.i % 7, NOT n.b, n.f + 0.25, n.s + '!'
  auto quarter = op(Code::ConstFloat, T::Float);
  quarter.operation.float_bits = std::bit_cast<std::uint64_t>(0.25);
  std::vector<execution::ResidentRowInstruction> p = {load(Code::LoadInteger, T::Integer, kI),  // 0
                                                      load(Code::LoadFloat, T::Float, kF),      // 1
                                                      load(Code::LoadBoolean, T::Boolean, kB),  // 2
                                                      load(Code::LoadString, T::String, kS,     // 3
                                                           f.widest),
                                                      int_const(3),                                 // 4
                                                      op(Code::NumericMultiply, T::Integer, 0, 4),  // 5
                                                      int_const(7),                                 // 6
                                                      op(Code::IntegerModulo, T::Integer, 0, 6),    // 7
                                                      op(Code::BooleanNot, T::Boolean, 2),          // 8
                                                      std::move(quarter),                           // 9
                                                      op(Code::NumericAdd, T::Float, 1, 9),         // 10
                                                      string_const("!"),                            // 11
                                                      op(Code::StringConcat, T::String, 3, 11)};    // 12
  std::vector<execution::ResidentRowSortKey> keys;
  std::vector<std::uint16_t> projected;
  std::uint64_t limit = execution::kResidentNoLimit;
  switch (state.range(1)) {
    case 0: projected = {5, 7, 8}; break;
    case 1: projected = {10}, keys = {{5, true, false}}, limit = 100; break;
    case 2: projected = {0}, keys = {{1, false, false}}, limit = 10; break;
    case 3: projected = {3, 0}, keys = {{3, false, false}}, limit = 100; break;
    default: projected = {12}; break;
  }
  auto request = row_request(std::move(p), projected, keys, 0, limit, kNodes, kNodes);
  request.project = f.project;
  request.pipeline.project = f.project;
  request.pipeline.layers = types::LayerMask{7};
  request.expected_bookmark = f.bookmark;
  request.expected_graph_revision = f.revision;
  request.expected_layout_version = f.layout;
  reseal(request);
  const types::CancellationToken cancel;
  const execution::ExecutionBackend& backend = *f.backends[state.range(0)];
  for (auto _ : state) {
    std::string failure;
    f.arena.execute([&] {
      auto out = backend.execute_row_program(request, cancel);
      if (!out) failure = out.error().message();
      benchmark::DoNotOptimize(out);
    });
    if (!failure.empty()) {
      state.SkipWithError(failure.c_str());
      return;
    }
  }
}
BENCHMARK(BM_RowProgramGraphLoads)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

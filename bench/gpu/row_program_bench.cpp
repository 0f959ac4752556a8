// Typed-row programs over 1M literal rows, on the host reference and on the
// Metal backend (software device), both over one 8-thread pool: the first
// argument is the backend (0 the CPU reference, 1 Metal), the second the
// shape: 0 a projection of arithmetic and logic, 1 the same ORDER BY two
// keys with LIMIT 100 (a first key of 13 values, so many ties), 2 ORDER BY
// one key LIMIT 10 (the top-k path), 3 ORDER BY one key over every row;
// with float registers beside: 4 the projection, 5 ORDER BY a nearly
// distinct integer key and a Boolean LIMIT 100, 6 ORDER BY a float key and
// an integer LIMIT 100, 7 ORDER BY a float and an integer key over every
// row, 8 ORDER BY one float key LIMIT 10; with a string column beside: 9
// ORDER BY the string LIMIT 100, 10 ORDER BY the string and an integer
// LIMIT 100; toString of floats: 11 toString(f) over every row, 12
// toString(f * x) ORDER BY x LIMIT 100, 13 toString(f + 0.25) ORDER BY the
// float LIMIT 10; string keys again: 14 ORDER BY the string over every row,
// 15 ORDER BY toString(f) LIMIT 100, 16 ORDER BY toString(f) over every
// row (a text whose capacity is wider than most of its values), 17 ORDER BY
// the string DESC LIMIT 10; with an integer that falls as the row rises: 18
// ORDER BY it LIMIT 1000 (each row comes before every row met before it),
// 19 ORDER BY it DESC LIMIT 1000 (none after the first page does).
// BM_RowProgramFirstRun runs the same programs from fresh
// memory, as a process's first run does: before each run (untimed) the
// device's kept scratch buffers and pages are freed. BM_RowProgramValidate
// times a request's validation (shape, then 0 the whole check of a request
// validated before, 1 its manifest fingerprint alone, 2 the first check of
// a request, 3 a request's sealing as the compiler seals it: its manifest
// built, keeping what the literal columns hashed to, then its first check).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <tbb/task_arena.h>

#include <algorithm>
#include <bit>
#include <memory>
#include <random>
#include <string>

#include "../execution/random_graph.h"
#include "execution/backend/resident_row.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/backend/resident_reference.h"
#include "execution/row_program_builders.h"
#include "gpu/metal/device_work.h"
#include "gpu/metal/metal_backend.h"

namespace {

using namespace qv;
using namespace qv::execution::testing;

constexpr std::uint32_t kRows = 1'000'000;

struct Fixture {
  types::ProjectId project{types::Uuid(std::array<std::uint8_t, 16>{2})};
  std::unique_ptr<execution::ExecutionBackend> backends[2];
  execution::ResidentRowColumn x, b, f, s, r;
  types::Bookmark bookmark;
  std::uint64_t revision = 0, layout = 0;
  tbb::task_arena arena{8};
  Fixture() {
    auto image = bench::random_graph_image(project, 16, 0, 11, 1,
                                           [](std::mt19937_64&) { return std::vector<graph::PropertyPair>{}; });
    auto cpu = std::make_unique<execution::CpuBackend>(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
    backends[1] = std::move(*gpu::MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(UINT64_MAX, 0)));
    (void)cpu->admit_project(image);
    (void)backends[1]->admit_project(image);
    const auto resident = cpu->resident(project);
    bookmark = resident->bookmark;
    revision = resident->graph_revision;
    layout = resident->layout_version;
    backends[0] = std::move(cpu);
    std::mt19937_64 rng(11);
    std::vector<std::optional<std::int64_t>> xs(kRows);
    std::vector<std::optional<bool>> bs(kRows);
    std::vector<std::optional<double>> fs(kRows);
    std::vector<std::optional<std::string>> ss(kRows);
    std::vector<std::optional<std::int64_t>> rs(kRows);
    for (std::uint32_t i = 0; i < kRows; ++i) {
      if (rng() % 10 != 0) xs[i] = static_cast<std::int64_t>(rng() % 2'000'000) - 1'000'000;
      if (rng() % 10 != 0) bs[i] = rng() % 2 == 0;
      if (rng() % 10 != 0) ss[i] = "k" + std::to_string(rng() % 300'000);
      if (rng() % 10 != 0) fs[i] = static_cast<double>(static_cast<std::int64_t>(rng() % 4'000'000) - 2'000'000) / 7.0;
      rs[i] = static_cast<std::int64_t>(kRows - i);
    }
    x = int_column(xs);
    b = bool_column(bs);
    f = float_column(fs);
    s = string_column(ss);
    r = int_column(rs);
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

execution::ResidentRowProgramRequest shape_request(Fixture& f, std::int64_t shape) {
  // x, b, x * 3, x % 7, NOT b, b AND NOT b, -x + 5
  std::vector<execution::ResidentRowInstruction> p = {literal(f.x),
                                                      literal(f.b),
                                                      int_const(3),
                                                      op(Code::NumericMultiply, T::Integer, 0, 2),
                                                      int_const(7),
                                                      op(Code::IntegerModulo, T::Integer, 0, 4),
                                                      op(Code::BooleanNot, T::Boolean, 1),
                                                      op(Code::BooleanAnd, T::Boolean, 1, 6),
                                                      op(Code::NumericNegate, T::Integer, 0),
                                                      int_const(5),
                                                      op(Code::NumericAdd, T::Integer, 8, 9)};
  std::vector<execution::ResidentRowSortKey> keys;
  std::vector<std::uint16_t> projected = {3, 5, 7, 10};
  std::uint64_t limit = execution::kResidentNoLimit;
  if (shape >= 18) {
    p.push_back(literal(f.r));  // 11
    projected = {3, 11};
  } else if (shape >= 14) {
    p.push_back(literal(f.s));  // 11
    if (shape == 15 || shape == 16) {
      p.push_back(literal(f.f));                            // 12
      p.push_back(op(Code::FloatToString, T::String, 12));  // 13
    }
    projected = {3, 11};
  } else if (shape >= 11) {
    auto quarter = op(Code::ConstFloat, T::Float);
    quarter.operation.float_bits = std::bit_cast<std::uint64_t>(0.25);
    p.push_back(literal(f.f));                                                                  // 11
    p.push_back(op(Code::NumericMultiply, T::Float, 11, 0));                                    // 12
    p.push_back(std::move(quarter));                                                            // 13
    p.push_back(op(Code::NumericAdd, T::Float, 11, 13));                                        // 14
    p.push_back(op(Code::FloatToString, T::String, shape == 11 ? 11 : shape == 12 ? 12 : 14));  // 15
    projected = {3, 15};
  } else if (shape >= 9) {
    p.push_back(literal(f.s));  // 11
    projected = {3, 11};
  } else if (shape >= 4) {
    // f, f * x, f + 0.25, f - x
    auto quarter = op(Code::ConstFloat, T::Float);
    quarter.operation.float_bits = std::bit_cast<std::uint64_t>(0.25);
    p.push_back(literal(f.f));                                // 11
    p.push_back(op(Code::NumericMultiply, T::Float, 11, 0));  // 12
    p.push_back(std::move(quarter));                          // 13
    p.push_back(op(Code::NumericAdd, T::Float, 11, 13));      // 14
    p.push_back(op(Code::NumericSubtract, T::Float, 11, 0));  // 15
    projected = {3, 12, 14, 15};
  }
  switch (shape) {
    case 1: keys = {{5, true, false}, {3, false, true}}, limit = 100; break;
    case 2: keys = {{10, false, false}}, limit = 10; break;
    case 3: keys = {{3, true, true}}; break;
    case 5: keys = {{10, false, false}, {7, true, false}}, limit = 100; break;
    case 6: keys = {{14, true, false}, {3, false, false}}, limit = 100; break;
    case 7: keys = {{12, false, true}, {3, true, false}}; break;
    case 8: keys = {{15, false, false}}, limit = 10; break;
    case 9: keys = {{11, false, false}}, limit = 100; break;
    case 10: keys = {{11, true, true}, {3, false, false}}, limit = 100; break;
    case 12: keys = {{0, true, false}}, limit = 100; break;
    case 13: keys = {{14, false, false}}, limit = 10; break;
    case 14: keys = {{11, false, true}}; break;
    case 15: keys = {{13, false, false}}, limit = 100; break;
    case 16: keys = {{13, true, false}}; break;
    case 17: keys = {{11, true, false}}, limit = 10; break;
    case 18: keys = {{11, false, false}}, limit = 1000; break;
    case 19: keys = {{11, true, false}}, limit = 1000; break;
    default: break;
  }
  auto request = row_request(std::move(p), projected, keys, 0, limit, kRows, kRows);
  request.project = f.project;
  request.pipeline.project = f.project;
  request.expected_bookmark = f.bookmark;
  request.expected_graph_revision = f.revision;
  request.expected_layout_version = f.layout;
  return request;
}

void run_row_program(benchmark::State& state, bool fresh) {
  Fixture& f = fixture();
  const auto request = shape_request(f, state.range(1));
  const types::CancellationToken cancel;
  const execution::ExecutionBackend& backend = *f.backends[state.range(0)];
  const auto* metal = dynamic_cast<const gpu::MetalBackend*>(&backend);
  // Page faults and kernel time a run, which fresh memory costs; the
  // machine's load does not move them as it moves the wall time.
  rusage before{};
  ::getrusage(RUSAGE_SELF, &before);
  for (auto _ : state) {
    if (fresh && metal != nullptr) {
      state.PauseTiming();
      gpu::release_kept_scratch_for_testing(metal->device());
      state.ResumeTiming();
    }
    bool ok = true;
    f.arena.execute([&] {
      auto out = backend.execute_row_program(request, cancel);
      ok = out.has_value();
      benchmark::DoNotOptimize(out);
    });
    if (!ok) {
      state.SkipWithError("the program failed");
      return;
    }
  }
  rusage after{};
  ::getrusage(RUSAGE_SELF, &after);
  const auto runs = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
  const auto ms = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3;
  };
  state.counters["faults"] = static_cast<double>(after.ru_minflt - before.ru_minflt) / runs;
  state.counters["sys_ms"] = (ms(after.ru_stime) - ms(before.ru_stime)) / runs;
}
void BM_RowProgram(benchmark::State& state) { run_row_program(state, false); }
BENCHMARK(BM_RowProgram)
    ->ArgsProduct({{0, 1}, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_RowProgramFirstRun(benchmark::State& state) { run_row_program(state, true); }
BENCHMARK(BM_RowProgramFirstRun)
    ->ArgsProduct({{1}, {0, 3, 4, 7, 11, 12, 13}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// What a request's validation costs, which both backends run before a
// run: the manifest fingerprint over every literal row, and the rest.
void BM_RowProgramValidate(benchmark::State& state) {
  Fixture& f = fixture();
  const auto request = shape_request(f, state.range(0));
  const bool fingerprint_only = state.range(1) == 1;
  for (auto _ : state) {
    if (state.range(1) == 3) {
      state.PauseTiming();
      auto fresh = request;
      fresh.fingerprint_memo = {};
      state.ResumeTiming();
      auto manifest = execution::ResidentRowProgramManifest::build(
          fresh.program, fresh.sort_keys, fresh.offset, fresh.limit, fresh.max_output_rows, fresh.projections, 100,
          fresh.fingerprint_memo.memo.get());
      if (!manifest || *manifest != request.manifest) {
        state.SkipWithError("the manifest changed");
        return;
      }
      auto got = fresh.validate();
      benchmark::DoNotOptimize(got);
      state.PauseTiming();
      fresh = {};
      state.ResumeTiming();
    } else if (state.range(1) == 2) {
      // A request no validation has seen: the memo is filled anew.
      state.PauseTiming();
      auto fresh = request;
      fresh.fingerprint_memo = {};
      state.ResumeTiming();
      auto got = fresh.validate();
      benchmark::DoNotOptimize(got);
      state.PauseTiming();
      fresh = {};
      state.ResumeTiming();
    } else if (fingerprint_only) {
      auto got = execution::resident_row_manifest_fingerprint(
          request.program, request.sort_keys, request.offset, request.limit, request.max_output_rows,
          request.projections, request.manifest.instruction_obligations, request.manifest.sort_obligation);
      benchmark::DoNotOptimize(got);
    } else {
      auto got = request.validate();
      benchmark::DoNotOptimize(got);
    }
  }
}
BENCHMARK(BM_RowProgramValidate)->ArgsProduct({{0, 4, 9, 11}, {0, 1, 2, 3}})->Unit(benchmark::kMillisecond);

}  // namespace

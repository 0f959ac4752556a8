// The device's row sorts (the full order and the top-k), integer grouping
// and integer join against the host reference on 1M rows, both over one
// 8-thread pool: the first argument is the backend (0 the host reference,
// 1 the Metal backend on the software device), the second the shape.
#include <benchmark/benchmark.h>

#include <tbb/task_arena.h>

#include <memory>
#include <random>

#include "../execution/random_graph.h"
#include "execution/cpu/cpu_backend.h"
#include "gpu/metal/metal_backend.h"

namespace {

using namespace qv;
using execution::ResidentGroupAggregate;

constexpr std::uint32_t kRows = 1'000'000;
constexpr types::PropertyId kSpread{1}, kFew{2}, kWide{3};

struct Fixture {
  types::ProjectId project{types::Uuid(std::array<std::uint8_t, 16>{1})};
  std::unique_ptr<execution::ExecutionBackend> backends[2];
  std::vector<std::uint32_t> rows;  // every node row, shuffled
  tbb::task_arena arena{8};
  Fixture() {
    auto image = bench::random_graph_image(project, kRows, 0, 11, 1, [](std::mt19937_64& rng) {
      std::vector<graph::PropertyPair> p;
      if (rng() % 10 != 0)
        p.push_back({kSpread, types::ScalarValue::integer(static_cast<std::int64_t>(rng() % kRows))});
      p.push_back({kFew, types::ScalarValue::integer(static_cast<std::int64_t>(rng() % 1000))});
      p.push_back({kWide, types::ScalarValue::integer(static_cast<std::int64_t>(rng() >> 8))});
      return p;
    });
    backends[0] = std::make_unique<execution::CpuBackend>(execution::DeviceMemoryGovernor(UINT64_MAX, 0));
    backends[1] = std::move(*gpu::MetalBackend::with_governor(0, execution::DeviceMemoryGovernor(UINT64_MAX, 0)));
    for (auto& b : backends) (void)b->admit_project(image);
    rows.resize(kRows);
    for (std::uint32_t i = 0; i < kRows; ++i) rows[i] = i;
    std::shuffle(rows.begin(), rows.end(), std::mt19937_64(3));
  }
};

Fixture& fixture() {
  static Fixture* f = new Fixture();
  return *f;
}

template <typename Run>
void measure(benchmark::State& state, Run&& run) {
  Fixture& f = fixture();
  const types::CancellationToken cancel;
  const execution::ExecutionBackend& backend = *f.backends[state.range(0)];
  for (auto _ : state) {
    bool ok = true;
    f.arena.execute([&] { ok = run(backend, cancel); });
    if (!ok) {
      state.SkipWithError("the operation failed");
      return;
    }
  }
}

// 0: the full order of a nullable key; 1: its first 10 rows (top-k);
// 2: two materialized 4-byte keys.
void BM_SortRows(benchmark::State& state) {
  Fixture& f = fixture();
  execution::ResidentSortRequest q;
  q.project = f.project;
  q.row_count = kRows;
  if (state.range(1) < 2) {
    q.keys.push_back({execution::ResidentNodePropertySource{f.rows, kSpread}, false, false});
    if (state.range(1) == 1) q.limit = 10;
  } else {
    std::mt19937_64 rng(5);
    for (int k = 0; k < 2; ++k) {
      execution::ResidentOrderColumn c;
      c.offsets.push_back(0);
      for (std::uint32_t r = 0; r < kRows; ++r) {
        const auto v = static_cast<std::uint32_t>(rng());
        for (int b = 3; b >= 0; --b) c.bytes.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
        c.offsets.push_back(static_cast<std::uint32_t>(c.bytes.size()));
        c.present.push_back(1);
      }
      q.keys.push_back({std::move(c), k == 1, false});
    }
  }
  measure(state, [&](const execution::ExecutionBackend& b, const types::CancellationToken& cancel) {
    auto out = b.sort_rows(q, cancel);
    benchmark::DoNotOptimize(out);
    return out.has_value();
  });
}
BENCHMARK(BM_SortRows)->ArgsProduct({{0, 1}, {0, 1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();

// 0: sum over 1000 keys; 1: count over about 630K keys; 2: average of
// values past 2^53 (the ordered forms); 3: sample standard deviation.
void BM_GroupRows(benchmark::State& state) {
  Fixture& f = fixture();
  execution::ResidentIntegerGroupRequest q{f.rows, f.project, kFew, kFew, ResidentGroupAggregate::Sum, false};
  if (state.range(1) == 1) q = {f.rows, f.project, kSpread, kFew, ResidentGroupAggregate::CountValues, false};
  if (state.range(1) == 2) q = {f.rows, f.project, kFew, kWide, ResidentGroupAggregate::Average, false};
  if (state.range(1) == 3) q = {f.rows, f.project, kFew, kWide, ResidentGroupAggregate::SampleVariance, true};
  measure(state, [&](const execution::ExecutionBackend& b, const types::CancellationToken& cancel) {
    auto out = b.group_node_i64(q, cancel);
    benchmark::DoNotOptimize(out);
    return out.has_value();
  });
}
BENCHMARK(BM_GroupRows)->ArgsProduct({{0, 1}, {0, 1, 2, 3}})->Unit(benchmark::kMillisecond)->UseRealTime();

// 0: 1M left rows against 1000 right rows on a 1000-value key (1M pairs);
// 1: 1000 left rows against 1M right rows (1M pairs).
void BM_JoinRows(benchmark::State& state) {
  Fixture& f = fixture();
  std::vector<std::uint32_t> few(f.rows.begin(), f.rows.begin() + 1000);
  execution::ResidentIntegerJoinRequest q{f.rows, few, f.project, kFew, kFew, 2'000'000};
  if (state.range(1) == 1) q = {few, f.rows, f.project, kFew, kFew, 2'000'000};
  measure(state, [&](const execution::ExecutionBackend& b, const types::CancellationToken& cancel) {
    auto out = b.join_node_i64(q, cancel);
    benchmark::DoNotOptimize(out);
    return out.has_value();
  });
}
BENCHMARK(BM_JoinRows)->ArgsProduct({{0, 1}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

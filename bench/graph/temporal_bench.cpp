#include <benchmark/benchmark.h>

#include "graph/temporal/store.h"

namespace qv::graph {
namespace {

constexpr PropertyId kProp{3};
constexpr std::int64_t kHour = 3'600'000'000'000;
constexpr std::int64_t kBase = 1'700'000'000'000'000'000;

TemporalStore declared() {
  TemporalStore s;
  (void)s.declare({EntityKind::Node, 1, kProp, TemporalType::Integer, INT64_MAX}, kBase);
  return s;
}

// Appends without rollups, 1,000 entities round robin, time moving forward.
void BM_Append(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    TemporalStore s = declared();
    state.ResumeTiming();
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      auto r = s.append(0, 1, {std::uint64_t(i % 1000), kProp, kBase + i, 0, ScalarValue::integer(i)}, kBase);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Append)->Arg(100'000);

// Appends folded into one rollup; the anchor lies far from the samples, which
// must not matter (the bucket is computed, not walked to).
void BM_AppendWithRollup(benchmark::State& state) {
  const bool calendar = state.range(1) != 0;
  for (auto _ : state) {
    state.PauseTiming();
    TemporalStore s = declared();
    TemporalRollupDefinition def;
    def.name = "r";
    def.target = 1;
    def.property = kProp;
    if (calendar) {
      def.window.kind = CalendarWindow{0, 1};
      def.window.timezone = "Europe/Berlin";
      def.window.align_nanos = INT64_MIN / 2;  // about 146 years before the samples
    } else {
      def.window.kind = FixedWindow{kHour, kHour};
      def.window.align_nanos = INT64_MIN / 2;
    }
    def.aggregates = AggregateSet{AggregateSet::kAll};
    (void)s.create_rollup(def);
    state.ResumeTiming();
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      auto r =
          s.append(0, 1, {std::uint64_t(i % 1000), kProp, kBase + i * 1'000'000, 0, ScalarValue::integer(i)}, kBase);
      benchmark::DoNotOptimize(r);
    }
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_AppendWithRollup)->Args({100'000, 0})->Args({100'000, 1});

// A point-in-time read of one entity among many: visits only that entity's rows.
void BM_AtTime(benchmark::State& state) {
  TemporalStore s = declared();
  const std::int64_t entities = state.range(0);
  for (std::int64_t i = 0; i < 200'000; ++i)
    (void)s.append(0, 1, {std::uint64_t(i % entities), kProp, kBase + i, 0, ScalarValue::integer(i)}, kBase);
  std::uint64_t e = 0;
  for (auto _ : state) {
    auto r = s.at_time(0, 1, e, kProp, kBase + 100'000, UINT64_MAX);
    benchmark::DoNotOptimize(r);
    e = (e + 1) % static_cast<std::uint64_t>(entities);
  }
}
BENCHMARK(BM_AtTime)->Arg(100)->Arg(10'000);

void BM_Current(benchmark::State& state) {
  TemporalStore s = declared();
  for (std::int64_t i = 0; i < 200'000; ++i)
    (void)s.append(0, 1, {std::uint64_t(i % 10'000), kProp, kBase + i, 0, ScalarValue::integer(i)}, kBase);
  std::uint64_t e = 0;
  for (auto _ : state) {
    auto r = s.current(0, 1, e, kProp);
    benchmark::DoNotOptimize(r);
    e = (e + 1) % 10'000;
  }
}
BENCHMARK(BM_Current);

}  // namespace
}  // namespace qv::graph

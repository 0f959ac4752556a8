// The temporal functions called on stored and result values against the same
// functions called on their own value shapes: the cost of the one conversion
// each way.

#include <vector>

#include <benchmark/benchmark.h>

#include "execution/temporal/result_bridge.h"

namespace {

using qv::execution::ResultValue;
using qv::execution::TemporalArg;
using qv::execution::TemporalScalar;
using qv::types::ScalarValue;

ScalarValue berlin_scalar() {
  std::vector<ResultValue> args{ResultValue(ScalarValue::string("2024-07-01T14:00+02:00[Europe/Berlin]"))};
  return *qv::execution::temporal_constructor("datetime", args, 0)->as_scalar();
}

void BM_AccessorZonedDirect(benchmark::State& state) {
  TemporalScalar v = qv::execution::temporal_scalar_of(berlin_scalar());
  for (auto _ : state) benchmark::DoNotOptimize(qv::execution::temporal_property(v, "hour"));
}
BENCHMARK(BM_AccessorZonedDirect);

void BM_AccessorZonedBridge(benchmark::State& state) {
  ScalarValue v = berlin_scalar();
  for (auto _ : state) benchmark::DoNotOptimize(qv::execution::temporal_property(v, "hour"));
}
BENCHMARK(BM_AccessorZonedBridge);

void BM_AccessorDateBridge(benchmark::State& state) {
  ScalarValue v = ScalarValue::date(19'858);
  for (auto _ : state) benchmark::DoNotOptimize(qv::execution::temporal_property(v, "dayOfQuarter"));
}
BENCHMARK(BM_AccessorDateBridge);

void BM_DateFromTextDirect(benchmark::State& state) {
  std::vector<TemporalArg> args{TemporalScalar(qv::execution::StringValue{"2024-05-15"})};
  for (auto _ : state) benchmark::DoNotOptimize(qv::execution::temporal_constructor("date", args, 0));
}
BENCHMARK(BM_DateFromTextDirect);

void BM_DateFromTextBridge(benchmark::State& state) {
  std::vector<ResultValue> args{ResultValue(ScalarValue::string("2024-05-15"))};
  for (auto _ : state) benchmark::DoNotOptimize(qv::execution::temporal_constructor("date", args, 0));
}
BENCHMARK(BM_DateFromTextBridge);

// String concatenation asks the duration rules first; they must turn it away
// cheaply.
void BM_AdditionNotApplicableBridge(benchmark::State& state) {
  ResultValue a(ScalarValue::string("a string long enough to live on the heap"));
  ResultValue b(ScalarValue::string("and another one of the same kind"));
  for (auto _ : state) benchmark::DoNotOptimize(qv::execution::evaluate_duration_addition(a, b));
}
BENCHMARK(BM_AdditionNotApplicableBridge);

void BM_DatePlusDurationBridge(benchmark::State& state) {
  ResultValue d(ScalarValue::date(19'753));
  ResultValue p(ScalarValue::duration({1, 0, 0, 0}));
  for (auto _ : state) benchmark::DoNotOptimize(qv::execution::evaluate_duration_addition(d, p));
}
BENCHMARK(BM_DatePlusDurationBridge);

}  // namespace

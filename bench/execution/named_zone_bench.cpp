// The named-zone table of resident temporal programs: computing one zone's
// rules from the zone database, and the cached lookups that every later
// program build pays.

#include <algorithm>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "execution/temporal/named_zones.h"

namespace {

using namespace qv::execution;

// Zones with many changes (Paris, New York), few (Kolkata) and none (UTC),
// and a link of the database (an alias of New York).
const char* const kZones[] = {"Europe/Paris", "America/New_York", "Asia/Kolkata", "UTC", "US/Eastern"};

void BM_ComputeZoneRules(benchmark::State& state) {
  auto zone = qv::types::find_time_zone(kZones[state.range(0)]);
  std::size_t intervals = 0;
  for (auto _ : state) {
    auto rules = compute_named_zone_rules(*zone);
    intervals = rules.intervals.size();
    benchmark::DoNotOptimize(rules);
  }
  state.SetLabel(std::string(kZones[state.range(0)]) + ", " + std::to_string(intervals) + " intervals");
}
BENCHMARK(BM_ComputeZoneRules)->DenseRange(0, 4)->Unit(benchmark::kMillisecond);

void BM_CachedZoneRules(benchmark::State& state) {
  const char* name = kZones[state.range(0)];
  (void)cached_named_zone_rules(name);
  for (auto _ : state) benchmark::DoNotOptimize(cached_named_zone_rules(name));
  state.SetLabel(name);
}
BENCHMARK(BM_CachedZoneRules)->DenseRange(0, 4);

void BM_ZoneTableFromCache(benchmark::State& state) {
  std::vector<std::string> names(kZones, kZones + state.range(0));
  std::sort(names.begin(), names.end());
  (void)resident_named_zone_table_bytes(names);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto table = resident_named_zone_table_bytes(names);
    bytes = table->size();
    benchmark::DoNotOptimize(table);
  }
  state.SetLabel(std::to_string(state.range(0)) + " zones, " + std::to_string(bytes) + " bytes");
}
BENCHMARK(BM_ZoneTableFromCache)->Arg(1)->Arg(4);

}  // namespace

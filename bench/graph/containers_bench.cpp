// Persistent containers against their standard counterparts.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <map>
#include <random>
#include <unordered_map>
#include <vector>

#include "graph/persistent/id_rows.h"
#include "graph/persistent/paged_vec.h"
#include "graph/persistent/radix_bulk.h"
#include "graph/persistent/radix_map.h"

using namespace qv::graph;

namespace {

constexpr std::uint64_t kKeys = 1'000'000;

// Stable ids as the graph store files them: the id in the high half.
std::vector<std::uint64_t> shuffled_ids(std::uint64_t n) {
  std::vector<std::uint64_t> ids(n);
  for (std::uint64_t i = 0; i < n; ++i) ids[i] = i * 2654435761ull % (1ull << 40);
  std::shuffle(ids.begin(), ids.end(), std::mt19937_64(1));
  return ids;
}

const std::vector<std::uint64_t>& ids() {
  static const auto v = shuffled_ids(kKeys);
  return v;
}

// Lookup fixtures: 1M ids spread over 40 bits, or dense 0..1M (as a store
// that numbers its ids sequentially has them).
struct LookupFixture {
  std::vector<std::uint64_t> probe;
  PersistentMap<std::uint32_t> map;
  std::unordered_map<std::uint64_t, std::uint32_t> umap;

  explicit LookupFixture(bool dense) {
    std::vector<std::uint64_t> keys = dense ? std::vector<std::uint64_t>(kKeys) : ids();
    if (dense) {
      for (std::uint64_t i = 0; i < kKeys; ++i) keys[i] = i;
      std::shuffle(keys.begin(), keys.end(), std::mt19937_64(1));
    }
    // The value of each key is the index of the next key to probe, so the
    // latency runs can chain lookups.
    probe = keys;
    std::shuffle(probe.begin(), probe.end(), std::mt19937_64(2));
    for (std::uint64_t i = 0; i < kKeys; ++i) {
      const auto next = static_cast<std::uint32_t>((i + 1) % kKeys);
      map.insert_cow(id_row_key(probe[i]), next);
      umap.emplace(probe[i], next);
    }
  }
};

const LookupFixture& fixture(bool dense) {
  static const LookupFixture spread(false);
  static const LookupFixture sequential(true);
  return dense ? sequential : spread;
}

// Throughput: independent lookups that the CPU may overlap.
void BM_MapLookup_Persistent(benchmark::State& state) {
  const auto& f = fixture(state.range(0) != 0);
  std::size_t i = 0;
  std::uint64_t sum = 0;
  for (auto _ : state) {
    sum += *f.map.get(id_row_key(f.probe[i]));
    if (++i == kKeys) i = 0;
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_MapLookup_Persistent)->Arg(0)->Arg(1);

void BM_MapLookup_StdUnorderedMap(benchmark::State& state) {
  const auto& f = fixture(state.range(0) != 0);
  std::size_t i = 0;
  std::uint64_t sum = 0;
  for (auto _ : state) {
    sum += f.umap.find(f.probe[i])->second;
    if (++i == kKeys) i = 0;
  }
  benchmark::DoNotOptimize(sum);
}
BENCHMARK(BM_MapLookup_StdUnorderedMap)->Arg(0)->Arg(1);

// Latency: each lookup's key comes from the previous lookup's value.
void BM_MapLookupChained_Persistent(benchmark::State& state) {
  const auto& f = fixture(state.range(0) != 0);
  std::uint32_t i = 0;
  for (auto _ : state) i = *f.map.get(id_row_key(f.probe[i]));
  benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_MapLookupChained_Persistent)->Arg(0)->Arg(1);

void BM_MapLookupChained_StdUnorderedMap(benchmark::State& state) {
  const auto& f = fixture(state.range(0) != 0);
  std::uint32_t i = 0;
  for (auto _ : state) i = f.umap.find(f.probe[i])->second;
  benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_MapLookupChained_StdUnorderedMap)->Arg(0)->Arg(1);

void BM_MapLookupChained_StableIdRow(benchmark::State& state) {
  const auto& f = fixture(state.range(0) != 0);
  std::uint32_t i = 0;
  for (auto _ : state) i = *stable_id_row(f.map, f.probe[i]);
  benchmark::DoNotOptimize(i);
}
BENCHMARK(BM_MapLookupChained_StableIdRow)->Arg(0)->Arg(1);

// Builds a map of 1M keys into an unshared map; time per insert.
void BM_MapInsert_Persistent(benchmark::State& state) {
  for (auto _ : state) {
    PersistentMap<std::uint32_t> m;
    for (std::uint64_t i = 0; i < kKeys; ++i) m.insert_cow(id_row_key(ids()[i]), static_cast<std::uint32_t>(i));
    benchmark::DoNotOptimize(m.len());
    state.PauseTiming();
    m = PersistentMap<std::uint32_t>();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_MapInsert_Persistent)->Unit(benchmark::kMillisecond);

void BM_MapInsert_StdMap(benchmark::State& state) {
  for (auto _ : state) {
    std::map<std::uint64_t, std::uint32_t> m;
    for (std::uint64_t i = 0; i < kKeys; ++i) m.emplace(ids()[i], static_cast<std::uint32_t>(i));
    benchmark::DoNotOptimize(m.size());
    state.PauseTiming();
    m.clear();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kKeys);
}
BENCHMARK(BM_MapInsert_StdMap)->Unit(benchmark::kMillisecond);

// A bulk load's step on a resident overlay: 10,000 new rows appended after
// range(0) rows, into a copy that shares every node with the version before.
// range(1): 0 inserts them one by one, 1 as one sorted run.
void BM_MapAppendRows(benchmark::State& state) {
  const auto rows = static_cast<std::uint32_t>(state.range(0));
  const bool as_run = state.range(1) != 0;
  constexpr std::uint32_t kRun = 10'000;
  PersistentMap<std::uint64_t> base;
  for (std::uint32_t r = 0; r < rows; ++r) base.insert_cow(MapKey(r) << 96, r);
  std::vector<RadixEntry<std::uint64_t>> run;
  for (auto _ : state) {
    state.PauseTiming();
    PersistentMap<std::uint64_t> m = base;
    run.clear();
    for (std::uint32_t r = rows; r < rows + kRun; ++r) run.push_back({MapKey(r) << 96, r});
    state.ResumeTiming();
    if (as_run) {
      insert_sorted(m, std::span(run), [](std::uint64_t&&) {});
    } else {
      for (RadixEntry<std::uint64_t>& e : run) m.insert_cow(e.key, e.value);
    }
    benchmark::DoNotOptimize(m.len());
    state.PauseTiming();
    m = PersistentMap<std::uint64_t>();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kRun);
}
BENCHMARK(BM_MapAppendRows)->ArgNames({"rows", "run"})->ArgsProduct({{0, 1'000'000}, {0, 1}});

// A commit's replaced rows filed into a row map whose version before stays
// held (as a device image's generation is while the next one is staged):
// range(1) random rows of 1M, as one sorted run, into a copy of a map of
// range(0) random rows, so most nodes the run passes are shared. range(2)
// 1: the held maps are many (about 4M rows in all), taken in turn, so each
// run meets nodes long out of the cache, as a staging does; 0: one map,
// its nodes in the cache.
void BM_MapSortedRunOverHeldVersion(benchmark::State& state) {
  const auto held_rows = static_cast<std::uint64_t>(state.range(0));
  const auto run_rows = static_cast<std::size_t>(state.range(1));
  const bool cold = state.range(2) != 0;
  constexpr std::uint64_t kSpace = 1'000'000;
  std::mt19937_64 rng(7);
  std::vector<PersistentMap<std::uint64_t>> held(cold ? std::max<std::uint64_t>(2, 4'000'000 / held_rows) : 1);
  for (PersistentMap<std::uint64_t>& h : held) {
    while (h.len() < held_rows) h.insert_cow(MapKey(rng() % kSpace) << 64, 1);
  }
  std::vector<MapKey> keys;
  std::vector<RadixEntry<std::uint64_t>> run;
  std::size_t turn = 0;
  for (auto _ : state) {
    state.PauseTiming();
    keys.clear();
    for (std::size_t i = 0; i < run_rows; ++i) keys.push_back(MapKey(rng() % kSpace) << 64);
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    run.clear();
    for (MapKey k : keys) run.push_back({k, 2});
    PersistentMap<std::uint64_t> m = held[turn++ % held.size()];
    state.ResumeTiming();
    insert_sorted(m, std::span(run), [](std::uint64_t&&) {});
    benchmark::DoNotOptimize(m.len());
    state.PauseTiming();
    m = PersistentMap<std::uint64_t>();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * run_rows));
}
BENCHMARK(BM_MapSortedRunOverHeldVersion)
    ->ArgNames({"held", "run", "cold"})
    ->ArgsProduct({{10'000, 75'000, 500'000}, {1'000, 5'000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

// A snapshot copy, then one write through it: the copy is O(1) and the write
// copies one path, whatever the map's size.
void BM_MapSnapshotCopy(benchmark::State& state) {
  PersistentMap<std::uint32_t> m;
  const auto n = static_cast<std::uint64_t>(state.range(0));
  for (std::uint64_t i = 0; i < n; ++i) m.insert_cow(id_row_key(ids()[i]), static_cast<std::uint32_t>(i));
  for (auto _ : state) {
    PersistentMap<std::uint32_t> copy = m;
    benchmark::DoNotOptimize(copy.len());
  }
}
BENCHMARK(BM_MapSnapshotCopy)->Arg(1000)->Arg(1'000'000);

void BM_MapSnapshotCopyAndWrite(benchmark::State& state) {
  PersistentMap<std::uint32_t> m;
  const auto n = static_cast<std::uint64_t>(state.range(0));
  for (std::uint64_t i = 0; i < n; ++i) m.insert_cow(id_row_key(ids()[i]), static_cast<std::uint32_t>(i));
  std::uint32_t v = 0;
  for (auto _ : state) {
    PersistentMap<std::uint32_t> copy = m;
    copy.insert_cow(id_row_key(ids()[v % n]), v);
    ++v;
    benchmark::DoNotOptimize(copy.len());
  }
}
BENCHMARK(BM_MapSnapshotCopyAndWrite)->Arg(1000)->Arg(1'000'000);

constexpr std::uint64_t kElems = 10'000'000;

void BM_SequentialRead_PagedVec(benchmark::State& state) {
  PagedVec<std::uint64_t> v;
  for (std::uint64_t i = 0; i < kElems; ++i) v.push(i);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint64_t x : v) sum += x;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * kElems * sizeof(std::uint64_t));
}
BENCHMARK(BM_SequentialRead_PagedVec)->Unit(benchmark::kMillisecond);

void BM_SequentialRead_StdVector(benchmark::State& state) {
  std::vector<std::uint64_t> v;
  for (std::uint64_t i = 0; i < kElems; ++i) v.push_back(i);
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint64_t x : v) sum += x;
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * kElems * sizeof(std::uint64_t));
}
BENCHMARK(BM_SequentialRead_StdVector)->Unit(benchmark::kMillisecond);

void BM_RandomGet_PagedVec(benchmark::State& state) {
  PagedVec<std::uint64_t> v;
  for (std::uint64_t i = 0; i < kElems; ++i) v.push(i);
  std::mt19937_64 rng(3);
  for (auto _ : state) benchmark::DoNotOptimize(v.get(rng() % kElems));
}
BENCHMARK(BM_RandomGet_PagedVec);

void BM_Push_PagedVec(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    PagedVec<std::uint64_t> v;
    for (std::uint64_t i = 0; i < n; ++i) v.push(i);
    benchmark::DoNotOptimize(v.len());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Push_PagedVec)->Arg(10'000)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

void BM_Push_StdVector(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  for (auto _ : state) {
    std::vector<std::uint64_t> v;
    for (std::uint64_t i = 0; i < n; ++i) v.push_back(i);
    benchmark::DoNotOptimize(v.size());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Push_StdVector)->Arg(10'000)->Arg(1'000'000)->Arg(10'000'000)->Unit(benchmark::kMillisecond);

// Copy a large vector, then write one element: one page and its path copied.
void BM_PagedVecSnapshotWrite(benchmark::State& state) {
  PagedVec<std::uint64_t> v;
  for (std::uint64_t i = 0; i < kElems; ++i) v.push(i);
  std::uint64_t k = 0;
  for (auto _ : state) {
    PagedVec<std::uint64_t> copy = v;
    *copy.get_mut((k += 7919) % kElems) = 1;
    benchmark::DoNotOptimize(copy.len());
  }
}
BENCHMARK(BM_PagedVecSnapshotWrite);

}  // namespace

// Property columns: row appends, reads, copy-on-write updates, dictionary
// interning, snapshot writing, and the heap cost of a row.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "graph/columns/property_columns.h"
#include "types/cbor.h"

// Heap bytes in use, counted at the allocator's real block sizes.
namespace {
std::atomic<std::int64_t> g_heap_bytes{0};
}  // namespace

void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  g_heap_bytes.fetch_add(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}
void operator delete(void* p) noexcept {
  if (p == nullptr) return;
  g_heap_bytes.fetch_sub(static_cast<std::int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept { operator delete(p); }

namespace qv::graph {
namespace {

using types::PropertyId;
using types::ScalarValue;

std::vector<PropertyPair> three_scalars(std::int64_t i) {
  return {{PropertyId(1), ScalarValue::integer(i)},
          {PropertyId(2), ScalarValue::float_(static_cast<double>(i) * 0.5)},
          {PropertyId(3), ScalarValue::boolean(i % 2 == 0)}};
}

PropertyColumns table_of(std::int64_t rows) {
  PropertyColumns t;
  for (std::int64_t i = 0; i < rows; ++i) {
    if (!t.push_row(three_scalars(i))) std::abort();
  }
  return t;
}

void BM_PushRowThreeScalars(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  for (auto _ : state) {
    PropertyColumns t = table_of(rows);
    benchmark::DoNotOptimize(t.rows());
  }
  state.SetItemsProcessed(state.iterations() * rows);
}
BENCHMARK(BM_PushRowThreeScalars)->Arg(100000);

// Heap bytes per row of a table whose rows hold three scalars (8 + 8 + 1
// bytes of values each).
void BM_HeapBytesPerRowThreeScalars(benchmark::State& state) {
  const std::int64_t rows = state.range(0);
  double per_row = 0;
  for (auto _ : state) {
    const std::int64_t before = g_heap_bytes.load();
    PropertyColumns t = table_of(rows);
    per_row = static_cast<double>(g_heap_bytes.load() - before) / static_cast<double>(rows);
    benchmark::DoNotOptimize(t.rows());
  }
  state.counters["heap_bytes_per_row"] = per_row;
  state.counters["value_bytes_per_row"] = 17;
}
BENCHMARK(BM_HeapBytesPerRowThreeScalars)->Arg(1000000)->Iterations(1);

void BM_GetInteger(benchmark::State& state) {
  const std::int64_t rows = 1000000;
  PropertyColumns t = table_of(rows);
  std::mt19937_64 rng(7);
  std::vector<std::uint64_t> order(4096);
  for (auto& r : order) r = rng() % rows;
  std::size_t i = 0;
  for (auto _ : state) {
    auto v = t.get(order[i++ & 4095], PropertyId(1));
    benchmark::DoNotOptimize(v);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetInteger);

// One set on a table whose columns a reader's clone still shares: copies one
// column record, one directory path and one page.
void BM_SetOnSharedTable(benchmark::State& state) {
  PropertyColumns t = table_of(1000000);
  std::uint64_t row = 0;
  for (auto _ : state) {
    PropertyColumns reader = t;
    if (!t.set(row, PropertyId(1), ScalarValue::integer(-1))) std::abort();
    row = (row + 4099) % 1000000;
    benchmark::DoNotOptimize(reader.rows());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SetOnSharedTable);

void BM_InternKnown(benchmark::State& state) {
  Dictionary d;
  for (int i = 0; i < 10000; ++i) (void)d.intern("text-" + std::to_string(i));
  std::size_t i = 0;
  std::vector<std::string> keys;
  for (int k = 0; k < 1024; ++k) keys.push_back("text-" + std::to_string(k * 7));
  for (auto _ : state) benchmark::DoNotOptimize(d.intern(keys[i++ & 1023]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InternKnown);

void BM_InternNew(benchmark::State& state) {
  std::vector<std::string> keys;
  for (int k = 0; k < 100000; ++k) keys.push_back("new-text-" + std::to_string(k));
  for (auto _ : state) {
    Dictionary d;
    for (const auto& k : keys) benchmark::DoNotOptimize(d.intern(k));
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_InternNew);

// The writer's case: each statement interns a batch of new texts into a
// copy of a dictionary whose earlier version readers still hold, then drops
// that version. Base size and batch vary.
void BM_InternNewIntoSharedVersion(benchmark::State& state) {
  const auto base = static_cast<std::size_t>(state.range(0));
  const auto batch = static_cast<std::size_t>(state.range(1));
  std::vector<std::string> texts;
  std::size_t next = 0;
  const auto text = [&](std::size_t i) {
    while (texts.size() <= i) texts.push_back("person-" + std::to_string(texts.size()));
    return std::string_view(texts[i]);
  };
  for (std::size_t i = 0; i < base + batch * 64; ++i) (void)text(i);
  Dictionary current;
  for (; next < base; ++next) (void)current.intern(text(next));
  for (auto _ : state) {
    Dictionary working = current;  // the readers' version stays shared
    for (std::size_t i = 0; i < batch; ++i) benchmark::DoNotOptimize(working.intern(text(next++)));
    current = std::move(working);  // the old version goes
    if (next + batch > texts.size()) {
      state.PauseTiming();
      for (std::size_t i = 0; i < batch * 64; ++i) (void)text(texts.size());
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * batch);
}
BENCHMARK(BM_InternNewIntoSharedVersion)
    ->Args({10000, 10000})
    ->Args({1000000, 10000})
    ->Args({1000000, 1000})
    ->Args({10000000, 10000});

// Lookups in a dictionary of n texts, by texts in random order: known ones
// (kind 0) or absent ones (kind 1), as a MATCH on a string key or a new
// row's text in a load does before it is interned.
void BM_DictionaryLookup(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool absent = state.range(1) != 0;
  Dictionary d;
  for (std::size_t i = 0; i < n; ++i) (void)d.intern("person-" + std::to_string(i));
  std::mt19937_64 rng(7);
  std::vector<std::string> probes;
  for (int k = 0; k < (1 << 18); ++k) probes.push_back((absent ? "nobody-" : "person-") + std::to_string(rng() % n));
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(d.lookup(probes[i++ & ((1 << 18) - 1)]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_DictionaryLookup)->Args({1000000, 0})->Args({1000000, 1})->Args({10000000, 0})->Args({10000000, 1});

void BM_SerializeTable(benchmark::State& state) {
  PropertyColumns t = table_of(100000);
  std::vector<std::uint8_t> out;
  for (auto _ : state) {
    out.clear();
    types::cbor::Encoder enc(out);
    if (!t.serialize(enc, "node_properties")) std::abort();
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_SerializeTable);

void BM_DeserializeTable(benchmark::State& state) {
  PropertyColumns t = table_of(100000);
  std::vector<std::uint8_t> out;
  types::cbor::Encoder enc(out);
  if (!t.serialize(enc, "k")) std::abort();
  for (auto _ : state) {
    types::cbor::Decoder d(std::span<const std::uint8_t>(out).subspan(2));
    auto back = PropertyColumns::deserialize(d);
    if (!back) std::abort();
    benchmark::DoNotOptimize(back->rows());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(out.size()));
}
BENCHMARK(BM_DeserializeTable);

}  // namespace
}  // namespace qv::graph

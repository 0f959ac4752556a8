// The hashed table over a captured index's String keys: what making it once
// per image costs (N names, the argument), and a batch of 5,000 lookups
// through it and through the sorted keys, for the name forms of the MERGE
// benchmarks: "person-<i>", the number alone, and the number with 100 more
// bytes.

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "execution/cpu/cpu_string_keys.h"
#include "graph/index/index_key.h"

namespace {

using namespace qv;

std::string name_of(int form, std::uint64_t i) {
  if (form == 1) return std::to_string(i);
  if (form == 2) return "person-" + std::to_string(i) + "-" + std::string(100, 'x');
  return "person-" + std::to_string(i);
}

// The posting image of an equality index over N distinct names, one row
// each, in key order.
const graph::ScalarPostingImage& postings(std::uint64_t n, int form) {
  static std::map<std::pair<std::uint64_t, int>, graph::ScalarPostingImage> made;
  auto [it, fresh] = made.try_emplace({n, form});
  graph::ScalarPostingImage& p = it->second;
  if (!fresh) return p;
  std::vector<std::pair<std::string, std::uint32_t>> names;
  for (std::uint64_t i = 0; i < n; ++i) names.emplace_back(name_of(form, i), static_cast<std::uint32_t>(i));
  std::sort(names.begin(), names.end());
  p.key_offsets.push_back(0);
  p.posting_offsets.push_back(0);
  for (const auto& [name, row] : names) {
    graph::encode_compact_key(p.key_bytes, graph::IndexKey::string(name));
    p.key_offsets.push_back(static_cast<std::uint32_t>(p.key_bytes.size()));
    p.posting_rows.push_back(row);
    p.posting_offsets.push_back(static_cast<std::uint32_t>(p.posting_rows.size()));
  }
  return p;
}

void BM_StringKeyTableBuild(benchmark::State& state) {
  const auto& p = postings(static_cast<std::uint64_t>(state.range(0)), static_cast<int>(state.range(1)));
  types::CancellationToken cancel;
  for (auto _ : state) {
    auto table = execution::StringKeyTable::build(p, cancel);
    if (!table) {
      state.SkipWithError(table.error().message().c_str());
      break;
    }
    benchmark::DoNotOptimize(table->bytes());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_StringKeyTableBuild)
    ->ArgsProduct({{1'000'000}, {0, 1, 2}})
    ->ArgNames({"names", "form"})
    ->Unit(benchmark::kMillisecond);

// 5,000 existing names, drawn at random, looked up as one batch through
// the table, or (Sorted) by a binary search of the sorted keys, what a
// lookup does when the governor refuses the table.
void lookup(benchmark::State& state, bool sorted) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const int form = static_cast<int>(state.range(1));
  const auto& p = postings(n, form);
  auto table = execution::StringKeyTable::build(p, types::CancellationToken());
  if (!table) {
    state.SkipWithError(table.error().message().c_str());
    return;
  }
  std::mt19937_64 rng(7);
  std::vector<std::string> texts;
  for (int i = 0; i < 5'000; ++i) texts.push_back(name_of(form, rng() % n));
  const std::vector<std::string_view> views(texts.begin(), texts.end());
  std::vector<execution::PostingRange> out;
  for (auto _ : state) {
    if (!(sorted ? execution::sorted_string_ranges(p, views, out) : table->ranges(p, views, out))) {
      state.SkipWithError("lookup failed");
      break;
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 5'000);
}
void BM_StringKeyTableLookup(benchmark::State& state) { lookup(state, false); }
void BM_StringKeySortedLookup(benchmark::State& state) { lookup(state, true); }
BENCHMARK(BM_StringKeySortedLookup)
    ->ArgsProduct({{1'000'000}, {0, 1, 2}})
    ->ArgNames({"names", "form"})
    ->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_StringKeyTableLookup)
    ->ArgsProduct({{1'000'000}, {0, 1, 2}})
    ->ArgNames({"names", "form"})
    ->Unit(benchmark::kMicrosecond);

}  // namespace

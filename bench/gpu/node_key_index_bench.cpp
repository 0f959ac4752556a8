// The host's check of the index search's answers for one MERGE clause's
// keys: a 1M-key index of integers (as a captured equality index holds
// them, each key posting its own row) and a batch of keys drawn at random
// from it, as the pair MERGE's batches ask. The device's words are the
// true lower bounds, found once before the loop; the loop times the check
// alone.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "gpu/metal/node_key_lookup.h"
#include "graph/index/index_key.h"

namespace qv::gpu {
namespace {

struct Index {
  std::vector<std::uint32_t> key_offsets{0}, posting_offsets{0}, posting_rows;
  std::vector<std::uint8_t> key_bytes;
  NodeKeyIndexImage view() const { return {key_offsets, key_bytes, posting_offsets, posting_rows, nullptr}; }
};

const Index& index_of(std::uint64_t keys) {
  static Index x;
  if (x.posting_rows.size() == keys) return x;
  x = Index{};
  for (std::uint64_t v = 0; v < keys; ++v) {
    graph::encode_compact_key(x.key_bytes, graph::IndexKey::integer(static_cast<std::int64_t>(v)));
    x.key_offsets.push_back(static_cast<std::uint32_t>(x.key_bytes.size()));
    x.posting_rows.push_back(static_cast<std::uint32_t>(v));
    x.posting_offsets.push_back(static_cast<std::uint32_t>(x.posting_rows.size()));
  }
  return x;
}

// Args: keys in the index, asked keys; every asked key is held.
void BM_NodeKeyIndexAnswerCheck(benchmark::State& state) {
  const auto keys = static_cast<std::uint64_t>(state.range(0));
  const Index& x = index_of(keys);
  std::mt19937_64 random(93);
  std::vector<std::int64_t> queries(static_cast<std::size_t>(state.range(1)));
  for (auto& q : queries) q = static_cast<std::int64_t>(random() % keys);
  std::vector<std::uint32_t> lower(queries.begin(), queries.end());
  // Other work between batches leaves the index out of cache.
  std::vector<std::uint8_t> evict(64u << 20);
  for (auto _ : state) {
    state.PauseTiming();
    for (std::size_t i = 0; i < evict.size(); i += 64) evict[i] = static_cast<std::uint8_t>(evict[i] + 1);
    benchmark::DoNotOptimize(evict.data());
    state.ResumeTiming();
    auto at = decode_node_key_index(x.view(), queries, lower);
    if (!at) state.SkipWithError(at.error().message().c_str());
    benchmark::DoNotOptimize(at);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
}
BENCHMARK(BM_NodeKeyIndexAnswerCheck)
    ->Args({1'000'000, 5'000})
    ->Args({1'000'000, 50'000})
    ->Args({10'000'000, 5'000})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace qv::gpu

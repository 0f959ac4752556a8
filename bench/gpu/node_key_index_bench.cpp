// The host's check of the index search's answers for one MERGE clause's
// keys: a 1M-key index of integers (as a captured equality index holds
// them, each key posting its own row) and a batch of keys drawn at random
// from it, as the pair MERGE's batches ask. The device's words are the
// true lower bounds, found once before the loop; the loop times the check
// alone.
// BM_NodeKeyIndexSearch times the device's search itself (the device
// image's keys copied once and kept, as a MERGE's are) over 1M keys of
// four spreads: shape 0, dense (0 to 999,999); 1, every 1 to 13 apart; 2,
// three dense clusters far apart; 3, random over the whole range. Half
// the asked keys are held, half fall between or beyond the keys.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <random>
#include <vector>

#include "execution/backend/memory_governor.h"
#include "gpu/metal/node_key_lookup.h"
#include "gpu/mtl/device.h"
#include "gpu/tensor/tensor.h"
#include "types/execution_context.h"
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

// An index of `values` (ascending, distinct), each key posting its row.
Index index_over(const std::vector<std::int64_t>& values) {
  Index x;
  for (const std::int64_t v : values) {
    graph::encode_compact_key(x.key_bytes, graph::IndexKey::integer(v));
    x.key_offsets.push_back(static_cast<std::uint32_t>(x.key_bytes.size()));
    x.posting_rows.push_back(static_cast<std::uint32_t>(x.posting_rows.size()));
    x.posting_offsets.push_back(static_cast<std::uint32_t>(x.posting_rows.size()));
  }
  return x;
}

std::vector<std::int64_t> spread_of(std::int64_t shape, std::mt19937_64& random) {
  constexpr std::int64_t kKeys = 1'000'000;
  std::vector<std::int64_t> out;
  out.reserve(kKeys);
  std::int64_t v = 0;
  for (std::int64_t i = 0; i < kKeys; ++i) {
    switch (shape) {
      case 0: out.push_back(i); break;
      case 1: out.push_back(v += 1 + static_cast<std::int64_t>(random() % 13)); break;
      case 2: out.push_back((i % 3 - 1) * 1'000'000'000'000 + i / 3); break;
      default: out.push_back(static_cast<std::int64_t>(random() >> 1) - (std::int64_t{1} << 62)); break;
    }
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// Args: the keys' spread (shape), asked keys.
void BM_NodeKeyIndexSearch(benchmark::State& state) {
  std::mt19937_64 random(93);
  const std::vector<std::int64_t> values = spread_of(state.range(0), random);
  const auto x = std::make_shared<const Index>(index_over(values));
  NodeKeyIndexImage image = x->view();
  image.owner = x;
  std::vector<std::int64_t> queries(static_cast<std::size_t>(state.range(1)));
  for (std::size_t i = 0; i < queries.size(); ++i) {
    const std::int64_t held = values[random() % values.size()];
    queries[i] = i % 2 == 0 ? held : held + 1 + static_cast<std::int64_t>(random() % 3);
  }
  const tensor::MetalDevice device = tensor::MetalDevice::over(mtl::Device::create(mtl::DeviceOptions{}));
  const execution::DeviceMemoryGovernor governor(UINT64_MAX, 0);
  for (auto _ : state) {
    auto at = search_node_key_index(device, governor, image, queries, types::CancellationToken{});
    if (!at) state.SkipWithError(at.error().message().c_str());
    benchmark::DoNotOptimize(at);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()) * state.range(1));
}
BENCHMARK(BM_NodeKeyIndexSearch)
    ->ArgsProduct({{0, 1, 2, 3}, {5'000}})
    ->ArgNames({"shape", "asked"})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

}  // namespace
}  // namespace qv::gpu

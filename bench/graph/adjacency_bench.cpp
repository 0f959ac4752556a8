// One-hop expansion through Adjacency: compacted rows without logged changes
// (the common case), and rows with a few logged changes each.
#include <benchmark/benchmark.h>

#include "graph/adjacency/adjacency.h"

using namespace qv::graph;

namespace {

std::vector<EdgeTriple> random_triples(std::uint32_t nodes, std::uint32_t edges) {
  std::uint64_t s = 0x2545f4914f6cdd1dull;
  std::vector<EdgeTriple> triples(edges);
  for (std::uint32_t i = 0; i < edges; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    triples[i] = {static_cast<std::uint32_t>((s & 0xffffffff) % nodes), static_cast<std::uint32_t>((s >> 32) % nodes),
                  i};
  }
  return triples;
}

void BM_ExpandOutCompacted(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const auto m = static_cast<std::uint32_t>(state.range(1));
  Adjacency a;
  const auto triples = random_triples(n, m);
  if (!a.compact(n, triples)) state.SkipWithError("build failed");
  std::vector<NeighborEdge> out;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint32_t r = 0; r < n; ++r) {
      a.expand_out(r, out);
      for (const NeighborEdge& e : out) sum += e.neighbor;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * m);
}
BENCHMARK(BM_ExpandOutCompacted)
    ->Args({100'000, 1'000'000})
    ->Args({1'000'000, 10'000'000})
    ->Unit(benchmark::kMillisecond);

void BM_ExpandOutWithDeltas(benchmark::State& state) {
  const std::uint32_t n = 100'000;
  const std::uint32_t m = 1'000'000;
  Adjacency a;
  const auto triples = random_triples(n, m);
  if (!a.compact(n, triples)) state.SkipWithError("build failed");
  // Every tenth row gets an insertion and a deletion.
  for (std::uint32_t r = 0; r < n; r += 10) {
    a.append_delta(AdjacencyDelta::insert(r, (r + 1) % n, m + r));
    a.append_delta(AdjacencyDelta::remove(r, (r + 2) % n, m + r + 1));
  }
  std::vector<NeighborEdge> out;
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint32_t r = 0; r < n; ++r) {
      a.expand_out(r, out);
      sum += out.size();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * m);
}
BENCHMARK(BM_ExpandOutWithDeltas)->Unit(benchmark::kMillisecond);

}  // namespace

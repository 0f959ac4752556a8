// CSR build, one-hop expansion and the CPU graph algorithms over a random
// graph. Arguments: node count, edge count. The small size runs by default;
// the 1M / 10M size is registered as well (select it with
// --benchmark_filter=/1000000/).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "graph/algorithms/algorithms.h"
#include "graph/algorithms/community.h"

using namespace qv::graph;

namespace {

// Uniform random edges; the last row is left without relationships so that
// a search for it explores everything reachable from row 0.
std::vector<EdgeTriple> random_triples(std::uint32_t nodes, std::uint32_t edges) {
  std::uint64_t s = 0x9e3779b97f4a7c15ull;
  auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  std::vector<EdgeTriple> triples(edges);
  const std::uint64_t span = nodes - 1;
  for (std::uint32_t i = 0; i < edges; ++i) {
    const std::uint64_t r = next();
    triples[i] = {static_cast<std::uint32_t>((r & 0xffffffff) % span), static_cast<std::uint32_t>((r >> 32) % span), i};
  }
  return triples;
}

struct Graph {
  std::vector<EdgeTriple> triples;
  Csr out;
  Csr in;
};

const Graph& graph(std::uint32_t nodes, std::uint32_t edges) {
  static std::map<std::pair<std::uint32_t, std::uint32_t>, Graph> cache;
  auto it = cache.find({nodes, edges});
  if (it == cache.end()) {
    Graph g;
    g.triples = random_triples(nodes, edges);
    g.out = *Csr::build_owned(nodes, g.triples);
    std::vector<EdgeTriple> reversed = g.triples;
    for (auto& t : reversed) std::swap(t.source, t.target);
    g.in = *Csr::build_owned(nodes, std::move(reversed));
    it = cache.emplace(std::make_pair(nodes, edges), std::move(g)).first;
  }
  return it->second;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({100'000, 1'000'000})->Args({1'000'000, 10'000'000})->Unit(benchmark::kMillisecond);
}

void BM_CsrBuild(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const auto m = static_cast<std::uint32_t>(state.range(1));
  const Graph& g = graph(n, m);
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<EdgeTriple> copy = g.triples;
    state.ResumeTiming();
    auto csr = Csr::build_owned(n, std::move(copy));
    benchmark::DoNotOptimize(csr);
  }
  state.SetItemsProcessed(state.iterations() * m);
}
BENCHMARK(BM_CsrBuild)->Apply(sizes);

void BM_OneHopExpansion(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const auto m = static_cast<std::uint32_t>(state.range(1));
  const CsrView v = graph(n, m).out.view();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint32_t r = 0; r < n; ++r) {
      std::uint32_t b = 0, e = 0;
      if (!v.row_range(r, b, e)) continue;
      for (std::uint32_t k = b; k < e; ++k) sum += v.neighbors[k] + v.edges[k];
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * m);
}
BENCHMARK(BM_OneHopExpansion)->Apply(sizes);

void BM_PageRank20(benchmark::State& state) {
  const auto m = static_cast<std::uint32_t>(state.range(1));
  const Graph& g = graph(static_cast<std::uint32_t>(state.range(0)), m);
  const qv::types::ExecutionContext ctx;
  const PageRankConfig config{0.85, 1e-300, 20};
  for (auto _ : state) benchmark::DoNotOptimize(page_rank_cancellable(g.out, config, ctx));
  state.SetItemsProcessed(state.iterations() * m * 20);
}
BENCHMARK(BM_PageRank20)->Apply(sizes);

void BM_Bfs(benchmark::State& state) {
  const auto n = static_cast<std::uint32_t>(state.range(0));
  const auto m = static_cast<std::uint32_t>(state.range(1));
  const Graph& g = graph(n, m);
  const qv::types::ExecutionContext ctx;
  for (auto _ : state) benchmark::DoNotOptimize(shortest_path_cancellable(g.out, 0, n - 1, ctx));
  state.SetItemsProcessed(state.iterations() * m);
}
BENCHMARK(BM_Bfs)->Apply(sizes);

// A single-pair search whose target is a neighbour of the source: the cost
// is the part visited, not the graph's size.
void BM_ShortestPathOneHop(benchmark::State& state) {
  const Graph& g = graph(static_cast<std::uint32_t>(state.range(0)), static_cast<std::uint32_t>(state.range(1)));
  const qv::types::ExecutionContext ctx;
  std::uint32_t source = 0;
  while (g.out.offsets()[source] == g.out.offsets()[source + 1]) ++source;
  const std::uint32_t target = g.out.neighbors()[g.out.offsets()[source]];
  for (auto _ : state) benchmark::DoNotOptimize(shortest_path_cancellable(g.out, source, target, ctx));
}
BENCHMARK(BM_ShortestPathOneHop)
    ->Args({100'000, 1'000'000})
    ->Args({1'000'000, 10'000'000})
    ->Unit(benchmark::kMicrosecond);

void BM_Dfs(benchmark::State& state) {
  const auto m = static_cast<std::uint32_t>(state.range(1));
  const Graph& g = graph(static_cast<std::uint32_t>(state.range(0)), m);
  const qv::types::ExecutionContext ctx;
  for (auto _ : state) benchmark::DoNotOptimize(dfs_cancellable(g.out, 0, ctx));
  state.SetItemsProcessed(state.iterations() * m);
}
BENCHMARK(BM_Dfs)->Apply(sizes);

void BM_Dijkstra(benchmark::State& state) {
  const auto m = static_cast<std::uint32_t>(state.range(1));
  const Graph& g = graph(static_cast<std::uint32_t>(state.range(0)), m);
  const qv::types::ExecutionContext ctx;
  const EdgeWeightFn weight = [](std::uint32_t e) -> qv::types::Result<double> { return 1.0 + (e & 7); };
  for (auto _ : state) benchmark::DoNotOptimize(dijkstra_cancellable(g.out, 0, weight, ctx));
  state.SetItemsProcessed(state.iterations() * m);
}
BENCHMARK(BM_Dijkstra)->Apply(sizes);

void BM_WeaklyConnected(benchmark::State& state) {
  const auto m = static_cast<std::uint32_t>(state.range(1));
  const Graph& g = graph(static_cast<std::uint32_t>(state.range(0)), m);
  const qv::types::ExecutionContext ctx;
  for (auto _ : state) benchmark::DoNotOptimize(weakly_connected_components_cancellable(g.out, g.in, ctx));
  state.SetItemsProcessed(state.iterations() * m);
}
BENCHMARK(BM_WeaklyConnected)->Apply(sizes);

void BM_StronglyConnected(benchmark::State& state) {
  const auto m = static_cast<std::uint32_t>(state.range(1));
  const Graph& g = graph(static_cast<std::uint32_t>(state.range(0)), m);
  const qv::types::ExecutionContext ctx;
  for (auto _ : state) benchmark::DoNotOptimize(strongly_connected_components_cancellable(g.out, g.in, ctx));
  state.SetItemsProcessed(state.iterations() * m);
}
BENCHMARK(BM_StronglyConnected)->Apply(sizes);

// Local moving repeats passes until one moves nothing; on random graphs the
// last moves trickle on for a thousand passes and more.
void BM_Louvain(benchmark::State& state) {
  const auto m = static_cast<std::uint32_t>(state.range(1));
  const Graph& g = graph(static_cast<std::uint32_t>(state.range(0)), m);
  const qv::types::ExecutionContext ctx;
  const NeighborLists lists = *undirected_neighbors(g.out, g.in);
  std::vector<std::uint32_t> last;
  for (auto _ : state) {
    auto r = louvain_cancellable(lists, ctx);
    benchmark::DoNotOptimize(r);
    last = std::move(*r);
  }
  // A checksum of the communities (FNV-1a; --benchmark_format=json shows it
  // whole), to compare the answers of two builds.
  std::uint32_t h = 2166136261u;
  for (auto v : last) h = (h ^ v) * 16777619u;
  state.counters["hash"] = h;
  state.SetItemsProcessed(state.iterations() * m);
}
BENCHMARK(BM_Louvain)->Args({10'000, 50'000})->Args({100'000, 500'000})->Unit(benchmark::kMillisecond);

// Planted groups of 50 rows holding four in five relationships: communities
// form at the first level and the coarse levels are small.
void BM_LouvainPlanted(benchmark::State& state) {
  const auto nodes = static_cast<std::uint32_t>(state.range(0));
  const auto m = static_cast<std::uint32_t>(state.range(1));
  std::vector<EdgeTriple> triples = random_triples(nodes, m);
  for (auto& t : triples) {
    if (t.edge % 5 != 0) t.target = std::min(nodes - 1, t.source / 50 * 50 + t.target % 50);
  }
  std::vector<EdgeTriple> reversed = triples;
  for (auto& t : reversed) std::swap(t.source, t.target);
  const Csr out = *Csr::build_owned(nodes, std::move(triples));
  const Csr in = *Csr::build_owned(nodes, std::move(reversed));
  const qv::types::ExecutionContext ctx;
  const NeighborLists lists = *undirected_neighbors(out, in);
  for (auto _ : state) benchmark::DoNotOptimize(louvain_cancellable(lists, ctx));
  state.SetItemsProcessed(state.iterations() * m);
}
BENCHMARK(BM_LouvainPlanted)->Args({100'000, 500'000})->Args({1'000'000, 5'000'000})->Unit(benchmark::kMillisecond);

// Graphs handed in by bench/graph/graph_vs_igraph.py: with QV_GRAPH_DATA
// naming a folder that holds shape.txt ("<nodes> <edges>") and edges.u32
// (source, target pairs; relationship row i is pair i), each BM_File*
// benchmark runs on that graph and writes what it computed next to it, so
// the script can check it against igraph's answer.
struct FileGraph {
  std::string dir;
  std::uint32_t nodes = 0;
  std::vector<EdgeTriple> triples;
  Csr out;
  Csr in;
};

const FileGraph* file_graph() {
  static const FileGraph* loaded = []() -> const FileGraph* {
    const char* dir = std::getenv("QV_GRAPH_DATA");
    if (dir == nullptr) return nullptr;
    auto* g = new FileGraph();
    g->dir = dir;
    std::uint64_t nodes = 0, edges = 0;
    std::ifstream shape(g->dir + "/shape.txt");
    shape >> nodes >> edges;
    std::vector<std::uint32_t> pairs(edges * 2);
    std::FILE* f = std::fopen((g->dir + "/edges.u32").c_str(), "rb");
    if (f == nullptr || std::fread(pairs.data(), 4, pairs.size(), f) != pairs.size()) std::abort();
    std::fclose(f);
    g->nodes = static_cast<std::uint32_t>(nodes);
    g->triples.resize(edges);
    for (std::uint64_t i = 0; i < edges; ++i) {
      g->triples[i] = {pairs[2 * i], pairs[2 * i + 1], static_cast<std::uint32_t>(i)};
    }
    g->out = *Csr::build_from(nodes, g->triples, false);
    g->in = *Csr::build_from(nodes, g->triples, true);
    return g;
  }();
  return loaded;
}

template <typename T>
void write_result(const std::string& name, const std::vector<T>& values) {
  std::FILE* f = std::fopen((file_graph()->dir + "/" + name).c_str(), "wb");
  if (f == nullptr || std::fwrite(values.data(), sizeof(T), values.size(), f) != values.size()) std::abort();
  std::fclose(f);
}

#define QV_FILE_GRAPH_OR_SKIP(state)                   \
  const FileGraph* fg = file_graph();                  \
  if (fg == nullptr) {                                 \
    (state).SkipWithError("QV_GRAPH_DATA is not set"); \
    return;                                            \
  }

void BM_FileCsrBuild(benchmark::State& state) {
  QV_FILE_GRAPH_OR_SKIP(state);
  for (auto _ : state) {
    auto out = Csr::build_from(fg->nodes, fg->triples, false);
    auto in = Csr::build_from(fg->nodes, fg->triples, true);
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(in);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(fg->triples.size()) * 2);
}
BENCHMARK(BM_FileCsrBuild)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FilePageRank(benchmark::State& state) {
  QV_FILE_GRAPH_OR_SKIP(state);
  const qv::types::ExecutionContext ctx;
  std::vector<double> ranks;
  for (auto _ : state) ranks = *page_rank_cancellable(fg->out, PageRankConfig{}, ctx);
  write_result("pagerank.f64", ranks);
}
BENCHMARK(BM_FilePageRank)->Unit(benchmark::kMillisecond)->UseRealTime();

// Breadth-first search from row 0 to the last row (which the script leaves
// without relationships of its own); the path length is written.
void BM_FileBfs(benchmark::State& state) {
  QV_FILE_GRAPH_OR_SKIP(state);
  const qv::types::ExecutionContext ctx;
  std::vector<std::int64_t> hops{-1};
  for (auto _ : state) {
    auto path = *shortest_path_cancellable(fg->out, 0, fg->nodes - 1, ctx);
    hops[0] = path ? static_cast<std::int64_t>(path->size()) - 1 : -1;
  }
  write_result("bfs.i64", hops);
}
BENCHMARK(BM_FileBfs)->Unit(benchmark::kMillisecond)->UseRealTime();

// Weight of relationship row e: 1 + e mod 8.
void BM_FileDijkstra(benchmark::State& state) {
  QV_FILE_GRAPH_OR_SKIP(state);
  const qv::types::ExecutionContext ctx;
  const EdgeWeightFn weight = [](std::uint32_t e) -> qv::types::Result<double> { return 1.0 + (e & 7); };
  std::vector<double> distances;
  for (auto _ : state) {
    const DijkstraResult r = *dijkstra_cancellable(fg->out, 0, weight, ctx);
    distances.assign(r.distances.size(), -1.0);
    for (std::size_t i = 0; i < r.distances.size(); ++i) {
      if (r.distances[i]) distances[i] = *r.distances[i];
    }
  }
  write_result("dijkstra.f64", distances);
}
BENCHMARK(BM_FileDijkstra)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileWeaklyConnected(benchmark::State& state) {
  QV_FILE_GRAPH_OR_SKIP(state);
  const qv::types::ExecutionContext ctx;
  std::vector<std::uint32_t> components;
  for (auto _ : state) components = weakly_connected_components_cancellable(fg->out, fg->in, ctx)->components;
  write_result("weak.u32", components);
}
BENCHMARK(BM_FileWeaklyConnected)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileStronglyConnected(benchmark::State& state) {
  QV_FILE_GRAPH_OR_SKIP(state);
  const qv::types::ExecutionContext ctx;
  std::vector<std::uint32_t> components;
  for (auto _ : state) components = strongly_connected_components_cancellable(fg->out, fg->in, ctx)->components;
  write_result("strong.u32", components);
}
BENCHMARK(BM_FileStronglyConnected)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

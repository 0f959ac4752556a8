// CALL graph.pagerank and graph.wcc through the query engine against the
// bare algorithms on the CSR the call builds from the same store. Arguments:
// node count, relationship count. Select one size with, for example,
// --benchmark_filter=/1000000/10000000 (the large one needs about 3 GB).
#include <benchmark/benchmark.h>

#include <map>
#include <memory>
#include <random>

#include "cypher/exec/procedures.h"
#include "cypher/exec/query_engine.h"
#include "graph/algorithms/algorithms.h"

namespace {

using namespace qv;

// Uniform random relationships between n nodes, built once per size.
const graph::GraphStore& store(std::uint64_t nodes, std::uint64_t edges) {
  static std::map<std::pair<std::uint64_t, std::uint64_t>, std::unique_ptr<graph::GraphStore>> cache;
  auto& slot = cache[{nodes, edges}];
  if (!slot) {
    cache.clear();  // one large graph at a time
    auto s = std::make_unique<graph::GraphStore>();
    (void)s->apply(graph::mutation::DeclareRelationshipType{"T", types::RelationshipTypeId(1)});
    for (std::uint64_t i = 0; i < nodes; ++i) {
      (void)s->apply(graph::mutation::InsertNode{
          graph::NodeInput{types::NodeId(i + 1), types::Layer::OBSERVED, 1, {}, {}}});
    }
    std::mt19937_64 rng(7);
    for (std::uint64_t e = 0; e < edges; ++e) {
      (void)s->apply(graph::mutation::InsertEdge{
          graph::EdgeInput{types::EdgeId(e + 1), types::NodeId(rng() % nodes + 1), types::NodeId(rng() % nodes + 1),
                           types::RelationshipTypeId(1), types::Layer::OBSERVED, 1, {}}});
    }
    cache[{nodes, edges}] = std::move(s);
    return *cache[{nodes, edges}];
  }
  return *slot;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({100'000, 1'000'000})->Args({1'000'000, 10'000'000})->Unit(benchmark::kMillisecond)->Iterations(3);
}

void run_call(benchmark::State& state, const char* query) {
  const auto& g = store(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)));
  for (auto _ : state) {
    cypher::exec::ExecutionContext context;
    context.graph = &g;
    context.names = &g.catalog();
    auto out = cypher::exec::QueryEngine::execute(query, context);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}

// The algorithm graph of the store, as a call builds it.
const cypher::exec::AlgorithmGraph& algorithm_graph(std::uint64_t nodes, std::uint64_t edges) {
  static std::unique_ptr<cypher::exec::AlgorithmGraph> cached;
  static std::pair<std::uint64_t, std::uint64_t> key;
  if (!cached || key != std::make_pair(nodes, edges)) {
    const auto& g = store(nodes, edges);
    cypher::GraphReadView view(g);
    cypher::exec::ExecutionContext context;
    cached = std::make_unique<cypher::exec::AlgorithmGraph>(
        *cypher::exec::build_algorithm_graph(view, types::LayerMask::authority(), true, context));
    key = {nodes, edges};
  }
  return *cached;
}

// Twenty iterations exactly: the tolerance is never met.
constexpr const char* kPageRankCall =
    "CALL graph.pagerank(0.85, 1e-300, 20) YIELD node, score RETURN count(node) AS n, sum(score) AS total";
constexpr const char* kWccCall = "CALL graph.wcc() YIELD node, component RETURN count(node) AS n, max(component) AS c";

void BM_CallPageRank(benchmark::State& state) { run_call(state, kPageRankCall); }
BENCHMARK(BM_CallPageRank)->Apply(sizes);

void BM_BarePageRank(benchmark::State& state) {
  const auto& g = algorithm_graph(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)));
  graph::PageRankConfig config{0.85, 1e-300, 20};
  types::ExecutionContext context;
  for (auto _ : state) {
    auto scores = graph::page_rank_cancellable(g.outgoing, config, context);
    benchmark::DoNotOptimize(scores);
  }
}
BENCHMARK(BM_BarePageRank)->Apply(sizes);

void BM_CallWcc(benchmark::State& state) { run_call(state, kWccCall); }
BENCHMARK(BM_CallWcc)->Apply(sizes);

void BM_BareWcc(benchmark::State& state) {
  const auto& g = algorithm_graph(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)));
  types::ExecutionContext context;
  for (auto _ : state) {
    auto components = graph::weakly_connected_components_cancellable(g.outgoing, g.incoming, context);
    benchmark::DoNotOptimize(components);
  }
}
BENCHMARK(BM_BareWcc)->Apply(sizes);

// The projection alone: what a call adds before the algorithm runs.
void BM_AlgorithmGraphBuild(benchmark::State& state) {
  const auto& g = store(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)));
  cypher::GraphReadView view(g);
  cypher::exec::ExecutionContext context;
  for (auto _ : state) {
    auto built = cypher::exec::build_algorithm_graph(view, types::LayerMask::authority(), true, context);
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_AlgorithmGraphBuild)->Apply(sizes);

}  // namespace

// CALL graph.pagerank and graph.wcc through the query engine against the
// bare algorithms on the algorithm graph a call uses. Arguments: node count,
// relationship count. Select one size with, for example,
// --benchmark_filter=/1000000/10000000 (the large one needs about 2 GB).
// The store is compacted after loading, as one read back from a snapshot
// is; BM_AlgorithmGraphBuildLogged projects a store whose relationships are
// all still in the adjacency's change log.
//
// BM_FileCall* run graph procedures on a graph handed in by
// bench/peers/procedures/run.py (see there) and write what they returned.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "cypher/exec/procedures.h"
#include "cypher/exec/query_engine.h"
#include "cypher/syntax/parser.h"
#include "graph/algorithms/algorithms.h"
#include "graph/algorithms/community.h"
#include "graph/index/statistics.h"
#include "graph/store_index/store_index_graph.h"

namespace {

using namespace qv;

// Uniform random relationships between n nodes, built once per size.
const graph::GraphStore& store(std::uint64_t nodes, std::uint64_t edges, bool compacted = true) {
  static std::map<std::tuple<std::uint64_t, std::uint64_t, bool>, std::unique_ptr<graph::GraphStore>> cache;
  auto& slot = cache[{nodes, edges, compacted}];
  if (!slot) {
    cache.clear();  // one large graph at a time
    auto s = std::make_unique<graph::GraphStore>();
    (void)s->apply(graph::mutation::DeclareRelationshipType{"T", types::RelationshipTypeId(1)});
    for (std::uint64_t i = 0; i < nodes; ++i) {
      (void)s->apply(
          graph::mutation::InsertNode{graph::NodeInput{types::NodeId(i + 1), types::Layer::OBSERVED, 1, {}, {}}});
    }
    std::mt19937_64 rng(7);
    for (std::uint64_t e = 0; e < edges; ++e) {
      (void)s->apply(graph::mutation::InsertEdge{graph::EdgeInput{types::EdgeId(e + 1),
                                                                  types::NodeId(rng() % nodes + 1),
                                                                  types::NodeId(rng() % nodes + 1),
                                                                  types::RelationshipTypeId(1),
                                                                  types::Layer::OBSERVED,
                                                                  1,
                                                                  {}}});
    }
    if (compacted && !s->compact()) std::abort();
    cache[{nodes, edges, compacted}] = std::move(s);
    return *cache[{nodes, edges, compacted}];
  }
  return *slot;
}

void sizes(benchmark::internal::Benchmark* b) {
  b->Args({100'000, 1'000'000})->Args({1'000'000, 10'000'000})->Unit(benchmark::kMillisecond)->Iterations(3);
}

// The counts-only statistics a database computes once per graph and hands
// to every statement.
const graph::StatisticsSnapshot& statistics_of(const graph::GraphStore& g) {
  static const graph::GraphStore* of = nullptr;
  static std::unique_ptr<graph::StatisticsSnapshot> cached;
  if (of != &g) {
    cached = std::make_unique<graph::StatisticsSnapshot>(
        graph::StatisticsSnapshot::count_summary(graph::StoreIndexGraph(g), std::array<std::uint8_t, 32>{}));
    of = &g;
  }
  return *cached;
}

void run_call(benchmark::State& state, const char* query) {
  const auto& g = store(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)));
  const auto& statistics = statistics_of(g);
  for (auto _ : state) {
    cypher::exec::ExecutionContext context;
    context.graph = &g;
    context.names = &g.catalog();
    context.statistics = &statistics;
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
  const auto& g =
      algorithm_graph(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)));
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

// graph.wcc on a compacted store (third argument 1) and on one whose
// relationships are all still in the change log (0), as a database loaded
// by writes holds them: there the components are joined over the store's
// adjacency instead of from two CSRs built for the call.
void BM_CallWccStore(benchmark::State& state) {
  const auto& g = store(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)),
                        state.range(2) != 0);
  const auto& statistics = statistics_of(g);
  for (auto _ : state) {
    cypher::exec::ExecutionContext context;
    context.graph = &g;
    context.names = &g.catalog();
    context.statistics = &statistics;
    auto out = cypher::exec::QueryEngine::execute(kWccCall, context);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CallWccStore)
    ->Args({100'000, 1'000'000, 1})
    ->Args({100'000, 1'000'000, 0})
    ->Args({1'000'000, 10'000'000, 0})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_BareWcc(benchmark::State& state) {
  const auto& g =
      algorithm_graph(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)));
  types::ExecutionContext context;
  for (auto _ : state) {
    auto components = graph::weakly_connected_components_cancellable(g.outgoing, g.incoming, context);
    benchmark::DoNotOptimize(components);
  }
}
BENCHMARK(BM_BareWcc)->Apply(sizes);

// The call against the bare algorithm, alternating within each iteration
// and timed by this thread's CPU clock, so that a shared machine's changing
// load weighs on both alike. Counters: CPU milliseconds per call and per
// bare run, and their ratio.
double thread_cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

template <typename Bare>
void run_paired(benchmark::State& state, const char* query, Bare bare) {
  const auto nodes = static_cast<std::uint64_t>(state.range(0));
  const auto edges = static_cast<std::uint64_t>(state.range(1));
  const auto& g = store(nodes, edges);
  const auto& statistics = statistics_of(g);
  const auto& projected = algorithm_graph(nodes, edges);
  double call_ms = 0, bare_ms = 0;
  for (auto _ : state) {
    const double t0 = thread_cpu_ms();
    bare(projected);
    const double t1 = thread_cpu_ms();
    cypher::exec::ExecutionContext context;
    context.graph = &g;
    context.names = &g.catalog();
    context.statistics = &statistics;
    auto out = cypher::exec::QueryEngine::execute(query, context);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
    out = {};
    const double t2 = thread_cpu_ms();
    bare_ms += t1 - t0;
    call_ms += t2 - t1;
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["call_ms"] = call_ms / n;
  state.counters["bare_ms"] = bare_ms / n;
  state.counters["ratio"] = call_ms / bare_ms;
}

void BM_PairedPageRank(benchmark::State& state) {
  run_paired(state, kPageRankCall, [](const cypher::exec::AlgorithmGraph& g) {
    types::ExecutionContext context;
    auto scores = graph::page_rank_cancellable(g.outgoing, graph::PageRankConfig{0.85, 1e-300, 20}, context);
    benchmark::DoNotOptimize(scores);
  });
}
BENCHMARK(BM_PairedPageRank)->Apply(sizes);

void BM_PairedWcc(benchmark::State& state) {
  run_paired(state, kWccCall, [](const cypher::exec::AlgorithmGraph& g) {
    types::ExecutionContext context;
    auto components = graph::weakly_connected_components_cancellable(g.outgoing, g.incoming, context);
    benchmark::DoNotOptimize(components);
  });
}
BENCHMARK(BM_PairedWcc)->Apply(sizes);

// graph.louvain through the engine beside the bare algorithm on the lists a
// call builds: the aggregate, and every (id, community) row returned.
constexpr const char* kLouvainCounts =
    "CALL graph.louvain() YIELD node, community RETURN count(node) AS n, max(community) AS c";
constexpr const char* kLouvainRows = "CALL graph.louvain() YIELD node, community RETURN id(node) AS id, community";

void BM_PairedLouvain(benchmark::State& state) {
  run_paired(state, state.range(2) == 0 ? kLouvainCounts : kLouvainRows, [](const cypher::exec::AlgorithmGraph& g) {
    types::ExecutionContext context;
    auto lists = graph::undirected_neighbors(g.outgoing, g.incoming);
    auto communities = graph::louvain_cancellable(*lists, context);
    benchmark::DoNotOptimize(communities);
  });
}
BENCHMARK(BM_PairedLouvain)
    ->Args({100'000, 500'000, 0})
    ->Args({100'000, 500'000, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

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

void BM_AlgorithmGraphBuildLogged(benchmark::State& state) {
  const auto& g = store(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)), false);
  cypher::GraphReadView view(g);
  cypher::exec::ExecutionContext context;
  for (auto _ : state) {
    auto built = cypher::exec::build_algorithm_graph(view, types::LayerMask::authority(), true, context);
    benchmark::DoNotOptimize(built);
  }
}
BENCHMARK(BM_AlgorithmGraphBuildLogged)->Args({100'000, 1'000'000})->Unit(benchmark::kMillisecond)->Iterations(3);

// One shortest path between two fixed nodes through CALL, on a compacted
// store and on one whose relationships are all still in the change log (as
// a database loaded by writes holds them). The call reads the whole graph
// into its algorithm graph; the logged store must not cost much more than
// the compacted one (a table pass with a counting sort once made it 5x).
// The endpoints come from the scan's first rows (a filter on id() would
// scan every node). Arguments: nodes, relationships, compacted (1) or
// logged (0).
void BM_CallShortestPath(benchmark::State& state) {
  const auto& g = store(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)),
                        state.range(2) != 0);
  const auto& statistics = statistics_of(g);
  const char* query =
      "MATCH (a) WITH a LIMIT 1 MATCH (b) WITH a, b SKIP 4241 LIMIT 1 "
      "CALL graph.shortestpath(a, b) YIELD cost RETURN cost";
  cypher::exec::ExecutionContext context;
  context.graph = &g;
  context.names = &g.catalog();
  context.statistics = &statistics;
  if (auto warm = cypher::exec::QueryEngine::execute(query, context); !warm) {
    state.SkipWithError(warm.error().message().c_str());
    return;
  }
  for (auto _ : state) {
    auto out = cypher::exec::QueryEngine::execute(query, context);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_CallShortestPath)
    ->Args({100'000, 1'000'000, 1})
    ->Args({100'000, 1'000'000, 0})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// The CALL operator alone on the same stores: one input row binding the two
// endpoints (node rows 0 and 4242), the algorithm graph, the search and the
// output row, without the statement around it.
void BM_ShortestPathOperator(benchmark::State& state) {
  const auto& g = store(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)),
                        state.range(2) != 0);
  auto parsed = cypher::parser::parse("CALL graph.shortestpath(a, b) YIELD cost RETURN cost");
  if (!parsed) {
    state.SkipWithError(parsed.error().message().c_str());
    return;
  }
  const auto& clauses = std::get<cypher::stmt::Query>(parsed->statement).body.clauses;
  const cypher::CallClause& call = std::get<cypher::clause::Call>(clauses.at(0)).call;
  const std::array<std::string_view, 2> outputs{"path", "cost"};
  cypher::GraphReadView view(g);
  cypher::exec::ExecutionContext context;
  for (auto _ : state) {
    cypher::exec::ExecutionState st(view, nullptr);
    cypher::exec::Rows rows(1);
    rows[0].insert("a", execution::BindingValue::node(0));
    rows[0].insert("b", execution::BindingValue::node(4242));
    auto out = cypher::exec::builtin_graph_procedure(std::move(rows), call, outputs, st, context);
    if (!out || out->size() != 1) {
      state.SkipWithError(out ? "no path" : out.error().message().c_str());
      return;
    }
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_ShortestPathOperator)
    ->Args({100'000, 1'000'000, 1})
    ->Args({100'000, 1'000'000, 0})
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime();

// ---- graphs handed in by a peer script: QV_GRAPH_DATA names a folder with
// shape.txt ("<nodes> <edges>") and edges.u32 (source, target row pairs;
// relationship i is pair i). Node row r has the id r + 1.
struct FileStore {
  std::string dir;
  std::uint64_t nodes = 0;
  std::unique_ptr<graph::GraphStore> store;
};

const FileStore* file_store() {
  static const FileStore* loaded = []() -> const FileStore* {
    const char* dir = std::getenv("QV_GRAPH_DATA");
    if (dir == nullptr) return nullptr;
    auto* f = new FileStore();
    f->dir = dir;
    std::uint64_t edges = 0;
    std::ifstream shape(f->dir + "/shape.txt");
    shape >> f->nodes >> edges;
    std::vector<std::uint32_t> pairs(edges * 2);
    std::FILE* in = std::fopen((f->dir + "/edges.u32").c_str(), "rb");
    if (in == nullptr || std::fread(pairs.data(), 4, pairs.size(), in) != pairs.size()) std::abort();
    std::fclose(in);
    f->store = std::make_unique<graph::GraphStore>();
    auto& s = *f->store;
    (void)s.apply(graph::mutation::DeclareRelationshipType{"T", types::RelationshipTypeId(1)});
    for (std::uint64_t i = 0; i < f->nodes; ++i) {
      (void)s.apply(
          graph::mutation::InsertNode{graph::NodeInput{types::NodeId(i + 1), types::Layer::OBSERVED, 1, {}, {}}});
    }
    for (std::uint64_t e = 0; e < edges; ++e) {
      (void)s.apply(graph::mutation::InsertEdge{graph::EdgeInput{types::EdgeId(e + 1),
                                                                 types::NodeId(pairs[2 * e] + 1),
                                                                 types::NodeId(pairs[2 * e + 1] + 1),
                                                                 types::RelationshipTypeId(1),
                                                                 types::Layer::OBSERVED,
                                                                 1,
                                                                 {}}});
    }
    if (!s.compact()) std::abort();
    return f;
  }();
  return loaded;
}

// One query per peer kernel; `$last` is the last node's id. Per-node
// queries return (id, value) rows, which are written as f64 by node row
// (-1 where a node has no row); the others write their one value (-1 for
// none).
struct FileQuery {
  const char* file;
  const char* text;
  bool per_node;
};
constexpr FileQuery kFileQueries[] = {
    {"pagerank.f64", "CALL graph.pagerank() YIELD node, score RETURN id(node) AS id, score", true},
    {"wcc.f64", "CALL graph.wcc() YIELD node, component RETURN id(node) AS id, component", true},
    {"bfs.f64", "CALL graph.bfs(1) YIELD node, distance RETURN id(node) AS id, distance", true},
    {"shortest.f64", "CALL graph.shortestpath(1, $last) YIELD cost RETURN cost", false},
    {"louvain.f64", "CALL graph.louvain() YIELD node, community RETURN id(node) AS id, community", true},
    {"triangles.f64", "CALL graph.trianglecount() YIELD triangleCount RETURN triangleCount", false},
};

double number(const execution::ResultValue& v) {
  const types::ScalarValue* s = v.as_scalar();
  if (s && s->kind() == types::ValueKind::Integer) return static_cast<double>(s->as_integer());
  if (s && s->kind() == types::ValueKind::Float) return s->as_float();
  return -1.0;
}

void BM_FileCall(benchmark::State& state) {
  const FileStore* fs = file_store();
  if (fs == nullptr) {
    state.SkipWithError("QV_GRAPH_DATA is not set");
    return;
  }
  const FileQuery& q = kFileQueries[state.range(0)];
  state.SetLabel(q.file);
  std::optional<cypher::exec::ExecutionOutput> last;
  for (auto _ : state) {
    cypher::exec::ExecutionContext context;
    context.graph = fs->store.get();
    context.names = &fs->store->catalog();
    context.statistics = &statistics_of(*fs->store);
    context.parameters.emplace(
        "last", execution::ResultValue(types::ScalarValue::integer(static_cast<std::int64_t>(fs->nodes))));
    auto out = cypher::exec::QueryEngine::execute(q.text, context);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      return;
    }
    last = std::move(*out);
  }
  std::vector<double> values(q.per_node ? fs->nodes : 1, -1.0);
  for (const auto& batch : last->result.batches) {
    for (std::size_t r = 0; r < batch.row_count; ++r) {
      if (q.per_node) {
        const double id = number(batch.columns[0].values[r]);
        if (id >= 1 && id <= static_cast<double>(fs->nodes)) {
          values[static_cast<std::size_t>(id) - 1] = number(batch.columns[1].values[r]);
        }
      } else {
        values[0] = number(batch.columns[0].values[r]);
      }
    }
  }
  std::FILE* f = std::fopen((fs->dir + "/" + q.file).c_str(), "wb");
  if (f == nullptr || std::fwrite(values.data(), sizeof(double), values.size(), f) != values.size()) std::abort();
  std::fclose(f);
}
BENCHMARK(BM_FileCall)->DenseRange(0, 5)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

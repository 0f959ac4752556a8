// The statement's graph read view over a store of 200,000 nodes (half with
// label L1) and 1,000,000 relationships (out-degree 5): deleting one node,
// scanning a label with and without statement changes, and expanding.

#include <random>

#include <benchmark/benchmark.h>

#include "bench_graph.h"
#include "cypher/exec/match.h"
#include "cypher/syntax/parser.h"
#include "cypher/view/graph_read_view.h"

namespace {

using namespace qv;
using namespace qv::graph;
using qv::cypher::GraphReadView;

using qv::bench::big_graph;
using qv::bench::kNodes;

// DETACH DELETE of one node: the work is the node's own relationships.
void BM_ViewDetachDeleteNode(benchmark::State& state) {
  const GraphStore& g = big_graph();
  std::uint64_t n = 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto v = std::make_unique<GraphReadView>(g);
    state.ResumeTiming();
    auto r = v->apply(mutation::DeleteNode{NodeId(n), true, g.revision() + 1});
    benchmark::DoNotOptimize(r);
    state.PauseTiming();
    v.reset();
    n = n % kNodes + 1;
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ViewDetachDeleteNode);

// A label scan; argument 1 gives the statement one changed node first.
void BM_ViewLabelScan(benchmark::State& state) {
  const GraphStore& g = big_graph();
  GraphReadView v(g);
  if (state.range(0) == 1)
    (void)v.apply(mutation::SetNodeProperty{NodeId(7), PropertyId(1), ScalarValue::integer(1), g.revision() + 1});
  std::uint64_t produced = 0;
  for (auto _ : state) {
    auto scan = v.scan_node_denses(LabelId(1), LayerMask::all());
    std::uint64_t count = 0;
    while (auto d = scan.next()) count += *d != 0 ? 1 : 0;
    produced += count;
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(produced));
}
BENCHMARK(BM_ViewLabelScan)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// One-hop expansion of every node in turn; argument 1 as above.
void BM_ViewExpandOut(benchmark::State& state) {
  const GraphStore& g = big_graph();
  GraphReadView v(g);
  if (state.range(0) == 1)
    (void)v.apply(mutation::SetNodeProperty{NodeId(7), PropertyId(1), ScalarValue::integer(1), g.revision() + 1});
  std::uint64_t n = 1, edges = 0;
  for (auto _ : state) {
    auto x = v.expand(NodeId(n), LayerMask::all(), true);
    edges += x ? x->size() : 0;
    benchmark::DoNotOptimize(x);
    n = n % kNodes + 1;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(edges));
}
BENCHMARK(BM_ViewExpandOut)->Arg(0)->Arg(1);

}  // namespace

namespace {

// MATCH (a:L1)-[r]->(b): one hop from a label scan, every edge of half the
// nodes (about 500,000), counted as edges per second.
void BM_MatchOneHop(benchmark::State& state) {
  const GraphStore& g = big_graph();
  GraphReadView v(g);
  qv::cypher::exec::ExecutionState st(v, nullptr);
  st.record_reads = false;  // a reading statement records no dependencies
  qv::cypher::exec::ExecutionContext context;
  auto q = qv::cypher::parser::parse("MATCH (a:L1)-[r]->(b) RETURN 1");
  const auto& body = std::get<qv::cypher::stmt::Query>(q->statement).body;
  const auto& pattern = std::get<qv::cypher::clause::Match>(body.clauses.at(0)).patterns.at(0);
  std::int64_t edges = 0;
  for (auto _ : state) {
    auto rows = qv::cypher::exec::match_pattern({qv::execution::Row{}}, pattern, false, st, context);
    edges += rows ? static_cast<std::int64_t>(rows->size()) : 0;
    benchmark::DoNotOptimize(rows);
  }
  state.SetItemsProcessed(edges);
}
BENCHMARK(BM_MatchOneHop)->Unit(benchmark::kMillisecond);

}  // namespace

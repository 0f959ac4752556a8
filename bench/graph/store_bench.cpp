// Graph store: mutation throughput and the resident cost of a node.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "graph/store/graph_snapshot.h"
#include "graph/store/graph_store.h"

namespace qv::graph {
namespace {

using types::LabelId;
using types::PropertyId;
using types::RelationshipTypeId;

GraphStore declared() {
  GraphStore g;
  for (std::uint64_t i = 0; i < 4; ++i) {
    (void)g.apply(mutation::DeclareLabel{"L" + std::to_string(i), LabelId(i)});
    (void)g.apply(mutation::DeclareProperty{"p" + std::to_string(i), PropertyId(i)});
    (void)g.apply(mutation::DeclareRelationshipType{"T" + std::to_string(i), RelationshipTypeId(i)});
  }
  return g;
}

const std::vector<ScalarValue>& categories() {
  static const std::vector<ScalarValue> values = [] {
    std::vector<ScalarValue> v;
    for (int i = 0; i < 16; ++i) v.push_back(ScalarValue::string("category-" + std::to_string(i)));
    return v;
  }();
  return values;
}

// A label and three properties: integer, float, and a string (one of 16)
// or a boolean.
NodeInput node_input(std::uint64_t i, bool with_string = true) {
  NodeInput in;
  in.id = NodeId(i);
  in.revision = 1;
  in.labels = {LabelId(i % 4)};
  in.properties = {{PropertyId(0), ScalarValue::integer(static_cast<std::int64_t>(i))},
                   {PropertyId(1), ScalarValue::float_(static_cast<double>(i) * 0.5)},
                   {PropertyId(2), with_string ? categories()[i % 16] : ScalarValue::boolean(i % 2 == 0)}};
  return in;
}

void insert_nodes(GraphStore& g, std::uint64_t n, bool with_string = true) {
  for (std::uint64_t i = 0; i < n; ++i) {
    if (!g.insert_node(node_input(i, with_string))) std::abort();
  }
}

// Node inserts, all at one revision as one bulk write would apply them.
// Second argument: 1 when the third property is a string.
void BM_InsertNodes(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const bool with_string = state.range(1) != 0;
  for (auto _ : state) {
    GraphStore g = declared();
    insert_nodes(g, n, with_string);
    benchmark::DoNotOptimize(g.node_rows());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_InsertNodes)->Args({100000, 0})->Args({1000000, 0})->Args({1000000, 1})->Unit(benchmark::kMillisecond);

// Relationship inserts with two properties between existing nodes.
void BM_InsertEdges(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const std::uint64_t nodes = n / 4 + 1;
  GraphStore base = declared();
  insert_nodes(base, nodes);
  for (auto _ : state) {
    state.PauseTiming();
    GraphStore g = base;
    state.ResumeTiming();
    for (std::uint64_t i = 0; i < n; ++i) {
      EdgeInput in;
      in.id = EdgeId(i);
      in.source = NodeId(i % nodes);
      in.target = NodeId((i * 7919) % nodes);
      in.relationship_type = RelationshipTypeId(i % 4);
      in.revision = 2;
      in.properties = {{PropertyId(0), ScalarValue::integer(static_cast<std::int64_t>(i))},
                       {PropertyId(1), ScalarValue::float_(1.0)}};
      if (!g.insert_edge(std::move(in))) std::abort();
    }
    benchmark::DoNotOptimize(g.edge_rows());
    state.PauseTiming();
    g = GraphStore();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_InsertEdges)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

std::uint64_t heap_in_use() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Resident heap per node with one label and three 8-byte scalar properties;
// "overhead" leaves out the 24 bytes of the values themselves.
void BM_NodeResidentBytes(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  double per_node = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const std::uint64_t before = heap_in_use();
    {
      GraphStore g = declared();
      for (std::uint64_t i = 0; i < n; ++i) {
        NodeInput in;
        in.id = NodeId(i);
        in.revision = 1;
        in.labels = {LabelId(i % 4)};
        in.properties = {{PropertyId(0), ScalarValue::integer(static_cast<std::int64_t>(i))},
                         {PropertyId(1), ScalarValue::float_(static_cast<double>(i))},
                         {PropertyId(2), ScalarValue::date(static_cast<std::int64_t>(i))}};
        if (!g.insert_node(std::move(in))) std::abort();
      }
      per_node = static_cast<double>(heap_in_use() - before) / static_cast<double>(n);
    }
  }
  state.counters["bytes_per_node"] = per_node;
  state.counters["overhead_per_node"] = per_node - 24;
}
BENCHMARK(BM_NodeResidentBytes)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_DeviceDelta(benchmark::State& state) {
  GraphStore g = declared();
  insert_nodes(g, 100000);
  for (std::uint64_t i = 0; i < 1000; ++i) {
    (void)g.set_node_property(NodeId(i * 97), PropertyId(0), ScalarValue::integer(1), 2);
  }
  for (auto _ : state) benchmark::DoNotOptimize(g.device_delta(2));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_DeviceDelta);

void BM_ScanLabel(benchmark::State& state) {
  GraphStore g = declared();
  insert_nodes(g, 1000000);
  (void)g.label_counts();
  for (auto _ : state) {
    std::uint64_t count = 0;
    for (NodeView v : g.scan_nodes(LabelId(1), LayerMask::all())) count += v.row() != 0;
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations() * 1000000);
}
BENCHMARK(BM_ScanLabel)->Unit(benchmark::kMillisecond);

void BM_Snapshot(benchmark::State& state) {
  GraphStore g = declared();
  insert_nodes(g, 100000);
  for (std::uint64_t i = 0; i < 200000; ++i) {
    EdgeInput in;
    in.id = EdgeId(i);
    in.source = NodeId(i % 100000);
    in.target = NodeId((i * 31) % 100000);
    in.revision = 2;
    if (!g.insert_edge(std::move(in))) std::abort();
  }
  for (auto _ : state) benchmark::DoNotOptimize(g.snapshot());
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace qv::graph

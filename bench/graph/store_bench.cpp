// Graph store: mutation throughput, the resident cost of nodes and
// relationships (by RSS), expansion before and after compaction, and
// compaction itself. The 1M-node / 10M-relationship cases are selected with
// --benchmark_filter=/1000000/10000000.

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <unistd.h>

#include <cstdio>
#include <map>

#include <string>
#include <vector>

#include "graph/store/graph_snapshot.h"
#include "graph/store/graph_store.h"
#include "graph/store/store_serialization.h"
#include "types/cbor.h"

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

// The writer's pattern for single-node writes: each write copies the
// published store (constant time), inserts one node into the copy and
// publishes it. Every column the node appends to ends in a tail page the
// published version shares. Argument: the nodes already stored.
void BM_InsertNodeIntoNewVersion(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  GraphStore published = declared();
  insert_nodes(published, n);
  std::uint64_t next = n;
  for (auto _ : state) {
    GraphStore staged = published;
    if (!staged.insert_node(node_input(next++))) std::abort();
    published = std::move(staged);
  }
  benchmark::DoNotOptimize(published.node_rows());
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_InsertNodeIntoNewVersion)->Arg(1000)->Arg(100000);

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
BENCHMARK(BM_InsertEdges)->Arg(10000)->Arg(100000)->Arg(1000000)->Arg(10000000)->Unit(benchmark::kMillisecond);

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

// Resident set size of the process, from the kernel's own count.
std::uint64_t rss_bytes() {
  long pages = 0;
  long resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (f == nullptr) return 0;
  if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
  std::fclose(f);
  return static_cast<std::uint64_t>(resident) * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Uniform random relationships without properties over `nodes` nodes whose
// ids are their rows; relationship i has id i and one of four types.
void insert_random_edges(GraphStore& g, std::uint64_t nodes, std::uint64_t edges) {
  std::uint64_t s = 0x9e3779b97f4a7c15ull;
  for (std::uint64_t i = 0; i < edges; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    EdgeInput in;
    in.id = EdgeId(i);
    in.source = NodeId((s & 0xffffffff) % nodes);
    in.target = NodeId((s >> 32) % nodes);
    in.relationship_type = RelationshipTypeId(i % 4);
    in.revision = 2;
    if (!g.insert_edge(std::move(in))) std::abort();
  }
}

void insert_bare_nodes(GraphStore& g, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) {
    NodeInput in;
    in.id = NodeId(i);
    in.revision = 1;
    in.labels = {LabelId(i % 4)};
    if (!g.insert_node(std::move(in))) std::abort();
  }
}

// The graph as inserted (every relationship in the delta log), and the same
// graph compacted; built once per size.
struct ScaleGraphs {
  GraphStore inserted;
  GraphStore compacted;
};
const ScaleGraphs& scale_graphs(std::uint64_t nodes, std::uint64_t edges) {
  static std::map<std::pair<std::uint64_t, std::uint64_t>, ScaleGraphs> cache;
  auto it = cache.find({nodes, edges});
  if (it == cache.end()) {
    ScaleGraphs g{declared(), {}};
    insert_bare_nodes(g.inserted, nodes);
    insert_random_edges(g.inserted, nodes, edges);
    g.compacted = g.inserted;
    if (!g.compacted.compact()) std::abort();
    it = cache.emplace(std::make_pair(nodes, edges), std::move(g)).first;
  }
  return it->second;
}

void scale_sizes(benchmark::internal::Benchmark* b) {
  b->Args({100'000, 1'000'000, 0})
      ->Args({100'000, 1'000'000, 1})
      ->Args({1'000'000, 10'000'000, 0})
      ->Args({1'000'000, 10'000'000, 1})
      ->Unit(benchmark::kMillisecond);
}

// GraphStore::expand_out of every node, all layers, no type filter. Third
// argument: 1 after compaction, 0 with every relationship still logged.
void BM_StoreExpandOut(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const auto m = static_cast<std::uint64_t>(state.range(1));
  const ScaleGraphs& graphs = scale_graphs(n, m);
  const GraphStore& g = state.range(2) != 0 ? graphs.compacted : graphs.inserted;
  (void)g.adjacency().sealed_deltas();  // resolved once per log, measured by BM_SealDeltas
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint64_t i = 0; i < n; ++i) {
      auto x = g.expand_out(NodeId(i), std::nullopt, LayerMask::all());
      for (const auto& [e, v] : *x) sum += v.row();
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(m));
}
BENCHMARK(BM_StoreExpandOut)->Apply(scale_sizes);

// The batched expansion of every node row, 1024 rows per call, with a type
// filter that keeps a quarter of the relationships.
void BM_StoreExpandRows(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const auto m = static_cast<std::uint64_t>(state.range(1));
  const ScaleGraphs& graphs = scale_graphs(n, m);
  const GraphStore& g = state.range(2) != 0 ? graphs.compacted : graphs.inserted;
  std::vector<std::uint32_t> rows(1024);
  ExpansionBatch out;
  (void)g.adjacency().sealed_deltas();
  for (auto _ : state) {
    std::uint64_t sum = 0;
    for (std::uint64_t start = 0; start < n; start += rows.size()) {
      const std::uint64_t count = std::min<std::uint64_t>(rows.size(), n - start);
      for (std::uint64_t k = 0; k < count; ++k) rows[k] = static_cast<std::uint32_t>(start + k);
      g.expand_rows(std::span(rows.data(), count), Direction::Outgoing, RelationshipTypeId(1), LayerMask::all(), out);
      for (std::uint32_t v : out.neighbors) sum += v;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(m));
}
BENCHMARK(BM_StoreExpandRows)->Apply(scale_sizes);

// The backends' flat picture of a store at scale, as an open builds it: the
// visible relationships, both CSRs and the copied columns. Third argument as
// for BM_StoreExpandOut.
void BM_SnapshotAtScale(benchmark::State& state) {
  const ScaleGraphs& graphs =
      scale_graphs(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)));
  const GraphStore& g = state.range(2) != 0 ? graphs.compacted : graphs.inserted;
  for (auto _ : state) {
    auto s = g.snapshot();
    if (!s) std::abort();
    benchmark::DoNotOptimize(s->outgoing.neighbors().data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_SnapshotAtScale)->Apply(scale_sizes)->UseRealTime();

// A sink that drops what it is given, through 1 MiB buffers as the snapshot
// writer's section encoders fill them.
class DroppingEncoder final : public types::cbor::Encoder {
 public:
  DroppingEncoder() : Encoder(nullptr, UINT64_MAX), buffer_(std::make_unique<std::uint8_t[]>(kBytes)) { reset(); }
  std::uint64_t bytes() const noexcept { return dropped_ + static_cast<std::uint64_t>(cur_ - buffer_.get()); }

 protected:
  types::Result<void> overflow(const std::uint8_t*, std::size_t n) override {
    dropped_ += static_cast<std::uint64_t>(cur_ - buffer_.get()) + n;
    reset();
    return {};
  }

 private:
  static constexpr std::size_t kBytes = std::size_t{1} << 20;
  void reset() {
    cur_ = buffer_.get();
    end_ = cur_ + kBytes;
  }
  std::unique_ptr<std::uint8_t[]> buffer_;
  std::uint64_t dropped_ = 0;
};

// Nodes with three properties (integer, float, one of 16 texts), and
// relationships with one integer property; built once per size.
const GraphStore& property_graph(std::uint64_t nodes, std::uint64_t edges) {
  static std::map<std::pair<std::uint64_t, std::uint64_t>, GraphStore> cache;
  auto [it, fresh] = cache.try_emplace({nodes, edges});
  if (!fresh) return it->second;
  GraphStore& g = it->second;
  g = declared();
  insert_nodes(g, nodes);
  for (std::uint64_t i = 0; i < edges; ++i) {
    EdgeInput in;
    in.id = EdgeId(i);
    in.source = NodeId(i % nodes);
    in.target = NodeId((i * 7919) % nodes);
    in.relationship_type = RelationshipTypeId(i % 4);
    in.revision = 2;
    in.properties = {{PropertyId(3), ScalarValue::integer(static_cast<std::int64_t>(i % 1000))}};
    if (!g.insert_edge(std::move(in))) std::abort();
  }
  return g;
}

// One section of the stored graph encoded, as a snapshot's encoder does:
// the node property table, the relationships' property table, and the node
// ids (a plain column) beside them. Bytes per second is the encoding rate.
void BM_GraphSectionEncode(benchmark::State& state) {
  static constexpr std::string_view kSections[] = {"node_properties", "edge_properties", "node_ids"};
  const std::string_view name = kSections[state.range(0)];
  const GraphStore& g = property_graph(1'000'000, 4'000'000);
  std::uint64_t bytes = 0;
  for (auto _ : state) {
    DroppingEncoder enc;
    if (!serialize_graph_section(enc, g, name)) std::abort();
    bytes = enc.bytes();
  }
  state.SetLabel(std::string(name));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
}
BENCHMARK(BM_GraphSectionEncode)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Resolving the whole relationship log per row, as the first read after a
// bulk insert does.
void BM_SealDeltas(benchmark::State& state) {
  const ScaleGraphs& graphs =
      scale_graphs(static_cast<std::uint64_t>(state.range(0)), static_cast<std::uint64_t>(state.range(1)));
  const DeltaLog& log = graphs.inserted.adjacency().deltas();
  for (auto _ : state) benchmark::DoNotOptimize(SealedDeltas::build(log, log.len()));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(log.len()));
}
BENCHMARK(BM_SealDeltas)->Args({100'000, 1'000'000})->Args({1'000'000, 10'000'000})->Unit(benchmark::kMillisecond);

// The same over logs of other shapes, built directly: 0, written source row
// by source row (a load of sorted input: the outgoing side in order, the
// incoming side not); 1, random pairs with every tenth change the deletion
// of an earlier one (pairs that repeat).
void BM_SealDeltaShapes(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const auto m = static_cast<std::uint64_t>(state.range(1));
  DeltaLog log;
  std::uint64_t s = 0x243f6a8885a308d3ull;
  std::vector<AdjacencyDelta> written;
  for (std::uint64_t i = 0; i < m; ++i) {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    const auto edge = static_cast<std::uint32_t>(i);
    if (state.range(2) == 0) {
      log.push(AdjacencyDelta::insert(static_cast<std::uint32_t>(i * n / m), static_cast<std::uint32_t>(s % n), edge));
    } else if (i % 10 == 9) {
      const AdjacencyDelta& d = written[(s >> 32) % written.size()];
      log.push(AdjacencyDelta::remove(d.source, d.target, d.edge));
    } else {
      written.push_back(AdjacencyDelta::insert(static_cast<std::uint32_t>((s & 0xffffffff) % n),
                                               static_cast<std::uint32_t>((s >> 32) % n), edge));
      log.push(written.back());
    }
  }
  written = {};
  for (auto _ : state) benchmark::DoNotOptimize(SealedDeltas::build(log, log.len()));
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(log.len()));
}
BENCHMARK(BM_SealDeltaShapes)
    ->Args({100'000, 1'000'000, 0})
    ->Args({100'000, 1'000'000, 1})
    ->Args({1'000'000, 10'000'000, 0})
    ->Args({1'000'000, 10'000'000, 1})
    ->Unit(benchmark::kMillisecond);

// Compaction of the inserted graph (every relationship logged).
void BM_Compact(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const auto m = static_cast<std::uint64_t>(state.range(1));
  const ScaleGraphs& graphs = scale_graphs(n, m);
  for (auto _ : state) {
    GraphStore g = graphs.inserted;
    if (!g.compact()) std::abort();
    benchmark::DoNotOptimize(g.edge_rows());
    state.PauseTiming();
    g = GraphStore();
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(m));
}
BENCHMARK(BM_Compact)->Args({100'000, 1'000'000})->Args({1'000'000, 10'000'000})->Unit(benchmark::kMillisecond);

// Resident bytes per relationship of a compacted graph without properties,
// by RSS: the process's growth while the graph is built and compacted, less
// the nodes alone, over the relationship count. Run it alone in its process.
void BM_EdgeResidentBytes(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  const auto m = static_cast<std::uint64_t>(state.range(1));
  double per_edge = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const std::uint64_t before = rss_bytes();
    GraphStore nodes_only = declared();
    insert_bare_nodes(nodes_only, n);
    if (!nodes_only.compact()) std::abort();
    malloc_trim(0);
    const std::uint64_t with_nodes = rss_bytes();
    GraphStore g = nodes_only;
    insert_random_edges(g, n, m);
    if (!g.compact()) std::abort();
    nodes_only = GraphStore();
    malloc_trim(0);
    per_edge = (static_cast<double>(rss_bytes()) - static_cast<double>(with_nodes)) / static_cast<double>(m);
    state.counters["node_bytes"] =
        (static_cast<double>(with_nodes) - static_cast<double>(before)) / static_cast<double>(n);
  }
  state.counters["bytes_per_edge"] = per_edge;
}
BENCHMARK(BM_EdgeResidentBytes)->Args({1'000'000, 10'000'000})->Iterations(1)->Unit(benchmark::kMillisecond);

// Resident bytes per node with one label and three 8-byte scalar properties,
// by RSS (the node pool's arenas included). Run it alone in its process.
void BM_NodeResidentRss(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  double per_node = 0;
  for (auto _ : state) {
    malloc_trim(0);
    const std::uint64_t before = rss_bytes();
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
    malloc_trim(0);
    per_node = (static_cast<double>(rss_bytes()) - static_cast<double>(before)) / static_cast<double>(n);
  }
  state.counters["bytes_per_node"] = per_node;
  state.counters["overhead_per_node"] = per_node - 24;
}
BENCHMARK(BM_NodeResidentRss)->Arg(1000000)->Iterations(1)->Unit(benchmark::kMillisecond);

// A run of committed batches, each a copy of the previous store (as the
// writer's next version) with 5,000 new relationships between random nodes
// and then its device delta: the changed rows' current adjacency. Arguments:
// nodes; 1 when the graph starts from a compacted chain of as many
// relationships, 0 from none; 1 when a tenth of every batch deletes
// relationships of earlier batches instead. The store grows across the run's
// fixed number of batches, so the mean is that of the sequence.
void BM_CommitBatchDeviceDelta(benchmark::State& state) {
  const auto n = static_cast<std::uint64_t>(state.range(0));
  constexpr std::uint64_t kBatch = 5'000;
  GraphStore current = declared();
  insert_bare_nodes(current, n);
  std::uint64_t next_edge = 0;
  if (state.range(1) != 0) {
    for (std::uint64_t i = 0; i + 1 < n; ++i) {
      EdgeInput in;
      in.id = EdgeId(next_edge++);
      in.source = NodeId(i);
      in.target = NodeId(i + 1);
      in.relationship_type = RelationshipTypeId(0);
      in.revision = 2;
      if (!current.insert_edge(std::move(in))) std::abort();
    }
    if (!current.compact()) std::abort();
  }
  (void)current.adjacency().sealed_deltas();
  const bool deletes = state.range(2) != 0;
  std::uint64_t s = 0x2545f4914f6cdd1dull;
  auto rnd = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  };
  std::vector<EdgeId> made;
  std::uint64_t revision = 10;
  std::uint64_t rows = 0;
  for (auto _ : state) {
    GraphStore g = current;
    ++revision;
    for (std::uint64_t k = 0; k < kBatch; ++k) {
      if (deletes && k % 10 == 9 && !made.empty()) {
        const std::size_t at = rnd() % made.size();
        const EdgeId id = made[at];
        made[at] = made.back();
        made.pop_back();
        if (!g.delete_edge(id, revision)) std::abort();
        continue;
      }
      EdgeInput in;
      in.id = EdgeId(next_edge++);
      in.source = NodeId(rnd() % n);
      in.target = NodeId(rnd() % n);
      in.relationship_type = RelationshipTypeId(0);
      in.revision = revision;
      if (!g.insert_edge(std::move(in))) std::abort();
      made.push_back(EdgeId(next_edge - 1));
    }
    auto d = g.device_delta(revision);
    if (!d) std::abort();
    rows += d->outgoing.size() + d->incoming.size();
    current = std::move(g);
  }
  state.counters["rows_per_batch"] = static_cast<double>(rows) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_CommitBatchDeviceDelta)
    ->Args({1'000'000, 0, 0})
    ->Args({1'000'000, 0, 1})
    ->Args({1'000'000, 1, 0})
    ->Args({100'000, 0, 0})
    ->Iterations(40)
    ->Unit(benchmark::kMillisecond);

}  // namespace qv::graph

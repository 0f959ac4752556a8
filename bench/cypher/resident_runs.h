#pragma once
// One statement per iteration through the engine, on the host (resident
// route declined) or on the resident route, after one warm-up run. The
// resident half is skipped with an error when the route declines the
// statement, so that a silent fallback never passes for a resident figure.
// Reports the rows of every run as items.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>

#include "cypher/exec/query_engine.h"
#include "cypher/resident/dispatch.h"
#include "execution/cpu/cpu_backend.h"
#include "graph/index/catalog.h"
#include "graph/index/statistics.h"
#include "graph/store/graph_store.h"
#include "graph/store_index/store_index_graph.h"

namespace qv::bench {

// A CPU backend whose one resident image is the store's graph, with a
// governor of `device_bytes`.
inline std::unique_ptr<execution::CpuBackend> backend_with_graph(const graph::GraphStore& store,
                                                                 std::uint64_t device_bytes) {
  auto backend = std::make_unique<execution::CpuBackend>(execution::DeviceMemoryGovernor(device_bytes, 0));
  if (auto snapshot = store.snapshot()) {
    (void)backend->admit_project(
        execution::ResidentProjectImage::graph_only(types::Rc<graph::GraphSnapshot>::make(std::move(*snapshot))));
  }
  return backend;
}

// A benchmark graph with its planner statistics and a CPU backend holding it,
// built by `build(store, nodes)` once per builder and size and kept for the
// whole run (the benchmarks of one binary share the one table).
struct ResidentGraph {
  graph::GraphStore store;
  std::unique_ptr<execution::CpuBackend> backend;
  std::optional<graph::StatisticsSnapshot> statistics;
};

using GraphBuilder = void (*)(graph::GraphStore&, std::uint64_t nodes);

inline ResidentGraph& resident_graph(std::uint64_t nodes, GraphBuilder build,
                                     std::uint64_t device_bytes = 64ULL << 30) {
  static std::map<std::pair<GraphBuilder, std::uint64_t>, std::unique_ptr<ResidentGraph>> made;
  auto& slot = made[{build, nodes}];
  if (slot) return *slot;
  slot = std::make_unique<ResidentGraph>();
  build(slot->store, nodes);
  slot->statistics = graph::StatisticsSnapshot::collect_project(graph::StoreIndexGraph(slot->store), nullptr, nullptr);
  slot->backend = backend_with_graph(slot->store, device_bytes);
  return *slot;
}

// A context that reads the graph at its current revision (the image reports
// the snapshot's revision as its bookmark).
inline cypher::exec::ExecutionContext graph_context(const ResidentGraph& g) {
  cypher::exec::ExecutionContext context;
  context.graph = &g.store;
  context.names = &g.store.catalog();
  context.expected_bookmark = types::Bookmark{0, g.store.revision()};
  return context;
}

// Lets the context's statement write, with fresh ids from the ones given and
// `backend` (the graph's own when none is given) for resident writes.
inline void offer_writes(cypher::exec::ExecutionContext& context, const ResidentGraph& g, std::uint64_t next_node_id,
                         std::uint64_t next_edge_id, execution::ExecutionBackend* backend = nullptr) {
  context.write_revision = g.store.revision() + 1;
  context.next_node_id = next_node_id;
  context.next_edge_id = next_edge_id;
  if (!backend) backend = g.backend.get();
  context.resident_write_backend = [backend] { return backend; };
}

// N nodes with label 1 and property 1 = i (node ids from 1, i from 0),
// the labels and properties declared by the caller.
inline void insert_keyed_nodes(graph::GraphStore& s, std::uint64_t nodes) {
  for (std::uint64_t i = 0; i < nodes; ++i) {
    graph::NodeInput in{types::NodeId(i + 1),
                        types::Layer::OBSERVED,
                        1,
                        {types::LabelId(1)},
                        {{types::PropertyId(1), types::ScalarValue::integer(static_cast<std::int64_t>(i))}}};
    (void)s.apply(graph::mutation::InsertNode{std::move(in)});
  }
}

// N nodes of label 1 {1: i, 2: "p<i>"} (node ids from 1): keys of text, and
// two keys a node.
inline void insert_named_nodes(graph::GraphStore& s, std::uint64_t nodes) {
  for (std::uint64_t i = 0; i < nodes; ++i) {
    graph::NodeInput in{types::NodeId(i + 1),
                        types::Layer::OBSERVED,
                        1,
                        {types::LabelId(1)},
                        {{types::PropertyId(1), types::ScalarValue::integer(static_cast<std::int64_t>(i))},
                         {types::PropertyId(2), types::ScalarValue::string("p" + std::to_string(i))}}};
    (void)s.apply(graph::mutation::InsertNode{std::move(in)});
  }
}

// N Person nodes {id: i} (node ids from 1), chained by KNOWS relationships
// i -> i + 1, so walks and detaching deletes meet real adjacency.
inline void build_person_chain(graph::GraphStore& s, std::uint64_t nodes) {
  using types::LabelId;
  using types::PropertyId;
  (void)s.apply(graph::mutation::DeclareLabel{"Person", LabelId(1)});
  (void)s.apply(graph::mutation::DeclareRelationshipType{"KNOWS", types::RelationshipTypeId(1)});
  (void)s.apply(graph::mutation::DeclareProperty{"id", PropertyId(1)});
  insert_keyed_nodes(s, nodes);
  for (std::uint64_t i = 0; i + 1 < nodes; ++i) {
    graph::EdgeInput in{types::EdgeId(i + 1),
                        types::NodeId(i + 1),
                        types::NodeId(i + 2),
                        types::RelationshipTypeId(1),
                        types::Layer::OBSERVED,
                        1,
                        {}};
    (void)s.apply(graph::mutation::InsertEdge{std::move(in)});
  }
}

// An equality index on one label's property of a benchmark graph, and a
// backend whose image carries it, once per graph, label and property.
struct IndexedGraph {
  std::unique_ptr<graph::IndexCatalog> catalog;
  std::unique_ptr<execution::CpuBackend> backend;
};

inline const IndexedGraph& indexed_graph(const ResidentGraph& g, types::LabelId label, types::PropertyId property) {
  static std::map<std::tuple<const ResidentGraph*, types::LabelId, types::PropertyId>, IndexedGraph> made;
  IndexedGraph& f = made[{&g, label, property}];
  if (f.catalog) return f;
  f.catalog = std::make_unique<graph::IndexCatalog>();
  (void)f.catalog->create_with_vector_population(
      graph::StoreIndexGraph(g.store), {"bench_key", graph::GraphIndexKind::Equality, label, {property}, false}, true);
  f.backend = std::make_unique<execution::CpuBackend>(execution::DeviceMemoryGovernor(64ULL << 30, 0));
  auto image = execution::ResidentProjectImage::build(types::ProjectId{}, types::Bookmark{0, g.store.revision()},
                                                      g.store, graph::TemporalStore{}, *f.catalog);
  if (image) (void)f.backend->admit_project(std::move(*image));
  return f;
}

// `family`, when given, must be the one that answered the warm-up run.
inline void run_resident_statement(benchmark::State& state, cypher::exec::ExecutionContext& context, const char* text,
                                   bool resident,
                                   std::optional<cypher::resident::ResidentFamily> family = std::nullopt) {
  cypher::resident::set_resident_route_declined_for_testing(!resident);
  cypher::resident::reset_resident_route_counts_for_testing();
  struct Restore {
    ~Restore() { cypher::resident::set_resident_route_declined_for_testing(false); }
  } restore;
  auto warm = cypher::exec::QueryEngine::execute(text, context);
  if (!warm) {
    state.SkipWithError(warm.error().message().c_str());
    return;
  }
  std::uint64_t taken = 0;
  for (auto c : cypher::resident::resident_route_counts_for_testing()) taken += c;
  if (resident && taken == 0) {
    state.SkipWithError("the resident route declined the statement");
    return;
  }
  if (family && cypher::resident::resident_route_counts_for_testing()[static_cast<std::size_t>(*family)] == 0) {
    state.SkipWithError("another resident family answered the statement");
    return;
  }
  std::int64_t rows = 0;
  for (auto _ : state) {
    auto out = cypher::exec::QueryEngine::execute(text, context);
    if (!out) {
      state.SkipWithError(out.error().message().c_str());
      break;
    }
    for (const auto& b : out->result.batches) rows += static_cast<std::int64_t>(b.row_count);
    benchmark::DoNotOptimize(out);
  }
  state.SetItemsProcessed(rows);
}

}  // namespace qv::bench

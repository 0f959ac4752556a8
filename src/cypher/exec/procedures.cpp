// CALL of the built-in graph procedures on the host. The statement's view is
// projected once per call into an algorithm graph over ordinals (visible
// nodes in dense order); every input row then runs the algorithm on it.
#include "cypher/exec/procedures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

#include "cypher/exec/evaluator.h"
#include "cypher/exec/grouping.h"
#include "cypher/exec/resident_routes.h"
#include "graph/algorithms/community.h"
#include "types/huge_pages.h"
#include "execution/row/deferred_release.h"

namespace qv::cypher::exec {

using types::ErrorCode;
using types::Result;

namespace {

constexpr std::uint32_t kNoOrdinal = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kProcedurePollStride = 256;

using types::advise_huge_pages;

// Room for n elements, growing geometrically so that many input rows do not
// move the output over and over.
template <typename T>
void reserve_fresh(std::vector<T>& v, std::size_t n) {
  if (v.capacity() >= n) return;
  v.reserve(std::max(n, 2 * v.capacity()));
  advise_huge_pages(v.data() + v.size(), (v.capacity() - v.size()) * sizeof(T));
}

BindingValue integer_binding(std::int64_t v) { return BindingValue(ResultValue(types::ScalarValue::integer(v))); }

// Rows grouped by source ordinal, each row sorted by (neighbour, relationship):
// a counting sort by source, then a sort of each (short) row.
Result<graph::Csr> csr_from_pairs(std::uint64_t n, std::span<const std::uint32_t> sources,
                                  std::span<const std::uint32_t> targets, std::span<const std::uint32_t> edges,
                                  const ExecutionContext& context) {
  const std::size_t m = sources.size();
  if (m > std::numeric_limits<std::uint32_t>::max()) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "dense relationship ID space exhausted");
  }
  std::vector<std::uint32_t> offsets(n + 1, 0);
  for (std::size_t i = 0; i < m; ++i) ++offsets[sources[i] + 1];
  for (std::uint64_t r = 0; r < n; ++r) offsets[r + 1] += offsets[r];
  std::vector<std::uint64_t> packed(m);
  {
    std::vector<std::uint32_t> cursor(offsets.begin(), offsets.end() - 1);
    for (std::size_t i = 0; i < m; ++i) {
      packed[cursor[sources[i]]++] = (static_cast<std::uint64_t>(targets[i]) << 32) | edges[i];
    }
  }
  for (std::uint64_t r = 0; r < n; ++r) {
    if (r % 4096 == 0) QV_CHECK(types::check_execution(context));
    std::sort(packed.begin() + offsets[r], packed.begin() + offsets[r + 1]);
  }
  std::vector<std::uint32_t> neighbors(m), edge_column(m);
  for (std::size_t i = 0; i < m; ++i) {
    neighbors[i] = static_cast<std::uint32_t>(packed[i] >> 32);
    edge_column[i] = static_cast<std::uint32_t>(packed[i]);
  }
  return graph::Csr::from_columns(std::move(offsets), std::move(neighbors), std::move(edge_column));
}

std::uint64_t scratch_bytes_per_node(std::string_view name) {
  if (name == "graph.louvain") return 96;
  if (name == "graph.scc" || name == "graph.wcc" || name == "graph.kcore") return 24;
  if (name == "graph.pagerank" || name == "graph.dijkstra") return 32;
  return 16;
}

bool needs_incoming(std::string_view name) {
  return name != "graph.bfs" && name != "graph.dfs" && name != "graph.shortestpath" && name != "graph.dijkstra" &&
         name != "graph.pagerank";
}

// The statement's backend when its resident image is the statement's graph.
const execution::ExecutionBackend* current_resident_backend(const ExecutionState& state,
                                                            const ExecutionContext& context) {
  return resident_read_backend(state, context);
}

Result<std::uint32_t> procedure_node_argument(const Expression& argument, const Row& row, ExecutionState& state,
                                              const ExecutionContext& context, const AlgorithmGraph& graph) {
  const std::uint32_t dense = QV_TRY(procedure_dense_argument(argument, row, state, context));
  if (dense >= graph.ordinal.size() || graph.ordinal[dense] == kNoOrdinal) {
    return types::fail(ErrorCode::Internal, "visible graph procedure node has no algorithm ordinal");
  }
  return graph.ordinal[dense];
}

}  // namespace

Result<std::optional<PropertyId>> dijkstra_weight_property(std::span<const Expression> arguments, const Row& row,
                                                           ExecutionState& state, const ExecutionContext& context) {
  if (arguments.size() < 2) return std::optional<PropertyId>();
  const ResultValue v = QV_TRY(evaluate_with_temporal(arguments[1], row, EvalEnv::of(state, context)));
  const auto* s = v.as_scalar();
  if (!s || s->kind() != types::ValueKind::String) {
    return types::fail(ErrorCode::QueryType, "graph.dijkstra weight property must be a string");
  }
  auto id = state.view().property(s->as_string().view());
  if (!id) return types::fail(ErrorCode::QueryType, "graph.dijkstra weight property is unknown");
  return std::optional<PropertyId>(*id);
}

Result<graph::PageRankConfig> page_rank_config(std::span<const Expression> arguments, const Row& row,
                                               ExecutionState& state, const ExecutionContext& context) {
  graph::PageRankConfig config;
  if (arguments.empty()) return config;
  const EvalEnv env = EvalEnv::of(state, context);
  auto number = [&](const Expression& e) -> Result<double> {
    const ResultValue v = QV_TRY(evaluate_with_temporal(e, row, env));
    const auto* s = v.as_scalar();
    if (s && s->kind() == types::ValueKind::Float) return s->as_float();
    if (s && s->kind() == types::ValueKind::Integer) return static_cast<double>(s->as_integer());
    return types::fail(ErrorCode::QueryType, "numeric value required");
  };
  config.damping = QV_TRY(number(arguments[0]));
  config.tolerance = QV_TRY(number(arguments[1]));
  const ResultValue iterations = QV_TRY(evaluate_with_temporal(arguments[2], row, env));
  const auto* s = iterations.as_scalar();
  if (!s || s->kind() != types::ValueKind::Integer) {
    return types::fail(ErrorCode::QueryType, "graph.pagerank maximum iterations must be an integer");
  }
  if (s->as_integer() < 0)
    return types::fail(ErrorCode::QueryType, "graph.pagerank maximum iterations must be positive");
  config.max_iterations = static_cast<std::uint64_t>(s->as_integer());
  return config;
}

namespace {

// Node column of one row per listed ordinal, each checked once here.
Result<ProcedureColumn> node_column(const AlgorithmGraph& graph, std::vector<std::uint32_t> ordinals,
                                    std::string_view invalid) {
  for (const std::uint32_t o : ordinals) {
    if (o >= graph.visible.size()) return types::fail(ErrorCode::Internal, "{}", invalid);
  }
  ProcedureColumn c;
  c.kind = ProcedureColumn::Kind::Nodes;
  c.ordinals = std::move(ordinals);
  return c;
}

// Node column of the first n ordinals.
Result<ProcedureColumn> all_nodes_column(const AlgorithmGraph& graph, std::size_t n, std::string_view invalid) {
  if (n > graph.visible.size()) return types::fail(ErrorCode::Internal, "{}", invalid);
  ProcedureColumn c;
  c.kind = ProcedureColumn::Kind::Nodes;
  c.identity = true;
  c.identity_rows = n;
  return c;
}

Result<ProcedureResult> per_node_integers(const AlgorithmGraph& graph, std::string_view column,
                                          std::vector<std::uint32_t> values, std::string_view invalid) {
  ProcedureResult out;
  out.names = {"node", column};
  out.columns.push_back(QV_TRY(all_nodes_column(graph, values.size(), invalid)));
  out.columns.push_back(ProcedureColumn::of_integers(std::move(values)));
  return out;
}

Result<ProcedureResult> per_node_floats(const AlgorithmGraph& graph, std::string_view column,
                                        std::vector<double> values, std::string_view invalid) {
  ProcedureResult out;
  out.names = {"node", column};
  out.columns.push_back(QV_TRY(all_nodes_column(graph, values.size(), invalid)));
  out.columns.push_back(ProcedureColumn::of_floats(std::move(values)));
  return out;
}

Result<ProcedureResult> degree_procedure(const AlgorithmGraph& graph) {
  ProcedureResult out;
  out.names = {"node", "outDegree", "inDegree", "degree"};
  const auto out_offsets = graph.outgoing.offsets();
  const auto in_offsets = graph.incoming.offsets();
  const std::size_t n = graph.visible.size();
  std::vector<std::uint32_t> outs(n), ins(n), both(n);
  auto span_of = [](std::span<const std::uint32_t> offsets, std::size_t i) -> Result<std::uint32_t> {
    if (i >= offsets.size()) return types::fail(ErrorCode::Internal, "algorithm adjacency row is absent");
    if (i + 1 >= offsets.size()) return types::fail(ErrorCode::Internal, "algorithm adjacency row end is absent");
    return offsets[i + 1] >= offsets[i] ? offsets[i + 1] - offsets[i] : 0;
  };
  bool wide = false;  // some degree needs more than 32 bits
  for (std::size_t i = 0; i < n; ++i) {
    outs[i] = QV_TRY(span_of(out_offsets, i));
    ins[i] = QV_TRY(span_of(in_offsets, i));
    both[i] = outs[i] + ins[i];
    wide = wide || both[i] < outs[i];
  }
  ProcedureColumn total;
  if (wide) {
    std::vector<BindingValue> exact;
    exact.reserve(n);
    for (std::size_t i = 0; i < n; ++i) exact.push_back(integer_binding(std::int64_t{outs[i]} + std::int64_t{ins[i]}));
    total = ProcedureColumn::of_bindings(std::move(exact));
  } else {
    total = ProcedureColumn::of_integers(std::move(both));
  }
  out.columns.push_back(QV_TRY(all_nodes_column(graph, n, "degree returned an invalid node ordinal")));
  out.columns.push_back(ProcedureColumn::of_integers(std::move(outs)));
  out.columns.push_back(ProcedureColumn::of_integers(std::move(ins)));
  out.columns.push_back(std::move(total));
  return out;
}

ProcedureResult shortest_path_result(execution::PathRefs refs) {
  ProcedureResult out;
  out.names = {"path", "cost"};
  const auto cost = static_cast<std::int64_t>(refs.relationships.size());
  std::vector<BindingValue> paths, costs;
  paths.push_back(BindingValue(std::move(refs)));
  costs.push_back(integer_binding(cost));
  out.columns.push_back(ProcedureColumn::of_bindings(std::move(paths)));
  out.columns.push_back(ProcedureColumn::of_bindings(std::move(costs)));
  return out;
}

Result<ProcedureResult> shortest_path_procedure(const AlgorithmGraph& graph, std::uint32_t source, std::uint32_t target,
                                                const ExecutionContext& context) {
  auto path = QV_TRY(graph::shortest_path_cancellable(graph.outgoing, source, target, context));
  ProcedureResult out;
  out.names = {"path", "cost"};
  out.columns.resize(2);
  if (!path) return out;
  execution::PathRefs refs;
  const graph::CsrView g = graph.outgoing.view();
  for (std::size_t i = 0; i < path->size(); ++i) {
    const std::uint32_t o = (*path)[i];
    if (o >= graph.visible.size()) return types::fail(ErrorCode::Internal, "shortest path node is absent");
    refs.nodes.push_back(graph.visible[o]);
    if (i + 1 == path->size()) break;
    const std::uint32_t next = (*path)[i + 1];
    std::uint32_t b = 0, e = 0;
    std::optional<std::uint32_t> edge;
    if (g.row_range(o, b, e)) {
      // Rows are ordered by (neighbour, relationship): the first hit is the
      // smallest relationship among parallel ones.
      auto it = std::lower_bound(g.neighbors.begin() + b, g.neighbors.begin() + e, next);
      if (it != g.neighbors.begin() + e && *it == next)
        edge = g.edges[static_cast<std::size_t>(it - g.neighbors.begin())];
    }
    if (!edge) return types::fail(ErrorCode::Internal, "shortest path edge is absent");
    refs.relationships.push_back(*edge);
  }
  return shortest_path_result(std::move(refs));
}

Result<ProcedureResult> dijkstra_procedure(const AlgorithmGraph& graph, std::uint32_t source,
                                           std::optional<PropertyId> weight_property, const GraphReadView& view,
                                           const ExecutionContext& context) {
  graph::EdgeWeightFn weight;
  if (!weight_property) {
    weight = [](std::uint32_t) -> Result<double> { return 1.0; };
  } else {
    weight = [&view, p = *weight_property](std::uint32_t edge) -> Result<double> {
      auto e = view.edge_dense(edge);
      if (!e) return types::fail(ErrorCode::Internal, "Dijkstra edge is not visible");
      auto value = e->property(p);
      if (value && value->kind() == types::ValueKind::Integer) return static_cast<double>(value->as_integer());
      if (value && value->kind() == types::ValueKind::Float) return value->as_float();
      return types::fail(ErrorCode::QueryType, "graph.dijkstra weight must be a present numeric relationship property");
    };
  }
  auto result = QV_TRY(graph::dijkstra_cancellable(graph.outgoing, source, weight, context));
  ProcedureResult out;
  out.names = {"node", "cost", "predecessor"};
  std::vector<std::uint32_t> reached;
  std::vector<double> costs;
  std::vector<BindingValue> predecessors;
  for (std::size_t i = 0; i < result.distances.size(); ++i) {
    if (!result.distances[i]) continue;
    if (i >= graph.visible.size()) return types::fail(ErrorCode::Internal, "Dijkstra returned an invalid node ordinal");
    reached.push_back(static_cast<std::uint32_t>(i));
    costs.push_back(*result.distances[i]);
    const auto& p = result.predecessors[i];
    predecessors.push_back(p && *p < graph.visible.size() ? BindingValue::node(graph.visible[*p])
                                                          : BindingValue(ResultValue(types::ScalarValue())));
  }
  out.columns.push_back(QV_TRY(node_column(graph, std::move(reached), "Dijkstra returned an invalid node ordinal")));
  out.columns.push_back(ProcedureColumn::of_floats(std::move(costs)));
  out.columns.push_back(ProcedureColumn::of_bindings(std::move(predecessors)));
  return out;
}

Result<graph::NeighborLists> neighbor_lists(const AlgorithmGraph& graph) {
  return graph::undirected_neighbors(graph.outgoing, graph.incoming);
}

}  // namespace

namespace {

// The visible node rows of the store alone, in dense order.
Result<void> visible_store_nodes(const graph::GraphStore& store, LayerMask layers, bool all_visible,
                                 AlgorithmGraph& out, const ExecutionContext& context) {
  const std::uint64_t rows = store.node_rows();
  if (rows > kNoOrdinal) return types::fail(ErrorCode::ResultBudgetExceeded, "algorithm node ordinal space exhausted");
  out.ordinal.resize(rows);
  if (all_visible) {
    for (std::uint64_t d = 0; d < rows; ++d) out.ordinal[d] = static_cast<std::uint32_t>(d);
    out.visible = out.ordinal;
    return {};
  }
  const auto& table = store.nodes();
  out.visible.reserve(rows);
  for (std::uint64_t d = 0; d < rows; ++d) {
    if (d % 65536 == 0) QV_CHECK(types::check_execution(context));
    const auto dense = static_cast<std::uint32_t>(d);
    if (table.is_deleted(dense) || !layers.contains(table.layer_at(dense))) {
      out.ordinal[d] = kNoOrdinal;
      continue;
    }
    out.ordinal[d] = static_cast<std::uint32_t>(out.visible.size());
    out.visible.push_back(dense);
  }
  return {};
}

// One direction of the algorithm graph read row by row from the store's
// adjacency (its compacted CSR merged with the logged changes). Rows come
// ordered by (neighbour row, relationship row) and ordinals keep dense order,
// so no sort is needed.
Result<graph::Csr> csr_from_adjacency(const graph::GraphStore& store, bool outgoing, LayerMask layers, bool all_edges,
                                      const AlgorithmGraph& g, const ExecutionContext& context) {
  const graph::Adjacency& adjacency = store.adjacency();
  const auto& edges = store.edges();
  const std::uint64_t n = g.visible.size();
  std::vector<std::uint32_t> offsets;
  offsets.reserve(n + 1);
  offsets.push_back(0);
  std::vector<std::uint32_t> neighbors, edge_column;
  const std::uint64_t expected = store.edge_rows();
  neighbors.reserve(expected);
  edge_column.reserve(expected);
  std::vector<graph::NeighborEdge> scratch;
  const std::uint32_t* ordinal = g.ordinal.data();
  const std::uint64_t ordinals = g.ordinal.size();
  for (std::uint64_t o = 0; o < n; ++o) {
    if (o % 65536 == 0) QV_CHECK(types::check_execution(context));
    adjacency.for_each(outgoing, g.visible[o], scratch, [&](std::uint32_t neighbor, std::uint32_t edge) {
      if (neighbor >= ordinals || ordinal[neighbor] == kNoOrdinal) return;
      if (!all_edges && (edges.is_deleted(edge) || !layers.contains(edges.layer_at(edge)))) return;
      neighbors.push_back(ordinal[neighbor]);
      edge_column.push_back(edge);
    });
    if (neighbors.size() > std::numeric_limits<std::uint32_t>::max()) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "dense relationship ID space exhausted");
    }
    offsets.push_back(static_cast<std::uint32_t>(neighbors.size()));
  }
  return graph::Csr::from_columns(std::move(offsets), std::move(neighbors), std::move(edge_column));
}

// Whether the store's compacted CSRs are the algorithm graph as they are:
// everything visible and no logged change.
bool adjacency_is_the_algorithm_graph(const graph::GraphStore& store, bool all_nodes, bool all_edges) {
  const graph::Adjacency& adjacency = store.adjacency();
  return all_nodes && all_edges && adjacency.deltas().empty() &&
         adjacency.outgoing().row_count() == store.node_rows() && adjacency.incoming().row_count() == store.node_rows();
}

// The statement reads the store unchanged: nodes and relationships come
// from its tables and adjacency. When everything is visible and the
// adjacency has no logged change, its CSRs are the algorithm graph as they
// are and are shared, not copied.
Result<AlgorithmGraph> algorithm_graph_of_store(const graph::GraphStore& store, LayerMask layers, bool incoming,
                                                const ExecutionContext& context) {
  if (store.edge_rows() > std::numeric_limits<std::uint32_t>::max()) {
    return types::fail(ErrorCode::ResultBudgetExceeded, "dense relationship ID space exhausted");
  }
  const bool all_nodes = store.node_count_in_layers(layers) == store.node_rows();
  const bool all_edges = store.edge_count_in_layers(layers) == store.edge_rows();
  AlgorithmGraph out;
  QV_CHECK(visible_store_nodes(store, layers, all_nodes, out, context));
  const graph::Adjacency& adjacency = store.adjacency();
  if (adjacency_is_the_algorithm_graph(store, all_nodes, all_edges)) {
    out.outgoing = adjacency.outgoing();
    if (incoming) {
      out.incoming = adjacency.incoming();
      out.has_incoming = true;
    }
    return out;
  }
  out.outgoing = QV_TRY(csr_from_adjacency(store, true, layers, all_edges, out, context));
  if (incoming) {
    out.incoming = QV_TRY(csr_from_adjacency(store, false, layers, all_edges, out, context));
    out.has_incoming = true;
  }
  return out;
}

bool view_is_unchanged(const GraphReadView& view) {
  return view.nodes().empty() && view.edges().empty() && view.created_nodes() == 0 && view.created_edges() == 0;
}

}  // namespace

Result<StoreComponents> store_weak_components(const graph::GraphStore& store, LayerMask layers,
                                              const ExecutionContext& context) {
  const bool all_nodes = store.node_count_in_layers(layers) == store.node_rows();
  const bool all_edges = store.edge_count_in_layers(layers) == store.edge_rows();
  StoreComponents out;
  AlgorithmGraph& g = out.nodes;
  QV_CHECK(visible_store_nodes(store, layers, all_nodes, g, context));
  const std::uint64_t n = g.visible.size();
  // Each set's root is its smallest ordinal, so that numbering the roots in
  // ordinal order numbers the components as the search does.
  std::vector<std::uint32_t> parent(n);
  for (std::uint64_t o = 0; o < n; ++o) parent[o] = static_cast<std::uint32_t>(o);
  const auto root = [&](std::uint32_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  };
  const graph::Adjacency& adjacency = store.adjacency();
  const auto& edges = store.edges();
  const std::uint32_t* ordinal = g.ordinal.data();
  const std::uint64_t ordinals = g.ordinal.size();
  std::vector<graph::NeighborEdge> scratch;
  for (std::uint64_t o = 0; o < n; ++o) {
    if (o % 65536 == 0) QV_CHECK(types::check_execution(context));
    const auto from = static_cast<std::uint32_t>(o);
    // Outgoing rows alone: a relationship joins its two ends either way.
    adjacency.for_each(true, g.visible[o], scratch, [&](std::uint32_t neighbor, std::uint32_t edge) {
      if (neighbor >= ordinals || ordinal[neighbor] == kNoOrdinal) return;
      if (!all_edges && (edges.is_deleted(edge) || !layers.contains(edges.layer_at(edge)))) return;
      const std::uint32_t a = root(from), b = root(ordinal[neighbor]);
      if (a < b) parent[b] = a;
      else parent[a] = b;
    });
  }
  out.components.resize(n);
  std::uint32_t next = 0;
  for (std::uint64_t o = 0; o < n; ++o) {
    const std::uint32_t r = root(static_cast<std::uint32_t>(o));
    // A root precedes its members, so its id is set by the time they ask.
    out.components[o] = r == o ? next++ : out.components[r];
  }
  return out;
}

std::size_t ProcedureColumn::size() const noexcept {
  switch (kind) {
    case Kind::Bindings: return bindings.size();
    case Kind::Nodes: return identity ? identity_rows : ordinals.size();
    case Kind::Integers: return integers.size();
    case Kind::Floats: return floats.size();
    case Kind::Rows: return ordinals.size();
  }
  return 0;
}

ProcedureColumn ProcedureColumn::of_bindings(std::vector<BindingValue> values) {
  ProcedureColumn c;
  c.bindings = std::move(values);
  return c;
}

ProcedureColumn ProcedureColumn::of_integers(std::vector<std::uint32_t> values) {
  ProcedureColumn c;
  c.kind = Kind::Integers;
  c.integers = std::move(values);
  return c;
}

ProcedureColumn ProcedureColumn::of_floats(std::vector<double> values) {
  ProcedureColumn c;
  c.kind = Kind::Floats;
  c.floats = std::move(values);
  return c;
}

ProcedureColumn ProcedureColumn::of_rows(std::vector<std::uint32_t> rows) {
  ProcedureColumn c;
  c.kind = Kind::Rows;
  c.ordinals = std::move(rows);
  return c;
}

BindingValue ColumnReader::take(std::size_t i) {
  switch (column_.kind) {
    case ProcedureColumn::Kind::Bindings: return column_.bindings[i];
    case ProcedureColumn::Kind::Nodes:
      return BindingValue::node(graph_.visible[column_.identity ? i : column_.ordinals[i]]);
    case ProcedureColumn::Kind::Rows: return BindingValue::node(column_.ordinals[i]);
    case ProcedureColumn::Kind::Integers: {
      const std::uint32_t v = column_.integers[i];
      // Values beyond the column's length are not remembered: the cache
      // stays no larger than the column.
      if (v >= column_.integers.size()) return values_.make(types::ScalarValue::integer(v));
      if (v >= seen_.size()) {
        seen_.resize(std::min(column_.integers.size(), std::max<std::size_t>(v + std::size_t{1}, 2 * seen_.size())));
      }
      if (seen_[v].is_absent()) seen_[v] = values_.make(types::ScalarValue::integer(v));
      return seen_[v];
    }
    case ProcedureColumn::Kind::Floats: return values_.make(types::ScalarValue::float_(column_.floats[i]));
  }
  return BindingValue();
}

namespace {

// What every row of one result is made from: the readers of the selected
// columns, and the input row with the selected names already in their
// sorted places, so a row only rebinds by position (no search, no entries
// moved aside).
struct ProcedureRowShape {
  std::vector<const ProcedureColumn*> columns;  // selected, in order
  std::vector<ColumnReader> readers;
  Row shape;
  std::vector<std::size_t> places;
  std::size_t count = 0;

  void bind(Row& row, std::size_t i) {
    for (std::size_t k = 0; k < places.size(); ++k) row.rebind(places[k], readers[k].take(i));
  }
};

Result<void> shape_procedure_rows(ProcedureRowShape& out, const Row& input, const ProcedureResult& result,
                                  const SelectedColumns& selected, const AlgorithmGraph& graph) {
  out.readers.reserve(selected.size());
  for (const auto& [column, alias] : selected) {
    auto it = std::find(result.names.begin(), result.names.end(), column);
    if (it == result.names.end()) return types::fail(ErrorCode::Internal, "procedure output column is absent");
    out.columns.push_back(&result.columns[static_cast<std::size_t>(it - result.names.begin())]);
    out.readers.emplace_back(*out.columns.back(), graph);
  }
  out.count = result.rows();
  for (const ProcedureColumn& column : result.columns) {
    if (column.size() != out.count) {
      return types::fail(ErrorCode::Internal, "procedure output columns differ in length");
    }
  }
  out.shape = input;
  out.shape.reserve(selected.size());
  for (const auto& [column, alias] : selected) out.shape.insert(alias, BindingValue());
  out.places.reserve(selected.size());
  for (const auto& [column, alias] : selected) out.places.push_back(*out.shape.position(alias));
  return {};
}

}  // namespace

Result<void> append_procedure_rows(Rows& out, const Row& input, const ProcedureResult& result,
                                   const SelectedColumns& selected, const AlgorithmGraph& graph) {
  ProcedureRowShape rows;
  QV_CHECK(shape_procedure_rows(rows, input, result, selected, graph));
  reserve_fresh(out, out.size() + rows.count);
  // Every output row is a copy of the shape from a shared slab.
  execution::RowMaker maker(rows.shape, 0);
  for (std::size_t i = 0; i < rows.count; ++i) rows.bind(out.emplace_back(maker.make()), i);
  return {};
}

Result<void> add_procedure_rows(GroupingSink& sink, const Row& input, const ProcedureResult& result,
                                const SelectedColumns& selected, const AlgorithmGraph& graph,
                                const ExecutionContext& context) {
  ProcedureRowShape rows;
  QV_CHECK(shape_procedure_rows(rows, input, result, selected, graph));
  // Blocks as the aggregating projection reads rows. A row the groups kept
  // from an earlier block is shared, and rebinding it copies it first, so
  // what a group holds never changes under it.
  constexpr std::size_t kBlock = 1024;
  // Groups that read one integer column (and count rows) take the column's
  // values as they are once the result's first row has gone in: no rows.
  for (std::size_t k = 0; k < selected.size() && rows.count > 0; ++k) {
    const ProcedureColumn& column = *rows.columns[k];
    if (column.kind != ProcedureColumn::Kind::Integers || !sink.takes_integers(rows.shape, selected[k].second))
      continue;
    Row first = rows.shape;
    rows.bind(first, 0);
    QV_CHECK(sink.add(first));
    std::array<std::int64_t, kBlock> values;
    for (std::size_t at = 1; at < rows.count; at += kBlock) {
      QV_CHECK(types::check_execution(context));
      const std::size_t n = std::min(kBlock, rows.count - at);
      for (std::size_t i = 0; i < n; ++i) values[i] = column.integers[at + i];
      sink.add_integers(std::span<const std::int64_t>(values.data(), n));
    }
    return {};
  }
  // Likewise a float column.
  for (std::size_t k = 0; k < selected.size() && rows.count > 0; ++k) {
    const ProcedureColumn& column = *rows.columns[k];
    if (column.kind != ProcedureColumn::Kind::Floats || !sink.takes_integers(rows.shape, selected[k].second)) {
      continue;
    }
    Row first = rows.shape;
    rows.bind(first, 0);
    QV_CHECK(sink.add(first));
    for (std::size_t at = 1; at < rows.count; at += kBlock) {
      QV_CHECK(types::check_execution(context));
      const std::size_t n = std::min(kBlock, rows.count - at);
      sink.add_floats(std::span<const double>(column.floats.data() + at, n));
    }
    return {};
  }
  // Groups keyed by one integer column, counting rows: a value of a group
  // met already is counted without a row; the first of each group goes in
  // as its row.
  for (std::size_t k = 0; k < selected.size() && rows.count > 0; ++k) {
    const ProcedureColumn& column = *rows.columns[k];
    if (column.kind != ProcedureColumn::Kind::Integers || !sink.takes_keyed_integers(rows.shape, selected[k].second)) {
      continue;
    }
    std::array<std::int64_t, kBlock> values;
    for (std::size_t at = 0; at < rows.count; at += kBlock) {
      QV_CHECK(types::check_execution(context));
      const std::size_t n = std::min(kBlock, rows.count - at);
      for (std::size_t i = 0; i < n; ++i) values[i] = column.integers[at + i];
      for (std::size_t i = 0; i < n;) {
        i += sink.add_known_integers(std::span<const std::int64_t>(values.data() + i, n - i));
        if (i == n) break;
        Row first = rows.shape;
        rows.bind(first, at + i);
        QV_CHECK(sink.add(first));
        ++i;
      }
    }
    return {};
  }
  Rows block(std::min(kBlock, rows.count), rows.shape);
  for (std::size_t at = 0; at < rows.count; at += kBlock) {
    QV_CHECK(types::check_execution(context));
    const std::size_t n = std::min(kBlock, rows.count - at);
    for (std::size_t i = 0; i < n; ++i) rows.bind(block[i], at + i);
    QV_CHECK(sink.add_rows(std::span<const Row>(block.data(), n)));
  }
  return {};
}

Result<AlgorithmGraph> build_algorithm_graph(const GraphReadView& view, LayerMask layers, bool incoming,
                                             const ExecutionContext& context) {
  const graph::GraphStore& store = view.graph();
  // Rows read from the adjacency come resolved against its change log (the
  // log's per-row digest is built once and shared), so even a store loaded
  // by writes and never compacted is read row by row: a pass over the
  // relationship table with a counting sort and per-row sorts cost four to
  // six times as much.
  if (view_is_unchanged(view)) return algorithm_graph_of_store(store, layers, incoming, context);

  // Every entity through the view (the store's tables for what the
  // statement left unchanged).
  AlgorithmGraph out;
  const std::uint64_t node_bound = types::sat_add(store.node_rows(), view.created_nodes());
  const std::uint64_t node_slots = std::min<std::uint64_t>(node_bound, std::uint64_t{1} << 32);
  out.ordinal.assign(node_slots, kNoOrdinal);
  const auto& overlay_nodes = view.nodes();
  const auto& node_table = store.nodes();
  const std::uint64_t store_nodes = store.node_rows();
  for (std::uint64_t d = 0; d < node_slots; ++d) {
    if (d % 65536 == 0) QV_CHECK(types::check_execution(context));
    const auto dense = static_cast<std::uint32_t>(d);
    bool visible;
    if (d < store_nodes && overlay_nodes.empty()) {
      visible = !node_table.is_deleted(dense) && layers.contains(node_table.layer_at(dense));
    } else {
      auto node = view.node_dense(dense);
      visible = node && layers.contains(node->layer());
    }
    if (!visible) continue;
    if (out.visible.size() >= kNoOrdinal) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "algorithm node ordinal space exhausted");
    }
    out.ordinal[d] = static_cast<std::uint32_t>(out.visible.size());
    out.visible.push_back(dense);
  }

  const std::uint64_t edge_bound = types::sat_add(store.edge_rows(), view.created_edges());
  const auto& overlay_edges = view.edges();
  const auto& edge_table = store.edges();
  const std::uint64_t store_edges = store.edge_rows();
  std::vector<std::uint32_t> sources, targets, edges;
  sources.reserve(store_edges);
  targets.reserve(store_edges);
  edges.reserve(store_edges);
  auto ordinal_of = [&](std::uint64_t dense) { return dense < out.ordinal.size() ? out.ordinal[dense] : kNoOrdinal; };
  for (std::uint64_t d = 0; d < edge_bound; ++d) {
    if (d % 65536 == 0) QV_CHECK(types::check_execution(context));
    if (d >= (std::uint64_t{1} << 32)) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "dense relationship ID space exhausted");
    }
    const auto dense = static_cast<std::uint32_t>(d);
    std::uint32_t s = kNoOrdinal, t = kNoOrdinal;
    if (d < store_edges && !overlay_edges.contains(dense)) {
      // An unchanged store relationship: its endpoints are node rows, and
      // the ordinal map already answers for their visibility.
      if (edge_table.is_deleted(dense) || !layers.contains(edge_table.layer_at(dense))) continue;
      s = ordinal_of(edge_table.source_at(dense));
      t = ordinal_of(edge_table.target_at(dense));
    } else {
      auto edge = view.edge_dense(dense);
      if (!edge || !layers.contains(edge->layer())) continue;
      auto source = view.node(edge->source());
      auto target = view.node(edge->target());
      if (!source || !target) continue;
      s = ordinal_of(source->dense());
      t = ordinal_of(target->dense());
    }
    if (s == kNoOrdinal || t == kNoOrdinal) continue;
    sources.push_back(s);
    targets.push_back(t);
    edges.push_back(dense);
  }
  const std::uint64_t n = out.visible.size();
  out.outgoing = QV_TRY(csr_from_pairs(n, sources, targets, edges, context));
  if (incoming) {
    out.incoming = QV_TRY(csr_from_pairs(n, targets, sources, edges, context));
    out.has_incoming = true;
  }
  return out;
}

SelectedColumns selected_procedure_columns(const CallClause& call, std::span<const std::string_view> defaults) {
  SelectedColumns out;
  const bool all =
      call.yield_mode == CallYieldMode::All || (call.yield_mode == CallYieldMode::Omitted && call.standalone);
  if (all) {
    for (auto d : defaults) out.emplace_back(std::string(d), std::string(d));
    return out;
  }
  if (call.yield_mode != CallYieldMode::Explicit) return out;
  for (const auto& item : call.yields) {
    const auto* v = item.expression.get<expr::Variable>();
    if (!v) continue;
    out.emplace_back(v->name, item.alias ? *item.alias : v->name);
  }
  return out;
}

Result<ProcedureResult> execute_graph_procedure(std::string_view name, std::span<const Expression> arguments,
                                                const Row& row, ExecutionState& state, const ExecutionContext& context,
                                                const AlgorithmGraph& graph) {
  auto node_argument = [&](std::size_t i) -> Result<std::uint32_t> {
    if (i >= arguments.size()) return types::fail(ErrorCode::Internal, "validated graph procedure is not executable");
    return procedure_node_argument(arguments[i], row, state, context, graph);
  };
  if (name == "graph.degree") return degree_procedure(graph);
  if (name == "graph.bfs") {
    const std::uint32_t source = QV_TRY(node_argument(0));
    auto bfs = QV_TRY(graph::bfs_cancellable(graph.outgoing, source, context));
    ProcedureResult out;
    out.names = {"node", "distance"};
    out.columns.push_back(QV_TRY(node_column(graph, std::move(bfs.rows), "BFS returned an invalid node ordinal")));
    out.columns.push_back(ProcedureColumn::of_integers(std::move(bfs.distances)));
    return out;
  }
  if (name == "graph.dfs") {
    const std::uint32_t source = QV_TRY(node_argument(0));
    auto order = QV_TRY(graph::dfs_cancellable(graph.outgoing, source, context));
    ProcedureResult out;
    out.names = {"node", "order"};
    std::vector<std::uint32_t> positions(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) positions[i] = static_cast<std::uint32_t>(i);
    out.columns.push_back(QV_TRY(node_column(graph, std::move(order), "DFS returned an invalid node ordinal")));
    out.columns.push_back(ProcedureColumn::of_integers(std::move(positions)));
    return out;
  }
  if (name == "graph.shortestpath") {
    const std::uint32_t source = QV_TRY(node_argument(0));
    const std::uint32_t target = QV_TRY(node_argument(1));
    return shortest_path_procedure(graph, source, target, context);
  }
  if (name == "graph.dijkstra") {
    const std::uint32_t source = QV_TRY(node_argument(0));
    auto weight = QV_TRY(dijkstra_weight_property(arguments, row, state, context));
    return dijkstra_procedure(graph, source, weight, state.view(), context);
  }
  if (name == "graph.pagerank") {
    const graph::PageRankConfig config = QV_TRY(page_rank_config(arguments, row, state, context));
    auto scores = QV_TRY(graph::page_rank_cancellable(graph.outgoing, config, context));
    return per_node_floats(graph, "score", std::move(scores), "PageRank returned an invalid node ordinal");
  }
  if (name == "graph.wcc" || name == "graph.scc") {
    auto components =
        name == "graph.wcc"
            ? QV_TRY(graph::weakly_connected_components_cancellable(graph.outgoing, graph.incoming, context))
            : QV_TRY(graph::strongly_connected_components_cancellable(graph.outgoing, graph.incoming, context));
    return per_node_integers(graph, "component", std::move(components.components),
                             "component algorithm returned an invalid node ordinal");
  }
  if (name == "graph.louvain") {
    const auto lists = QV_TRY(neighbor_lists(graph));
    auto communities = QV_TRY(graph::louvain_cancellable(lists, context));
    return per_node_integers(graph, "community", std::move(communities),
                             "component algorithm returned an invalid node ordinal");
  }
  if (name == "graph.kcore") {
    const auto lists = QV_TRY(neighbor_lists(graph));
    auto cores = QV_TRY(graph::k_core_cancellable(lists, context));
    return per_node_integers(graph, "core", std::move(cores), "k-core returned an invalid node ordinal");
  }
  if (name == "graph.trianglecount") {
    const auto lists = QV_TRY(neighbor_lists(graph));
    const std::uint64_t count = QV_TRY(graph::triangle_count_cancellable(lists, context));
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "integer result overflow");
    }
    ProcedureResult out;
    out.names = {"triangleCount"};
    out.columns.push_back(ProcedureColumn::of_bindings({integer_binding(static_cast<std::int64_t>(count))}));
    return out;
  }
  if (name == "graph.clusteringcoefficient") {
    const auto lists = QV_TRY(neighbor_lists(graph));
    auto coefficients = QV_TRY(graph::clustering_coefficient_cancellable(lists, context));
    return per_node_floats(graph, "coefficient", std::move(coefficients),
                           "clustering coefficient returned an invalid node ordinal");
  }
  return types::fail(ErrorCode::Internal, "validated graph procedure is not executable");
}

namespace {

// graph.shortestpath over a store the statement reads unchanged with every
// node and relationship visible: the search reads the adjacency itself, so
// a call costs the part of the graph it visits instead of an algorithm graph
// built from every row (the rows and order are the same, ordinals being the
// node rows).
Result<ProcedureResult> shortest_path_over_store(const graph::GraphStore& store, std::uint32_t source,
                                                 std::uint32_t target, const ExecutionContext& context) {
  auto path =
      QV_TRY(graph::shortest_path_over_adjacency(store.adjacency(), store.node_rows(), source, target, context));
  if (!path) {
    ProcedureResult out;
    out.names = {"path", "cost"};
    out.columns.resize(2);
    return out;
  }
  execution::PathRefs refs;
  refs.nodes = std::move(path->rows);
  refs.relationships = std::move(path->edges);
  return shortest_path_result(std::move(refs));
}

// Whether graph.shortestpath may read the store directly (see above).
bool shortest_path_reads_store(std::string_view name, const ExecutionState& state) {
  if (name != "graph.shortestpath") return false;
  const GraphReadView& view = state.view();
  if (!view_is_unchanged(view)) return false;
  const graph::GraphStore& store = view.graph();
  return store.node_rows() <= kNoOrdinal && store.node_count_in_layers(state.layers) == store.node_rows() &&
         store.edge_count_in_layers(state.layers) == store.edge_rows();
}

// The procedure over every input row: its rows, or with `held` its answers
// as columns (and no rows).
Result<Rows> run_builtin_graph_procedure(const Rows& rows, const CallClause& call,
                                         std::span<const std::string_view> outputs, ExecutionState& state,
                                         const ExecutionContext& context, HeldProcedureAnswers* held) {
  const std::string name = lower_function_name(call.name);
  const SelectedColumns selected = selected_procedure_columns(call, outputs);
  state.columns.clear();
  for (const auto& [column, alias] : selected) state.columns.push_back(alias);
  if (rows.empty()) return Rows{};

  if (graph_procedure_runs_resident(name, call, state, context)) {
    auto answered =
        resident_graph_procedure(rows, name, call, selected, state, context, held ? &held->results : nullptr);
    // What the device refuses (what it cannot reproduce exactly, or has no
    // room for) is the host's to answer, never a different answer; a
    // statement of the GPU execution class has no other road.
    if (answered || context.gpu_execution_class || answered.error().code() != ErrorCode::GpuAdmissionFailure) {
      return answered;
    }
    if (held) held->results.clear();
  }

  const bool reads_store = shortest_path_reads_store(name, state);
  // Components over an unchanged store whose adjacency holds logged changes
  // (or hidden rows) are found over that adjacency, once for every input row,
  // instead of from two CSRs built for the call.
  AlgorithmGraph graph;
  std::optional<std::vector<std::uint32_t>> components;
  if (name == "graph.wcc" && view_is_unchanged(state.view())) {
    const graph::GraphStore& store = state.view().graph();
    if (!adjacency_is_the_algorithm_graph(store, store.node_count_in_layers(state.layers) == store.node_rows(),
                                          store.edge_count_in_layers(state.layers) == store.edge_rows())) {
      StoreComponents found = QV_TRY(store_weak_components(store, state.layers, context));
      graph = std::move(found.nodes);
      components = std::move(found.components);
    }
  }
  if (!reads_store && !components)
    graph = QV_TRY(build_algorithm_graph(state.view(), state.layers, needs_incoming(name), context));
  if (const auto* resident = current_resident_backend(state, context)) {
    // Every row and relationship is visible where the store is read
    // directly, so its counts are the algorithm graph's.
    const graph::GraphStore& store = state.view().graph();
    const std::uint64_t nodes = reads_store ? store.node_rows() : graph.visible.size();
    const std::uint64_t relationships = reads_store  ? store.edge_rows()
                                        : components ? store.edge_count_in_layers(state.layers)
                                                     : graph.outgoing.neighbors().size();
    const std::uint64_t estimate =
        types::sat_add(types::sat_mul(nodes, scratch_bytes_per_node(name)), types::sat_mul(16, relationships));
    if (estimate > resident->available_query_scratch_bytes()) {
      return std::unexpected(
          types::Error(ErrorCode::GpuAdmissionFailure, "graph procedure scratch exceeds available execution memory")
              .with_retry_after_ms(10));
    }
  }

  Rows out;
  std::uint64_t made = 0;  // rows answered so far, made or held
  auto ran = [&]() -> Result<void> {
    for (std::size_t r = 0; r < rows.size(); ++r) {
      if (r % kProcedurePollStride == 0) QV_CHECK(types::check_execution(context));
      ProcedureResult result;
      if (reads_store) {
        if (call.arguments.size() < 2)
          return types::fail(ErrorCode::Internal, "validated graph procedure is not executable");
        const std::uint32_t source = QV_TRY(procedure_dense_argument(call.arguments[0], rows[r], state, context));
        const std::uint32_t target = QV_TRY(procedure_dense_argument(call.arguments[1], rows[r], state, context));
        result = QV_TRY(shortest_path_over_store(state.view().graph(), source, target, context));
      } else if (components) {
        result = QV_TRY(
            per_node_integers(graph, "component", *components, "component algorithm returned an invalid node ordinal"));
      } else {
        result = QV_TRY(execute_graph_procedure(name, call.arguments, rows[r], state, context, graph));
      }
      const std::uint64_t remaining = context.row_budget > made ? context.row_budget - made : 0;
      if (result.rows() > remaining) {
        return types::fail(ErrorCode::ResultBudgetExceeded, "graph procedure result exceeds the query row budget");
      }
      made += result.rows();
      if (held) held->results.push_back(std::move(result));
      else QV_CHECK(append_procedure_rows(out, rows[r], result, selected, graph));
    }
    return types::check_execution(context);
  }();
  if (!ran) {
    if (execution::stops_the_statement(ran.error())) {
      execution::release_later(std::move(out));
      execution::release_later(std::move(graph));
      if (held) execution::release_later(std::move(held->results));
    }
    return std::unexpected(std::move(ran).error());
  }
  count_graph_procedure_road(name, GraphProcedureRoad::Host);
  if (held) held->graph = std::move(graph);
  return out;
}

}  // namespace

Result<Rows> builtin_graph_procedure(Rows rows, const CallClause& call, std::span<const std::string_view> outputs,
                                     ExecutionState& state, const ExecutionContext& context) {
  auto out = run_builtin_graph_procedure(rows, call, outputs, state, context, nullptr);
  if (!out && execution::stops_the_statement(out.error())) execution::release_later(std::move(rows));
  return out;
}

Result<void> hold_builtin_graph_procedure(const Rows& rows, const CallClause& call,
                                          std::span<const std::string_view> outputs, ExecutionState& state,
                                          const ExecutionContext& context, HeldProcedureAnswers& held) {
  QV_CHECK(run_builtin_graph_procedure(rows, call, outputs, state, context, &held));
  return {};
}

bool plan_has_builtin_graph_procedure(std::span<const PhysicalOperator> operators) {
  for (const auto& op : operators) {
    const auto* call = op.get<op::Call>();
    if (!call || call->call.name.size() != 2) continue;
    const std::string& first = call->call.name[0];
    if (first.size() == 5 && lower_function_name({first}) == "graph") return true;
  }
  return false;
}

}  // namespace qv::cypher::exec

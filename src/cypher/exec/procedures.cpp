// CALL of the built-in graph procedures on the host. The statement's view is
// projected once per call into an algorithm graph over ordinals (visible
// nodes in dense order); every input row then runs the algorithm on it.
#include "cypher/exec/procedures.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "cypher/exec/evaluator.h"
#include "graph/algorithms/community.h"

namespace qv::cypher::exec {

using types::ErrorCode;
using types::Result;

namespace {

constexpr std::uint32_t kNoOrdinal = std::numeric_limits<std::uint32_t>::max();
constexpr std::uint64_t kProcedurePollStride = 256;

BindingValue integer_binding(std::int64_t v) { return BindingValue(ResultValue(types::ScalarValue::integer(v))); }
BindingValue float_binding(double v) { return BindingValue(ResultValue(types::ScalarValue::float_(v))); }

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
  const execution::ExecutionBackend* backend = state.backend_allowed ? context.backend : nullptr;
  if (!backend) return nullptr;
  const auto bookmark = backend->resident_bookmark(context.project_id);
  const auto revision = backend->resident_graph_revision(context.project_id);
  if (!bookmark || !(*bookmark == context.expected_bookmark)) return nullptr;
  if (!revision || *revision != state.view().revision()) return nullptr;
  return backend;
}

Result<std::uint32_t> procedure_node_argument(const Expression& argument, const Row& row, ExecutionState& state,
                                              const ExecutionContext& context, const AlgorithmGraph& graph) {
  const EvalEnv env = EvalEnv::of(state, context);
  const BindingValue value = QV_TRY(evaluate_binding_with_temporal(argument, row, env));
  const GraphReadView& view = state.view();
  std::optional<NodeReadView> node;
  bool understood = false;
  if (const auto* ref = value.as_node()) {
    understood = true;
    node = view.node_dense(ref->row);
  } else if (const ResultValue* v = value.as_value()) {
    if (const auto* n = v->as_node()) {
      understood = true;
      node = view.node(n->id);
    } else if (const auto* s = v->as_scalar(); s && s->kind() == types::ValueKind::Integer && s->as_integer() >= 0) {
      understood = true;
      node = view.node(NodeId(static_cast<std::uint64_t>(s->as_integer())));
    }
  }
  if (!understood) {
    return types::fail(ErrorCode::QueryType,
                       "graph procedure node argument must be a node or non-negative stable node ID");
  }
  if (!node || !state.layers.contains(node->layer())) {
    return types::fail(ErrorCode::QueryType, "graph procedure node is not visible");
  }
  const std::uint32_t dense = node->dense();
  if (dense >= graph.ordinal.size() || graph.ordinal[dense] == kNoOrdinal) {
    return types::fail(ErrorCode::Internal, "visible graph procedure node has no algorithm ordinal");
  }
  return graph.ordinal[dense];
}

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
  if (s->as_integer() < 0) return types::fail(ErrorCode::QueryType, "graph.pagerank maximum iterations must be positive");
  config.max_iterations = static_cast<std::uint64_t>(s->as_integer());
  return config;
}

// Node column of one row per ordinal (or per listed ordinal).
Result<std::vector<BindingValue>> node_column(const AlgorithmGraph& graph, std::span<const std::uint32_t> ordinals,
                                              std::string_view invalid) {
  std::vector<BindingValue> out;
  out.reserve(ordinals.size());
  for (const std::uint32_t o : ordinals) {
    if (o >= graph.visible.size()) return types::fail(ErrorCode::Internal, "{}", invalid);
    out.push_back(BindingValue::node(graph.visible[o]));
  }
  return out;
}

std::vector<std::uint32_t> all_ordinals(std::size_t n) {
  std::vector<std::uint32_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint32_t>(i);
  return out;
}

template <typename T, typename F>
std::vector<BindingValue> value_column(const std::vector<T>& values, F make) {
  std::vector<BindingValue> out;
  out.reserve(values.size());
  for (const T& v : values) out.push_back(make(v));
  return out;
}

Result<ProcedureResult> per_node_integers(const AlgorithmGraph& graph, std::string_view column,
                                          const std::vector<std::uint32_t>& values, std::string_view invalid) {
  if (values.size() > graph.visible.size()) return types::fail(ErrorCode::Internal, "{}", invalid);
  ProcedureResult out;
  out.names = {"node", column};
  const auto ordinals = all_ordinals(values.size());
  out.columns.push_back(QV_TRY(node_column(graph, ordinals, invalid)));
  out.columns.push_back(value_column(values, [](std::uint32_t v) { return integer_binding(v); }));
  return out;
}

Result<ProcedureResult> per_node_floats(const AlgorithmGraph& graph, std::string_view column,
                                        const std::vector<double>& values, std::string_view invalid) {
  if (values.size() > graph.visible.size()) return types::fail(ErrorCode::Internal, "{}", invalid);
  ProcedureResult out;
  out.names = {"node", column};
  const auto ordinals = all_ordinals(values.size());
  out.columns.push_back(QV_TRY(node_column(graph, ordinals, invalid)));
  out.columns.push_back(value_column(values, [](double v) { return float_binding(v); }));
  return out;
}

Result<ProcedureResult> degree_procedure(const AlgorithmGraph& graph) {
  ProcedureResult out;
  out.names = {"node", "outDegree", "inDegree", "degree"};
  out.columns.resize(4);
  const auto out_offsets = graph.outgoing.offsets();
  const auto in_offsets = graph.incoming.offsets();
  const std::size_t n = graph.visible.size();
  for (auto& c : out.columns) c.reserve(n);
  auto span_of = [](std::span<const std::uint32_t> offsets, std::size_t i) -> Result<std::uint64_t> {
    if (i >= offsets.size()) return types::fail(ErrorCode::Internal, "algorithm adjacency row is absent");
    if (i + 1 >= offsets.size()) return types::fail(ErrorCode::Internal, "algorithm adjacency row end is absent");
    return offsets[i + 1] >= offsets[i] ? offsets[i + 1] - offsets[i] : 0;
  };
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint64_t o = QV_TRY(span_of(out_offsets, i));
    const std::uint64_t in = QV_TRY(span_of(in_offsets, i));
    out.columns[0].push_back(BindingValue::node(graph.visible[i]));
    out.columns[1].push_back(integer_binding(static_cast<std::int64_t>(o)));
    out.columns[2].push_back(integer_binding(static_cast<std::int64_t>(in)));
    out.columns[3].push_back(integer_binding(static_cast<std::int64_t>(o + in)));
  }
  return out;
}

Result<ProcedureResult> shortest_path_procedure(const AlgorithmGraph& graph, std::uint32_t source,
                                                std::uint32_t target, const ExecutionContext& context) {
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
      if (it != g.neighbors.begin() + e && *it == next) edge = g.edges[static_cast<std::size_t>(it - g.neighbors.begin())];
    }
    if (!edge) return types::fail(ErrorCode::Internal, "shortest path edge is absent");
    refs.relationships.push_back(*edge);
  }
  const auto cost = static_cast<std::int64_t>(refs.relationships.size());
  out.columns[0].push_back(BindingValue(std::move(refs)));
  out.columns[1].push_back(integer_binding(cost));
  return out;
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
  out.columns.resize(3);
  for (std::size_t i = 0; i < result.distances.size(); ++i) {
    if (!result.distances[i]) continue;
    if (i >= graph.visible.size()) return types::fail(ErrorCode::Internal, "Dijkstra returned an invalid node ordinal");
    out.columns[0].push_back(BindingValue::node(graph.visible[i]));
    out.columns[1].push_back(float_binding(*result.distances[i]));
    const auto& p = result.predecessors[i];
    out.columns[2].push_back(p && *p < graph.visible.size() ? BindingValue::node(graph.visible[*p])
                                                             : BindingValue(ResultValue(types::ScalarValue())));
  }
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
Result<graph::Csr> csr_from_adjacency(const graph::GraphStore& store, bool outgoing, LayerMask layers,
                                      bool all_edges, const AlgorithmGraph& g, const ExecutionContext& context) {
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
  const bool shared = all_nodes && all_edges && adjacency.deltas().empty() &&
                      adjacency.outgoing().row_count() == store.node_rows() &&
                      adjacency.incoming().row_count() == store.node_rows();
  if (shared) {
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

Result<AlgorithmGraph> build_algorithm_graph(const GraphReadView& view, LayerMask layers, bool incoming,
                                             const ExecutionContext& context) {
  const graph::GraphStore& store = view.graph();
  if (view_is_unchanged(view)) return algorithm_graph_of_store(store, layers, incoming, context);

  // The statement changed the graph: every entity is read through the view.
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
  auto ordinal_of = [&](std::uint64_t dense) {
    return dense < out.ordinal.size() ? out.ordinal[dense] : kNoOrdinal;
  };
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
  const bool all = call.yield_mode == CallYieldMode::All ||
                   (call.yield_mode == CallYieldMode::Omitted && call.standalone);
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
                                                const Row& row, ExecutionState& state,
                                                const ExecutionContext& context, const AlgorithmGraph& graph) {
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
    out.columns.push_back(QV_TRY(node_column(graph, bfs.rows, "BFS returned an invalid node ordinal")));
    out.columns.push_back(value_column(bfs.distances, [](std::uint32_t v) { return integer_binding(v); }));
    return out;
  }
  if (name == "graph.dfs") {
    const std::uint32_t source = QV_TRY(node_argument(0));
    auto order = QV_TRY(graph::dfs_cancellable(graph.outgoing, source, context));
    ProcedureResult out;
    out.names = {"node", "order"};
    out.columns.push_back(QV_TRY(node_column(graph, order, "DFS returned an invalid node ordinal")));
    out.columns.emplace_back();
    for (std::size_t i = 0; i < order.size(); ++i) {
      out.columns[1].push_back(integer_binding(static_cast<std::int64_t>(i)));
    }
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
    return per_node_floats(graph, "score", scores, "PageRank returned an invalid node ordinal");
  }
  if (name == "graph.wcc" || name == "graph.scc") {
    auto components = name == "graph.wcc"
                          ? QV_TRY(graph::weakly_connected_components_cancellable(graph.outgoing, graph.incoming, context))
                          : QV_TRY(graph::strongly_connected_components_cancellable(graph.outgoing, graph.incoming,
                                                                                   context));
    return per_node_integers(graph, "component", components.components,
                             "component algorithm returned an invalid node ordinal");
  }
  if (name == "graph.louvain") {
    const auto lists = QV_TRY(neighbor_lists(graph));
    auto communities = QV_TRY(graph::louvain_cancellable(lists, context));
    return per_node_integers(graph, "community", communities, "component algorithm returned an invalid node ordinal");
  }
  if (name == "graph.kcore") {
    const auto lists = QV_TRY(neighbor_lists(graph));
    auto cores = QV_TRY(graph::k_core_cancellable(lists, context));
    return per_node_integers(graph, "core", cores, "k-core returned an invalid node ordinal");
  }
  if (name == "graph.trianglecount") {
    const auto lists = QV_TRY(neighbor_lists(graph));
    const std::uint64_t count = QV_TRY(graph::triangle_count_cancellable(lists, context));
    if (count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "integer result overflow");
    }
    ProcedureResult out;
    out.names = {"triangleCount"};
    out.columns.push_back({integer_binding(static_cast<std::int64_t>(count))});
    return out;
  }
  if (name == "graph.clusteringcoefficient") {
    const auto lists = QV_TRY(neighbor_lists(graph));
    auto coefficients = QV_TRY(graph::clustering_coefficient_cancellable(lists, context));
    return per_node_floats(graph, "coefficient", coefficients,
                           "clustering coefficient returned an invalid node ordinal");
  }
  return types::fail(ErrorCode::Internal, "validated graph procedure is not executable");
}

Result<Rows> builtin_graph_procedure(Rows rows, const CallClause& call, std::span<const std::string_view> outputs,
                                     ExecutionState& state, const ExecutionContext& context) {
  const std::string name = lower_function_name(call.name);
  const SelectedColumns selected = selected_procedure_columns(call, outputs);
  state.columns.clear();
  for (const auto& [column, alias] : selected) state.columns.push_back(alias);
  if (rows.empty()) return Rows{};

  // Only the CPU backend exists in this build, and it has no resident graph
  // procedures: every call runs on the host. A backend of another kind would
  // need the resident route, which is refused rather than faked.
  const execution::ExecutionBackend* backend = state.backend_allowed ? context.backend : nullptr;
  if (backend && backend->kind() != execution::BackendKind::Cpu) {
    return types::fail(ErrorCode::GpuAdmissionFailure,
                       "execution backend lacks a native resident graph-procedure implementation");
  }

  const AlgorithmGraph graph = QV_TRY(build_algorithm_graph(state.view(), state.layers, needs_incoming(name), context));
  if (const auto* resident = current_resident_backend(state, context)) {
    const std::uint64_t estimate = types::sat_add(types::sat_mul(graph.visible.size(), scratch_bytes_per_node(name)),
                                                  types::sat_mul(16, graph.outgoing.neighbors().size()));
    if (estimate > resident->available_query_scratch_bytes()) {
      return std::unexpected(
          types::Error(ErrorCode::GpuAdmissionFailure, "graph procedure scratch exceeds available execution memory")
              .with_retry_after_ms(10));
    }
  }

  Rows out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r % kProcedurePollStride == 0) QV_CHECK(types::check_execution(context));
    ProcedureResult result = QV_TRY(execute_graph_procedure(name, call.arguments, rows[r], state, context, graph));
    const std::uint64_t remaining = context.row_budget > out.size() ? context.row_budget - out.size() : 0;
    if (result.rows() > remaining) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "graph procedure result exceeds the query row budget");
    }
    // Column positions of the selection, looked up once per result.
    std::vector<std::size_t> positions;
    for (const auto& [column, alias] : selected) {
      auto it = std::find(result.names.begin(), result.names.end(), column);
      if (it == result.names.end()) return types::fail(ErrorCode::Internal, "procedure output column is absent");
      positions.push_back(static_cast<std::size_t>(it - result.names.begin()));
    }
    const std::size_t count = result.rows();
    const bool last = r + 1 == rows.size();
    out.reserve(out.size() + count);
    for (std::size_t i = 0; i < count; ++i) {
      // Built in place: a row is large, and moving it costs a copy.
      Row& copy = (last && i + 1 == count) ? out.emplace_back(std::move(rows[r])) : out.emplace_back(rows[r]);
      for (std::size_t k = 0; k < selected.size(); ++k) {
        copy.insert(selected[k].second, std::move(result.columns[positions[k]][i]));
      }
    }
  }
  QV_CHECK(types::check_execution(context));
  return out;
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

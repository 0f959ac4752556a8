// Built-in graph procedures on the statement's device backend: the choice
// between that path and the host, the requests, and the rows of the answers.

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>

#include "cypher/exec/evaluator.h"
#include "cypher/exec/procedures.h"
#include "cypher/exec/resident_overlay.h"
#include "cypher/exec/resident_routes.h"
#include "cypher/resident/dispatch.h"

namespace qv::cypher::exec {
namespace {

using execution::GraphProcedureKind;
using execution::GraphProcedureRequest;
using types::ErrorCode;
using types::Result;

constexpr std::uint64_t kResidentPollStride = 256;

// The built-in procedures, in the order of their route counts.
constexpr std::array<std::string_view, 12> kProcedureNames = {"graph.degree",
                                                              "graph.bfs",
                                                              "graph.dfs",
                                                              "graph.shortestpath",
                                                              "graph.dijkstra",
                                                              "graph.wcc",
                                                              "graph.scc",
                                                              "graph.louvain",
                                                              "graph.pagerank",
                                                              "graph.trianglecount",
                                                              "graph.clusteringcoefficient",
                                                              "graph.kcore"};
std::array<std::array<std::atomic<std::uint64_t>, kGraphProcedureRoads>, kProcedureNames.size()> road_counts{};

std::atomic<bool> size_rule_ignored{false};

std::unexpected<types::Error> admission(std::string message) {
  return types::fail(types::Error(ErrorCode::GpuAdmissionFailure, std::move(message)));
}

BindingValue integer(std::int64_t v) { return BindingValue(ResultValue(types::ScalarValue::integer(v))); }

// Whether a device beats the host for the procedure over n nodes. Dijkstra
// without a weight is the device's breadth-first search; with one, rounds of
// relaxation over the rows whose cost fell in the round before (a narrow
// round on one lane), so a graph of long paths stays below the host's heap
// too. DFS is one walk on either road, the device's the leaner one.
// PageRank stays on the host: the device's binary64 is software, about four
// times the host's work a core, and on eight shared cores it was slower at
// 100,000 nodes in every run and at a million level at best. Louvain stays
// there too: its local moving is one thread on either road, the device's no
// faster.
bool large_enough(std::string_view name, std::uint64_t n) {
  if (name == "graph.degree" || name == "graph.dijkstra" || name == "graph.dfs") return n / 16 > 624;
  if (name == "graph.kcore" || name == "graph.trianglecount" || name == "graph.bfs" || name == "graph.wcc" ||
      name == "graph.scc" || name == "graph.shortestpath") {
    return n / 32 > 3124;
  }
  if (name == "graph.clusteringcoefficient") return n >= 100'000 && n < 2'000'000;
  return false;
}

Result<GraphProcedureRequest> procedure_request(std::string_view name, std::span<const Expression> arguments,
                                                const Row& row, ExecutionState& state,
                                                const ExecutionContext& context) {
  auto node = [&](std::size_t i) -> Result<std::uint32_t> {
    if (i >= arguments.size()) return types::fail(ErrorCode::Internal, "validated graph procedure is not executable");
    return procedure_dense_argument(arguments[i], row, state, context);
  };
  GraphProcedureRequest r;
  auto kind = [&](GraphProcedureKind k) { r.kind = static_cast<std::uint32_t>(k); };
  if (name == "graph.degree") {
    kind(GraphProcedureKind::Degree);
  } else if (name == "graph.bfs") {
    kind(GraphProcedureKind::Bfs);
    r.source = QV_TRY(node(0));
  } else if (name == "graph.dfs") {
    kind(GraphProcedureKind::Dfs);
    r.source = QV_TRY(node(0));
  } else if (name == "graph.shortestpath") {
    kind(GraphProcedureKind::ShortestPath);
    r.source = QV_TRY(node(0));
    r.parameter = QV_TRY(node(1));
  } else if (name == "graph.dijkstra") {
    r.source = QV_TRY(node(0));
    if (auto weight = QV_TRY(dijkstra_weight_property(arguments, row, state, context))) {
      kind(GraphProcedureKind::WeightedDijkstra);
      r.parameter = weight->value;
    } else {
      kind(GraphProcedureKind::UnitDijkstra);
    }
  } else if (name == "graph.wcc") {
    kind(GraphProcedureKind::WeaklyConnectedComponents);
  } else if (name == "graph.scc") {
    kind(GraphProcedureKind::StronglyConnectedComponents);
  } else if (name == "graph.louvain") {
    kind(GraphProcedureKind::Louvain);
  } else if (name == "graph.pagerank") {
    kind(GraphProcedureKind::PageRank);
    const graph::PageRankConfig config = QV_TRY(page_rank_config(arguments, row, state, context));
    r.parameter = std::bit_cast<std::uint64_t>(config.damping);
    r.tolerance = config.tolerance;
    r.max_iterations = config.max_iterations;
  } else if (name == "graph.trianglecount") {
    kind(GraphProcedureKind::TriangleCount);
  } else if (name == "graph.clusteringcoefficient") {
    kind(GraphProcedureKind::ClusteringCoefficient);
  } else if (name == "graph.kcore") {
    kind(GraphProcedureKind::KCore);
  } else {
    return types::fail(ErrorCode::Internal, "resident graph procedure dispatch is inconsistent");
  }
  r.deadline = context.deadline;
  r.project = context.project_id;
  r.layer_mask = state.layers.bits;
  return r;
}

}  // namespace

std::string_view graph_procedure_road_name(GraphProcedureRoad road) noexcept {
  switch (road) {
    case GraphProcedureRoad::Host: return "host";
    case GraphProcedureRoad::Cpu: return "cpu";
    case GraphProcedureRoad::Metal: return "metal";
  }
  return "unknown";
}

std::span<const std::string_view> graph_procedure_names() noexcept { return kProcedureNames; }

void count_graph_procedure_road(std::string_view name, GraphProcedureRoad road) noexcept {
  const auto it = std::find(kProcedureNames.begin(), kProcedureNames.end(), name);
  const auto r = static_cast<std::size_t>(road);
  if (it == kProcedureNames.end() || r >= kGraphProcedureRoads) return;
  road_counts[static_cast<std::size_t>(it - kProcedureNames.begin())][r].fetch_add(1, std::memory_order_relaxed);
}

std::vector<std::array<std::uint64_t, kGraphProcedureRoads>> graph_procedure_road_counts_for_testing() {
  std::vector<std::array<std::uint64_t, kGraphProcedureRoads>> out(kProcedureNames.size());
  for (std::size_t p = 0; p < out.size(); ++p) {
    for (std::size_t r = 0; r < kGraphProcedureRoads; ++r)
      out[p][r] = road_counts[p][r].load(std::memory_order_relaxed);
  }
  return out;
}

void set_graph_procedure_size_rule_ignored_for_testing(bool ignored) noexcept {
  size_rule_ignored.store(ignored, std::memory_order_relaxed);
}

bool graph_procedure_runs_resident(std::string_view name, const CallClause& /*call*/, const ExecutionState& state,
                                   const ExecutionContext& context) {
  // A statement placed on the host (or every statement, while the route is
  // declined for the tests' host answers) reaches no backend.
  if (resident::resident_route_declined_for_testing()) return false;
  const execution::ExecutionBackend* backend =
      state.overlay_backend ? state.overlay_backend.get() : (state.backend_allowed ? context.backend : nullptr);
  if (!backend) return false;
  bool host_preferred = false;
  if (!context.gpu_execution_class && backend->kind() == execution::BackendKind::Metal &&
      !size_rule_ignored.load(std::memory_order_relaxed)) {
    host_preferred = !large_enough(name, state.view().node_count());
  }
  return !host_preferred && backend->kind() != execution::BackendKind::Cpu;
}

Result<std::uint32_t> procedure_dense_argument(const Expression& argument, const Row& row, ExecutionState& state,
                                               const ExecutionContext& context) {
  const BindingValue value = QV_TRY(evaluate_binding_with_temporal(argument, row, EvalEnv::of(state, context)));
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
  return node->dense();
}

Result<ProcedureResult> resident_procedure_columns(execution::GraphProcedureResult result) {
  namespace gp = execution::graph_procedure;
  // The node column first, then the procedure's own, in catalogue order.
  auto per_node = [](std::vector<std::uint32_t> nodes, std::string_view mismatch,
                     std::initializer_list<std::string_view> names,
                     std::vector<ProcedureColumn> columns) -> Result<ProcedureResult> {
    for (const ProcedureColumn& c : columns) {
      if (c.size() != nodes.size()) return types::fail(ErrorCode::CorruptStorage, "{}", mismatch);
    }
    ProcedureResult out;
    out.names.push_back("node");
    out.names.insert(out.names.end(), names.begin(), names.end());
    out.columns.push_back(ProcedureColumn::of_rows(std::move(nodes)));
    for (ProcedureColumn& c : columns) out.columns.push_back(std::move(c));
    return out;
  };
  // The result is the caller's own: its lanes move into the columns.
  auto integers = [](std::vector<std::uint32_t>& v) { return ProcedureColumn::of_integers(std::move(v)); };
  auto floats = [](std::vector<double>& v) { return ProcedureColumn::of_floats(std::move(v)); };
  return std::visit(
      [&](auto& r) -> Result<ProcedureResult> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, gp::Degree>) {
          constexpr std::string_view mismatch = "resident degree columns have different lengths";
          if (r.out_degrees.size() != r.nodes.size() || r.in_degrees.size() != r.nodes.size()) {
            return types::fail(ErrorCode::CorruptStorage, "{}", mismatch);
          }
          // The sum stays in 32 bits unless some degree needs more.
          const std::size_t n = r.nodes.size();
          std::vector<std::uint32_t> both(n);
          bool wide = false;
          for (std::size_t i = 0; i < n; ++i) {
            both[i] = r.out_degrees[i] + r.in_degrees[i];
            wide = wide || both[i] < r.out_degrees[i];
          }
          ProcedureColumn total;
          if (wide) {
            std::vector<BindingValue> exact;
            exact.reserve(n);
            for (std::size_t i = 0; i < n; ++i)
              exact.push_back(integer(std::int64_t{r.out_degrees[i]} + r.in_degrees[i]));
            total = ProcedureColumn::of_bindings(std::move(exact));
          } else {
            total = ProcedureColumn::of_integers(std::move(both));
          }
          std::vector<ProcedureColumn> columns;
          columns.push_back(integers(r.out_degrees));
          columns.push_back(integers(r.in_degrees));
          columns.push_back(std::move(total));
          return per_node(std::move(r.nodes), mismatch, {"outDegree", "inDegree", "degree"}, std::move(columns));
        } else if constexpr (std::is_same_v<T, gp::Bfs>) {
          std::vector<ProcedureColumn> columns;
          columns.push_back(integers(r.distances));
          return per_node(std::move(r.nodes), "resident BFS columns have different lengths", {"distance"},
                          std::move(columns));
        } else if constexpr (std::is_same_v<T, gp::Dfs>) {
          std::vector<ProcedureColumn> columns;
          columns.push_back(integers(r.orders));
          return per_node(std::move(r.nodes), "resident DFS columns have different lengths", {"order"},
                          std::move(columns));
        } else if constexpr (std::is_same_v<T, gp::ShortestPath>) {
          ProcedureResult out;
          out.names = {"path", "cost"};
          if (r.nodes.empty() && r.relationships.empty() && r.hops == 0) {
            out.columns.push_back(ProcedureColumn::of_bindings({}));
            out.columns.push_back(ProcedureColumn::of_bindings({}));
            return out;
          }
          if (r.nodes.size() != r.relationships.size() + 1 || r.relationships.size() != r.hops) {
            return types::fail(ErrorCode::CorruptStorage, "resident shortest path has an invalid shape");
          }
          execution::PathRefs path;
          path.nodes = r.nodes;
          path.relationships = r.relationships;
          out.columns.push_back(ProcedureColumn::of_bindings({BindingValue(std::move(path))}));
          out.columns.push_back(
              ProcedureColumn::of_bindings({integer(static_cast<std::int64_t>(r.relationships.size()))}));
          return out;
        } else if constexpr (std::is_same_v<T, gp::Dijkstra>) {
          constexpr std::string_view mismatch = "resident Dijkstra columns have different lengths";
          if (r.costs.size() != r.nodes.size() || r.predecessors.size() != r.nodes.size()) {
            return types::fail(ErrorCode::CorruptStorage, "{}", mismatch);
          }
          std::vector<BindingValue> predecessors;
          predecessors.reserve(r.predecessors.size());
          for (const auto& p : r.predecessors)
            predecessors.push_back(p ? BindingValue::node(*p) : BindingValue(ResultValue(types::ScalarValue())));
          std::vector<ProcedureColumn> columns;
          columns.push_back(floats(r.costs));
          columns.push_back(ProcedureColumn::of_bindings(std::move(predecessors)));
          return per_node(std::move(r.nodes), mismatch, {"cost", "predecessor"}, std::move(columns));
        } else if constexpr (std::is_same_v<T, gp::Components>) {
          std::vector<ProcedureColumn> columns;
          columns.push_back(integers(r.components));
          return per_node(std::move(r.nodes), "resident component columns have different lengths", {"component"},
                          std::move(columns));
        } else if constexpr (std::is_same_v<T, gp::Louvain>) {
          std::vector<ProcedureColumn> columns;
          columns.push_back(integers(r.communities));
          return per_node(std::move(r.nodes), "resident Louvain columns have different lengths", {"community"},
                          std::move(columns));
        } else if constexpr (std::is_same_v<T, gp::PageRank>) {
          std::vector<ProcedureColumn> columns;
          columns.push_back(floats(r.scores));
          return per_node(std::move(r.nodes), "resident PageRank columns have different lengths", {"score"},
                          std::move(columns));
        } else if constexpr (std::is_same_v<T, gp::TriangleCount>) {
          if (r.count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return types::fail(ErrorCode::ResultBudgetExceeded, "integer result overflow");
          }
          ProcedureResult out;
          out.names = {"triangleCount"};
          out.columns.push_back(ProcedureColumn::of_bindings({integer(static_cast<std::int64_t>(r.count))}));
          return out;
        } else if constexpr (std::is_same_v<T, gp::ClusteringCoefficient>) {
          std::vector<ProcedureColumn> columns;
          columns.push_back(floats(r.coefficients));
          return per_node(std::move(r.nodes), "resident clustering-coefficient columns have different lengths",
                          {"coefficient"}, std::move(columns));
        } else {
          static_assert(std::is_same_v<T, gp::KCore>);
          std::vector<ProcedureColumn> columns;
          columns.push_back(integers(r.cores));
          return per_node(std::move(r.nodes), "resident k-core columns have different lengths", {"core"},
                          std::move(columns));
        }
      },
      result);
}

Result<std::vector<ProcedureRow>> resident_procedure_fields(const execution::GraphProcedureResult& result) {
  const ProcedureResult columns = QV_TRY(resident_procedure_columns(result));
  const AlgorithmGraph none;  // a backend's nodes are named by their rows
  std::vector<ColumnReader> readers;
  readers.reserve(columns.columns.size());
  for (const ProcedureColumn& c : columns.columns) readers.emplace_back(c, none);
  std::vector<ProcedureRow> rows(columns.rows());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    rows[i].reserve(readers.size());
    for (std::size_t k = 0; k < readers.size(); ++k) rows[i].emplace_back(columns.names[k], readers[k].take(i));
  }
  return rows;
}

Result<Rows> resident_graph_procedure(const Rows& rows, std::string_view name, const CallClause& call,
                                      const SelectedColumns& selected, ExecutionState& state,
                                      const ExecutionContext& context, std::vector<ProcedureResult>* held) {
  QV_CHECK(refresh_resident_overlay(state, context));
  const execution::ExecutionBackend* resident = resident_read_backend(state, context);
  if (!resident) return admission("active accelerator has no current resident graph for this graph procedure");
  if (resident->kind() == execution::BackendKind::Cpu) {
    return admission("active accelerator pinned a CPU resident graph for this graph procedure");
  }
  const AlgorithmGraph none;  // a backend's nodes are named by their rows
  Rows out;
  std::uint64_t made = 0;  // rows answered so far, made or held
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r % kResidentPollStride == 0) QV_CHECK(types::check_execution(context));
    GraphProcedureRequest request = QV_TRY(procedure_request(name, call.arguments, rows[r], state, context));
    request.row_budget = context.row_budget > made ? context.row_budget - made : 0;
    request.host_answers_refusals = !context.gpu_execution_class;
    execution::GraphProcedureResult result = QV_TRY(resident->execute_graph_procedure(request, context.cancellation));
    ProcedureResult produced = QV_TRY(resident_procedure_columns(std::move(result)));
    if (produced.rows() > context.row_budget) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "graph procedure result exceeds the query row budget");
    }
    made += produced.rows();
    if (held) held->push_back(std::move(produced));
    else QV_CHECK(append_procedure_rows(out, rows[r], produced, selected, none));
  }
  QV_CHECK(types::check_execution(context));
  count_graph_procedure_road(
      name, resident->kind() == execution::BackendKind::Metal ? GraphProcedureRoad::Metal : GraphProcedureRoad::Cpu);
  return out;
}

}  // namespace qv::cypher::exec

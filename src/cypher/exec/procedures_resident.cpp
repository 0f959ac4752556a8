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

std::unexpected<types::Error> admission(std::string message) {
  return types::fail(types::Error(ErrorCode::GpuAdmissionFailure, std::move(message)));
}

BindingValue integer(std::int64_t v) { return BindingValue(ResultValue(types::ScalarValue::integer(v))); }
BindingValue floating(double v) { return BindingValue(ResultValue(types::ScalarValue::float_(v))); }

// Whether a device beats the host for the procedure over n nodes.
bool large_enough(std::string_view name, std::uint64_t n) {
  if (name == "graph.degree") return n / 16 > 624;
  if (name == "graph.kcore" || name == "graph.trianglecount" || name == "graph.bfs" || name == "graph.wcc" ||
      name == "graph.scc") {
    return n / 32 > 3124;
  }
  if (name == "graph.clusteringcoefficient") return n >= 100'000 && n < 2'000'000;
  return false;
}

// One procedure row per position of equally long columns, each starting
// with its node.
template <typename... Columns>
Result<std::vector<ProcedureRow>> per_node(const std::vector<std::uint32_t>& nodes, std::string_view mismatch,
                                           const Columns&... columns) {
  if (((columns.size() != nodes.size()) || ...)) return types::fail(ErrorCode::CorruptStorage, "{}", mismatch);
  return std::vector<ProcedureRow>(nodes.size());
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

bool graph_procedure_runs_resident(std::string_view name, const ExecutionState& state,
                                   const ExecutionContext& context) {
  // A statement placed on the host (or every statement, while the route is
  // declined for the tests' host answers) reaches no backend.
  if (resident::resident_route_declined_for_testing()) return false;
  const execution::ExecutionBackend* backend =
      state.overlay_backend ? state.overlay_backend.get() : (state.backend_allowed ? context.backend : nullptr);
  if (!backend) return false;
  bool host_preferred = false;
  if (!context.gpu_execution_class && backend->kind() == execution::BackendKind::Metal) {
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

Result<std::vector<ProcedureRow>> resident_procedure_fields(const execution::GraphProcedureResult& result) {
  namespace gp = execution::graph_procedure;
  using Rows = std::vector<ProcedureRow>;
  return std::visit(
      [&](const auto& r) -> Result<Rows> {
        using T = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<T, gp::Degree>) {
          Rows rows =
              QV_TRY(per_node(r.nodes, "resident degree columns have different lengths", r.out_degrees, r.in_degrees));
          for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i] = {{"node", BindingValue::node(r.nodes[i])},
                       {"outDegree", integer(r.out_degrees[i])},
                       {"inDegree", integer(r.in_degrees[i])},
                       {"degree", integer(std::int64_t{r.out_degrees[i]} + r.in_degrees[i])}};
          }
          return rows;
        } else if constexpr (std::is_same_v<T, gp::Bfs>) {
          Rows rows = QV_TRY(per_node(r.nodes, "resident BFS columns have different lengths", r.distances));
          for (std::size_t i = 0; i < rows.size(); ++i)
            rows[i] = {{"node", BindingValue::node(r.nodes[i])}, {"distance", integer(r.distances[i])}};
          return rows;
        } else if constexpr (std::is_same_v<T, gp::Dfs>) {
          Rows rows = QV_TRY(per_node(r.nodes, "resident DFS columns have different lengths", r.orders));
          for (std::size_t i = 0; i < rows.size(); ++i)
            rows[i] = {{"node", BindingValue::node(r.nodes[i])}, {"order", integer(r.orders[i])}};
          return rows;
        } else if constexpr (std::is_same_v<T, gp::ShortestPath>) {
          if (r.nodes.empty() && r.relationships.empty() && r.hops == 0) return Rows{};
          if (r.nodes.size() != r.relationships.size() + 1 || r.relationships.size() != r.hops) {
            return types::fail(ErrorCode::CorruptStorage, "resident shortest path has an invalid shape");
          }
          execution::PathRefs path;
          path.nodes = r.nodes;
          path.relationships = r.relationships;
          Rows rows(1);
          rows[0] = {{"path", BindingValue(std::move(path))},
                     {"cost", integer(static_cast<std::int64_t>(r.relationships.size()))}};
          return rows;
        } else if constexpr (std::is_same_v<T, gp::Dijkstra>) {
          Rows rows =
              QV_TRY(per_node(r.nodes, "resident Dijkstra columns have different lengths", r.costs, r.predecessors));
          for (std::size_t i = 0; i < rows.size(); ++i) {
            const auto& p = r.predecessors[i];
            rows[i] = {{"node", BindingValue::node(r.nodes[i])},
                       {"cost", floating(r.costs[i])},
                       {"predecessor", p ? BindingValue::node(*p) : BindingValue(ResultValue(types::ScalarValue()))}};
          }
          return rows;
        } else if constexpr (std::is_same_v<T, gp::Components>) {
          Rows rows = QV_TRY(per_node(r.nodes, "resident component columns have different lengths", r.components));
          for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i] = {{"node", BindingValue::node(r.nodes[i])}, {"component", integer(r.components[i])}};
          }
          return rows;
        } else if constexpr (std::is_same_v<T, gp::Louvain>) {
          Rows rows = QV_TRY(per_node(r.nodes, "resident Louvain columns have different lengths", r.communities));
          for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i] = {{"node", BindingValue::node(r.nodes[i])}, {"community", integer(r.communities[i])}};
          }
          return rows;
        } else if constexpr (std::is_same_v<T, gp::PageRank>) {
          Rows rows = QV_TRY(per_node(r.nodes, "resident PageRank columns have different lengths", r.scores));
          for (std::size_t i = 0; i < rows.size(); ++i)
            rows[i] = {{"node", BindingValue::node(r.nodes[i])}, {"score", floating(r.scores[i])}};
          return rows;
        } else if constexpr (std::is_same_v<T, gp::TriangleCount>) {
          if (r.count > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            return types::fail(ErrorCode::ResultBudgetExceeded, "integer result overflow");
          }
          Rows rows(1);
          rows[0] = {{"triangleCount", integer(static_cast<std::int64_t>(r.count))}};
          return rows;
        } else if constexpr (std::is_same_v<T, gp::ClusteringCoefficient>) {
          Rows rows = QV_TRY(
              per_node(r.nodes, "resident clustering-coefficient columns have different lengths", r.coefficients));
          for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i] = {{"node", BindingValue::node(r.nodes[i])}, {"coefficient", floating(r.coefficients[i])}};
          }
          return rows;
        } else {
          static_assert(std::is_same_v<T, gp::KCore>);
          Rows rows = QV_TRY(per_node(r.nodes, "resident k-core columns have different lengths", r.cores));
          for (std::size_t i = 0; i < rows.size(); ++i)
            rows[i] = {{"node", BindingValue::node(r.nodes[i])}, {"core", integer(r.cores[i])}};
          return rows;
        }
      },
      result);
}

Result<Rows> resident_graph_procedure(const Rows& rows, std::string_view name, const CallClause& call,
                                      const SelectedColumns& selected, ExecutionState& state,
                                      const ExecutionContext& context) {
  QV_CHECK(refresh_resident_overlay(state, context));
  const execution::ExecutionBackend* resident = resident_read_backend(state, context);
  if (!resident) return admission("active accelerator has no current resident graph for this graph procedure");
  if (resident->kind() == execution::BackendKind::Cpu) {
    return admission("active accelerator pinned a CPU resident graph for this graph procedure");
  }
  Rows out;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (r % kResidentPollStride == 0) QV_CHECK(types::check_execution(context));
    GraphProcedureRequest request = QV_TRY(procedure_request(name, call.arguments, rows[r], state, context));
    request.row_budget = context.row_budget > out.size() ? context.row_budget - out.size() : 0;
    const execution::GraphProcedureResult result =
        QV_TRY(resident->execute_graph_procedure(request, context.cancellation));
    const std::vector<ProcedureRow> produced = QV_TRY(resident_procedure_fields(result));
    if (produced.size() > context.row_budget) {
      return types::fail(ErrorCode::ResultBudgetExceeded, "graph procedure result exceeds the query row budget");
    }
    for (const ProcedureRow& fields : produced) {
      Row& copy = out.emplace_back(rows[r]);
      for (const auto& [column, alias] : selected) {
        auto it = std::find_if(fields.begin(), fields.end(), [&](const auto& f) { return f.first == column; });
        if (it == fields.end()) return types::fail(ErrorCode::Internal, "procedure output column is absent");
        copy.insert(alias, it->second);
      }
    }
  }
  QV_CHECK(types::check_execution(context));
  count_graph_procedure_road(
      name, resident->kind() == execution::BackendKind::Metal ? GraphProcedureRoad::Metal : GraphProcedureRoad::Cpu);
  return out;
}

}  // namespace qv::cypher::exec

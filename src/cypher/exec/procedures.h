#pragma once
// CALL on the host: the built-in graph procedures (run over a projection of
// the statement's view built once per call) and stored table-backed
// procedures (their stored rows matched against the arguments per row).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cypher/bind/procedure_call.h"
#include "cypher/exec/operator_loop.h"
#include "cypher/exec/operators.h"
#include "graph/adjacency/csr.h"
#include "graph/algorithms/algorithms.h"

namespace qv::cypher::exec {

class GroupingSink;

// The CALL operator: resolves the call, runs it, and makes its output
// columns visible. `procedures` is the statement's registry (none inside
// EXISTS bodies).
types::Result<Rows> call_rows(Rows rows, const CallClause& call, ExecutionState& state, const ExecutionContext& context,
                              const ProcedureDefinitions* procedures);

// (column, alias) pairs in output order.
using SelectedColumns = std::vector<std::pair<std::string, std::string>>;
SelectedColumns selected_procedure_columns(const CallClause& call, std::span<const std::string_view> defaults);

// A built-in graph procedure over all input rows; `outputs` are the
// catalogue's default column names.
types::Result<Rows> builtin_graph_procedure(Rows rows, const CallClause& call,
                                            std::span<const std::string_view> outputs, ExecutionState& state,
                                            const ExecutionContext& context);

// A stored procedure over all input rows.
types::Result<Rows> execution_scoped_procedure(const CallClause& call, const ProcedureDefinition& definition, Rows rows,
                                               ExecutionState& state, const ExecutionContext& context);

// Whether the operators hold a CALL of a `graph.*` procedure.
bool plan_has_builtin_graph_procedure(std::span<const PhysicalOperator> operators);

// The statement's graph as the algorithms see it: the visible nodes in
// ascending dense order (a node's position is its ordinal) and the
// relationships between visible nodes, both directions, each row ordered by
// (neighbour ordinal, relationship).
struct AlgorithmGraph {
  std::vector<std::uint32_t> visible;  // ordinal -> dense node
  std::vector<std::uint32_t> ordinal;  // dense node -> ordinal, or UINT32_MAX
  graph::Csr outgoing;
  graph::Csr incoming;  // empty unless asked for
  bool has_incoming = false;
};

types::Result<AlgorithmGraph> build_algorithm_graph(const GraphReadView& view, LayerMask layers, bool incoming,
                                                    const ExecutionContext& context);

// The store's visible nodes as build_algorithm_graph orders them (no
// relationships) and graph.wcc's component of each, found by joining the
// ends of every visible relationship read from the store's adjacency (its
// compacted rows merged with the logged changes) instead of from two CSRs
// built for the call. The ids are those of the breadth-first search over
// the algorithm graph: components numbered by their first ordinal.
struct StoreComponents {
  AlgorithmGraph nodes;
  std::vector<std::uint32_t> components;  // by ordinal
};
types::Result<StoreComponents> store_weak_components(const graph::GraphStore& store, LayerMask layers,
                                                     const ExecutionContext& context);

// One output column, kept as the algorithm left it until rows are made:
// a million-row result is not held a second time as bindings.
struct ProcedureColumn {
  // Rows: nodes given by their dense rows in `ordinals` (a backend's
  // answer, which needs no algorithm graph to name its nodes).
  enum class Kind : std::uint8_t { Bindings, Nodes, Integers, Floats, Rows };
  Kind kind = Kind::Bindings;
  std::vector<BindingValue> bindings;  // Bindings
  // Nodes: algorithm ordinals, each checked against the graph; with
  // `identity` row i is ordinal i and `ordinals` is empty.
  std::vector<std::uint32_t> ordinals;
  bool identity = false;
  std::size_t identity_rows = 0;
  std::vector<std::uint32_t> integers;  // Integers
  std::vector<double> floats;           // Floats

  std::size_t size() const noexcept;
  static ProcedureColumn of_bindings(std::vector<BindingValue> values);
  static ProcedureColumn of_integers(std::vector<std::uint32_t> values);
  static ProcedureColumn of_floats(std::vector<double> values);
  static ProcedureColumn of_rows(std::vector<std::uint32_t> rows);
};

// A procedure's result as columns: names in catalogue order, equally long
// columns.
struct ProcedureResult {
  std::vector<std::string_view> names;
  std::vector<ProcedureColumn> columns;
  std::size_t rows() const noexcept { return columns.empty() ? 0 : columns.front().size(); }
};

// Makes the bindings of one column as rows are emitted. Integer values that
// repeat (component and community ids, distances, degrees) share one
// binding per distinct value: a row's copy costs a reference count instead
// of an allocation.
class ColumnReader {
 public:
  ColumnReader(const ProcedureColumn& column, const AlgorithmGraph& graph) : column_(column), graph_(graph) {}
  BindingValue take(std::size_t i);

 private:
  const ProcedureColumn& column_;
  const AlgorithmGraph& graph_;
  std::vector<BindingValue> seen_;
  execution::ValueMaker values_;  // one allocation per slab of values, not per value
};

// Appends to `out` one row per row of `result`: a copy of `input` with the
// selected columns (procedure column, alias) bound.
types::Result<void> append_procedure_rows(Rows& out, const Row& input, const ProcedureResult& result,
                                          const SelectedColumns& selected, const AlgorithmGraph& graph);

// The same rows added to `sink` in order, a block at a time, through one
// block of rows rebound in place: a per-node answer goes into the groups
// without its million rows ever being held at once.
types::Result<void> add_procedure_rows(GroupingSink& sink, const Row& input, const ProcedureResult& result,
                                       const SelectedColumns& selected, const AlgorithmGraph& graph,
                                       const ExecutionContext& context);

// A built-in procedure's answers kept as columns: one result per input row,
// in order, and the algorithm graph that names a host result's nodes (empty
// for a backend's, whose nodes are named by their rows).
struct HeldProcedureAnswers {
  std::vector<ProcedureResult> results;
  AlgorithmGraph graph;
};

// builtin_graph_procedure over `rows` with every answer held in `held`
// instead of made into rows: the same road, checks, counts and errors.
types::Result<void> hold_builtin_graph_procedure(const Rows& rows, const CallClause& call,
                                                 std::span<const std::string_view> outputs, ExecutionState& state,
                                                 const ExecutionContext& context, HeldProcedureAnswers& held);

// The CALL of a built-in graph procedure at `index` and the aggregating
// projection (without `*`) right after it as one step: every answer is
// found first, as the CALL alone finds them, and their rows then go into
// the projection's groups a block at a time. The rows, groups, scope and
// errors are those of running the two operators one by one. None (and
// `rows` untouched) for any other shape.
types::Result<std::optional<SequenceStep>> call_into_groups(std::span<const PhysicalOperator> operators,
                                                            std::uint64_t index, Rows& rows, ExecutionState& state,
                                                            const ExecutionContext& context,
                                                            const ProcedureDefinitions* procedures);

// One run of a built-in procedure for one input row over the algorithm
// graph; `name` is normalised.
types::Result<ProcedureResult> execute_graph_procedure(std::string_view name, std::span<const Expression> arguments,
                                                       const Row& row, ExecutionState& state,
                                                       const ExecutionContext& context, const AlgorithmGraph& graph);

// The weight property of a graph.dijkstra call (its second argument), none
// without one.
types::Result<std::optional<PropertyId>> dijkstra_weight_property(std::span<const Expression> arguments, const Row& row,
                                                                  ExecutionState& state,
                                                                  const ExecutionContext& context);
types::Result<graph::PageRankConfig> page_rank_config(std::span<const Expression> arguments, const Row& row,
                                                      ExecutionState& state, const ExecutionContext& context);

// ---- the resident path
// Whether a built-in procedure (normalised name) runs on the statement's
// device backend rather than on the host: never on a CPU backend, nor for a
// statement placed on the host (or while the tests decline the resident
// route); on a device backend when the GPU execution class is required,
// else when the graph is large enough for the procedure (and, for Dijkstra,
// whether the call names a weight) to pay off there.
bool graph_procedure_runs_resident(std::string_view name, const CallClause& call, const ExecutionState& state,
                                   const ExecutionContext& context);
// ---- test-only
// The roads a built-in procedure's CALL is answered on: the host's
// algorithms, or the backend of each kind.
enum class GraphProcedureRoad : std::uint8_t { Host, Cpu, Metal };
inline constexpr std::size_t kGraphProcedureRoads = 3;
std::string_view graph_procedure_road_name(GraphProcedureRoad road) noexcept;
// The built-in procedures (normalised names), in the order of the counts.
std::span<const std::string_view> graph_procedure_names() noexcept;
// Counted once per CALL that answered, for the named procedure and the road
// that answered it.
void count_graph_procedure_road(std::string_view name, GraphProcedureRoad road) noexcept;
// Per procedure of graph_procedure_names(), the CALLs each road answered
// since the process started.
std::vector<std::array<std::uint64_t, kGraphProcedureRoads>> graph_procedure_road_counts_for_testing();
// While set, a device backend takes every built-in procedure whatever the
// graph's size (so a benchmark can time the device where the size rule would
// leave the host).
void set_graph_procedure_size_rule_ignored_for_testing(bool ignored) noexcept;
// While set, call_into_groups declines, so the CALL's rows are made and the
// projection aggregates them (a benchmark's comparison within one process).
void set_call_into_groups_declined_for_testing(bool declined) noexcept;

// The procedure run by the statement's resident backend for every input row.
// With `held`, each input row's answer goes there instead of into rows.
types::Result<Rows> resident_graph_procedure(const Rows& rows, std::string_view name, const CallClause& call,
                                             const SelectedColumns& selected, ExecutionState& state,
                                             const ExecutionContext& context,
                                             std::vector<ProcedureResult>* held = nullptr);
// The dense row of a node argument of the resident path.
types::Result<std::uint32_t> procedure_dense_argument(const Expression& argument, const Row& row, ExecutionState& state,
                                                      const ExecutionContext& context);
// The procedure rows of a backend's answer: per row, the fields by name.
using ProcedureRow = std::vector<std::pair<std::string_view, BindingValue>>;
types::Result<std::vector<ProcedureRow>> resident_procedure_fields(const execution::GraphProcedureResult& result);
// The same answer as columns, kept as the backend left them until rows are
// made.
types::Result<ProcedureResult> resident_procedure_columns(execution::GraphProcedureResult result);

// ---- stored procedures
// The output values of the stored rows whose inputs equal the arguments, in
// stored order.
types::Result<std::vector<std::vector<ResultValue>>> execute_procedure(const ProcedureDefinition& definition,
                                                                       std::vector<ResultValue> arguments);

}  // namespace qv::cypher::exec

#pragma once
// The door every Cypher statement of a project comes through: prepare the
// plan (plan cache, parse, bind, plan, optimise), run it, and hand back the
// rendered result with the writes the database submits. The engine never
// changes the graph store itself.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "cypher/bind/transaction_dependencies.h"
#include "cypher/exec/execution_context.h"
#include "execution/result/query_result.h"

namespace qv::cypher::exec {

// A temporal sample the statement wrote, to be logged with its write; the
// sequence index (and, without AT TIME, the event time) is the commit's.
struct PreparedTemporalMutation {
  types::EntityKind entity_kind = types::EntityKind::Node;
  std::uint64_t target = 0;  // LabelId or RelationshipTypeId of the declaration
  graph::TemporalSample sample;
  bool uses_commit_time = false;
};

struct ExecutionOutput {
  execution::QueryResult result;
  std::vector<graph::GraphMutation> graph_mutations;
  std::vector<PreparedTemporalMutation> temporal_mutations;
  std::optional<cypher::Statement> statement;
  TransactionDependencies dependencies;
  std::vector<VectorSearchTrace> vector_search_traces;
  bool reoptimized = false;
  // What the checkpoint that fired saw: its digest and the row count.
  std::optional<std::pair<std::array<std::uint8_t, 32>, std::uint64_t>> observed_checkpoint;
};

class QueryEngine {
 public:
  // The result collected in memory.
  static types::Result<ExecutionOutput> execute(std::string_view text, ExecutionContext& context);
  // Read-only plans only; the schema and each batch go to the sink as made.
  static types::Result<ExecutionOutput> execute_streaming(std::string_view text, ExecutionContext& context,
                                                          const execution::ResultSink& sink);
  // Whether the bound statement would run as one direct node scan; an
  // unresolved start access counts as the full scan for the question.
  static types::Result<bool> uses_direct_node_scan(const BoundQuery& bound);
};

// Cancellation first, then the deadline.
types::Result<void> check_execution(const ExecutionContext& context);

// The statement's views: the store with the open transaction's pending
// writes applied in order (the first failing one is the error).
types::Result<std::unique_ptr<GraphReadView>> transaction_graph_view(const ExecutionContext& context);
types::Result<TemporalReadView> transaction_temporal_view(const ExecutionContext& context);

}  // namespace qv::cypher::exec

#pragma once
// Read shapes answered without the general operator loop: counts from the
// store's cached totals, and a single node scan with scalar operators after
// it, fused into one row-at-a-time pass that stops at its LIMIT.

#include <cstdint>
#include <optional>

#include "cypher/exec/operators.h"
#include "cypher/exec/query_engine.h"

namespace qv::cypher::exec {

struct DirectNodeScan {
  std::optional<std::uint64_t> limit;  // rows the scan needs at most
  bool needs_filtering = false;
};

// One MATCH of a single node pattern by full scan, label scan or property
// comparison scan, then only checkpoints, filters, row-wise projections and
// literal SKIP/LIMIT counts.
std::optional<DirectNodeScan> plan_direct_node_scan(const PhysicalPlan& plan);
// One single-node MATCH by id or index seek, then scalar operators.
bool plan_is_host_fast_read(const PhysicalPlan& plan);
// One MATCH starting at an id seek, or at an index seek (at most 1024 keys)
// other than one asking an index of one property for an integer or a text
// (which a device starts from in its image of the index), with single hops:
// a read a device would answer by scanning every node row.
bool plan_is_host_indexed_seek_read(const PhysicalPlan& plan, const ExecutionContext& context);

// Whether a plan has the shape of one of the count fast paths and the count
// it answers (the plan's main list only; none when it does not apply).
types::Result<std::optional<ExecutionOutput>> try_count_fast_paths(const PhysicalPlan& plan,
                                                                   const ExecutionContext& context,
                                                                   const execution::ResultSink* sink);

// A one-row result binding `column` to the count.
types::Result<ExecutionOutput> emit_resident_scalar_count(std::uint64_t count, const std::string& column,
                                                          const GraphReadView& view, const ExecutionContext& context,
                                                          const execution::ResultSink* sink);

// The fused scan of a direct-node-scan plan that filters: consumes every
// operator of the main list.
types::Result<Rows> direct_filtered_read(const OperatorSequence& operators, ExecutionState& state,
                                         const ExecutionContext& context);

// Whether an expression holds a pattern comprehension, a pattern predicate
// or an existential subquery.
bool needs_correlated_graph_evaluation(const Expression& expression);

}  // namespace qv::cypher::exec

#pragma once
// The segmented aggregation family: a read whose last clause is an
// aggregating projection that the basic compiler's group form does not take
// (grouping by strings, floats, nodes, several keys; count(DISTINCT ...),
// collect, min and max of any type, sums and means in the host's exact
// arithmetic). The rows before the aggregation are the projection's keys and
// aggregate arguments, run as a plain node pipeline; their values become the
// typed relation of a segmented aggregation request, which the backend
// groups and aggregates. A program over the pattern's relation
// (segmented_graph_compile.h) is tried first; whatever neither answers
// exactly is declined, so the host answers it.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "cypher/plan/physical_plan.h"
#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_segmented.h"

namespace qv::cypher::resident {

// An aggregate call the family computes: count(*), count, sum, avg, min,
// max and collect, with their DISTINCT flag. None for anything else
// (percentiles, deviations, count(DISTINCT *), namespaced names).
struct SegmentedAggregateCall {
  const Expression* input = nullptr;  // none for count(*)
  execution::ResidentSegmentedAggregateKind kind = execution::ResidentSegmentedAggregateKind::CountAll;
  bool distinct = false;
};
std::optional<SegmentedAggregateCall> segmented_aggregate(const Expression& expression);

// One result column: the cell at `column` of each output row.
struct SegmentedOutput {
  std::string name;
  std::uint16_t column = 0;
};

// The plan before the request exists: the rows the aggregation reads are
// those of `rows` (the statement's plan with its aggregating projection
// replaced by a plain projection of its keys, then its arguments).
struct SegmentedAggregationShape {
  PhysicalPlan rows;
  std::uint16_t keys = 0;
  std::vector<execution::ResidentSegmentedAggregate> aggregates;
  std::vector<SegmentedOutput> outputs;
};

// None when the plan is not of the family's shape.
std::optional<SegmentedAggregationShape> segmented_aggregation_shape(const PhysicalPlan& plan);

// The output arena's bytes: every string, byte string and map cell, list
// elements included, of the grouping columns and of the inputs of MIN, MAX
// and collect, each column counted as often as it is listed. Bounded by the
// output arena; a cell the walk does not find is corrupt storage.
types::Result<std::uint64_t> segmented_output_arena_capacity(
    const execution::ResidentSegmentedRelation& relation, const std::vector<std::uint16_t>& grouping_columns,
    const std::vector<execution::ResidentSegmentedAggregate>& aggregates);
// Adds one cell's bytes (a list's, its elements') to `total`.
types::Result<void> segmented_add_output_cell_arena_capacity(const execution::ResidentSegmentedRelation& relation,
                                                             const execution::ResidentSegmentedCell& cell,
                                                             std::uint64_t& total);

// The request over the rows' relation; obligation ids carry the family tag
// in their high 32 bits.
types::Result<execution::ResidentSegmentedAggregationRequest> segmented_aggregation_request(
    const SegmentedAggregationShape& shape, execution::ResidentSegmentedRelation input, const types::ProjectId& project,
    const graph::GraphStore& graph, types::Bookmark bookmark, execution::ResidentExecutionId execution);

// Runs the family for the plan: none when the shape is not its own, when
// the rows have no resident form or hold values the relation cannot carry
// (temporal values, lists, maps, paths), or when the backend lacks the
// family; the host then answers.
types::Result<std::optional<ResidentReadOutput>> run_segmented_aggregation_plan(const PhysicalPlan& plan,
                                                                                const ResidentInputs& inputs,
                                                                                const execution::ResultSink* sink);

// Statements the family answered by ordering the grouping family's groups
// (no segmented program ran), since the process started.
std::uint64_t ordered_group_answers_for_testing() noexcept;

}  // namespace qv::cypher::resident

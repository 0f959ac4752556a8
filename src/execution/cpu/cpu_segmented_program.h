#pragma once
// The CPU executor of sealed segmented aggregation programs: every source
// (a Unit row, a range, the relationship column of an OPTIONAL MATCH
// relation, typed columns of a graph relation) and the row stages over value
// slots. Rows are typed cells; an aggregate stage groups them as a host-built
// request is grouped, so groups, DISTINCT and every reduction are the host's.
// Expressions are evaluated with the quantifier programs' evaluator; an
// entity is read only as a bare slot or by IS NULL. What a cell cannot hold
// (nested lists, maps, temporal values) and the property stages are
// declined with `GpuAdmissionFailure`, for the compiler to keep away.

#include "execution/backend/resident_segmented.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {

struct ResidentReference;

// The size of a property value a program reads, added to the three
// counters: every value node counts one item (at most 4096 pass), the
// longest list is kept and text bytes and map names are summed; a value
// nested past depth 32 is refused. The first failure ends the walk, and
// the counters keep what was added so far.
types::Result<void> cpu_segmented_value_metrics(const ResidentQuantifierValue& value, std::uint64_t depth,
                                                std::uint64_t& items, std::uint64_t& longest, std::uint64_t& bytes);

// Runs the program of a request `ResidentSegmentedAggregationRequest::validate`
// accepted, reading its source on `resident`.
types::Result<ResidentSegmentedAggregationResult> execute_cpu_segmented_program(
    const ResidentReference& resident, const ResidentSegmentedAggregationRequest& request,
    const types::CancellationToken& cancel);

}  // namespace qv::execution

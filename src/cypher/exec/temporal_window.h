#pragma once
// WINDOW: rows bucketed by their event time into fixed (tumbling or
// hopping) windows, and the map values that describe a bucket and a
// temporal sample in result rows.

#include <cstdint>
#include <string>

#include "cypher/exec/operators.h"
#include "graph/temporal/sample.h"
#include "graph/temporal/window.h"

namespace qv::cypher::exec {

// Width, step and alignment of the clause evaluated against `row`.
types::Result<graph::WindowSpec> resolved_window_spec(const WindowClause& clause, const Row& row, ExecutionState& state,
                                                      const ExecutionContext& context);

// Binds `variable` to {start, end} in nanoseconds.
void bind_bucket(Row& row, const std::string& variable, std::int64_t start, std::int64_t end);

// {time, value} of one temporal sample.
ResultValue sample_result(const graph::TemporalSample& sample);

// One copy of each row per bucket holding its event time, buckets in order;
// with emit_empty a marker row for every bucket that holds none.
types::Result<Rows> temporal_window(Rows rows, const WindowClause& clause, ExecutionState& state,
                                    const ExecutionContext& context);

// Nanoseconds since the epoch of a date-time (a local one read as UTC) or an
// integer.
types::Result<std::int64_t> event_time_of(const ResultValue& value);
// Nanoseconds of a duration without months, or of an integer.
types::Result<std::int64_t> elapsed_nanos_of(const ResultValue& value);

}  // namespace qv::cypher::exec

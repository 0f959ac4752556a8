#pragma once
// UNWIND streamed through the row-wise operators after it: its rows go on in
// pieces through further UNWINDs, filters and row-wise projections, and into
// the groups of an aggregating projection (a count, a sum) or into the rows
// the step returns. A count over an UNWIND then holds one piece of rows at a
// time, whatever the length of the list, and a cross product of UNWINDs is
// polled and bounded as it is made.

#include <cstdint>
#include <optional>
#include <span>

#include "cypher/exec/operator_loop.h"
#include "cypher/exec/operators.h"

namespace qv::cypher::exec {

// The operators at `index` as one step when they are an UNWIND followed by
// at least one operator it can stream into: UNWIND, WHERE and projections
// without aggregates, `*` or DISTINCT, ending at an aggregating projection
// without `*` or at a projection ranked by ORDER BY ... LIMIT (both taken into
// the step: the top rows are ranked as the pieces come, and a key's error
// comes after every stage's, as one by one) or at anything else (not taken). The
// caller has found no LIMIT for the UNWIND to honour. None otherwise; `rows`
// is then untouched. The rows, groups, values and scope are those of running
// the operators one by one; of several errors the first met in the stream
// is reported.
types::Result<std::optional<SequenceStep>> stream_unwind(std::span<const PhysicalOperator> operators,
                                                         std::uint64_t index, Rows& rows, ExecutionState& state,
                                                         const ExecutionContext& context);

}  // namespace qv::cypher::exec

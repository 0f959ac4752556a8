#pragma once
// HISTORY directly followed by WINDOW: each row's temporal samples grouped
// into the windows of its own HISTORY range.

#include "cypher/exec/operators.h"

namespace qv::cypher::exec {

// Per input row, buckets over [from, to) in order; within a bucket the
// samples in history order, each a copy of the row with the sample and the
// bucket bound. With emit_empty an empty bucket gives one marker row.
types::Result<Rows> history_window_rows(Rows rows, const HistoryClause& history, const WindowClause& window,
                                        ExecutionState& state, const ExecutionContext& context);

}  // namespace qv::cypher::exec

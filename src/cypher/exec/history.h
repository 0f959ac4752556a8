#pragma once
// The temporal history operator of the host interpreter.

#include "cypher/exec/operators.h"

namespace qv::cypher::exec {

// One copy of each row per sample of the target property in [from, to), the
// sample bound as a map of "time" (nanoseconds) and "value".
types::Result<Rows> history_rows(Rows rows, const HistoryClause& history, ExecutionState& state,
                                 const ExecutionContext& context);

}  // namespace qv::cypher::exec

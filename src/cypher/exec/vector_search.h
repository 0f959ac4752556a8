#pragma once
// SEARCH: the nearest stored vectors of a query vector (or of a text through
// the text-embedding service) per input row, by the IVF-PQ index when the
// plan chose it, else by an exact scan of the vector column.

#include "cypher/exec/operators.h"

namespace qv::cypher::exec {

types::Result<Rows> vector_search(Rows rows, const op::Search& search, ExecutionState& state,
                                  const ExecutionContext& context);

}  // namespace qv::cypher::exec

#pragma once
// Row ordering shared by ORDER BY, top-k and a device sort's answer.

#include <cstdint>
#include <span>

#include "cypher/exec/operator_loop.h"
#include "cypher/exec/operators.h"

namespace qv::cypher::exec {

// The rows in the order of the positions; rows no position names are
// dropped. A position out of range or named twice is a corrupt answer.
types::Result<Rows> reorder_rows(Rows rows, std::span<const std::uint32_t> positions);

// ORDER BY ... LIMIT right after a projection that maps each row to one row
// (WITH or RETURN without DISTINCT, aggregates or `*`): the top-k runs over
// the projection's input, its keys written in terms of that input, and only
// the kept rows are projected. The shapes are the projection followed by
// TopK, or by ORDER BY, an optional row-wise projection (hidden sort
// columns dropped), an optional SKIP and a LIMIT. None when the operators at
// `index` have neither shape, or when a key reads an item that could differ
// when evaluated twice (rand(), subqueries); `rows` is then untouched.
types::Result<std::optional<SequenceStep>> top_k_before_projection(std::span<const PhysicalOperator> operators,
                                                                   std::uint64_t index, Rows& rows,
                                                                   ExecutionState& state,
                                                                   const ExecutionContext& context);

}  // namespace qv::cypher::exec

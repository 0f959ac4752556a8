#pragma once
// EXISTS { ... } on the host: the body runs as its own small read-only plan
// through the operator loop, starting from the outer row.

#include "cypher/exec/evaluator.h"

namespace qv::cypher::exec {

// True when the body yields at least one row for `row`.
types::Result<ResultValue> evaluate_existential_subquery(const expr::Existential& existential, const Row& row,
                                                         const EvalEnv& env);

}  // namespace qv::cypher::exec

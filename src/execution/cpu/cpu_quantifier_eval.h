#pragma once
// The expression evaluator of quantifier programs, shared with the
// segmented program executor: the host's value semantics over a row of
// slots, failing with `QueryType` where the host's answer is not reproduced.

#include <cstdint>
#include <optional>
#include <vector>

#include "execution/backend/resident_quantifier.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {

// One value per slot; an absent slot is unbound. Iterator variables are
// bound in the row while their comprehension runs and restored after.
using CpuQuantifierRow = std::vector<std::optional<ResidentQuantifierValue>>;

// Lists longer than `list_capacity` fail with `ResultBudgetExceeded`.
types::Result<ResidentQuantifierValue> cpu_quantifier_evaluate(const ResidentQuantifierExpression& expression,
                                                               CpuQuantifierRow& row, std::uint64_t list_capacity,
                                                               const types::CancellationToken& cancel);

}  // namespace qv::execution

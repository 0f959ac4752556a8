#pragma once
// The CPU reference of quantifier programs. Values and operators follow the
// host interpreter: 1 = 1.0 and 0.0 = -0.0 hold, a NaN is unordered and
// equal to nothing, integer division and modulo by zero are the host's
// errors, float division by zero gives the IEEE value. Where the host's
// answer rests on something this evaluator does not reproduce (comparing or
// testing lists and maps for equality, reversing text, random values, the
// text of a float), evaluation fails with `QueryType`, so a caller can leave
// the statement to the host.

#include "execution/backend/resident_quantifier.h"
#include "execution/cpu/cpu_backend.h"
#include "types/execution_context.h"

namespace qv::execution {

// Runs a request without a resident image (its sources read no graph).
types::Result<ResidentQuantifierProgramResult> execute_cpu_quantifier_program(
    const ResidentQuantifierProgramRequest& request, const types::CancellationToken& cancel);

// Checks the request and the pinned image's generation and reserves the
// request's scratch before it runs.
types::Result<ResidentQuantifierProgramResult> execute_cpu_backend_quantifier_program(
    const CpuBackend& backend, const ResidentQuantifierProgramRequest& request, const types::CancellationToken& cancel);

}  // namespace qv::execution

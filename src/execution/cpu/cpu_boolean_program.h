#pragma once
// The CPU references of Boolean programs, their aggregates and toBoolean:
// the values a device must reproduce, row by row. The backend operations
// (cpu_boolean_backend.h, cpu_to_boolean_backend.h) admit their scratch
// first and run these.

#include <vector>

#include "execution/backend/resident_boolean.h"
#include "execution/backend/resident_to_boolean.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {

// Validates, then runs every row; a register that met a type error is
// delivered as InvalidArgument, not as an error of the run.
types::Result<ResidentBooleanProgramResult> execute_cpu_boolean_program(const ResidentBooleanProgramRequest& request,
                                                                        const types::CancellationToken& cancel);

// An aggregate: exactly one row, one value per output.
types::Result<ResidentBooleanProgramResult> execute_cpu_boolean_aggregate_program(
    const ResidentBooleanAggregateProgramRequest& request, const types::CancellationToken& cancel);

// One value per input, in input order; an Unsupported input gives
// InvalidArgument and the conversion goes on. Cancellation is polled before
// the first input, at every 4,096th and after the last.
types::Result<std::vector<ResidentBooleanValue>> execute_cpu_to_boolean(const ResidentToBooleanRequest& request,
                                                                        const types::CancellationToken& cancel);

}  // namespace qv::execution

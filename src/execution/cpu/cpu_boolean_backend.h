#pragma once
// Boolean programs on the CPU backend: the scratch a device would need is
// admitted first, so both backends refuse the same programs.

#include "execution/backend/resident_boolean.h"
#include "execution/cpu/cpu_backend.h"

namespace qv::execution {

types::Result<ResidentBooleanProgramResult> execute_cpu_boolean_backend_program(
    const CpuBackend& backend, const ResidentBooleanProgramRequest& request, const types::CancellationToken& cancel);

types::Result<ResidentBooleanProgramResult> execute_cpu_boolean_aggregate_backend_program(
    const CpuBackend& backend, const ResidentBooleanAggregateProgramRequest& request,
    const types::CancellationToken& cancel);

}  // namespace qv::execution

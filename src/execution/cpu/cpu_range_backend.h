#pragma once
// Range programs on the CPU backend: the scratch of the values is admitted
// first, so both backends refuse the same ranges.

#include "execution/backend/resident_range.h"
#include "execution/cpu/cpu_backend.h"

namespace qv::execution {

// The values, polling the cancellation every 4,096 of them.
types::Result<std::vector<std::int64_t>> execute_cpu_range_program(const ResidentRangeProgramRequest& request,
                                                                   const types::CancellationToken& cancel);

types::Result<std::vector<std::int64_t>> execute_cpu_range_backend_program(const CpuBackend& backend,
                                                                           const ResidentRangeProgramRequest& request,
                                                                           const types::CancellationToken& cancel);

}  // namespace qv::execution

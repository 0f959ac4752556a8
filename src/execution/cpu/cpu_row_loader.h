#pragma once
// The CPU backend's property loader of typed row programs: one property of
// the bound entities of the pinned image as one typed column.

#include <cstdint>
#include <vector>

#include "execution/cpu/cpu_backend.h"
#include "execution/backend/resident_reference.h"
#include "execution/cpu/cpu_row_program.h"

namespace qv::execution {

// Checks the load against the image's property table (shape, declared
// width), then reads one row per entity row, in order; a null row for an
// absent value.
types::Result<ResidentRowColumn> load_cpu_row_property(const ResidentReference& resident,
                                                       const ResidentRowPropertyLoad& load,
                                                       const std::vector<std::uint32_t>& rows,
                                                       const types::CancellationToken& token);

// The CPU backend's typed row operation: validates, checks the image against
// the request's expectations, runs the wrapped pipeline, reserves the scratch
// and runs the reference interpreter with the loader above.
types::Result<ResidentRowProgramResultParts> execute_cpu_row_program(const CpuBackend& backend,
                                                                     const ResidentRowProgramRequest& request,
                                                                     const types::CancellationToken& cancel);

}  // namespace qv::execution

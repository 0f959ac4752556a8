#pragma once
// A compiled plan with HISTORY (and WINDOW) run on the pinned backend: the
// temporal pipeline's answer checked against its request and the statement's
// store, then published as the host publishes the same rows.

#include <optional>

#include "cypher/resident/compile.h"
#include "cypher/resident/dispatch.h"

namespace qv::cypher::resident {

types::Result<std::optional<ResidentReadOutput>> run_temporal_plan(const PhysicalPlan& plan,
                                                                   const CompiledResidentPlan& compiled,
                                                                   const execution::ExecutionBackend& backend,
                                                                   const ResidentInputs& inputs,
                                                                   const execution::ResultSink* sink);

}  // namespace qv::cypher::resident

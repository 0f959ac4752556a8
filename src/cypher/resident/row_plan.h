#pragma once
// Typed row plans run on the backend: compiled, the backend pinned and
// checked to hold the statement's snapshot, the program run, its answer
// validated against the request and the store, and the columns published as
// the host publishes them.

#include <optional>

#include "cypher/resident/dispatch.h"

namespace qv::cypher::resident {

types::Result<std::optional<ResidentReadOutput>> run_resident_row_plan(const PhysicalPlan& plan,
                                                                       const ResidentInputs& inputs,
                                                                       const execution::ResultSink* sink);

}  // namespace qv::cypher::resident

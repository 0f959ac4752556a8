#pragma once
// The basic compiler's plans run on the backend: the compiled plan checked
// against the statement's store (which decides where the pipeline would
// answer differently from the host and declines), the backend pinned and
// checked to hold the statement's snapshot, the request run, its answer
// validated against the request and the store, and the rows published.

#include <optional>

#include "cypher/resident/compile.h"
#include "cypher/resident/dispatch.h"

namespace qv::cypher::resident {

types::Result<std::optional<ResidentReadOutput>> run_basic_plan(const PhysicalPlan& plan, const ResidentInputs& inputs,
                                                                const execution::ResultSink* sink);

}  // namespace qv::cypher::resident

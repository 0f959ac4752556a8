#pragma once
// Variable-length path plans run on the backend: compiled, sized to what the
// backend's governor can admit, run on the pinned backend, validated against
// the request and the statement's store, put in the host's row order and
// published.

#include <optional>

#include "cypher/resident/dispatch.h"

namespace qv::cypher::resident {

types::Result<std::optional<ResidentReadOutput>> run_variable_path_plan(const PhysicalPlan& plan,
                                                                        const ResidentInputs& inputs,
                                                                        const execution::ResultSink* sink);

}  // namespace qv::cypher::resident

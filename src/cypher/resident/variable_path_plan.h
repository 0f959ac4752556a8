#pragma once
// Variable-length path plans run on the backend: compiled, sized to what the
// backend's governor can admit, run on the pinned backend, validated against
// the request and the statement's store, put in the host's row order and
// published.

#include <optional>
#include <vector>

#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_variable_path.h"

namespace qv::cypher {
class GraphReadView;
}

namespace qv::cypher::resident {

// The host's path order: length, node ids, relationship ids, then (for
// paths with the same trail split differently between steps) the earlier
// segment ends first, as its depth-first walk meets them. Null rows last.
void order_as_host(std::vector<execution::ResidentVariablePathPublicationRow>& rows, const GraphReadView& view);

// The largest capacity, up to the row budget, whose scratch the backend can
// admit now; false when not even one path fits.
types::Result<bool> size_variable_path_to_backend(execution::ResidentVariablePathRequest& request, std::uint64_t budget,
                                                  const execution::ExecutionBackend& backend);

types::Result<std::optional<ResidentReadOutput>> run_variable_path_plan(const PhysicalPlan& plan,
                                                                        const ResidentInputs& inputs,
                                                                        const execution::ResultSink* sink);

}  // namespace qv::cypher::resident

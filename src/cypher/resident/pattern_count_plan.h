#pragma once
// Pattern counts: `MATCH (n:L) RETURN size([(n)-[:R]->() | 1])` gives each
// labelled node's number of outgoing relationships, and `MATCH (n:L) RETURN
// n, size([(n)--() | 1]) > 0` each node with whether it has any. The
// backend counts every start node in one pass.

#include <optional>

#include "cypher/resident/dispatch.h"

namespace qv::cypher::resident {

types::Result<std::optional<ResidentReadOutput>> run_pattern_count_plan(const PhysicalPlan& plan,
                                                                        const ResidentInputs& inputs,
                                                                        const execution::ResultSink* sink);

}  // namespace qv::cypher::resident

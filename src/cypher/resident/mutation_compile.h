#pragma once
// The node-pipeline mutation family: `MATCH (n ...) [WHERE ...]` followed by
// SET and REMOVE items on n and nothing after them becomes a node pipeline
// that selects the start nodes and a mutation program over them, run on the
// statement's pinned CPU backend; the executor publishes the checked intents
// with the host's write primitives (docs/resident-mutations.md).

#include <optional>

#include "cypher/resident/dispatch.h"

namespace qv::cypher::resident {

// None declines: the shape is not this family's, the answer could differ
// from the host's, or the backend cannot serve it as asked.
types::Result<std::optional<ResidentWriteOutput>> run_node_mutation_plan(const PhysicalPlan& plan,
                                                                         const ResidentInputs& in);

}  // namespace qv::cypher::resident

#pragma once
// The MERGE family: `[UNWIND $rows AS r] MERGE (x:L {k: v, ...}) [ON CREATE
// SET x.p = v] [ON MATCH SET x.p = v] ... MERGE (x)-[:T]->(y) ...` with
// nothing after it becomes a resident MERGE request: node clauses keyed by
// integers (literals, parameters or keys of the unwound row) and
// relationship clauses between nodes of earlier clauses, run on the
// statement's pinned CPU backend and checked before the executor publishes
// it (docs/resident-mutations.md).

#include <optional>

#include "cypher/resident/dispatch.h"
#include "execution/backend/resident_merge.h"

namespace qv::cypher::resident {

// None declines: the shape is not this family's, the answer could differ
// from the host's, or the backend cannot serve the rows as asked.
types::Result<std::optional<ResidentMergeWrite>> run_merge_plan(const PhysicalPlan& plan, const ResidentInputs& in);

}  // namespace qv::cypher::resident

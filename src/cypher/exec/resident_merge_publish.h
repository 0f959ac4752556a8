#pragma once
// Publication of a resident MERGE (docs/resident-mutations.md).

#include "cypher/exec/plan_driver.h"
#include "cypher/resident/merge_compile.h"

namespace qv::cypher::exec {

// The statement's output from checked MERGE outcomes, clause by clause and
// row by row as the host's MERGE runs: a match is checked against the
// statement's graph and gets its ON MATCH items, a creation is inserted
// through the host's write primitives and gets its ON CREATE items, so the
// mutations, counters and the read and write set are those a host MERGE
// yields.
types::Result<ExecutionOutput> publish_resident_merge(const PhysicalPlan& plan,
                                                      const resident::ResidentMergeWrite& write,
                                                      ExecutionContext& context, const execution::ResultSink* sink);

}  // namespace qv::cypher::exec

#pragma once
// Publication of a resident DELETE (docs/resident-mutations.md).

#include <span>
#include <string_view>

#include "cypher/exec/operators.h"
#include "cypher/exec/plan_driver.h"
#include "cypher/resident/delete_compile.h"

namespace qv::cypher::exec {

// The statement's output from a checked DELETE: each explicitly claimed
// relationship, then each node, is deleted through the host's write
// primitives, so the mutations, counters (a DETACH counts the relationships
// it takes along) and the read and write set are those a host DELETE yields.
// Files what a resident write's selection read, at the revisions the
// statement sees before it writes; `family` names the write in the error
// for a row the statement's graph does not hold.
types::Result<void> file_resident_reads(std::span<const execution::ResidentMutationReadDependency> reads,
                                        const GraphReadView& view, ExecutionState& state, std::string_view family);

types::Result<ExecutionOutput> publish_resident_delete(const PhysicalPlan& plan,
                                                       const resident::ResidentDeleteWrite& write,
                                                       ExecutionContext& context, const execution::ResultSink* sink);

}  // namespace qv::cypher::exec

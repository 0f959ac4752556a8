#pragma once
// The node-pipeline mutation family: `MATCH (n ...) [WHERE ...]` followed by
// SET and REMOVE items on n and nothing after them becomes a node pipeline
// that selects the start nodes and a mutation program over them, run on the
// statement's pinned CPU backend; the executor publishes the checked intents
// with the host's write primitives (docs/resident-mutations.md).

#include <cstdint>
#include <optional>

#include "cypher/resident/dispatch.h"

namespace qv::cypher::resident {

// Bounds `program` by the rows its selection may yield (each reading
// `reads_per_row` entities at most) and stamps its continuation with the
// image it reads: the selection row bound within u32 (the compact row ABI),
// the read dependencies and the intents (rows × commands, within u32) and
// the final relation's cells. A bound past them is RESULT_BUDGET_EXCEEDED,
// which leaves the statement to the host. `collected`: the continuation is
// a collected-entity SET's (the written property beside an aggregate of
// the MATCH), whose cell bound has a message of its own.
types::Result<void> bound_mutation_program(execution::node_mutation::ResidentMutationProgram& program,
                                           const execution::ResidentReference& resident, std::uint64_t rows,
                                           std::uint64_t reads_per_row, bool collected = false);

// None declines: the shape is not this family's, the answer could differ
// from the host's, or the backend cannot serve it as asked.
types::Result<std::optional<ResidentWriteOutput>> run_node_mutation_plan(const PhysicalPlan& plan,
                                                                         const ResidentInputs& in);

}  // namespace qv::cypher::resident

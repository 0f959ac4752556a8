#pragma once
// The selection and filter receipts of a node-pipeline mutation result
// against the pipeline's own filter stages: each expansion's filters one
// candidate stream, the row filters one row stream from the selection's
// input to the selected rows.

#include <cstdint>
#include <span>

#include "execution/backend/resident_mutation_program.h"
#include "execution/backend/resident_pipeline.h"
#include "types/error.h"

namespace qv::execution::node_mutation {

// `receipts` are the result's (selection first, then one per filter stage
// in `stages` order); `selected` the rows the pipeline selected. The first
// broken rule is CorruptStorage. `validate_for_publication` checks the
// rest: provenance, and that no filter keeps more than it read.
types::Result<void> validate_mutation_filter_receipts(const ResidentMutationProgram& program,
                                                      std::span<const ResidentMutationFilterStage> stages,
                                                      std::span<const ResidentExecutionReceipt> receipts,
                                                      std::uint64_t selected);

}  // namespace qv::execution::node_mutation

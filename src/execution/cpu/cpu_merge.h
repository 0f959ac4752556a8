#pragma once
// CPU reference execution of MERGE: per clause, in clause order, and per row,
// the entity the row matches (in the pinned image or among what earlier
// rows and clauses of the statement create) or the identity it creates, and
// the entities the match read. Never changes the store.

#include <optional>
#include <vector>

#include "execution/backend/resident_bound_merge_lowering.h"
#include "execution/backend/resident_merge.h"
#include "execution/cpu/cpu_backend.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {

// Validates the request, checks that the image is the request's generation
// and reserves its scratch. A row the program cannot decide as the host
// would (a key that is not an integer, a stored key that is a float, more
// than one match) is GpuAdmissionFailure: the host answers the statement. A
// proposed identity the image already holds is TransactionConflict.
// The run's answer is also said as the scheduled body's payload, which its
// publication check must accept beside the run form's replay: a refusal is
// returned as the run's error.
types::Result<ResidentMergeResult> execute_cpu_merge(const CpuBackend& backend, const ResidentMergeRequest& request,
                                                     const types::CancellationToken& cancel);

// A run's outcomes said as the payload of `lifted` (the request lifted to
// the body): per command its lineage stage, the entities created with their
// intents, the conditional actions that fired, the final rows and columns,
// and the run's reads. A property column's values are the publisher's to
// read: here each is null.
types::Result<bound_merge::ResidentRowBoundRelationshipMergeResult> lift_cpu_merge_result(
    const ResidentMergeRequest& request, const bound_merge::ResidentMergeLift& lifted,
    const ResidentMergeResult& result);

}  // namespace qv::execution

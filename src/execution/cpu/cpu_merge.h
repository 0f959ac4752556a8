#pragma once
// CPU reference execution of MERGE: per clause, in clause order, and per row,
// the entity the row matches (in the pinned image or among what earlier
// rows and clauses of the statement create) or the identity it creates, and
// the entities the match read. Never changes the store.

#include <optional>
#include <vector>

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
types::Result<ResidentMergeResult> execute_cpu_merge(const CpuBackend& backend, const ResidentMergeRequest& request,
                                                     const types::CancellationToken& cancel);

}  // namespace qv::execution

#pragma once
// The publication check of a scheduled bound-relationship MERGE payload: a
// replay of the body's schedule over the lineage the payload claims, which
// holds every claimed stage, binding, creation, conditional action, read
// and column to what the request allows. Nothing of the payload is trusted;
// the check reads only the payload and the request. See docs/merge-record.md
// ("Step 4, as built") for what it does not hold yet and why.

#include <optional>

#include "execution/backend/resident_bound_merge_body.h"
#include "execution/backend/resident_bound_merge_lowering.h"
#include "types/error.h"

namespace qv::execution::bound_merge {

// The payload back when every check holds, else the first failed check's
// error (CorruptStorage, or ResultBudgetExceeded for a count past u64).
// `extension` is the run form's words the body lacks (none: the body says
// the whole statement); where it is present, identities are not recomputed
// from the origins, since a path's clauses and the clauses run once number
// their creations as the run form says, which the run form's replay holds.
// Property columns and entity-sourced SET values are held to the values the
// replay fixes (resident_bound_merge_said.h); `later_writes` as the lift's.
types::Result<ResidentRowBoundRelationshipMergeResult> validate_bound_relationship_merge_for_publication(
    std::optional<ResidentRowBoundRelationshipMergeResult> payload,
    const ResidentRowBoundRelationshipMergeRequest& request, const ResidentMergeBodyExtension* extension,
    bool later_writes = false);

}  // namespace qv::execution::bound_merge

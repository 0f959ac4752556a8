#pragma once
// The values of a segmented value program's one result row, as a mutation
// continuation reads them beside its rows.

#include <vector>

#include "execution/backend/resident_quantifier.h"
#include "execution/backend/resident_segmented_relation.h"
#include "types/error.h"

namespace qv::execution {

// One value per column of the relation's single row, in column order: texts
// copied, flat lists decoded element by element. A relation of another row
// count, a malformed cell, or an entity, byte string or map is refused.
types::Result<std::vector<ResidentQuantifierValue>> resident_segmented_one_row_values(
    const ResidentSegmentedRelation& relation);

}  // namespace qv::execution

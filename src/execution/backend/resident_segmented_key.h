#pragma once
// The host's grouping emits its groups in ascending byte order of their
// equality keys. This writes the same key for a cell of a segmented
// relation, so that the backends order groups as the host does.

#include <string>
#include <string_view>

#include "execution/backend/resident_segmented_relation.h"
#include "types/error.h"

namespace qv::execution {

struct ResidentReference;

// Appends the cell's key: a tag, then the value (integral floats as
// integers, one NaN, texts by length then bytes, entities by their stable
// ids from `ids` (an entity without them is corrupt), lists by length then items). Answers false for a map,
// which has no key; `road` names the backend in the corrupt-entity error.
types::Result<bool> append_segmented_host_key(std::string& key, const ResidentSegmentedRelation& r,
                                              const ResidentSegmentedCell& c, const ResidentReference* ids,
                                              std::string_view road);

}  // namespace qv::execution

#pragma once
// The peak memory of laying deltas on a CPU resident, reserved before any
// of it is laid on.

#include <cstdint>
#include <span>

#include "execution/backend/resident_delta.h"
#include "execution/backend/resident_reference.h"

namespace qv::execution {

// The most bytes that laying `deltas` on `resident` as one run allocates
// before it is published: the entries' own bytes four times over, and for
// each entry the trie nodes its inserts may copy or make, its shared
// record and the merge of a patch; `private_accounting` and `tracking` add
// the private entry map's inserts and the page records. At least what the
// resident's accounted bytes grow by, which publishing the run turns the
// reservation into. Saturates.
std::uint64_t cpu_delta_peak_bytes(const ResidentReference& resident, std::span<const ResidentProjectDelta> deltas,
                                   bool private_accounting, bool tracking);

}  // namespace qv::execution

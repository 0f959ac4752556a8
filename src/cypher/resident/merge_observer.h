#pragma once
// A test's view of the MERGE requests the resident route compiles.

#include <functional>

#include "execution/backend/resident_merge.h"

namespace qv::cypher::resident {

// ---- test-only
// While set, called with every MERGE request the MERGE family compiled,
// before its answer is used; none: no call. Process-wide: set it while no
// statement runs.
using MergeRequestObserver = std::function<void(const execution::ResidentMergeRequest&)>;
void set_merge_request_observer_for_testing(MergeRequestObserver observer);

}  // namespace qv::cypher::resident

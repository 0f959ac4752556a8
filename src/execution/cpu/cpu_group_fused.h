#pragma once
// Grouped counts, sums, averages, extremes and variances of a whole label's
// integer properties in one pass over the key and value column pages: the
// group of each row is found and its accumulators updated where the row is
// read, with no start-row, key or group vector in between.

#include <optional>
#include <span>
#include <vector>

#include "execution/backend/memory_governor.h"
#include "execution/backend/resident_operators.h"
#include "execution/backend/resident_pipeline.h"
#include "execution/backend/resident_reference.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {

// The groups of every request (in request order) over the rows of `inner`,
// the requests' shared row pipeline, as the materialised fold gives them; none
// where the pass does not apply (a pipeline beyond a label scan, pending node
// changes, a column of another kind, a fold it does not do, a sum that could
// overflow or lose exactness, a budget it would exceed), and the materialised
// road then answers, errors included.
types::Result<std::optional<std::vector<std::vector<ResidentGroup>>>> cpu_fused_group_folds(
    const ResidentReference& r, const DeviceMemoryGovernor& governor, const ResidentNodePipelineRequest& inner,
    std::span<const ResidentNodeGroupPipelineRequest* const> requests, const types::CancellationToken& cancel);

}  // namespace qv::execution

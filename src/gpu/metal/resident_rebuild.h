#pragma once
// The host graph after a committed delta, as one flat snapshot: what the
// device image is rebuilt from until deltas patch the image itself.

#include <span>

#include "execution/backend/resident_delta.h"
#include "graph/store/graph_snapshot.h"
#include "types/error.h"
#include "types/rc.h"

namespace qv::gpu {

// The base with the delta's rows, properties and adjacency rows laid on it:
// a complete entry replaces its row's properties, an incomplete one patches
// them (a NULL value removes one); rows past the base are appended.
types::Result<types::Rc<graph::GraphSnapshot>> snapshot_after_delta(const graph::GraphSnapshot& base,
                                                                    const execution::ResidentProjectDelta& delta);

// Deltas applied in order as one: per row the last entry, an incomplete
// entry laid over the one before it, and the last delta's revision and
// bookmark.
execution::ResidentProjectDelta merged_deltas(std::span<const execution::ResidentProjectDelta* const> deltas);

}  // namespace qv::gpu

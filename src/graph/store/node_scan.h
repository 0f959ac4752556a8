#pragma once
// Node rows of a label and layers over a range of rows, a run at a time.

#include <cstdint>
#include <optional>
#include <vector>

#include "graph/store/graph_store.h"

namespace qv::graph {

// Appends to `out`, in ascending order, the rows of [begin, end) that a
// NodeScan over the same rows gives. Reads each column a page at a time and
// keeps no per-row state, so callers take many rows per call (and poll for
// cancellation between calls).
void scan_node_rows(const GraphStore& graph, std::optional<StoreLabelId> label, LayerMask layers, std::uint64_t begin,
                    std::uint64_t end, std::vector<std::uint32_t>& out);

}  // namespace qv::graph

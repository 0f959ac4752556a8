#pragma once
// Storage of the node lists that bulk inserts hand to a resident image as
// deltas. The image keeps such a list as one shared block until it is
// compacted; once the block goes, its storage serves a later list instead of
// being unmapped, so that the writer does not fault in a fresh mapping for
// every large insert.

#include <cstddef>
#include <memory>
#include <vector>

#include "graph/store/graph_types.h"

namespace qv::execution {

using NodeDeltaList = std::vector<graph::NodeDeviceDelta>;

// An empty list with room for at least `n` nodes, on kept storage when some
// fits: no more than twice the room needed, so that a small insert does not
// hold on to a large block. Without one, a list with no room. Thread-safe.
NodeDeltaList take_node_list(std::size_t n);

// Clears `list` and keeps its storage for `take_node_list` when it is large
// enough to be worth it and the kept storage stays within its bound (8 lists,
// 16 MiB); frees it otherwise. Thread-safe: called by whichever thread
// drops a block's last entry.
void give_back_node_list(NodeDeltaList&& list) noexcept;

// `list` as a shared block whose storage is given back when the block goes.
std::shared_ptr<const NodeDeltaList> shared_node_list(NodeDeltaList&& list);

}  // namespace qv::execution

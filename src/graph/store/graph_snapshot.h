#pragma once
// GraphSnapshot: one flat picture of a store for the execution backends.
// Rows keep the store's numbering; deleted rows are present with their
// liveness flag cleared, and the CSRs hold only visible relationships. A
// fixed-width column the store holds in one unchanged block (as read back
// from disk) is a view of that block rather than a copy.

#include <cstdint>
#include <vector>

#include "graph/adjacency/csr.h"
#include "graph/columns/packed_lists.h"
#include "graph/columns/property_columns.h"
#include "graph/store/graph_types.h"
#include "graph/store/snapshot_column.h"
#include "types/rc.h"

namespace qv::graph {

class GraphSnapshot final : public types::RefCounted {
 public:
  SnapshotColumn<NodeId> node_ids;
  std::vector<Layer> node_layers;
  SnapshotColumn<std::uint64_t> node_revisions;
  std::vector<std::uint8_t> node_live;
  PackedLists<StoreLabelId> node_labels;
  PropertyColumns node_properties;
  SnapshotColumn<EdgeId> edge_ids;
  SnapshotColumn<std::uint32_t> edge_sources;
  SnapshotColumn<std::uint32_t> edge_targets;
  SnapshotColumn<StoreRelationshipTypeId> edge_types;
  std::vector<Layer> edge_layers;
  SnapshotColumn<std::uint64_t> edge_revisions;
  std::vector<std::uint8_t> edge_live;
  PropertyColumns edge_properties;
  Csr outgoing;
  Csr incoming;
  std::uint64_t revision = 0;
  std::uint64_t layout_version = 0;

  // Memory estimate, saturating at 2^64 - 1.
  std::uint64_t resident_bytes() const;
  bool node_property_is_present(std::uint32_t row, StorePropertyId property) const;
  bool edge_property_is_present(std::uint32_t row, StorePropertyId property) const;
};

}  // namespace qv::graph

#pragma once
// GraphSharedBacking: the flat columns of one published graph generation,
// built over memory shared with the device. A new generation is a clone of
// the current backing patched row by row from a device delta; unchanged
// pages stay shared with the previous generation and with device memory.

#include <cstdint>

#include "graph/adjacency/csr.h"
#include "graph/columns/packed_lists.h"
#include "graph/columns/property_columns.h"
#include "graph/persistent/paged_vec.h"
#include "graph/store/graph_types.h"
#include "types/error.h"

namespace qv::graph {

class GraphSharedBacking {
 public:
  Csr outgoing;
  Csr incoming;
  std::uint64_t revision = 0;
  std::uint64_t layout_version = 0;
  PropertyColumns node_properties;
  PropertyColumns edge_properties;
  PagedVec<NodeId> node_ids;
  PagedVec<Layer> node_layers;
  PagedVec<std::uint64_t> node_revisions;
  PagedVec<std::uint8_t> node_live;
  PagedVec<EdgeId> edge_ids;
  PagedVec<std::uint32_t> edge_sources;
  PagedVec<std::uint32_t> edge_targets;
  PagedVec<StoreRelationshipTypeId> edge_types;
  PagedVec<Layer> edge_layers;
  PagedVec<std::uint64_t> edge_revisions;
  PagedVec<std::uint8_t> edge_live;
  PackedLists<StoreLabelId> node_labels;

  // Shares every column, table and adjacency direction; copies no data.
  GraphSharedBacking clone() const { return *this; }

  // Patches this (exclusively owned) backing to the delta's generation. On
  // failure the rows before the failing record stay applied; callers patch a
  // clone and discard it.
  types::Result<void> apply_device_delta_inner(const GraphDeviceDelta& delta);
};

// Writes `value` at `row` unless it is already there, so a shared page stays
// shared when nothing changes.
template <typename T>
types::Result<void> replace_fixed_row(PagedVec<T>& column, std::uint64_t row, const T& value) {
  if (const T* current = column.get(row); current != nullptr && *current == value) return {};
  T* slot = column.get_mut(row);
  if (slot == nullptr) return types::fail(types::ErrorCode::CorruptStorage, "paged vector index is out of bounds");
  *slot = value;
  return {};
}

}  // namespace qv::graph

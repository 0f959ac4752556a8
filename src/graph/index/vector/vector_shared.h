#pragma once
// A vector column's four row vectors over memory shared with the device, and
// the host publication that builds them (the stand-in for a device backend's
// buffer on machines without one).

#include <cstdint>

#include "graph/index/vector/vector_column.h"
#include "graph/persistent/paged_vec.h"
#include "types/error.h"
#include "types/ids.h"

namespace qv::graph {

struct SharedVectorBacking {
  PagedVec<std::uint64_t> entity_ids;
  PagedVec<std::uint16_t> values;  // row-major, dimension words per row
  PagedVec<std::uint64_t> versions;
  PagedVec<bool> active;
  types::PropertyId property;
  std::uint64_t dimension = 0;
};

// Copies the column's rows (inactive ones too) into one host block and views
// them; the column itself is not changed.
types::Result<SharedVectorBacking> publish_shared_vectors(types::PropertyId property, const VectorIndex& column);

}  // namespace qv::graph

#pragma once
// Derived search tables of an IvfPqIndex (not stored).

#include <vector>

#include "graph/index/vector/ivfpq_index.h"
#include "graph/index/vector/packed_distances.h"

namespace qv::graph {

struct IvfPqSearchTables {
  PackedCentroids coarse;                  // k × d
  std::vector<float> coarse_flat;          // k × d, row-major
  std::vector<PackedCentroids> codebooks;  // one per subspace
  std::vector<std::uint64_t> sub_start;    // m + 1 subspace bounds
  std::uint64_t max_codebook = 0;          // padded size of the largest codebook
};

}  // namespace qv::graph

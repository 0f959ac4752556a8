#pragma once
// Breadth-first levels and the cohesion algorithms (Louvain communities,
// core numbers, triangles, local clustering) over compressed sparse rows.
// The cohesion algorithms treat the graph as undirected and simple: they
// work on undirected_neighbors, so self-loops, parallel and reciprocal
// relationships change nothing. Results are exact (integer arithmetic up to
// the final division of the clustering coefficient), so they are
// reproducible across runs and machines.

#include <cstdint>
#include <span>
#include <vector>

#include "graph/adjacency/csr.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::graph {

// Sorted, duplicate-free neighbour lists without self-loops, one per row.
using NeighborLists = std::vector<std::vector<std::uint32_t>>;

struct BfsResult {
  std::vector<std::uint32_t> rows;       // reached rows, ascending
  std::vector<std::uint32_t> distances;  // hops from the source, per reached row
};

// Level-synchronous search over outgoing relationships.
types::Result<BfsResult> bfs_cancellable(const Csr& csr, std::uint32_t source, const types::ExecutionContext& context);

// Community index per row, numbered 0, 1, 2 ... in order of each
// community's smallest row.
types::Result<std::vector<std::uint32_t>> louvain_cancellable(const NeighborLists& neighbors,
                                                              const types::ExecutionContext& context);

namespace detail {
// Louvain with the 128-bit gains that weights of 2^31 and more need, on any
// graph: the answers must be louvain_cancellable's.
types::Result<std::vector<std::uint32_t>> louvain_wide_gains_cancellable(const NeighborLists& neighbors,
                                                                         const types::ExecutionContext& context);
}  // namespace detail

// Core number per row, by peeling the row of least remaining degree first.
types::Result<std::vector<std::uint32_t>> k_core_cancellable(const NeighborLists& neighbors,
                                                             const types::ExecutionContext& context);

// Each triangle u < v < w counted once.
types::Result<std::uint64_t> triangle_count_cancellable(const NeighborLists& neighbors,
                                                        const types::ExecutionContext& context);

// Local clustering coefficient per row; 0 for rows with fewer than two
// neighbours.
types::Result<std::vector<double>> clustering_coefficient_cancellable(const NeighborLists& neighbors,
                                                                      const types::ExecutionContext& context);

}  // namespace qv::graph

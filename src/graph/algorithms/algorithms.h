#pragma once
// Graph algorithms over compressed sparse rows, run on the calling thread and
// polling the execution context for cancellation and deadlines.
//
// Inputs and outputs are node rows. A CSR whose neighbor lies outside its rows,
// or whose offsets PageRank cannot use, is refused with InvalidData: these
// functions read caller-supplied columns and never trust them blindly.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "graph/adjacency/adjacency.h"
#include "graph/adjacency/csr.h"
#include "types/execution_context.h"
#include "types/error.h"

namespace qv::graph {

// Maps a relationship row to its weight, or fails; its error is passed on.
using EdgeWeightFn = std::function<types::Result<double>(std::uint32_t edge_row)>;

struct DijkstraResult {
  std::vector<std::optional<double>> distances;
  std::vector<std::optional<std::uint32_t>> predecessors;
};

struct PageRankConfig {
  double damping = 0.85;
  double tolerance = 1e-9;
  std::uint64_t max_iterations = 100;
};

struct ComponentsResult {
  std::vector<std::uint32_t> components;  // canonical id per row
  std::uint32_t count = 0;
};

// Rows reached from the source in first-visit order.
types::Result<std::vector<std::uint32_t>> dfs_cancellable(const Csr& csr, std::uint32_t source,
                                                          const types::ExecutionContext& context);

types::Result<DijkstraResult> dijkstra_cancellable(const Csr& csr, std::uint32_t source, const EdgeWeightFn& weight,
                                                   const types::ExecutionContext& context);

types::Result<std::vector<double>> page_rank_cancellable(const Csr& csr, const PageRankConfig& config,
                                                         const types::ExecutionContext& context);

// The rows of a path with the fewest relationships, source and target
// included; none when the target cannot be reached.
types::Result<std::optional<std::vector<std::uint32_t>>> shortest_path_cancellable(
    const Csr& csr, std::uint32_t source, std::uint32_t target, const types::ExecutionContext& context);

// A path with the fewest relationships read straight from the adjacency (its
// CSR merged with the logged changes), for a graph whose every node row and
// relationship counts: its node rows, source and target included, and
// between each pair the smallest relationship row. The same answer as
// shortest_path_cancellable over a CSR built from these rows, without
// building one.
struct AdjacencyPath {
  std::vector<std::uint32_t> rows;
  std::vector<std::uint32_t> edges;
};
types::Result<std::optional<AdjacencyPath>> shortest_path_over_adjacency(const Adjacency& adjacency,
                                                                         std::uint64_t node_rows, std::uint32_t source,
                                                                         std::uint32_t target,
                                                                         const types::ExecutionContext& context);

// `transposed` is the incoming CSR of the same rows.
types::Result<ComponentsResult> weakly_connected_components_cancellable(const Csr& csr, const Csr& transposed,
                                                                        const types::ExecutionContext& context);
types::Result<ComponentsResult> strongly_connected_components_cancellable(const Csr& csr, const Csr& transposed,
                                                                          const types::ExecutionContext& context);

// Per row, the other rows joined to it by a relationship in either direction,
// ascending and without repeats.
types::Result<std::vector<std::vector<std::uint32_t>>> undirected_neighbors(const Csr& outgoing, const Csr& incoming);

}  // namespace qv::graph

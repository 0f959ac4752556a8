#pragma once
// The request and answer of a built-in graph procedure run on a resident
// image. Node and relationship lists hold dense rows of the image.

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "types/execution_context.h"
#include "types/ids.h"

namespace qv::execution {

// Codes the backend interprets; fixed.
enum class GraphProcedureKind : std::uint32_t {
  Degree = 0,
  Bfs = 1,
  Dfs = 2,
  ShortestPath = 3,
  UnitDijkstra = 4,
  WeightedDijkstra = 5,
  WeaklyConnectedComponents = 6,
  StronglyConnectedComponents = 7,
  Louvain = 8,
  PageRank = 9,
  TriangleCount = 10,
  ClusteringCoefficient = 11,
  KCore = 12,
};

struct GraphProcedureRequest {
  std::uint32_t kind = 0;
  // The source node of the path searches; 0 otherwise.
  std::uint32_t source = 0;
  // Shortest path: the target row; weighted Dijkstra: the weight property;
  // PageRank: the bits of the damping factor; 0 otherwise.
  std::uint64_t parameter = 0;
  double tolerance = 0;              // PageRank only
  std::uint64_t max_iterations = 0;  // PageRank only
  std::optional<types::MonotonicInstant> deadline;
  types::ProjectId project;
  // Result rows still allowed.
  std::uint64_t row_budget = 0;
  std::uint8_t layer_mask = 0;
  // Whether the host answers what the device refuses (every statement
  // outside the GPU execution class): a device search that goes level by
  // level over every row then refuses a graph whose levels would scan past
  // a bound of its size, which the host's one-pass search answers at once.
  bool host_answers_refusals = false;
};

namespace graph_procedure {
struct Degree {
  std::vector<std::uint32_t> nodes, out_degrees, in_degrees;
};
struct Bfs {
  std::vector<std::uint32_t> nodes, distances;
};
struct Dfs {
  std::vector<std::uint32_t> nodes, orders;
};
struct ShortestPath {
  std::uint32_t hops = 0;
  std::vector<std::uint32_t> nodes, relationships;
};
struct Dijkstra {
  std::vector<std::uint32_t> nodes;
  std::vector<double> costs;
  std::vector<std::optional<std::uint32_t>> predecessors;
};
// Weakly and strongly connected components alike.
struct Components {
  std::vector<std::uint32_t> nodes, components;
};
struct Louvain {
  std::vector<std::uint32_t> nodes, communities;
};
struct PageRank {
  std::vector<std::uint32_t> nodes;
  std::vector<double> scores;
};
struct TriangleCount {
  std::uint64_t count = 0;
};
struct ClusteringCoefficient {
  std::vector<std::uint32_t> nodes;
  std::vector<double> coefficients;
};
struct KCore {
  std::vector<std::uint32_t> nodes, cores;
};
}  // namespace graph_procedure

using GraphProcedureResult =
    std::variant<graph_procedure::Degree, graph_procedure::Bfs, graph_procedure::Dfs, graph_procedure::ShortestPath,
                 graph_procedure::Dijkstra, graph_procedure::Components, graph_procedure::Louvain,
                 graph_procedure::PageRank, graph_procedure::TriangleCount, graph_procedure::ClusteringCoefficient,
                 graph_procedure::KCore>;

}  // namespace qv::execution

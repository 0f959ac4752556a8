#pragma once
// The graph procedure kernels (visibility, degree, breadth-first search,
// weakly connected components, PageRank, the undirected view with triangles,
// clustering coefficients and k-core, unit-weight and weighted Dijkstra,
// shortest path, depth-first search, strongly connected components and
// Louvain) compiled once per process into one
// pipeline set, one pipeline per kernel in table order.

#include <array>
#include <cstdint>
#include <string_view>

#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu::shaders {

// The text the graph kernels live in, as the module carries it.
std::string_view graph_source();

enum class GraphKernel : std::uint32_t {
  VisibleNodes,
  VisibleEdges,
  DegreeRows,
  DegreeWhole,
  BfsInitialize,
  BfsTopDownStep,
  BfsBottomUpStep,
  BfsQueueRun,
  WccInitialize,
  WccSample,
  WccMark,
  WccLinkRest,
  WccCompress,
  PageRankInitialize,
  PageRankBase,
  PageRankPull,
  PageRankChange,
  UndirectedCount,
  ListOffsets,
  UndirectedFill,
  Triangles,
  Clustering,
  KCoreInitialize,
  KCoreMark,
  KCorePeel,
  DijkstraUnitPredecessors,
  ShortestWalk,
  ShortestMark,
  DfsChunk,
  DijkstraWeights,
  DijkstraInitialize,
  DijkstraEntryWeights,
  DijkstraPush,
  DijkstraQueueRun,
  DijkstraPredecessors,
  SccInitialize,
  SccDegrees,
  SccTrimMark,
  SccLeave,
  SccPivotScore,
  SccPivotPick,
  SccReachStep,
  SccReachPull,
  SccPivotMinimum,
  SccPivotAssign,
  SccColourInitialize,
  SccColourStep,
  SccRoots,
  SccBackwardStep,
  SccAssign,
  LouvainInitialize,
  LouvainBeginLevel,
  LouvainSweep,
  LouvainCoarsen,
  LouvainMergeLists,
  LouvainPack,
  BfsFrontierBits,
};
inline constexpr std::size_t kGraphKernelCount = 57;
inline constexpr std::array<std::string_view, kGraphKernelCount> kGraphKernelNames = {
    "qv_graph_visible_nodes",
    "qv_graph_visible_edges",
    "qv_graph_degree_rows",
    "qv_graph_degree_whole",
    "qv_graph_bfs_initialize",
    "qv_graph_bfs_top_down_step",
    "qv_graph_bfs_bottom_up_step",
    "qv_graph_bfs_queue_run",
    "qv_graph_wcc_initialize",
    "qv_graph_wcc_sample",
    "qv_graph_wcc_mark",
    "qv_graph_wcc_link_rest",
    "qv_graph_wcc_compress",
    "qv_graph_pagerank_initialize",
    "qv_graph_pagerank_base",
    "qv_graph_pagerank_pull",
    "qv_graph_pagerank_change",
    "qv_graph_undirected_count",
    "qv_graph_list_offsets",
    "qv_graph_undirected_fill",
    "qv_graph_triangles",
    "qv_graph_clustering",
    "qv_graph_kcore_initialize",
    "qv_graph_kcore_mark",
    "qv_graph_kcore_peel",
    "qv_graph_dijkstra_unit_predecessors",
    "qv_graph_shortest_walk",
    "qv_graph_shortest_mark",
    "qv_graph_dfs_chunk",
    "qv_graph_dijkstra_weights",
    "qv_graph_dijkstra_initialize",
    "qv_graph_dijkstra_entry_weights",
    "qv_graph_dijkstra_push",
    "qv_graph_dijkstra_queue_run",
    "qv_graph_dijkstra_predecessors",
    "qv_graph_scc_initialize",
    "qv_graph_scc_degrees",
    "qv_graph_scc_trim_mark",
    "qv_graph_scc_leave",
    "qv_graph_scc_pivot_score",
    "qv_graph_scc_pivot_pick",
    "qv_graph_scc_reach_step",
    "qv_graph_scc_reach_pull",
    "qv_graph_scc_pivot_minimum",
    "qv_graph_scc_pivot_assign",
    "qv_graph_scc_colour_initialize",
    "qv_graph_scc_colour_step",
    "qv_graph_scc_roots",
    "qv_graph_scc_backward_step",
    "qv_graph_scc_assign",
    "qv_graph_louvain_initialize",
    "qv_graph_louvain_begin_level",
    "qv_graph_louvain_sweep",
    "qv_graph_louvain_coarsen",
    "qv_graph_louvain_merge_lists",
    "qv_graph_louvain_pack",
    "qv_graph_bfs_frontier_bits",
};
static_assert(!kGraphKernelNames.back().empty(), "every graph kernel has its name");

struct MetalGraphPipelines {
  std::array<PipelineRef, kGraphKernelCount> fields;
  const PipelineRef& operator[](GraphKernel k) const noexcept { return fields[static_cast<std::size_t>(k)]; }
};

inline constexpr LoaderMessages kGraphLoader = {"loading Metal graph kernel {} failed: {}",
                                                "creating Metal graph pipeline {} failed: {}"};

// A copy of the process's graph set, built from the graph source on the
// first call that completes.
tensor::Result<MetalGraphPipelines> metal_graph_pipelines(const tensor::MetalDevice& device);
// The same build from a given text, without the cache (tests).
tensor::Result<MetalGraphPipelines> build_graph_pipelines(const tensor::MetalDevice& device, std::string_view source);

}  // namespace qv::gpu::shaders

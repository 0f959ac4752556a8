#pragma once
// The node pipeline kernels (integer tests folded into the selection mask,
// its compaction into rows, typed columns read as order keys and
// projections) compiled from their own shader text into a pipeline set
// built once per process, one pipeline per kernel in table order.

#include <array>
#include <cstdint>
#include <string_view>

#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu::shaders {

// The text the node pipeline kernels live in, as the module carries it.
std::string_view node_pipeline_source();
// Makes the natively built node pipeline kernels known to the device's compiler.
void register_node_pipeline_kernels();

enum class NodePipelineKernel : std::uint32_t {
  TileCollect,
  TruthCollect,
  GatherI64,
  GatherBool,
  GatherFloat,
  EdgeKeep,
  RowsCompare,
  GatherStringRank,
  ExpandRuns,
  EdgeUnused,
  GatherStringId,
  FirstValues,
  KeyWithin,
  GatherMixedKey,
  KeyPastPrefix,
  KeyBelow,
  GatherU32,
  GatherClockKey,
  ListOrderKey,
  DenseKeyRange,
  DenseGroupTiles,
  DenseGroupTotals,
  DenseDistinctTiles,
  DenseDistinctTotals,
  DenseScatterRows,
  DensePartitionTiles,
  DenseGatherRuns,
  DensePackKey,
  DenseMarkIds,
  DenseRankIds,
  DenseCountKeys,
  TileCompare,
  TilePage,
  TileWithin,
  TileJoin,
  WeightedCountKeys,
  RunWeights,
  UnusedWeights,
  TwoHopWeights,
  NumberTest,
  RunEndTotals,
  WeightedGroupTiles,
  TwoHopEndTotals,
};
inline constexpr std::size_t kNodePipelineKernelCount = 43;
inline constexpr std::array<std::string_view, kNodePipelineKernelCount> kNodePipelineKernelNames = {
    "qv_node_pipeline_tile_collect",
    "qv_node_pipeline_truth_collect",
    "qv_node_pipeline_gather_i64",
    "qv_node_pipeline_gather_bool",
    "qv_node_pipeline_gather_float",
    "qv_node_pipeline_edge_keep",
    "qv_node_pipeline_rows_compare",
    "qv_node_pipeline_gather_string_rank",
    "qv_node_pipeline_expand_runs",
    "qv_node_pipeline_edge_unused",
    "qv_node_pipeline_gather_string_id",
    "qv_node_pipeline_first_values",
    "qv_node_pipeline_key_within",
    "qv_node_pipeline_gather_mixed_key",
    "qv_node_pipeline_key_past_prefix",
    "qv_node_pipeline_key_below",
    "qv_node_pipeline_gather_u32",
    "qv_node_pipeline_gather_clock_key",
    "qv_node_pipeline_list_order_key",
    "qv_node_pipeline_dense_key_range",
    "qv_node_pipeline_dense_group_tiles",
    "qv_node_pipeline_dense_group_totals",
    "qv_node_pipeline_dense_distinct_tiles",
    "qv_node_pipeline_dense_distinct_totals",
    "qv_node_pipeline_dense_scatter_rows",
    "qv_node_pipeline_dense_partition_tiles",
    "qv_node_pipeline_dense_gather_runs",
    "qv_node_pipeline_dense_pack_key",
    "qv_node_pipeline_dense_mark_ids",
    "qv_node_pipeline_dense_rank_ids",
    "qv_node_pipeline_dense_count_keys",
    "qv_node_pipeline_tile_compare",
    "qv_node_pipeline_tile_page",
    "qv_node_pipeline_tile_within",
    "qv_node_pipeline_tile_join",
    "qv_node_pipeline_weighted_count_keys",
    "qv_node_pipeline_run_weights",
    "qv_node_pipeline_unused_weights",
    "qv_node_pipeline_two_hop_weights",
    "qv_node_pipeline_number_test",
    "qv_node_pipeline_run_end_totals",
    "qv_node_pipeline_weighted_group_tiles",
    "qv_node_pipeline_two_hop_end_totals",
};

struct MetalNodePipelinePipelines {
  std::array<PipelineRef, kNodePipelineKernelCount> fields;
  const PipelineRef& operator[](NodePipelineKernel k) const noexcept { return fields[static_cast<std::size_t>(k)]; }
};

inline constexpr LoaderMessages kNodePipelineLoader = {"loading Metal node pipeline kernel {} failed: {}",
                                                       "creating Metal node pipeline pipeline {} failed: {}"};

// A copy of the process's node pipeline set, built on the first call that
// completes (whatever device later callers pass).
tensor::Result<MetalNodePipelinePipelines> metal_node_pipeline_pipelines(const tensor::MetalDevice& device);
// The same build from a given text, without the cache (tests).
tensor::Result<MetalNodePipelinePipelines> build_node_pipeline_pipelines(const tensor::MetalDevice& device,
                                                                         std::string_view source);

}  // namespace qv::gpu::shaders

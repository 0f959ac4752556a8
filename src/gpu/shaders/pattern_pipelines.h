#pragma once
// The pattern predicate and nullable relation kernels compiled from their own shader text into a
// pipeline set built once per process, one pipeline per kernel in dispatch
// order.

#include <array>
#include <cstdint>
#include <string_view>

#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu::shaders {

// The text the pattern kernels live in, as the module carries it.
std::string_view pattern_source();
// Makes the natively built pattern kernels known to the device's compiler.
void register_pattern_kernels();

enum class PatternKernel : std::uint32_t {
  Traverse,
  Evaluate,
  TileCounts,
  BlockScan,
  Scatter,
  Publish,
  PairVisible,
  PairBounds,
  PairPlan,
  PairCollect,
  PairReach,
  PairWrite,
  CountSlots,
  NullableExpandCount,
  NullableExpandWrite,
  NullableEdgeTakeable,
  NullableScanWrite,
  NullableLineage,
  NullableGroupCount,
  NullableGroupWrite,
  NullablePublish,
  NullableGather,
  NullableFilterJudge,
  NullableFilterWrite,
  NullableTextLane,
  NullableEdgeLane,
  NullableGatherText,
  LeafPass,
  NullableValidateGraphLayout,
  NullableValidateNodes,
  NullableValidateEdges,
  NullableValidateOutgoing,
  NullableValidateIncoming,
  NullableValidateGraphSeal,
  NullableValidateProgram,
  NullableValidateLabels,
  NullableSpreadSelection,
};
inline constexpr std::size_t kPatternKernelCount = 37;
inline constexpr std::array<std::string_view, kPatternKernelCount> kPatternKernelNames = {
    "qv_pattern_predicate_traverse",
    "qv_pattern_predicate_evaluate",
    "qv_pattern_predicate_tile_counts",
    "qv_pattern_predicate_block_scan",
    "qv_pattern_predicate_scatter",
    "qv_pattern_predicate_publish",
    "qv_pattern_pair_visible",
    "qv_pattern_pair_bounds",
    "qv_pattern_pair_plan",
    "qv_pattern_pair_collect",
    "qv_pattern_pair_reach",
    "qv_pattern_pair_write",
    "qv_pattern_count_slots",
    "qv_nullable_expand_count",
    "qv_nullable_expand_write",
    "qv_nullable_edge_takeable",
    "qv_nullable_scan_write",
    "qv_nullable_lineage",
    "qv_nullable_group_count",
    "qv_nullable_group_write",
    "qv_nullable_publish",
    "qv_nullable_gather",
    "qv_nullable_filter_judge",
    "qv_nullable_filter_write",
    "qv_nullable_text_lane",
    "qv_nullable_edge_lane",
    "qv_nullable_gather_text",
    "qv_pattern_predicate_leaf_pass",
    "qv_nullable_validate_graph_layout",
    "qv_nullable_validate_nodes",
    "qv_nullable_validate_edges",
    "qv_nullable_validate_outgoing",
    "qv_nullable_validate_incoming",
    "qv_nullable_validate_graph_seal",
    "qv_nullable_validate_program",
    "qv_nullable_validate_labels",
    "qv_nullable_spread_selection",
};

struct MetalPatternPipelines {
  std::array<PipelineRef, kPatternKernelCount> fields;
  const PipelineRef& operator[](PatternKernel k) const noexcept { return fields[static_cast<std::size_t>(k)]; }
};

inline constexpr LoaderMessages kPatternLoader = {"loading Metal pattern kernel {} failed: {}",
                                                  "creating Metal pattern pipeline {} failed: {}"};

// A copy of the process's pattern set, built on the first call that
// completes (whatever device later callers pass).
tensor::Result<MetalPatternPipelines> metal_pattern_pipelines(const tensor::MetalDevice& device);
// The same build from a given text, without the cache (tests).
tensor::Result<MetalPatternPipelines> build_pattern_pipelines(const tensor::MetalDevice& device,
                                                              std::string_view source);

}  // namespace qv::gpu::shaders

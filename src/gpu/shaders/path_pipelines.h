#pragma once
// The variable-length path kernels compiled from their own shader text into
// a pipeline set built once per process, one pipeline per kernel.

#include <array>
#include <cstdint>
#include <string_view>

#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu::shaders {

// The text the path kernels live in, as the module carries it.
std::string_view path_source();
// Makes the natively built path kernels known to the device's compiler.
void register_path_kernels();

enum class PathKernel : std::uint32_t {
  Validate,
  StartFlags,
  TileSums,
  TileScan,
  LocalOffsets,
  StartScatter,
  ExpandCount,
  ExpandWrite,
  TargetFlags,
  Emit,
  Gather,
  Clear,
  Matched,
  UnmatchedFlags,
  NullScatter,
  PublishRows,
  Publish,
  LengthTileCounts,
  LengthColumns,
  LengthGroups,
  LengthScatter,
  PairSecondary,
  PairShared,
  PairTileSums,
  PairTotal,
  Chords,
  Reach,
  DistinctBegin,
  DistinctClear,
  DistinctFlags,
  DistinctGrow,
  Keep,
  RelationshipMask,
  EdgePass,
  VisibleTargetFlags,
  OneTileScan,
  ExpandTally,
  TalliedParents,
  StartTileSums,
  StartTileScatter,
  TallyEnds,
};
inline constexpr std::size_t kPathKernelCount = 41;
inline constexpr std::array<std::string_view, kPathKernelCount> kPathKernelNames = {
    "qv_variable_path_validate",
    "qv_variable_path_start_flags",
    "qv_variable_path_tile_sums",
    "qv_variable_path_tile_scan",
    "qv_variable_path_local_offsets",
    "qv_variable_path_start_scatter",
    "qv_variable_path_expand_count",
    "qv_variable_path_expand_write",
    "qv_variable_path_target_flags",
    "qv_variable_path_emit",
    "qv_variable_path_gather",
    "qv_variable_path_clear",
    "qv_variable_path_matched",
    "qv_variable_path_unmatched_flags",
    "qv_variable_path_null_scatter",
    "qv_variable_path_publish_rows",
    "qv_variable_path_publish",
    "qv_path_length_tile_counts",
    "qv_path_length_columns",
    "qv_path_length_groups",
    "qv_path_length_scatter",
    "qv_path_pair_secondary",
    "qv_path_pair_shared",
    "qv_path_pair_tile_sums",
    "qv_path_pair_total",
    "qv_path_chords",
    "qv_path_reach",
    "qv_variable_path_distinct_begin",
    "qv_variable_path_distinct_clear",
    "qv_variable_path_distinct_flags",
    "qv_variable_path_distinct_grow",
    "qv_variable_path_keep",
    "qv_variable_path_relationship_mask",
    "qv_variable_path_edge_pass",
    "qv_variable_path_visible_target_flags",
    "qv_variable_path_one_tile_scan",
    "qv_variable_path_expand_tally",
    "qv_variable_path_tallied_parents",
    "qv_variable_path_start_tile_sums",
    "qv_variable_path_start_tile_scatter",
    "qv_variable_path_tally_ends",
};

struct MetalPathPipelines {
  std::array<PipelineRef, kPathKernelCount> fields;
  const PipelineRef& operator[](PathKernel k) const noexcept { return fields[static_cast<std::size_t>(k)]; }
};

inline constexpr LoaderMessages kPathLoader = {"loading Metal path kernel {} failed: {}",
                                               "creating Metal path pipeline {} failed: {}"};

// A copy of the process's path set, built on the first call that completes.
tensor::Result<MetalPathPipelines> metal_path_pipelines(const tensor::MetalDevice& device);
// The process's path set itself (valid for the process's life): no
// reference taken on each pipeline, for a small run's fixed cost.
tensor::Result<const MetalPathPipelines*> metal_path_pipeline_set(const tensor::MetalDevice& device);
// The same build from a given text, without the cache (tests).
tensor::Result<MetalPathPipelines> build_path_pipelines(const tensor::MetalDevice& device, std::string_view source);

}  // namespace qv::gpu::shaders

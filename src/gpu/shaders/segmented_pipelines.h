#pragma once
// The segmented aggregation kernels, compiled from their own shader text
// into a pipeline set built once per process, one pipeline per kernel in
// table order.

#include <array>
#include <cstdint>
#include <string_view>

#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu::shaders {

// The text the segmented kernels live in, as the module carries it.
std::string_view segmented_source();
// Makes the natively built segmented kernels known to the device's compiler.
void register_segmented_kernels();

enum class SegmentedKernel : std::uint32_t {
  Clear,
  Insert,
  Firsts,
  ScanBlocks,
  Number,
  Offsets,
  Place,
  Partial,
  Finish,
  RangePartial,
  RangeFinish,
  ListSizes,
  ListScan,
  ListWrite,
  CollectCount,
  CollectScan,
  CollectWrite,
  PlaceClear,
  PlaceCount,
  PlaceScan,
  CollectBlocks,
  KeyPresence,
  GatherWords,
  GatherIds,
  RangeMean,
  Arithmetic,
  PairClear,
  PairInsert,
  PairMask,
  RangeSum,
  PercentileKeys,
  PercentilePick,
  BlockPartial,
};
inline constexpr std::size_t kSegmentedKernelCount = 33;
inline constexpr std::array<std::string_view, kSegmentedKernelCount> kSegmentedKernelNames = {
    "qv_segmented_clear",           "qv_segmented_insert",          "qv_segmented_firsts",
    "qv_segmented_scan_blocks",     "qv_segmented_number",          "qv_segmented_offsets",
    "qv_segmented_place",           "qv_segmented_partial",         "qv_segmented_finish",
    "qv_segmented_range_partial",   "qv_segmented_range_finish",    "qv_segmented_list_sizes",
    "qv_segmented_list_scan",       "qv_segmented_list_write",      "qv_segmented_collect_count",
    "qv_segmented_collect_scan",    "qv_segmented_collect_write",   "qv_segmented_place_clear",
    "qv_segmented_place_count",     "qv_segmented_place_scan",      "qv_segmented_collect_blocks",
    "qv_segmented_key_presence",    "qv_segmented_gather_words",    "qv_segmented_gather_ids",
    "qv_segmented_range_mean",      "qv_segmented_arithmetic",      "qv_segmented_pair_clear",
    "qv_segmented_pair_insert",     "qv_segmented_pair_mask",       "qv_segmented_range_sum_program",
    "qv_segmented_percentile_keys", "qv_segmented_percentile_pick", "qv_segmented_block_partial",
};

struct MetalSegmentedPipelines {
  std::array<PipelineRef, kSegmentedKernelCount> fields;
  const PipelineRef& operator[](SegmentedKernel k) const noexcept { return fields[static_cast<std::size_t>(k)]; }
};

inline constexpr LoaderMessages kSegmentedLoader = {"loading Metal segmented kernel {} failed: {}",
                                                    "creating Metal segmented pipeline {} failed: {}"};

// A copy of the process's segmented set, built on the first call that
// completes (whatever device later callers pass).
tensor::Result<MetalSegmentedPipelines> metal_segmented_pipelines(const tensor::MetalDevice& device);

}  // namespace qv::gpu::shaders

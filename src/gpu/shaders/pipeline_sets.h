#pragma once
// The operator shader source compiled into named compute pipeline sets, each
// built once per process: the operator set `MetalSortPipelines` holds one
// pipeline per kernel of its table, in table order. The table grows as the
// device programs arrive; a kernel it does not list yet has no pipeline.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "gpu/mtl/device.h"
#include "gpu/tensor/tensor.h"

namespace qv::gpu::shaders {

using PipelineRef = mtl::Rc<mtl::ComputePipelineState>;

// The text every operator kernel lives in, as the module carries it.
std::string_view operator_source();
// Makes the natively built operator kernels known to the device's compiler.
void register_operator_kernels();

// Operator kernels, by field index of the set.
enum class SortKernel : std::uint32_t {
  BoundedScanLocal,
  BoundedScanBlockOffsets,
  BoundedScanAddOffsets,
  IntegerBound,
  IntegerBoundRanges,
  IntegerGroupSummary,
  StableSelectionLocalScan,
  StableSelectionBlockOffsets,
  StableSelectionScatter,
  StableRadixHistogram,
  StableRadixOffsets,
  StableRadixScatter,
  StableEncodedRadixHistogram,
  StableRadixTotals,
  StableRadixChunkTotals,
  StableI64TopK,
  StableF32TopK,
  GatherIntegerProperty,
  GatherI64,
  GatherU8,
  GatherU32,
  GatherU32AtI64,
  WidenU32I64,
  IotaI64,
  AdjacentDistinctU32,
  SortedHitMask,
  CountNonzeroU8,
  JoinMatchCounts,
  JoinPlace,
  GroupBoundaries,
  IntegerGroupOrdered,
  FloatGroupOrdered,
  SegmentedScanStepF64,
  SegmentedScanStepI64,
  NetworkStepF32,
  ConcatU32,
  SortKeyBits,
  ProcedureTableMatch,
  ProcedureTablePublish,
  GroupBoundariesFurther,
  GroupKeyRange,
  GroupKeyPack,
  GroupPackedBoundaries,
  StableRadixLiftHistogram,
  StableRadixCarriedHistogram,
  StableRadixCarriedScatter,
  GroupSortedWordBoundaries,
};
inline constexpr std::size_t kSortKernelCount = 47;
inline constexpr std::array<std::string_view, kSortKernelCount> kSortKernelNames = {
    "qv_bounded_scan_local",
    "qv_bounded_scan_block_offsets",
    "qv_bounded_scan_add_offsets",
    "qv_integer_bound",
    "qv_integer_bound_ranges",
    "qv_integer_group_summary",
    "qv_stable_selection_local_scan",
    "qv_stable_selection_block_offsets",
    "qv_stable_selection_scatter",
    "qv_stable_radix_histogram",
    "qv_stable_radix_offsets",
    "qv_stable_radix_scatter",
    "qv_stable_encoded_radix_histogram",
    "qv_stable_radix_totals",
    "qv_stable_radix_chunk_totals",
    "qv_stable_i64_top_k",
    "qv_stable_f32_top_k",
    "qv_gather_integer_property",
    "qv_gather_i64",
    "qv_gather_u8",
    "qv_gather_u32",
    "qv_gather_u32_at_i64",
    "qv_widen_u32_i64",
    "qv_iota_i64",
    "qv_adjacent_distinct_u32",
    "qv_sorted_hit_mask",
    "qv_count_nonzero_u8",
    "qv_join_match_counts",
    "qv_join_place",
    "qv_group_boundaries",
    "qv_integer_group_ordered",
    "qv_float_group_ordered",
    "qv_segmented_scan_step_f64",
    "qv_segmented_scan_step_i64",
    "qv_network_step_f32",
    "qv_concat_u32",
    "qv_sort_key_bits",
    "qv_procedure_table_match_program",
    "qv_procedure_table_publish_program",
    "qv_group_boundaries_further",
    "qv_group_key_range",
    "qv_group_key_pack",
    "qv_group_packed_boundaries",
    "qv_stable_radix_lift_histogram",
    "qv_stable_radix_carried_histogram",
    "qv_stable_radix_carried_scatter",
    "qv_group_sorted_word_boundaries",
};
// Fields whose 256-thread groups are not required.
inline constexpr std::array<SortKernel, 2> kSortUncheckedWidth = {SortKernel::IntegerBoundRanges,
                                                                  SortKernel::IntegerGroupSummary};

struct MetalSortPipelines {
  // Copying a set takes one more reference on every pipeline, in field order.
  std::array<PipelineRef, kSortKernelCount> fields;
  const PipelineRef& operator[](SortKernel k) const noexcept { return fields[static_cast<std::size_t>(k)]; }
};

// The two messages of one pipeline set's loader ("{}": kernel, then cause).
struct LoaderMessages {
  std::string_view lookup;
  std::string_view create;
};
inline constexpr LoaderMessages kSortLoader = {"loading Metal sort kernel {} failed: {}",
                                               "creating Metal sort pipeline {} failed: {}"};

tensor::Result<PipelineRef> load_kernel_pipeline(const mtl::Library& library, mtl::Device& device,
                                                 std::string_view name, const LoaderMessages& messages);

// A copy of the process's operator set, built from the whole operator source
// on the first call that completes (whatever device later callers pass).
tensor::Result<MetalSortPipelines> metal_sort_pipelines(const tensor::MetalDevice& device);
// The same build from a given text, without the cache (tests).
tensor::Result<MetalSortPipelines> build_sort_pipelines(const tensor::MetalDevice& device, std::string_view source);

}  // namespace qv::gpu::shaders

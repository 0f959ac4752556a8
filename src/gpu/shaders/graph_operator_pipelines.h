#pragma once
// The basic graph operator kernels (node selection, integer comparison,
// compaction, one-hop expansion, pipeline-row gathers and truth bytes)
// compiled from their own shader text into a pipeline set built once per
// process, one pipeline per kernel in table order.

#include <array>
#include <cstdint>
#include <string_view>

#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu::shaders {

// The text the graph operator kernels live in, as the module carries it.
std::string_view graph_operator_source();
// Makes the natively built graph operator kernels known to the device's compiler.
void register_graph_operator_kernels();

enum class GraphOperatorKernel : std::uint32_t {
  NodeSelection,
  MaskAndBitmap,
  NodeTileCollect,
  NodeTileRuns,
  CompareTileCollect,
  ExpandTileDegrees,
  ExpandPlan,
  ExpandSourceEnds,
  ExpandWrite,
  NodeSelectionRows,
  MaskAndBitmapRows,
  GatherU8,
  GatherU32,
  GatherI64,
  Truth,
  FillU8,
  FirstOutside,
  StringEntries,
  StringRows,
  MixedStringRows,
  IotaU32,
  MaskAndTrue,
  ScalarRows,
  MixedScalarRows,
  MixedItemRows,
  ScalarItemRows,
  StringEntryItems,
  DocumentItemRows,
  NodeMaskRows,
  StringRowTexts,
};
inline constexpr std::size_t kGraphOperatorKernelCount = 30;
inline constexpr std::array<std::string_view, kGraphOperatorKernelCount> kGraphOperatorKernelNames = {
    "qv_graph_node_selection",
    "qv_graph_mask_and_bitmap",
    "qv_graph_node_tile_collect",
    "qv_graph_node_tile_runs",
    "qv_graph_compare_tile_collect",
    "qv_graph_expand_tile_degrees",
    "qv_graph_expand_plan",
    "qv_graph_expand_source_ends",
    "qv_graph_expand_write",
    "qv_graph_node_selection_rows",
    "qv_graph_mask_and_bitmap_rows",
    "qv_graph_gather_u8",
    "qv_graph_gather_u32",
    "qv_graph_gather_i64",
    "qv_graph_truth",
    "qv_graph_fill_u8",
    "qv_graph_first_outside",
    "qv_graph_string_entries",
    "qv_graph_string_rows",
    "qv_graph_mixed_string_rows",
    "qv_graph_iota_u32",
    "qv_graph_mask_and_true",
    "qv_graph_scalar_rows",
    "qv_graph_mixed_scalar_rows",
    "qv_graph_mixed_item_rows",
    "qv_graph_scalar_item_rows",
    "qv_graph_string_entry_items",
    "qv_graph_document_item_rows",
    "qv_graph_node_mask_rows",
    "qv_graph_string_row_texts",
};

struct MetalGraphOperatorPipelines {
  std::array<PipelineRef, kGraphOperatorKernelCount> fields;
  const PipelineRef& operator[](GraphOperatorKernel k) const noexcept { return fields[static_cast<std::size_t>(k)]; }
};

inline constexpr LoaderMessages kGraphOperatorLoader = {"loading Metal graph operator kernel {} failed: {}",
                                                        "creating Metal graph operator pipeline {} failed: {}"};

// A copy of the process's graph operator set, built on the first call that
// completes (whatever device later callers pass).
tensor::Result<MetalGraphOperatorPipelines> metal_graph_operator_pipelines(const tensor::MetalDevice& device);
// The process's graph operator set itself (valid for the process's life).
tensor::Result<const MetalGraphOperatorPipelines*> metal_graph_operator_pipeline_set(const tensor::MetalDevice& device);
// The same build from a given text, without the cache (tests).
tensor::Result<MetalGraphOperatorPipelines> build_graph_operator_pipelines(const tensor::MetalDevice& device,
                                                                           std::string_view source);

}  // namespace qv::gpu::shaders

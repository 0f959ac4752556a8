#pragma once
// The kernels that group a MERGE run's outcomes into lineage rows and write
// its lineage stages, work intents, final rows, read set, conditional
// actions, the property columns' known values and the DELETE intents as words, compiled from
// their own shader text into a pipeline set built once per process.

#include <array>
#include <cstdint>
#include <string_view>

#include "gpu/shaders/pipeline_sets.h"

namespace qv::gpu::shaders {

// The text the lineage kernels live in, as the module carries it.
std::string_view merge_lineage_source();
// Makes the natively built lineage kernels known to the device's compiler.
void register_merge_lineage_kernels();

enum class MergeLineageKernel : std::uint32_t {
  Clear,
  Meet,
  Create,
  Bind,
  Count,
  Scan,
  Number,
  Write,
  FinalRows,
  Reads,
  ActionsScan,
  ActionsWrite,
  KnownCreators,
  KnownValues,
  KnownScan,
  KnownTexts,
  KnownWritesLast,
  KnownWritesFile,
  DeleteAttempts,
  DetachMarks,
  DetachStored,
  DetachCreated,
  DetachScan,
  DetachKeys,
  DeleteSort,
  DeleteFirst,
  DeleteScan,
  DeleteWrite
};
inline constexpr std::size_t kMergeLineageKernelCount = 28;
inline constexpr std::array<std::string_view, kMergeLineageKernelCount> kMergeLineageKernelNames = {
    "qv_merge_lineage_clear",   "qv_merge_lineage_meet",      "qv_merge_lineage_create",
    "qv_merge_lineage_bind",    "qv_merge_lineage_count",     "qv_merge_lineage_scan",
    "qv_merge_lineage_number",  "qv_merge_lineage_write",     "qv_merge_final_rows",
    "qv_merge_reads",           "qv_merge_actions_scan",      "qv_merge_actions_write",
    "qv_merge_known_creators",  "qv_merge_known_values",      "qv_merge_known_scan",
    "qv_merge_known_texts",     "qv_merge_known_writes_last", "qv_merge_known_writes_file",
    "qv_merge_delete_attempts", "qv_merge_detach_marks",      "qv_merge_detach_stored",
    "qv_merge_detach_created",  "qv_merge_detach_scan",       "qv_merge_detach_keys",
    "qv_merge_delete_sort",     "qv_merge_delete_first",      "qv_merge_delete_scan",
    "qv_merge_delete_write"};

struct MetalMergeLineagePipelines {
  std::array<PipelineRef, kMergeLineageKernelCount> fields;
  const PipelineRef& operator[](MergeLineageKernel k) const noexcept { return fields[static_cast<std::size_t>(k)]; }
};

inline constexpr LoaderMessages kMergeLineageLoader = {"loading Metal MERGE lineage kernel {} failed: {}",
                                                       "creating Metal MERGE lineage pipeline {} failed: {}"};

// A copy of the process's lineage kernel set, built on the first call that
// completes.
tensor::Result<MetalMergeLineagePipelines> metal_merge_lineage_pipelines(const tensor::MetalDevice& device);

}  // namespace qv::gpu::shaders

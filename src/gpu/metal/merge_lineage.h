#pragma once
// A device MERGE's lineage stages, work intents, final rows and read set
// written by the device: its outcome columns grouped into lineage rows
// clause by clause, each node or relationship stage's entries, each
// creation's intent and the rows left after the last clause as the packets'
// words (merge_final_rows.h and merge_effects.h decode them).

#include <cstdint>
#include <span>
#include <vector>

#include "execution/backend/resident_bound_merge_lowering.h"
#include "execution/backend/resident_mutation.h"
#include "gpu/metal/merge_final_rows.h"
#include "gpu/tensor/tensor.h"
#include "types/error.h"

namespace qv::execution {
class DeviceMemoryGovernor;
struct ResidentMergeRequest;
struct ResidentMergeResult;
}  // namespace qv::execution

namespace qv::gpu {

// One stage's words as the device wrote them, in command order: its command
// and kind, and the rows the stage before it left (its parents).
struct MergeLineageWords {
  std::uint16_t stage = 0;
  MergeLineageKind kind = MergeLineageKind::NodeMatch;
  std::uint64_t parents = 0;
  std::vector<std::uint32_t> words;
};

// What the kernels wrote of a run: its lineage stages in command order, its
// work intents in (command, sequence) order, and its final rows (as many as
// `rows`, each as `write_merge_final_rows` lays one out).
struct MergeDeviceWords {
  std::vector<MergeLineageWords> stages;
  std::vector<std::uint32_t> intents;
  std::uint64_t rows = 0;
  std::vector<std::uint32_t> final_rows;
};

// The words of `result`, a run of `request` (lifted as `lifted`), written
// by the device's kernels, their scratch admitted by `governor` once, from
// the worst case. A creation no statement-local identity names (outside the
// statement's creations) is Internal.
types::Result<MergeDeviceWords> write_merge_lineage_on_device(const tensor::MetalDevice& device,
                                                              const execution::DeviceMemoryGovernor& governor,
                                                              const execution::ResidentMergeRequest& request,
                                                              const execution::bound_merge::ResidentMergeLift& lifted,
                                                              const execution::ResidentMergeResult& result);

// The read set's words written by the device; reads not ascending, nodes
// first, are Internal, as `write_merge_reads` holds them.
types::Result<MergeReadWords> write_merge_reads_on_device(
    const tensor::MetalDevice& device, const execution::DeviceMemoryGovernor& governor,
    std::span<const execution::ResidentMutationReadDependency> reads);

}  // namespace qv::gpu

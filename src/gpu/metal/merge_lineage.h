#pragma once
// A device MERGE's lineage stages and read set written by the device: its
// outcome columns grouped into lineage rows clause by clause, and each node
// or relationship stage's entries as the packet's words (merge_final_rows.h
// decodes them).

#include <cstdint>
#include <span>
#include <vector>

#include "execution/backend/resident_bound_merge_lowering.h"
#include "execution/backend/resident_mutation.h"
#include "gpu/metal/merge_final_rows.h"
#include "gpu/tensor/tensor.h"
#include "types/error.h"

namespace qv::execution {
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

// The lineage stages of `result`, a run of `request` (lifted as `lifted`),
// written by the device's kernels. A creation no statement-local identity
// names (outside the statement's creations) is Internal.
types::Result<std::vector<MergeLineageWords>> write_merge_lineage_on_device(
    const tensor::MetalDevice& device, const execution::ResidentMergeRequest& request,
    const execution::bound_merge::ResidentMergeLift& lifted, const execution::ResidentMergeResult& result);

// The read set's words written by the device; reads not ascending, nodes
// first, are Internal, as `write_merge_reads` holds them.
types::Result<MergeReadWords> write_merge_reads_on_device(
    const tensor::MetalDevice& device, std::span<const execution::ResidentMutationReadDependency> reads);

}  // namespace qv::gpu

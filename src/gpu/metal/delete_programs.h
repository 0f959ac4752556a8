#pragma once
// DELETE and DETACH DELETE of a node scan's rows on the device (`MATCH
// (n:L) WHERE n.k % 10 = 0 DETACH DELETE n` and the like). The selection is
// the device node pipeline's; the DELETE kernels then judge each selected
// row by the request's integer filters, mark the kept nodes and, one thread
// a relationship, name the kept row whose node claims each relationship.
// The device never changes the store. The decoder here accepts the words
// only when each is what the image and the request imply, and builds the
// result the CPU reference builds (Metal-stamped); the caller runs the
// publication check and the write engine publishes, as for the host.

#include <cstdint>
#include <span>
#include <vector>

#include "types/error.h"

namespace qv::types {
class CancellationToken;
}
namespace qv::gpu::tensor {
class MetalDevice;
}
namespace qv::execution {
class DeviceMemoryGovernor;
struct ResidentDeleteRequest;
struct ResidentDeleteResult;
struct ResidentMutationReadDependency;
struct ResidentReference;
}  // namespace qv::execution

namespace qv::gpu {

struct GpuResident;

// The image's columns the decoder reads, as host views of the device's
// shared buffers (a view may be longer than its rows).
struct MetalDeleteFilterColumn {
  std::span<const std::int64_t> values;  // empty: the property is absent, every row reads null
  std::span<const std::uint8_t> validity;
};
struct MetalDeleteGraph {
  std::uint64_t node_count = 0;
  std::uint64_t edge_count = 0;
  std::span<const std::int64_t> node_ids;  // u64 ids as bit patterns
  std::span<const std::int64_t> edge_ids;
  std::span<const std::uint8_t> edge_active;
  std::span<const std::uint32_t> edge_sources, edge_targets;
  std::vector<MetalDeleteFilterColumn> filters;  // one per selection filter, in order
};

// The device's words: per selected row how many leading filters its node
// passes; per node row the kept row (1 + its place among the selected rows)
// that deletes it, or 0; per relationship row the kept row whose node
// claims it, or 0.
struct MetalDeleteWords {
  std::span<const std::uint32_t> lead;
  std::span<const std::uint32_t> marks;
  std::span<const std::uint32_t> claims;
};

// Requests the kernels do not carry are GpuAdmissionFailure: a selection
// with hops, OPTIONAL or by node ids, a path selection, reads of walks
// beyond the selection, a continuation or a count after the DELETE, a filter on
// another binding, by node ids or comparing two properties, a command of
// another binding or of one row only. A selection bound of 0 rows or past
// u32 is ResultBudgetExceeded: rows are u32 words on the device.
types::Result<void> admit_metal_delete(const execution::ResidentDeleteRequest& request);

// The result of the device's words over `selected` (the selection's node
// rows, in order) when every word is what the image's columns and the
// request imply; `reads` are the selection's read dependencies, stamped. A
// word that is not is CorruptStorage, never repaired; a node deleted
// without DETACH that keeps a relationship is the host's QueryType error.
types::Result<execution::ResidentDeleteResult> decode_metal_delete(
    const execution::ResidentDeleteRequest& request, const MetalDeleteGraph& graph,
    std::span<const std::uint32_t> selected, const MetalDeleteWords& words,
    std::vector<execution::ResidentMutationReadDependency> reads);

// The scratch a run reserves: the request's own bytes, then the selected
// rows and their judgements, the node marks and the claims. An overflow of
// any step is ResultBudgetExceeded (the host answers).
types::Result<std::uint64_t> metal_delete_scratch_bytes(std::uint64_t request_bytes, std::uint64_t rows,
                                                        std::uint64_t nodes, std::uint64_t edges);

// Runs an admitted, valid request on the device over `image`, the device
// image of the request's generation, `reference` its host form (which
// stamps the reads). The selection and the kernels' scratch are reserved
// from `governor`.
types::Result<execution::ResidentDeleteResult> execute_metal_delete(const tensor::MetalDevice& device,
                                                                    const execution::DeviceMemoryGovernor& governor,
                                                                    const GpuResident& image,
                                                                    const execution::ResidentReference& reference,
                                                                    const execution::ResidentDeleteRequest& request,
                                                                    const types::CancellationToken& cancel);

}  // namespace qv::gpu

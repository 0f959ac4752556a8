#pragma once
// The built-in graph procedures on the device, over a project's resident
// image: the request is checked against the image, the visible nodes and
// relationships are marked on the device and the procedure's kernels run in
// bounded dispatches, polling cancellation and the deadline between them.
// Results equal the host procedures' bit for bit.

#include <cstdint>

#include "execution/backend/graph_procedures.h"
#include "gpu/tensor/tensor.h"
#include "types/error.h"

namespace qv::execution {
class DeviceMemoryGovernor;
}

namespace qv::gpu {

struct GpuResident;

// Whether the device carries the procedure of `kind`; the others are
// refused, never answered another way.
bool graph_procedure_on_device(std::uint32_t kind) noexcept;

// The device scratch a procedure of `kind` can need over an image of that
// many node and relationship rows and overlay words (both directions'),
// beyond the visibility the call admits itself: every table the run holds,
// at the length the device holds it; saturating.
std::uint64_t graph_procedure_scratch_bytes(std::uint32_t kind, std::uint64_t nodes, std::uint64_t edges,
                                            std::uint64_t overlay_words = 0) noexcept;
std::uint64_t graph_procedure_scratch_bytes(std::uint32_t kind, const GpuResident& image) noexcept;

// Where the breadth-first search changes engines: a frontier of at most
// `narrow_entries` entries (at the graph's mean degree) is walked by one
// lane, `lane_work` rows and entries a dispatch. Tests lower them so that
// small graphs reach every engine.
struct DeviceSearchWidths {
  std::uint64_t narrow_entries = 32'768;
  std::uint64_t lane_work = 65'536;
};
DeviceSearchWidths& device_search_widths_for_testing() noexcept;

types::Result<execution::GraphProcedureResult> run_graph_procedure(
    const GpuResident& image, const tensor::MetalDevice& device, const execution::GraphProcedureRequest& request,
    const types::CancellationToken& cancel, const execution::DeviceMemoryGovernor* governor = nullptr);

}  // namespace qv::gpu

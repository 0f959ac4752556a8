#pragma once
// CPU reference execution of a resident DELETE: runs the selection over one
// pinned resident image, filters its rows, and claims the entities each
// command deletes (with the relationships a DETACH takes along). Never
// changes the store.

#include <cstdint>
#include <optional>
#include <vector>

#include "execution/backend/resident_delete.h"
#include "execution/cpu/cpu_backend.h"
#include "execution/backend/resident_reference.h"
#include "types/error.h"
#include "types/execution_context.h"

namespace qv::execution {

// The claims over `image` (the request's generation, checked by the caller).
types::Result<ResidentDeleteResult> execute_cpu_delete(const ResidentDeleteRequest& request,
                                                       const ResidentReference& image,
                                                       const DeviceMemoryGovernor& governor,
                                                       const types::CancellationToken& cancel);

// The backend's entry: validates the request, checks that the project's
// image is the request's generation, reserves the request's scratch for the
// run and executes it.
types::Result<ResidentDeleteResult> execute_cpu_delete_pipeline(const CpuBackend& backend,
                                                                const ResidentDeleteRequest& request,
                                                                const types::CancellationToken& cancel);

// The integer `source` (a property of a binding) of each row the request's
// selection and filters keep, in selection order, none where null: what
// paging before the DELETE orders by. A value of another kind, or a
// selection whose rows come otherwise than from its pipeline (a trail, an
// OPTIONAL one, a walk after the start's filters), is refused
// (GpuAdmissionFailure) so that the host answers.
types::Result<std::vector<std::optional<std::int64_t>>> cpu_delete_selected_integers(
    const CpuBackend& backend, const ResidentDeleteRequest& request, const ResidentDeleteIntegerSource& source,
    const types::CancellationToken& cancel);

// The node id of each row the request's selection of one node and its
// filters keep, in selection order: what paging without an ORDER BY orders
// by, as the host's MATCH of one node yields its rows by node id. Another
// selection is refused (GpuAdmissionFailure) so that the host answers.
types::Result<std::vector<std::uint64_t>> cpu_delete_selected_node_ids(const CpuBackend& backend,
                                                                       const ResidentDeleteRequest& request,
                                                                       const types::CancellationToken& cancel);

}  // namespace qv::execution

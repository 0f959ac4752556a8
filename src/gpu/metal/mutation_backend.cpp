// The Metal backend's write programs: the device computes the intent over
// the project's image, the scratch the request declares is reserved for the
// run, and the caller checks the answer before the write engine publishes.

#include "execution/backend/resident_create_node.h"
#include "execution/backend/resident_reference.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/mutation_programs.h"

namespace qv::gpu {

using types::Result;

std::shared_ptr<const execution::ResidentReference> MetalBackend::create_node_image(
    const types::ProjectId& project) const {
  // Only a project with a device image: the program runs on the device.
  if (!device_image(project)) return {};
  return residents_->reference_image(project);
}

std::shared_ptr<const execution::ResidentReference> MetalBackend::node_mutation_image(
    const types::ProjectId& project) const {
  if (!device_image(project)) return {};
  return residents_->reference_image(project);
}

Result<void> MetalBackend::execute_create_node(const execution::ResidentReference& image,
                                               const execution::ResidentCreateNodeRequest& request,
                                               const std::array<std::uint8_t, 32>& fingerprint,
                                               std::uint64_t scratch_bytes, const types::CancellationToken& cancel,
                                               execution::ResidentCreateNodeResult& out) const {
  GateHold hold(*gate_);
  if (!device_image(request.project)) return types::fail(not_resident(request.project));
  const execution::ScratchReservation reservation = QV_TRY(governor_.reserve_scratch(scratch_bytes));
  return execute_metal_create_node(device_, image, request, fingerprint, cancel, out);
}

}  // namespace qv::gpu

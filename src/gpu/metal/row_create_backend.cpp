// The Metal backend's row CREATE: the program is admitted before the
// request is built, so that what the device does not carry costs the host
// nothing more; the scratch the run holds is reserved for it, and the
// caller checks the answer before the write engine publishes.

#include "execution/backend/resident_mutation.h"
#include "execution/backend/resident_row_create_lookups.h"
#include "execution/backend/resident_reference.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/row_create_programs.h"

namespace qv::gpu {

using types::Result;

std::shared_ptr<const execution::ResidentReference> MetalBackend::row_mutation_image(
    const types::ProjectId& project) const {
  // Only a project with a device image: the program runs on the device.
  if (!device_image(project)) return {};
  return residents_->reference_image(project);
}

Result<execution::ResidentRowCreateLookups> MetalBackend::row_create_lookups(
    const execution::ResidentReference& image, const execution::ResidentRowCreateProgram& program,
    const execution::ResidentRowMutationInputs&, std::uint8_t, const types::CancellationToken&) const {
  // The device carries no MATCH, so there is nothing to look up.
  QV_CHECK(admit_metal_row_create(program));
  return execution::ResidentRowCreateLookups(&image, nullptr, {});
}

Result<execution::ResidentRowMutationResult> MetalBackend::execute_row_mutation(
    const execution::CheckedRowMutationRequest& request, const execution::ResidentReference& image,
    const types::CancellationToken& cancel, const execution::ResidentRowCreateLookups*) const {
  GateHold hold(*gate_);
  if (!device_image(request->project)) return types::fail(not_resident(request->project));
  const std::uint64_t bytes = QV_TRY(metal_row_create_scratch_bytes(*request));
  const execution::ScratchReservation reservation = QV_TRY(governor_.reserve_scratch(bytes));
  execution::ResidentRowMutationResult out = QV_TRY(execute_metal_row_create(device_, image, request, cancel));
  QV_CHECK(run_metal_row_create_continuation(device_, governor_, *request, cancel, out));
  return out;
}

}  // namespace qv::gpu

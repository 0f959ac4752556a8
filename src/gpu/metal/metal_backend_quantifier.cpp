// The Metal backend's quantifier programs: the request's checks in the
// order the CPU reference makes them, the scratch reservation, and the run
// on the device.

#include "execution/backend/resident_quantifier.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/quantifier_programs.h"

namespace qv::gpu {

using types::ErrorCode;
using types::fail;
using types::Result;

Result<execution::ResidentQuantifierProgramResult> MetalBackend::execute_quantifier_program(
    const execution::ResidentQuantifierProgramRequest& request, const types::CancellationToken& cancel) const {
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  QV_CHECK(execution::ResidentQuantifierProgramRequest::validate(request));
  const auto& g = request.generation;
  const std::shared_ptr<const GpuResident> image = device_image(g.project);
  if (!image) return fail(not_resident(g.project));
  if (!(image->bookmark == g.bookmark) || image->graph_revision != g.graph_revision ||
      image->layout_version != g.layout_version) {
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident quantifier program expected a different bookmark, graph revision, or layout version");
  }
  GateHold hold(*gate_);
  const QuantifierDeviceImage program = QV_TRY(build_quantifier_image(request));
  const auto reservation =
      QV_TRY(governor_.reserve_scratch(quantifier_device_bytes(program, request.max_rows, request.program.slot_count)));
  return device_quantifier_program(device_, request, program, cancel);
}

}  // namespace qv::gpu

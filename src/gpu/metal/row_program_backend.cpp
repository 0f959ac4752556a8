// The Metal backend's typed-row operation: the request's checks in the
// order the CPU reference makes them, the scratch reservation, and the run
// on the device.

#include "execution/backend/resident_row.h"
#include "execution/cpu/cpu_resident.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/row_program.h"

namespace qv::gpu {

using types::ErrorCode;
using types::fail;
using types::Result;

Result<execution::ResidentRowProgramResultParts> MetalBackend::execute_row_program(
    const execution::ResidentRowProgramRequest& request, const types::CancellationToken& cancel) const {
  GateHold hold(*gate_);
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  QV_CHECK(request.validate());
  const std::shared_ptr<const execution::CpuResident> resident = residents_->reference_image(request.project);
  if (!resident) return fail(not_resident(request.project));
  if (!(resident->bookmark == request.expected_bookmark) ||
      resident->graph_revision != request.expected_graph_revision ||
      resident->layout_version != request.expected_layout_version) {
    return fail(ErrorCode::GpuAdmissionFailure,
                "resident typed-row program expected a different bookmark, graph revision, or layout version");
  }
  QV_CHECK(device_row_program_supported(request));
  const auto [literal, rows] = QV_TRY(request.scalar_input_rows());
  if (!literal)
    return fail(ErrorCode::GpuAdmissionFailure, "native Metal typed-row programs do not carry graph rows yet");
  const std::uint64_t scratch = QV_TRY(request.scratch_bytes_of_validated(rows));
  const execution::ScratchReservation reservation = QV_TRY(governor_.reserve_scratch(scratch));
  return run_device_row_program(device_, request, scratch, cancel);
}

}  // namespace qv::gpu

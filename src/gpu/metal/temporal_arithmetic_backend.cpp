// The Metal backend's temporal arithmetic programs: the generation and
// scratch checks before the device run.

#include "execution/backend/resident_temporal_arithmetic_functions.h"
#include "execution/backend/resident_temporal_arithmetic_publication.h"
#include "gpu/accelerator/gpu_resident.h"
#include "gpu/metal/basic_operators.h"
#include "gpu/metal/metal_backend.h"
#include "gpu/metal/temporal_arithmetic.h"

namespace qv::gpu {

namespace temporal_arithmetic_backend {

using types::ErrorCode;
using types::fail;

types::Result<execution::ResidentTemporalArithmeticResult> run_validated(
    const MetalBackend& backend, const execution::ResidentTemporalArithmeticRequest& request,
    const types::CancellationToken& cancel) {
  if (cancel.is_cancelled()) return fail(execution::backend_cancelled());
  GateHold hold(backend.gate());
  const auto image = backend.device_image(request.generation.project);
  if (!image)
    return fail(ErrorCode::GpuAdmissionFailure,
                fmt::format("project {} has no complete resident image", request.generation.project.uuid.to_string()));
  if (!request.targets(*image))
    return fail(ErrorCode::GpuAdmissionFailure,
                "Metal temporal arithmetic request targets a stale or differently shaped resident generation");
  std::uint64_t scratch = QV_TRY(request.validated_scratch_bytes());
  // A map constructor's entries are packed side by side for its kernel: a
  // record of 32 bytes an entry a row beyond the registers.
  for (const auto& i : request.instructions) {
    const auto* code = std::get_if<execution::temporal_arithmetic_operand::Integer>(&i.right);
    if (i.operation != execution::temporal_arithmetic_function::Construct || !code) continue;
    std::uint64_t packed = 0;
    if (__builtin_mul_overflow(static_cast<std::uint64_t>(code->value % 32) * 32,
                               std::uint64_t{request.capacities.maximum_rows}, &packed) ||
        __builtin_add_overflow(scratch, packed, &scratch))
      return fail(ErrorCode::ResultBudgetExceeded, "Metal temporal arithmetic scratch accounting overflow");
  }
  auto reservation = QV_TRY(backend.reserve_query_scratch(scratch));
  // Scans read the image's nodes: only while it shows the graph the host
  // resident shows (a statement's overlay may not have reached it).
  if (!request.scans.empty() && !current_device_image(backend, request.generation.project))
    return fail(ErrorCode::GpuAdmissionFailure, "Metal temporal arithmetic image lags the host resident");
  return device_temporal_arithmetic(backend.device(), image.get(), request, cancel);
}

}  // namespace temporal_arithmetic_backend

types::Result<execution::ResidentTemporalArithmeticResult> MetalBackend::execute_temporal_arithmetic_program(
    const execution::ResidentTemporalArithmeticRequest& request, const types::CancellationToken& cancel) const {
  QV_CHECK(request.validate());
  return temporal_arithmetic_backend::run_validated(*this, request, cancel);
}

types::Result<execution::ResidentTemporalArithmeticResult> MetalBackend::execute_built_temporal_arithmetic_program(
    const execution::BuiltResidentTemporalArithmeticRequest& request, const types::CancellationToken& cancel) const {
  const execution::ResidentTemporalArithmeticRequest* held = request.get();
  if (!held)
    return types::fail(types::ErrorCode::Internal,
                       "resident temporal arithmetic request was moved away before its run");
  return temporal_arithmetic_backend::run_validated(*this, *held, cancel);
}

}  // namespace qv::gpu

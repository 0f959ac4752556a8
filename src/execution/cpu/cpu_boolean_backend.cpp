#include "execution/cpu/cpu_boolean_backend.h"

#include "execution/cpu/cpu_boolean_program.h"

namespace qv::execution {

types::Result<ResidentBooleanProgramResult> execute_cpu_boolean_backend_program(
    const CpuBackend& backend, const ResidentBooleanProgramRequest& request, const types::CancellationToken& cancel) {
  const std::uint64_t scratch = QV_TRY(request.scratch_bytes());
  // Held until the call returns, on every path.
  const auto reservation = QV_TRY(backend.governor().reserve_scratch(scratch));
  return execute_cpu_boolean_program(request, cancel);
}

types::Result<ResidentBooleanProgramResult> execute_cpu_boolean_aggregate_backend_program(
    const CpuBackend& backend, const ResidentBooleanAggregateProgramRequest& request,
    const types::CancellationToken& cancel) {
  QV_CHECK(request.validate());
  const std::uint64_t scratch = QV_TRY(request.scratch_bytes());
  const auto reservation = QV_TRY(backend.governor().reserve_scratch(scratch));
  return execute_cpu_boolean_aggregate_program(request, cancel);
}

}  // namespace qv::execution

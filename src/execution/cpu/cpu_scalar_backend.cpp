// Scalar value programs on the CPU: the reference every device answer is
// judged against.

#include "execution/cpu/cpu_scalar_result.h"
#include "execution/cpu/cpu_backend.h"

namespace qv::execution {

types::Result<ResidentScalarProgramResult> CpuBackend::execute_scalar_program(
    const PreparedScalarProgram& program, const types::CancellationToken& cancel) const {
  // The scratch a device would need is admitted here too, so both backends
  // refuse the same programs; it is held until the call returns.
  auto reservation = QV_TRY(governor_.reserve_scratch(program.scratch_bytes));
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  auto result = QV_TRY(cpu_scalar_program_result(program));
  if (cancel.is_cancelled()) return types::fail(backend_cancelled());
  QV_CHECK(program.validate_for_publication(result, 0));
  return result;
}

}  // namespace qv::execution

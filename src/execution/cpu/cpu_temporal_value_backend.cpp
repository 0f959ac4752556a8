// Temporal value programs on the CPU: the reference every device answer is
// judged against.

#include "execution/cpu/cpu_backend.h"
#include "execution/cpu/cpu_temporal_value.h"

namespace qv::execution {

types::Result<std::vector<ResidentTemporalValue>> CpuBackend::execute_temporal_value_program(
    const ResidentTemporalValueProgramRequest& request, const types::CancellationToken& cancel) const {
  // The scratch a device would need is admitted here too, so both backends
  // refuse the same programs; it is held until the call returns. The scratch
  // figure validates the request, which the run then need not do again.
  const std::uint64_t scratch = QV_TRY(scratch_bytes(request));
  auto reservation = QV_TRY(governor_.reserve_scratch(scratch));
  return execute_validated_cpu_temporal_value_program(request, cancel);
}

}  // namespace qv::execution

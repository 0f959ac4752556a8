#include "execution/cpu/cpu_range_backend.h"

namespace qv::execution {

types::Result<std::vector<std::int64_t>> execute_cpu_range_backend_program(const CpuBackend& backend,
                                                                           const ResidentRangeProgramRequest& request,
                                                                           const types::CancellationToken& cancel) {
  // The values themselves, not the whole row budget: a statement's budget
  // is unbounded unless the caller sets one.
  const std::uint64_t n = QV_TRY(request.value_count());
  if (n >= kRangeProgramMaxBudget) {
    return types::fail(types::ErrorCode::GpuAdmissionFailure, "resident range program scratch accounting overflow");
  }
  const auto reservation = QV_TRY(backend.governor().reserve_scratch(n * 8 + 32));
  return execute_cpu_range_program(request, cancel);
}

}  // namespace qv::execution
